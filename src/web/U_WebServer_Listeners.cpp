// The start and stop of a host's two listeners, and the ports they could not take.

#include "web/U_WebServer_Listeners.h"

#include "log/U_LogFile.h"
#include "platform/PortOwner.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "web/U_InitSSL.h"

namespace {

// One line of the status text about a port a listener could not bind.
std::string PortProblemText(int Port, const char* Kind, const TPortListener& Holder) {
    const std::string port = Format("Порт %d (%s)", Port, Kind);
    if (!Holder.Found) return port + " не открыт, см. журнал";
    if (Holder.Pid && !Holder.Program.empty())
        return Format("%s занят программой %s (PID %d)", port.c_str(), Holder.Program.c_str(), Holder.Pid);
    if (Holder.Pid) return Format("%s занят программой с PID %d", port.c_str(), Holder.Pid);
    if (Holder.Uid >= 0 && Holder.Uid != CurrentUserId())
        return Format("%s занят программой другого пользователя (UID %ld)", port.c_str(), Holder.Uid);
    return port + " занят другой программой";
}

}  // namespace

TServerListeners::TServerListeners(const TObject* AOwner, THostSettings& ASettings, TCreateListener ACreate)
    : FOwner(AOwner), FSettings(ASettings), FCreate(std::move(ACreate)) {}

TServerListeners::~TServerListeners() {
    try {
        Stop();
    } catch (...) {
    }
    StopLeftListeners();
}

void TServerListeners::StopLeftListeners() {
    std::unique_ptr<ThttpDaemon> ssl, http;
    {
        std::lock_guard<std::mutex> guard(FLock);
        ssl = std::move(FSslDaemon);
        http = std::move(FHttpDaemon);
    }
    for (std::unique_ptr<ThttpDaemon>* daemon : {&ssl, &http}) {
        try {
            StopDaemon(*daemon);
        } catch (const std::exception& e) {
            HostLogException(FOwner, "Stopping HTTP/HTTPS server", e);
        } catch (...) {
        }
    }
}

bool TServerListeners::IsRunning() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FHttpDaemon && FSslDaemon && FHttpDaemon->WaitOpened(0) && FSslDaemon->WaitOpened(0) &&
           FPortProblems.empty();
}

std::vector<std::string> TServerListeners::PortProblems() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FPortProblems;
}

bool TServerListeners::WaitListening() {
    std::vector<std::string> problems;
    const struct {
        ThttpDaemon* Daemon;
        const char* Kind;
        TDaemonSettings& Settings;
    } listeners[] = {{FSslDaemon.get(), "HTTPS", FSettings.Server_SSL()},
                     {FHttpDaemon.get(), "HTTP", FSettings.Server_RPC()}};
    for (const auto& l : listeners) {
        // A listener holds its port at 127.0.0.1 and ::1, where browsers reach "localhost"
        // names too: one that could not take either has not started.
        if (l.Daemon->WaitOpened(ListenerOpenWaitMs)) continue;
        // The listener logged its socket error; the entry here says what it means.
        const int port = l.Settings.Port();
        const TPortListener holder = FindPortListener(port);
        if (holder.Found)
            HostLog(FOwner, Format("%s server not started: port %d is in use", l.Kind, port), lkError,
                    PortListenerText(holder));
        else
            HostLog(FOwner, Format("%s server not started: port %d could not be opened", l.Kind, port), lkError);
        problems.push_back(PortProblemText(port, l.Kind, holder));
    }
    std::lock_guard<std::mutex> guard(FLock);
    FPortProblems = std::move(problems);
    return FPortProblems.empty();
}

bool TServerListeners::Start() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FHttpDaemon || FSslDaemon) return false;
    }
    // Workers of these listeners serve: an earlier host's end closed the list to new ones.
    ServerThreads().Open();
    HostLog(FOwner, "Starting HTTP/HTTPS server...");
    FSettings.LogCurrentSettings();
    bool result = false;
    bool created = false;
    try {
        PrepareSSLData(nullptr);
        HostLog(FOwner, "Starting HTTPS server...");
        std::unique_ptr<ThttpDaemon> ssl = FCreate(true, FSettings.Server_SSL());
        {
            std::lock_guard<std::mutex> guard(FLock);
            FSslDaemon = std::move(ssl);
        }
        HostLog(FOwner, "Starting HTTP server...");
        std::unique_ptr<ThttpDaemon> http = FCreate(false, FSettings.Server_RPC());
        {
            std::lock_guard<std::mutex> guard(FLock);
            FHttpDaemon = std::move(http);
        }
        created = true;
        result = WaitListening() && IsRunning();
        if (result) {
            // The host's own name is trusted only on the ports it really listens on: any
            // other server of this machine is reachable under that name too.
            FSettings.Server().DomainList().SetHostPorts(FHttpDaemon->Port(), FSslDaemon->Port());
            HostLog(FOwner, "HTTP/HTTPS server started!");
        }
    } catch (const std::exception& e) {
        HostLogException(FOwner, "Starting HTTP/HTTPS server", e);
        result = false;
    }
    if (!created) {
        // Half created: the listener that exists would run on unseen.
        StopLeftListeners();
    }
    return result;
}

void TServerListeners::Stop() {
    {
        // Also after a start whose other listener could not bind its port.
        std::lock_guard<std::mutex> guard(FLock);
        if (!FHttpDaemon && !FSslDaemon) return;
    }
    HostLog(FOwner, "Stopping HTTP/HTTPS server...");
    try {
        std::unique_ptr<ThttpDaemon> daemon;
        HostLog(FOwner, "Stopping HTTPS server...");
        {
            std::lock_guard<std::mutex> guard(FLock);
            daemon = std::move(FSslDaemon);
        }
        StopDaemon(daemon);
        HostLog(FOwner, "Stopping HTTP server...");
        {
            std::lock_guard<std::mutex> guard(FLock);
            daemon = std::move(FHttpDaemon);
        }
        StopDaemon(daemon);
        HostLog(FOwner, "HTTP/HTTPS server stopped!");
    } catch (const std::exception& e) {
        HostLogException(FOwner, "Stopping HTTP/HTTPS server", e);
    }
}
