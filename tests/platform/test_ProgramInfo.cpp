/*
 * Checks the platform layer's process and module queries against what Linux reports directly. The
 * program path is compared with the resolved /proc/self/exe, module handles with the image base
 * from dladdr, and library lookup with a library opened by dlopen for one scope. Thread ids are
 * compared with getpid, and host and OS facts with uname. RealPath, Upper and TLoadedLib supply
 * the reference values and the scoped library handle. The library test needs that library to be
 * absent both before and after its scope.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/ProgramInfo.h"
#include "support/MainThreadPump.h"

namespace {

// Gives the absolute path with every symlink resolved, or an empty string when realpath fails, so
// a comparison against it fails instead of reading an unset buffer.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The cast to unsigned char keeps toupper defined for bytes above 127. The library test uses it to
// show that lookup by file name ignores case.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// A library loaded for one test and released afterwards.
class TLoadedLib {
public:
    // RTLD_NOW resolves every symbol at load, so a broken library shows up as a null handle here;
    // dlerror then says why.
    explicit TLoadedLib(const char* path) : FHandle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~TLoadedLib() {
        if (FHandle) dlclose(FHandle);
    }
    // Copying is deleted so that exactly one object calls dlclose on a handle.
    TLoadedLib(const TLoadedLib&) = delete;
    TLoadedLib& operator=(const TLoadedLib&) = delete;
    void* Handle() const { return FHandle; }

private:
    void* FHandle;
};

TEST(ProgramInfo, ProgramAndThisModuleAreTheTestProgramFile) {
    std::string program = ProgramFileName();
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program[0], '/');
    // ProgramFileName must match the canonical path exactly, symlinks resolved.
    EXPECT_EQ(program, RealPath("/proc/self/exe"));
    // The platform layer is linked into the program, so this code lives in the program file.
    EXPECT_EQ(ThisModuleFileName(), program);
}

TEST(ProgramInfo, ProgramHandleIsTheImageStartAndNamesTheProgram) {
    uintptr_t handle = ProgramModuleHandle();
    ASSERT_NE(handle, 0u);
    Dl_info info{};
    // dladdr on a function of the program yields, in dli_fbase, the address where the program's
    // image is mapped; the handle must be that address.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ProgramModuleHandle), &info), 0);
    EXPECT_EQ(handle, reinterpret_cast<uintptr_t>(info.dli_fbase));
    EXPECT_EQ(LoadedModulePath(handle), ProgramFileName());
    // Only an exact image base names a module: 0 and one byte past the base both give an empty
    // path.
    EXPECT_EQ(LoadedModulePath(0), "");
    EXPECT_EQ(LoadedModulePath(handle + 1), "");
}

TEST(ProgramInfo, LoadedLibraryIsFoundByHandleAndByName) {
    const std::string path = KEXO_VERSIONED_LIB;
    const std::string file = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(LoadedModulePathByName(file), "") << "not loaded yet";
    {
        TLoadedLib lib(KEXO_VERSIONED_LIB);
        ASSERT_NE(lib.Handle(), nullptr) << dlerror();
        void* symbol = dlsym(lib.Handle(), "kexo_fixture_answer");
        ASSERT_NE(symbol, nullptr);
        Dl_info info{};
        ASSERT_NE(dladdr(symbol, &info), 0);
        EXPECT_EQ(LoadedModulePath(reinterpret_cast<uintptr_t>(info.dli_fbase)), path);

        // A bare, upper-cased, full or "/./" path matches. A wrong directory, an added ".1" suffix
        // or an empty name does not. So a name matches a whole file name or a whole normalised
        // path, never a prefix.
        struct {
            std::string name;
            std::string expected;
        } cases[] = {
            {file, path},
            {Upper(file), path},
            {path, path},
            {path.substr(0, path.rfind('/')) + "/./" + file, path},
            {"/nowhere/" + file, ""},
            {file + ".1", ""},
            {"", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(LoadedModulePathByName(c.name), c.expected);
        }
        // Libraries the loader brought in by itself are found by their file name as well.
        std::string libc = LoadedModulePathByName("libc.so.6");
        ASSERT_FALSE(libc.empty());
        EXPECT_EQ(libc[0], '/');
    }
    // By now the destructor has called dlclose, and lookup must fail again.
    EXPECT_EQ(LoadedModulePathByName(file), "") << "released";
}

TEST(ProgramInfo, ThreadIdsAreTheKernelsOwn) {
    // The first thread of a process has the process id as its thread id.
    EXPECT_EQ(CurrentThreadID(), CurrentProcessID());
    EXPECT_EQ(CurrentProcessID(), static_cast<uint64_t>(getpid()));
    uint64_t other = 0;
    std::thread t([&] { other = CurrentThreadID(); });
    JoinWithin(t, "the thread reading its id");
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, CurrentThreadID());
}

TEST(ProgramInfo, MachineAndSystemFacts) {
    std::string host = HostComputerName();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('\0'), std::string::npos);

    TOSInfo os = GetOSInfo();
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_FALSE(os.distribution.empty());
    EXPECT_EQ(os.distribution.find('"'), std::string::npos) << "quotes of os-release are removed";
    EXPECT_EQ(os.kernelRelease, u.release);
    EXPECT_EQ(os.process64, sizeof(void*) == 8);
    if (os.process64) {
        EXPECT_TRUE(os.os64);
    }
}

}  // namespace
