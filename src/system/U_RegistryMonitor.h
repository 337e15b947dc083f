#pragma once
// The registry monitor: a thread that watches one registry key and, each time the key changes,
// has its owner's OnChange run on the main thread while it waits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

// The name of a predefined key in the log: "HKCU", "HKLM", the full name of the others, and
// "UNKNOWN(<handle value>)" for any other handle.
std::string RootKeyName(HKEY RootKey);

class TRegMonThread : public TThread {
public:
    // The monitor's stack.
    static constexpr size_t MonitorStackSize = 4 * 1024 * 1024;

    // Watches RootKey\Key once started; the owner sets Key and OnChange before that.
    explicit TRegMonThread(bool CreateSuspended);
    // The owner stops and waits for the thread first; a thread still running is stopped and
    // waited for here all the same.
    ~TRegMonThread() override;

    // Marks the thread as terminated and wakes it (any thread).
    void Stop();

    std::unique_ptr<TEvent> StopEvent;    // manual reset; set by Stop
    std::unique_ptr<TEvent> ChangeEvent;  // manual reset; set by the registry
    TNotifyEvent OnChange;                // on the main thread, with the thread as sender
    // On the monitor thread, each time it waits for the key's next change: a change from then
    // on is told. Set before the start.
    TNotifyEvent OnWatching;
    std::unique_ptr<TRegistry> Registry;
    HKEY RootKey = HKEY_CURRENT_USER;
    std::string Key;
    bool WatchSubtree = false;
    uint32_t Filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

protected:
    void Execute() override;
    bool OpenWatchedKey();
    bool AttachNotification();
    void DoChange();
};
