/*
 * Tests of TMemIniFile, which reads an ini file once when it is built, keeps all of its text in
 * memory (unknown keys, comments and lines it cannot parse included), answers reads and takes
 * writes there, and writes the whole text back only on UpdateFile. Section and key names match
 * regardless of case, and values written must read back unchanged, both in memory and after a
 * reload. UpdateFile creates missing folders, replaces the file whole with mode 0600, and raises
 * EIniFileError rather than write into a folder another user could replace, or over a file that
 * was there but could not be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

namespace {

class IniFile : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each TEST_F, so each test gets its own scratch folder
    // and never sees another test's files.
    TTempDir dir;
};

TEST_F(IniFile, ReadsValuesByTheFileRules) {
    std::string path = dir.Write("host.ini",
                                 "[Server]\r\n"
                                 "DevMode=true\r\n"
                                 "ProxyMonitor=\r\n"
                                 "IdleTime=abc\r\n"
                                 "Domains=\"quoted value\"\r\n"
                                 "Single='x'\r\n"
                                 "Odd=\"x'\r\n"
                                 "\r\n"
                                 "[server_http]\n"
                                 "port=\n"
                                 "[Log]\n"
                                 "FileName = %Temp%\\host.log\n");
    TMemIniFile ini(path);
    EXPECT_FALSE(ini.ReadBool("Server", "DevMode", false));     // only a leading '1' is true
    EXPECT_TRUE(ini.ReadBool("Server", "ProxyMonitor", true));  // empty: the default
    // "abc" is not a number, so the default 300 comes back; an empty value such as "port=" gives
    // the default in the same way.
    EXPECT_EQ(ini.ReadInteger("Server", "IdleTime", 300), 300);
    // "SERVER_HTTP" finds the section "[server_http]" and "Port" finds "port", because names match
    // regardless of case.
    EXPECT_EQ(ini.ReadInteger("SERVER_HTTP", "Port", 11754), 11754);
    EXPECT_EQ(ini.ReadString("server", "domains", ""), "quoted value");
    // Quotes are taken off only when the same quote character stands at both ends, so "'x'" gives
    // x while "\"x'" keeps both of its quote characters.
    EXPECT_EQ(ini.ReadString("Server", "Single", ""), "x");
    EXPECT_EQ(ini.ReadString("Server", "Odd", ""), "\"x'");
    // The blanks around '=' are dropped, and the backslash is kept as written.
    EXPECT_EQ(ini.ReadString("Log", "FileName", ""), "%Temp%\\host.log");
    EXPECT_EQ(ini.ReadString("Missing", "Key", "def"), "def");
}

TEST_F(IniFile, BooleansAndIntegers) {
    struct {
        const char* value;
        bool asBool;  // default false
        int asInt;    // default -1
    } cases[] = {{"1", true, 1},     {"0", false, 0},   {"10", true, 10},
                 {"yes", false, -1}, {"-5", false, -5}, {"99999999999", false, -1}};
    // "10" counts as true because it starts with '1', while "-5" does not. "99999999999" does not
    // fit in an int, so ReadInteger gives the default -1, the same as it does for "yes".
    for (const auto& c : cases) {
        // No file exists under this name, so the values are written and read in memory only;
        // nothing calls UpdateFile here.
        TMemIniFile ini(dir.File("none.ini"));
        ini.WriteString("S", "K", c.value);
        EXPECT_EQ(ini.ReadBool("S", "K", false), c.asBool) << c.value;
        EXPECT_EQ(ini.ReadInteger("S", "K", -1), c.asInt) << c.value;
    }
}

TEST_F(IniFile, KeepsUnknownContentAndPlacesNewKeysAtTheEndOfTheirSection) {
    std::string path = dir.Write("host.ini",
                                 "[Other]\r\nKeep=me\r\n; a comment\r\n\r\n"
                                 "[Server]\r\nIdleTime=10\r\nUnknown=1\r\n");
    TMemIniFile ini(path);
    // The existing line keeps its spelling "IdleTime" and its place. The new Domains goes after
    // the last key of [Server], and the new [Log2] section goes at the end after a blank line,
    // with CRLF line ends.
    ini.WriteInteger("server", "IDLETIME", 20);
    ini.WriteString("Server", "Domains", "a;b");
    ini.WriteBool("Log2", "On", true);
    ini.UpdateFile();
    EXPECT_EQ(dir.Read("host.ini"),
              "[Other]\r\nKeep=me\r\n; a comment\r\n\r\n"
              "[Server]\r\nIdleTime=20\r\nUnknown=1\r\nDomains=a;b\r\n\r\n"
              "[Log2]\r\nOn=1\r\n");
}

TEST_F(IniFile, StringsReadBackAsWrittenInMemoryAndThroughTheFile) {
    // A value enclosed in quotes or with blanks at its ends would otherwise lose its quotes
    // or blanks on reading: a domain list with one quoted entry came back as two entries.
    const char* values[] = {"\"a b\"", "\"a b\";\"c d\"", "'x'", "\"x'", "\"", " lead", "trail\t", "a;b", ""};
    // The file is reread by a second object, so the form the writer stores must parse back to the
    // exact string, the empty one included.
    std::string path = dir.File("round.ini");
    {
        TMemIniFile ini(path);
        for (size_t i = 0; i < std::size(values); ++i) {
            ini.WriteString("S", "K" + std::to_string(i), values[i]);
            EXPECT_EQ(ini.ReadString("S", "K" + std::to_string(i), "?"), values[i]);
        }
        ini.UpdateFile();
    }
    TMemIniFile reread(path);
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(reread.ReadString("S", "K" + std::to_string(i), "?"), values[i]) << values[i];
}

TEST_F(IniFile, LineBreaksCannotSmuggleLinesIntoTheFile) {
    std::string path = dir.Write("host.ini", "[Server]\r\nDomains=a\r\n");
    TMemIniFile ini(path);
    struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {{"Server", "Domains", "x\r[Log]\rFileName=/tmp/evil"},
                 {"Server", "Domains", "x\nDevMode=1"},
                 {"Server", "Domains\r\nDevMode", "1"},
                 {"Log]\n[Server", "K", "v"}};
    // A bare "\r" is refused as well as "\n", in the section name, the key and the value alike.
    for (const auto& c : cases) EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EIniFileError) << c.value;
    EXPECT_EQ(ini.ReadString("Server", "Domains", ""), "a");
    ini.UpdateFile();
    // The refused writes left nothing behind, so the file is written back byte for byte as it was.
    EXPECT_EQ(dir.Read("host.ini"), "[Server]\r\nDomains=a\r\n");
}

TEST_F(IniFile, LinesWithoutAKeyAreKeptAsTheyStand) {
    // "=[Log]" has no key; written back without its "=" it would open a section.
    std::string path = dir.Write("host.ini", "[Server]\r\n=[Log]\r\n=x\r\nK=1\r\n");
    TMemIniFile ini(path);
    ini.WriteString("Server", "K", "2");
    ini.UpdateFile();
    EXPECT_EQ(dir.Read("host.ini"), "[Server]\r\n=[Log]\r\n=x\r\nK=2\r\n");
    // Reloaded, "=[Log]" is still a line of [Server] and does not open a section.
    EXPECT_FALSE(TMemIniFile(path).SectionExists("Log"));
}

TEST_F(IniFile, SectionLineWithACommentAfterItOpensTheSection) {
    // Otherwise the keys under it were taken as keys of the section before it.
    std::string path = dir.Write("host.ini",
                                 "[Server]\r\nIdleTime=10\r\n"
                                 "[Log] ; where the log goes\r\nFileName=host.log\r\n"
                                 "[Server_HTTP]\t# listener\r\nPort=8080\r\n");
    TMemIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Log", "FileName", ""), "host.log");
    EXPECT_EQ(ini.ReadString("Server", "FileName", "none"), "none");
    EXPECT_EQ(ini.ReadInteger("Server_HTTP", "Port", 0), 8080);
    ini.WriteInteger("Server", "IdleTime", 20);
    ini.UpdateFile();
    // The rewrite puts a blank line between sections but keeps each section line, with its
    // trailing comment, exactly as it stood.
    EXPECT_EQ(dir.Read("host.ini"),
              "[Server]\r\nIdleTime=20\r\n\r\n"
              "[Log] ; where the log goes\r\nFileName=host.log\r\n\r\n"
              "[Server_HTTP]\t# listener\r\nPort=8080\r\n");
}

TEST_F(IniFile, AKeyWrittenTwiceIsReadAndWrittenAsOne) {
    // A hand-edited file: the key twice in its section, a third time in a twin section.
    const std::string text =
        "[Server]\r\nDomains=a\r\nOther=x\r\ndomains=b\r\n\r\n"
        "[Log]\r\nFileName=f\r\n\r\n"
        "[SERVER]\r\nDOMAINS=c\r\nTail=t\r\n";
    // Reading gives the first occurrence ("a"). A write merges the duplicates: the later
    // "domains=b" and the twin "[SERVER]" section are dropped, and the twin's other key Tail joins
    // the first [Server]. With a null fileText the file's text is not checked.
    struct {
        const char* name;
        std::function<void(TMemIniFile&)> act;
        const char* domains;  // what reading gives afterwards, in memory and after a reload; null: missing
        const char* fileText;
    } cases[] = {
        {"read", [](TMemIniFile&) {}, "a", nullptr},
        {"write", [](TMemIniFile& ini) { ini.WriteString("server", "DOMAINS", "new"); }, "new",
         "[Server]\r\nDomains=new\r\nOther=x\r\nTail=t\r\n\r\n[Log]\r\nFileName=f\r\n"},
    };
    for (const auto& c : cases) {
        std::string path = dir.Write("twins.ini", text);
        TMemIniFile ini(path);
        c.act(ini);
        ini.UpdateFile();
        TMemIniFile reread(path);
        for (const TMemIniFile* i : {&ini, &reread}) {
            EXPECT_EQ(i->ValueExists("Server", "Domains"), c.domains != nullptr) << c.name;
            EXPECT_EQ(i->ReadString("Server", "Domains", "(none)"), c.domains ? c.domains : "(none)") << c.name;
        }
        if (c.fileText) {
            EXPECT_EQ(dir.Read("twins.ini"), c.fileText) << c.name;
        }
    }
}

TEST_F(IniFile, ContentIsLoadedOnceAndLaterWritesBySomeoneElseAreNotSeen) {
    std::string path = dir.Write("host.ini", "[S]\r\nK=1\r\n");
    TMemIniFile ini(path);
    // The file is replaced after the constructor has loaded it; the object still holds K=1.
    dir.Write("host.ini", "[S]\r\nK=2\r\n");
    EXPECT_EQ(ini.ReadInteger("S", "K", 0), 1);
}

TEST_F(IniFile, UpdateCreatesTheFolderAndReplacesTheFileWhole) {
    std::string path = dir.File("a/b/host.ini");
    TMemIniFile ini(path);
    ini.WriteString("Server", "Domains", "x");
    ini.UpdateFile();
    EXPECT_EQ(dir.Read("a/b/host.ini"), "[Server]\r\nDomains=x\r\n");
    // No temporary file stays behind.
    int files = 0;
    // Exactly one entry in the folder means the write left no temporary file behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.File("a/b"))) (void)e, ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(IniFile, FailedWriteRaisesAndKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    std::string path = dir.Write("ro/host.ini", "[S]\r\nK=old\r\n");
    // With the folder at mode 0500 the file cannot be replaced. UpdateFile raises, the old file
    // stays as it was, and the new value stays in memory.
    chmod(dir.File("ro").c_str(), 0500);
    TMemIniFile ini(path);
    ini.WriteString("S", "K", "new");
    EXPECT_THROW(ini.UpdateFile(), EIniFileError);
    EXPECT_EQ(dir.Read("ro/host.ini"), "[S]\r\nK=old\r\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "new");
}

// When a file exists but could not be loaded (too large, a folder, or no read permission),
// ReadFailed is set with a reason and UpdateFile raises. This way a file whose content was never
// read is not overwritten with only the values written since.
TEST_F(IniFile, AFileThatIsThereButCannotBeReadIsNeverReplaced) {
    struct {
        const char* name;
        std::function<void(const std::string&)> place;
        bool readFailed;
    } cases[] = {
        {"missing", [](const std::string&) {}, false},
        {"at the size limit",
         [this](const std::string& f) {
             std::string text = "[Other]\r\nKeep=1\r\n";
             // The file fills exactly MaxIniFileBytes, which still loads; the next case is one
             // byte longer and fails.
             dir.Write(ExtractFileName(f), text + std::string(MaxIniFileBytes - text.size(), ';'));
         },
         false},
        {"over the size limit",
         [this](const std::string& f) {
             std::string text = "[Other]\r\nKeep=1\r\n";
             dir.Write(ExtractFileName(f), text + std::string(MaxIniFileBytes + 1 - text.size(), ';'));
         },
         true},
        {"folder in its place", [](const std::string& f) { std::filesystem::create_directories(f + "/sub"); }, true},
        {"no read permission",
         [this](const std::string& f) {
             dir.Write(ExtractFileName(f), "[Other]\r\nKeep=1\r\n");
             chmod(f.c_str(), 0200);
         },
         true},
    };
    for (const auto& c : cases) {
        if (geteuid() == 0 && std::string(c.name) == "no read permission") continue;  // root reads it anyway
        std::string path = dir.File(std::string(c.name) + ".ini");
        c.place(path);
        TMemIniFile ini(path);
        EXPECT_EQ(ini.ReadFailed(), c.readFailed) << c.name;
        EXPECT_EQ(ini.ReadError().empty(), !c.readFailed) << c.name;
        // Only the file at the size limit had its [Other] section loaded. The missing file has no
        // sections, and the failed reads keep nothing.
        EXPECT_EQ(ini.SectionExists("Other"), std::string(c.name) == "at the size limit") << c.name;
        ini.WriteString("S", "K", "v");
        if (c.readFailed) {
            EXPECT_THROW(ini.UpdateFile(), EIniFileError) << c.name;
        } else {
            ini.UpdateFile();
            EXPECT_TRUE(FileExists(path)) << c.name;
        }
    }
    EXPECT_TRUE(DirectoryExists(dir.File("folder in its place.ini/sub")));
    // The file that was too large is left untouched, still one byte over the limit.
    EXPECT_EQ(dir.Read("over the size limit.ini").size(), MaxIniFileBytes + 1);
    if (geteuid() != 0) {
        chmod(dir.File("no read permission.ini").c_str(), 0600);
        EXPECT_EQ(dir.Read("no read permission.ini"), "[Other]\r\nKeep=1\r\n");
    }
}

// The settings hold the trusted list: they are the user's alone, and never written where
// another user could swap the file for one of theirs.
TEST_F(IniFile, SettingsAreTheUsersAloneAndStayOutOfFoldersOthersCanReplace) {
    const std::string path = dir.Write("own/host.ini", "[S]\r\nK=old\r\n");
    chmod(path.c_str(), 0644);
    // A umask of 0 together with the old mode 0644 would leave the file readable by others if the
    // writer did not set its mode itself.
    const mode_t saved = umask(0);
    TMemIniFile ini(path);
    ini.WriteString("S", "K", "new");
    ini.UpdateFile();
    umask(saved);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    struct {
        const char* folder;
        std::function<bool(const std::string&)> share;  // false: cannot (not root)
    } cases[] = {
        {"open", [](const std::string& d) { return chmod(d.c_str(), 0777) == 0; }},
        {"others", [](const std::string& d) { return GiveToAnotherUser(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string file = dir.Write(std::string(c.folder) + "/host.ini", "[S]\r\nK=old\r\n");
        // Only root can give a folder to another user. The test prints a skip line and goes on
        // with the next case instead of using GTEST_SKIP, so the "open" case still runs.
        if (!c.share(dir.File(c.folder))) {
            std::cout << "[ SKIPPED  ] " << c.folder << ": needs root to make a folder of another user\n";
            continue;
        }
        TMemIniFile shared(file);
        shared.WriteString("S", "K", "new");
        // The write is refused, the old content stays, and the single entry in the folder shows
        // that no temporary file is left.
        EXPECT_THROW(shared.UpdateFile(), EIniFileError);
        EXPECT_EQ(dir.Read(std::string(c.folder) + "/host.ini"), "[S]\r\nK=old\r\n");
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.File(c.folder))) (void)e, ++files;
        EXPECT_EQ(files, 1);
    }
}

TEST_F(IniFile, FolderThatCannotBeCreatedRaises) {
    dir.Write("file", "x");
    // ForceDirectories cannot create "file/sub" because a file is in the way, so UpdateFile raises
    // EIniFileError.
    TMemIniFile ini(dir.File("file/sub/host.ini"));  // a file stands where a folder should be
    ini.WriteString("S", "K", "v");
    EXPECT_THROW(ini.UpdateFile(), EIniFileError);
}

}  // namespace
