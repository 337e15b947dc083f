#pragma once
// The stores behind TRegistry: where the keys of a root key are kept. Paths are relative to
// the root key without a leading or trailing '\'; "" is the root key itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Registry.h"

class TEvent;

// A change notification that is armed; destroying it ends it without signalling its event,
// and once the destructor returned the event is no longer touched.
class TRegNotification {
public:
    virtual ~TRegNotification() = default;
};

class TRegStore {
public:
    virtual ~TRegStore() = default;

    virtual bool KeyExists(const std::string& Path) = 0;
    // Creates the key with its missing parents; raises ERegistryException.
    virtual void CreateKey(const std::string& Path) = 0;
    // False when the key or the value is missing.
    virtual bool ReadValue(const std::string& Path, const std::string& Name, TRegValue& Value) = 0;
    // Raises ERegistryException, with the reason, when the value cannot be stored (the key
    // was removed meanwhile, the store cannot be read or written, the store has no such value).
    virtual void WriteValue(const std::string& Path, const std::string& Name, const TRegValue& Value) = 0;
    // Arms a one-shot notification that sets Event at the next change of the key; none, with
    // an error number in Error, when the store cannot watch it.
    virtual std::unique_ptr<TRegNotification> Notify(const std::string& Path, bool WatchSubtree, uint32_t Filter,
                                                     TEvent& Event, int& Error) = 0;
};

// The store the system keeps this key in: on Linux the desktop's proxy settings or the file
// store, on Windows the system's registry. None when the root key has no store.
std::shared_ptr<TRegStore> SystemRegStore(HKEY RootKey, const std::string& Path);
// Full names of the predefined keys ("HKEY_CURRENT_USER"), as .reg files write them and as the
// file store names its files; nullptr for another value.
const char* RegRootKeyName(HKEY RootKey);

// A key path as the stores take it: without a leading or trailing '\'.
std::string NormalizeRegKeyPath(std::string_view Key);

// The file store of one root key: RootName is its full name as the file writes it.
std::shared_ptr<TRegStore> NewRegFileStore(const std::string& RootName, const std::string& FileName);
// Whether a notification armed on Path sees a change when its root key's file goes from the
// text Before to the text After.
bool RegFileKeyChanged(std::string_view Before, std::string_view After, const std::string& RootName,
                       const std::string& Path, bool WatchSubtree, uint32_t Filter);
// The text the file store writes back for a file that held Bytes, after a change that left
// every key as it was; "" with Readable false for bytes the store leaves alone.
std::string RegFileRewrite(std::string_view Bytes, const std::string& RootName, bool& Readable);
// The desktop's proxy settings as the Internet Settings key; none where the desktop does not
// keep them in GSettings. Looked at once per process.
std::shared_ptr<TRegStore> DesktopProxySettingsStore();
