/*
 * Tests TKXLoger: how a file name template sets how often the file is chosen again, which file the
 * first batch lands in, size-limit rollover, retries and error handling, and the writer thread's
 * life and concurrency. Most tests use a fixture that makes the logger synchronous with a retry
 * delay of 1, so the failing cases finish quickly. Batches are handed in under TKXLockGuard as an
 * owner does. PutAndFlush also flushes, so a synchronous test can read the file as soon as it
 * returns. The threaded tests instead rely on SetActive(false), SetSynchronous, StopThread or
 * destruction to drain what is buffered.
 */
#include "log/KXLoger_v20_2.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "platform/Thread.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"

namespace {

// The three-byte UTF-8 byte order mark that starts each new file unless SetWriteBOM(false) is set;
// the size test counts these three bytes.
const std::string BOM = "\xEF\xBB\xBF";

// Hands one batch to the logger the way an owner does.
void Put(TKXLoger& log, const std::string& bytes) {
    // Holding the logger's lock over WriteBuffer keeps one batch from interleaving with another
    // thread's; the concurrency test relies on this.
    TKXLockGuard hold(log);
    log.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void PutAndFlush(TKXLoger& log, const std::string& bytes) {
    TKXLockGuard hold(log);
    log.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Flushing under the same lock lets the synchronous tests read the file right after this
    // returns.
    log.Writer()->Flush();
}

// A synchronous logger in a fresh folder with short pauses between attempts.
class KXLogerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Synchronous means no writer thread: the threaded tests show WriterThread() is null after
        // SetSynchronous(true).
        Log.SetSynchronous(true);
        // The failure tests make up to five attempts with the default count, so a short delay
        // keeps them fast.
        Log.SetRetryDelay(1);
    }
    void Activate(const std::string& name) {
        // The name is set before activation, so the first batch decides its file from this
        // template.
        Log.SetFileName(Dir.File(name));
        Log.SetActive(true);
    }
    // A path whose folder cannot be created: its parent is a regular file.
    std::string Unreachable(const std::string& name = "x.log") {
        // Because "blocker" is a regular file, creating the folder "blocker/sub" fails, which
        // gives the "Error create directory" message checked below.
        Dir.Write("blocker", "file");
        return Dir.File("blocker/sub/" + name);
    }

    TTempDir Dir;
    TKXLoger Log;
};

// The table maps each template to a period: 0 none, 1 year, 2 month, 3 day, 4 hour, 5 minute, 6
// second. Placeholder names ignore case, and a format after "|" overrides the default, so
// "%Time|hh%" counts as 4, not 6. "zzz", %PID% and %Temp% add nothing. With two placeholders the
// finer unit wins: yyyy (1) and hh (4) give 4.
TEST(KXLogerPeriod, TemplateNamesItsFinestDateOrTimeUnit) {
    struct Case {
        const char* Template;
        int Period;
    } cases[] = {
        {"plain.log", 0},       {"%Date%.log", 3},      {"%date%.log", 3},         {"%DATETIME%.log", 6},
        {"%Time%.log", 6},      {"%Date|yyyy%.log", 1}, {"%Date|yyyy-mm%.log", 2}, {"%Date|yyyymmdd_hh%.log", 4},
        {"%Date|hhnn%.log", 5}, {"%Date|zzz%.log", 0},  {"%PID%_%Temp%.log", 0},   {"%Date|yyyy%_%Time|hh%.log", 4},
        {"abc%Temp", 0},        {"%Date%_x%Time", 3},  // an unmatched % ends the scan, keeping what came before
        {"a%%b.log", 0},
    };
    for (const auto& c : cases) {
        // A fresh logger per case, so no period is left over from an earlier template.
        TKXLoger log;
        log.SetFileName(c.Template);
        EXPECT_EQ(log.FileNamePeriod(), c.Period) << c.Template;
    }
}

// A template that differs only in letter case keeps the current file and sets no new-file request.
// A different name sets NewFile() and clears CurrentFileName() until the next batch opens b.log,
// and a.log keeps its earlier content.
TEST_F(KXLogerTest, TemplateEqualIgnoringCaseChangesNothing) {
    Activate("a.log");
    PutAndFlush(Log, "one");
    const std::string current = Log.CurrentFileName();
    ASSERT_EQ(current, Dir.File("a.log"));
    ASSERT_FALSE(Log.Writer()->NewFile());

    Log.SetFileName(UpperCase(Log.FileName()));
    EXPECT_FALSE(Log.Writer()->NewFile());
    EXPECT_EQ(Log.CurrentFileName(), current);

    Log.SetFileName(Dir.File("b.log"));
    EXPECT_TRUE(Log.Writer()->NewFile());
    // The name stays empty until the next batch decides its file.
    EXPECT_EQ(Log.CurrentFileName(), "");
    PutAndFlush(Log, "two");
    EXPECT_EQ(Dir.Read("b.log"), BOM + "two");
    EXPECT_EQ(Dir.Read("a.log"), BOM + "one");
}

TEST_F(KXLogerTest, FirstBatchNeverAppendsToAFileHoldingData) {
    struct Case {
        const char* Label;
        const char* Existing;  // content of host.log before the run, nullptr: absent
        bool WithFirstNumber;  // host_1.log exists as well
        const char* Chosen;
    } cases[] = {
        {"absent", nullptr, false, "host.log"},
        {"empty", "", false, "host.log"},
        {"byte order mark only", "\xEF\xBB\xBF", false, "host.log"},
        {"one byte", "x", false, "host_1.log"},
        {"two bytes of a mark", "\xEF\xBB", false, "host_1.log"},
        {"mark and text", "\xEF\xBB\xBFold", false, "host_1.log"},
        {"next number taken", "old", true, "host_2.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        TTempDir dir;
        if (c.Existing) dir.Write("host.log", c.Existing);
        if (c.WithFirstNumber) dir.Write("host_1.log", "older");
        TKXLoger log;
        log.SetSynchronous(true);
        log.SetOnNewFile([](TKXLoger*, TFileStream& s) { s.Write("<new>"); });
        log.SetFileName(dir.File("host.log"));
        log.SetActive(true);
        PutAndFlush(log, "batch1");
        PutAndFlush(log, "batch2");

        EXPECT_EQ(log.CurrentFileName(), dir.File(c.Chosen));
        EXPECT_EQ(dir.Read(c.Chosen), BOM + "<new>batch1batch2");
        // A file that was passed over must keep its content untouched.
        if (std::string(c.Chosen) != "host.log") {
            EXPECT_EQ(dir.Read("host.log"), c.Existing);
        }
        if (c.WithFirstNumber) {
            EXPECT_EQ(dir.Read("host_1.log"), "older");
        }
    }
}

// The limit is checked before a batch and never splits one. The first batch gives 3 + 60 = 63
// bytes. 63 is under 100, so the second batch is appended, making 123. 123 is at or over 100, so
// the third batch goes to host_1.log after its own mark, and host.log stays at 123.
TEST_F(KXLogerTest, SizeLimitSendsTheNextBatchToANewNumberedFile) {
    Log.SetMaxFileSize(100);
    Activate("host.log");
    const std::string batch(60, 'x');
    PutAndFlush(Log, batch);
    EXPECT_EQ(FileSize(Dir.File("host.log")), 63);
    PutAndFlush(Log, batch);
    EXPECT_EQ(FileSize(Dir.File("host.log")), 123);
    PutAndFlush(Log, batch);
    EXPECT_EQ(FileSize(Dir.File("host.log")), 123);
    EXPECT_EQ(Dir.Read("host_1.log"), BOM + batch);
}

#ifndef _WIN32
// What the kernel saw happen to the files of a folder, by inotify (Linux only: the opens and
// reads are counted there; elsewhere the batches' results alone are checked).
class TFolderWatch {
public:
    // Non-blocking, so Take's read loop ends once the queue is empty. Only opens and reads
    // (IN_ACCESS) are watched, so writes do not fill the queue.
    explicit TFolderWatch(const std::string& Folder) : FFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (FFd < 0 || inotify_add_watch(FFd, Folder.c_str(), IN_OPEN | IN_ACCESS) < 0)
            throw std::runtime_error("inotify");
    }
    ~TFolderWatch() { close(FFd); }
    TFolderWatch(const TFolderWatch&) = delete;
    TFolderWatch& operator=(const TFolderWatch&) = delete;

    struct TCount {
        int Opens = 0;
        int Reads = 0;
    };
    // Events per file name since the last call. The kernel queues an event within the call
    // that causes it, so everything done before this call is there.
    std::map<std::string, TCount> Take() {
        std::map<std::string, TCount> counts;
        // Aligned for inotify_event so the cast below is aligned; one read may return several
        // events.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(FFd, buf, sizeof buf);
            // On an empty non-blocking queue read returns -1, which ends the loop.
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // Events for the watched folder itself carry no name (len 0) and are counted under
                // "".
                TCount& c = counts[e->len ? e->name : ""];
                if (e->mask & IN_OPEN) ++c.Opens;
                if (e->mask & IN_ACCESS) ++c.Reads;
                // Each record is the fixed header followed by len bytes of name, padding included,
                // so this steps to the next event.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return counts;
    }

private:
    int FFd;
};
#endif

// A batch costs one open of its file; the file is read only when its size says it may hold
// nothing but the byte order mark. Whatever happened to the file meanwhile, the batch lands
// as it always did: appended, or after a new mark when the file is new again.
TEST_F(KXLogerTest, ABatchOpensItsFileOnceAndReadsItOnlyWhenItMayHoldJustTheMark) {
    // "three other bytes" has the mark's size, so the file is read, but the text is not the mark,
    // so the batch is appended with no new mark. "only the mark" is read once and the batch
    // follows the one mark. An empty or removed file is not read and is started afresh with a
    // mark. The 9-byte file is not read and is appended to.
    struct Case {
        const char* Label;
        const char* Content;  // the file's content before the batch; nullptr: removed
        int Reads;
        const char* Expected;
    } cases[] = {
        {"left as the log wrote it",
         "\xEF\xBB\xBF"
         "before",
         0,
         "\xEF\xBB\xBF"
         "before"
         "batch"},
        {"emptied meanwhile", "", 0,
         "\xEF\xBB\xBF"
         "batch"},
        {"only the mark", "\xEF\xBB\xBF", 1,
         "\xEF\xBB\xBF"
         "batch"},
        {"three other bytes", "abc", 1,
         "abc"
         "batch"},
        {"removed meanwhile", nullptr, 0,
         "\xEF\xBB\xBF"
         "batch"},
    };
    Activate("host.log");
    // The first batch creates host.log with its mark before the watch starts, so only each case's
    // own batch is counted.
    PutAndFlush(Log, "first");
#ifndef _WIN32
    TFolderWatch watch(Dir.Path());
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        if (c.Content)
            Dir.Write("host.log", c.Content);
        else
            DeleteFile(Dir.File("host.log"));
#ifndef _WIN32
        // Discards the events caused by the test's own Dir.Write or DeleteFile, which also open
        // host.log.
        watch.Take();
        PutAndFlush(Log, "batch");
        // operator[] gives zero counts when the batch caused no event for host.log.
        TFolderWatch::TCount seen = watch.Take()["host.log"];
        EXPECT_EQ(seen.Opens, 1);
        EXPECT_EQ(seen.Reads, c.Reads);
#else
        (void)c.Reads;
        PutAndFlush(Log, "batch");
#endif
        EXPECT_EQ(Dir.Read("host.log"), c.Expected);
    }
    // No case makes the logger number its file, not even removal.
    EXPECT_EQ(Log.CurrentFileName(), Dir.File("host.log"));
}

TEST_F(KXLogerTest, FoldersOfANewFileAreCreated) {
    // Each missing folder level of a/b/c is created before the file.
    Activate("a/b/c/host.log");
    PutAndFlush(Log, "deep");
    EXPECT_EQ(Dir.Read("a/b/c/host.log"), BOM + "deep");
}

TEST_F(KXLogerTest, WriteBOMOffStartsTheFileWithTheBatch) {
    Log.SetWriteBOM(false);
    Activate("host.log");
    PutAndFlush(Log, "text");
    EXPECT_EQ(Dir.Read("host.log"), "text");
}

// With default settings five attempts are made, then the message is stored in LastError and the
// logger switches itself off. Only the fixed prefix is compared; the system's reason that follows
// varies, so it is only required to be non-empty.
TEST_F(KXLogerTest, FinalFailureAfterEveryAttemptStoresTheMessageAndSwitchesOff) {
    const std::string name = Unreachable();
    int decisions = 0;
    // Every attempt after a failure decides its file anew, so the expansion counts attempts.
    Log.SetOnExpandFileName([&](const std::string& Template, std::string& Result) {
        ++decisions;
        Result = Template;
    });
    Log.SetFileName(name);
    Log.SetActive(true);
    PutAndFlush(Log, "lost");

    EXPECT_EQ(decisions, 5);
    const std::string prefix = "Error create directory \"" + Dir.File("blocker/sub") + "\" : ";
    EXPECT_EQ(Log.LastError().substr(0, prefix.size()), prefix);
    EXPECT_GT(Log.LastError().size(), prefix.size());
    EXPECT_FALSE(Log.Active());
}

TEST_F(KXLogerTest, AFileThatCannotBeCreatedGivesTheWriteMessage) {
    // Here the folders exist and only the file's own creation fails, so the message is the write
    // one rather than the directory one. Note the different spacing around its colon.
    ForceDirectories(Dir.File("taken.log"));  // a folder where the file should be
    Activate("taken.log");
    PutAndFlush(Log, "lost");
    const std::string prefix = "Error write to file \"" + Dir.File("taken.log") + "\": ";
    EXPECT_EQ(Log.LastError().substr(0, prefix.size()), prefix) << Log.LastError();
    EXPECT_FALSE(Log.Active());
}

// OnGetFileName is asked once per attempt. With counts 1 and 3, attempts equal the count and
// OnError fires only once, after the last attempt, before the logger switches off.
TEST_F(KXLogerTest, RetryCountBoundsTheAttempts) {
    for (int count : {1, 3}) {
        SCOPED_TRACE(count);
        TKXLoger log;
        log.SetSynchronous(true);
        log.SetRetryDelay(1);
        log.SetRetryCount(count);
        int attempts = 0, errors = 0;
        log.SetOnGetFileName([&](TKXLoger*, const std::string&, std::string& Result) {
            ++attempts;
            Result = Unreachable();
        });
        log.SetOnError([&](TKXLoger*, const std::exception&) { ++errors; });
        log.SetActive(true);
        PutAndFlush(log, "lost");
        EXPECT_EQ(attempts, count);
        EXPECT_EQ(errors, 1);
        EXPECT_FALSE(log.Active());
    }
}

// With zero attempts nothing is written, no error is raised and the logger stays active. The next
// batch writes only "kept", so the dropped batch is not held for later.
TEST_F(KXLogerTest, NoAttemptsLeaveTheBatchToBeReplacedByTheNext) {
    Log.SetRetryCount(0);
    Activate("host.log");
    PutAndFlush(Log, "dropped");
    EXPECT_FALSE(FileExists(Dir.File("host.log")));
    EXPECT_TRUE(Log.Active());
    Log.SetRetryCount(5);
    PutAndFlush(Log, "kept");
    EXPECT_EQ(Dir.Read("host.log"), BOM + "kept");
}

// The first answer fails and the second attempt is told that failed name, then answers good.log.
// Success leaves LastError empty and the logger active.
TEST_F(KXLogerTest, ALaterAttemptDecidesItsFileAnewAndSucceeds) {
    const std::string bad = Unreachable();
    const std::string good = Dir.File("good.log");
    std::vector<std::string> asked;
    Log.SetOnGetFileName([&](TKXLoger*, const std::string& Current, std::string& Result) {
        asked.push_back(Current);
        Result = asked.size() == 1 ? bad : good;
    });
    Log.SetFileName(Dir.File("configured.log"));
    Log.SetActive(true);
    PutAndFlush(Log, "saved");

    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], Dir.File("configured.log"));  // the template stands in for a missing name
    EXPECT_EQ(asked[1], bad);
    EXPECT_EQ(Dir.Read("good.log"), BOM + "saved");
    EXPECT_EQ(Log.LastError(), "");
    EXPECT_TRUE(Log.Active());
}

// Day period (3): the file is decided once while the date stays the same. Both "a" and "b" use one
// expansion and land in day1.log.
TEST_F(KXLogerTest, DayPeriodDecidesAnewOnlyWhenTheDateChanged) {
    int decisions = 0;
    Log.SetOnExpandFileName([&](const std::string&, std::string& Result) {
        Result = Dir.File("day" + std::to_string(++decisions) + ".log");
    });
    Log.SetFileName("%Date%.log");
    ASSERT_EQ(Log.FileNamePeriod(), 3);
    Log.SetActive(true);
    PutAndFlush(Log, "a");
    PutAndFlush(Log, "b");
    EXPECT_EQ(decisions, 1);
    // The next batch after midnight.
    Log.Writer()->SetLastDate(DateOf(Now()) - 1);
    PutAndFlush(Log, "c");
    EXPECT_EQ(decisions, 2);
    EXPECT_EQ(Dir.Read("day1.log"), BOM + "ab");
    EXPECT_EQ(Dir.Read("day2.log"), BOM + "c");
}

// Second period (6) decides on every batch. Each decision returns the same t.log, which then holds
// data, so the next batches go to t_1.log and t_2.log, as in the first-batch test.
TEST_F(KXLogerTest, SecondPeriodDecidesEveryBatchAndNumbersAFileHoldingData) {
    int decisions = 0;
    Log.SetOnExpandFileName([&](const std::string&, std::string& Result) {
        ++decisions;
        Result = Dir.File("t.log");  // the same second every time
    });
    Log.SetFileName("%Time%.log");
    Log.SetActive(true);
    for (const char* b : {"1", "2", "3"}) PutAndFlush(Log, b);
    EXPECT_EQ(decisions, 3);
    EXPECT_EQ(Dir.Read("t.log"), BOM + "1");
    EXPECT_EQ(Dir.Read("t_1.log"), BOM + "2");
    EXPECT_EQ(Dir.Read("t_2.log"), BOM + "3");
}

// With a handler, the handler gets the exception text and LastError stays empty. Action 0 shows a
// dialog, action 1 stores the text, and action 2 does neither. DeactivateOnError alone decides
// whether the logger stays on. No file name is set, so the dialog text shows the one the logger
// starts with.
TEST(KXLogerErrors, HandleErrorFollowsTheHandlerOrTheErrorAction) {
    struct Case {
        const char* Label;
        bool Handler;
        int Action;
        bool Deactivate;
        const char* LastError;
        bool DialogShown;
    } cases[] = {
        {"handler", true, 1, true, "", false},          {"message box", false, 0, true, "", true},
        {"stored text", false, 1, true, "boom", false}, {"nothing", false, 2, true, "", false},
        {"stays on", false, 1, false, "boom", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::string caption, message;
        TMsgDlgType type = mtCustom;
        bool shown = false;
        // The dialog is replaced by a recorder that returns mrOk; it is reset to nullptr before
        // any expectation runs.
        SetMessageDlgFunc([&](const std::string& Caption, const std::string& Message, TMsgDlgType Type, TMsgDlgButtons,
                              int, std::optional<TMsgDlgBtn>) {
            shown = true;
            caption = Caption;
            message = Message;
            type = Type;
            return int(mrOk);
        });
        std::string handled;
        TKXLoger log;
        log.SetSynchronous(true);
        if (c.Handler) log.SetOnError([&](TKXLoger*, const std::exception& E) { handled = E.what(); });
        log.SetErrorAction(static_cast<uint8_t>(c.Action));
        log.SetDeactivateOnError(c.Deactivate);
        log.SetActive(true);
        log.HandleError(EKXLoger("boom"));
        SetMessageDlgFunc(nullptr);

        EXPECT_EQ(handled, c.Handler ? "boom" : "");
        EXPECT_EQ(log.LastError(), c.LastError);
        EXPECT_EQ(shown, c.DialogShown);
        if (c.DialogShown) {
            EXPECT_EQ(caption, "Object: TKXLoger");
            EXPECT_EQ(message, "Error write log to file \"C:\\Log.log\":\r\nboom");
            EXPECT_EQ(type, mtError);
        }
        EXPECT_EQ(log.Active(), !c.Deactivate);
    }
}

// HandleError must swallow the handler's exception and still switch the logger off.
TEST(KXLogerErrors, AThrowingHandlerDoesNotReachTheWriter) {
    TKXLoger log;
    log.SetSynchronous(true);
    log.SetOnError([](TKXLoger*, const std::exception&) { throw std::runtime_error("handler failed"); });
    log.SetActive(true);
    EXPECT_NO_THROW(log.HandleError(EKXLoger("boom")));
    EXPECT_FALSE(log.Active());
}

// Threaded mode: the 2000 lines are only Put, never flushed, and the destructor must write all of
// them in order after one mark.
TEST(KXLogerThreaded, DestroyingAnActiveLoggerWritesEverythingBuffered) {
    TTempDir dir;
    std::string expected = BOM;
    {
        TKXLoger log;
        log.SetFileName(dir.File("threaded.log"));
        log.SetActive(true);
        ASSERT_NE(log.WriterThread(), nullptr);
        for (int i = 0; i < 2000; ++i) {
            std::string line = "line " + std::to_string(i) + "\r\n";
            expected += line;
            Put(log, line);
        }
    }
    EXPECT_EQ(dir.Read("threaded.log"), expected);
}

// SetActive(false) drains the buffer and ends the thread. Switching on again starts a new thread,
// which appends to the same file with no second mark.
TEST(KXLogerThreaded, SwitchingOffDrainsAndEndsTheWriterThread) {
    TTempDir dir;
    TKXLoger log;
    log.SetFileName(dir.File("off.log"));
    log.SetActive(true);
    Put(log, "pending");
    log.SetActive(false);
    EXPECT_EQ(log.WriterThread(), nullptr);
    EXPECT_EQ(dir.Read("off.log"), BOM + "pending");
    // And on again: a new writer thread.
    log.SetActive(true);
    EXPECT_NE(log.WriterThread(), nullptr);
    Put(log, "+more");
    log.SetActive(false);
    EXPECT_EQ(dir.Read("off.log"), BOM + "pending+more");
}

// Switching to synchronous ends the thread after the buffered "threaded;" is written, so it lands
// before the synchronous batch. Switching back starts a thread again.
TEST(KXLogerThreaded, SwitchingToSynchronousLeavesOneWriter) {
    TTempDir dir;
    TKXLoger log;
    log.SetFileName(dir.File("mode.log"));
    log.SetActive(true);
    Put(log, "threaded;");
    log.SetSynchronous(true);
    EXPECT_EQ(log.WriterThread(), nullptr);
    PutAndFlush(log, "synchronous");
    EXPECT_EQ(dir.Read("mode.log"), BOM + "threaded;synchronous");
    log.SetSynchronous(false);
    EXPECT_NE(log.WriterThread(), nullptr);
}

// The writer thread makes its attempts itself, then calls OnError with the directory message and
// switches the logger off. The promise lets the test wait for that, bounded by kTestWaitMs.
TEST(KXLogerThreaded, FinalFailureOnTheWriterThreadSwitchesItselfOff) {
    TTempDir dir;
    dir.Write("blocker", "file");
    std::promise<std::string> failed;
    std::future<std::string> reported = failed.get_future();
    TKXLoger log;
    log.SetRetryDelay(1);
    log.SetFileName(dir.File("blocker/sub/x.log"));
    log.SetOnError([&](TKXLoger*, const std::exception& E) { failed.set_value(E.what()); });
    log.SetActive(true);
    Put(log, "lost");
    ASSERT_EQ(reported.wait_for(std::chrono::milliseconds(kTestWaitMs)), std::future_status::ready)
        << "the logger never reported that it cannot create its file";
    std::string message = reported.get();
    EXPECT_EQ(message.rfind("Error create directory", 0), 0u) << message;
    log.StopThread();  // returns once the thread has ended on its own
    EXPECT_EQ(log.WriterThread(), nullptr);
    EXPECT_FALSE(log.Active());
}

// Producers in several threads hand in records in pieces under the logger's lock while
// the writer thread drains: every record must arrive whole and in its thread's order.
TEST(KXLogerConcurrency, RecordsHandedInUnderTheLockArriveWhole) {
    // 8 threads × 1500 records = 12000 lines. Each record is handed in as three WriteBuffer calls
    // under one guard.
    constexpr int Threads = 8, PerThread = 1500;
    TTempDir dir;
    {
        TKXLoger log;
        log.SetFileName(dir.File("many.log"));
        log.SetActive(true);
        std::vector<std::thread> producers;
        for (int t = 0; t < Threads; ++t) {
            producers.emplace_back([&log, t] {
                for (int i = 0; i < PerThread; ++i) {
                    // For t = 2 and i = 53 the record is "T2:53:xxx\r\n": 53 % 50 = 3 x's.
                    std::string a = "T" + std::to_string(t), b = ":" + std::to_string(i) + ":",
                                c = std::string(static_cast<size_t>(i % 50), 'x') + "\r\n";
                    TKXLockGuard hold(log);
                    log.WriteBuffer(a.data(), static_cast<int64_t>(a.size()));
                    log.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
                    log.WriteBuffer(c.data(), static_cast<int64_t>(c.size()));
                }
            });
        }
        // Leaving the scope destroys the logger, which writes all that is buffered before the file
        // is read.
        JoinWithin(producers, "the producers writing under the logger's lock");
    }
    std::string text = dir.Read("many.log");
    ASSERT_EQ(text.substr(0, 3), BOM);
    std::vector<int> next(Threads, 0);
    int lines = 0;
    for (const std::string& line : SplitLines(text.substr(3))) {
        int t = -1, i = -1;
        size_t xs = 0;
        // Each line must parse as thread and index. The index must be the next one for that
        // thread, and the x count must match, so records arrive whole and in order.
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d:%d:", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        // Counts the characters after the second colon. For "T2:53:xxx" the second colon is at
        // index 5, giving 9 - 5 - 1 = 3.
        xs = line.size() - line.find(':', line.find(':') + 1) - 1;
        ASSERT_EQ(i, next[t]) << line;
        ASSERT_EQ(xs, static_cast<size_t>(i % 50)) << line;
        ++next[t];
        ++lines;
    }
    // No record may be lost or split into extra lines.
    EXPECT_EQ(lines, Threads * PerThread);
}

// The owner renames the log while the writer thread writes: each batch lands whole in the
// file named when it was decided, and a new name is never numbered because of the log's
// own bytes.
TEST(KXLogerConcurrency, RenamingWhileTheWriterThreadWritesKeepsEveryBatchInOrder) {
    constexpr int Names = 10;
    TTempDir dir;
    auto nameOf = [](int n) { return "n" + std::to_string(n) + ".log"; };
    // Relaxed on purpose: seeing a file created must not order the owner after the writer.
    std::atomic<int> created{0};
    std::atomic<bool> stop{false};
    // Only the producer thread changes lines; the checks read it after the join.
    int lines = 0;
    {
        TKXLoger log;
        // Counts each file the writer thread starts. Waiting on this count tells the owner which
        // name is in use.
        log.SetOnNewFile([&](TKXLoger*, TFileStream&) { created.fetch_add(1, std::memory_order_relaxed); });
        log.SetFileName(dir.File(nameOf(0)));
        log.SetActive(true);
        std::thread producer([&] {
            while (!stop) {
                Put(log, std::to_string(lines++) + "\r\n");
                std::this_thread::yield();
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        // Once n files exist, the writer is using nameOf(n - 1), and the owner renames to
        // nameOf(n). This gives nine renames, and the last pass only waits for n9.log.
        for (int n = 1; n <= Names; ++n) {
            // The writer thread has decided the previous name and is writing there.
            while (created.load(std::memory_order_relaxed) < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // Not ASSERT: the producer must be stopped and joined before the scope ends.
            if (created.load(std::memory_order_relaxed) < n) {
                ADD_FAILURE() << "the writer thread never created " << nameOf(n - 1);
                break;
            }
            if (n < Names) log.SetFileName(dir.File(nameOf(n)));
        }
        stop = true;
        JoinWithin(producer, "the producer writing while the log is renamed");
    }
    std::string written;
    // Concatenating the files in name order, each after its mark, must give 0 to lines - 1 with no
    // gap or repeat. No "_1" file may exist, because a new name is never treated as holding data
    // because of the log's own bytes.
    for (int n = 0; n < Names; ++n) {
        std::string text = dir.Read(nameOf(n));
        ASSERT_EQ(text.substr(0, 3), BOM) << nameOf(n);
        written += text.substr(3);
        EXPECT_FALSE(FileExists(dir.File("n" + std::to_string(n) + "_1.log"))) << nameOf(n);
    }
    std::string expected;
    for (int i = 0; i < lines; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(written, expected);
}

// A final failure with error action 0 shows its dialog on the main thread, whether the main
// thread is serving its queue or is itself waiting for the writer thread to drain.
TEST(KXLogerConcurrency, ErrorDialogOfTheWriterThreadRunsOnTheMainThread) {
    // Two ways the main thread can be waiting when the writer thread fails.
    enum class Main { Pumps, SwitchesOff };
    for (Main waits : {Main::Pumps, Main::SwitchesOff}) {
        SCOPED_TRACE(waits == Main::Pumps ? "main thread pumps" : "main thread switches the logger off");
        TTempDir dir;
        dir.Write("blocker", "file");
        TEvent shown;
        std::atomic<bool> onMain{false};
        std::string caption, message;
        // Restores the default dialog even when an ASSERT leaves the loop early.
        struct TRestoreDialog {
            ~TRestoreDialog() { SetMessageDlgFunc(nullptr); }
        } restore;
        SetMessageDlgFunc([&](const std::string& Caption, const std::string& Message, TMsgDlgType, TMsgDlgButtons, int,
                              std::optional<TMsgDlgBtn>) {
            // Records whether the dialog really ran on the main thread.
            onMain = IsMainThread();
            caption = Caption;
            message = Message;
            shown.SetEvent();
            return int(mrOk);
        });
        TKXLoger log;
        log.SetErrorAction(0);
        // One attempt is enough for a final failure, which keeps the case short.
        log.SetRetryCount(1);
        log.SetFileName(dir.File("blocker/sub/x.log"));
        log.SetActive(true);
        ASSERT_NE(log.WriterThread(), nullptr);
        Put(log, "lost");
        if (waits == Main::Pumps) {
            // Runs the main thread's queue until the dialog has set the event.
            ASSERT_TRUE(PumpUntil(shown));
        } else {
            log.SetActive(false);  // drains: the failure comes while this thread waits
            // The dialog must already have run by the time SetActive(false) returns, so the
            // writer's request was served while the main thread waited for the drain.
            ASSERT_TRUE(shown.IsSet());
        }
        log.StopThread();
        EXPECT_TRUE(onMain.load());
        EXPECT_EQ(caption, "Object: TKXLoger");
        // The dialog text is the write message for the file, followed on a new line by the
        // underlying directory error.
        const std::string start = "Error write log to file \"" + dir.File("blocker/sub/x.log") +
                                  "\":\r\nError create directory \"" + dir.File("blocker/sub") + "\" : ";
        EXPECT_EQ(message.substr(0, start.size()), start) << message;
        EXPECT_FALSE(log.Active());
    }
}

}  // namespace
