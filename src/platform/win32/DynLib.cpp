#include "platform/DynLib.h"

#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/Object.h"
#include "platform/ProgramInfo.h"
#include "platform/win32/Win32.h"

namespace {
// One lock around loading, releasing and reading module data, as on the other system: a
// module's start-up code runs inside LoadLibrary and may load modules of its own.
std::recursive_mutex& LoaderLock() {
    static std::recursive_mutex lock;
    return lock;
}

HMODULE AsModule(TDynLibHandle handle) { return reinterpret_cast<HMODULE>(handle); }

// The only folders the loader searches for this process: the program's and the system's.
constexpr DWORD OwnSearchFolders = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// After a failed call: the system's number and text, with the file it was about.
void TakeSystemError(const std::string& about) {
    const int code = static_cast<int>(GetLastError());
    DynLibSetLastError(code, about + ": " + SysErrorMessage(code));
}

}  // namespace

TDynLibHandle DynLibOpen(std::string_view name) {
    const std::string path = NormalizePath(name);
    if (path.empty()) {
        DynLibSetLastError(ERROR_INVALID_PARAMETER, "empty library name");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    // A bare name is the copy beside the program when there is one, opened by its full path;
    // otherwise only the system's folder is searched. A path is loaded as written, and the
    // DLLs it needs are looked for beside it, beside the program and in the system's folder:
    // never in the current folder or along PATH, where other users may write.
    const bool bare = path.find(PathDelim) == std::string::npos;
    const std::string beside = bare ? DynLibProgramFolderCandidate(path) : "";
    HMODULE module = nullptr;
    if (bare && (beside.empty() || !FileExists(beside))) {
        module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        // The folder of the DLL counts only for a full path.
        module = LoadLibraryExW(WidePath(ExpandFileName(beside.empty() ? path : beside)).c_str(), nullptr,
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | OwnSearchFolders);
    }
    if (!module) {
        TakeSystemError(path);
        return nullptr;
    }
    return reinterpret_cast<TDynLibHandle>(module);
}

bool DynLibRestrictSearch() {
    if (!SetDefaultDllDirectories(OwnSearchFolders)) {
        TakeSystemError("SetDefaultDllDirectories");
        return false;
    }
    return true;
}

void* DynLibSymbol(TDynLibHandle handle, std::string_view name) {
    if (!handle) {
        DynLibSetLastError(ERROR_INVALID_HANDLE, "no library handle");
        return nullptr;
    }
    const std::string exact(name);
    FARPROC address = GetProcAddress(AsModule(handle), exact.c_str());
    if (!address) {
        TakeSystemError(exact);
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

bool DynLibClose(TDynLibHandle handle) {
    if (!handle) {
        DynLibSetLastError(ERROR_INVALID_HANDLE, "no library handle");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    if (!FreeLibrary(AsModule(handle))) {
        TakeSystemError("FreeLibrary");
        return false;
    }
    return true;
}

bool DynLibPin(TDynLibHandle handle) {
    if (!handle) {
        DynLibSetLastError(ERROR_INVALID_HANDLE, "no library handle");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    HMODULE pinned = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(handle), &pinned)) {
        TakeSystemError("GetModuleHandleEx");
        return false;
    }
    return true;
}

std::string DynLibPath(TDynLibHandle handle) {
    if (!handle) return {};
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    const std::string path = LoadedModulePath(reinterpret_cast<uintptr_t>(handle));
    if (path.empty()) TakeSystemError("GetModuleFileName");
    return path;
}

std::string DynLibPathOfAddress(const void* address) {
    if (!address) return {};
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    return LoadedModulePath(reinterpret_cast<uintptr_t>(module));
}

std::string DynLibFindInSearchPath(std::string_view fileName) {
    const std::string name = NormalizePath(fileName);
    if (name.empty() || name.find('\0') != std::string::npos) return {};
    if (name.find(PathDelim) != std::string::npos) return FileExists(name) ? ExpandFileName(name) : std::string();
    // Where DynLibOpen looks for a bare name: beside the program, then the system's folder.
    std::vector<std::string> folders;
    if (const std::string program = ProgramFileName(); !program.empty()) folders.push_back(ExtractFileDir(program));
    wchar_t dir[MAX_PATH];
    if (UINT n = GetSystemDirectoryW(dir, MAX_PATH); n > 0 && n < MAX_PATH)
        folders.push_back(Utf8(std::wstring_view(dir, n)));
    for (const std::string& folder : folders) {
        const std::string candidate = IncludeTrailingPathDelimiter(folder) + name;
        if (FileExists(candidate)) return ExpandFileName(candidate);
    }
    return {};
}
