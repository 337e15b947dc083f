/*
 * Picks the store behind a registry key: the desktop's proxy store for the current user's internet
 * settings key when allowed and present, otherwise the file store of its root key.
 */
#include "platform/Registry.h"

#include "platform/RegistryStore.h"
#include "platform/Strings.h"

namespace {
bool IsInternetSettings(HKEY RootKey, const std::string& Path) {
    return RootKey == HKEY_CURRENT_USER && SameText(Path, NormalizeRegKeyPath(InternetSettingsKey));
}
}  // namespace

// The desktop's proxy settings where it keeps them, every other key in the file store.
std::shared_ptr<TRegStore> SystemRegStore(HKEY RootKey, const std::string& Path) {
    // When the desktop store is null, this key falls through to the file store.
    if (IsInternetSettings(RootKey, Path) && DesktopProxySettingsAllowed())
        if (std::shared_ptr<TRegStore> desktop = DesktopProxySettingsStore()) return desktop;
    std::string fileName = RegistryFileName(RootKey);
    // A root key with no file name has no store, so callers get null.
    if (fileName.empty()) return nullptr;
    return NewRegFileStore(RegRootKeyName(RootKey), fileName);
}

bool UsesDesktopProxySettings() { return DesktopProxySettingsAllowed() && DesktopProxySettingsStore() != nullptr; }
