#include "platform/win32/Win32.h"

// windows.h names its own FindResource (a macro for FindResourceW).
#undef FindResource

#include "platform/Resources.h"

#include <string>

bool FindProgramFileResource(std::string_view name, std::string_view& bytes) {
    // A resource's name in the file is upper case and looked up without regard to case; a
    // name the file format cannot hold (empty, a number's form "#12", a NUL) is none of ours.
    if (name.empty() || name.front() == '#' || name.find('\0') != std::string_view::npos) return false;
    HMODULE program = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(program, Wide(std::string(name)).c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return false;
    // A module's resources are mapped with it and stay until it is unloaded; the program
    // file never is.
    HGLOBAL loaded = LoadResource(program, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = SizeofResource(program, found);
    if (!data && size) return false;
    bytes = std::string_view(data ? static_cast<const char*>(data) : "", size);
    return true;
}
