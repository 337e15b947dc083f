#pragma once
// Helpers of the desktop program's in-process tests: the test program's one Qt application
// (offscreen when there is no display), serving the calls worker threads synchronize, with
// the units started as the program starts them.

#include <QApplication>

#include <string>
#include <vector>

#include "app/qt/U_QtPlatform.h"
#include "support/RegistryTestSupport.h"
#include "support/TestEnvironment.h"
#include "web/U_OpenSSL.h"
#include "web/U_WebServer.h"

inline QApplication& TestApplication() {
    static QApplication* app = [] {
        static std::vector<std::string> args = [] {
            std::vector<std::string> a{"kexo_app_test"};
            for (const std::string& option : ChooseQtPlatform().Options) a.push_back(option);
            return a;
        }();
        static std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        static int argc = static_cast<int>(args.size());
        // The web server's start already reports into the host log, which fixes the host ini
        // file's name: the test's own %AppData% comes first. The window's proxy check must
        // never see the machine's desktop settings either.
        ProcessGSettingsSandbox();
        ProcessAppData();
        LoadOpenSSL();
        InitializeWebServer();
        auto* created = new QApplication(argc, argv.data());
        QApplication::setQuitOnLastWindowClosed(false);
        InstallMainThreadWake();
        return created;
    }();
    return *app;
}
