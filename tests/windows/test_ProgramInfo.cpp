// Program and machine facts on Windows, against what the system answers directly.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/win32/Win32.h"

TEST(WindowsProgramInfo, TheProgramAndItsModules) {
    wchar_t self[MAX_PATH];
    // A null module names the executable itself; n counts characters without the terminating null,
    // so the view holds only the path.
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(ProgramFileName(), Utf8(std::wstring_view(self, n)));
    EXPECT_TRUE(FileExists(ProgramFileName()));
    EXPECT_EQ(ThisModuleFileName(), ProgramFileName());  // the layer is linked into the program
    EXPECT_EQ(ApplicationTitle(), "windows_test_ProgramInfo");
    EXPECT_EQ(ProgramModuleHandle(), reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
    EXPECT_EQ(LoadedModulePath(ProgramModuleHandle()), ProgramFileName());
    // One byte past the program's base address is no module's handle, so the lookup finds no path.
    EXPECT_EQ(LoadedModulePath(ProgramModuleHandle() + 1), "");
    const struct {
        std::string name;
        bool loaded;
    } modules[] = {
        {"kernel32.dll", true},    {"KERNEL32.DLL", true},         {ExtractFileName(ProgramFileName()), true},
        {ProgramFileName(), true}, {"kexo_not_loaded.dll", false}, {"", false},
    };
    // A lookup by name ignores case and takes either a bare file name or a full path; the empty
    // name matches no module.
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(LoadedModulePathByName(m.name).empty(), !m.loaded);
    }
}

TEST(WindowsProgramInfo, TheMachine) {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success, GetComputerNameW sets size to the characters written without the terminator,
    // which bounds the view below.
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(HostComputerName(), Utf8(std::wstring_view(name, size)));
    EXPECT_FALSE(HostComputerName().empty());

    const TOSInfo os = GetOSInfo();
    EXPECT_EQ(os.distribution, "Windows");
    // The kernel release must be exactly three dot-separated numbers.
    EXPECT_TRUE(std::regex_match(os.kernelRelease, std::regex(R"(\d+\.\d+\.\d+)"))) << os.kernelRelease;
    EXPECT_TRUE(os.process64);
    EXPECT_TRUE(os.os64);

    EXPECT_EQ(CurrentProcessID(), GetCurrentProcessId());
    uint64_t other = 0, otherSystem = 0;
    // The other thread must see an ID different from the main thread's, so CurrentThreadID reads
    // the calling thread each time instead of returning one process-wide value.
    std::thread t([&] {
        other = CurrentThreadID();
        otherSystem = GetCurrentThreadId();
    });
    t.join();
    EXPECT_EQ(CurrentThreadID(), GetCurrentThreadId());
    EXPECT_EQ(other, otherSystem);
    EXPECT_NE(other, CurrentThreadID());
}
