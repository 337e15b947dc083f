#pragma once
// The registry on this platform: keys with typed values under the predefined root keys, and
// one-shot change notification on an open key.
//
// Two stores stand behind it. The key InternetSettingsKey of HKEY_CURRENT_USER is a view of
// the desktop's proxy settings wherever the desktop keeps them in GSettings (what browsers on
// such a desktop follow): "ProxyEnable" is 1 exactly when the proxy mode is manual,
// "ProxyOverride" is the list of hosts that bypass the proxy, joined by ';'. Every other key,
// and that one too where the desktop does not keep such settings, lives in a file of the .reg
// text format per root key, %AppData%/Kexo/Registry/<root key>.reg.
// Reading a value as a type it does not have raises ERegistryException in both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Object.h"

class TEvent;

// The file store's files are typed or pasted by hand and hold a handful of keys: a megabyte is
// far beyond any real one, and keeps a file that is something else, or one that grows without
// end, from being read whole at every look at a value. A longer file is left alone, neither
// read nor replaced.
inline constexpr size_t MaxRegFileBytes = 1024 * 1024;

// A predefined root key, as the handle value it has on Windows.
using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights of an open key.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// What a change notification watches: subkeys added or removed (NAME), values added, removed
// or changed (LAST_SET). The other two have no meaning here and are accepted.
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;

// The current user's proxy settings (under HKEY_CURRENT_USER): whether a proxy is on
// (REG_DWORD) and the hosts reached without it, separated by ';' (string).
inline constexpr const char* InternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";
inline constexpr const char* ProxyEnableValue = "ProxyEnable";
inline constexpr const char* ProxyOverrideValue = "ProxyOverride";

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// One value: its type and its data. Text of REG_SZ and REG_EXPAND_SZ is UTF-8 without a
// terminating zero; REG_DWORD is four bytes, least significant first; other types are bytes.
struct TRegValue {
    uint32_t Type = REG_NONE;
    std::string Data;

    bool operator==(const TRegValue&) const = default;
};

class TRegStore;

// Access to one key at a time under a root key. Key paths are relative to the root key,
// their parts separated by '\' (a leading or trailing one is ignored); names of keys and
// values match without regard to case.
class TRegistry : public TObject {
public:
    explicit TRegistry(uint32_t AAccess = KEY_ALL_ACCESS);
    ~TRegistry() override;
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return FRootKey; }
    void SetRootKey(HKEY Value);  // closes the open key

    // Opens the key with the rights the registry object was made with; a missing key is
    // created when CanCreate, otherwise false. On failure the key open before stays open.
    bool OpenKey(const std::string& Key, bool CanCreate);
    // Opens an existing key with KEY_READ (which includes the right to be notified).
    bool OpenKeyReadOnly(const std::string& Key);
    // Whether the key exists under the root key; raises ERegistryException when its store
    // cannot be read.
    bool KeyExists(const std::string& Key) const;
    // Ends the key's notification, if any, without signalling it.
    void CloseKey();
    std::string CurrentPath() const;  // "" when none is open

    bool ValueExists(const std::string& Name) const;
    // A missing value reads as "". A value of another type raises ERegistryException.
    std::string ReadString(const std::string& Name) const;
    // A missing value or one of another type raises ERegistryException.
    int ReadInteger(const std::string& Name) const;
    // Each raises ERegistryException when the key was opened without the right to set values
    // or the store cannot take the value.
    void WriteString(const std::string& Name, const std::string& Value);
    void WriteExpandString(const std::string& Name, const std::string& Value);
    void WriteInteger(const std::string& Name, int Value);

    // Sets Event once, at the next change of the open key (of its subtree too when
    // WatchSubtree) of a kind in Filter. Closing the key ends the notification unsignalled, as
    // does the next NotifyChange. Gives 0, or an error number when the change cannot be watched.
    int NotifyChange(bool WatchSubtree, uint32_t Filter, TEvent& Event);

private:
    struct TOpenKey;
    bool Open(const std::string& Key, bool CanCreate, uint32_t KeyAccess);
    const TOpenKey& Current() const;  // raises ERegistryException when no key is open
    bool Read(const std::string& Name, TRegValue& Value) const;
    void Write(const std::string& Name, const TRegValue& Value);

    HKEY FRootKey = HKEY_CURRENT_USER;
    uint32_t FAccess;
    std::unique_ptr<TOpenKey> FCurrent;
};

// Whether the Internet Settings key may be the desktop's proxy settings (the default). Off,
// it lives in the file store like every other key and GIO is never started: for programs
// that must leave the desktop's settings alone, such as tests of other parts.
void SetDesktopProxySettingsAllowed(bool Allowed);
bool DesktopProxySettingsAllowed();
// True when the Internet Settings key is the desktop's proxy settings in this process. The
// first call looks at the desktop; the answer holds for the process.
bool UsesDesktopProxySettings();

// The file of the file store for a root key; "" for a handle that is no predefined key or
// when %AppData% has no value.
std::string RegistryFileName(HKEY RootKey);
