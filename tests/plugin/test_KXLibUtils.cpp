// The library manager: binding exports into the callers' variables, sharing a library by
// use count, the search order, the reports of every step, and clearing every bound
// variable when a library goes — the property that keeps the host from calling into
// unmapped code.

#include "plugin/KXLibUtils_v20_2.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FixturePaths.h"
#include "PluginTestSupport.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "support/MainThreadPump.h"
#include "support/RoundBarrier.h"
#include "support/SystemErrorText.h"
#include "support/TestEnvironment.h"

namespace {

// A library's file name as this system spells it (the fixtures are built so).
std::string Lib(const std::string& stem) {
#ifdef _WIN32
    return stem + ".dll";
#else
    return stem + ".so";
#endif
}

// A library of the system itself, found by the system's search, and one of its exports.
#ifdef _WIN32
const std::string SystemLib = "kernel32.dll";
const char* const SystemExport = "GetTickCount";
#else
const std::string SystemLib = "libm.so.6";
const char* const SystemExport = "cos";
#endif

// The order matches TUser::Points, and the manager binds name i into variable i.
const TProcNames PluginNames = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};

// One user's four procedure variables.
struct TUser {
    void* Init = nullptr;
    void* Execute = nullptr;
    void* ExecuteEx = nullptr;
    void* Shutdown = nullptr;
    // The manager keeps these addresses to clear them later. A TUser must therefore stay in place
    // while a library is bound, which is why the fixture keeps users in a deque.
    TProcPoints Points() { return {&Init, &Execute, &ExecuteEx, &Shutdown}; }
    // AllSet means every export was bound, and NoneSet means a release cleared them all.
    bool AllSet() const { return Init && Execute && ExecuteEx && Shutdown; }
    bool NoneSet() const { return !Init && !Execute && !ExecuteEx && !Shutdown; }
};

// Sender holds the sending object's class name, or an empty string when the event had no sender.
struct TReport {
    bool Error;
    std::string Sender;
    std::string Text;
    std::string Details;
};

// Collects the reports of a manager's two events.
class TReports {
public:
    // Both callbacks capture this, so the TReports must outlive the manager's use of them. Errors
    // are recorded with Error set, and log entries without it.
    void Attach(TKXLibManager& manager) {
        manager.SetOnError(
            [this](const TObject* s, const std::string& t, const std::string& d) { Add(true, s, t, d); });
        manager.SetOnLog([this](const TObject* s, const std::string& t, const std::string& d) { Add(false, s, t, d); });
    }
    // Hands over everything collected so far, so the next Take or Texts sees only later reports.
    std::vector<TReport> Take() {
        std::lock_guard<std::mutex> hold(FLock);
        return std::move(FItems);
    }
    // The "E " and "L " prefixes let a single vector comparison check the kind, the text and the
    // order of the reports together.
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const TReport& r : Take()) out.push_back((r.Error ? "E " : "L ") + r.Text);
        return out;
    }

private:
    // The lock is needed because the concurrency test has many threads reporting at once.
    void Add(bool error, const TObject* sender, const std::string& text, const std::string& details) {
        std::lock_guard<std::mutex> hold(FLock);
        FItems.push_back({error, sender ? sender->ClassName() : "", text, details});
    }
    std::mutex FLock;
    std::vector<TReport> FItems;
};

// Every test starts with a fresh global manager and ends by finalising it, which also
// proves that finalisation copes with whatever a test left behind. The variables bound in
// a test belong to the fixture, so that they outlive that final release.
class LibUtilsTest : public ::testing::Test {
protected:
    // Finalising first gives every test an empty global manager. Global is then attached to that
    // new manager before anything is loaded.
    void SetUp() override {
        FinalizeLibUtils();
        Global.Attach(*LibManager());
    }
    void TearDown() override { FinalizeLibUtils(); }

    // A deque does not move existing elements when one is added, so the addresses already bound
    // stay valid.
    TUser& NewUser() { return Users.emplace_back(); }
    void*& NewSlot(void* value = nullptr) { return Slots.emplace_back(value); }

    std::deque<TUser> Users;
    std::deque<void*> Slots;
    TReports Global;
};

TEST_F(LibUtilsTest, LoadBindsEveryExportAndReleaseClearsThem) {
    TUser& user = NewUser();
    ASSERT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, user.Points(), PluginNames));
    EXPECT_TRUE(user.AllSet());
    // The variables hold the real entry points: the fixture answers through them.
    char reply[16] = {};
    int32_t size = 0;
    // The signature is command, command size, reply buffer, size in and out, and mode. The call
    // must match the fixture's export.
    auto executeEx = reinterpret_cast<int32_t (*)(const char*, int32_t, char*, int32_t*, int32_t)>(user.ExecuteEx);
    // "x" is passed with size 2 to include its NUL. The reply size comes back as 6, the length of
    // "echo:x".
    ASSERT_EQ(executeEx("x", 2, nullptr, &size, 1), 0);
    ASSERT_EQ(executeEx("x", 2, reply, &size, 2), 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(size)), "echo:x");

    // Lookup by the file name alone finds a library loaded by its full path. Both Name and Path
    // keep that path as it was given.
    TKXDynLibrary* library = LibManager()->FindLibrary(Lib("kexo_fixture_echo"));
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->Path(), KEXO_FIXTURE_ECHO_PATH);
    EXPECT_EQ(library->Name(), KEXO_FIXTURE_ECHO_PATH);
    EXPECT_EQ(library->RefCount(), 1);
    // A successful load makes one log report, with the path as details and the manager as sender.
    auto reports = Global.Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].Error);
    EXPECT_EQ(reports[0].Text, "Library loaded: " + Lib("kexo_fixture_echo"));
    EXPECT_EQ(reports[0].Details, KEXO_FIXTURE_ECHO_PATH);
    EXPECT_EQ(reports[0].Sender, "TKXLibManager");

    // This release drops the last reference, so every bound variable is cleared and the entry
    // leaves the list. The report carries empty details.
    ASSERT_TRUE(UnloadDynLibrary(KEXO_FIXTURE_ECHO_PATH));
    EXPECT_TRUE(user.NoneSet());
    EXPECT_EQ(LibManager()->FindLibrary(Lib("kexo_fixture_echo")), nullptr);
    reports = Global.Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].Error);
    EXPECT_EQ(reports[0].Text, "Unloaded library " + Lib("kexo_fixture_echo"));
    EXPECT_EQ(reports[0].Details, "");
}

TEST_F(LibUtilsTest, SharedLibraryIsCountedAndItsReleaseClearsEveryUser) {
    TUser& first = NewUser();
    TUser& second = NewUser();
    ASSERT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, first.Points(), PluginNames));
    // The second user names the file alone: the same library by its file name.
    ASSERT_TRUE(LoadDynLibrary(Lib("kexo_fixture_echo"), second.Points(), PluginNames));
    // The full path and the bare file name lead to one entry counted twice. Only the first load
    // reports.
    EXPECT_EQ(LibManager()->Libraries().Count(), 1);
    TKXDynLibrary* library = LibManager()->FindLibrary(Lib("kexo_fixture_echo"));
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->RefCount(), 2);
    EXPECT_EQ(Global.Texts(), std::vector<std::string>{"L Library loaded: " + Lib("kexo_fixture_echo")});

    // This release only brings the count down to 1. Nothing is cleared and nothing is reported.
    ASSERT_TRUE(UnloadDynLibrary(Lib("kexo_fixture_echo")));
    EXPECT_TRUE(first.AllSet());
    EXPECT_TRUE(second.AllSet());
    EXPECT_EQ(library->RefCount(), 1);
    EXPECT_TRUE(Global.Texts().empty());

    // The last release clears the variables of both users, not only those of the caller that
    // released.
    ASSERT_TRUE(UnloadDynLibrary(Lib("kexo_fixture_echo")));
    EXPECT_TRUE(first.NoneSet());
    EXPECT_TRUE(second.NoneSet());
    EXPECT_EQ(Global.Texts(), std::vector<std::string>{"L Unloaded library " + Lib("kexo_fixture_echo")});
    // With the library gone, another release returns false and reports nothing.
    EXPECT_FALSE(UnloadDynLibrary(Lib("kexo_fixture_echo")));
    EXPECT_TRUE(Global.Texts().empty());
}

TEST_F(LibUtilsTest, MissingExportKeepsTheFoundOnesAndTheLibrary) {
    TUser& user = NewUser();
    // Any non-null value works here. Binding must overwrite it with null when the export is
    // missing.
    user.Shutdown = &user;  // stale value: binding must clear it
    // The load returns false because WS_Shutdown is missing. Even so, the three exports that were
    // found stay bound.
    EXPECT_FALSE(LoadDynLibrary(KEXO_FIXTURE_MISSING_EXPORT_PATH, user.Points(), PluginNames));
    EXPECT_TRUE(user.Init && user.Execute && user.ExecuteEx);
    EXPECT_EQ(user.Shutdown, nullptr);
    auto reports = Global.Take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].Text, "Library loaded: " + Lib("kexo_fixture_missing_export"));
    EXPECT_TRUE(reports[1].Error);
    EXPECT_EQ(reports[1].Text, "Failed to load procedures from " + Lib("kexo_fixture_missing_export"));
    EXPECT_EQ(reports[1].Details, "");

    TKXDynLibrary* library = LibManager()->FindLibrary(KEXO_FIXTURE_MISSING_EXPORT_PATH);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->RefCount(), 1);
    // One registered set of variables comes from this load, kept even though the binding was
    // incomplete.
    EXPECT_EQ(library->Points().size(), 1u);
    // Registered although incomplete, so the release still clears what was found.
    ASSERT_TRUE(UnloadDynLibrary(KEXO_FIXTURE_MISSING_EXPORT_PATH));
    EXPECT_TRUE(user.NoneSet());
}

TEST_F(LibUtilsTest, ArraysOfDifferentShapes) {
    struct TCase {
        const char* title;
        size_t points;
        size_t names;
        bool result;
        std::vector<std::string> reports;  // after "Library loaded: "
    } cases[] = {
        {"more names than points",
         2,
         3,
         false,
         {"E " + Lib("kexo_fixture_echo") + ": Names and procedures count do not match!",
          "E Failed to load procedures from " + Lib("kexo_fixture_echo")}},
        {"more points than names",
         4,
         1,
         false,
         {"E " + Lib("kexo_fixture_echo") + ": Names and procedures count do not match!",
          "E Failed to load procedures from " + Lib("kexo_fixture_echo")}},
        {"both empty", 0, 0, true, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Any non-null address serves as a sentinel. A slot that still holds it was never written.
        void* const sentinel = &Slots;
        std::vector<void**> targets;
        for (size_t i = 0; i < c.points; ++i) targets.push_back(&NewSlot(sentinel));
        TProcPoints points = targets;
        // The names are taken as the first c.names entries of PluginNames, in their usual order.
        TProcNames names(PluginNames.begin(), PluginNames.begin() + static_cast<long>(c.names));

        // When the counts differ, the library is still loaded and reported, followed by two errors
        // and a false result. Two empty arrays succeed, with only the load report.
        EXPECT_EQ(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, points, names), c.result);
        std::vector<std::string> expected = {"L Library loaded: " + Lib("kexo_fixture_echo")};
        expected.insert(expected.end(), c.reports.begin(), c.reports.end());
        EXPECT_EQ(Global.Texts(), expected);
        // Nothing is bound and nothing registered; the library is kept and counted.
        for (void** t : targets) EXPECT_EQ(*t, sentinel);
        TKXDynLibrary* library = LibManager()->FindLibrary(Lib("kexo_fixture_echo"));
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(library->RefCount(), 1);
        EXPECT_TRUE(library->Points().empty());
        ASSERT_TRUE(UnloadDynLibrary(Lib("kexo_fixture_echo")));
        for (void** t : targets) EXPECT_EQ(*t, sentinel);
        // Drops the release's report so the next case starts with none.
        Global.Take();
    }
}

TEST_F(LibUtilsTest, FailedLoadsAreReportedAndNotKept) {
    struct TCase {
        std::string name;
        std::vector<std::string> errors;
        std::string detailsMention;  // part of the last report's details
    } cases[] = {
        {"", {"Empty library name!", "Failed to load library "}, ""},
        {"/nonexistent-kexo/none_such.so", {"Failed to load library /nonexistent-kexo/none_such.so"}, "none_such.so"},
        {KEXO_FIXTURE_UNRESOLVED_PATH,
         {std::string("Failed to load library ") + KEXO_FIXTURE_UNRESOLVED_PATH},
         Lib("kexo_fixture_unresolved")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TUser& user = NewUser();
        // Init is set to a marker value so the test can see that a failed load writes nothing.
        user.Init = &user;
        EXPECT_FALSE(LoadDynLibrary(c.name, user.Points(), PluginNames));
        EXPECT_EQ(user.Init, &user);  // untouched: nothing was bound
        auto reports = Global.Take();
        ASSERT_EQ(reports.size(), c.errors.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_TRUE(reports[i].Error);
            EXPECT_EQ(reports[i].Text, c.errors[i]);
        }
        // "(code) text" of the loader's last failure.
        const std::string& details = reports.back().Details;
        // Checks that the details start with "(", where rfind with position 0 tests the prefix.
        // The empty mention in the first case is always found.
        EXPECT_EQ(details.rfind('(', 0), 0u) << details;
        EXPECT_NE(details.find(") "), std::string::npos) << details;
        EXPECT_NE(details.find(c.detailsMention), std::string::npos) << details;
        // A library that failed to load is never kept in the list.
        EXPECT_EQ(LibManager()->Libraries().Count(), 0);
    }
    // The empty name is reported by the library being built, then by the manager.
    TUser& user = NewUser();
    // Repeated only to check the senders. The first report comes from TKXDynLibrary and the second
    // from TKXLibManager.
    LoadDynLibrary("", user.Points(), PluginNames);
    auto reports = Global.Take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].Sender, "TKXDynLibrary");
    EXPECT_EQ(reports[1].Sender, "TKXLibManager");
}

TEST_F(LibUtilsTest, AFailedLoadIsTriedAgainFromScratch) {
    TTempDir dir;
    const std::string path = dir.File("late.so");
    TUser& user = NewUser();
    // The file does not exist yet, so this load fails.
    EXPECT_FALSE(LoadDynLibrary(path, user.Points(), PluginNames));
    std::filesystem::copy_file(KEXO_FIXTURE_ECHO_PATH, path);
    // The earlier failure was not kept, so the same path now loads and binds normally, with a
    // count of 1.
    EXPECT_TRUE(LoadDynLibrary(path, user.Points(), PluginNames));
    EXPECT_TRUE(user.AllSet());
    EXPECT_EQ(LibManager()->FindLibrary("late.so")->RefCount(), 1);
}

TEST_F(LibUtilsTest, SearchOrder) {
    const std::string fixtureDir = KEXO_FIXTURE_DIR;
    const std::string echoFile = fixtureDir + "/" + Lib("kexo_fixture_echo");
    struct TCase {
        const char* title;
        std::string name;
        std::vector<std::string> folders;  // search folders; none when empty
        std::string path;                  // expected Path; "/..." only checked as absolute
    } cases[] = {
        {"a full path is taken as written", echoFile, {}, echoFile},
        {"a missing folder falls through to the search folders",
         "/nonexistent-kexo/" + Lib("kexo_fixture_echo"),
         {"/nonexistent-kexo-too", "", fixtureDir},
         echoFile},
        {"a folder with its own delimiter", Lib("kexo_fixture_echo"), {fixtureDir + "/"}, echoFile},
        {"a folder written with backslashes", Lib("kexo_fixture_echo"), {fixtureDir + "\\"}, echoFile},
        {"a bare name goes to the system search", SystemLib, {}, "/"},
        {"a missing folder falls through to the system search", "/nonexistent-kexo/" + SystemLib, {}, "/"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.title);
        TPathList folders;
        for (const std::string& f : c.folders) folders.Add(f);
        void*& export0 = NewSlot();
        // A system library has none of the plugin's exports, so it is bound to a single export of
        // its own.
        TProcNames names = {c.path == "/" ? SystemExport : "WS_Initialize"};
        // The folder list is passed only when the case names some, and null otherwise. The case of
        // a missing folder also passes an empty entry, which the search must step over.
        ASSERT_TRUE(LoadDynLibrary(c.name, {&export0}, names, c.folders.empty() ? nullptr : &folders));
        EXPECT_NE(export0, nullptr);
        // The lookup uses the name as it was passed, even when the file was found somewhere else.
        TKXDynLibrary* library = LibManager()->FindLibrary(c.name);
        ASSERT_NE(library, nullptr);
        if (c.path == "/") {
            // For the system library, only an absolute path and its lowercased file name are
            // checked.
            EXPECT_TRUE(std::filesystem::path(library->Path()).is_absolute()) << library->Path();
            EXPECT_EQ(LowerCase(ExtractFileName(library->Path())), SystemLib);
        } else {
            // Both sides are normalised, because the cases write their delimiters differently.
            EXPECT_EQ(NormalizePath(library->Path()), NormalizePath(c.path));
        }
        auto reports = Global.Take();
        ASSERT_FALSE(reports.empty());
        // Only the last report is checked. It names the file that was found and gives its full
        // path as details.
        EXPECT_EQ(reports.back().Text, "Library loaded: " + library->FileName());
        EXPECT_EQ(reports.back().Details, library->Path());
        ASSERT_TRUE(UnloadDynLibrary(c.name));
        Global.Take();
    }
}

TEST_F(LibUtilsTest, TheManagersFoldersServeWhenNoneAreGiven) {
    // With no folders passed, the manager's own PathList is searched. The resulting Path is that
    // folder, PathDelim, then the file name.
    LibManager()->PathList().Add(KEXO_FIXTURE_DIR);
    TUser& user = NewUser();
    ASSERT_TRUE(LoadDynLibrary(Lib("kexo_fixture_echo"), user.Points(), PluginNames));
    EXPECT_EQ(LibManager()->FindLibrary(Lib("kexo_fixture_echo"))->Path(),
              std::string(KEXO_FIXTURE_DIR) + PathDelim + Lib("kexo_fixture_echo"));
}

TEST_F(LibUtilsTest, ABareNameIsFoundBesideTheProgramFirst) {
    // A uniquely named copy, so that parallel runs of this program do not meet.
    const std::string fileName = Lib("kexo_libutils_" + std::to_string(std::random_device{}()));
    const std::string beside = ExtractFilePath(ProgramFileName()) + fileName;
    std::filesystem::copy_file(KEXO_FIXTURE_ECHO_PATH, beside, std::filesystem::copy_options::overwrite_existing);
    // Released before it is removed: Windows keeps the file of a loaded library.
    struct TRemove {
        std::string Path;
        ~TRemove() {
            FinalizeLibUtils();
            std::error_code ec;
            std::filesystem::remove(Path, ec);
            if (ec) ADD_FAILURE() << "cannot remove " << Path << ": " << ec.message();
        }
    } remove{beside};

    TUser& user = NewUser();
    // A bare name is looked for in the program's folder, so the details give that copy's full
    // path.
    ASSERT_TRUE(LoadDynLibrary(fileName, user.Points(), PluginNames));
    EXPECT_TRUE(user.AllSet());
    auto reports = Global.Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Text, "Library loaded: " + fileName);
    EXPECT_EQ(reports[0].Details, beside);
}

TEST_F(LibUtilsTest, EnvironmentReferencesInTheName) {
    TEnvGuard env;
    env.Set("KEXO_LIBUTILS_DIR", KEXO_FIXTURE_DIR);
    env.Set("KEXO_LIBUTILS_FILE", Lib("kexo_fixture_echo"));
    // nullopt leaves this variable undefined.
    env.Set("KEXO_LIBUTILS_UNDEFINED", std::nullopt);
    TPathList fixtureFolder;
    fixtureFolder.Add(KEXO_FIXTURE_DIR);

    TUser& user = NewUser();
    // %NAME% references are expanded before loading. Name and Path both hold the expanded full
    // path.
    ASSERT_TRUE(LoadDynLibrary("%KEXO_LIBUTILS_DIR%/" + Lib("kexo_fixture_echo"), user.Points(), PluginNames));
    TKXDynLibrary* library = LibManager()->FindLibrary(Lib("kexo_fixture_echo"));
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->Name(), KEXO_FIXTURE_ECHO_PATH);
    EXPECT_EQ(library->Path(), KEXO_FIXTURE_ECHO_PATH);
    // The release uses the same unexpanded name, and it still finds the library.
    ASSERT_TRUE(UnloadDynLibrary("%KEXO_LIBUTILS_DIR%/" + Lib("kexo_fixture_echo")));

    // A reference in the file name itself: the library is found again by the same name.
    ASSERT_TRUE(LoadDynLibrary("%KEXO_LIBUTILS_FILE%", user.Points(), PluginNames, &fixtureFolder));
    // Loading twice under the same reference name gives one entry counted twice, which is why two
    // releases follow.
    ASSERT_TRUE(LoadDynLibrary("%KEXO_LIBUTILS_FILE%", user.Points(), PluginNames, &fixtureFolder));
    EXPECT_EQ(LibManager()->Libraries().Count(), 1);
    EXPECT_TRUE(UnloadDynLibrary("%KEXO_LIBUTILS_FILE%"));
    EXPECT_TRUE(UnloadDynLibrary("%KEXO_LIBUTILS_FILE%"));
    EXPECT_TRUE(user.NoneSet());
    Global.Take();

    // An undefined variable stays as written, and so the file is not found.
    EXPECT_FALSE(LoadDynLibrary("%KEXO_LIBUTILS_UNDEFINED%/" + Lib("kexo_fixture_echo"), user.Points(), PluginNames));
    // The report shows the name with the undefined reference left in place.
    EXPECT_EQ(Global.Texts(), std::vector<std::string>{"E Failed to load library %KEXO_LIBUTILS_UNDEFINED%/" +
                                                       Lib("kexo_fixture_echo")});
}

TEST_F(LibUtilsTest, FileNamesAreComparedWithExactCase) {
    TUser& user = NewUser();
    ASSERT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, user.Points(), PluginNames));
    // The file name differs only in case, so no lookup or release matches it, and the variables
    // stay bound.
    EXPECT_EQ(LibManager()->FindLibrary(Lib("KEXO_FIXTURE_ECHO")), nullptr);
    EXPECT_FALSE(UnloadDynLibrary(Lib("KEXO_FIXTURE_ECHO")));
    EXPECT_TRUE(user.AllSet());
}

TEST_F(LibUtilsTest, RaiseErrorsTurnsReportsIntoExceptions) {
    // An owning manager has its own list and its own events, apart from the global manager.
    TKXLibManager manager(TKXLibManager::Owning);
    TReports own;
    own.Attach(manager);
    manager.SetRaiseErrors(true);
    TUser& user = NewUser();
    try {
        // With RaiseErrors set, the error report is followed by an ELibException. Its message
        // starts with the class name, the report text and " (", and it ends with ")".
        manager.Load("/nonexistent-kexo/none_such.so", user.Points(), PluginNames);
        // This line is reached only when nothing was thrown.
        FAIL() << "no exception";
    } catch (const ELibException& e) {
        std::string message = e.Message();
        EXPECT_EQ(message.rfind("TKXLibManager: Failed to load library /nonexistent-kexo/none_such.so (", 0), 0u)
            << message;
        EXPECT_EQ(message.back(), ')');
    }
    // The event still ran first, and the failed library was not kept.
    EXPECT_EQ(own.Texts(), std::vector<std::string>{"E Failed to load library /nonexistent-kexo/none_such.so"});
    EXPECT_EQ(manager.Libraries().Count(), 0);
    // Successful steps raise nothing.
    EXPECT_TRUE(manager.Load(KEXO_FIXTURE_ECHO_PATH, user.Points(), PluginNames));
    EXPECT_TRUE(manager.Unload(KEXO_FIXTURE_ECHO_PATH));
}

TEST_F(LibUtilsTest, AnOwningManagerKeepsItsLibrariesApartAndReleasesThemWhenFreed) {
    TUser& user = NewUser();
    {
        // The owning manager reports only to its own events, and it keeps the library off the
        // global list.
        TKXLibManager manager(TKXLibManager::Owning);
        TReports own;
        own.Attach(manager);
        ASSERT_TRUE(manager.Load(KEXO_FIXTURE_ECHO_PATH, user.Points(), PluginNames));
        EXPECT_EQ(manager.Libraries().Count(), 1);
        EXPECT_EQ(LibManager()->Libraries().Count(), 0);
        EXPECT_EQ(own.Texts(), std::vector<std::string>{"L Library loaded: " + Lib("kexo_fixture_echo")});
        EXPECT_TRUE(Global.Texts().empty());
        EXPECT_TRUE(user.AllSet());
    }
    // Destroying the owning manager released its library and cleared the variables.
    EXPECT_TRUE(user.NoneSet());
}

TEST_F(LibUtilsTest, APlainManagerWorksOnTheGlobalListAndForgetsItsVariablesWhenFreed) {
    TUser& plainUser = NewUser();
    TUser& globalUser = NewUser();
    {
        // A manager built without arguments works on the global list.
        TKXLibManager plain;
        EXPECT_FALSE(plain.OwnsList());
        ASSERT_TRUE(plain.Load(KEXO_FIXTURE_ECHO_PATH, plainUser.Points(), PluginNames));
        EXPECT_EQ(&plain.Libraries(), &LibManager()->Libraries());
        ASSERT_NE(LibManager()->FindLibrary(Lib("kexo_fixture_echo")), nullptr);
        // Without events of its own, its reports reach the global manager's.
        EXPECT_FALSE(plain.Load("/nonexistent-kexo/none_such.so", plainUser.Points(), PluginNames));
        EXPECT_EQ(Global.Texts(),
                  (std::vector<std::string>{"L Library loaded: " + Lib("kexo_fixture_echo"),
                                            "E Failed to load library /nonexistent-kexo/none_such.so"}));
        ASSERT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, globalUser.Points(), PluginNames));
    }
    // The plain manager's variables were forgotten with it: the release leaves them alone.
    EXPECT_EQ(LibManager()->FindLibrary(Lib("kexo_fixture_echo"))->RefCount(), 2);
    ASSERT_TRUE(UnloadDynLibrary(KEXO_FIXTURE_ECHO_PATH));
    ASSERT_TRUE(UnloadDynLibrary(KEXO_FIXTURE_ECHO_PATH));
    // Only the variables registered through the global manager are cleared. The plain manager's
    // set was forgotten, so plainUser keeps its values.
    EXPECT_TRUE(plainUser.AllSet());
    EXPECT_TRUE(globalUser.NoneSet());
}

TEST_F(LibUtilsTest, FinalisationReleasesEverythingStillLoaded) {
    TUser& echo = NewUser();
    TUser& sample = NewUser();
    ASSERT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, echo.Points(), PluginNames));
    // The second load raises the count to 2. Finalisation releases the library anyway.
    ASSERT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, echo.Points(), PluginNames));
    ASSERT_TRUE(LoadDynLibrary(KEXO_SAMPLE_PLUGIN_PATH, sample.Points(), PluginNames));
    FinalizeLibUtils();
    EXPECT_TRUE(echo.NoneSet());
    EXPECT_TRUE(sample.NoneSet());
    // Finalising again has nothing to release and must cope with that.
    FinalizeLibUtils();  // again: nothing left to do

    // A later use starts over with an empty manager.
    EXPECT_EQ(LibManager()->Libraries().Count(), 0);
    EXPECT_TRUE(LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, echo.Points(), PluginNames));
    EXPECT_TRUE(echo.AllSet());
}

TEST(LibUtilsFunctions, PointsHelpers) {
    void* a = nullptr;
    void* b = &a;
    // An empty array counts as all assigned. Otherwise every slot must be non-null and point to a
    // non-null variable.
    EXPECT_TRUE(AllAssigned({}));
    EXPECT_FALSE(AllAssigned({&a, &b}));
    EXPECT_FALSE(AllAssigned({&b, nullptr}));  // an empty slot is not an assigned variable
    a = &b;
    EXPECT_TRUE(AllAssigned({&a, &b}));
    // ClearPoints skips the null slot and clears the others.
    ClearPoints({&a, nullptr, &b});
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

TEST(LibUtilsFunctions, LastErrorText) {
#ifdef _WIN32
    const int notFound = ERROR_FILE_NOT_FOUND;
#else
    const int notFound = ENOENT;
#endif
    // Given a code, the text reads "(code) " followed by the system's message for it.
    EXPECT_EQ(LastErrorText(notFound), "(" + std::to_string(notFound) + ") " + SystemErrorText(notFound));
    // Causes a fresh loader failure for the call below to read.
    ASSERT_EQ(DynLibOpen("/nonexistent-kexo/last_error.so"), nullptr);
    // With 0, the text describes the loader's last failure, and that text includes the missing
    // path.
    std::string text = LastErrorText(0);
    EXPECT_EQ(text.rfind("(" + std::to_string(DynLibLastErrorCode()) + ") ", 0), 0u) << text;
    EXPECT_NE(text.find(NormalizePath("/nonexistent-kexo/last_error.so")), std::string::npos) << text;
}

// Loads and releases from many threads at once: while a thread holds the library its
// variables stay bound, and the count comes back to zero with the library gone.
using LibManagerConcurrency = LibUtilsTest;

TEST_F(LibManagerConcurrency, LoadAndUnloadFromManyThreads) {
    constexpr int Threads = 16;
    constexpr int Rounds = 40;
    // The barrier releases all threads together, so their loads and releases overlap as much as
    // possible.
    TRoundBarrier start(Threads);
    std::vector<std::thread> threads;
    std::vector<int> failures(Threads, 0);
    std::vector<TUser*> users;
    for (int t = 0; t < Threads; ++t) users.push_back(&NewUser());
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            TUser& user = *users[t];
            start.ArriveAndWait();
            for (int r = 0; r < Rounds; ++r) {
                // A thread's variables must be bound right after its own load. Its reference keeps
                // the count above zero, so releases by other threads cannot clear them in between.
                if (!LoadDynLibrary(KEXO_FIXTURE_ECHO_PATH, user.Points(), PluginNames) || !user.AllSet())
                    ++failures[t];
                // Each thread writes only its own entry of failures, so no lock is needed.
                if (!UnloadDynLibrary(KEXO_FIXTURE_ECHO_PATH)) ++failures[t];
            }
        });
    }
    JoinWithin(threads, "the threads loading and unloading the library");
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(LibManager()->FindLibrary(Lib("kexo_fixture_echo")), nullptr);
    auto reports = Global.Take();
    int loaded = 0, unloaded = 0;
    for (const TReport& r : reports) {
        EXPECT_FALSE(r.Error) << r.Text;
        if (r.Text == "Library loaded: " + Lib("kexo_fixture_echo")) ++loaded;
        if (r.Text == "Unloaded library " + Lib("kexo_fixture_echo")) ++unloaded;
    }
    // A load report comes from each load that finds the library absent, and a release report from
    // each release that drops the count to zero. The two numbers must therefore match.
    EXPECT_GE(loaded, 1);
    EXPECT_EQ(loaded, unloaded);
}

}  // namespace
