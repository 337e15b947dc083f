/*
 * Wraps the Win32 registry and event calls behind TWinHandle integers, converting paths and names
 * between UTF-8 and UTF-16 with Wide and Utf8. Text values are written as UTF-16 with one
 * terminating zero and read back with trailing zeros stripped; values of other types pass their
 * bytes unchanged. Events are manual-reset and start unsignalled.
 */
#include "platform/win32/RegistryApi.h"

#include "platform/win32/Win32.h"

namespace {
HKEY AsKey(TWinHandle key) { return reinterpret_cast<HKEY>(key); }
HANDLE AsHandle(TWinHandle handle) { return reinterpret_cast<HANDLE>(handle); }
bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }
}  // namespace

int WinRegOpenKey(uint32_t RootKey, const std::string& Path, bool Create, uint32_t Access, TWinHandle& Key) {
    // The predefined keys are handle values with the high bit set, sign-extended on 64 bits.
    HKEY root = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(RootKey)));
    HKEY key = nullptr;
    const std::wstring path = Wide(Path);
    LSTATUS rc = Create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, Access, nullptr, &key, nullptr)
                        : RegOpenKeyExW(root, path.c_str(), 0, Access, &key);
    // Key is written only on success; on failure it keeps what the caller had, which for
    // TKeyHandle is 0.
    if (rc == ERROR_SUCCESS) Key = reinterpret_cast<TWinHandle>(key);
    return static_cast<int>(rc);
}

void WinRegCloseKey(TWinHandle Key) {
    if (Key) RegCloseKey(AsKey(Key));
}

int WinRegReadValue(TWinHandle Key, const std::string& Name, uint32_t& Type, std::string& Data) {
    const std::wstring name = Wide(Name);
    DWORD type = 0, size = 0;
    // With no buffer this call only reports the size; a missing value fails with
    // ERROR_FILE_NOT_FOUND and skips the loop.
    LSTATUS rc = RegQueryValueExW(AsKey(Key), name.c_str(), nullptr, &type, nullptr, &size);
    std::string bytes;
    // The value may grow between the two calls; the second then says so and is repeated.
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        bytes.assign(size, '\0');
        // On ERROR_MORE_DATA, size now holds the new length needed, and the next pass allocates
        // that much.
        rc = RegQueryValueExW(AsKey(Key), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
        if (rc == ERROR_SUCCESS) break;
    }
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    // After success, size is the count of bytes actually written, which may be less than the
    // buffer.
    bytes.resize(size);
    Type = type;
    if (IsText(type)) {
        // An odd byte count drops its last byte. For example, "ab" stored as 6 bytes gives 3 wide
        // characters, and the trailing zero is removed.
        std::wstring_view text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
        Data = Utf8(text);
    } else {
        Data = std::move(bytes);
    }
    return 0;
}

int WinRegWriteValue(TWinHandle Key, const std::string& Name, uint32_t Type, const std::string& Data) {
    std::string bytes = Data;
    if (IsText(Type)) {
        std::wstring text = Wide(Data);
        // The zero is counted in the written size: "ab" becomes 3 wide characters, 6 bytes.
        text.push_back(L'\0');
        bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    }
    return static_cast<int>(RegSetValueExW(AsKey(Key), Wide(Name).c_str(), 0, Type,
                                           reinterpret_cast<const BYTE*>(bytes.data()),
                                           static_cast<DWORD>(bytes.size())));
}

int WinRegNotify(TWinHandle Key, bool WatchSubtree, uint32_t Filter, TWinHandle Event) {
    // The final TRUE makes the call return at once; the event is set later, at the change.
    return static_cast<int>(RegNotifyChangeKeyValue(AsKey(Key), WatchSubtree, Filter, AsHandle(Event), TRUE));
}

// A manual-reset event stays set once signalled, so a late waiter still sees it.
TWinHandle WinCreateEvent() { return reinterpret_cast<TWinHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

void WinSetEvent(TWinHandle Event) { SetEvent(AsHandle(Event)); }

void WinCloseHandle(TWinHandle Handle) {
    if (Handle) CloseHandle(AsHandle(Handle));
}

int WinWaitForEither(TWinHandle First, TWinHandle Second) {
    const HANDLE both[] = {AsHandle(First), AsHandle(Second)};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    // With waitAll FALSE, the lowest index among set handles is reported, so when both events are
    // set the first one wins.
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_OBJECT_0 + 1 ? 1 : -1;
}
