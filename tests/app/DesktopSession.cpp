/*
 * Runs a test desktop session. It starts Xvfb and reads back the display number Xvfb chose, holds
 * a bound Unix socket that is unlinked when the object goes, and runs an XSMP session manager on
 * libSM and libICE. The static TCallbacks receive the manager as their SmPointer and only set its
 * flags and property map. Pump polls the listening sockets and the single connection, then accepts
 * a connection or dispatches its messages. Each wait loops over Pump until a flag turns true or
 * time runs out, so the manager only sees a message while the test is inside one of these calls.
 */
#include "app/DesktopSession.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

// Passed to posix_spawnp so that Xvfb inherits the test's environment unchanged.
extern char** environ;
// libICE's switch for a transport it must not listen on (the session's socket is local only).
extern "C" int _IceTransNoListen(const char* protocol);

namespace {

using TClock = std::chrono::steady_clock;

// Clamped at zero because a negative timeout would make poll wait forever; for example, a deadline
// 5 ms in the past gives 0, so poll returns at once.
int MsLeft(TClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// ---- the display --------------------------------------------------------------------------

TVirtualDisplay::TVirtualDisplay() {
    // The test keeps the read end, and the write end goes to Xvfb, so a read sees end of file if
    // Xvfb exits without writing.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes the display number it took to the descriptor it is given, then a newline.
    const int childFd = ::fcntl(fds[1], F_DUPFD, 10);  // a copy without close-on-exec
    const std::string fdText = std::to_string(childFd);
    // -noreset: the server would reset when its last client leaves, refusing a client that
    // connects in that moment.
    const char* argv[] = {"Xvfb",    "-displayfd", fdText.c_str(), "-noreset", "-nolisten", "tcp",
                          "-screen", "0",          "640x480x24",   nullptr};
    // Xvfb's standard output and error go to /dev/null so its messages do not mix into the test's
    // output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The p variant looks up Xvfb on PATH.
    const int rc = ::posix_spawnp(&FPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childFd);
    ::close(fds[1]);
    // A failed spawn leaves FPid at -1, so the destructor kills nothing, and FName stays empty, so
    // Running() is false.
    if (rc != 0) {
        FPid = -1;
        ::close(fds[0]);
        return;
    }
    std::string number;
    // A single deadline bounds the whole read across every poll, not each byte separately.
    const auto deadline = TClock::now() + std::chrono::seconds(20);
    pollfd p{fds[0], POLLIN, 0};
    // Starting at 0 means a timeout, end of file or read error before any newline leaves c
    // different from '\n'.
    char c = 0;
    while (::poll(&p, 1, MsLeft(deadline)) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // Only a complete line names the display; for example, the bytes "1\n" give ":1".
    if (c == '\n' && !number.empty()) FName = ":" + number;
}

TVirtualDisplay::~TVirtualDisplay() {
    // This also covers a spawn that failed; after SIGTERM, waitpid reaps the child so that no
    // zombie is left.
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
}

// ---- a listening local socket -------------------------------------------------------------

TUnixListener::TUnixListener(const std::string& Path) : FPath(Path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its NUL; a longer path leaves FFd at -1 and Listening()
    // false.
    if (Path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
    FFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed bind or listen closes the socket and resets FFd, so the destructor then unlinks
    // nothing.
    if (FFd >= 0 &&
        (::bind(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(FFd, 8) != 0)) {
        ::close(FFd);
        FFd = -1;
    }
}

TUnixListener::~TUnixListener() {
    // The path is unlinked only when this object holds an open socket.
    if (FFd < 0) return;
    ::close(FFd);
    ::unlink(FPath.c_str());
}

// ---- the session manager ------------------------------------------------------------------

struct TTestSessionManager::TCallbacks {
    static TTestSessionManager* Self(SmPointer data) { return static_cast<TTestSessionManager*>(data); }

    // A second client is refused with a strdup'd message while one is held. The accepted client
    // gets every callback, with the manager as its data.
    static Status NewClient(SmsConn conn, SmPointer data, unsigned long* mask, SmsCallbacks* cb, char** failure) {
        TTestSessionManager* self = Self(data);
        if (self->FClient) {
            *failure = strdup("this session manager serves one client at a time");
            return 0;
        }
        self->FClient = conn;
        std::memset(cb, 0, sizeof *cb);
        cb->register_client = {&Register, data};
        cb->interact_request = {&InteractRequest, data};
        cb->interact_done = {&InteractDone, data};
        cb->save_yourself_request = {&SaveYourselfRequest, data};
        cb->save_yourself_phase2_request = {&SaveYourselfPhase2Request, data};
        cb->save_yourself_done = {&SaveYourselfDone, data};
        cb->close_connection = {&CloseConnection, data};
        cb->set_properties = {&SetProperties, data};
        cb->delete_properties = {&DeleteProperties, data};
        cb->get_properties = {&GetProperties, data};
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
                SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
                SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
                SmsGetPropertiesProcMask;
        return 1;
    }
    // Frees the client's previous id and always issues a new one. FRegistered is what
    // WaitForClient waits on.
    static Status Register(SmsConn conn, SmPointer data, char* previousId) {
        std::free(previousId);
        char* id = SmsGenerateClientID(conn);
        const Status ok = id ? SmsRegisterClientReply(conn, id) : 0;
        std::free(id);
        Self(data)->FRegistered = ok != 0;
        return ok;
    }
    // A client that asks to talk to the user may (nobody answers it here).
    static void InteractRequest(SmsConn conn, SmPointer, int) { SmsInteract(conn); }
    static void InteractDone(SmsConn, SmPointer, Bool) {}
    // A save request that comes from the client itself is not acted on.
    static void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
    // Phase 2 is granted at once.
    static void SaveYourselfPhase2Request(SmsConn conn, SmPointer) { SmsSaveYourselfPhase2(conn); }
    // Sets the flag that WaitSaveDone waits on.
    static void SaveYourselfDone(SmsConn, SmPointer data, Bool) { Self(data)->FSaveDone = true; }
    static void CloseConnection(SmsConn, SmPointer data, int count, char** reasons) {
        SmFreeReasons(count, reasons);
        Self(data)->DropClient();
    }
    // Each property replaces any earlier values stored under its name. For SmCARD8 only the first
    // byte is kept, as decimal text: a byte of value 2 becomes "2". Other types are kept as raw
    // bytes of the given length. Each property and the array itself are freed here.
    static void SetProperties(SmsConn, SmPointer data, int count, SmProp** props) {
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> values;
            for (int v = 0; v < props[i]->num_vals; ++v) {
                const SmPropValue& value = props[i]->vals[v];
                const char* bytes = static_cast<const char*>(value.value);
                if (std::strcmp(props[i]->type, SmCARD8) == 0)
                    values.push_back(value.length > 0 ? std::to_string(static_cast<unsigned char>(bytes[0])) : "");
                else
                    values.emplace_back(bytes, static_cast<size_t>(value.length));
            }
            Self(data)->FProperties[props[i]->name] = values;
            SmFreeProperty(props[i]);
        }
        std::free(props);
    }
    // Names that are not stored are simply ignored.
    static void DeleteProperties(SmsConn, SmPointer data, int count, char** names) {
        for (int i = 0; i < count; ++i) {
            Self(data)->FProperties.erase(names[i]);
            std::free(names[i]);
        }
        std::free(names);
    }
    // Always answers with no properties, whatever has been stored.
    static void GetProperties(SmsConn conn, SmPointer) { SmsReturnProperties(conn, 0, nullptr); }

    // Accepts every host-based authentication request, both at SmsInitialize and on each listener.
    static Bool AllowLocal(char*) { return True; }
    // libICE's own handlers end the process on a peer's error; a test reads it as the
    // client gone instead.
    static void IgnoreIoError(IceConn) {}
    static void IgnoreError(IceConn, Bool, int, unsigned long, int, int, IcePointer) {}
};

// The error handlers are installed before anything can fail. A failed init or listen leaves
// FAddress empty and FListeners null, so Pump then has no listeners to poll.
TTestSessionManager::TTestSessionManager() {
    IceSetIOErrorHandler(&TCallbacks::IgnoreIoError);
    IceSetErrorHandler(&TCallbacks::IgnoreError);
    char error[256] = "";
    if (!SmsInitialize("Kexo tests", "1.0", &TCallbacks::NewClient, this, &TCallbacks::AllowLocal, sizeof error, error))
        return;
    // Called before IceListenForConnections, so only local transports get opened.
    _IceTransNoListen("tcp");
    IceListenObj* listeners = nullptr;
    if (!IceListenForConnections(&FListenerCount, &listeners, sizeof error, error)) return;
    FListeners = listeners;
    for (int i = 0; i < FListenerCount; ++i) IceSetHostBasedAuthProc(listeners[i], &TCallbacks::AllowLocal);
    // The network id list of all listeners becomes FAddress, the value the client uses to connect.
    char* ids = IceComposeNetworkIdList(FListenerCount, listeners);
    if (ids) FAddress = ids;
    std::free(ids);
}

// The connection is closed without shutdown negotiation, so the destructor never waits on the
// client.
TTestSessionManager::~TTestSessionManager() {
    if (FClient) SmsCleanUp(static_cast<SmsConn>(FClient));
    if (FConnection) {
        IceSetShutdownNegotiation(static_cast<IceConn>(FConnection), False);
        IceCloseConnection(static_cast<IceConn>(FConnection));
    }
    if (FListeners) IceFreeListenObjs(FListenerCount, static_cast<IceListenObj*>(FListeners));
}

// Can run inside IceProcessMessages through the CloseConnection callback. That is why this only
// sets flags, and Pump does the actual close.
void TTestSessionManager::DropClient() {
    if (FClient) SmsCleanUp(static_cast<SmsConn>(FClient));
    FClient = nullptr;
    FClientGone = true;
    FRegistered = false;
    FDropConnection = true;  // closed once its messages are processed, not from a callback
}

// The do-while polls at least once even for ms of 0, and each poll is capped at 20 ms. The
// listeners fill fds first and the connection is last, so fds.back() is the connection only when
// fds has more entries than FListenerCount.
void TTestSessionManager::Pump(int ms) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(ms);
    do {
        std::vector<pollfd> fds;
        auto* listeners = static_cast<IceListenObj*>(FListeners);
        for (int i = 0; i < FListenerCount; ++i) fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
        if (FConnection) fds.push_back({IceConnectionNumber(static_cast<IceConn>(FConnection)), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), std::min(MsLeft(deadline), 20)) <= 0) continue;
        for (int i = 0; i < FListenerCount; ++i) {
            // While a connection is open, further connections are not accepted and wait in the
            // listener's backlog.
            if (!(fds[i].revents & POLLIN) || FConnection) continue;
            IceAcceptStatus status;
            IceConn accepted = IceAcceptConnection(listeners[i], &status);
            if (accepted && status == IceAcceptSuccess) {
                FConnection = accepted;
                FClientGone = false;
                FDropConnection = false;
            }
        }
        if (FConnection && fds.size() > static_cast<size_t>(FListenerCount) && fds.back().revents) {
            auto* connection = static_cast<IceConn>(FConnection);
            const IceProcessMessagesStatus status = IceProcessMessages(connection, nullptr, nullptr);
            // An error status, a drop requested by DropClient, or a rejected connection ends the
            // connection.
            if (status != IceProcessMessagesSuccess || FDropConnection ||
                IceConnectionStatus(connection) == IceConnectRejected) {
                if (FClient) DropClient();
                // With ConnectionClosed the connection has already been closed, so it is not
                // closed a second time here.
                if (status != IceProcessMessagesConnectionClosed) {
                    IceSetShutdownNegotiation(connection, False);
                    IceCloseConnection(connection);
                }
                FConnection = nullptr;
                FClientGone = true;
            }
        }
    } while (MsLeft(deadline) > 0);
}

// done refers to a member flag that the callbacks set during Pump, so it is read again on every
// loop; a 100 ms timeout gives about five Pump(20) rounds.
bool TTestSessionManager::PumpUntil(const bool& done, int timeoutMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done && MsLeft(deadline) > 0) Pump(20);
    return done;
}

bool TTestSessionManager::WaitForClient(int timeoutMs) { return PumpUntil(FRegistered, timeoutMs); }

// The flag is reset afterwards, so the next wait needs a fresh SaveYourselfDone.
bool TTestSessionManager::WaitSaveDone(int timeoutMs) {
    const bool done = PumpUntil(FSaveDone, timeoutMs);
    FSaveDone = false;
    return done;
}

// Sends SaveYourself with shutdown false and no interaction. SaveComplete is sent only if the
// client is still connected, because it may have left during the wait.
bool TTestSessionManager::Checkpoint(int timeoutMs) {
    if (!FClient) return false;
    FSaveDone = false;
    SmsSaveYourself(static_cast<SmsConn>(FClient), SmSaveBoth, False, SmInteractStyleNone, False);
    if (!WaitSaveDone(timeoutMs)) return false;
    if (FClient) SmsSaveComplete(static_cast<SmsConn>(FClient));
    return true;
}

// Sends SaveYourself with shutdown true and any interaction allowed, and sends no SaveComplete.
// The test follows with CancelShutdown or Die.
bool TTestSessionManager::StartShutdown(int timeoutMs) {
    if (!FClient) return false;
    FSaveDone = false;
    SmsSaveYourself(static_cast<SmsConn>(FClient), SmSaveBoth, True, SmInteractStyleAny, False);
    return WaitSaveDone(timeoutMs);
}

// Does nothing when no client is connected, and Die below behaves the same way.
void TTestSessionManager::CancelShutdown() {
    if (FClient) SmsShutdownCancelled(static_cast<SmsConn>(FClient));
}

void TTestSessionManager::Die() {
    if (FClient) SmsDie(static_cast<SmsConn>(FClient));
}
