// What the settings and the trust question write into the host log.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "log/LogRecords.h"
#include "log/U_LogFile.h"
#include "platform/Files.h"
#include "settings/U_Settings.h"
#include "support/SystemErrorText.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"

namespace {

// The system's error when a folder is opened as a file (windows.h stays out: its DeleteFile
// macro would rename the platform's).
#ifdef _WIN32
constexpr int FolderAsFile = 5;  // ERROR_ACCESS_DENIED
#else
constexpr int FolderAsFile = EISDIR;
#endif

// Points the host log at host.log in the temp folder, so each test can parse exactly the records
// its own actions wrote.
class SettingsLog : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessAppData();
        Ini = TKXPluginLogerBase::GetIniFileName();
        ForceDirectories(ExtractFileDir(Ini));
        // The ini must exist before InitHostLog, since the log takes its file name from the [Log]
        // FileName value written here.
        WriteFileAtomic(Ini, "[Log]\r\nFileName=" + Dir.File("host.log") + "\r\n");
        InitHostLog();
    }
    void TearDown() override {
        // This also runs after a test has called Finish, so the log is then finished a second
        // time.
        FinishHostLog();
        DeleteFile(Ini);
    }
    // The records of the run, each with its head and body.
    TLogFileParts Finish() {
        // Finishing first appends the "LOG FINISH!" record, which is why every record count below
        // is one more than the entries a test makes.
        FinishHostLog();
        TLogFileParts parts = ParseLogFile(Dir.Read("host.log"));
        // This is EXPECT, not ASSERT, so the parts are still returned; the caller's size check
        // then stops the test.
        EXPECT_TRUE(parts.Valid) << parts.Error;
        return parts;
    }
    TTempDir Dir;
    std::string Ini;
};

TEST_F(SettingsLog, CurrentSettingsAreOneEntryWithTheSettingsAsDetail) {
    THostSettings settings(Dir.File("settings.ini"));
    settings.Load();
    settings.LogCurrentSettings();
    settings.Server().SetDomains("a.example;b.example");
    settings.SetLogFileName("%Temp%\\x.log");
    settings.LogCurrentSettings();
    TLogFileParts parts = Finish();
    ASSERT_EQ(parts.Records.size(), 3u);  // two entries and "LOG FINISH!"
    EXPECT_NE(parts.Records[0].find("[DataID: Message][ObjectInfo: Object=\"THostSettings(0x"), std::string::npos);
    // These are the defaults: no domains, no log file name. The "Log File Name" line appears only
    // once a name is set, as the second entry shows.
    const std::string defaults =
        " HTTP Port: 11754\r\n HTTPS Port: 11755\r\n Domains: \r\n Idle time: 300 сек.\r\n"
        " Proxy Monitor: True: \r\n";
    // The number after "#1\" is the detail's length as std::string::size counts it, so any change
    // to the wording changes it too.
    EXPECT_EQ(parts.Bodies[0],
              "Value: Current settings\r\nParams:#1\\" + std::to_string(defaults.size()) + "\r\n" + defaults);
    EXPECT_NE(parts.Bodies[1].find(" Domains: a.example;b.example\r\n"), std::string::npos);
    EXPECT_NE(parts.Bodies[1].find(" Proxy Monitor: True\r\n Log File Name: %Temp%\\x.log: \r\n"), std::string::npos);
}

TEST_F(SettingsLog, ASettingsFileThatCannotBeReadIsReportedAndNeverReplaced) {
    // A folder in the file's place cannot be read even by root.
    const std::string path = Dir.File("settings.ini");
    // Writing a file under settings.ini makes settings.ini a folder.
    Dir.Write("settings.ini/kept", "x");
    THostSettings settings(path);
    settings.Load();
    EXPECT_EQ(settings.IdleTime(), 300);
    EXPECT_EQ(settings.Server_RPC().Port(), 11754);
    settings.Save(sgAll);  // nothing differs from the defaults: nothing to write, nothing refused
    settings.SetIdleTime(5);
    // Once the read has failed, every later save that has something to write is refused, whatever
    // groups it names.
    EXPECT_THROW(settings.Save(sgAll), EIniFileError);
    EXPECT_THROW(settings.Save(sgHost), EIniFileError);
    EXPECT_TRUE(DirectoryExists(path));
    EXPECT_EQ(Dir.Read("settings.ini/kept"), "x");
    // A refused save keeps the value in memory.
    EXPECT_EQ(settings.IdleTime(), 5);

    TLogFileParts parts = Finish();
    ASSERT_EQ(parts.Records.size(), 4u);  // the read failure, two refused saves, "LOG FINISH!"
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(parts.Records[i].find("[DataID: Error]"), std::string::npos) << i;
    EXPECT_EQ(parts.Bodies[0].find("Value: Settings file cannot be read: " + path + "\r\n"), 0u);
    EXPECT_NE(parts.Bodies[0].find(" " + SystemErrorText(FolderAsFile) + ": \r\n"), std::string::npos)
        << parts.Bodies[0];
    EXPECT_EQ(parts.Bodies[1].find("Value: Settings not saved: the settings file could not be read at start\r\n"), 0u);
    EXPECT_NE(parts.Bodies[1].find(" " + path + ": \r\n"), std::string::npos);
    EXPECT_EQ(parts.Bodies[2], parts.Bodies[1]);
}

TEST_F(SettingsLog, TheAnswerToTheTrustQuestionIsLogged) {
    TDomainListPlus list;
    bool answer = true;
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) { return answer; });
    // The Yes names the domain with the port the page used, site.example:8443.
    EXPECT_TRUE(list.CheckDomain("https://site.example:8443", ""));
    answer = false;
    // With no origin the referer is asked about, and the logged domain drops its path.
    EXPECT_FALSE(list.CheckDomain("", "http://other.example/page"));
    // The earlier Yes trusts site.example on every port, so this portless origin passes without a
    // question or a record.
    EXPECT_TRUE(list.CheckDomain("https://site.example", ""));  // trusted now: nothing to log
    TLogFileParts parts = Finish();
    ASSERT_EQ(parts.Records.size(), 3u);
    EXPECT_NE(parts.Records[0].find("[TraceID: TDomainListPlus(0x"), std::string::npos);
    EXPECT_EQ(parts.Bodies[0], "Value: Trusted domain ADDED: site.example:8443\r\n");
    EXPECT_EQ(parts.Bodies[1], "Value: Trusted domain CANCELED: other.example\r\n");
    // A refusal is a warning, which the log writes as a message entry.
    EXPECT_NE(parts.Records[1].find("[DataID: Message]"), std::string::npos);
}

TEST_F(SettingsLog, AValueThatIsNoWebOriginIsRefusedWithTheReason) {
    TDomainListPlus list;
    list.SetOnConfirmDomain([](const std::string&, const std::string&) { return true; });
    EXPECT_FALSE(list.CheckDomain("https://a\r\n.example:8443", ""));
    // The blank referer is refused even though the origin is well formed; the quotes in the body
    // show the two blanks.
    EXPECT_FALSE(list.CheckDomain("https://site.example", "  "));
    EXPECT_FALSE(list.CheckDomain("null", ""));
    EXPECT_FALSE(list.CheckDomain("", "https://bank.example:x@evil.example/"));
    EXPECT_FALSE(list.CheckDomain("http://kexo-plugin.localhost:8080", ""));
    TLogFileParts parts = Finish();
    // There are five refusals plus the finish record, and none of them puts a question.
    ASSERT_EQ(parts.Records.size(), 6u);
    // Control characters are shown by their codes, and the quotes show where blanks end.
    EXPECT_EQ(parts.Bodies[0],
              "Value: Trusted domain REFUSED, control character: \"https://a\\x0D\\x0A.example:8443\"\r\n");
    EXPECT_EQ(parts.Bodies[1], "Value: Trusted domain REFUSED, not a web origin: \"  \"\r\n");
    EXPECT_EQ(parts.Bodies[2], "Value: Trusted domain REFUSED, not a web origin: \"null\"\r\n");
    EXPECT_EQ(parts.Bodies[3],
              "Value: Trusted domain REFUSED, user name in the address: \"https://bank.example:x@evil.example/\"\r\n");
    EXPECT_EQ(parts.Bodies[4],
              "Value: Trusted domain REFUSED, the host's own name on another port: "
              "\"http://kexo-plugin.localhost:8080\"\r\n");
    for (size_t i = 0; i < 5; ++i) EXPECT_NE(parts.Records[i].find("[DataID: Message]"), std::string::npos) << i;
}

TEST_F(SettingsLog, ARequestOfADomainRefusedEarlierIsLoggedAndNotAsked) {
    TDomainListPlus list;
    int questions = 0;
    // The comma operator counts the question, then answers No.
    list.SetOnConfirmDomain([&](const std::string&, const std::string&) { return ++questions, false; });
    EXPECT_FALSE(list.CheckDomain("https://site.example:8443", ""));
    // Another path on the same domain is refused from memory. The log records why, and `questions`
    // stays at 1.
    EXPECT_FALSE(list.CheckDomain("", "https://site.example:8443/page"));
    EXPECT_EQ(questions, 1);
    TLogFileParts parts = Finish();
    ASSERT_EQ(parts.Records.size(), 3u);
    EXPECT_EQ(parts.Bodies[0], "Value: Trusted domain CANCELED: site.example:8443\r\n");
    EXPECT_EQ(parts.Bodies[1], "Value: Trusted domain REFUSED, refused by the user earlier: \"site.example:8443\"\r\n");
    EXPECT_NE(parts.Records[1].find("[DataID: Message]"), std::string::npos);
}

}  // namespace
