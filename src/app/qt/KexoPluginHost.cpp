// The program: the units' start, one copy per user session, the main window and its event
// loop, and the teardown in its fixed order.

#include <QApplication>
#include <QThreadPool>

#include <cstdio>
#include <string>
#include <vector>

#include "app/U_HostController.h"
#include "app/qt/Fm_Main.h"
#include "app/qt/U_QtPlatform.h"
#include "app/qt/U_SingleInstance.h"
#include "log/U_LogFile.h"
#include "platform/Dialogs.h"
#include "platform/DynLib.h"
#include "platform/ProgramInfo.h"

namespace {

// Where a user who started the program from a terminal finds its files, and how it ends: it
// runs in the background, and its icon shows only after the first request.
void PrintStartNote(const char* program) {
    THostLoger* log = GetHostLog();
    const std::string logFile = log && log->IsActive() ? log->TracerFileName() : std::string();
    std::printf(
        "%s runs in the background.\n"
        "  settings: %s\n"
        "  log:      %s\n"
        "  stop it:  \"Выход\" in its tray menu, \"%s exit\", or Ctrl+C here\n",
        HostTitle, TKXPluginLogerBase::GetIniFileName().c_str(),
        logFile.empty() ? "none (to keep one, set FileName= in the [Log] section of the settings)" : logFile.c_str(),
        program);
    std::fflush(stdout);
}

int RunProgram(int argc, char** argv) {
    // Qt gets the program's name and the platform the program chose; the arguments are
    // only ever for a copy already running.
    const TQtPlatformChoice platform = ChooseQtPlatform();
    InstallQtMessageFilter();
    std::vector<std::string> qtArgs{argv[0]};
    for (const std::string& option : platform.Options) qtArgs.push_back(option);
    std::vector<char*> qtArgv;
    for (std::string& a : qtArgs) qtArgv.push_back(a.data());
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgs.size());
    QApplication app(qtArgc, qtArgv.data());
    // The window hides when closed; only "Выход", "exit" or the session's end end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    SetApplicationTitle(HostTitle);
    QApplication::setWindowIcon(ResourceIcon("MAIN_ICO"));

    TUniqueInstance unique;
    if (!unique.Start()) {
        const std::vector<std::string> args(argv + 1, argv + argc);
        unique.SendToFirst(args);
        LogAnotherInstance();
        std::printf("%s already runs in this session: %s.\n", HostTitle,
                    !args.empty() && args[0] == "exit" ? "it was told to end" : "its window is shown");
        return 0;
    }
    PrintStartNote(argv[0]);
    if (IsHeadless())
        HostLog(nullptr, "No display: running headless; every question to the user is answered No", lkInfo,
                QApplication::platformName().toStdString() +
                    (platform.Unusable.empty() ? std::string() : "; unusable: " + platform.Unusable));

    LoadQtTranslations();
    InstallQtMessageDlg();
    InstallMainThreadWake();
    int result = 0;
    {
        TFmMain window(&unique);
        result = QApplication::exec();
    }  // FormDestroy, then the plugin host is freed
    // Qt paints with threads of its global pool, which idle on for a while after the last
    // picture; they end here, not during the process's exit, where they would find Qt gone.
    QThreadPool::globalInstance()->waitForDone();
    RemoveMainThreadWake();
    SetMessageDlgFunc(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything loads a library (a no-op where the loader never searches the current
    // folder or PATH, as on Linux).
    DynLibRestrictSearch();
    StartHostUnits();
    const int result = RunProgram(argc, argv);
    FinishHostUnits();
    return result;
}
