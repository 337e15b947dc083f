#pragma once
// Keeps the host's DNS name (given by the owner) in the current user's proxy exceptions: a check that asks the
// user and adds the name when it is missing, and a registry monitor that repeats the check
// whenever the proxy settings change. The main window owns one of these and forwards its
// CheckProxyOverride / StartProxyMonitor / StopProxyMonitor to it; the question goes through
// the function the window binds (its AskYesNo). Without one bound, every question is No.

#include <functional>
#include <memory>
#include <string>

#include "platform/Object.h"

class TRegMonThread;

class TProxyOverride : public TObject {
public:
    // Asks a yes/no question (may be called on the main thread only); true means Yes.
    using TAskYesNo = std::function<bool(const std::string& Question)>;

    // HostName: the name kept in the exceptions. LogSender: the object named as the sender of
    // the check's log entries (the window).
    explicit TProxyOverride(std::string HostName, const TObject* LogSender = nullptr);
    ~TProxyOverride() override;  // stops the monitor

    void SetAskYesNo(TAskYesNo Ask);
    // Called with each new monitor before it starts, so its owner may hook its events.
    using TOnNewMonitor = std::function<void(TRegMonThread& Monitor)>;
    void SetOnNewMonitor(TOnNewMonitor OnNewMonitor) { FOnNewMonitor = std::move(OnNewMonitor); }

    // Main thread only. Sender: none for a check of our own, the monitor thread after a change.
    void CheckProxyOverride(const TObject* Sender);
    void StartProxyMonitor();
    void StopProxyMonitor();
    TRegMonThread* MonitorThread() const { return FMonitorThread.get(); }

private:
    const std::string FHostName;
    const TObject* FLogSender;
    TAskYesNo FAskYesNo;
    TOnNewMonitor FOnNewMonitor;
    std::unique_ptr<TRegMonThread> FMonitorThread;
};
