/*
 * TRegistry keeps at most one open key: the store that SystemRegStore gives for the root key and
 * path, that path, and the rights it was opened with. Reads, writes and change notifications all
 * go through that open key. Each of them checks the rights here before calling the store. A key
 * must be opened first: Current raises ERegistryException otherwise. The file also holds the
 * process-wide switch for the desktop's proxy settings and builds the file store's file name.
 */
#include "platform/Registry.h"

#include <atomic>
#include <cerrno>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/RegistryStore.h"
#include "platform/Strings.h"

namespace {

// Atomic, so any thread may flip or read it; true until a program turns it off.
std::atomic<bool> gDesktopProxySettingsAllowed{true};

}  // namespace

const char* RegRootKeyName(HKEY RootKey) {
    switch (RootKey) {
        case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
        case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
        case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
        case HKEY_USERS: return "HKEY_USERS";
        case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
        case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
        case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
        default: return nullptr;
    }
}

// Strips every leading and trailing '\' but keeps inner ones: "\\Software\\Kexo\\" gives
// "Software\\Kexo".
std::string NormalizeRegKeyPath(std::string_view Key) {
    while (!Key.empty() && Key.front() == '\\') Key.remove_prefix(1);
    while (!Key.empty() && Key.back() == '\\') Key.remove_suffix(1);
    return std::string(Key);
}

// Holds the shared store, so the store lives at least as long as the key stays open.
struct TRegistry::TOpenKey {
    std::shared_ptr<TRegStore> Store;
    std::string Path;
    uint32_t Access = 0;
    // Declared last: ended before the store it watches goes.
    std::unique_ptr<TRegNotification> Notification;
};

TRegistry::TRegistry(uint32_t AAccess) : FAccess(AAccess) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY Value) {
    CloseKey();
    FRootKey = Value;
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) { return Open(Key, CanCreate, FAccess); }

bool TRegistry::OpenKeyReadOnly(const std::string& Key) { return Open(Key, false, KEY_READ); }

// The store is found and the key checked or created before CloseKey, so a failure here returns
// false with the earlier key still open. Exceptions from the store also become false.
bool TRegistry::Open(const std::string& Key, bool CanCreate, uint32_t KeyAccess) {
    std::string path = NormalizeRegKeyPath(Key);
    std::shared_ptr<TRegStore> store = SystemRegStore(FRootKey, path);
    if (!store) return false;
    try {
        if (!store->KeyExists(path)) {
            if (!CanCreate) return false;
            store->CreateKey(path);
        }
    } catch (const Exception&) {
        return false;
    }
    CloseKey();
    FCurrent = std::make_unique<TOpenKey>();
    FCurrent->Store = std::move(store);
    FCurrent->Path = std::move(path);
    FCurrent->Access = KeyAccess;
    return true;
}

bool TRegistry::KeyExists(const std::string& Key) const {
    const std::string path = NormalizeRegKeyPath(Key);
    std::shared_ptr<TRegStore> store = SystemRegStore(FRootKey, path);
    return store && store->KeyExists(path);
}

void TRegistry::CloseKey() { FCurrent.reset(); }

std::string TRegistry::CurrentPath() const { return FCurrent ? FCurrent->Path : std::string(); }

const TRegistry::TOpenKey& TRegistry::Current() const {
    if (!FCurrent) throw ERegistryException("No registry key is open");
    return *FCurrent;
}

// Raises when no key is open or the key lacks KEY_QUERY_VALUE; a missing value gives false.
bool TRegistry::Read(const std::string& Name, TRegValue& Value) const {
    const TOpenKey& key = Current();
    if (!(key.Access & KEY_QUERY_VALUE)) throw ERegistryException(Format("Failed to get data for '%s'", Name.c_str()));
    return key.Store->ReadValue(key.Path, Name, Value);
}

// Raises, as Read does, when the key lacks the right to query values.
bool TRegistry::ValueExists(const std::string& Name) const {
    TRegValue value;
    return Read(Name, value);
}

std::string TRegistry::ReadString(const std::string& Name) const {
    TRegValue value;
    if (!Read(Name, value)) return {};
    if (value.Type != REG_SZ && value.Type != REG_EXPAND_SZ)
        throw ERegistryException(Format("Invalid data type for '%s'", Name.c_str()));
    return value.Data;
}

// Builds the value from byte 3 down to byte 0, so stored bytes 78 56 34 12 read as 0x12345678, and
// four FF bytes read as -1.
int TRegistry::ReadInteger(const std::string& Name) const {
    TRegValue value;
    if (!Read(Name, value)) throw ERegistryException(Format("Failed to get data for '%s'", Name.c_str()));
    if (value.Type != REG_DWORD || value.Data.size() != 4)
        throw ERegistryException(Format("Invalid data type for '%s'", Name.c_str()));
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value.Data[static_cast<size_t>(i)]);
    return static_cast<int>(n);
}

// Store failures are raised again with the value's name in front of the store's own message.
void TRegistry::Write(const std::string& Name, const TRegValue& Value) {
    const TOpenKey& key = Current();
    std::string failed = Format("Failed to set data for '%s'", Name.c_str());
    if (!(key.Access & KEY_SET_VALUE)) throw ERegistryException(failed);
    try {
        key.Store->WriteValue(key.Path, Name, Value);
    } catch (const Exception& e) {
        throw ERegistryException(failed + ": " + e.Message());
    }
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value) { Write(Name, {REG_SZ, Value}); }

void TRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
    Write(Name, {REG_EXPAND_SZ, Value});
}

// Writes the bytes least significant first: 5 becomes 05 00 00 00, and -1 becomes FF FF FF FF.
void TRegistry::WriteInteger(const std::string& Name, int Value) {
    auto n = static_cast<uint32_t>(Value);
    std::string data(4, '\0');
    for (size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    Write(Name, {REG_DWORD, data});
}

// Gives EBADF with no key open and EACCES without KEY_NOTIFY. Any earlier notification ends before
// the new one is armed. EINVAL is given when the store arms nothing yet reports no error.
int TRegistry::NotifyChange(bool WatchSubtree, uint32_t Filter, TEvent& Event) {
    if (!FCurrent) return EBADF;
    if (!(FCurrent->Access & KEY_NOTIFY)) return EACCES;
    FCurrent->Notification.reset();
    int error = 0;
    FCurrent->Notification = FCurrent->Store->Notify(FCurrent->Path, WatchSubtree, Filter, Event, error);
    return FCurrent->Notification ? 0 : (error != 0 ? error : EINVAL);
}

void SetDesktopProxySettingsAllowed(bool Allowed) { gDesktopProxySettingsAllowed.store(Allowed); }

bool DesktopProxySettingsAllowed() { return gDesktopProxySettingsAllowed.load(); }

// Gives "" for a handle with no predefined name or when AppData is empty. Otherwise the file is
// named after the root key, as in HKEY_CURRENT_USER.reg.
std::string RegistryFileName(HKEY RootKey) {
    const char* rootName = RegRootKeyName(RootKey);
    std::string appData = GetEnvVar("AppData");
    if (!rootName || appData.empty()) return {};
    return IncludeTrailingPathDelimiter(appData) + "Kexo/Registry/" + rootName + ".reg";
}
