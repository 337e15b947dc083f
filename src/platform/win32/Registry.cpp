/*
 * Puts the platform's registry store on the system's registry. TWinRegStore opens a TKeyHandle for
 * each call, with only the rights that call needs, and the handle closes the key when it leaves
 * scope. Notify arms a change notification and hands the open key and the change event to
 * TWinRegNotification. That object's thread forwards at most one change to the caller's event and
 * then ends. SystemRegStore makes a store only for root keys that RegRootKeyName names.
 */
#include "platform/Registry.h"

#include <thread>

#include "platform/RegistryStore.h"
#include "platform/Sync.h"
#include "platform/win32/RegistryApi.h"

// Every key lives in the system's registry: no file store, and the proxy settings are the
// ones the system's own Internet Settings key holds.

namespace {
constexpr int ErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND

// An open key, closed with this object.
class TKeyHandle {
public:
    // The constructor never throws. A failed open leaves FKey at 0 and keeps the system's error in
    // FError, which Ok and Error report; WinRegCloseKey skips a 0 key, so the destructor then
    // closes nothing.
    TKeyHandle(HKEY RootKey, const std::string& Path, bool Create, uint32_t Access) {
        FError = WinRegOpenKey(RootKey, Path, Create, Access, FKey);
    }
    ~TKeyHandle() { WinRegCloseKey(FKey); }
    TKeyHandle(const TKeyHandle&) = delete;
    TKeyHandle& operator=(const TKeyHandle&) = delete;
    bool Ok() const { return FError == 0; }
    int Error() const { return FError; }
    TWinHandle Key() const { return FKey; }
    // Gives up ownership of the open key: with FKey at 0 the destructor closes nothing, so Notify
    // can pass the still-open key on to the notification.
    TWinHandle Release() {
        TWinHandle key = FKey;
        FKey = 0;
        return key;
    }

private:
    TWinHandle FKey = 0;
    int FError = 0;
};

// RegNotifyChangeKeyValue signals a system event; a thread of this notification waits for
// it (or for the stop event of the destructor) and sets the caller's event.
class TWinRegNotification : public TRegNotification {
public:
    TWinRegNotification(TWinHandle Key, TWinHandle Change, TEvent& Event)
        : FKey(Key), FChange(Change), FStop(WinCreateEvent()) {
        // The thread holds Event by reference, so the caller's event must outlive this object; the
        // destructor's join is what ends that use.
        FWaiter = std::thread([this, &Event] {
            // A failed wait (-1) or the stop event (1) ends the thread without setting Event.
            if (WinWaitForEither(FChange, FStop) == 0) Event.SetEvent();
        });
    }
    ~TWinRegNotification() override {
        // Stop is set before the join: without it the thread would wait forever for a change that
        // might never come.
        WinSetEvent(FStop);
        FWaiter.join();
        // Closing the key ends the system's notification.
        WinRegCloseKey(FKey);
        WinCloseHandle(FChange);
        WinCloseHandle(FStop);
    }

private:
    TWinHandle FKey, FChange, FStop;
    std::thread FWaiter;
};

class TWinRegStore : public TRegStore {
public:
    explicit TWinRegStore(HKEY RootKey) : FRootKey(RootKey) {}

    // Any failure to open, not only a missing key, reads as "does not exist".
    bool KeyExists(const std::string& Path) override { return TKeyHandle(FRootKey, Path, false, KEY_READ).Ok(); }

    void CreateKey(const std::string& Path) override {
        TKeyHandle key(FRootKey, Path, true, KEY_ALL_ACCESS);
        if (!key.Ok()) throw ERegistryException("Failed to create key " + Path + ": " + SysErrorMessage(key.Error()));
    }

    bool ReadValue(const std::string& Path, const std::string& Name, TRegValue& Value) override {
        TKeyHandle key(FRootKey, Path, false, KEY_QUERY_VALUE);
        if (!key.Ok()) return false;
        const int rc = WinRegReadValue(key.Key(), Name, Value.Type, Value.Data);
        if (rc == 0) return true;
        // A missing key or a missing value gives false; any other error throws.
        if (rc == ErrorFileNotFound) return false;
        throw ERegistryException("Failed to get data for '" + Name + "': " + SysErrorMessage(rc));
    }

    void WriteValue(const std::string& Path, const std::string& Name, const TRegValue& Value) override {
        TKeyHandle key(FRootKey, Path, false, KEY_SET_VALUE);
        // The key is not created here: if it is missing, its open error is thrown.
        int rc = key.Ok() ? WinRegWriteValue(key.Key(), Name, Value.Type, Value.Data) : key.Error();
        if (rc != 0) throw ERegistryException(SysErrorMessage(rc));
    }

    std::unique_ptr<TRegNotification> Notify(const std::string& Path, bool WatchSubtree, uint32_t Filter, TEvent& Event,
                                             int& Error) override {
        TKeyHandle key(FRootKey, Path, false, KEY_NOTIFY);
        if (!key.Ok()) {
            Error = key.Error();
            return nullptr;
        }
        TWinHandle change = WinCreateEvent();
        // The key must stay open for the notification to go on, hence the Release below. On
        // failure, the key's destructor closes the key, and the event is closed here.
        if (int rc = WinRegNotify(key.Key(), WatchSubtree, Filter, change); rc != 0) {
            WinCloseHandle(change);
            Error = rc;
            return nullptr;
        }
        return std::make_unique<TWinRegNotification>(key.Release(), change, Event);
    }

private:
    HKEY FRootKey;
};
}  // namespace

std::shared_ptr<TRegStore> SystemRegStore(HKEY RootKey, const std::string&) {
    // The second argument is not used.
    if (!RegRootKeyName(RootKey)) return nullptr;
    return std::make_shared<TWinRegStore>(RootKey);
}

bool UsesDesktopProxySettings() { return false; }
