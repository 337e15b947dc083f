#include "platform/Environment.h"

#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/win32/Win32.h"

namespace {
// ExpandEnvironmentStringsW of "%name%": the system's own lookup (names without regard to
// case), the value exactly as Windows gives it. A name it does not know stays as written.
bool Expand(std::string_view name, std::string& value) {
    if (name.find('%') != std::string_view::npos) return false;
    const std::wstring pattern = L"%" + Wide(name) + L"%";
    std::wstring out(256, L'\0');
    for (;;) {
        const DWORD n = ExpandEnvironmentStringsW(pattern.c_str(), out.data(), static_cast<DWORD>(out.size()));
        if (n == 0) return false;
        if (n <= out.size()) {
            out.resize(n - 1);  // n counts the terminating zero
            break;
        }
        out.assign(n, L'\0');
    }
    if (out == pattern) return false;
    value = Utf8(out);
    return true;
}
}  // namespace

std::string UserTempDir() {
    std::string dir;
    if (Expand("Temp", dir) && !dir.empty()) return dir;
    // No variable at all (a service's bare environment): the system's own choice.
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    return n ? ExcludeTrailingPathDelimiter(Utf8(std::wstring_view(path, n))) : std::string();
}

bool GetEnvVar(std::string_view name, std::string& value) {
    if (name.empty()) return false;
    if (Expand(name, value)) return true;
    if (SameText(name, "Temp") || SameText(name, "Tmp")) {
        value = UserTempDir();
        return !value.empty();
    }
    return false;
}

std::string GetEnvVar(std::string_view name) {
    std::string v;
    return GetEnvVar(name, v) ? v : std::string();
}
