#include "system/U_RegistryMonitor.h"

#include <exception>

#include "system/U_SystemLog.h"

std::string RootKeyName(HKEY RootKey) {
    static constexpr struct {
        HKEY Key;
        const char* Name;
    } Names[] = {
        {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
        {HKEY_CURRENT_USER, "HKCU"},
        {HKEY_LOCAL_MACHINE, "HKLM"},
        {HKEY_USERS, "HKEY_USERS"},
        {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
        {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
        {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
    };
    for (const auto& n : Names)
        if (n.Key == RootKey) return n.Name;
    return "UNKNOWN(" + std::to_string(RootKey) + ")";
}

TRegMonThread::TRegMonThread(bool CreateSuspended)
    : TThread(true, MonitorStackSize), Registry(std::make_unique<TRegistry>()) {
    StopEvent = std::make_unique<TEvent>(true, false);
    ChangeEvent = std::make_unique<TEvent>(true, false);
    // Started only now that every field exists (see TThread).
    if (!CreateSuspended) Start();
}

TRegMonThread::~TRegMonThread() {
    if (ThreadID() != 0) {
        Stop();
        WaitFor();
    }
    // The key goes first: its notification may still point at ChangeEvent until it is closed.
    Registry->CloseKey();
    Registry.reset();
    ChangeEvent.reset();
    StopEvent.reset();
}

void TRegMonThread::Stop() {
    Terminate();
    StopEvent->SetEvent();
}

bool TRegMonThread::OpenWatchedKey() {
    Registry->SetRootKey(RootKey);
    if (Registry->OpenKeyReadOnly(Key)) return true;
    // A desktop that keeps no proxy settings of its own has no such key: nothing to watch,
    // and nothing wrong. A key that is there, or a store that cannot be read, is a fault.
    bool missing = false;
    try {
        missing = !Registry->KeyExists(Key);
    } catch (const Exception&) {
    }
    if (missing)
        SystemLog(this, "Registry key not found: nothing to watch", slkInfo, RootKeyName(RootKey) + "\\" + Key);
    else
        SystemLog(this, "Can not open registry!", slkError);
    return false;
}

bool TRegMonThread::AttachNotification() {
    if (Registry->NotifyChange(WatchSubtree, Filter, *ChangeEvent) == 0) return true;
    SystemLog(this, "Error attaching registry monitor!", slkError);
    return false;
}

void TRegMonThread::DoChange() {
    if (OnChange) OnChange(this);
}

void TRegMonThread::Execute() {
    if (!OpenWatchedKey() || !AttachNotification()) return;
    try {
        SystemLog(this, "Starting registry monitor...", slkInfo, RootKeyName(RootKey) + "\\" + Key);
        if (OnWatching) OnWatching(this);
        for (;;) {
            if (Terminated()) {
                SystemLog(this, "Registry monitor stopped.", slkInfo);
                return;
            }
            // After Stop the stop event stays set, so the loop comes back to the test above.
            if (WaitForMultiple({ChangeEvent.get(), StopEvent.get()}, false, INFINITE_WAIT) != 0) continue;
            // Closed while the check runs: its own write, and whatever else changes meanwhile,
            // raises no further notification.
            Registry->CloseKey();
            Synchronize([this] { DoChange(); });
            ChangeEvent->ResetEvent();
            if (!OpenWatchedKey() || !AttachNotification()) return;
            if (OnWatching) OnWatching(this);
        }
    } catch (const std::exception& E) {
        SystemLogException(this, "Registry monitor thread", E);
    }
}
