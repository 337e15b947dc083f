// The plugin host as the load test runs it: the demo plugin loaded, both listeners on
// loopback, serving until SIGTERM or SIGINT.
//   load_host [--http PORT] [--https PORT] [--domain NAME] [--stack-pool on|off] [--log FILE]
//             [--settings FILE] [--trust-all]
// Ports 0 (the default) let the system pick. Once both listeners listen it prints
// "ports <http> <https>" on a line of its own. --domain is trusted for POST / (default
// bank.example); --stack-pool off starts a new system thread on a stack from the system for every
// connection (no kept threads), for comparison;
// --log switches the host log on into FILE (off otherwise, as it costs time per request).
// --settings reads and writes this settings file (its trusted domains count, not --domain);
// --trust-all answers yes to every page of an unknown domain and saves the list at once, as
// the desktop program does when its user says yes (bench/faults.sh kills it during saves).

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "log/U_LogFile.h"
#include "platform/Thread.h"
#include "plugin/KXLibUtils_v20_2.h"
#include "plugin/U_PluginHost.h"
#include "web/U_OpenSSL.h"
#include "web/U_WebServer.h"

#ifndef KEXO_SAMPLE_PLUGIN_DIR
#error "KEXO_SAMPLE_PLUGIN_DIR names the folder of the demo plugin (bench/CMakeLists.txt)"
#endif

namespace {

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop.store(true); }

int Usage() {
    std::fprintf(stderr,
                 "usage: load_host [--http PORT] [--https PORT] [--domain NAME] [--stack-pool on|off] [--log FILE]\n"
                 "                 [--settings FILE] [--trust-all]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int httpPort = 0, httpsPort = 0;
    std::string domain = "bank.example";
    bool stackPool = true;
    std::string logFile, settingsFile;
    bool trustAll = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--trust-all") {
            trustAll = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        std::string value = argv[++i];
        if (arg == "--http")
            httpPort = std::atoi(value.c_str());
        else if (arg == "--https")
            httpsPort = std::atoi(value.c_str());
        else if (arg == "--domain")
            domain = value;
        else if (arg == "--stack-pool" && (value == "on" || value == "off"))
            stackPool = value == "on";
        else if (arg == "--log")
            logFile = value;
        else if (arg == "--settings")
            settingsFile = value;
        else
            return Usage();
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // A settings file and log settings of the machine's own must not be used: the log stays
    // off, as it is for a host nobody switched it on for.
    // In $TMPDIR when set: a host killed with SIGKILL leaves this folder behind, and a caller
    // that kills hosts on purpose gives each run a folder it removes itself.
    const char* tmp = std::getenv("TMPDIR");
    std::string workTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/kexo-load-host-XXXXXX";
    char* work = workTemplate.data();
    if (!mkdtemp(work)) return 1;
    setenv("AppData", work, 1);
    SetThreadStackPoolEnabled(stackPool);

    if (!logFile.empty()) {
        THostLoger* log = GetHostLog();
        log->SetTracerFileName(logFile);
        log->Tracer()->SetActive(true);
    }
    auto host =
        std::make_unique<TPluginHost>(settingsFile.empty() ? std::string(work) + "/KexoPluginHost.ini" : settingsFile);
    host->Settings().Server_RPC().SetPort(httpPort);
    host->Settings().Server_SSL().SetPort(httpsPort);
    if (settingsFile.empty()) host->Settings().Server().SetDomains(domain);
    if (trustAll) {
        TDomainListPlus& list = host->Settings().Server().DomainList();
        list.SetOnConfirmDomain([](const std::string&, const std::string&) { return true; });
        list.SetOnNewDomain([&host] { host->Settings().Save(sgCommon); });
    }
    LibManager()->PathList().Add(KEXO_SAMPLE_PLUGIN_DIR);
    int result = 0;
    if (!host->LoadPlugin()) {
        std::fprintf(stderr, "load_host: the demo plugin was not loaded\n");
        result = 1;
    } else if (!LoadOpenSSL()) {
        std::fprintf(stderr, "load_host: OpenSSL was not loaded: %s\n", OpenSSLLoadError().c_str());
        result = 1;
    } else {
        InitializeWebServer(std::string(work) + "/TestPlugin");
        if (host->StartServers() && host->HttpDaemon()->WaitOpened(10000) && host->SslDaemon()->WaitOpened(10000)) {
            std::printf("ports %d %d\n", host->HttpDaemon()->Port(), host->SslDaemon()->Port());
            std::fflush(stdout);
            // The main thread serves the workers' synchronous calls until told to stop.
            while (!gStop.load()) CheckSynchronize(100);
        } else {
            std::fprintf(stderr, "load_host: the listeners did not start\n");
            result = 1;
        }
        host->StopServers();
        FinalizeWebServer();
        UnloadOpenSSL();
    }
    host->UnloadPlugin();
    host.reset();
    FinalizeLibUtils();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return result;
}
