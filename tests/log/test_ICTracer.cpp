/*
 * Tests the tracer that writes log files, first through its static formatters for values, time
 * stamps and entry heads, then through a synchronous tracer writing real files that are read back
 * with ParseLogFile. The fixture points TEMP at a scratch folder, so the error log written when a
 * file write finally fails lands where ErrorLog() reads it. The file cases cover the header record
 * at the start of each file, a second file once the size limit is passed, dropping entries while
 * inactive, and switching off after a final failure. On Linux they also cover the error log
 * meeting planted links and foreign folders.
 */
#include "log/ICTracer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <string>

#include "LogRecords.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"
#include "system/KXSysTools_v20_2.h"

namespace {

// The UTF-8 byte order mark that ParseLogFile requires at the start of a log file.
const std::string BOM = "\xEF\xBB\xBF";
// The stamp is 25 characters long, e.g. "[2024.05.06 07:08:09:123]", which is why the heads below
// are compared from offset 25.
const std::regex TimeStamp(R"(^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d:\d{3}\])");

// A synchronous tracer writing into a fresh folder; the error log goes to its own %Temp%.
class ICTracerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TEMP is set before the tracer can fail, so its error log goes into this test's own
        // scratch folder.
        Env.Set("TEMP", Temp.Path());
        // With a synchronous tracer each write has reached the file when WriteEntry returns, so a
        // test can read the file straight afterwards.
        Tracer.SetSynchronous(true);
        Tracer.SetRetryDelay(1);
    }
    void Activate(const std::string& name) {
        Tracer.SetFileName(name);
        Tracer.SetActive(true);
    }
    void Entry(const std::string& head, const std::string& body = {}) {
        Tracer.WriteEntry(head, body.data(), static_cast<int64_t>(body.size()));
    }
    std::string ErrorLog() const { return Temp.Read("Kexo/TICTracer/Error.log"); }

    TEnvGuard Env;
    TTempDir Dir, Temp;
    // "UnitTracer" shows up as the title and LogType of the header, and "4242" as its ID.
    TICTracer Tracer{"UnitTracer", "4242"};
};

// A value holding CR LF gets "#n\size": n counts its CR LF, and size counts the indented lines
// after the head. For "Params" that is 7 bytes for "  x: \r\n" plus 8 for "  y: 1\r\n", 15 in all.
TEST(ICTracerFormat, FormatValueCountsValuesOfSeveralLines) {
    struct Case {
        const char* Name;
        const char* Value;
        const char* Indent;
        const char* Expected;
    } cases[] = {
        {"Value", "abc", "", "Value: abc"},
        {"Value", "", " ", "Value: "},
        {"N", "a\nb", " ", "N: a\nb"},                // a bare LF is no line end of the log
        {"N", "a\r\nb", " ", "N:#1\\6\r\n a\r\n b"},  // space, a, CR, LF, space, b
        {"N", "a\r\n", " ", "N:#1\\4\r\n a\r\n"},     // nothing after the final CR LF
        {"N", "a\r\nb", "", "N:#0\\4\r\na\r\nb"},
        {"Params", "x: \r\ny: 1\r\n", "  ", "Params:#2\\15\r\n  x: \r\n  y: 1\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TICTracer::FormatValue(c.Name, c.Value, c.Indent), c.Expected) << c.Value;
    }
}

TEST(ICTracerFormat, FormatTimeGivesTheBracketedStamp) {
    TDateTimeParts p;
    p.year = 2024, p.month = 5, p.day = 6, p.hour = 7, p.minute = 8, p.second = 9, p.millisecond = 123;
    // Milliseconds are padded to three digits, as the 001 below shows, and hours run to 23.
    EXPECT_EQ(TICTracer::FormatTime(EncodeDateTime(p)), "[2024.05.06 07:08:09:123]");
    p.hour = 23, p.millisecond = 1;
    EXPECT_EQ(TICTracer::FormatTime(EncodeDateTime(p)), "[2024.05.06 23:08:09:001]");
}

// With a size above zero the DataID is bracketed and followed by the count; otherwise it stands
// bare. An empty TraceID is taken from the event when one is set, but a given TraceID wins over
// it.
TEST(ICTracerFormat, FormatEntryHeadBuildsTheGenericHead) {
    struct Case {
        const char* TraceIDText;
        const char* DataIDText;
        int Size;
        bool Event;
        const char* Expected;  // after the time stamp
    } cases[] = {
        {"Obj", "Data", 12, false, "[TraceID: Obj][DataID: Data]12\r\n"},
        {"Obj", "Data", 0, false, "[TraceID: Obj]Data\r\n"},
        {"", "Data", -1, false, "Data\r\n"},
        {"", "", 7, false, "7\r\n"},
        {"", "", 0, false, "\r\n"},
        {"", "", 0, true, "[TraceID: fromEvent]\r\n"},
        {"Given", "", 0, true, "[TraceID: Given]\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh tracer for each case, so that the event set for one case cannot reach the next.
        TICTracer tracer("T", "1");
        if (c.Event) tracer.SetOnGetTraceID([](TICTracer*, std::string& Text) { Text = "fromEvent"; });
        std::string head = tracer.FormatEntryHead(c.TraceIDText, c.DataIDText, c.Size);
        ASSERT_TRUE(std::regex_search(head, TimeStamp)) << head;
        EXPECT_EQ(head.substr(25), c.Expected);
    }
}

TEST_F(ICTracerTest, ANewFileStartsWithTheHeaderRecord) {
    Activate(Dir.File("trace.log"));
    Entry("head\r\n");
    // Records are not parsed, because "head\r\n" has no time stamp; Rest holds the raw text after
    // the header.
    TLogFileParts parts = ParseLogFile(Dir.Read("trace.log"), false);
    ASSERT_TRUE(parts.Valid) << parts.Error;

    const std::string exe = ExeFileName();
    const std::string expected =
        "UnitTracer:\r\n"
        "  LogType:      UnitTracer\r\n"
        "  Full name:    " +
        exe +
        "\r\n"
        "  Version:      " +
        GetFileVersion(exe) +
        "\r\n"
        "  Build time:   " +
        FormatDateTime("yyyy.mm.dd hh:nn:ss", FileDate(exe)) +
        "\r\n"
        "  ID:           4242\r\n";
    EXPECT_EQ(parts.HeaderText, expected);
    // The header line ends with the byte count of the header text.
    EXPECT_EQ(parts.HeaderLine.substr(25), "VersionInfo\\" + std::to_string(expected.size()));
    EXPECT_TRUE(std::regex_search(Tracer.BuildTime(), std::regex(R"(^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d$)")));
    EXPECT_EQ(parts.Rest, "head\r\n");
}

TEST_F(ICTracerTest, OnGetHeaderReplacesTheHeaderText) {
    Tracer.SetOnGetHeader([](TICTracer*, std::string& Text) { Text = "Own header\r\n"; });
    Activate(Dir.File("trace.log"));
    Entry("x\r\n");
    TLogFileParts parts = ParseLogFile(Dir.Read("trace.log"), false);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    EXPECT_EQ(parts.HeaderText, "Own header\r\n");
    EXPECT_EQ(parts.HeaderLine.substr(25), "VersionInfo\\12");
}

TEST_F(ICTracerTest, WriteEntryAppendsHeadThenExactlyLengthBytesAndALineEnd) {
    Activate(Dir.File("trace.log"));
    const std::string data = "0123456789";
    // Only the first 4 of the 10 bytes are written, followed by CR LF. An empty head with no bytes
    // writes nothing, and a head without data gets no body and no extra CR LF.
    Tracer.WriteEntry("H1 4\r\n", data.data(), 4);
    Tracer.WriteEntry("", data.data(), 0);  // nothing at all
    Tracer.WriteEntry("H2\r\n", nullptr, 0);
    TLogFileParts parts = ParseLogFile(Dir.Read("trace.log"), false);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    EXPECT_EQ(parts.Rest, "H1 4\r\n0123\r\nH2\r\n");
}

TEST_F(ICTracerTest, AnInactiveTracerBuffersNothing) {
    Tracer.SetFileName(Dir.File("trace.log"));
    // Entries written before SetActive are dropped, not held back for later.
    Entry("before\r\n", "body");
    EXPECT_EQ(Tracer.BufferSize(), 0);
    Tracer.SetActive(true);
    Entry("after\r\n");
    TLogFileParts parts = ParseLogFile(Dir.Read("trace.log"), false);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    EXPECT_EQ(parts.Rest, "after\r\n");
}

TEST_F(ICTracerTest, EveryFileOfARunGetsItsOwnHeader) {
    // The second entry goes into "trace_1.log", and both files carry the same header text.
    Tracer.SetMaxFileSize(1);  // every batch fills its file
    Activate(Dir.File("trace.log"));
    Entry("first\r\n");
    Entry("second\r\n");
    for (const char* name : {"trace.log", "trace_1.log"}) {
        TLogFileParts parts = ParseLogFile(Dir.Read(name), false);
        ASSERT_TRUE(parts.Valid) << name << ": " << parts.Error;
        EXPECT_EQ(parts.HeaderText, Tracer.GetHeader());
        EXPECT_EQ(parts.Rest, std::string(name) == "trace.log" ? "first\r\n" : "second\r\n");
    }
}

TEST_F(ICTracerTest, AFinalFailureIsOneLineInTheErrorLogAndSwitchesOff) {
    // A plain file named "blocker" keeps the folder of the log path from being created, so every
    // attempt fails.
    Dir.Write("blocker", "file");
    const std::string name = Dir.File("blocker/sub/trace.log");
    Activate(name);
    Entry("lost\r\n", "body");
    EXPECT_FALSE(Tracer.Active());
    Entry("dropped\r\n");
    // Once switched off, the tracer does not buffer later entries either.
    EXPECT_EQ(Tracer.BufferSize(), 0);

    EXPECT_EQ(NormalizePath(Tracer.ErrorLogFileName()), Temp.File("Kexo/TICTracer/Error.log"));
    std::string log = ErrorLog();
    // The file name is escaped for regex metacharacters before it goes into the pattern, and the
    // pattern must match the whole error log, so exactly one line was written.
    const std::regex line("^\\[\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\]->Error write to file \"" +
                          std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "\" : Error create directory \"[^\"]+\" : [^\r\n]+\r\n$");
    EXPECT_TRUE(std::regex_match(log, line)) << log;

    // A second failure of another run appends its own line.
    TICTracer again("UnitTracer", "1");
    again.SetSynchronous(true);
    again.SetRetryDelay(1);
    again.SetFileName(name);
    again.SetActive(true);
    again.WriteEntry("lost\r\n", nullptr, 0);
    EXPECT_EQ(SplitLines(ErrorLog()).size(), 2u);
    EXPECT_EQ(ErrorLog().substr(0, log.size()), log);
}

TEST_F(ICTracerTest, AHeaderThatCannotBeWrittenFailsTheAttempt) {
    int headers = 0;
    // The header event throws on its first call only; two calls show the attempt was made again,
    // and that time the header and the entry were written.
    Tracer.SetOnGetHeader([&](TICTracer*, std::string& Text) {
        if (++headers == 1) throw std::runtime_error("no header");
        Text = "H\r\n";
    });
    Activate(Dir.File("trace.log"));
    Entry("kept\r\n");
    EXPECT_EQ(headers, 2);
    EXPECT_TRUE(Tracer.Active());
    TLogFileParts parts = ParseLogFile(Dir.Read("trace.log"), false);
    ASSERT_TRUE(parts.Valid) << parts.Error;
    EXPECT_EQ(parts.HeaderText, "H\r\n");
    EXPECT_EQ(parts.Rest, "kept\r\n");
}

TEST_F(ICTracerTest, AnErrorLogFolderThatCannotBeCreatedLeavesNoTrace) {
    // A file named "Kexo" in TEMP keeps the error log's folder from being created: the failure
    // must not throw, the tracer still switches off, and that file stays untouched.
    Temp.Write("Kexo", "file");
    Dir.Write("blocker", "file");
    Activate(Dir.File("blocker/sub/trace.log"));
    EXPECT_NO_THROW(Entry("lost\r\n"));
    EXPECT_FALSE(Tracer.Active());
    EXPECT_EQ(Temp.Read("Kexo"), "file");
}

#ifndef _WIN32
// Linux only: a planted symbolic link, a folder's mode and another user's ownership.
// The error log lies in the user's temporary folder; what another user planted on its way
// is never written through, and the line is dropped as for any error log that cannot be
// written.
TEST_F(ICTracerTest, TheErrorLogIsNeverWrittenThroughALinkNorIntoAFolderOthersCanReplace) {
    // Each case plants in a fresh TEMP; NeedsRoot marks the plant that can only succeed when run
    // as root.
    struct Case {
        const char* Label;
        bool NeedsRoot;
        std::function<bool(const TTempDir& temp, const std::string& victim)> Plant;
    } cases[] = {
        {"link as the error log", false,
         [](const TTempDir& t, const std::string& v) {
             return ForceDirectories(t.File("Kexo/TICTracer")) &&
                    symlink(v.c_str(), t.File("Kexo/TICTracer/Error.log").c_str()) == 0;
         }},
        {"folder everybody can write", false,
         [](const TTempDir& t, const std::string&) {
             return ForceDirectories(t.File("Kexo")) && chmod(t.File("Kexo").c_str(), 0777) == 0;
         }},
        {"folder of another user", true,
         [](const TTempDir& t, const std::string&) {
             return ForceDirectories(t.File("Kexo/TICTracer")) && GiveToAnotherUser(t.File("Kexo"));
         }},
    };
    Dir.Write("blocker", "file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // The "victim" holds "key" and must still hold it after the failed write.
        const std::string victim = Dir.Write("victim/authorized_keys", "key");
        Env.Set("TEMP", Temp.Path());  // where a new scratch folder goes
        TTempDir temp;
        // TEMP now points at the fresh folder, so this tracer looks for its error log apart from
        // the plants of earlier cases.
        Env.Set("TEMP", temp.Path());
        if (!c.Plant(temp, victim)) {
            // Failing to plant is allowed only for the case that needs root, run without it; that
            // case is then skipped.
            ASSERT_TRUE(c.NeedsRoot && geteuid() != 0) << "could not plant";
            std::cout << "[ SKIPPED  ] " << c.Label << ": needs root to make files of another user\n";
            continue;
        }
        TICTracer tracer("UnitTracer", "1");
        tracer.SetSynchronous(true);
        tracer.SetRetryDelay(1);
        tracer.SetFileName(Dir.File("blocker/sub/trace.log"));
        tracer.SetActive(true);
        EXPECT_NO_THROW(tracer.WriteEntry("lost\r\n", nullptr, 0));
        EXPECT_FALSE(tracer.Active());
        EXPECT_EQ(Dir.Read("victim/authorized_keys"), "key");
        // Still the planted link, or nothing at all.
        const std::filesystem::path errorLog = temp.File("Kexo/TICTracer/Error.log");
        // symlink_status does not follow the link, so a dangling link still counts as being there.
        EXPECT_TRUE(std::filesystem::is_symlink(errorLog) ||
                    !std::filesystem::exists(std::filesystem::symlink_status(errorLog)));
    }
}
#endif

}  // namespace
