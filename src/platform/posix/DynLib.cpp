#include "platform/DynLib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/Object.h"
#include "platform/ProgramInfo.h"

namespace {

// The loader has its own lock, but it lives inside ld.so where no race detector sees it;
// the link map a module's path is read from is written by whichever thread loaded the
// module first. One lock of ours around every call that loads, releases or reads module
// data makes that hand-over visible. Recursive because a module's constructors run inside
// dlopen and may load modules of their own.
std::recursive_mutex& LoaderLock() {
    static std::recursive_mutex lock;
    return lock;
}

// After a failed dl* call: the loader's text. The loader keeps errno to itself, so there
// is no system error number to go with it.
void TakeLoaderError(const char* fallback) {
    const char* text = dlerror();
    DynLibSetLastError(0, text ? text : fallback);
}

// The system error behind a failed open of a file named with its folder: dlopen keeps
// errno to itself, so ask the file system whether the file is there and readable. 0 when
// it is (the file itself is what the loader refused) or when the loader searched.
int OpenErrorCode(const std::string& name) {
    if (name.find('/') == std::string::npos) return 0;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::access(name.c_str(), R_OK) != 0) return errno;
    return 0;
}

TDynLibHandle OpenExactly(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        DynLibSetLastError(OpenErrorCode(name), text ? text : name + ": cannot open shared object");
        return nullptr;
    }
    return static_cast<TDynLibHandle>(handle);
}

std::string AbsolutePath(const char* name) {
    if (!name || !*name) return ProgramFileName();  // the program's own link map has no name
    return ExpandFileName(name);
}

}  // namespace

TDynLibHandle DynLibOpen(std::string_view name) {
    std::string path = NormalizePath(name);
    if (path.empty()) {
        DynLibSetLastError(EINVAL, "empty library name");
        return nullptr;
    }
    if (path.find('/') != std::string::npos) return OpenExactly(path);
    // dlopen's own search never looks beside the program, but a bare name is expected to
    // find the copy that was installed with it first.
    std::string beside = DynLibProgramFolderCandidate(path);
    if (!beside.empty() && FileExists(beside)) return OpenExactly(beside);
    return OpenExactly(path);
}

bool DynLibRestrictSearch() { return true; }

void* DynLibSymbol(TDynLibHandle handle, std::string_view name) {
    if (!handle) {
        DynLibSetLastError(EINVAL, "no library handle");
        return nullptr;
    }
    std::string exact(name);
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    dlerror();
    void* address = dlsym(handle, exact.c_str());
    // A symbol may legitimately sit at address 0 (absolute symbols); only dlerror tells.
    if (const char* text = dlerror()) {
        DynLibSetLastError(0, text);
        return nullptr;
    }
    if (!address) DynLibSetLastError(0, "symbol " + exact + " has no address");
    return address;
}

bool DynLibClose(TDynLibHandle handle) {
    if (!handle) {
        DynLibSetLastError(EINVAL, "no library handle");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    dlerror();
    if (dlclose(handle) != 0) {
        TakeLoaderError("cannot close shared object");
        return false;
    }
    return true;
}

bool DynLibPin(TDynLibHandle handle) {
    const std::string path = DynLibPath(handle);
    if (path.empty()) return false;
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    dlerror();
    // Reopening a loaded module with RTLD_NODELETE marks it for good; the extra opening is
    // released at once, the mark stays.
    void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!again) {
        TakeLoaderError("cannot pin shared object");
        return false;
    }
    dlclose(again);
    return true;
}

std::string DynLibPath(TDynLibHandle handle) {
    if (!handle) return {};
    struct link_map* map = nullptr;
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    dlerror();
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        TakeLoaderError("no module information");
        return {};
    }
    return AbsolutePath(map->l_name);
}

std::string DynLibPathOfAddress(const void* address) {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (!address) return {};
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
    if (map) return AbsolutePath(map->l_name);
    return info.dli_fname ? AbsolutePath(info.dli_fname) : std::string();
}

namespace {

// ---- library search -------------------------------------------------------------------

// The ELF class and machine of this program: the loader takes only libraries that match.
bool ReadElfKind(const std::string& path, unsigned char& elfClass, uint16_t& machine) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char h[20];
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    close(fd);
    if (!ok || std::memcmp(h,
                           "\x7f"
                           "ELF",
                           4) != 0)
        return false;
    elfClass = h[4];
    machine = h[5] == 2 ? static_cast<uint16_t>(h[18] << 8 | h[19]) : static_cast<uint16_t>(h[19] << 8 | h[18]);
    return true;
}

// True for an ELF file built for another kind of machine or word size (a 32-bit library
// in /lib, for one): the loader passes over it and searches on.
bool IsForeignElf(const std::string& path) {
    static const auto self = [] {
        std::pair<unsigned char, uint16_t> k{0, 0};
        if (!ReadElfKind(ProgramFileName(), k.first, k.second)) k = {0, 0};
        return k;
    }();
    unsigned char c = 0;
    uint16_t m = 0;
    if (self.first == 0 || !ReadElfKind(path, c, m)) return false;
    return c != self.first || m != self.second;
}

// The folders the loader searches for this program, in its order (LD_LIBRARY_PATH, the
// program's run paths, the system folders).
std::vector<std::string> LoaderSearchFolders() {
    std::vector<std::string> result;
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (!self) return result;
    Dl_serinfo size{};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<unsigned char[]> storage(new unsigned char[size.dls_size]);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.get());
        std::memcpy(info, &size, sizeof size);
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                if (info->dls_serpath[i].dls_name) result.emplace_back(info->dls_serpath[i].dls_name);
            }
        }
    }
    dlclose(self);
    return result;
}

// The loader's built-in folders: /lib, /usr/lib, their 32/64/x32 forms and their
// multiarch subfolders (/usr/lib/x86_64-linux-gnu).
bool IsSystemLibraryFolder(std::string_view dir) {
    if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.rfind("/usr", 0) == 0) dir.remove_prefix(4);
    if (dir.rfind("/lib", 0) != 0) return false;
    dir.remove_prefix(4);
    for (std::string_view suffix : {"32", "64", "x32"}) {
        if (dir.rfind(suffix, 0) == 0) {
            dir.remove_prefix(suffix.size());
            break;
        }
    }
    if (dir.empty()) return true;
    if (dir[0] != '/') return false;
    dir.remove_prefix(1);
    auto mark = dir.find("-linux-");
    if (mark == std::string_view::npos || mark == 0 || mark + 7 >= dir.size()) return false;
    for (char c : dir) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

uint32_t Le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Looks the name up in the loader's cache (/etc/ld.so.cache, written by ldconfig from the
// folders of /etc/ld.so.conf). Every offset is checked: the file is not ours.
std::string FindInLoaderCache(const std::string& fileName) {
    std::string cache;
    try {
        if (FileSize("/etc/ld.so.cache") > (64 << 20)) return {};
        cache = ReadWholeFile("/etc/ld.so.cache");
    } catch (const std::exception&) {
        return {};
    }
    static const char kOld[] = "ld.so-1.7.0";
    static const char kNew[] = "glibc-ld.so.cache1.1";
    size_t start = 0;
    if (cache.compare(0, sizeof kOld - 1, kOld) == 0 && cache.size() >= 16) {
        // The old table comes first; the new one follows it, aligned to 8 bytes.
        uint64_t n = Le32(cache, 12);
        start = static_cast<size_t>(std::min<uint64_t>((16 + n * 12 + 7) / 8 * 8, cache.size()));
    }
    if (cache.size() < start + 48 || cache.compare(start, sizeof kNew - 1, kNew) != 0) return {};
    const uint64_t count = Le32(cache, start + 20);
    const size_t entries = start + 48;
    auto stringAt = [&](uint32_t offset) -> std::string {
        size_t at = start + offset;
        if (at >= cache.size()) return {};
        size_t end = cache.find('\0', at);
        return end == std::string::npos ? std::string() : cache.substr(at, end - at);
    };
    for (uint64_t i = 0; i < count; ++i) {
        size_t at = entries + static_cast<size_t>(i) * 24;
        if (at + 24 > cache.size()) break;
        // Entries for optional processor-specific builds are only used when the CPU has the
        // features; the plain entry of the same name is always there as well.
        bool plain = Le32(cache, at + 16) == 0 && Le32(cache, at + 20) == 0;
        if (!plain || stringAt(Le32(cache, at + 4)) != fileName) continue;
        std::string path = stringAt(Le32(cache, at + 8));
        if (!path.empty() && FileExists(path) && !IsForeignElf(path)) return path;
    }
    return {};
}

}  // namespace

std::string DynLibFindInSearchPath(std::string_view fileName) {
    std::string name = NormalizePath(fileName);
    if (name.empty() || name.find('\0') != std::string::npos) return {};
    // A name with a folder is not searched for: the loader takes it as written.
    if (name.find('/') != std::string::npos) return FileExists(name) ? ExpandFileName(name) : std::string();

    auto inFolder = [&](const std::string& dir, bool loaderRules) -> std::string {
        if (dir.empty()) return {};
        std::string path = IncludeTrailingPathDelimiter(dir) + name;
        if (!FileExists(path) || (loaderRules && IsForeignElf(path))) return {};
        return ExpandFileName(path);
    };
    // The program's folder is our own first place: a file there is the answer, loadable or not.
    std::string exe = ProgramFileName();
    if (!exe.empty()) {
        if (auto found = inFolder(ExtractFileDir(exe), false); !found.empty()) return found;
    }
    std::vector<std::string> folders = LoaderSearchFolders();
    // The loader asks its cache before the system's own folders.
    size_t system = folders.size();
    while (system > 0 && IsSystemLibraryFolder(folders[system - 1])) --system;
    for (size_t i = 0; i < system; ++i) {
        if (auto found = inFolder(folders[i], true); !found.empty()) return found;
    }
    if (auto found = FindInLoaderCache(name); !found.empty()) return found;
    for (size_t i = system; i < folders.size(); ++i) {
        if (auto found = inFolder(folders[i], true); !found.empty()) return found;
    }
    return {};
}
