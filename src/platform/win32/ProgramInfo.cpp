#include "platform/ProgramInfo.h"

#include "platform/win32/Win32.h"

namespace {
std::string ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) return Utf8(std::wstring_view(path.data(), n));
        path.resize(path.size() * 2);
    }
}

// RtlGetVersion tells the real version; GetVersionEx answers what the program's manifest
// claims to support.
using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
}  // namespace

std::string ProgramFileName() {
    // Read once: the name the program was started from, kept should the file be replaced
    // (an update) while the program runs.
    static const std::string name = ModulePath(nullptr);
    return name;
}

std::string ThisModuleFileName() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ThisModuleFileName), &module))
        return ProgramFileName();
    return ModulePath(module);
}

uintptr_t ProgramModuleHandle() { return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)); }

std::string LoadedModulePath(uintptr_t handle) {
    return handle == 0 ? std::string() : ModulePath(reinterpret_cast<HMODULE>(handle));
}

std::string LoadedModulePathByName(std::string_view name) {
    if (name.empty()) return {};
    // The system compares names without regard to case, and a path by the file it names.
    std::wstring wide = Wide(name);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, wide.c_str(), &module)) return {};
    return ModulePath(module);
}

void ReturnFreeMemory() {
    // Nothing to do: the C run time's malloc takes blocks from a Windows heap, which gives a
    // block larger than about half a megabyte (a large body or reply) its own virtual memory
    // and releases it when the block is freed, and decommits large free ranges of its own
    // segments by itself. HeapCompact gives nothing back: it tells the largest free block (and
    // merges free blocks only where merging on free was switched off).
}

uint64_t CurrentProcessID() { return GetCurrentProcessId(); }
long CurrentUserId() { return -1; }

uint64_t CurrentThreadID() { return GetCurrentThreadId(); }

std::string HostComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? Utf8(std::wstring_view(name, size)) : std::string();
}

TOSInfo GetOSInfo() {
    TOSInfo info;
    info.distribution = "Windows";
    info.process64 = sizeof(void*) == 8;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    auto rtlGetVersion = reinterpret_cast<TRtlGetVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (rtlGetVersion && rtlGetVersion(&version) == 0) {
        info.kernelRelease = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                             "." + std::to_string(version.dwBuildNumber);
    }
    // A 64-bit process runs only on 64-bit Windows; a 32-bit one asks whether it is WOW64's.
    BOOL wow64 = FALSE;
    info.os64 = info.process64 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
    return info;
}
