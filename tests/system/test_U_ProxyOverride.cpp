// The proxy exception check and the monitor's start and stop, on the file store and on the
// desktop's proxy settings (GIO's key-file backend in a folder of this program's own).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/MainThreadPump.h"
#include "support/RegistryTestSupport.h"
#include "system/SystemLogCapture.h"
#include "system/U_ProxyOverride.h"
#include "system/U_RegistryMonitor.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Before GIO first runs in this program.
const TTempDir& kGSettingsSandbox = ProcessGSettingsSandbox();

const std::string Question = "Добавить криптоплагин в список исключений прокси?";
const std::string QuestionAfterChange = "Изменились настройки исключений прокси.\r\n" + Question;
const std::string NotFound = "Domain not found in proxy overrides!";
const std::string Adding = "Adding domain to proxy overrides...";
const std::string Name = "kexo-plugin.localhost";

class TFmMain : public TObject {};

// The check of a window, with a question function that records each question and gives
// Answer, on a fresh registry with the key Internet Settings in the store given.
class ProxyOverrideTest : public ::testing::Test {
public:
    explicit ProxyOverrideTest(TProxyStoreKind kind) : Reg(kind) {
        Proxy.SetAskYesNo([this](const std::string& q) {
            Questions.push_back(q);
            AllOnMainThread = AllOnMainThread && IsMainThread();
            if (WhileAsking) WhileAsking();
            return Answer;
        });
    }

    TTestRegistry Reg;
    TSystemLogCapture Log;
    TFmMain Window;
    TProxyOverride Proxy{Name, &Window};
    std::vector<std::string> Questions;
    bool AllOnMainThread = true;
    bool Answer = true;
    std::function<void()> WhileAsking;
};

// On both stores.
class ProxyOverride : public ProxyOverrideTest, public ::testing::WithParamInterface<TProxyStoreKind> {
public:
    ProxyOverride() : ProxyOverrideTest(GetParam()) {}
    bool OnFileStore() const { return GetParam() == TProxyStoreKind::File; }
};

INSTANTIATE_TEST_SUITE_P(Stores, ProxyOverride, ::testing::Values(TProxyStoreKind::File, TProxyStoreKind::Desktop),
                         [](const auto& p) { return std::string(ProxyStoreName(p.param)); });

// What only the file store can hold: a missing key or value, a value of another type.
class ProxyOverrideFile : public ProxyOverrideTest {
public:
    ProxyOverrideFile() : ProxyOverrideTest(TProxyStoreKind::File) {}
};

// ---- the check --------------------------------------------------------------------------

TEST_P(ProxyOverride, AsksAndAddsTheNameOnlyWhileAProxyIsOnAndTheNameIsMissing) {
    const struct {
        const char* name;
        std::optional<unsigned> enable;
        std::optional<std::string> override;
        bool answer;
        bool asked;
        std::optional<std::string> after;
        bool fileOnly;
    } cases[] = {
        {"empty list", 1, "", true, true, Name, false},
        {"last entry without ';'", 1, "<local>", true, true, "<local>;" + Name, false},
        {"last entry with ';'", 1, "<local>;", true, true, "<local>;" + Name, true},
        {"the name in another case", 1, "KEXO-PLUGIN.LOCALHOST", true, true, "KEXO-PLUGIN.LOCALHOST;" + Name, false},
        {"the name inside a longer entry", 1, "a.kexo-plugin.localhost.b", true, false, "a.kexo-plugin.localhost.b",
         false},
        {"the name present", 1, "<local>;" + Name, true, false, "<local>;" + Name, false},
        {"the answer No", 1, "<local>", false, true, "<local>", false},
        {"proxy off", 0, "<local>", true, false, "<local>", false},
        {"proxy on as 2", 2, "<local>", true, false, "<local>", true},
        {"no proxy switch", std::nullopt, "<local>", true, false, "<local>", true},
        {"no list", 1, std::nullopt, true, true, Name, true},
    };
    for (const auto& c : cases) {
        if (c.fileOnly && !OnFileStore()) continue;
        SCOPED_TRACE(c.name);
        Reg.SetProxy(c.enable, c.override);
        Questions.clear();
        Answer = c.answer;
        TSystemLogCapture log;
        Proxy.CheckProxyOverride(nullptr);
        EXPECT_EQ(Questions, c.asked ? std::vector<std::string>{Question} : std::vector<std::string>{});
        EXPECT_EQ(Reg.Override(), c.after);
        std::vector<TSystemReport> reports;
        if (c.asked) reports.push_back({"TFmMain", NotFound, slkInfo, ""});
        if (c.asked && c.answer) reports.push_back({"TFmMain", Adding, slkInfo, ""});
        EXPECT_EQ(log.Reports(), reports);
    }
}

TEST_P(ProxyOverride, TheQuestionAfterAChangeSaysSoFirst) {
    Reg.SetProxy(1, "");
    Answer = false;
    Proxy.CheckProxyOverride(nullptr);
    Proxy.CheckProxyOverride(&Window);
    EXPECT_THAT(Questions, ElementsAre(Question, QuestionAfterChange));
}

TEST_P(ProxyOverride, WithoutAWindowToAskTheAnswerIsNo) {
    Reg.SetProxy(1, "<local>");
    Proxy.SetAskYesNo(nullptr);
    Proxy.CheckProxyOverride(nullptr);
    EXPECT_EQ(Reg.Override(), "<local>");
    EXPECT_THAT(Log.Texts(), ElementsAre(NotFound));
}

TEST_P(ProxyOverride, WritesBackTheTextItAskedAbout) {
    Reg.SetProxy(1, "a");
    // Another program changes the list while the user thinks about the question.
    WhileAsking = [this] { Reg.SetProxy(1, "a;b"); };
    Proxy.CheckProxyOverride(nullptr);
    EXPECT_EQ(Reg.Override(), "a;" + Name);
}

TEST_F(ProxyOverrideFile, AKeyThatCannotBeOpenedIsLeftInSilence) {
    Proxy.CheckProxyOverride(nullptr);
    EXPECT_THAT(Questions, IsEmpty());
    EXPECT_THAT(Log.Texts(), IsEmpty());
    EXPECT_FALSE(FileExists(Reg.FileName()));

    // Gone between the question and the write: opened again without being created.
    Reg.SetProxy(1, "");
    WhileAsking = [this] { DeleteFile(Reg.FileName()); };
    Proxy.CheckProxyOverride(nullptr);
    EXPECT_THAT(Log.Texts(), ElementsAre(NotFound, Adding));
    EXPECT_FALSE(FileExists(Reg.FileName())) << "the key was created";
}

TEST_F(ProxyOverrideFile, AValueOfTheWrongTypeRaisesToTheCaller) {
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n";
    const std::string files[] = {
        key + "\"ProxyEnable\"=dword:00000000\r\n\"ProxyOverride\"=dword:00000001\r\n",
        key + "\"ProxyEnable\"=\"1\"\r\n\"ProxyOverride\"=\"\"\r\n",
    };
    for (const std::string& keys : files) {
        Reg.WriteFile(keys);
        EXPECT_THROW(Proxy.CheckProxyOverride(nullptr), ERegistryException) << keys;
    }
    EXPECT_THAT(Questions, IsEmpty());
}

// ---- the monitor ------------------------------------------------------------------------

// Hooks each new monitor of a TProxyOverride: counts its calls of the check (and checks they
// come on the main thread from it), and tells when it waits for the next change.
struct TMonitorHooks {
    int Calls = 0;
    bool Good = true;
    TEvent Called;
    TEvent Watching;

    explicit TMonitorHooks(TProxyOverride& proxy) {
        proxy.SetOnNewMonitor([this](TRegMonThread& monitor) {
            TNotifyEvent check = monitor.OnChange;
            monitor.OnChange = [this, check, &monitor](TObject* Sender) {
                ++Calls;
                Good = Good && IsMainThread() && Sender == &monitor;
                Called.SetEvent();
                check(Sender);
            };
            monitor.OnWatching = [this](TObject*) { Watching.SetEvent(); };
        });
    }
    static bool Wait(TEvent& event) {
        bool set = PumpUntil(event);
        event.ResetEvent();
        return set;
    }
    bool WaitForCall() { return Wait(Called); }
    // A change from then on is told.
    bool WaitUntilWatching() { return Wait(Watching); }
};

TEST_P(ProxyOverride, TheMonitorChecksAtStartAndOnceAfterEachChange) {
    Reg.SetProxy(1, "a");
    Answer = false;
    TMonitorHooks hooks(Proxy);
    Proxy.StartProxyMonitor();
    TRegMonThread* monitor = Proxy.MonitorThread();
    ASSERT_NE(monitor, nullptr);
    EXPECT_THAT(Questions, ElementsAre(Question));
    Proxy.StartProxyMonitor();
    EXPECT_EQ(Proxy.MonitorThread(), monitor) << "a second start made a second monitor";
    EXPECT_EQ(Questions.size(), 1u) << "a second start checked again";

    // Another program changes the list: one check, which asks and writes.
    Answer = true;
    ASSERT_TRUE(hooks.WaitUntilWatching());
    Reg.ChangeOverrideAsAnotherProgram("b");
    ASSERT_TRUE(hooks.WaitForCall());
    EXPECT_THAT(Questions, ElementsAre(Question, QuestionAfterChange));
    EXPECT_EQ(Reg.Override(), "b;" + Name);

    // The monitor still tells the changes after the check's own write.
    ASSERT_TRUE(hooks.WaitUntilWatching());
    Reg.ChangeOverrideAsAnotherProgram("b;" + Name + ";c");
    ASSERT_TRUE(hooks.WaitForCall());
    Proxy.StopProxyMonitor();
    EXPECT_EQ(Proxy.MonitorThread(), nullptr);
    EXPECT_EQ(hooks.Calls, 2) << "the check's own write was told as a change";
    EXPECT_TRUE(hooks.Good);
    EXPECT_TRUE(AllOnMainThread);
    EXPECT_EQ(Questions.size(), 2u);

    std::vector<std::string> values = Log.Texts();
    EXPECT_EQ(std::count(values.begin(), values.end(), Adding), 1);
    EXPECT_EQ(values.back(), "Registry monitor stopped.");
    EXPECT_EQ(Log.Find("Starting registry monitor..."),
              (TSystemReport{"TRegMonThread", "Starting registry monitor...", slkInfo,
                             "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\"}));
}

TEST_F(ProxyOverrideFile, AWrongTypedValueEndsTheMonitorWithItsEntry) {
    Reg.SetProxy(1, Name);
    TMonitorHooks hooks(Proxy);
    Proxy.StartProxyMonitor();
    ASSERT_TRUE(hooks.WaitUntilWatching());
    Reg.WriteFile(
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
        "\"ProxyEnable\"=dword:00000001\r\n\"ProxyOverride\"=dword:00000001\r\n");
    ASSERT_TRUE(hooks.WaitForCall());
    Proxy.MonitorThread()->WaitFor();
    EXPECT_THAT(Log.Reports(),
                ::testing::Contains(TSystemReport{
                    "TRegMonThread",
                    "Registry monitor thread: Exception ERegistryException: Invalid data type for 'ProxyOverride'",
                    slkError, ""}));
    EXPECT_THAT(Log.Texts(), ::testing::Not(::testing::Contains("Registry monitor stopped.")));

    // An ended monitor stays until it is stopped: a start does nothing meanwhile.
    Reg.SetProxy(1, "");
    Proxy.StartProxyMonitor();
    EXPECT_THAT(Questions, IsEmpty());
    Proxy.StopProxyMonitor();
    Proxy.StartProxyMonitor();
    EXPECT_THAT(Questions, ElementsAre(Question));
    Proxy.StopProxyMonitor();  // before the hooks go
}

}  // namespace
