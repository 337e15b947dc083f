/*
 * Tests how GetEnvVar and UserTempDir resolve names. AppData falls back to XDG_CONFIG_HOME and
 * then HOME/.config. TEMP, TMP and TMPDIR count only when they name an existing absolute folder
 * that belongs to the user alone, and otherwise a Kexo/Temp folder in the user's cache is used.
 * Other names are matched exactly first and then without regard to case. TEnvGuard sets variables,
 * with std::nullopt removing one. The EnvironmentTemp fixture points HOME into a TTempDir, so the
 * cache fallback is created inside the test's folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"

namespace {

TEST(Environment, AppDataFallsBackToTheConfigFolders) {
    struct {
        std::optional<std::string> appData, xdg, home;
        const char* expected;
    } cases[] = {
        {"/ad", "/xdg", "/home/u", "/ad"},
        {std::nullopt, "/xdg", "/home/u", "/xdg"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.config"},
        {"", "", "/home/u", "/home/u/.config"},
    };
    for (const auto& c : cases) {
        TEnvGuard env;
        env.Set("AppData", c.appData);
        // APPDATA is removed so that both spellings must go through the same fallback.
        env.Set("APPDATA", std::nullopt);
        env.Set("XDG_CONFIG_HOME", c.xdg);
        env.Set("HOME", c.home);
        EXPECT_EQ(GetEnvVar("AppData"), c.expected);
        EXPECT_EQ(GetEnvVar("APPDATA"), c.expected);
    }
}

// Temporary folders the environment may name, and a home of the test's own for the folder
// that stands in when none of them is the user's alone.
class EnvironmentTemp : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"t1", "t2", "t3", "shared", "home"}) ASSERT_TRUE(ForceDirectories(Dir.File(name)));
        // 01777, world-writable and sticky, matches the mode of /tmp, which the look-up must
        // refuse as shared.
        chmod(Dir.File("shared").c_str(), 01777);  // as /tmp
        Env.Set("HOME", Dir.File("home"));
        // XDG_CACHE_HOME is removed so that the fallback is HOME/.cache/Kexo/Temp, as Fallback()
        // builds it.
        Env.Set("XDG_CACHE_HOME", std::nullopt);
    }
    std::string Fallback() const { return Dir.File("home/.cache/Kexo/Temp"); }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        // 07777 is given when stat fails, a mode no assertion expects, so a missing folder fails
        // the check.
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }

    TTempDir Dir;
    TEnvGuard Env;
};

TEST_F(EnvironmentTemp, TempIsTheFirstPrivateFolderNamedOrOneInTheUsersCache) {
    const std::string t1 = Dir.File("t1"), t2 = Dir.File("t2"), t3 = Dir.File("t3"), fallback = Fallback();
    struct {
        std::optional<std::string> temp, tmp, tmpdir;
        std::string temp_expected, tmp_expected;
    } cases[] = {
        {t1, t2, t3, t1, t2},
        {std::nullopt, t2, t3, t2, t2},
        {std::nullopt, std::nullopt, t3, t3, t3},
        {std::nullopt, std::nullopt, std::nullopt, fallback, fallback},
        {"", "", "", fallback, fallback},
        {std::nullopt, std::nullopt, "/tmp", fallback, fallback},  // shared by every user
        {Dir.File("shared"), std::nullopt, t3, t3, t3},
        {Dir.File("missing"), std::nullopt, std::nullopt, fallback, fallback},
        {"t1", std::nullopt, std::nullopt, fallback, fallback},  // relative to whatever folder is current
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temp.value_or("-") + " " + c.tmp.value_or("-") + " " + c.tmpdir.value_or("-"));
        TEnvGuard env;
        env.Set("TEMP", c.temp);
        env.Set("TMP", c.tmp);
        env.Set("TMPDIR", c.tmpdir);
        EXPECT_EQ(GetEnvVar("Temp"), c.temp_expected);
        EXPECT_EQ(GetEnvVar("tmp"), c.tmp_expected);
        EXPECT_EQ(UserTempDir(), c.temp_expected);
    }
}

TEST_F(EnvironmentTemp, TheFolderInTheCacheIsCreatedAndKeptPrivate) {
    TEnvGuard env;
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) env.Set(name, std::nullopt);
    // A zero umask shows that the 0700 mode is set by the code and is not the result of masking.
    const mode_t saved = umask(0);
    EXPECT_EQ(GetEnvVar("Temp"), Fallback());
    umask(saved);
    EXPECT_EQ(ModeOf(Fallback()), 0700u);
    // One an earlier program left open to others is closed again.
    chmod(Fallback().c_str(), 0755);
    EXPECT_EQ(GetEnvVar("Temp"), Fallback());
    EXPECT_EQ(ModeOf(Fallback()), 0700u);
    // The cache folder the user names comes first.
    env.Set("XDG_CACHE_HOME", Dir.File("cache"));
    EXPECT_EQ(GetEnvVar("Temp"), Dir.File("cache/Kexo/Temp"));
    EXPECT_EQ(ModeOf(Dir.File("cache/Kexo/Temp")), 0700u);
}

TEST_F(EnvironmentTemp, AFolderOfAnotherUserOrOpenToOthersIsNotTheUsersTemp) {
    chmod(Dir.File("t1").c_str(), 0777);
    chmod(Dir.File("t2").c_str(), 0770);
    TEnvGuard env;
    env.Set("TMP", std::nullopt);
    env.Set("TMPDIR", std::nullopt);
    env.Set("TEMP", Dir.File("t1"));
    EXPECT_EQ(GetEnvVar("Temp"), Fallback());
    env.Set("TEMP", Dir.File("t2"));
    EXPECT_EQ(GetEnvVar("Temp"), Fallback());
    // Handing a folder to another user needs root. Without it the check is skipped rather than
    // failed.
    if (!GiveToAnotherUser(Dir.File("t3"))) GTEST_SKIP() << "needs root to make a folder of another user";
    env.Set("TEMP", Dir.File("t3"));
    EXPECT_EQ(GetEnvVar("Temp"), Fallback());
}

TEST(Environment, OtherNamesExactFirstThenWithoutCase) {
    TEnvGuard env;
    env.Set("KexoProbe", "mixed");
    env.Set("KEXOPROBE", "upper");
    env.Set("kexo_only_lower", "low");
    std::string v;
    EXPECT_EQ(GetEnvVar("KexoProbe"), "mixed");
    EXPECT_EQ(GetEnvVar("KEXOPROBE"), "upper");
    EXPECT_EQ(GetEnvVar("KEXO_ONLY_LOWER"), "low");
    EXPECT_FALSE(GetEnvVar("Kexo_Undefined_Name", v));
    EXPECT_FALSE(GetEnvVar("", v));
}

}  // namespace
