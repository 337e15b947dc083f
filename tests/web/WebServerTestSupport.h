#pragma once
// The fixture of the web server tests: a plugin host with its settings in a fresh folder,
// the web server's pages, a listener on a port the system picks, and the echo fixture as
// the plugin. ServerOperations starts the host's own listeners on such ports.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "FixturePaths.h"
#include "plugin/PluginTestSupport.h"
#include "plugin/U_PluginHost.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"
#include "web/U_WebServer.h"

// Small waits, so that a worker whose client went silent ends quickly.
inline const TServerTimes kTestTimes{1500, 100};

class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        THostLogCapture::File();
        FinalizeLibUtils();
        Host = std::make_unique<TPluginHost>(Dir.File("host.ini"));
        Host->Settings().Server().SetDomains("bank.example");
        InitializeWebServer(Pages.Path() + "/TestPlugin");
    }
    void TearDown() override {
        StopDaemon(Daemon);
        FinalizeWebServer();
        Host.reset();
        FinalizeLibUtils();
    }

    // A plain listener on a port the system picks.
    int Listen(const TServerTimes& times = kTestTimes) {
        Host->Settings().Server_RPC().SetPort(0);
        Daemon = std::make_unique<ThttpDaemon>(
            &Host->Settings().Server_RPC(), [this](TObject*) { Accepted.fetch_add(1); }, times, Host->WebHost());
        EXPECT_TRUE(Daemon->WaitOpened(kTestWaitMs));
        return Daemon->Port();
    }
    // The echo fixture as the plugin: it answers "echo:" + the command.
    void LoadEchoPlugin(const char* fixture = KEXO_FIXTURE_ECHO_PATH) {
        Installed = std::make_unique<TInstalledPlugin>(fixture, PluginLibraryName);
        LibManager()->PathList().Clear();
        LibManager()->PathList().Add(Installed->Folder());
        ASSERT_TRUE(Host->LoadPlugin());
    }

    TTempDir Dir, Pages;
    std::unique_ptr<TInstalledPlugin> Installed;
    std::unique_ptr<TPluginHost> Host;
    std::unique_ptr<ThttpDaemon> Daemon;
    std::atomic<int> Accepted{0};
};

class ServerOperations : public WebServer {
protected:
    void SetUp() override {
        WebServer::SetUp();
        Host->Settings().Server_RPC().SetPort(0);
        Host->Settings().Server_SSL().SetPort(0);
        Host->SetServerTimes(kTestTimes);
    }
};
