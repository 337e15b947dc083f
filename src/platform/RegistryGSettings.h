#pragma once
// The desktop's proxy settings (GSettings schema org.gnome.system.proxy) as the registry key
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings:
//   "ProxyEnable"   REG_DWORD, 1 exactly when the mode is 'manual', else 0; never written;
//   "ProxyOverride" REG_SZ, the ignore-hosts list joined by ';'; written as that list, the
//                   text split at ';' with blank entries dropped.
// They are used only where the schema is installed and the settings backend keeps settings
// beyond the process (dconf on GNOME; GIO's key file): GIO falls back to a backend in memory
// where the desktop has none, and that is never taken for the desktop's settings.

#include "platform/RegistryStore.h"

typedef struct _GSettingsBackend GSettingsBackend;

inline constexpr const char* ProxySettingsSchema = "org.gnome.system.proxy";

// False for GIO's in-memory and null backends, and for dconf without a session bus to write
// through; true for one that keeps and shares settings.
bool IsPersistentSettingsBackend(GSettingsBackend* Backend);
// Whether the session's D-Bus can be found as dconf finds it: DBUS_SESSION_BUS_ADDRESS, or the
// socket "bus" in XDG_RUNTIME_DIR.
bool SessionBusReachable();
