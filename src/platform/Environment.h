#pragma once
// Environment variables, with the folder fallbacks the host relies on:
//   AppData        -> $AppData, else $XDG_CONFIG_HOME, else $HOME/.config
//   Temp and Tmp   -> UserTempDir(): a folder private to the user, never the shared /tmp
//                     (Tmp looks at $TMP before $TEMP)
// Other names: the exact name first, then a name equal without regard to case.

#include <string>
#include <string_view>

// True and the value when the name is defined (through the rules above).
bool GetEnvVar(std::string_view name, std::string& value);
std::string GetEnvVar(std::string_view name);  // "" when undefined

// The user's own temporary folder, as %Temp% is on Windows: the error log and other files
// of the host's own live there, and a folder that another user can create or
// replace first would let that user steer them. The first of $TEMP, $TMP and $TMPDIR that
// names a folder of the user's own (IsOwnPrivateFolder); otherwise "Kexo/Temp" in the
// user's cache folder ($XDG_CACHE_HOME, else ~/.cache), created 0700 when missing and made
// 0700 when it is the user's but open to others. "" only when the user has no home at all.
std::string UserTempDir();
