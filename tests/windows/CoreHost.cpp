// KexoCoreHost.exe: the host's core without its window, as the desktop program runs it —
// the log, OpenSSL, the web server with the plugin, and the proxy exceptions' check and
// monitor — for the end-to-end test of the Windows build (tests/windows/web_end_to_end.sh).
//
//   KexoCoreHost.exe <home folder> [--yes]
//
// The home folder stands for the user's %AppData% (the settings file is
// <home>\Kexo\KexoPlugin\KexoCoreHost.ini, and names the log). Questions get No, or Yes with
// --yes. The program serves until a file named "stop" appears in the home folder, then ends
// in the desktop program's order; it prints "ready" once the listeners run. Exit code 0 after
// a clean start and end, 1 when the servers did not start, 2 on bad arguments.

#include <cstdio>
#include <string>

#include "app/U_HostController.h"
#include "log/U_LogFile.h"
#include "platform/DynLib.h"
#include "platform/Files.h"
#include "platform/Thread.h"
#include "platform/win32/Win32.h"
#include "plugin/U_PluginHost.h"
#include "system/U_ProxyOverride.h"
#include "web/U_WebServer.h"

int main(int argc, char** argv) {
    // Before anything loads a library, as the desktop program: its folder and the system's only.
    DynLibRestrictSearch();
    if (argc < 2 || (argc == 3 && std::string(argv[2]) != "--yes") || argc > 3) {
        std::fprintf(stderr, "usage: KexoCoreHost.exe <home folder> [--yes]\n");
        return 2;
    }
    const std::string home = argv[1];
    const bool yes = argc == 3;
    // Before anything reads a path with %AppData% in it.
    if (!SetEnvironmentVariableW(L"AppData", Wide(home).c_str())) return 2;

    StartHostUnits();
    int result = 0;
    {
        TPluginHost host;
        // Every step runs, also after a failed one.
        const bool loaded = host.LoadPlugin();
        const bool started = host.StartServers();
        if (loaded && started && host.IsRunning())
            host.Settings().Save(sgAll);
        else
            result = 1;

        auto answer = [yes](const std::string& question) {
            HostLog(nullptr, yes ? "Question answered Yes" : "Question answered No", lkInfo, question);
            return yes;
        };
        // A page of a domain nobody trusted yet: the answer decides, and a Yes is saved by the
        // main thread, which owns the settings file.
        TDomainListPlus& domains = host.Settings().Server().DomainList();
        domains.SetOnConfirmDomain([answer](const std::string& page, const std::string& domain) {
            return answer("Trust " + domain + " (" + page + ")?");
        });
        domains.SetOnNewDomain([&host] { Synchronize([&host] { host.Settings().Save(sgAll); }); });
        TProxyOverride proxy(PluginHostName);
        proxy.SetAskYesNo(answer);
        if (host.Settings().ProxyMonitor()) proxy.StartProxyMonitor();

        std::printf("ready\n");
        std::fflush(stdout);
        // The monitor's checks run here, on the main thread, as in the desktop program.
        const std::string stopFile = IncludeTrailingPathDelimiter(home) + "stop";
        while (!FileExists(stopFile)) CheckSynchronize(100);

        proxy.StopProxyMonitor();
        domains.SetOnConfirmDomain(nullptr);
        domains.SetOnNewDomain(nullptr);
        host.StopServers();
        CleanupServerThreads();
        host.UnloadPlugin();
    }
    FinishHostUnits();
    return result;
}
