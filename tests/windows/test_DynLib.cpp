// Dynamic libraries on Windows: the search confined to the program's folder and the system's,
// paths from GetModuleFileNameW, and the system's error numbers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/DynLib.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/LibraryNames.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/win32/Win32.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"

namespace {
constexpr const char* FixtureName = "kexo_win_fixture.dll";

int Answer(TDynLibHandle lib) {
    auto answer = DynLibProc<int (*)()>(lib, "KexoFixtureAnswer");
    return answer ? answer() : -1;
}

// Runs with the current folder elsewhere and puts it back.
class TCurrentFolder {
public:
    explicit TCurrentFolder(const std::string& dir) {
        wchar_t old[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, old);
        FOld = old;
        SetCurrentDirectoryW(WidePath(dir).c_str());
    }
    ~TCurrentFolder() { SetCurrentDirectoryW(FOld.c_str()); }

private:
    std::wstring FOld;
};
}  // namespace

// A bare name finds the copy beside the program before one in the current folder; a path
// opens exactly that file, also when a module of the same name is loaded.
TEST(WindowsDynLib, ABareNameIsFoundBesideTheProgramFirst) {
    const std::string programDir = ExtractFilePath(ProgramFileName());
    const std::string other = programDir + "other";
    ASSERT_TRUE(FileExists(other + "/" + FixtureName)) << other;
    TCurrentFolder cd(other);

    TDynLibHandle beside = DynLibOpen(FixtureName);
    ASSERT_NE(beside, nullptr) << DynLibLastErrorMessage();
    EXPECT_EQ(Answer(beside), 42);
    EXPECT_TRUE(SameText(DynLibPath(beside), programDir + FixtureName)) << DynLibPath(beside);

    TDynLibHandle exact = DynLibOpen(other + "/" + FixtureName);
    ASSERT_NE(exact, nullptr) << DynLibLastErrorMessage();
    EXPECT_EQ(Answer(exact), 7);
    EXPECT_TRUE(SameText(NormalizePath(DynLibPath(exact)), NormalizePath(other + "/" + FixtureName)));
    auto* data = static_cast<int*>(DynLibSymbol(exact, "KexoFixtureData"));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(DynLibPathOfAddress(data), DynLibPath(exact));

    EXPECT_TRUE(DynLibClose(exact));
    EXPECT_TRUE(DynLibClose(beside));
}

TEST(WindowsDynLib, FailuresCarryTheSystemsNumbers) {
    TTempDir dir;
    const std::string notALibrary = dir.Write("text.dll", "not a module at all, just text");
    const struct {
        const char* name;
        std::string file;
        int code;
    } cases[] = {
        {"unknown bare name", "kexo_no_such_library.dll", ERROR_MOD_NOT_FOUND},
        {"missing path", dir.File("none/none.dll"), ERROR_MOD_NOT_FOUND},
        {"not a module", notALibrary, ERROR_BAD_EXE_FORMAT},
        {"empty name", "", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DynLibOpen(c.file), nullptr);
        EXPECT_EQ(DynLibLastErrorCode(), c.code);
        EXPECT_FALSE(DynLibLastErrorMessage().empty());
    }

    TDynLibHandle lib = DynLibOpen(FixtureName);
    ASSERT_NE(lib, nullptr) << DynLibLastErrorMessage();
    TDynLibBinder bind;
    int (*answer)() = nullptr;
    int (*missing)() = nullptr;
    bind(lib, answer, "KexoFixtureAnswer");
    bind(lib, missing, "KexoFixtureMissing");
    EXPECT_FALSE(bind.Ok());
    EXPECT_EQ(DynLibLastErrorCode(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(bind.Error().rfind("Function KexoFixtureMissing not found: ", 0), 0u) << bind.Error();
    // Names are exact, as GetProcAddress takes them.
    EXPECT_EQ(DynLibSymbol(lib, "kexofixtureanswer"), nullptr);
    EXPECT_TRUE(DynLibClose(lib));
}

// The last failure is each thread's own, and it leaves nothing behind when the thread ends:
// a run time that frees thread-local storage before its objects' destructors (MinGW's) turned
// kept texts into frees of stale pointers, which Wine's heap check reports ("warn:heap", a
// failure of every test program of this pass).
TEST(WindowsDynLib, EachThreadKeepsItsOwnFailureAndEndsClean) {
    constexpr int Threads = 4;
    std::vector<std::string> messages(Threads);
    std::vector<std::unique_ptr<TFuncThread>> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.push_back(std::make_unique<TFuncThread>([&messages, i](TFuncThread&) {
            // Names of several lengths, the longer ones past a string's inner buffer.
            const std::string name = "kexo_missing_" + std::to_string(i) + std::string(40 * i, 'x') + ".dll";
            if (DynLibOpen(name) == nullptr) messages[i] = DynLibLastErrorMessage();
        }));
        threads.back()->Start();
    }
    for (auto& t : threads) ASSERT_EQ(t->Done.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    threads.clear();  // the system threads end here
    for (int i = 0; i < Threads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(messages[i].find("kexo_missing_" + std::to_string(i)), std::string::npos) << messages[i];
    }
}

// A pinned module stays loaded after its last release.
TEST(WindowsDynLib, APinnedModuleStaysLoaded) {
    const std::string path = ExtractFilePath(ProgramFileName()) + "other/" + FixtureName;
    TDynLibHandle lib = DynLibOpen(path);
    ASSERT_NE(lib, nullptr) << DynLibLastErrorMessage();
    ASSERT_TRUE(DynLibPin(lib));
    ASSERT_TRUE(DynLibClose(lib));
    EXPECT_FALSE(LoadedModulePath(reinterpret_cast<uintptr_t>(lib)).empty());
}

// A DLL under a name the host asks for, planted in the current folder or in a folder on
// PATH (places other users may write), is never loaded: not for a bare name, not by code
// that calls the system's loader itself, not as the import of a library opened by its path.
TEST(WindowsDynLib, APlantedLibraryIsNeverLoaded) {
    const std::string programDir = ExtractFilePath(ProgramFileName());
    const std::string planted = programDir + "planted/kexo_win_planted.dll";
    const std::string importer = programDir + "importer/kexo_win_importer.dll";
    ASSERT_TRUE(FileExists(planted)) << planted;
    ASSERT_FALSE(FileExists(programDir + PluginLibraryName)) << "the test needs a name not beside the program";
    TTempDir dir;
    const std::string marker = dir.File("loaded");
    TEnvGuard env;
    env.Set("KEXO_PLANTED_MARKER", marker);
    std::string path;
    GetEnvVar("PATH", path);

    for (const char* place : {"current folder", "PATH"}) {
        SCOPED_TRACE(place);
        const std::string folder = dir.File(place);
        ForceDirectories(folder);
        for (const std::string& name : {std::string(PluginLibraryName), std::string("kexo_win_planted.dll")})
            ASSERT_TRUE(CopyFileW(WidePath(planted).c_str(), WidePath(folder + "/" + name).c_str(), FALSE));
        TCurrentFolder cd(std::string(place) == "PATH" ? dir.Path() : folder);
        env.Set("PATH", std::string(place) == "PATH" ? folder + ";" + path : path);

        for (const std::string& name : {std::string(PluginLibraryName), std::string("kexo_win_planted.dll")}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(DynLibOpen(name), nullptr);
            EXPECT_EQ(DynLibLastErrorCode(), ERROR_MOD_NOT_FOUND);
            EXPECT_EQ(DynLibFindInSearchPath(name), "");
            // The search every program confines at its start holds for the system's own call.
            EXPECT_EQ(LoadLibraryW(Wide(name).c_str()), nullptr);
        }
        EXPECT_EQ(DynLibOpen(importer), nullptr);
        EXPECT_EQ(DynLibLastErrorCode(), ERROR_MOD_NOT_FOUND);
        EXPECT_FALSE(FileExists(marker));
    }

    // Where the search does look, beside the library that needs it, the same DLL is loaded
    // and leaves its marker.
    const std::string together = dir.File("together");
    ForceDirectories(together);
    ASSERT_TRUE(CopyFileW(WidePath(planted).c_str(), WidePath(together + "/kexo_win_planted.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(WidePath(importer).c_str(), WidePath(together + "/kexo_win_importer.dll").c_str(), FALSE));
    TDynLibHandle lib = DynLibOpen(together + "/kexo_win_importer.dll");
    ASSERT_NE(lib, nullptr) << DynLibLastErrorMessage();
    auto answer = DynLibProc<int (*)()>(lib, "KexoImporterAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 13);
    EXPECT_TRUE(FileExists(marker));
    EXPECT_TRUE(DynLibClose(lib));
}

// Where a bare name would be loaded from: beside the program first, then the system's folder.
TEST(WindowsDynLib, TheSearchPathFindsWhatTheLoaderWould) {
    const std::string programDir = ExtractFilePath(ProgramFileName());
    TCurrentFolder cd(programDir + "other");
    EXPECT_TRUE(SameText(DynLibFindInSearchPath(FixtureName), ExpandFileName(programDir + FixtureName)));
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_TRUE(SameText(DynLibFindInSearchPath("KERNEL32.dll"),
                         ExpandFileName(Utf8(std::wstring_view(system, n)) + "/KERNEL32.dll")));
    EXPECT_EQ(DynLibFindInSearchPath("kexo_no_such_library.dll"), "");
    EXPECT_EQ(DynLibFindInSearchPath(""), "");
}
