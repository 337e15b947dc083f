// The registry monitor thread on the file store: its reports, OnChange on the main thread
// after every change, the ways it ends, and the thread under ThreadSanitizer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/MainThreadPump.h"
#include "support/RegistryTestSupport.h"
#include "system/SystemLogCapture.h"
#include "system/U_RegistryMonitor.h"

using ::testing::Contains;
using ::testing::Not;

namespace {

// WatchedKey ends with a backslash, and the monitor's reports give it as their detail behind the
// root's short name, as "HKCU\\" followed by the key exactly as set.
constexpr const char* WatchedKey = "Software\\Kexo\\Watched\\";
// Both SetUp and Change rewrite the whole store file under this section, so each write replaces
// every value the key held.
const std::string WatchedSection = "[HKEY_CURRENT_USER\\Software\\Kexo\\Watched]\r\n";

// The monitor's reports of WatchedKey.
TSystemReport Info(const std::string& text, const std::string& detail = {}) {
    // Reports are compared whole, so sender class, text, kind and detail must all match; the
    // detail is empty unless given.
    return {"TRegMonThread", text, slkInfo, detail};
}
TSystemReport Error(const std::string& text) { return {"TRegMonThread", text, slkError, ""}; }
// Only the start report and the missing-key report carry the watched key as detail; the error
// reports carry none.
const TSystemReport Starting = Info("Starting registry monitor...", "HKCU\\Software\\Kexo\\Watched\\");
const TSystemReport KeyNotFound = Info("Registry key not found: nothing to watch", "HKCU\\Software\\Kexo\\Watched\\");

// Only HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE get short names. Any handle outside the predefined
// ones, 0 and the highest included, is shown as UNKNOWN with its unsigned decimal value, e.g.
// 0x80000007 gives 2147483655.
TEST(RootKeyName, NamesThePredefinedKeysAndTheHandleOfAnyOther) {
    const struct {
        HKEY key;
        const char* name;
    } cases[] = {
        {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
        {HKEY_CURRENT_USER, "HKCU"},
        {HKEY_LOCAL_MACHINE, "HKLM"},
        {HKEY_USERS, "HKEY_USERS"},
        {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
        {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
        {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
        {0x80000007u, "UNKNOWN(2147483655)"},
        {0, "UNKNOWN(0)"},
        {0xFFFFFFFFu, "UNKNOWN(4294967295)"},
    };
    for (const auto& c : cases) EXPECT_EQ(RootKeyName(c.key), c.name);
}

// With true the thread is created suspended, so it has no thread ID until started. Both events
// begin unset, so a first wait is not ended at once.
TEST(RegMonThread, IsCreatedWatchingOneKeyOfTheCurrentUserForNamesAndValues) {
    TRegMonThread monitor(true);
    EXPECT_EQ(monitor.RootKey, HKEY_CURRENT_USER);
    EXPECT_FALSE(monitor.WatchSubtree);
    EXPECT_EQ(monitor.Filter, 5u);
    ASSERT_TRUE(monitor.StopEvent && monitor.ChangeEvent && monitor.Registry);
    EXPECT_FALSE(monitor.StopEvent->IsSet());
    EXPECT_FALSE(monitor.ChangeEvent->IsSet());
    EXPECT_EQ(monitor.ThreadID(), 0u) << "started although created suspended";
}

// A monitor of WatchedKey whose OnChange records each call; the thread's end sets Ended.
class RegistryMonitor : public ::testing::Test {
public:
    // The key must exist before each start. The table and concurrency tests call SetUp again for
    // each case, to undo a file that an earlier case deleted or spoiled.
    void SetUp() override { Reg.WriteFile(WatchedSection + "\"Value\"=\"0\"\r\n"); }

    // Each start makes a fresh monitor. OnChange records the value read at call time, then runs
    // WhileChanging, and only then sets Called, so a waiter sees the call after the hook's work.
    // If the hook throws, Called is never set.
    void Start() {
        Monitor = std::make_unique<TRegMonThread>(true);
        Monitor->Key = WatchedKey;
        Monitor->OnChange = [this](TObject* Sender) {
            Calls.push_back({IsMainThread(), Sender == Monitor.get(), ReadValue()});
            if (WhileChanging) WhileChanging();
            Called.SetEvent();
        };
        Monitor->OnWatching = [this](TObject*) { Watching.SetEvent(); };
        Monitor->OnTerminate = [this](TThread*) { Ended.SetEvent(); };
        Monitor->Start();
    }

    // Another program's change of the watched key.
    void Change(const std::string& value) const { Reg.WriteFile(WatchedSection + "\"Value\"=\"" + value + "\"\r\n"); }

    // The key is opened read-only, so a missing key gives "<no key>" and is never created by the
    // read.
    std::string ReadValue() const {
        TRegistry reg(KEY_READ);
        return reg.OpenKeyReadOnly(WatchedKey) ? reg.ReadString("Value") : "<no key>";
    }

    // The event is reset after the wait, so the next wait needs a new call and an earlier call is
    // not counted twice.
    bool WaitForCall() {
        bool called = PumpUntil(Called);
        Called.ResetEvent();
        return called;
    }

    // Until the monitor waits for the next change: a change before would not be told.
    bool WaitUntilWatching() {
        bool watching = PumpUntil(Watching);
        Watching.ResetEvent();
        return watching;
    }

    struct TCall {
        bool OnMainThread;
        bool SenderIsMonitor;
        std::string Value;
    };

    TTestRegistry Reg{TProxyStoreKind::File};
    TSystemLogCapture Log;
    std::unique_ptr<TRegMonThread> Monitor;
    std::vector<TCall> Calls;
    std::function<void()> WhileChanging;
    TEvent Called;
    TEvent Watching;
    TEvent Ended;
};

// Each recorded value equals the one just written, so the call ran after the write had landed.
// After Stop, waiting for Ended makes the stop report the last entry before the reports are
// compared.
TEST_F(RegistryMonitor, TellsEveryChangeOnTheMainThreadUntilStopped) {
    Start();
    for (const char* value : {"1", "2"}) {
        ASSERT_TRUE(WaitUntilWatching());
        Change(value);
        ASSERT_TRUE(WaitForCall());
        EXPECT_EQ(Calls.back().Value, value);
    }
    Monitor->Stop();
    ASSERT_TRUE(PumpUntil(Ended));
    ASSERT_EQ(Calls.size(), 2u);
    for (const TCall& c : Calls) EXPECT_TRUE(c.OnMainThread && c.SenderIsMonitor);

    EXPECT_EQ(Log.Reports(), (std::vector<TSystemReport>{Starting, Info("Registry monitor stopped.")}));
}

TEST_F(RegistryMonitor, ChangesDuringTheCallAreNotToldAgain) {
    // The key is closed while OnChange runs, so what the call itself writes raises no call.
    WhileChanging = [this] { Change("during"); };
    Start();
    ASSERT_TRUE(WaitUntilWatching());
    Change("1");
    ASSERT_TRUE(WaitForCall());
    WhileChanging = nullptr;
    ASSERT_TRUE(WaitUntilWatching());
    // Watching again, its change event is clear: nothing is left to tell.
    EXPECT_FALSE(Monitor->ChangeEvent->IsSet());
    Change("2");
    ASSERT_TRUE(WaitForCall());
    EXPECT_EQ(Calls.back().Value, "2");
    Monitor->Stop();
    ASSERT_TRUE(PumpUntil(Ended));  // serves a call still queued, if any
    EXPECT_EQ(Calls.size(), 2u);
}

// Each case resets the events and the hook, takes its own log capture and runs its own monitor, so
// no case sees an earlier case's reports. Cases without act end by themselves: a missing key or an
// unreadable store ends the thread without it ever watching.
TEST_F(RegistryMonitor, ItsEndsAndTheirEntries) {
    const struct {
        const char* name;
        std::function<void(RegistryMonitor&)> arrange;  // before the start
        std::function<void(RegistryMonitor&)> act;      // once started
        std::vector<TSystemReport> reports;
    } cases[] = {
        {"stopped while it waits",
         nullptr,
         [](RegistryMonitor& t) { t.Monitor->Stop(); },
         {Starting, Info("Registry monitor stopped.")}},
        // A desktop without proxy settings of its own: not a fault.
        {"a key that is not there", [](RegistryMonitor& t) { DeleteFile(t.Reg.FileName()); }, nullptr, {KeyNotFound}},
        {"a store that cannot be read",
         [](RegistryMonitor& t) { WriteFileAtomic(t.Reg.FileName(), "no registry file\r\n"); },
         nullptr,
         {Error("Can not open registry!")}},
        {"an error raised by OnChange",
         [](RegistryMonitor& t) {
             // The throw leaves OnChange before Called is set, so this case is followed only
             // through Ended.
             t.WhileChanging = [] { throw ERegistryException("Invalid data type for 'Value'"); };
         },
         [](RegistryMonitor& t) { t.Change("1"); },
         {Starting, Error("Registry monitor thread: Exception ERegistryException: Invalid data type for 'Value'")}},
        {"the key removed while OnChange runs",
         [](RegistryMonitor& t) { t.WhileChanging = [&t] { DeleteFile(t.Reg.FileName()); }; },
         [](RegistryMonitor& t) { t.Change("1"); },
         {Starting, KeyNotFound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        TSystemLogCapture log;
        Ended.ResetEvent();
        Watching.ResetEvent();
        WhileChanging = nullptr;
        if (c.arrange) c.arrange(*this);
        Start();
        if (c.act) {
            ASSERT_TRUE(WaitUntilWatching());
            c.act(*this);
        }
        ASSERT_TRUE(PumpUntil(Ended));
        // Joining the thread after Ended makes its last reports come in before they are compared.
        // The reset destroys this monitor before the next case starts another.
        Monitor->WaitFor();
        EXPECT_EQ(log.Reports(), c.reports);
        Monitor.reset();
    }
}

// ---- under ThreadSanitizer ---------------------------------------------------------------

class RegistryMonitorConcurrency : public RegistryMonitor {};

// The writer keeps changing the key until after the monitor has ended, so every stop lands while
// changes still arrive. Two calls are awaited first, so calls are flowing when the stop comes.
// Even rounds stop from the main thread, odd rounds from a thread of their own.
TEST_F(RegistryMonitorConcurrency, ChangesFromAnotherThreadAndStopsFromEither) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        Calls.clear();
        Ended.ResetEvent();
        Start();
        // A writer changes the key again and again while the main thread serves the calls.
        std::atomic<bool> stopWriting{false};
        TFuncThread writer([&](TFuncThread&) {
            for (int i = 0; !stopWriting.load(); ++i) Change("w" + std::to_string(i));
        });
        writer.Start();
        ASSERT_TRUE(WaitForCall());
        ASSERT_TRUE(WaitForCall());
        if (round % 2 == 0) {
            Monitor->Stop();
        } else {
            TFuncThread stopper([&](TFuncThread&) { Monitor->Stop(); });
            stopper.Start();
            // Pumping, rather than a plain wait, keeps serving the main thread's queue while the
            // stopper runs.
            ASSERT_TRUE(PumpUntil(stopper.Done));
        }
        ASSERT_TRUE(PumpUntil(Ended));
        stopWriting.store(true);
        ASSERT_TRUE(PumpUntil(writer.Done));
        // Every call, however many the writer caused, must have come on the main thread with the
        // monitor as sender.
        for (const TCall& c : Calls) EXPECT_TRUE(c.OnMainThread && c.SenderIsMonitor);
        Monitor.reset();
    }
}

}  // namespace
