/*
 * Reads the Windows release through ntdll's RtlGetVersion, the processor architecture from the
 * native system info, and the MachineGuid registry value converted to UTF-8.
 */
#include "PluginSystem.h"

#include <windows.h>

#include <string>

namespace kexo_sample {
namespace {
using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);

// Converts UTF-16 to UTF-8 in two calls: the first measures and the second writes; a failed
// measure gives "". With length -1 the count includes the terminating zero.
std::string Utf8(const wchar_t* text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(bytes > 0 ? bytes : 0, '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}
}  // namespace

TSystemFacts ReadSystemFacts() {
    TSystemFacts facts{"Windows", "", ""};
    // GetVersionEx answers what the program's manifest claims; the kernel's call answers
    // what the system is.
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto rtlGetVersion =
            reinterpret_cast<TRtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (rtlGetVersion && rtlGetVersion(&version) == 0)
            facts.Release = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                            "." + std::to_string(version.dwBuildNumber);
    }
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    // Other architectures leave Machine empty.
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: facts.Machine = "AMD64"; break;
        case PROCESSOR_ARCHITECTURE_ARM64: facts.Machine = "ARM64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: facts.Machine = "x86"; break;
        default: break;
    }
    return facts;
}

// The installation's identifier Windows keeps in the 64-bit view of the machine's registry.
std::string ReadMachineId() {
    wchar_t value[128] = L"";
    // RegGetValueW takes the buffer size in bytes, not characters; a value that does not fit fails
    // the call and gives "".
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    // c_str drops the terminating zero that the -1 length copied into the string.
    return Utf8(value, -1).c_str();
}

}  // namespace kexo_sample
