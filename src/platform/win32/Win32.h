#pragma once
// What every Windows backend of the platform layer shares: <windows.h> without the macros
// that would rename the layer's own functions, and the conversions between the layer's
// UTF-8 text and the system's UTF-16.

#include <windows.h>

#include <string>
#include <string_view>

// The A/W macros of <windows.h> that carry the names of the layer's own functions.
#undef DeleteFile
#undef FindResource
#undef GetEnvironmentVariable
#undef GetComputerName

// UTF-8 to UTF-16 and back; bytes that are not UTF-8 become U+FFFD.
std::wstring Wide(std::string_view text);
std::string Utf8(std::wstring_view text);

// A path of the layer ('/' or '\' between names) as the system's wide path, normalised.
std::wstring WidePath(std::string_view path);
