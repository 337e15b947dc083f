#include "app/qt/Fm_Main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FixturePaths.h"
#include "app/AppTestSupport.h"
#include "app/HostTestSupport.h"
#include "app/qt/Frm_CommonSettings.h"
#include "app/qt/U_AppEvents.h"
#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "platform/Thread.h"
#include "plugin/KXLibUtils_v20_2.h"
#include "plugin/PluginTestSupport.h"
#include "plugin/U_PluginHost.h"
#include "support/HttpExchange.h"
#include "support/MainThreadPump.h"
#include "support/RegistryTestSupport.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"
#include "system/U_RegistryMonitor.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string Lines(const QPlainTextEdit* memo) { return memo->toPlainText().toStdString(); }

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication();
        THostLogCapture::File();  // the host log on, into a file of the test's own
        IniFile = TKXPluginLogerBase::GetIniFileName();
        ForceDirectories(ExtractFileDir(IniFile));
    }

    void TearDown() override {
        Window.reset();
        SetMessageDlgFunc(nullptr);
        LibManager()->PathList().Clear();
    }

    // Writes the settings file and starts the window on it.
    TFmMain& Start(const std::string& serverLines = "", bool withPlugin = true,
                   THostController::TPluginHostFactory factory = {}) {
        WriteFileAtomic(IniFile, SettingsText(serverLines));
        return Restart(withPlugin, std::move(factory));
    }

    // A new window on the settings file as it is; waits for the end of its start phase.
    TFmMain& Restart(bool withPlugin = true, THostController::TPluginHostFactory factory = {}) {
        Window.reset();
        LibManager()->PathList().Clear();
        if (withPlugin)
            LibManager()->PathList().Add(PluginFolder.empty() ? ExtractFileDir(KEXO_SAMPLE_PLUGIN_PATH) : PluginFolder);
        THostController::TOptions options;
        options.PluginHostFactory = factory ? std::move(factory) : QuickHost;
        Window = std::make_unique<TFmMain>(nullptr, std::move(options));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !Window->timer_Start->isActive(); }, kTestWaitMs));
        return *Window;
    }

    void ShowSettingsPage() {
        Window->EOnClick(Window->mnu_Show);
        Window->pCtrl_Host->setCurrentWidget(Window->tab_Settings);
    }

    std::string IniText() const { return ReadWholeFile(IniFile); }

    // Answers every question with `answer` and keeps what was asked.
    void AnswerQuestions(int answer) {
        SetMessageDlgFunc([this, answer](const std::string& caption, const std::string& message, TMsgDlgType type,
                                         TMsgDlgButtons buttons, int, std::optional<TMsgDlgBtn> defaultButton) {
            std::lock_guard<std::mutex> lock(AskedLock);
            Asked.push_back(
                {caption, message, type, buttons, defaultButton, Window && Window->isVisible(), IsMainThread()});
            return answer;
        });
    }

    std::string IniFile;
    // Where the plugin is searched for; the sample plugin's folder when empty.
    std::string PluginFolder;
    // The plugin host the window's controller made.
    TPluginHost& Host() const { return *Window->Controller().PluginHost(); }

    std::unique_ptr<TFmMain> Window;
    std::mutex AskedLock;
    std::vector<TAsked> Asked;
};

// ---- the start sequence ---------------------------------------------------------------------

TEST_F(MainWindow, StartStepsDecideErrorIconSavingAndTrayTimer) {
    const struct {
        const char* name;
        bool plugin;
        bool serversFail;
        bool errorIcon;
        bool running;
    } cases[] = {
        {"all steps pass", true, false, false, true},
        {"plugin missing: the servers still start", false, false, true, true},
        {"servers fail", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THostController::TPluginHostFactory factory;
        if (c.serversFail) factory = [] { return std::make_unique<TNoServersHost>(); };
        // A domain text the settings write back in their own form, so a save shows in the file.
        TFmMain& w = Start("Domains=a.example; b.example\r\n", c.plugin, factory);

        EXPECT_EQ(w.Controller().ErrorShown(), c.errorIcon);
        EXPECT_EQ(w.TrayIcon->isVisible(), c.errorIcon);
        if (c.errorIcon) {
            EXPECT_TRUE(w.TabsVisible());
        }
        EXPECT_EQ(Host().IsRunning(), c.running);
        EXPECT_EQ(IniText().find("Domains=a.example;b.example") != std::string::npos, c.running) << IniText();
        // Ten ticks without servers before giving up; none once they run.
        EXPECT_EQ(w.Controller().StartTicks(), c.running ? 1 : 11);
        EXPECT_TRUE(w.Controller().IsHostWindowHidden());
        EXPECT_FALSE(w.isVisible());
        EXPECT_THAT(Lines(w.memo_Status), HasSubstr(c.running ? "Режим: HTTP/HTTPS" : "Сервер не запущен!"));
        EXPECT_THAT(Lines(w.memo_Status),
                    HasSubstr(c.plugin ? "Версия библиотеки: 1.0.0.0" : "Библиотека не загружена!"));
        // The tray timer runs only after servers started, and an error icon stops it at its first tick.
        EXPECT_EQ(w.timer_Tray->isActive(), c.running);
        if (c.running && c.errorIcon) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !w.timer_Tray->isActive(); }, kTestWaitMs));
            EXPECT_TRUE(w.TrayIcon->isVisible());
        }
    }
}

TEST_F(MainWindow, ShownWindowIsCentredOnTheScreenAndOnTop) {
    TFmMain& w = Start();
    w.EOnClick(w.mnu_Show);
    ASSERT_TRUE(w.isVisible());
    EXPECT_FALSE(w.Controller().IsHostWindowHidden());
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(w.frameGeometry())) << w.frameGeometry().x() << "," << w.frameGeometry().y();
    EXPECT_LE((w.frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

// Long paths and sentences wrap inside the window as designed (300 wide): nothing is cut at
// its edge, and nothing needs scrolling sideways.
TEST_F(MainWindow, StatusTextWrapsInsideTheWindow) {
    TFmMain& w = Start();
    w.EOnClick(w.mnu_Show);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, kTestWaitMs));
    QCoreApplication::processEvents();
    // The program's path and the address line are wider than the window by themselves.
    EXPECT_THAT(Lines(w.memo_Status), HasSubstr("Путь к хост-приложению: /"));
    EXPECT_THAT(Lines(w.memo_Status), HasSubstr(") доступен!"));
    EXPECT_EQ(w.memo_Status->horizontalScrollBar()->maximum(), 0);
    EXPECT_LE(w.memo_Status->document()->idealWidth(), w.memo_Status->viewport()->width());
}

TEST_F(MainWindow, DeveloperModeShowsTheIconAtOnceAndNeverRunsTheTrayTimer) {
    TFmMain& w = Start("DevMode=1\r\n");
    EXPECT_TRUE(w.TrayIcon->isVisible());
    EXPECT_FALSE(w.Controller().ErrorShown());
    EXPECT_FALSE(w.timer_Tray->isActive());
}

// ---- the idle rule of the tray icon ----------------------------------------------------------

// The idle rule itself is the controller's; the window's timer and icon follow it.
TEST_F(MainWindow, TrayTimerTickShowsTheIconAndSetsTheTimersPace) {
    TFmMain& w = Start("IdleTime=120\r\n");
    ASSERT_TRUE(w.timer_Tray->isActive());
    Host().MarkActivity();
    w.edt_HideIcon->setText("300");
    w.EOnTimer(w.timer_Tray);
    EXPECT_TRUE(w.TrayIcon->isVisible());
    EXPECT_TRUE(w.timer_Tray->isActive());
    EXPECT_EQ(w.timer_Tray->interval(), 300000);
}

TEST_F(MainWindow, EmptiedIdleFieldKeepsTheStoredIdleTime) {
    TFmMain& w = Start("IdleTime=120\r\nProxyMonitor=0\r\n");
    ShowSettingsPage();
    w.edt_HideIcon->clear();
    // Saving the page (as the proxy check box does) keeps the idle time it had.
    QTest::mouseClick(w.chk_DynamicOption, Qt::LeftButton);
    EXPECT_EQ(Host().Settings().IdleTime(), 120);
    EXPECT_TRUE(Host().Settings().ProxyMonitor());
    EXPECT_THAT(IniText(), HasSubstr("IdleTime=120"));
}

TEST_F(MainWindow, IdleFieldTakesAtMostThreeTypedDigits) {
    TFmMain& w = Start("ProxyMonitor=0\r\n");
    ShowSettingsPage();
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"45", "45"},
        {"1234", "123"},    // the fourth digit is refused
        {"1a2-3 ", "123"},  // anything but a digit is refused
        {"\xd9\xa3"
         "7",
         "7"},  // so is a digit of another script (Arabic-Indic three)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        w.edt_HideIcon->clear();
        // Key events carrying each character's text, as a keyboard of any layout sends them.
        for (QChar ch : QString::fromUtf8(c.typed)) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(w.edt_HideIcon, &press);
        }
        EXPECT_EQ(w.edt_HideIcon->text().toStdString(), c.shown);
    }
    // A stored value the program puts there is shown whole.
    w.edt_HideIcon->setText(QStringLiteral("86400"));
    EXPECT_EQ(w.edt_HideIcon->text().toStdString(), "86400");
}

// ---- keys, buttons and the domain frame ------------------------------------------------------

TEST_F(MainWindow, CtrlAltDShowsTheHiddenTabStrip) {
    TFmMain& w = Start();
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool shows;
    } cases[] = {
        {"D", Qt::Key_D, Qt::NoModifier, false},
        {"Ctrl+D", Qt::Key_D, Qt::ControlModifier, false},
        {"Alt+D", Qt::Key_D, Qt::AltModifier, false},
        {"Ctrl+Alt+E", Qt::Key_E, Qt::ControlModifier | Qt::AltModifier, false},
        {"Ctrl+Alt+D", Qt::Key_D, Qt::ControlModifier | Qt::AltModifier, true},
        {"Ctrl+Alt+Shift+D", Qt::Key_D, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, true},
    };
    // The listeners' ports of the tests are not the default ones; taken as defaults here, so
    // that the view mode hides the tab strip again before each key.
    Host().Settings().Server_RPC().InitPort(Host().Settings().Server_RPC().Port());
    Host().Settings().Server_SSL().InitPort(Host().Settings().Server_SSL().Port());
    w.EOnClick(w.mnu_Show);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any control of the window: the window sees the key before it.
        for (QWidget* target : {static_cast<QWidget*>(w.memo_Status), static_cast<QWidget*>(w.btn_Hide)}) {
            w.Controller().ApplyViewMode(false);
            ASSERT_FALSE(w.TabsVisible());
            QTest::keyClick(target, c.key, c.modifiers);
            EXPECT_EQ(w.TabsVisible(), c.shows) << target->objectName().toStdString();
        }
    }
}

TEST_F(MainWindow, DefaultsButtonShowsTheDefaultsWithoutWritingTheFile) {
    TFmMain& w = Start("IdleTime=120\r\nProxyMonitor=0\r\nDomains=a.example\r\n");
    ShowSettingsPage();
    EXPECT_EQ(w.edt_HideIcon->text().toStdString(), "120");
    EXPECT_FALSE(w.chk_DynamicOption->isChecked());
    const std::string before = IniText();
    const int httpPort = Host().HttpDaemon()->Port();

    QTest::mouseClick(w.btn_Defaults, Qt::LeftButton);

    EXPECT_EQ(w.edt_HideIcon->text().toStdString(), "300");
    EXPECT_TRUE(w.chk_DynamicOption->isChecked());
    EXPECT_EQ(Lines(w.Frm_Server->memo_Domains), "a.example\n");
    EXPECT_EQ(IniText(), before);
    EXPECT_TRUE(Host().IsRunning());
    EXPECT_EQ(Host().HttpDaemon()->Port(), httpPort);
}

TEST_F(MainWindow, DomainLinesAreSavedAsDelimitedTextAndReadBack) {
    TFmMain& w = Start("Domains=old.example\r\n");
    ShowSettingsPage();
    QPlainTextEdit* memo = w.Frm_Server->memo_Domains;
    memo->setFocus();
    memo->selectAll();
    QTest::keyClicks(memo, "bank.example");
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, "my site.example");
    QTest::mouseClick(w.Frm_Server->btn_Save, Qt::LeftButton);
    EXPECT_THAT(IniText(), HasSubstr("Domains=bank.example;\"my site.example\"\r\n"));

    TFmMain& again = Restart();
    EXPECT_EQ(Lines(again.Frm_Server->memo_Domains), "bank.example\nmy site.example\n");
    EXPECT_TRUE(Host().Settings().Server().DomainList().CheckDomain("https://bank.example", ""));
}

TEST_F(MainWindow, ClosingOrMinimisingOnlyHidesTheWindow) {
    TFmMain& w = Start();
    const std::function<void()> hides[] = {[&] { w.close(); }, [&] { w.showMinimized(); },
                                           [&] { QTest::mouseClick(w.btn_Hide, Qt::LeftButton); }};
    for (const auto& hide : hides) {
        w.EOnClick(w.mnu_Show);
        ASSERT_TRUE(w.isVisible());
        hide();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, kTestWaitMs));
        EXPECT_TRUE(w.Controller().IsHostWindowHidden());
        EXPECT_FALSE(w.isMinimized());
        EXPECT_FALSE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    }
}

TEST_F(MainWindow, ShowItemIsEnabledByTheLastPopupAndFollowsDoubleClicks) {
    TFmMain& w = Start();
    w.EOnClick(w.mnu_Show);
    w.EOnPopup(w.TrayMenu);  // opened while shown: nothing to open
    EXPECT_FALSE(w.mnu_Show->isEnabled());
    QTest::mouseClick(w.btn_Hide, Qt::LeftButton);
    w.EOnDblClick(w.TrayIcon);
    EXPECT_FALSE(w.isVisible());
    w.EOnPopup(w.TrayMenu);  // opened while hidden
    EXPECT_TRUE(w.mnu_Show->isEnabled());
    w.EOnDblClick(w.TrayIcon);
    EXPECT_TRUE(w.isVisible());
}

// The local files the desktop was asked to open.
class TOpenedFiles : public QObject {
    Q_OBJECT

public:
    TOpenedFiles() { QDesktopServices::setUrlHandler("file", this, "Open"); }
    ~TOpenedFiles() override { QDesktopServices::unsetUrlHandler("file"); }
    std::vector<std::string> Files;

public slots:
    void Open(const QUrl& url) { Files.push_back(url.toLocalFile().toStdString()); }
};

// Which folder is the controller's to choose; the menu item reaches it, and the folder reaches
// the desktop's handler of local files.
TEST_F(MainWindow, LogsItemOpensTheFolderOfTheLogFileOnTheDesktop) {
    TFmMain& w = Start("[Log]\r\nFileName=/var/log/kexo/host.log\r\n");
    TOpenedFiles desktop;
    w.mnu_Logs->trigger();
    EXPECT_EQ(desktop.Files, std::vector<std::string>{"/var/log/kexo/"});
}

// ---- proxy exceptions ------------------------------------------------------------------------

TEST_F(MainWindow, ProxyCheckBoxActsOnlyOnAChange) {
    TTestRegistry registry(TProxyStoreKind::File);
    TFmMain& w = Start("ProxyMonitor=0\r\n");
    EXPECT_EQ(w.Controller().MonitorThread(), nullptr);
    ShowSettingsPage();

    QTest::mouseClick(w.chk_DynamicOption, Qt::LeftButton);
    TRegMonThread* monitor = w.Controller().MonitorThread();
    EXPECT_NE(monitor, nullptr);
    EXPECT_THAT(IniText(), HasSubstr("ProxyMonitor=1"));
    w.EOnClick(w.chk_DynamicOption);  // no change: the running monitor stays
    EXPECT_EQ(w.Controller().MonitorThread(), monitor);

    QTest::mouseClick(w.chk_DynamicOption, Qt::LeftButton);
    EXPECT_EQ(w.Controller().MonitorThread(), nullptr);
    EXPECT_THAT(IniText(), HasSubstr("ProxyMonitor=0"));

    // The defaults tick the box without starting anything, and a tick then changes nothing.
    QTest::mouseClick(w.btn_Defaults, Qt::LeftButton);
    EXPECT_TRUE(w.chk_DynamicOption->isChecked());
    w.EOnClick(w.chk_DynamicOption);
    EXPECT_EQ(w.Controller().MonitorThread(), nullptr);
    EXPECT_THAT(IniText(), HasSubstr("ProxyMonitor=0"));
}

// ---- questions from worker threads -----------------------------------------------------------

// The question's text and flow are the controller's; here the real window comes up for it and
// goes again, and the domain frame shows the domain a Yes added.
TEST_F(MainWindow, TrustQuestionOfAWorkerRaisesTheHiddenWindowAndTheFrameShowsTheNewDomain) {
    TFmMain& w = Start("Domains=a.example\r\n");
    AnswerQuestions(mrYes);
    TFuncThread worker(
        [&](TFuncThread&) { Host().Settings().Server().DomainList().CheckDomain("https://new.example", ""); });
    worker.Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.Done.IsSet(); }, kTestWaitMs));
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_TRUE(Asked[0].WindowShown);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(Lines(w.Frm_Server->memo_Domains), "a.example\nnew.example\n");
}

// ---- later copies and the end of the session -------------------------------------------------

// Runs the application's event loop with `trigger` as its first event; the loop's result, or
// -1 when nothing ended it in time.
int RunEventLoop(const std::function<void()>& trigger) {
    QTimer::singleShot(0, trigger);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(kTestWaitMs);
    return QApplication::exec();
}

TEST_F(MainWindow, SignalsSessionEndAndExitFromALaterCopyEndTheEventLoop) {
    TFmMain& w = Start();
    bool agreed = false;
    const struct {
        const char* name;
        std::function<void()> trigger;
    } cases[] = {
        {"SIGTERM", [] { std::raise(SIGTERM); }},
        {"SIGINT", [] { std::raise(SIGINT); }},
        {"SIGHUP", [] { std::raise(SIGHUP); }},
        // The session's end is agreed to on Linux rather than held up.
        {"session manager", [&] { agreed = w.AppProps->QueryEndSession(); }},
        {"exit from a later copy", [&] { w.EOnOtherInstance(nullptr, 1, {"exit"}); }},
        {"Выход", [&] { w.mnu_Exit->trigger(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.EOnClick(w.mnu_Show);
        EXPECT_EQ(RunEventLoop(c.trigger), 0);
    }
    EXPECT_TRUE(agreed);
}

TEST_F(MainWindow, TeardownStopsTheServersAndReleasesThePlugin) {
    Start();
    ASSERT_TRUE(Host().IsRunning());
    const int port = Host().HttpDaemon()->Port();
    THostLogCapture log;
    Window.reset();
    TTcpSocket client;
    client.Connect("127.0.0.1", std::to_string(port));
    EXPECT_NE(client.LastError(), 0);
    const std::vector<std::string> values = log.Values();
    EXPECT_THAT(values, ::testing::IsSupersetOf({"HTTP/HTTPS server stopped!", "Unloaded library npKexoPlugin.so"}));
}

}  // namespace

#include "test_Fm_Main.moc"
