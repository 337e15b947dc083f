/*
 * Tests the host log end to end. SetUp points TEMP at a temporary folder, so the error log lands
 * there, and takes the ini name. Configure writes a [Log] FileName into that ini, and StartRun
 * begins a run. HostLog, HostLogException and the system layer's SystemLog then add entries. The
 * finished file is split by ParseLogFile into header and records, and compared after
 * NormalizeLogText, which stands [TIME], 0xTHREAD and 0xADDR in for time stamps, thread ids and
 * addresses. TearDown finishes the run and deletes the ini, so every test starts with no
 * configuration.
 */
#include "log/U_LogFile.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogRecords.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"
#include "system/KXSysTools_v20_2.h"
#include "system/U_SystemLog.h"

namespace {

// Empty classes whose class names appear as the TraceID and ObjectInfo sender of records.
class TPluginHost : public TObject {};
class ThttpThread : public TObject {};
class TRegMonitor : public TObject {};

// Counts how often its name is asked for: a log that is off must not build any text.
class TSpySender : public TObject {
public:
    // ClassName is const, which is why the counter is mutable. It is atomic because this file also
    // logs from several threads.
    std::string ClassName() const override {
        ++Asked;
        return "TSpySender";
    }
    mutable std::atomic<int> Asked{0};
};

// A class of the program's own Exception family, so that its class name shows up in the "Exception
// EOwnError:" text of an entry.
class EOwnError : public Exception {
public:
    using Exception::Exception;
};

// Each test is one run of the host: configure, start the log, report, finish.
class HostLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessAppData();
        Env.Set("TEMP", Temp.Path());
        Ini = TKXPluginLogerBase::GetIniFileName();
    }
    // Finishing here closes a run that a test left open, even one stopped early by a failed
    // ASSERT, before the ini goes away.
    void TearDown() override {
        FinishHostLog();
        DeleteFile(Ini);
    }
    // The ini's folder may not exist yet in a fresh per-user location, so it is created first. The
    // file uses CR LF line ends.
    void Configure(const std::string& logFileName) {
        ForceDirectories(ExtractFileDir(Ini));
        WriteFileAtomic(Ini, "[Log]\r\nFileName=" + logFileName + "\r\n");
    }
    // A new run: the log object of process start, with short pauses between attempts.
    void StartRun() {
        InitHostLog();
        ASSERT_NE(GetHostLog(), nullptr);
        GetHostLog()->Tracer()->SetRetryDelay(1);
    }
    // With no name given, this reads the configured host.log inside Dir.
    TLogFileParts Read(const std::string& name = "host.log") { return ParseLogFile(Dir.Read(name)); }
    // The error log sits under TEMP, which SetUp redirected to Temp.
    std::string ErrorLog() { return Temp.Read("Kexo/TPluginICTracer/Error.log"); }

    TEnvGuard Env;
    TTempDir Dir, Temp;
    std::string Ini;
};

// Sizes after ObjectInfo count the body bytes. "Value: Processing command...\r\n" is 7 + 21 + 2 =
// 30. The second record is 14 + 13 + 8 = 35: its value line, its "Params:#1\8" line, and the
// 8-byte " abc: \r\n" line.
TEST_F(HostLogTest, RecordsMatchTheDocumentedExamples) {
    Configure(Dir.File("host.log"));
    StartRun();
    TPluginHost host;
    ThttpThread http;
    HostLog(&host, "Processing command...");
    HostLog(&http, "Data:", lkInfo, "abc");
    FinishHostLog();

    const std::string documented =
        "[2024.05.06 07:08:09:123][TraceID: TPluginHost(0x1F3A0)][ThreadID: 0x1A2C][DataID: Message]"
        "[ObjectInfo: Object=\"TPluginHost(0x1F3A0)\"]30\r\n"
        "Value: Processing command...\r\n"
        "\r\n"
        "[2024.05.06 07:08:09:200][TraceID: ThttpThread(0x2B410)][ThreadID: 0x0F54][DataID: Message]"
        "[ObjectInfo: Object=\"ThttpThread(0x2B410)\"]35\r\n"
        "Value: Data:\r\n"
        "Params:#1\\8\r\n"
        " abc: \r\n"
        "\r\n"
        "[2024.05.06 09:00:00:001][ThreadID: 0x1A2C][DataID: Message][ObjectInfo: ]20\r\n"
        "Value: LOG FINISH!\r\n"
        "\r\n";
    const std::string file = Dir.Read("host.log");
    EXPECT_EQ(NormalizeLogText(RecordsText(file)), NormalizeLogText(documented));
    // Only the records follow the byte order mark and the header record.
    TLogFileParts parts = ParseLogFile(file);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    EXPECT_EQ(file, "\xEF\xBB\xBF" + parts.HeaderLine + "\r\n" + parts.HeaderText + RecordsText(file));
}

// Only one entry is written and the run is left open, so the header is checked before
// FinishHostLog adds the closing record.
TEST_F(HostLogTest, TheHeaderRecordDescribesProgramAndMachine) {
    Configure(Dir.File("host.log"));
    StartRun();
    HostLog(nullptr, "first");
    TLogFileParts parts = Read();
    ASSERT_TRUE(parts.Valid) << parts.Error;

    const std::string exe = ExeFileName();
    const std::string expected =
        "KexoPluginTracer:\r\n"
        "  LogType:      KexoPluginTracer\r\n"
        "  Full name:    " +
        exe +
        "\r\n"
        "  Version:      " +
        GetFileVersion(exe) +
        "\r\n"
        "  Build time:   " +
        FormatDateTime("yyyy.mm.dd hh:nn:ss", FileDate(exe)) +
        "\r\n"
        "  ID:           " +
        std::to_string(ProgramModuleHandle()) +
        "\r\n"
        "  Host Name:    " +
        ComputerName() +
        "\r\n"
        "  OS Version:   " +
        OSDescription() + "\r\n";
    EXPECT_EQ(parts.HeaderText, expected);
    // The first 25 characters of the header line are its bracketed time stamp. The rest names the
    // header and gives the byte size of the header text.
    EXPECT_EQ(parts.HeaderLine.substr(25), "VersionInfo\\" + std::to_string(expected.size()));
    ASSERT_EQ(parts.Records.size(), 1u);
}

// Only lkError gives an Error entry and only lkNone gives no entry. Every other value, including
// the unnamed 6 and 255, gives a Message entry.
TEST_F(HostLogTest, KindSelectsErrorMessageOrNothing) {
    Configure(Dir.File("host.log"));
    StartRun();
    struct Case {
        int Kind;
        const char* DataID;  // nullptr: no entry
    } cases[] = {{lkError, "Error"}, {lkWarning, "Message"}, {lkInfo, "Message"}, {lkDetail, "Message"},
                 {lkNone, nullptr},  {lkCleanup, "Message"}, {6, "Message"},      {255, "Message"}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string text = "kind " + std::to_string(c.Kind);
        HostLog(nullptr, text, static_cast<TLogKind>(c.Kind));
        if (c.DataID) {
            // The size is the text plus 9 bytes: 7 for "Value: " and 2 for CR LF. For example,
            // "kind 255" (8 bytes) gives 17.
            expected.push_back(NormalizeLogText(TICTracer::FormatTime(Now())) +
                               "[ThreadID: 0xTHREAD][DataID: " + c.DataID + "][ObjectInfo: ]" +
                               std::to_string(text.size() + 9) + "\r\nValue: " + text + "\r\n\r\n");
        }
    }
    TLogFileParts parts = Read();
    ASSERT_TRUE(parts.Valid) << parts.Error;
    ASSERT_EQ(parts.Records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(NormalizeLogText(parts.Records[i]), expected[i]);
}

// A text of several lines becomes "Value:#0\<size>" with the size of the raw text:
// "line1\r\nline2" is 12. Each detail line is indented by one space and the last one ends in ": ".
// So " d: \r\n" is 6 and " d1\r\n d2: \r\n" is 12.
TEST_F(HostLogTest, TextAndDetailEdgeCases) {
    Configure(Dir.File("host.log"));
    StartRun();
    struct Case {
        const char* Label;
        const char* Text;
        const char* Detail;
        const char* Body;
    } cases[] = {
        {"empty text and detail", "", "", ""},
        {"text of several lines", "line1\r\nline2", "", "Value:#0\\12\r\nline1\r\nline2\r\n"},
        {"detail only", "", "d", "Params:#1\\6\r\n d: \r\n"},
        {"detail of several lines", "t", "d1\r\nd2", "Value: t\r\nParams:#1\\12\r\n d1\r\n d2: \r\n"},
    };
    for (const auto& c : cases) HostLog(nullptr, c.Text, lkInfo, c.Detail);
    TLogFileParts parts = Read();
    ASSERT_TRUE(parts.Valid) << parts.Error;
    ASSERT_EQ(parts.Records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Label);
        EXPECT_EQ(parts.Bodies[i], cases[i].Body);
    }
    // A record without a body is the head line alone: no size, no empty line.
    EXPECT_EQ(NormalizeLogText(parts.Records[0]), "[TIME][ThreadID: 0xTHREAD][DataID: Message][ObjectInfo: ]\r\n");
}

// The context is followed by ": " only when it is not empty. After that comes "Exception", the
// exception's class name and its message. Entries made from an exception are Error entries.
TEST_F(HostLogTest, ExceptionsBecomeErrorEntries) {
    Configure(Dir.File("host.log"));
    StartRun();
    TPluginHost host;
    HostLogException(&host, "Start", EOwnError("port in use"));
    HostLogException(nullptr, "", std::runtime_error("bad"));
    TLogFileParts parts = Read();
    ASSERT_TRUE(parts.Valid) << parts.Error;
    ASSERT_EQ(parts.Records.size(), 2u);
    EXPECT_NE(parts.Records[0].find("[DataID: Error]"), std::string::npos);
    EXPECT_EQ(parts.Bodies[0], "Value: Start: Exception EOwnError: port in use\r\n");
    EXPECT_EQ(parts.Bodies[1], "Value: Exception runtime_error: bad\r\n");
}

// The system layer below reports through its hook; the log object installs it, and each
// report becomes an entry as HostLog writes it: its kind, its sender, its detail.
TEST_F(HostLogTest, TheSystemLayersReportsBecomeEntriesOfTheirSender) {
    Configure(Dir.File("host.log"));
    SetSystemLogHook(nullptr);  // the run's own log object must install it
    StartRun();
    const TRegMonitor monitor;
    // Addresses of the sender are normalised to 0xADDR, so one expected head serves every report
    // of the monitor.
    const std::string withSender = "[TraceID: TRegMonitor(0xADDR)][ThreadID: 0xTHREAD]";
    const std::string senderInfo = "[ObjectInfo: Object=\"TRegMonitor(0xADDR)\"]";
    const std::string detail = "HKCU\\Software\\Watched\\";
    const struct {
        const char* label;
        std::function<void()> report;
        std::string head;  // between the time stamp and the size
        std::string body;
    } cases[] = {
        {"message with a sender and a detail",
         [&] { SystemLog(&monitor, "Starting registry monitor...", slkInfo, detail); },
         withSender + "[DataID: Message]" + senderInfo,
         "Value: Starting registry monitor...\r\nParams:#1\\" + std::to_string(detail.size() + 5) + "\r\n " + detail +
             ": \r\n"},
        {"error with a sender", [&] { SystemLog(&monitor, "Error attaching registry monitor!", slkError); },
         withSender + "[DataID: Error]" + senderInfo, "Value: Error attaching registry monitor!\r\n"},
        {"error without a sender", [] { SystemLog(nullptr, "Can not open registry!", slkError); },
         "[ThreadID: 0xTHREAD][DataID: Error][ObjectInfo: ]", "Value: Can not open registry!\r\n"},
        {"message without a sender", [] { SystemLog(nullptr, "Registry monitor stopped."); },
         "[ThreadID: 0xTHREAD][DataID: Message][ObjectInfo: ]", "Value: Registry monitor stopped.\r\n"},
        {"exception", [&] { SystemLogException(&monitor, "Registry monitor thread", std::runtime_error("gone")); },
         withSender + "[DataID: Error]" + senderInfo,
         "Value: Registry monitor thread: Exception runtime_error: gone\r\n"},
    };
    for (const auto& c : cases) c.report();
    TLogFileParts parts = Read();
    ASSERT_TRUE(parts.Valid) << parts.Error;
    ASSERT_EQ(parts.Records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(NormalizeLogText(parts.Records[i]),
                  "[TIME]" + cases[i].head + std::to_string(cases[i].body.size()) + "\r\n" + cases[i].body + "\r\n");
    }
}

// A sender that is never asked for its class name proves that, with no file name, neither HostLog
// nor HostLogException builds any text.
TEST_F(HostLogTest, WithoutAConfiguredFileNothingIsBuiltOrWritten) {
    struct Case {
        const char* Label;
        const char* Ini;  // nullptr: no ini file
    } cases[] = {{"no ini file", nullptr}, {"empty name", "[Log]\r\nFileName=\r\n"}, {"no key", "[Log]\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // Each case starts from no ini and finishes its run, so the next StartRun reads only that
        // case's configuration.
        DeleteFile(Ini);
        if (c.Ini) {
            ForceDirectories(ExtractFileDir(Ini));
            WriteFileAtomic(Ini, c.Ini);
        }
        StartRun();
        TSpySender spy;
        HostLog(&spy, "text", lkError, "detail");
        HostLogException(&spy, "ctx", std::runtime_error("e"));
        EXPECT_EQ(spy.Asked.load(), 0);
        EXPECT_FALSE(GetHostLog()->IsActive());
        FinishHostLog();
    }
}

// An absent file, or one holding just the byte order mark, is used as configured. Any other
// content, even one byte or two bytes of a partial mark, sends the run to host_1.log and leaves
// the old file untouched.
TEST_F(HostLogTest, ARunNeverAppendsToTheFileOfAnEarlierRun) {
    struct Case {
        const char* Label;
        const char* Existing;  // nullptr: absent
        const char* Written;
    } cases[] = {
        {"absent", nullptr, "host.log"},
        {"byte order mark only", "\xEF\xBB\xBF", "host.log"},
        {"one byte", "x", "host_1.log"},
        {"two bytes", "\xEF\xBB", "host_1.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        TTempDir dir;
        if (c.Existing) dir.Write("host.log", c.Existing);
        Configure(dir.File("host.log"));
        StartRun();
        HostLog(nullptr, "run");
        // TracerFileName reports the configured name even when the run wrote to a numbered file.
        EXPECT_EQ(GetHostLog()->TracerFileName(), dir.File("host.log"));  // the configured name
        FinishHostLog();
        TLogFileParts parts = ParseLogFile(dir.Read(c.Written));
        ASSERT_TRUE(parts.Valid) << parts.Error;
        // Two records: the run's own entry and the closing LOG FINISH entry.
        EXPECT_EQ(parts.Records.size(), 2u);
        if (c.Existing && std::string(c.Written) != "host.log") {
            EXPECT_EQ(dir.Read("host.log"), c.Existing);
        }
    }
    // Three runs on one configured name give three files.
    TTempDir dir;
    Configure(dir.File("host.log"));
    // Each finished run leaves its file non-empty, so the next run moves on to the next free
    // number: host.log, host_1.log, host_2.log.
    for (int run = 0; run < 3; ++run) {
        StartRun();
        HostLog(nullptr, "run " + std::to_string(run));
        FinishHostLog();
    }
    for (const char* name : {"host.log", "host_1.log", "host_2.log"}) {
        TLogFileParts parts = ParseLogFile(dir.Read(name));
        ASSERT_TRUE(parts.Valid) << name << ": " << parts.Error;
        EXPECT_EQ(parts.Records.size(), 2u) << name;
    }
}

TEST_F(HostLogTest, APathVariableInTheConfiguredNameIsExpanded) {
    // %Temp% resolves to the folder SetUp put in TEMP. The backslashes in the configured name
    // still reach Temp's logs/host.log.
    Configure("%Temp%\\logs\\host.log");
    StartRun();
    HostLog(nullptr, "x");
    EXPECT_EQ(GetHostLog()->TracerFileName(), Temp.File("logs/host.log"));
    EXPECT_TRUE(ParseLogFile(Temp.Read("logs/host.log")).Valid);
}

// A plain file named blocker makes creating blocker/sub impossible, so the first write fails.
TEST_F(HostLogTest, AFileThatCannotBeWrittenSwitchesTheLogOffQuietly) {
    Dir.Write("blocker", "file");
    Configure(Dir.File("blocker/sub/host.log"));
    StartRun();
    EXPECT_NO_THROW(HostLog(nullptr, "lost"));
    EXPECT_FALSE(GetHostLog()->IsActive());
    // Once the log is off, later entries of any kind are dropped without another error line. The
    // error log must therefore hold exactly one line.
    HostLog(nullptr, "dropped");
    HostLog(nullptr, "dropped", lkError);
    FinishHostLog();
    const std::string errors = ErrorLog();
    std::vector<std::string> lines = SplitLines(errors);
    ASSERT_EQ(lines.size(), 1u) << errors;
    EXPECT_NE(
        lines[0].find("]->Error write to file \"" + Dir.File("blocker/sub/host.log") + "\" : Error create directory"),
        std::string::npos)
        << lines[0];
}

#ifndef _WIN32
// Linux only, these two: symbolic links, folder modes, owners and the umask.
// Another local user who gets to a shared folder first plants links there, so that the
// host appends its entries to a file of the user's (authorized_keys, say). The log never
// writes through such a link nor into a folder another user can replace, and says why in
// the error log.
TEST_F(HostLogTest, APlantedLinkIsNeverWrittenThroughAndTheRefusalIsInTheErrorLog) {
    // Cases that hand a file to another user can only be planted by root. Plant returns false when
    // any step fails.
    struct Case {
        const char* Label;
        bool NeedsRoot;
        // Plants in `dir` what the log at dir/shared/logs/host.log meets; `victim` is the
        // user's folder that holds authorized_keys.
        std::function<bool(const TTempDir& dir, const std::string& victim)> Plant;
        const char* Why;  // in the error log's line
    } cases[] = {
        {"link as the log file, to a missing file", false,
         [](const TTempDir& d, const std::string& v) {
             // The log file itself is a link into the victim folder, pointing at an
             // authorized_keys that does not exist.
             return ForceDirectories(d.File("shared/logs")) &&
                    symlink((v + "/authorized_keys").c_str(), d.File("shared/logs/host.log").c_str()) == 0;
         },
         "a symbolic link is never followed"},
        {"link as the log file, to an empty file", false,
         [](const TTempDir& d, const std::string& v) {
             d.Write("victim/authorized_keys", "");
             return ForceDirectories(d.File("shared/logs")) &&
                    symlink((v + "/authorized_keys").c_str(), d.File("shared/logs/host.log").c_str()) == 0;
         },
         "a symbolic link is never followed"},
        {"link as the log folder, in a folder everybody can write", false,
         [](const TTempDir& d, const std::string& v) {
             // Mode 0777 lets any user replace the shared folder's entries, such as the logs link.
             return ForceDirectories(d.File("shared")) && chmod(d.File("shared").c_str(), 0777) == 0 &&
                    symlink(v.c_str(), d.File("shared/logs").c_str()) == 0;
         },
         "can be written by other users"},
        {"link as the log folder, in a folder of another user", true,
         [](const TTempDir& d, const std::string& v) {
             return ForceDirectories(d.File("shared")) && symlink(v.c_str(), d.File("shared/logs").c_str()) == 0 &&
                    GiveToAnotherUser(d.File("shared"));
         },
         "belongs to another user"},
        {"link of another user as the log folder", true,
         [](const TTempDir& d, const std::string& v) {
             return ForceDirectories(d.File("shared")) && symlink(v.c_str(), d.File("shared/logs").c_str()) == 0 &&
                    GiveToAnotherUser(d.File("shared/logs"));
         },
         "Link \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        TTempDir dir;
        ASSERT_TRUE(ForceDirectories(dir.File("victim")));
        if (!c.Plant(dir, dir.File("victim"))) {
            // A failed plant is acceptable only for a root-only case run without root. Such a case
            // is reported and skipped.
            ASSERT_TRUE(c.NeedsRoot && geteuid() != 0) << "could not plant";
            std::cout << "[ SKIPPED  ] " << c.Label << ": needs root to make files of another user\n";
            continue;
        }
        const std::string before = dir.Read("victim/authorized_keys");
        // The error log is cleared so that only this case's refusal is counted.
        DeleteFile(Temp.File("Kexo/TPluginICTracer/Error.log"));
        Configure(dir.File("shared/logs/host.log"));
        StartRun();
        HostLog(nullptr, "ssh-ed25519 AAAA attacker");
        EXPECT_FALSE(GetHostLog()->IsActive());
        FinishHostLog();
        EXPECT_EQ(dir.Read("victim/authorized_keys"), before);
        // Nothing may be created in the victim folder through a linked logs folder either.
        EXPECT_FALSE(FileExists(dir.File("victim/host.log")));
        const std::string errors = ErrorLog();
        std::vector<std::string> lines = SplitLines(errors);
        EXPECT_EQ(lines.size(), 1u) << errors;
        // Checking the line's text needs exactly one line, so a wrong count ends the case here.
        if (lines.size() != 1) continue;
        EXPECT_NE(lines[0].find("]->Error write to file \"" + dir.File("shared/logs/host.log") + "\" : "),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find(c.Why), std::string::npos) << lines[0];
    }
}

TEST_F(HostLogTest, TheLogAndTheErrorLogAreTheUsersAloneWhateverTheUmask) {
    // With umask 0, created files would otherwise take whatever mode the creating call asks for.
    // The expected 0700 folders and 0600 files must come from the log code itself.
    const mode_t saved = umask(0);
    Configure(Dir.File("logs/host.log"));
    StartRun();
    HostLog(nullptr, "command body");
    FinishHostLog();
    // A second run whose file cannot be written leaves its line in the error log.
    Dir.Write("blocker", "file");
    Configure(Dir.File("blocker/sub/host.log"));
    StartRun();
    HostLog(nullptr, "lost");
    FinishHostLog();
    // The umask is restored before the modes are read, so the process's later file creation is
    // back to normal.
    umask(saved);
    auto mode = [](const std::string& path) {
        struct stat st {};
        // A path that cannot be stat'ed gives 07777, which matches none of the expected modes.
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode(Dir.File("logs")), 0700u);
    EXPECT_EQ(mode(Dir.File("logs/host.log")), 0600u);
    EXPECT_EQ(mode(Temp.File("Kexo/TPluginICTracer")), 0700u);
    EXPECT_EQ(mode(Temp.File("Kexo/TPluginICTracer/Error.log")), 0600u);
}
#endif

// A client controls the bytes of its request line, headers and body, and a plugin's reply
// may hold anything. None of them may start a line of the log: a line that began with the
// client's text could pass for an entry of the host, or for a line of whatever file a
// reader takes the log for.
TEST_F(HostLogTest, NoTextFromOutsideStartsALineOfTheLog) {
    Configure(Dir.File("host.log"));
    StartRun();
    ThttpThread http;
    const std::string forged = "[2024.05.06 07:08:09:123][DataID: Message]FORGED";
    HostLog(&http, "Headers:", lkDetail, "Host: 127.0.0.1\r\nX-Note: a\n" + forged + "\r\nX-Other: b\r" + forged);
    HostLog(&http, "Reply [GET /\n" + forged + "]: WriteBuffer done.", lkDetail, "body\n\r" + forged + "\n");
    HostLog(&http, "Data:", lkDetail, "\n" + forged + "\r");
    FinishHostLog();

    const std::string file = Dir.Read("host.log");
    TLogFileParts parts = ParseLogFile(file);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    // Three entries and the closing record.
    ASSERT_EQ(parts.Records.size(), 4u);
    // Whatever a reader takes for a line end (LF, or CR as a terminal does), no line starts
    // with the client's text.
    for (char end : {'\n', '\r'}) {
        for (size_t start = 0; start < file.size();) {
            EXPECT_NE(file.compare(start, 11, "[2024.05.06"), 0) << "at byte " << start;
            size_t next = file.find(end, start);
            if (next == std::string::npos) break;
            start = next + 1;
        }
    }
    // Shown, not dropped; a CR LF pair keeps its meaning.
    const std::string params =
        " Host: 127.0.0.1\r\n X-Note: a\\x0A" + forged + "\r\n X-Other: b\\x0D" + forged + ": \r\n";
    EXPECT_EQ(parts.Bodies[0], "Value: Headers:\r\nParams:#1\\" + std::to_string(params.size()) + "\r\n" + params);
    EXPECT_NE(parts.Bodies[1].find("Value: Reply [GET /\\x0A" + forged + "]"), std::string::npos) << parts.Bodies[1];
    // "\n\r" is LF followed by CR, not a pair, so both are escaped.
    EXPECT_NE(parts.Bodies[1].find(" body\\x0A\\x0D" + forged + "\\x0A: \r\n"), std::string::npos) << parts.Bodies[1];
    EXPECT_NE(parts.Bodies[2].find(" \\x0A" + forged + "\\x0D: \r\n"), std::string::npos) << parts.Bodies[2];
}

TEST_F(HostLogTest, FinishWritesTheClosingEntryOnceAndEndsTheLog) {
    Configure(Dir.File("host.log"));
    StartRun();
    // A finish with no entries before it still creates the file, with the closing record as its
    // only record.
    FinishHostLog();  // nothing written before: the finish opens the log itself
    EXPECT_TRUE(LogFinished());
    EXPECT_EQ(GetHostLog(), nullptr);
    const std::string file = Dir.Read("host.log");

    // After the finish, GetHostLog is null. Later entries and a second finish change nothing in
    // the file.
    HostLog(nullptr, "late");
    HostLogException(nullptr, "late", std::runtime_error("e"));
    FinishHostLog();
    EXPECT_EQ(GetHostLog(), nullptr);
    EXPECT_EQ(Dir.Read("host.log"), file);

    TLogFileParts parts = ParseLogFile(file);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    ASSERT_EQ(parts.Records.size(), 1u);
    EXPECT_EQ(parts.Bodies[0], "Value: LOG FINISH!\r\n");
}

TEST_F(HostLogTest, WithoutAnIniBesideTheProgramThePerUserFileIsUsed) {
    // The per-user ini is used only when no ini with the program's base name lies beside it.
    if (FileExists(ChangeFileExt(ExeFileName(), ".ini"))) GTEST_SKIP() << "an ini file lies beside the test program";
    EXPECT_EQ(TKXPluginLogerBase::GetIniFileName(),
              ProcessAppData().File("Kexo/KexoPlugin/" + ExtractFileBaseName(ExeFileName()) + ".ini"));
    // Not there either: the log is off.
    StartRun();
    EXPECT_FALSE(GetHostLog()->IsActive());
}

// Several threads report at once: the file must hold whole records only, every one of
// them, each thread's in its own order.
class HostLogConcurrency : public HostLogTest {};

TEST_F(HostLogConcurrency, ThreadsWriteWholeRecordsOnly) {
    // 8 threads × 500 entries, plus the closing record, must all be present.
    constexpr int Threads = 8, PerThread = 500;
    Configure(Dir.File("host.log"));
    StartRun();
    std::vector<TPluginHost> senders(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &senders] {
            for (int i = 0; i < PerThread; ++i) {
                const std::string text = "T" + std::to_string(t) + " #" + std::to_string(i);
                if (i % 3 == 0)
                    HostLog(&senders[static_cast<size_t>(t)], text, lkDetail, "line a\r\nline b");
                else
                    HostLog(&senders[static_cast<size_t>(t)], text, i % 7 == 0 ? lkError : lkInfo);
            }
        });
    }
    JoinWithin(threads, "the threads logging at once");
    FinishHostLog();

    TLogFileParts parts = Read();
    ASSERT_TRUE(parts.Valid) << parts.Error;
    ASSERT_EQ(parts.Records.size(), static_cast<size_t>(Threads * PerThread + 1));
    std::vector<int> next(Threads, 0);
    // Every third entry carries a two-line detail, whose Params size is 20: " line a\r\n" (9) plus
    // " line b: \r\n" (11).
    const std::regex body(R"(^Value: T(\d+) #(\d+)\r\n(Params:#1\\20\r\n line a\r\n line b: \r\n)?$)");
    for (size_t r = 0; r + 1 < parts.Records.size(); ++r) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(parts.Bodies[r], m, body)) << parts.Records[r];
        int t = std::stoi(m[1].str()), i = std::stoi(m[2].str());
        ASSERT_LT(t, Threads);
        // Each thread's numbers must appear as 0, 1, 2 and so on. A lost, repeated or reordered
        // entry stops the check at the first mismatch.
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << parts.Records[r];
        EXPECT_EQ(m[3].matched, i % 3 == 0);
        const std::string object =
            "TPluginHost(0x" + IntToHex(reinterpret_cast<uintptr_t>(&senders[static_cast<size_t>(t)]), 4) + ")";
        ASSERT_NE(parts.Records[r].find("[TraceID: " + object + "]"), std::string::npos) << parts.Records[r];
        ++next[static_cast<size_t>(t)];
    }
    EXPECT_EQ(parts.Bodies.back(), "Value: LOG FINISH!\r\n");
}

}  // namespace
