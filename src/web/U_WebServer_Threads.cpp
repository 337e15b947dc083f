// Listeners, connection workers and the list of workers still serving.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "log/U_LogFile.h"
#include "platform/Strings.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

// How long a closing listening socket may linger.
static constexpr int ListenLingerMs = 10000;
// Pause of a listener after an accept failed for want of descriptors or memory.
static constexpr int AcceptFailurePauseMs = 100;
// Least time between two entries about connections closed to make room, or refused as
// another user's. A flood of connections that reconnect as soon as they are closed makes
// thousands a second; one entry a second, with the count, says as much without the log
// growing with the flood.
static constexpr int ClosedForRoomEntryMs = 1000;
// How long a new connection at the connection limit may take to send its first bytes when
// no other connection waits: a browser sends its request right after connecting.
static constexpr int ArrivalGraceMs = 50;

namespace {

// The connections whose worker exists, counted by the workers themselves (construction to
// destruction), so that a listener at the limit can wait for one to end.
class TConnectionSlots {
public:
    void Enter() {
        std::lock_guard<std::mutex> guard(FLock);
        ++FCount;
    }
    void Leave() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            --FCount;
        }
        FFreed.notify_all();
    }
    int Count() {
        std::lock_guard<std::mutex> guard(FLock);
        return FCount;
    }
    // True once fewer than ALimit are in use, waiting at most AWaitMs.
    bool WaitBelow(int ALimit, int AWaitMs) {
        std::unique_lock<std::mutex> guard(FLock);
        return FFreed.wait_for(guard, std::chrono::milliseconds(std::max(AWaitMs, 0)), [&] { return FCount < ALimit; });
    }

private:
    std::mutex FLock;
    std::condition_variable FFreed;
    int FCount = 0;
};

// Lives as long as the process, as ServerThreads: workers may end after the web server.
TConnectionSlots& ConnectionSlots() {
    static auto* slots = new TConnectionSlots;
    return *slots;
}

std::atomic<TPeerOwnerLookup> PeerOwnerLookup{nullptr};

}  // namespace

int ServerConnectionCount() { return ConnectionSlots().Count(); }

void SetPeerOwnerLookup(TPeerOwnerLookup ALookup) { PeerOwnerLookup.store(ALookup); }

// ---- listeners -----------------------------------------------------------------------------

ThttpDaemon::ThttpDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
                         std::shared_ptr<const TWebHost> AHost, NoStart)
    : TThread(true, ServerThreadStackSize),
      FDaemonSettings(ADaemonSettings),
      FOnAccept(std::move(AOnAccept)),
      FTimes(ATimes),
      FHost(std::move(AHost)) {}

ThttpDaemon::ThttpDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
                         std::shared_ptr<const TWebHost> AHost)
    : ThttpDaemon(ADaemonSettings, std::move(AOnAccept), ATimes, std::move(AHost), NoStart{}) {
    Start();
}

TsslDaemon::TsslDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
                       std::shared_ptr<const TWebHost> AHost)
    : ThttpDaemon(ADaemonSettings, std::move(AOnAccept), ATimes, std::move(AHost), NoStart{}) {
    Start();
}

ThttpDaemon::~ThttpDaemon() {
    // The body uses this object's fields: it must be over before they go.
    Terminate();
    try {
        WaitFor();
    } catch (...) {
    }
}

void ThttpDaemon::SetOnAccept(TNotifyEvent AOnAccept) {
    std::lock_guard<std::mutex> guard(FOnAcceptLock);
    FOnAccept = std::move(AOnAccept);
}

bool ThttpDaemon::WaitOpened(int timeoutMs) {
    return FOpened.WaitFor(timeoutMs) == TWaitResult::wrSignaled && FListening.load();
}

bool ThttpDaemon::OpenListener() {
    FListener = std::make_unique<TLoopbackListener>();
    TLoopbackListener& listener = *FListener;
    listener.SetLinger(true, ListenLingerMs);
    // Replies go out whole, at once: accepted connections take this over from the
    // listening sockets, which saves a system call per connection.
    listener.SetNoDelay(true);
    if (!listener.Open(FDaemonSettings->Port())) {
        HostLog(this, "Socket error (" + IntToStr(listener.LastError()) + ")", lkError, listener.LastErrorDesc());
        return false;
    }
    if (!listener.HasIPv6())
        HostLog(this, "The system has no IPv6 on the loopback interface: listening on 127.0.0.1 only", lkWarning);
    FPort.store(listener.Port());
    return true;
}

bool ThttpDaemon::AdmitConnection(TTcpSocket& AConnection) {
    const TPeerOwnerLookup lookup = PeerOwnerLookup.load();
    const TPeerOwner owner = lookup ? lookup(AConnection.Handle()) : FindPeerOwner(AConnection.Handle());
    switch (owner.Answer) {
        case TPeerAnswer::paSameUser: return true;
        case TPeerAnswer::paNoOwner:
            if (!FNoOwnerLogged) {
                FNoOwnerLogged = true;
                HostLog(this, "The system names no owner of connections: they are served without knowing their user",
                        lkWarning);
            }
            return true;
        case TPeerAnswer::paOtherUser:
        case TPeerAnswer::paNotOpenable:
            // Naming the program may look through every process: only for an entry.
            if (EntryDue(FRefusedOther)) {
                HostLog(this, "Connection of another user's program closed", lkWarning,
                        PeerOwnerText(owner) + (owner.Error.empty() ? "" : " (" + owner.Error + ")") +
                            ". Connections closed so since the last entry: " + IntToStr(FRefusedOther.Count));
                FRefusedOther.Count = 0;
            }
            break;
        case TPeerAnswer::paFailed:
            if (EntryDue(FRefusedUnknown)) {
                HostLog(
                    this, "Connection closed: its owner could not be found", lkError,
                    owner.Error + ". Connections closed so since the last entry: " + IntToStr(FRefusedUnknown.Count));
                FRefusedUnknown.Count = 0;
            }
            break;
    }
    return false;
}

void ThttpDaemon::Execute() {
    try {
        bool opened = false;
        try {
            opened = OpenListener();
        } catch (...) {
            FOpened.SetEvent();
            throw;
        }
        FListening.store(opened);
        FOpened.SetEvent();
        if (!opened) return;
        while (!Terminated()) {
            // Accept takes what the last wait found pending; the wait returns at once while
            // connections keep coming.
            int handle = FListener->Accept();
            if (handle < 0) {
                const int error = FListener->LastError();
                if (error == SocketErrWouldBlock || error == SocketErrAborted || error == SocketErrInterrupted)
                    FListener->CanAccept(FTimes.ListenPollMs);
                else
                    // Out of descriptors or memory: the connection stays queued and the socket
                    // stays readable, so waiting for it would spin. A pause lets workers end.
                    SleepMs(std::min(AcceptFailurePauseMs, FTimes.ListenPollMs));
                continue;
            }
            try {
                auto connection = std::make_unique<TTcpSocket>();
                connection->Attach(handle, true);  // Accept marks it close-on-exec
                handle = -1;
                // Another user's program is closed here, before a byte of it is read, a TLS
                // handshake started or a slot taken: it cannot push the user's own
                // connections out at the limit, nor keep a worker.
                if (!AdmitConnection(*connection)) continue;
                if (ConnectionSlots().Count() < FTimes.MaxConnections) FFullLogged = false;
                // At the limit without room made, the connection is closed here.
                if (ConnectionSlots().Count() < FTimes.MaxConnections || MakeRoom(*connection))
                    CreateThread(std::move(connection));
            } catch (const std::exception& e) {
                // Out of threads or memory for this one connection: it is closed, and the
                // listener goes on serving the next ones.
                if (handle >= 0) TTcpSocket().Attach(handle, true);
                HostLogException(this, "Connection thread not started", e);
            }
            TNotifyEvent onAccept;
            {
                std::lock_guard<std::mutex> guard(FOnAcceptLock);
                onAccept = FOnAccept;
            }
            if (onAccept) onAccept(this);
        }
    } catch (const std::exception& e) {
        HostLogException(this, "ThttpDaemon.Execute", e);
    }
}

bool ThttpDaemon::EntryDue(TClosedForRoom& AClosed) {
    ++AClosed.Count;
    const auto now = std::chrono::steady_clock::now();
    if (now - AClosed.EntryTime < std::chrono::milliseconds(ClosedForRoomEntryMs)) return false;
    AClosed.EntryTime = now;
    return true;
}

// An entry at most every ClosedForRoomEntryMs for connections closed at the limit, with
// their count since the previous one.
void ThttpDaemon::NoteClosedForRoom(TClosedForRoom& AClosed, const std::string& AText, const std::string& ADetail) {
    if (!EntryDue(AClosed)) return;
    HostLog(this, "Connection limit reached (" + IntToStr(FTimes.MaxConnections) + "): " + AText, lkWarning,
            ADetail + "Connections closed so since the last entry: " + IntToStr(AClosed.Count));
    AClosed.Count = 0;
}

bool ThttpDaemon::MakeRoom(TTcpSocket& AConnection) {
    // A flood of idle connections that reconnect as soon as they are closed would push every
    // waiting one out in turn, and a client with a request would wait behind all of them in
    // the backlog. A new connection that has sent nothing gains nothing over the idle ones
    // already in: it is closed at once, cheaply. One with its request's first bytes in hand
    // takes the place of the connection idle longest. When no other connection waits in the
    // backlog, the new one gets a moment for its first bytes, which a browser sends at once.
    const bool sent = AConnection.CanRead(0) ||
                      (!FListener->CanAccept(0) && AConnection.CanRead(std::min(ArrivalGraceMs, FTimes.ListenPollMs)));
    if (!sent) {
        NoteClosedForRoom(FClosedSilent, "a new connection that sent nothing is closed");
        return false;
    }
    // One closed connection makes the room: its worker ends as soon as it runs again, which
    // on a loaded machine may take longer than one wait below, and closing the next idle one
    // meanwhile would close them all in turn.
    bool closedOne = false;
    while (!Terminated()) {
        const int64_t idleMs = closedOne ? -1 : ServerThreads().CloseIdlest();
        if (idleMs >= 0) {
            closedOne = true;
            NoteClosedForRoom(FClosedIdle, "the connection idle longest is closed",
                              "Idle " + IntToStr(idleMs) + " ms. ");
        } else if (!closedOne && !FFullLogged) {
            FFullLogged = true;
            HostLog(this,
                    "Connection limit reached (" + IntToStr(FTimes.MaxConnections) +
                        "): every connection has its request; new connections wait",
                    lkWarning);
        }
        // A closed connection's worker ends at once; one serving a request ends when it is
        // done, while new connections wait in the backlog.
        if (ConnectionSlots().WaitBelow(FTimes.MaxConnections, FTimes.ListenPollMs)) return true;
    }
    return false;
}

void ThttpDaemon::CreateThread(std::unique_ptr<TTcpSocket> AConnection) {
    // Frees itself when its request is served.
    new ThttpThread(std::move(AConnection), FTimes, FHost);
}

void TsslDaemon::CreateThread(std::unique_ptr<TTcpSocket> AConnection) {
    new TsslThread(std::move(AConnection), Times(), Host());
}

void StopDaemon(std::unique_ptr<ThttpDaemon>& ADaemon) {
    if (!ADaemon) return;
    ADaemon->SetOnAccept(nullptr);
    ADaemon->SetFreeOnTerminate(false);
    ADaemon->Terminate();
    try {
        ADaemon->WaitFor();
    } catch (...) {
        ADaemon.reset();
        throw;
    }
    ADaemon.reset();
}

// ---- workers -------------------------------------------------------------------------------

ThttpThread::ThttpThread(std::unique_ptr<TTcpSocket> AConnection, const TServerTimes& ATimes,
                         std::shared_ptr<const TWebHost> AHost, NoStart)
    : TThread(true, ServerThreadStackSize),
      FConnection(std::move(AConnection)),
      FTimes(ATimes),
      FHost(std::move(AHost)),
      FHeldBody(ATimes.HeldBudgetBytes),
      FReplyRoom(ATimes.MaxReplyBytes, ATimes.HeldBudgetBytes),
      FGeneration(ServerThreads().Generation()) {
    ConnectionSlots().Enter();
    // The request's time runs from the accept; the TLS handshake counts within it.
    if (FTimes.RequestDeadlineMs > 0)
        FConnection->SetDeadline(TTcpSocket::TClock::now() + std::chrono::milliseconds(FTimes.RequestDeadlineMs));
    SetFreeOnTerminate(true);
}

ThttpThread::ThttpThread(std::unique_ptr<TTcpSocket> AConnection, const TServerTimes& ATimes,
                         std::shared_ptr<const TWebHost> AHost)
    : ThttpThread(std::move(AConnection), ATimes, std::move(AHost), NoStart{}) {
    Start();
}

TsslThread::TsslThread(std::unique_ptr<TTcpSocket> AConnection, const TServerTimes& ATimes,
                       std::shared_ptr<const TWebHost> AHost)
    : ThttpThread(std::move(AConnection), ATimes, std::move(AHost), NoStart{}) {
    Start();
}

ThttpThread::~ThttpThread() {
    ServerThreads().Remove(this);
    FConnection.reset();
    ReleaseBody();
    ReleaseReply();
    ConnectionSlots().Leave();
}

void ThttpThread::HoldConnectionSlot(bool AHold) {
    if (AHold)
        ConnectionSlots().Enter();
    else
        ConnectionSlots().Leave();
}

void ThttpThread::Execute() {
    try {
        if (!ServerThreads().Add(this)) return;  // the process is ending
        // Leaves the list before the body returns: from then on the clean-up at process end
        // no longer sees this worker, which frees itself unless the clean-up took it first.
        struct TLeave {
            ThttpThread* Self;
            ~TLeave() { ServerThreads().Remove(Self); }
        } leave{this};
        if (OpenConnection())
            ServeRequest();
        else
            NoteDeadline();
    } catch (const std::exception& e) {
        HostLogException(this, "ThttpThread.Execute", e);
    }
}

// The handshake runs while the worker is listed: the clean-up at process end must shut its
// connection down and wait for it before the TLS library goes away under it.
bool TsslThread::OpenConnection() {
    try {
        return AcceptSSLConnection(this, Connection(), Times().ReadWaitMs);
    } catch (const std::exception& e) {
        HostLogException(this, "TsslThread.Execute", e);
        return false;
    }
}

// ---- the list of workers -------------------------------------------------------------------

TServerThreadList& ServerThreads() {
    static auto* list = new TServerThreadList;
    return *list;
}

bool TServerThreadList::Add(ThttpThread* AThread) {
    std::lock_guard<TCriticalSection> guard(FLock);
    if (FClosed || AThread->FGeneration != FGeneration) return false;
    if (std::find(FList.begin(), FList.end(), AThread) == FList.end()) FList.push_back(AThread);
    return true;
}

void TServerThreadList::Remove(ThttpThread* AThread) {
    std::lock_guard<TCriticalSection> guard(FLock);
    auto it = std::find(FList.begin(), FList.end(), AThread);
    if (it != FList.end()) FList.erase(it);
}

int TServerThreadList::Count() {
    std::lock_guard<TCriticalSection> guard(FLock);
    return static_cast<int>(FList.size());
}

void TServerThreadList::Open() {
    std::lock_guard<TCriticalSection> guard(FLock);
    if (!FClosed) return;
    FClosed = false;
    ++FGeneration;
}

int64_t TServerThreadList::Generation() {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FGeneration;
}

int64_t TServerThreadList::CloseIdlest() {
    std::lock_guard<TCriticalSection> guard(FLock);
    // A listed worker is alive and so is its connection: it leaves the list under this lock
    // before its body returns.
    ThttpThread* idlest = nullptr;
    for (ThttpThread* worker : FList) {
        if (worker->FEvicted || !worker->FReading.load()) continue;
        if (!idlest || worker->FConnection->LastArrival() < idlest->FConnection->LastArrival()) idlest = worker;
    }
    if (!idlest) return -1;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(TTcpSocket::TClock::now() -
                                                                            idlest->FConnection->LastArrival());
    idlest->FEvicted = true;
    // Its wait for the client ends at once, as at process end; the worker ends on its own.
    idlest->FConnection->ShutdownConnection();
    return std::max<int64_t>(idle.count(), 0);
}

int CleanupServerThreads(int AWaitMs) {
    TServerThreadList& list = ServerThreads();
    std::vector<ThttpThread*> taken;
    {
        std::lock_guard<TCriticalSection> guard(list.FLock);
        list.FClosed = true;
        if (!list.FList.empty())
            HostLog(&list, "Server threads cleanup: " + IntToStr(static_cast<int64_t>(list.FList.size())) + " threads.",
                    lkCleanup);
        // A worker in the list is still inside its body: it leaves the list under this lock
        // before the body returns. Taking it out here, with free-on-terminate off, makes it
        // ours; one that left already frees itself and is never touched.
        taken.swap(list.FList);
        for (ThttpThread* worker : taken) {
            worker->SetFreeOnTerminate(false);
            worker->Terminate();
            // A worker waiting for its client would see the flag only when its wait ran out
            // (up to the read wait, per worker that waits). Shutting its connection down ends
            // that wait now; its connection lives as long as the worker, which is alive while
            // listed, and closes only when the worker is destroyed below.
            worker->FConnection->ShutdownConnection();
        }
    }
    taken.insert(taken.end(), list.FLeftRunning.begin(), list.FLeftRunning.end());
    list.FLeftRunning.clear();
    // Waited for without the lock, which an ending worker takes on its way out; all were
    // told to end and their connections shut down first, so none of them waits for a peer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(AWaitMs, 0));
    for (ThttpThread* worker : taken) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!worker->WaitForFinished(static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
            list.FLeftRunning.push_back(worker);
            continue;
        }
        try {
            worker->WaitFor();
        } catch (...) {
        }
        delete worker;
    }
    if (!list.FLeftRunning.empty())
        HostLog(&list,
                "Server threads cleanup: " + IntToStr(static_cast<int64_t>(list.FLeftRunning.size())) +
                    " threads did not end and are left running.",
                lkError, "Waited " + IntToStr(AWaitMs) + " ms");
    return static_cast<int>(list.FLeftRunning.size());
}
