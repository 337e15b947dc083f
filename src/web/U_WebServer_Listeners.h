#pragma once
// The two listeners of a host, HTTPS and HTTP, as one: their start with the TLS material and
// the wait for their ports, their stop, and what kept them from their ports, for the status
// text. The plugin host owns one and starts and stops it; the entries are the host's, with
// the host as their sender.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "settings/U_Settings.h"
#include "web/U_WebServer.h"

// How long the start waits for each listener to bind its port. Binding a loopback port takes
// microseconds; the bound only covers a listener thread slow to get the processor on a busy
// machine, and keeps a start whose listener never reports from hanging the program.
inline constexpr int ListenerOpenWaitMs = 5000;

class TServerListeners {
public:
    // Makes one listener from its settings (the host's, so that a test may make it fail).
    using TCreateListener = std::function<std::unique_ptr<ThttpDaemon>(bool ASecure, TDaemonSettings& ASettings)>;

    // AOwner: the sender of the entries. ASettings: the listeners' ports, the trusted domains
    // that learn them, and the "Current settings" entry of each start; it outlives this object.
    TServerListeners(const TObject* AOwner, THostSettings& ASettings, TCreateListener ACreate);
    // No listener outlives this object, not even one a failed stop left behind.
    ~TServerListeners();
    TServerListeners(const TServerListeners&) = delete;
    TServerListeners& operator=(const TServerListeners&) = delete;

    // Prepares the TLS material, creates the listeners, HTTPS first, and waits (at most
    // ListenerOpenWaitMs each) until both have bound their ports. False when listeners exist
    // already (nothing logged), when a listener could not be created (one created before is
    // stopped again), or when a listener could not bind its port: another program holding it
    // would otherwise answer the pages in the host's place (so would one listening on the same
    // port of the IPv6 loopback address, where browsers reach "localhost" names too: that
    // counts as the same failure). Such a port is logged with the program that holds it, as
    // far as the system tells, and named by PortProblems; the other listener keeps serving
    // until Stop.
    bool Start();
    // Stops the HTTPS listener, then the HTTP one; nothing when neither exists.
    void Stop();
    // Both listeners exist and listen on their ports, which no other program listens on
    // (also not on the IPv6 loopback address). Any thread.
    bool IsRunning() const;
    // Why the last start did not bind a port, one status line per listener (Russian, as the
    // status text); empty after a start that bound both. Any thread.
    std::vector<std::string> PortProblems() const;
    // The listeners, for whoever needs their ports; none while not running (main thread).
    ThttpDaemon* HttpDaemon() const { return FHttpDaemon.get(); }
    ThttpDaemon* SslDaemon() const { return FSslDaemon.get(); }

private:
    // Waits for both listeners to bind; logs and keeps what went wrong with each.
    bool WaitListening();
    // Stops and frees whichever listeners exist, without the entries of Stop: after a start
    // that created only one, and in the destructor after a stop that failed.
    void StopLeftListeners();

    const TObject* FOwner;
    THostSettings& FSettings;
    TCreateListener FCreate;
    // The lock guards the fields below for readers on other threads (the status route), never
    // a listener's start or stop.
    mutable std::mutex FLock;
    std::unique_ptr<ThttpDaemon> FHttpDaemon;
    std::unique_ptr<ThttpDaemon> FSslDaemon;
    std::vector<std::string> FPortProblems;
};
