// The host's controller driven through a window of the test's own: every decision of the
// start, the timers, the questions and the end, without a toolkit or a display.

#include "app/U_HostController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FixturePaths.h"
#include "app/HostTestSupport.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "plugin/KXLibUtils_v20_2.h"
#include "plugin/PluginTestSupport.h"
#include "plugin/U_PluginHost.h"
#include "support/HttpExchange.h"
#include "support/MainThreadPump.h"
#include "support/RegistryTestSupport.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"
#include "system/U_RegistryMonitor.h"
#include "system/U_ThreadDialogs.h"
#include "web/U_OpenSSL.h"
#include "web/U_WebServer.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A window that only remembers: what it shows, and every call in order.
class TFakeView : public THostView {
public:
    std::vector<std::string> Calls;
    bool Shown = false, OnTop = false, TabsVisible = false, TrayVisible = false, TrayRemoved = false;
    bool ShowItemEnabled = true, ProxyOptionShown = false, Terminated = false;
    THostIcon Icon = THostIcon::MAIN_ICO;
    std::string Status, Idle, OpenedFolder;
    std::vector<std::string> Domains;
    bool Proxy = false;
    struct {
        bool Enabled = false;
        int IntervalMs = 0;
    } Timers[2];

    void InitWindow() override { Calls.push_back("InitWindow"); }
    void ShowWindow() override {
        Calls.push_back("ShowWindow");
        Shown = OnTop = true;
    }
    void HideWindow(bool Recenter) override {
        Calls.push_back(Recenter ? "HideWindow(recenter)" : "HideWindow");
        Shown = OnTop = false;
    }
    void BringToFront() override { Calls.push_back("BringToFront"); }
    void SetTabsVisible(bool Visible) override { TabsVisible = Visible; }
    void ShowProxyOption(const std::string& Caption) override {
        ProxyOptionShown = Caption == "Проверять исключения прокси";
    }
    void SetStatusText(const std::string& Text) override {
        Calls.push_back("SetStatusText");
        Status = Text;
    }
    void SetTrayIcon(THostIcon I) override { Icon = I; }
    void SetTrayIconVisible(bool Visible) override { TrayVisible = Visible; }
    void RemoveTrayIcon() override {
        Calls.push_back("RemoveTrayIcon");
        TrayRemoved = true;
        TrayVisible = false;
    }
    void SetShowItemEnabled(bool Enabled) override { ShowItemEnabled = Enabled; }
    void SetTimer(THostTimer Timer, bool Enabled, int IntervalMs) override {
        Timers[static_cast<int>(Timer)].Enabled = Enabled;
        Timers[static_cast<int>(Timer)].IntervalMs = IntervalMs;
        if (!Enabled) Calls.push_back(Timer == THostTimer::timer_Start ? "timer_Start off" : "timer_Tray off");
    }
    std::vector<std::string> DomainLines() const override { return Domains; }
    void SetDomainLines(const std::vector<std::string>& Lines) override { Domains = Lines; }
    std::string IdleText() const override { return Idle; }
    void SetIdleText(const std::string& Text) override { Idle = Text; }
    bool ProxyChecked() const override { return Proxy; }
    void SetProxyChecked(bool Checked) override { Proxy = Checked; }
    void OpenFolder(const std::string& Path) override { OpenedFolder = Path; }
    void Terminate() override {
        Calls.push_back("Terminate");
        Terminated = true;
    }

    bool TimerOn(THostTimer Timer) const { return Timers[static_cast<int>(Timer)].Enabled; }
};

class HostController : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The host ini file's name is fixed by the first report: the test's own %AppData%
        // comes first, and the proxy check never sees the machine's desktop settings.
        ProcessGSettingsSandbox();
        ProcessAppData();
        THostLogCapture::File();
        LoadOpenSSL();
        InitializeWebServer();
    }

    void SetUp() override {
        IniFile = TKXPluginLogerBase::GetIniFileName();
        ForceDirectories(ExtractFileDir(IniFile));
        Options.PluginHostFactory = QuickHost;
        // The host's name resolves here; whether it does is a start step of its own below.
        Options.NameResolves = [] { return true; };
        Options.Clock = [this] { return Now() + ClockAheadSeconds / 86400.0; };
        SetMessageDlgFunc([this](const std::string& caption, const std::string& message, TMsgDlgType type,
                                 TMsgDlgButtons buttons, int, std::optional<TMsgDlgBtn> defaultButton) {
            std::lock_guard<std::mutex> lock(AskedLock);
            Asked.push_back({caption, message, type, buttons, defaultButton, View.Shown, IsMainThread()});
            return Answer.load();
        });
    }

    void TearDown() override {
        Controller.reset();
        SetMessageDlgFunc(nullptr);
        LibManager()->PathList().Clear();
    }

    // Writes the settings file (listeners on ports the system picks, then `lines`) and
    // creates the controller on it, the sample plugin where the library manager looks.
    THostController& Create(const std::string& lines = "ProxyMonitor=0\r\n", bool withPlugin = true) {
        WriteFileAtomic(IniFile, SettingsText(lines));
        return Recreate(withPlugin);
    }

    // A new controller on the settings file as it is.
    THostController& Recreate(bool withPlugin = true) {
        Controller.reset();
        View = TFakeView();
        LibManager()->PathList().Clear();
        if (withPlugin)
            LibManager()->PathList().Add(PluginFolder.empty() ? ExtractFileDir(KEXO_SAMPLE_PLUGIN_PATH) : PluginFolder);
        Controller = std::make_unique<THostController>(View, Options);
        Controller->FormCreate();
        return *Controller;
    }

    // The start timer ticks until it goes off (at most a bound's worth of ticks).
    void RunStartPhase() {
        for (int i = 0; i < 100 && View.TimerOn(THostTimer::timer_Start); ++i)
            Controller->EOnTimer(THostTimer::timer_Start);
        ASSERT_FALSE(View.TimerOn(THostTimer::timer_Start)) << "the start phase never ended";
    }

    // Creates the controller and runs its start phase.
    THostController& Start(const std::string& lines = "ProxyMonitor=0\r\n", bool withPlugin = true) {
        THostController& c = Create(lines, withPlugin);
        RunStartPhase();
        return c;
    }

    std::string IniText() const { return ReadWholeFile(IniFile); }

    // The listeners' ports of the tests are not the default ones: taken as defaults here, so
    // that the settings differ from the defaults only as a case says.
    void TakePortsAsDefaults() {
        Host().Settings().Server_RPC().InitPort(Host().Settings().Server_RPC().Port());
        Host().Settings().Server_SSL().InitPort(Host().Settings().Server_SSL().Port());
        Controller->ApplyViewMode(false);
    }

    std::string IniFile;
    std::string PluginFolder;
    THostController::TOptions Options;
    double ClockAheadSeconds = 0;
    TFakeView View;
    // The plugin host the controller made.
    TPluginHost& Host() const { return *Controller->PluginHost(); }

    std::unique_ptr<THostController> Controller;
    std::atomic<int> Answer{mrNo};
    std::mutex AskedLock;
    std::vector<TAsked> Asked;
};

// ---- the start -----------------------------------------------------------------------------

// Every step runs also after a failed one; the first failure shows the error icon and the tabs.
TEST_F(HostController, EachFailingStartStepShowsTheErrorIconAndTheLaterStepsStillRun) {
    const struct {
        const char* name;
        bool nameResolves, openSSL, plugin, servers;
    } cases[] = {
        {"all pass", true, true, true, true},
        {"the host's name does not resolve", false, true, true, true},
        {"OpenSSL was not loaded", true, false, true, true},
        {"the plugin is missing", true, true, false, true},
        {"the servers cannot be created", true, true, true, false},
        {"everything fails", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options.NameResolves = [&] { return c.nameResolves; };
        Options.OpenSSLLoaded = [&] { return c.openSSL; };
        Options.PluginHostFactory = c.servers ? THostController::TPluginHostFactory(QuickHost)
                                              : [] { return std::make_unique<TNoServersHost>(); };
        THostLogCapture log;
        THostController& host = Create("Domains=a.example; b.example\r\nProxyMonitor=0\r\n", c.plugin);
        const bool failed = !(c.nameResolves && c.openSSL && c.plugin && c.servers);

        // Right after the steps: the error shows at once, the window is still off the screen.
        EXPECT_EQ(host.ErrorShown(), failed);
        EXPECT_EQ(View.TrayVisible, failed);
        EXPECT_EQ(View.Icon, failed ? THostIcon::ERROR_ICO : THostIcon::MAIN_ICO);
        if (failed) {
            EXPECT_TRUE(View.TabsVisible);
        }
        EXPECT_EQ(Host().IsPluginLoaded(), c.plugin);
        EXPECT_EQ(Host().IsRunning(), c.servers);
        EXPECT_EQ(host.StartTicks(), 1);
        EXPECT_TRUE(View.TimerOn(THostTimer::timer_Start));
        // The error icon is shown once, however many steps fail.
        const std::vector<std::string> values = log.Values();
        EXPECT_EQ(std::count(values.begin(), values.end(), "Tray icon shown"), failed ? 1 : 0);

        RunStartPhase();
        // Ten ticks without servers before giving up; none once they run. The settings are
        // saved (in their own form) only after the servers started.
        EXPECT_EQ(host.StartTicks(), c.servers ? 1 : 11);
        EXPECT_EQ(IniText().find("Domains=a.example;b.example") != std::string::npos, c.servers) << IniText();
        EXPECT_EQ(View.TimerOn(THostTimer::timer_Tray), c.servers);
        EXPECT_EQ(View.Calls.back(), "SetStatusText");
        EXPECT_THAT(View.Calls, Contains("HideWindow(recenter)"));
        EXPECT_TRUE(host.IsHostWindowHidden());
        EXPECT_THAT(View.Status, HasSubstr(c.servers ? "Режим: HTTP/HTTPS" : "Сервер не запущен!"));
        // An error icon stops the tray timer at its first tick, and stays.
        if (c.servers) {
            host.EOnTimer(THostTimer::timer_Tray);
            EXPECT_EQ(View.TimerOn(THostTimer::timer_Tray), !failed);
            EXPECT_EQ(View.TrayVisible, failed);
        }
    }
}

// A program holding one of the ports would answer the pages in the host's place: a start that
// cannot bind a port, at 127.0.0.1 or at ::1 (where browsers reach the host's name first), has
// failed, and says which program holds it.
TEST_F(HostController, APortHeldByAnotherProgramIsAFailedStartThatNamesTheProgram) {
    const struct {
        const char* name;
        const char* address;
        bool secure;
        const char* status;
        const char* entry;
    } cases[] = {
        {"HTTP port taken", "127.0.0.1", false, "Порт %d (HTTP) занят программой %s (PID %d)",
         "HTTP server not started: port %d is in use"},
        {"HTTPS port taken at ::1", "::1", true, "Порт %d (HTTPS) занят программой %s (PID %d)",
         "HTTPS server not started: port %d is in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTcpSocket holder;  // this test program plays the other program
        holder.Bind(c.address, "0");
        holder.Listen();
        ASSERT_EQ(holder.LastError(), 0) << holder.LastErrorDesc();
        const std::string held = std::to_string(holder.LocalPort());
        const std::string settings =
            "[Server]\r\nProxyMonitor=0\r\n[Server_HTTP]\r\nPort=" + (c.secure ? std::string("0") : held) +
            "\r\n[Server_HTTPS]\r\nPort=" + (c.secure ? held : std::string("0")) + "\r\n";
        WriteFileAtomic(IniFile, settings);
        THostLogCapture log;
        Controller = std::make_unique<THostController>(View, Options);
        Controller->FormCreate();
        RunStartPhase();

        EXPECT_TRUE(Controller->ErrorShown());
        EXPECT_FALSE(Host().IsRunning());
        EXPECT_EQ(Controller->StartTicks(), 11);
        EXPECT_EQ(IniText(), settings);  // a failed start saves nothing
        EXPECT_THAT(View.Status, HasSubstr("Сервер не запущен!"));
        EXPECT_THAT(View.Status,
                    HasSubstr(Format(c.status, holder.LocalPort(), ExtractFileName(ProgramFileName()).c_str(),
                                     static_cast<int>(getpid()))));
        const std::vector<std::string> values = log.Values();
        EXPECT_THAT(values, Not(Contains("HTTP/HTTPS server started!")));
        EXPECT_THAT(values, Contains(Format(c.entry, holder.LocalPort())));
        // The other listener serves on, and the end stops it.
        ThttpDaemon* other = c.secure ? Host().HttpDaemon() : Host().SslDaemon();
        EXPECT_TRUE(other->WaitOpened(0));
        const int otherPort = other->Port();
        Controller.reset();
        TTcpSocket client;
        client.Connect("127.0.0.1", std::to_string(otherPort));
        EXPECT_NE(client.LastError(), 0);
        View = TFakeView();
    }
}

TEST_F(HostController, ViewModeShowsTheTabsOnlyForAReason) {
    const struct {
        const char* lines;
        bool tabs;
        bool trayIcon;
        bool trayTimer;
    } cases[] = {
        {"ProxyMonitor=1\r\n", false, false, true},
        {"IdleTime=120\r\n", true, false, true},
        {"ProxyMonitor=0\r\n", true, false, true},
        // Developer mode: the icon at once, never hidden by the idle rule.
        {"DevMode=1\r\n", true, true, false},
    };
    TTestRegistry registry(TProxyStoreKind::File);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        THostController& host = Create(c.lines);
        EXPECT_TRUE(View.ProxyOptionShown);
        TakePortsAsDefaults();
        EXPECT_EQ(View.TabsVisible, c.tabs);
        EXPECT_EQ(View.TrayVisible, c.trayIcon);
        RunStartPhase();
        EXPECT_EQ(View.TimerOn(THostTimer::timer_Tray), c.trayTimer);
        EXPECT_FALSE(host.ErrorShown());
    }
}

// ---- the idle rule of the tray icon --------------------------------------------------------

TEST_F(HostController, TrayIconFollowsTheIdleFieldAndTheLastRequest) {
    const struct {
        const char* name;
        const char* field;
        double lastRequestSecondsAgo;  // < 0: no request yet
        bool icon;
        bool timerOn;
        int interval;
    } cases[] = {
        {"no request yet: hidden, looking every second", "300", -1, false, true, 1000},
        {"limit 0: shown at once, ticking on until the first request", "0", -1, true, true, 1000},
        {"limit 0 after a request: shown, the timer stops", "0", 5, true, false, 1000},
        {"a request within the limit: shown, looked at again after the limit", "300", 5, true, true, 300000},
        {"the limit has passed: hidden, looking every second", "300", 301, false, true, 1000},
        {"an emptied field counts as the stored idle time", "", 100, true, true, 120000},
        {"a field holding no number counts as the stored idle time", "", 121, false, true, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THostController& host = Start("IdleTime=120\r\nProxyMonitor=0\r\n");
        ASSERT_TRUE(View.TimerOn(THostTimer::timer_Tray));
        if (c.lastRequestSecondsAgo >= 0) {
            Host().MarkActivity();
            ClockAheadSeconds = c.lastRequestSecondsAgo;
        }
        View.Idle = c.field;
        host.EOnTimer(THostTimer::timer_Tray);
        EXPECT_EQ(View.TrayVisible, c.icon);
        EXPECT_EQ(View.TimerOn(THostTimer::timer_Tray), c.timerOn);
        EXPECT_EQ(View.Timers[1].IntervalMs, c.interval);
        ClockAheadSeconds = 0;
    }
}

TEST_F(HostController, ATickOfATimerThatIsOffIsIgnored) {
    THostController& host = Start("IdleTime=120\r\nProxyMonitor=0\r\n");
    host.EOnTimer(THostTimer::timer_Start);  // after the start phase
    EXPECT_EQ(host.StartTicks(), 1);
    Host().MarkActivity();
    View.Idle = "0";
    host.EOnTimer(THostTimer::timer_Tray);
    ASSERT_FALSE(View.TimerOn(THostTimer::timer_Tray));
    View.TrayVisible = false;
    host.EOnTimer(THostTimer::timer_Tray);  // a tick queued before the timer went off
    EXPECT_FALSE(View.TrayVisible);
}

// ---- the settings page ---------------------------------------------------------------------

TEST_F(HostController, DomainLinesAndTheSettingsTextTurnIntoEachOther) {
    const struct {
        std::vector<std::string> lines;
        const char* stored;
    } saved[] = {
        {{"a.example", "b.example"}, "a.example;b.example"},
        {{"my site.example", "b.example"}, "\"my site.example\";b.example"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"a.example;b.example"}, "\"a.example;b.example\""},
        {{"a.example", "", "b.example", "  "}, "a.example;b.example"},  // the settings keep no blank entries
        {{}, ""},
    };
    THostController& host = Start("Domains=old.example\r\nProxyMonitor=0\r\n");
    EXPECT_THAT(View.Domains, ElementsAre("old.example"));
    for (const auto& c : saved) {
        SCOPED_TRACE(c.stored);
        View.Domains = c.lines;
        host.EOnClick(THostControl::btn_Save);
        EXPECT_EQ(Host().Settings().Server().Domains(), c.stored);
    }
    // Saved into the file at once, and read back as the same lines.
    const std::vector<std::string> lines = {"bank.example", "my site.example", "say \"hi\""};
    View.Domains = lines;
    host.EOnClick(THostControl::btn_Save);
    Recreate();
    EXPECT_EQ(View.Domains, lines);
    EXPECT_TRUE(Host().Settings().Server().DomainList().CheckDomain("https://bank.example", ""));
}

TEST_F(HostController, DefaultsAreShownWithoutWritingTheFileAndTheProxyBoxActsOnlyOnAChange) {
    TTestRegistry registry(TProxyStoreKind::File);
    THostController& host = Start("IdleTime=120\r\nProxyMonitor=0\r\nDomains=a.example\r\n");
    EXPECT_EQ(View.Idle, "120");
    EXPECT_FALSE(View.Proxy);
    const std::string before = IniText();

    host.EOnClick(THostControl::btn_Defaults);
    EXPECT_EQ(View.Idle, "300");
    EXPECT_TRUE(View.Proxy);  // ticked, which is no click: nothing starts
    EXPECT_THAT(View.Domains, ElementsAre("a.example"));
    EXPECT_EQ(IniText(), before);
    EXPECT_EQ(host.MonitorThread(), nullptr);
    host.EOnClick(THostControl::chk_DynamicOption);  // the box as the settings have it
    EXPECT_EQ(host.MonitorThread(), nullptr);
    EXPECT_EQ(IniText(), before);

    View.Proxy = false;
    host.EOnClick(THostControl::chk_DynamicOption);
    View.Proxy = true;
    View.Idle = "";  // an emptied field keeps the stored idle time
    host.EOnClick(THostControl::chk_DynamicOption);
    EXPECT_NE(host.MonitorThread(), nullptr);
    EXPECT_THAT(IniText(), HasSubstr("ProxyMonitor=1"));
    EXPECT_THAT(IniText(), HasSubstr("IdleTime=300"));
    View.Proxy = false;
    host.EOnClick(THostControl::chk_DynamicOption);
    EXPECT_EQ(host.MonitorThread(), nullptr);
    EXPECT_THAT(IniText(), HasSubstr("ProxyMonitor=0"));
}

TEST_F(HostController, CtrlAltDShowsTheHiddenTabStrip) {
    const struct {
        const char* name;
        int key;
        TShiftState shift;
        bool shows;
    } cases[] = {
        {"D", 'D', 0, false},
        {"Ctrl+D", 'D', ssCtrl, false},
        {"Alt+D", 'D', ssAlt, false},
        {"Ctrl+Alt+E", 'E', ssCtrl | ssAlt, false},
        {"Ctrl+Alt+D", 'D', ssCtrl | ssAlt, true},
        {"Ctrl+Alt+Shift+D", 'D', ssCtrl | ssAlt | ssShift, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THostController& host = Start("ProxyMonitor=1\r\n");
        TakePortsAsDefaults();
        ASSERT_FALSE(View.TabsVisible);
        host.FormKeyDown(c.key, c.shift);
        EXPECT_EQ(View.TabsVisible, c.shows);
        EXPECT_EQ(host.TabsVisible(), c.shows);
    }
}

TEST_F(HostController, LogsItemOpensTheLogsFolderOrTellsThatNoLogIsKept) {
    TTempDir temp;
    TEnvGuard env;
    env.Set("TEMP", temp.Path());
    const struct {
        const char* fileName;
        std::string opened;
        bool toldNoLog;
    } cases[] = {
        {"%Temp%\\Kexo\\host_%Date%.log", temp.Path() + "/Kexo/", false},
        {"/var/log/kexo/host.log", "/var/log/kexo/", false},
        {"host.log", "", false},  // no folder to open
        {"", "", true},           // no log: the user is told so, and where to turn it on
    };
    Answer = mrOk;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        THostController& host = Start(std::string("ProxyMonitor=0\r\n[Log]\r\nFileName=") + c.fileName + "\r\n");
        Asked.clear();
        host.EOnClick(THostControl::mnu_Logs);
        EXPECT_EQ(View.OpenedFolder, c.opened);
        ASSERT_EQ(Asked.size(), c.toldNoLog ? 1u : 0u);
        if (c.toldNoLog) {
            EXPECT_EQ(Asked[0].Type, mtInformation);
            EXPECT_EQ(Asked[0].Buttons, DlgButtons({mbOK}));
            EXPECT_THAT(Asked[0].Message, HasSubstr("Журнал не ведётся."));
            EXPECT_THAT(Asked[0].Message, HasSubstr(IniFile));
        }
    }
}

// ---- the window, the tray menu, later copies -----------------------------------------------

TEST_F(HostController, ShowItemFollowsTheLastPopupAndDoubleClicksDoWhatItWould) {
    THostController& host = Start();
    host.EOnClick(THostControl::mnu_Show);
    host.EOnPopup();  // opened while shown: nothing to open
    EXPECT_FALSE(View.ShowItemEnabled);
    host.EOnClick(THostControl::btn_Hide);
    host.EOnDblClick();
    EXPECT_FALSE(View.Shown);
    host.EOnPopup();  // opened while hidden
    EXPECT_TRUE(View.ShowItemEnabled);
    host.EOnDblClick();
    EXPECT_TRUE(View.Shown);
    EXPECT_FALSE(host.IsHostWindowHidden());
    // Closing and minimising only hide it.
    host.FormClose();
    EXPECT_TRUE(host.IsHostWindowHidden());
    host.EOnClick(THostControl::mnu_Show);
    host.FormWindowStateChange(false);
    EXPECT_FALSE(host.IsHostWindowHidden());
    host.FormWindowStateChange(true);
    EXPECT_TRUE(host.IsHostWindowHidden());
    EXPECT_FALSE(View.Terminated);
}

TEST_F(HostController, ExitFromALaterCopyAndTheSessionsEndTerminateAnythingElseShowsTheHost) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool terminates;
    } cases[] = {
        {"exit", {"exit"}, true},
        {"no arguments", {}, false},
        {"Exit", {"Exit"}, false},
        {"EXIT", {"EXIT"}, false},
        {"other exit", {"other", "exit"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THostController& host = Start();
        ASSERT_FALSE(View.TrayVisible);
        host.EOnOtherInstance(static_cast<int>(c.arguments.size()), c.arguments);
        EXPECT_EQ(View.Terminated, c.terminates);
        EXPECT_EQ(View.TrayVisible, !c.terminates);
        EXPECT_EQ(View.Shown, !c.terminates);
    }
    THostController& host = Start();
    host.EOnClick(THostControl::mnu_Show);
    bool cancel = true;
    host.AppQueryEndSession(cancel);
    // Agreed to on Linux rather than held up; the window hides first.
    EXPECT_FALSE(cancel);
    EXPECT_FALSE(View.Shown);
    EXPECT_THAT(std::vector<std::string>(View.Calls.end() - 2, View.Calls.end()),
                ElementsAre("HideWindow", "Terminate"));
}

// ---- questions from worker threads ---------------------------------------------------------

TEST_F(HostController, TrustQuestionRaisesAHiddenWindowAndAYesIsSavedOnTheMainThread) {
    const struct {
        const char* name;
        int answer;
        bool windowShown;
    } cases[] = {
        {"yes, window hidden", mrYes, false},
        {"no, window hidden", mrNo, false},
        {"no, window shown: it stays, brought to the front", mrNo, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THostController& host = Start("Domains=a.example\r\nProxyMonitor=0\r\n");
        if (c.windowShown) host.EOnClick(THostControl::mnu_Show);
        Asked.clear();
        View.Calls.clear();
        Answer = c.answer;
        std::atomic<bool> trusted{false};
        TFuncThread worker([&](TFuncThread&) {
            trusted =
                Host().Settings().Server().DomainList().CheckDomain("https://new.example", "https://new.example/login");
        });
        worker.Start();
        ASSERT_TRUE(PumpUntil(worker.Done)) << "the worker's question was never answered";

        const bool yes = c.answer == mrYes;
        EXPECT_EQ(trusted.load(), yes);
        ASSERT_EQ(Asked.size(), 1u);
        EXPECT_EQ(Asked[0].Caption, ApplicationTitle() + ": доступ к крипто-плагину");
        EXPECT_EQ(Asked[0].Message,
                  "Страница \"https://new.example\" пытается получить доступ к крипто-плагину.\r\n"
                  "Разрешить и добавить домен \"new.example\" в список доверенных?");
        EXPECT_EQ(Asked[0].Type, mtConfirmation);
        EXPECT_EQ(Asked[0].Buttons, DlgButtons({mbYes, mbNo}));
        EXPECT_EQ(Asked[0].DefaultButton, mbNo);
        EXPECT_TRUE(Asked[0].OnMainThread);
        EXPECT_TRUE(Asked[0].WindowShown);
        EXPECT_EQ(View.Shown, c.windowShown);
        EXPECT_FALSE(host.RaisedForDialog());
        const std::vector<std::string> calls = c.windowShown ? std::vector<std::string>{"BringToFront"}
                                                             : std::vector<std::string>{"ShowWindow", "HideWindow"};
        EXPECT_EQ(View.Calls, calls);
        const std::vector<std::string> domains =
            yes ? std::vector<std::string>{"a.example", "new.example"} : std::vector<std::string>{"a.example"};
        EXPECT_EQ(View.Domains, domains);
        EXPECT_EQ(IniText().find("Domains=a.example;new.example") != std::string::npos, yes) << IniText();
    }
}

// A page (or a local program) sends OPTIONS / from invented origins while the question is on
// the screen: at most the bound of requests wait, the rest are answered 503 at once; the
// waiters hold no connection slot, so a trusted page is served meanwhile; a waiter whose client
// left is dropped, its queued question too; the questions come one at a time, never a dialog
// inside another, although the dialog serves the main thread's calls as a modal one does.
TEST_F(HostController, AFloodOfQuestionsWaitsBoundedOneQuestionAtATime) {
    Options.PluginHostFactory = [] {
        auto host = QuickHost();
        TServerTimes times = kQuickStop;
        times.MaxConnections = 2;  // far fewer than the requests that wait
        host->SetServerTimes(times);
        return host;
    };
    Start("Domains=bank.example\r\nProxyMonitor=0\r\n");
    TDomainListPlus& list = Host().Settings().Server().DomainList();
    const std::string port = std::to_string(Host().HttpDaemon()->Port());
    constexpr int kOrigins = 5;
    constexpr int kWaiters = TDomainListPlus::MaxQuestionWaiters;
    constexpr int kFlood = kWaiters + 24;
    std::atomic<int> answers{0}, questionsShown{0};
    std::vector<std::string> questions;  // main thread only
    int onScreen = 0, mostOnScreen = 0;
    SetMessageDlgFunc([&](const std::string&, const std::string& message, TMsgDlgType, TMsgDlgButtons, int,
                          std::optional<TMsgDlgBtn>) {
        questions.push_back(message);
        questionsShown = static_cast<int>(questions.size());
        mostOnScreen = std::max(mostOnScreen, ++onScreen);
        // On the screen until the test answers, serving the main thread's calls meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (answers < static_cast<int>(questions.size()) && std::chrono::steady_clock::now() < deadline)
            CheckSynchronize(10);
        --onScreen;
        return mrNo;
    });
    auto question = [](int origin) {
        return THostController::TrustQuestion("https://evil" + std::to_string(origin) + ".example",
                                              "evil" + std::to_string(origin) + ".example");
    };
    auto within = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };
    std::vector<std::unique_ptr<TTcpSocket>> waiting(kWaiters);
    TFuncThread clients([&](TFuncThread&) {
        // One after the other, so that which requests wait is known.
        for (int i = 0; i < kFlood; ++i) {
            auto client = std::make_unique<TTcpSocket>();
            client->Connect("127.0.0.1", port);
            client->SendString("OPTIONS / HTTP/1.1\r\nOrigin: https://evil" + std::to_string(i % kOrigins) +
                               ".example\r\n\r\n");
            if (i < kWaiters) {
                EXPECT_TRUE(within([&] { return list.WaitingCount() == i + 1; }))
                    << "request " << i << " does not wait";
                waiting[i] = std::move(client);
            } else {
                // At once: bounded well below the tests' wait, which a request that waited would sit out.
                std::string reply;
                char buffer[512];
                int n;
                while ((n = client->RawRecv(buffer, sizeof buffer, 5000)) > 0)
                    reply.append(buffer, static_cast<size_t>(n));
                EXPECT_EQ(reply.substr(0, 32), "HTTP/1.0 503 Service Unavailable") << "request " << i;
            }
        }
        EXPECT_EQ(list.WaitingCount(), kWaiters);
        // A trusted page is served while they wait.
        EXPECT_EQ(
            Exchange(std::stoi(port), "POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: 0\r\n\r\n")
                .substr(0, 15),
            "HTTP/1.0 200 OK");
        // The clients of the last origin leave: their requests are dropped, and their question,
        // still queued, with them.
        int left = kWaiters;
        for (int i = kOrigins - 1; i < kWaiters; i += kOrigins, --left) waiting[i].reset();
        EXPECT_TRUE(within([&] { return list.WaitingCount() == left; })) << list.WaitingCount() << " still wait";
        // The user answers No, one question after the other.
        for (int n = 1; n < kOrigins; ++n) {
            ++answers;
            if (n < kOrigins - 1) {
                EXPECT_TRUE(within([&] { return questionsShown.load() == n + 1; })) << "question " << n + 1;
            }
        }
        for (int i = 0; i < kWaiters; ++i) {
            if (!waiting[i]) continue;
            EXPECT_EQ(Exchange(*waiting[i], "").substr(0, 22), "HTTP/1.0 403 Forbidden") << "request " << i;
        }
        EXPECT_TRUE(within([&] { return list.WaitingCount() == 0; }));
    });
    clients.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kTestWaitMs);
    while (clients.Done.WaitFor(0) != TWaitResult::wrSignaled && std::chrono::steady_clock::now() < deadline)
        CheckSynchronize(10);
    ASSERT_EQ(clients.Done.WaitFor(0), TWaitResult::wrSignaled) << "the clients never got through";
    EXPECT_EQ(mostOnScreen, 1);
    std::vector<std::string> expected;
    for (int origin = 0; origin < kOrigins - 1; ++origin) expected.push_back(question(origin));
    EXPECT_EQ(questions, expected);
}

// Every *.localhost name reaches this machine: the host's own name is trusted only on the
// ports the host itself listens on, not on those of any other server here.
TEST_F(HostController, TheHostsOwnNameIsTrustedOnlyOnItsOwnPorts) {
    Start();
    TDomainListPlus& list = Host().Settings().Server().DomainList();
    const std::string own = std::string("://") + PluginHostName + ":";
    EXPECT_TRUE(list.CheckDomain("http" + own + std::to_string(Host().HttpDaemon()->Port()), ""));
    EXPECT_TRUE(list.CheckDomain("https" + own + std::to_string(Host().SslDaemon()->Port()), ""));
    EXPECT_TRUE(Asked.empty());
    TTcpSocket other;  // another server of this machine
    other.Bind("127.0.0.1", "0");
    EXPECT_FALSE(list.CheckDomain("http" + own + std::to_string(other.LocalPort()), ""));
}

TEST_F(HostController, ProxyCheckAtTheEndOfTheStartAsksAndAddsTheHostsName) {
    TTestRegistry registry(TProxyStoreKind::File);
    registry.SetProxy(1, "<local>");
    Answer = mrYes;
    THostController& host = Start("ProxyMonitor=1\r\n");
    EXPECT_NE(host.MonitorThread(), nullptr);
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Caption, ApplicationTitle());
    EXPECT_EQ(Asked[0].Message, "Добавить криптоплагин в список исключений прокси?");
    EXPECT_EQ(Asked[0].DefaultButton, mbNo);
    EXPECT_TRUE(Asked[0].WindowShown);
    EXPECT_FALSE(View.Shown);
    EXPECT_EQ(registry.Override(), "<local>;kexo-plugin.localhost");
}

// ---- the end -------------------------------------------------------------------------------

TEST_F(HostController, TeardownRunsInItsOrder) {
    TTestRegistry registry(TProxyStoreKind::File);
    registry.SetProxy(1, std::string("<local>;") + PluginHostName);
    THostLogCapture log;
    THostController& host = Start("ProxyMonitor=1\r\n");
    ASSERT_NE(host.MonitorThread(), nullptr);
    ASSERT_TRUE(Host().IsRunning());
    const int port = Host().HttpDaemon()->Port();
    // The monitor watches the proxy settings before the end begins.
    const auto watching = [&] {
        const auto values = log.Values();
        return std::find(values.begin(), values.end(), "Starting registry monitor...") != values.end();
    };
    for (int waited = 0; !watching() && waited < kTestWaitMs; waited += 10) SleepMs(10);
    ASSERT_TRUE(watching()) << "the registry monitor never started";
    View.Calls.clear();
    Controller.reset();

    EXPECT_FALSE(OnThreadDialogBegin);
    EXPECT_FALSE(OnThreadDialogEnd);
    // A question asked from now on is answered No without being shown.
    EXPECT_TRUE(ThreadDialogsClosed());
    SetThreadDialogsClosed(false);
    // The timers and the icon first, the status of the stopped host last.
    EXPECT_THAT(View.Calls, ElementsAre("timer_Start off", "timer_Tray off", "RemoveTrayIcon", "SetStatusText"));
    EXPECT_THAT(View.Status, HasSubstr("Сервер не запущен!"));
    EXPECT_THAT(View.Status, HasSubstr("Библиотека не загружена!"));
    // The monitor stops before the servers, the servers before the plugin goes.
    const std::vector<std::string> values = log.Values();
    auto at = [&](const std::string& value) { return std::find(values.begin(), values.end(), value) - values.begin(); };
    const auto monitor = at("Registry monitor stopped."), servers = at("HTTP/HTTPS server stopped!"),
               plugin = at("Unloaded library npKexoPlugin.so");
    ASSERT_LT(plugin, static_cast<long>(values.size())) << "the plugin was not released";
    EXPECT_LT(monitor, servers);
    EXPECT_LT(servers, plugin);
    TTcpSocket client;
    client.Connect("127.0.0.1", std::to_string(port));
    EXPECT_NE(client.LastError(), 0);
}

// Waits up to `ms` for a byte on the descriptor; true when one came.
bool ReadByteWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, ms) == 1 && read(fd, &byte, 1) == 1;
}

// A connection worker inside a plugin command when the program ends uses the plugin host
// until its reply is out: the host must not be freed under it, whether the command comes out
// while the program ends or stays inside longer than the end waits.
TEST_F(HostController, TeardownNeverFreesTheHostUnderAWorkerInsideThePlugin) {
    TInstalledPlugin plugin(KEXO_FIXTURE_BLOCKS_PATH, PluginLibraryName);
    PluginFolder = plugin.Folder();
    const struct {
        const char* name;
        bool outDuringTheEnd;
    } cases[] = {{"the command comes out while the program ends", true},
                 {"the command stays inside past the end's wait", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int enter[2], leave[2];
        ASSERT_EQ(pipe(enter), 0);
        ASSERT_EQ(pipe(leave), 0);
        // The command comes out only after the end gave the worker up, or during the end's wait;
        // the release of the plugin then finds it out either way.
        Options.WorkersEndWaitMs = c.outDuringTheEnd ? ServerThreadsCleanupWaitMs : 100;
        Start("Domains=bank.example\r\nProxyMonitor=0\r\n");
        ASSERT_TRUE(Host().IsPluginLoaded());
        Host().SetReleaseWaitMs(kTestWaitMs);
        const std::string command = "wait:" + std::to_string(leave[0]) + ":" + std::to_string(enter[1]);
        const int port = Host().HttpDaemon()->Port();
        std::string reply;
        std::thread client([port, command, &reply] {
            reply = Exchange(port, "POST / HTTP/1.0\r\nOrigin: https://bank.example\r\nContent-Length: " +
                                       std::to_string(command.size()) + "\r\n\r\n" + command);
        });
        if (!ReadByteWithin(enter[0], 5000)) {
            JoinWithin(client, "the client whose command never entered the plugin");
            FAIL() << "the command never entered the plugin: " << reply;
        }
        THostLogCapture log;
        const char* leftRunning = "Server threads cleanup: 1 threads did not end and are left running.";
        std::thread releaser([&] {
            if (c.outDuringTheEnd) {
                SleepMs(300);
            } else {
                const auto given = [&] {
                    const auto values = log.Values();
                    return std::find(values.begin(), values.end(), leftRunning) != values.end();
                };
                for (int waited = 0; !given() && waited < kTestWaitMs; waited += 20) SleepMs(20);
            }
            EXPECT_EQ(write(leave[1], "x", 1), 1);
        });
        Controller.reset();
        JoinWithin(releaser, "the thread letting the command out");
        JoinWithin(client, "the client whose command was inside the plugin at the end");
        const std::vector<std::string> values = log.Values();
        EXPECT_EQ(std::count(values.begin(), values.end(), "Server threads cleanup: 1 threads."), 1);
        EXPECT_EQ(std::count(values.begin(), values.end(), leftRunning), c.outDuringTheEnd ? 0 : 1);
        EXPECT_THAT(values, Contains("Unloaded library npKexoPlugin.so"));
        // A worker left running ends on its own with the host it was left; the next end
        // collects it.
        if (!c.outDuringTheEnd) {
            EXPECT_EQ(CleanupServerThreads(kTestWaitMs), 0);
        }
        for (int fd : {enter[0], enter[1], leave[0], leave[1]}) close(fd);
    }
    PluginFolder.clear();
}

}  // namespace
