#include "platform/Environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "platform/Files.h"
#include "platform/Strings.h"

extern char** environ;

namespace {
bool Lookup(std::string_view name, std::string& value) {
    std::string key(name);
    if (const char* v = std::getenv(key.c_str())) {
        value = v;
        return true;
    }
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && SameText(entry.substr(0, eq), name)) {
            value = std::string(entry.substr(eq + 1));
            return true;
        }
    }
    return false;
}

bool LookupNonEmpty(const char* name, std::string& value) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    value = v;
    return true;
}

std::string HomeDir() {
    std::string home;
    if (LookupNonEmpty("HOME", home)) return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

// The folder in the user's own cache folder that stands in for a temporary folder the
// environment does not give (or gives shared, as /tmp).
std::string CacheTempDir() {
    std::string cache;
    if (!LookupNonEmpty("XDG_CACHE_HOME", cache) || cache[0] != '/') {
        const std::string home = HomeDir();
        if (home.empty()) return {};
        cache = IncludeTrailingPathDelimiter(home) + ".cache";
    }
    const std::string dir = IncludeTrailingPathDelimiter(cache) + "Kexo/Temp";
    // Created 0700 with its missing parents; a folder of the user's that an earlier
    // program left open to others is closed again. One of another user stays as it is and
    // the file layer refuses to write there.
    ForceDirectories(dir);
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        chmod(dir.c_str(), 0700);
    return dir;
}

// Temp and Tmp differ only in which of TEMP and TMP they look at first.
bool TempDir(std::initializer_list<const char*> names, std::string& value) {
    for (const char* name : names) {
        std::string dir;
        // Nobody else may even create a name in it: it stands in for /tmp.
        if (LookupNonEmpty(name, dir) && IsOwnPrivateFolder(dir)) {
            value = dir;
            return true;
        }
    }
    value = CacheTempDir();
    return !value.empty();
}
}  // namespace

std::string UserTempDir() {
    std::string dir;
    return TempDir({"TEMP", "TMP", "TMPDIR"}, dir) ? dir : std::string();
}

bool GetEnvVar(std::string_view name, std::string& value) {
    if (name.empty()) return false;
    if (SameText(name, "AppData")) {
        if (Lookup(name, value) && !value.empty()) return true;
        if (LookupNonEmpty("XDG_CONFIG_HOME", value)) return true;
        std::string home;
        if (LookupNonEmpty("HOME", home)) {
            value = home + "/.config";
            return true;
        }
        return false;
    }
    if (SameText(name, "Temp")) return TempDir({"TEMP", "TMP", "TMPDIR"}, value);
    if (SameText(name, "Tmp")) return TempDir({"TMP", "TEMP", "TMPDIR"}, value);
    return Lookup(name, value);
}

std::string GetEnvVar(std::string_view name) {
    std::string v;
    return GetEnvVar(name, v) ? v : std::string();
}
