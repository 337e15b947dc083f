// The program on Windows: the units' start, one copy per user session, the main window and its
// message loop, and the teardown in its fixed order.

#include "platform/win32/Win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/U_HostController.h"
#include "app/win32/Fm_Main.h"
#include "app/win32/U_SingleInstance.h"
#include "app/win32/U_TrustStore.h"
#include "log/U_LogFile.h"
#include "platform/DynLib.h"
#include "platform/ProgramInfo.h"
#include "platform/win32/MessageBox.h"

namespace {

// How long "exit" from a later copy waits for the first copy to end: its teardown waits for
// the connection workers and the plugin, each for a bounded time.
constexpr int ExitWaitMs = 30000;

// The arguments after the program's path, as UTF-8.
std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) args.push_back(Utf8(argv[i]));
        LocalFree(argv);
    }
    return args;
}

int RunProgram(HINSTANCE instance, const std::vector<std::string>& args) {
    SetApplicationTitle(HostTitle);
    // Questions and messages of the host are the system's message boxes.
    SetMessageDlgFunc(&Win32MessageDlg);
    TUniqueInstance unique;
    if (!unique.Start()) {
        unique.SendToFirst(args, TFmMain::WindowClassName);
        LogAnotherInstance();
        // "exit" returns once the first copy has gone (its files free to be replaced or
        // removed, as the installer needs), or after the bound.
        if (!args.empty() && args[0] == "exit") return unique.WaitForFirstToEnd(ExitWaitMs) ? 0 : 1;
        return 0;
    }
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    TFmMain window(instance);
    // The end of the session leaves no message loop to come back to: the window's teardown
    // has run, the units end here and so does the process.
    window.SetOnSessionEnded([] {
        FinishHostUnits();
        ExitProcess(0);
    });
    MSG msg;
    int result = 0;
    while (true) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            result = static_cast<int>(msg.wParam);
            break;
        }
        if (got < 0) break;
        if (window.PreTranslateMessage(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return result;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // Before anything loads a library: the program's folder and the system's only.
    DynLibRestrictSearch();
    // The installer's calls: the host's authority into the user's trusted roots, or out of
    // them; nothing else of the program runs.
    const std::vector<std::string> args = Arguments();
    if (args.size() == 1 && (args[0] == "--trust" || args[0] == "--untrust")) {
        std::string error;
        return (args[0] == "--trust" ? TrustHostAuthority(error) : UntrustHostAuthority(error)) ? 0 : 1;
    }
    StartHostUnits();
    int result = 1;
    try {
        result = RunProgram(instance, args);
    } catch (const std::exception& E) {
        // No window (a desktop that refuses one): the entry in the log, and an exit code
        // that says so, rather than the run time's abort.
        HostLogException(nullptr, "Starting the program", E);
    }
    FinishHostUnits();
    return result;
}
