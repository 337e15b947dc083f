#pragma once
// A desktop session of a test's own, for the program started as a process on Qt's X11
// platform: a virtual X display (Xvfb) and an X session manager (XSMP, the protocol of the
// Xfce, KDE, LXQt and GNOME session managers) that the program registers with. The test
// drives the session manager as a desktop does: a checkpoint ("save the session"), a logout
// that is cancelled, a logout that goes on, and the order to end.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Xvfb on a display number it picks itself, local connections only; ended with the object.
class TVirtualDisplay {
public:
    TVirtualDisplay();
    ~TVirtualDisplay();
    TVirtualDisplay(const TVirtualDisplay&) = delete;
    TVirtualDisplay& operator=(const TVirtualDisplay&) = delete;

    bool Running() const { return !FName.empty(); }
    // ":<n>", the value of DISPLAY for the programs of the test; empty when Xvfb did not start.
    const std::string& Name() const { return FName; }

private:
    pid_t FPid = -1;
    std::string FName;
};

// A listening local socket at a path, removed with the object: a Wayland compositor as far
// as a program that only connects to it can tell.
class TUnixListener {
public:
    explicit TUnixListener(const std::string& Path);
    ~TUnixListener();
    TUnixListener(const TUnixListener&) = delete;
    TUnixListener& operator=(const TUnixListener&) = delete;

    bool Listening() const { return FFd >= 0; }

private:
    int FFd = -1;
    std::string FPath;
};

// An XSMP session manager for one client at a time, listening on a local socket only.
// Single-threaded: every wait processes the session's messages on the caller's thread.
class TTestSessionManager {
public:
    TTestSessionManager();
    ~TTestSessionManager();
    TTestSessionManager(const TTestSessionManager&) = delete;
    TTestSessionManager& operator=(const TTestSessionManager&) = delete;

    // The value of SESSION_MANAGER for the client; empty when the manager could not listen.
    const std::string& Address() const { return FAddress; }

    // Waits (bounded) for a client to connect and register.
    bool WaitForClient(int timeoutMs);
    // A checkpoint: the client saves its data and state while the session goes on.
    // True when the client reported it done (within the time).
    bool Checkpoint(int timeoutMs);
    // The start of a logout: the client may save and interact. True when it reported done.
    bool StartShutdown(int timeoutMs);
    // The logout was cancelled (another program refused it): the session goes on.
    void CancelShutdown();
    // The logout goes on: the order to end.
    void Die();
    // Processes messages for this long (to see what the client does next).
    void Pump(int ms);
    // Whether the client has closed its connection to the manager.
    bool ClientGone() const { return FClientGone; }

    // The client's properties as last set: name -> values (cards as their decimal text).
    std::map<std::string, std::vector<std::string>> Properties() const { return FProperties; }

    // The manager's side of the protocol; public for the library's callbacks only.
    struct TCallbacks;

private:
    bool PumpUntil(const bool& done, int timeoutMs);
    bool WaitSaveDone(int timeoutMs);
    void DropClient();

    void* FListeners = nullptr;  // IceListenObj[FListenerCount]
    int FListenerCount = 0;
    std::string FAddress;
    void* FConnection = nullptr;  // IceConn
    void* FClient = nullptr;      // SmsConn
    bool FRegistered = false;
    bool FSaveDone = false;
    bool FClientGone = false;
    bool FDropConnection = false;
    std::map<std::string, std::vector<std::string>> FProperties;
};
