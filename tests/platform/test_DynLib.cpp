/*
 * Tests the dynamic-library wrapper against fixture modules: opening by full, bare, relative or
 * backslash-delimited name, exact export look-up, binding a table of exports, closing by reference
 * count, mapping addresses to module files, and keeping a last error for each thread. TOpened ties
 * each handle to a scope, so an ASSERT that leaves early still closes what was opened. The helpers
 * read a fixture's Fixture_Kind export, ask the system loader whether a file is mapped without
 * adding a reference, and copy a fixture to a path of the test's own.
 */
#include "platform/DynLib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FixturePaths.h"
#include "FixturePlugin.h"
#include "npKexoPlugin.h"
#include "platform/ProgramInfo.h"
#include "support/MainThreadPump.h"
#include "support/RoundBarrier.h"
#include "support/TempDir.h"

namespace {

// Closes what a test opened even when an assertion leaves early.
class TOpened {
public:
    // Opening happens at construction. A null handle means failure, and the test reads
    // DynLibLastErrorMessage right after construction to report why.
    explicit TOpened(std::string_view name) : FHandle(DynLibOpen(name)) {}
    // A null handle is skipped, because DynLibClose(nullptr) fails and sets the last error to
    // EINVAL, as NoneHandleIsRefused expects.
    ~TOpened() {
        if (FHandle) DynLibClose(FHandle);
    }
    // A copy would close the same handle twice.
    TOpened(const TOpened&) = delete;
    TOpened& operator=(const TOpened&) = delete;
    TDynLibHandle Get() const { return FHandle; }
    // After Release the caller must close the handle, and the destructor then finds null and does
    // nothing.
    TDynLibHandle Release() { return std::exchange(FHandle, nullptr); }

private:
    TDynLibHandle FHandle;
};

// Cuts the program path at its last '/', so /b/tests/run gives /b/tests. A path without '/' comes
// back whole, because rfind gives npos and substr(0, npos) takes everything.
std::string ProgramFolder() {
    std::string program = ProgramFileName();
    return program.substr(0, program.rfind('/'));
}

// Fixture_Kind is a C string exported by each fixture. A missing export gives "" rather than a
// null dereference, so a kind check fails cleanly.
std::string KindOf(TDynLibHandle handle) {
    auto kind = static_cast<const char*>(DynLibSymbol(handle, "Fixture_Kind"));
    return kind ? kind : "";
}

// Whether the system loader still has the file mapped, without taking a reference.
bool StillLoaded(const std::string& path) {
    // With RTLD_NOLOAD, dlopen returns a handle only if the file is already mapped. That handle
    // still counts as a reference, so it is closed at once to leave the count unchanged.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

std::string CopyFile(const std::string& from, const std::string& to) {
    // copy_file does not create folders, so the target's folder is made first. overwrite_existing
    // replaces an earlier copy.
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

}  // namespace

TEST(DynLibOpen, FullPathGivesItsExportsByExactName) {
    TOpened lib(KEXO_FIXTURE_ECHO_PATH);
    ASSERT_NE(lib.Get(), nullptr) << DynLibLastErrorMessage();
    EXPECT_EQ(DynLibPath(lib.Get()), KEXO_FIXTURE_ECHO_PATH);
    EXPECT_EQ(KindOf(lib.Get()), "echo");

    auto execute = DynLibProc<TWS_ExecuteEx>(lib.Get(), "WS_ExecuteEx");
    ASSERT_NE(execute, nullptr);
    char command[] = "hi";
    int32_t size = 0;
    // A null buffer with WS_MODE_QUERY_SIZE only asks for the length. 3 is sizeof(command),
    // terminator included, and the reply "echo:hi" has 7 characters.
    ASSERT_EQ(execute(command, 3, nullptr, &size, WS_MODE_QUERY_SIZE), 0);
    EXPECT_EQ(size, 7);  // "echo:hi"

    // Look-up is exact: neither another case nor a prefix finds the export.
    for (const char* name : {"ws_executeex", "WS_Execute_", "WS_ExecuteE", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DynLibSymbol(lib.Get(), name), nullptr);
    }
    // The last failed look-up leaves the loader's own text as the message.
    EXPECT_NE(DynLibLastErrorMessage().find("undefined symbol"), std::string::npos) << DynLibLastErrorMessage();
}

TEST(DynLibOpen, MissingExportLeavesTheOthersFindable) {
    TOpened lib(KEXO_FIXTURE_MISSING_EXPORT_PATH);
    ASSERT_NE(lib.Get(), nullptr) << DynLibLastErrorMessage();
    for (const char* name : {"WS_Initialize", "WS_Execute", "WS_ExecuteEx"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(DynLibSymbol(lib.Get(), name), nullptr);
    }
    // Only WS_Shutdown is absent from this fixture, and the message for its failed look-up names
    // it.
    EXPECT_EQ(DynLibSymbol(lib.Get(), "WS_Shutdown"), nullptr);
    EXPECT_NE(DynLibLastErrorMessage().find("WS_Shutdown"), std::string::npos) << DynLibLastErrorMessage();
}

// A table bound from two modules: the first missing export ends the binding and is named.
TEST(DynLibBinder, FillsTheTableUntilTheFirstMissingExport) {
    TOpened echo(KEXO_FIXTURE_ECHO_PATH), partial(KEXO_FIXTURE_MISSING_EXPORT_PATH);
    ASSERT_NE(echo.Get(), nullptr) << DynLibLastErrorMessage();
    ASSERT_NE(partial.Get(), nullptr) << DynLibLastErrorMessage();
    using TProc = void (*)();
    TProc initialize = nullptr, shutdown = nullptr, execute = nullptr, echoShutdown = nullptr;

    // Each call stores the found address in the given pointer. After the first failure, later
    // calls leave their pointers alone, so execute stays null even though the module exports
    // WS_Execute.
    TDynLibBinder bind;
    bind(echo.Get(), echoShutdown, "WS_Shutdown");
    bind(partial.Get(), initialize, "WS_Initialize");
    EXPECT_TRUE(bind.Ok());
    EXPECT_EQ(bind.Error(), "");
    bind(partial.Get(), shutdown, "WS_Shutdown");
    bind(partial.Get(), execute, "WS_Execute");  // present, but the binding has ended
    EXPECT_FALSE(bind.Ok());
    // rfind(prefix, 0) == 0 means the error starts with the prefix, and the loader's text follows
    // it.
    EXPECT_EQ(bind.Error().rfind("Function WS_Shutdown not found: ", 0), 0u) << bind.Error();
    EXPECT_NE(bind.Error().find("undefined symbol"), std::string::npos) << bind.Error();
    EXPECT_NE(echoShutdown, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(initialize), DynLibSymbol(partial.Get(), "WS_Initialize"));
    EXPECT_EQ(shutdown, nullptr);
    EXPECT_EQ(execute, nullptr);
}

TEST(DynLibOpen, FailuresSetTheLastErrorOfTheLoader) {
    TTempDir dir;
    const std::string textFile = dir.Write("notalib.so", "this is not a shared library\n");
    const std::string missing = dir.File("missing.so");
    struct TCase {
        const char* what;
        std::string name;
        int code;              // expected DynLibLastErrorCode, -1 for any
        std::string mentions;  // the message names this
    } cases[] = {
        {"empty name", "", EINVAL, ""},
        {"missing file by path", missing, ENOENT, missing},
        {"file that is no library", textFile, -1, textFile},
        {"unresolved reference", KEXO_FIXTURE_UNRESOLVED_PATH, -1, "kexo_fixture_symbol_defined_nowhere"},
        {"bare name found nowhere", "kexo_fixture_nowhere.so", -1, "kexo_fixture_nowhere.so"},
    };
    // A code of -1 skips the code check. Only the empty name (EINVAL) and the missing path
    // (ENOENT) have a fixed code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TOpened lib(c.name);
        EXPECT_EQ(lib.Get(), nullptr);
        if (c.code >= 0) {
            EXPECT_EQ(DynLibLastErrorCode(), c.code);
        }
        EXPECT_FALSE(DynLibLastErrorMessage().empty());
        EXPECT_NE(DynLibLastErrorMessage().find(c.mentions), std::string::npos) << DynLibLastErrorMessage();
        // Code 0 stands for exactly this failure.
        EXPECT_EQ(DynLibErrorMessage(0), DynLibLastErrorMessage());
    }
}

TEST(DynLibOpen, BareNameIsFoundBesideTheProgramFirst) {
    // The build puts a copy of the echo fixture beside this test program under this name;
    // no other place the loader searches has it.
    const std::string beside = ProgramFolder() + "/kexo_fixture_beside.so";
    ASSERT_TRUE(std::filesystem::exists(beside));
    // DynLibProgramFolderCandidate gives the path a bare name would have beside the program. The
    // open must resolve to exactly that file.
    EXPECT_EQ(DynLibProgramFolderCandidate("kexo_fixture_beside.so"), beside);

    TOpened lib("kexo_fixture_beside.so");
    ASSERT_NE(lib.Get(), nullptr) << DynLibLastErrorMessage();
    EXPECT_EQ(DynLibPath(lib.Get()), beside);
    EXPECT_EQ(KindOf(lib.Get()), "echo");
}

TEST(DynLibOpen, BareNameFallsBackToTheSystemSearch) {
    // The library must not sit beside the program, so a successful open shows that the system
    // search found it. The host must have libcrypto.so.3 installed.
    ASSERT_FALSE(std::filesystem::exists(ProgramFolder() + "/libcrypto.so.3"));
    TOpened lib("libcrypto.so.3");
    ASSERT_NE(lib.Get(), nullptr) << DynLibLastErrorMessage();
    std::string path = DynLibPath(lib.Get());
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_EQ(std::filesystem::path(path).filename(), "libcrypto.so.3") << path;
    EXPECT_NE(DynLibSymbol(lib.Get(), "EVP_sha256"), nullptr);
}

TEST(DynLibOpen, BackslashCountsAsFolderDelimiter) {
    TTempDir dir;
    const std::string copy = CopyFile(KEXO_FIXTURE_ECHO_PATH, dir.File("sub/echo_copy.so"));
    std::string windowsStyle = copy;
    // Every '/' becomes '\\'. DynLibPath must then report the forward-slash path that was copied.
    std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
    TOpened lib(windowsStyle);
    ASSERT_NE(lib.Get(), nullptr) << DynLibLastErrorMessage();
    EXPECT_EQ(DynLibPath(lib.Get()), copy);
}

TEST(DynLibOpen, RelativePathIsReportedInFull) {
    TTempDir dir;
    const std::string copy = CopyFile(KEXO_FIXTURE_ECHO_PATH, dir.File("rel/echo_rel.so"));
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    TOpened lib("rel/echo_rel.so");
    // The path or error is captured while the temporary folder is current. The old folder is then
    // restored before any ASSERT can leave the test and strand later tests there.
    std::string path = lib.Get() ? DynLibPath(lib.Get()) : DynLibLastErrorMessage();
    std::filesystem::current_path(previous);
    ASSERT_NE(lib.Get(), nullptr) << path;
    // weakly_canonical lets the two paths differ only in symlinks or "." parts. The reported path
    // must still be absolute.
    EXPECT_EQ(std::filesystem::weakly_canonical(path), std::filesystem::weakly_canonical(copy)) << path;
    EXPECT_EQ(path.front(), '/') << path;
}

TEST(DynLibClose, LastCloseReleasesTheModule) {
    TTempDir dir;
    // A private copy: no other test or fixture user holds this file open.
    const std::string copy = CopyFile(KEXO_FIXTURE_ECHO_PATH, dir.File("echo_close.so"));
    // Both handles are opened bare so that each close can be checked in turn. The first close must
    // leave the module mapped, because the second handle still holds it.
    TDynLibHandle first = DynLibOpen(copy);
    TDynLibHandle second = DynLibOpen(copy);
    ASSERT_NE(first, nullptr) << DynLibLastErrorMessage();
    ASSERT_NE(second, nullptr) << DynLibLastErrorMessage();

    EXPECT_TRUE(DynLibClose(first));
    EXPECT_TRUE(StillLoaded(copy));
    EXPECT_EQ(KindOf(second), "echo");
    EXPECT_TRUE(DynLibClose(second));
    EXPECT_FALSE(StillLoaded(copy));
}

TEST(DynLibClose, NoneHandleIsRefused) {
    EXPECT_FALSE(DynLibClose(nullptr));
    EXPECT_EQ(DynLibLastErrorCode(), EINVAL);
    EXPECT_EQ(DynLibSymbol(nullptr, "WS_Initialize"), nullptr);
    EXPECT_EQ(DynLibPath(nullptr), "");
}

TEST(DynLibPath, ModuleOfAnAddress) {
    TOpened lib(KEXO_FIXTURE_ECHO_PATH);
    ASSERT_NE(lib.Get(), nullptr) << DynLibLastErrorMessage();
    // A static in the test program stands for program data, next to a program function and a data
    // and a code export of the library.
    static const int inProgram = 0;
    struct TCase {
        const char* what;
        const void* address;
        std::string expected;
    } cases[] = {
        {"program data", &inProgram, ProgramFileName()},
        {"program code", reinterpret_cast<const void*>(&ProgramFolder), ProgramFileName()},
        {"library data", DynLibSymbol(lib.Get(), "Fixture_Kind"), KEXO_FIXTURE_ECHO_PATH},
        {"library code", DynLibSymbol(lib.Get(), "WS_Initialize"), KEXO_FIXTURE_ECHO_PATH},
        {"no address", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DynLibPathOfAddress(c.address), c.expected);
    }
}

TEST(DynLibError, NonZeroCodeGivesTheSystemText) {
    EXPECT_EQ(DynLibErrorMessage(ENOENT), std::strerror(ENOENT));
    EXPECT_EQ(DynLibErrorMessage(EACCES), std::strerror(EACCES));
}

// Each thread keeps its own last error, like the system's last error: a failure in one
// thread does not change what another reports for its own failure.
TEST(DynLibConcurrency, LastErrorBelongsToEachThread) {
    constexpr int kThreads = 8;
    // The barrier makes every thread fail before any thread reads its message. A last error shared
    // between threads would then show another thread's file name.
    TRoundBarrier afterFailure(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes only seen[i], so the vector needs no lock.
        threads.emplace_back([&, i] {
            std::string name = "/nonexistent/kexo_thread_" + std::to_string(i) + ".so";
            TDynLibHandle h = DynLibOpen(name);
            afterFailure.ArriveAndWait();  // every thread has failed before any reads
            seen[i] = h ? "opened?" : DynLibLastErrorMessage();
        });
    }
    JoinWithin(threads, "the threads failing to open a library");
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(seen[i].find("kexo_thread_" + std::to_string(i) + ".so"), std::string::npos) << seen[i];
    }
}

TEST(DynLibConcurrency, ManyThreadsOpenLookUpAndClose) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    // All threads start together and open, look up and close the same module 50 times each, so
    // opens and closes from different threads overlap. Each thread counts its failures in its own
    // slot.
    TRoundBarrier start(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.ArriveAndWait();
            for (int r = 0; r < kRounds; ++r) {
                TDynLibHandle h = DynLibOpen(KEXO_FIXTURE_ECHO_PATH);
                if (!h || !DynLibSymbol(h, "WS_ExecuteEx") || DynLibPath(h) != KEXO_FIXTURE_ECHO_PATH) ++failures[i];
                if (h && !DynLibClose(h)) ++failures[i];
            }
        });
    }
    JoinWithin(threads, "the threads opening and closing the library");
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
}
