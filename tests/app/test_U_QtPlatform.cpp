/*
 * These tests cover the Qt side of the program: how a Qt platform is picked from DISPLAY,
 * WAYLAND_DISPLAY and QT_QPA_PLATFORM, how message dialogs behave both headless and with
 * translations loaded, and that calls passed to Synchronize reach the main thread through Qt's
 * event loop. They also check the compiled-in icons, where handler errors go, and which Qt
 * messages the filter drops. Several tests first call TestApplication so that a Qt application
 * exists. The platform test instead sets environment variables through a TEnvGuard, then compares
 * the chosen options and the text describing unusable displays.
 */
#include "app/qt/U_QtPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <optional>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/DesktopSession.h"
#include "platform/Files.h"
#include "platform/Thread.h"
#include "plugin/PluginTestSupport.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"

namespace {

// A display number nothing serves on this machine.
const std::string kDeadDisplay = ":4242";

TEST(QtPlatform, QtChoosesWhereADisplayAnswersAndOtherwiseItIsOffscreen) {
    // The dead display must really be dead, because the ":4242 (no answer)" expectations hold only
    // while no X socket exists for it.
    ASSERT_FALSE(FileExists("/tmp/.X11-unix/X4242"));
    TVirtualDisplay x11;
    ASSERT_TRUE(x11.Running());
    // A Wayland compositor as far as the choice can tell: a listening socket in the runtime folder.
    TTempDir run;
    TUnixListener compositor(run.File("wayland-test"));
    ASSERT_TRUE(compositor.Listening());
    // Without a Wayland platform plugin in this Qt, even a listening compositor falls back to
    // offscreen and is reported as unusable, so the expectations follow this flag.
    const bool qtWayland = QtHasPlatform("wayland");
    const std::string noWaylandPlatform = "WAYLAND_DISPLAY=wayland-test (no Wayland platform in this Qt)";

    using Env = std::optional<std::string>;
    using Options = std::vector<std::string>;
    // An empty option list leaves Qt to choose on its own, while the other two lists force a
    // platform on the command line.
    const Options qtChooses, offscreen{"-platform", "offscreen"}, wayland{"-platform", "wayland"};
    const struct {
        Env display, waylandDisplay, platform;
        Options options;
        // This is the text ChooseQtPlatform reports for displays that were named but could not be
        // used, joined by ", " when there are several, and empty when none was rejected.
        std::string unusable;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, offscreen, ""},
        {"", "", std::nullopt, offscreen, ""},
        {x11.Name(), std::nullopt, std::nullopt, qtChooses, ""},
        {kDeadDisplay, std::nullopt, std::nullopt, offscreen, "DISPLAY=:4242 (no answer)"},
        {std::nullopt, "wayland-test", std::nullopt, qtWayland ? wayland : offscreen,
         qtWayland ? "" : noWaylandPlatform},
        {std::nullopt, run.File("wayland-test"), std::nullopt, qtWayland ? wayland : offscreen,
         qtWayland ? "" : "WAYLAND_DISPLAY=" + run.File("wayland-test") + " (no Wayland platform in this Qt)"},
        {std::nullopt, "wayland-gone", std::nullopt, offscreen, "WAYLAND_DISPLAY=wayland-gone (no answer)"},
        {kDeadDisplay, "wayland-gone", std::nullopt, offscreen,
         "DISPLAY=:4242 (no answer), WAYLAND_DISPLAY=wayland-gone (no answer)"},
        {x11.Name(), "wayland-gone", std::nullopt, qtChooses, "WAYLAND_DISPLAY=wayland-gone (no answer)"},
        // A platform the user chose stands, whatever the displays.
        {kDeadDisplay, std::nullopt, "xcb", qtChooses, ""},
    };
    TEnvGuard env;
    // With the runtime folder set here, a bare WAYLAND_DISPLAY like "wayland-test" finds the
    // listener's socket and "wayland-gone" finds nothing, while the absolute-path case shows that
    // a full path also works.
    env.Set("XDG_RUNTIME_DIR", run.Path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.value_or("-") + " " + c.waylandDisplay.value_or("-") + " " + c.platform.value_or("-"));
        // Empty values count as unset, since the "" case still gives offscreen and names nothing
        // as unusable.
        env.Set("DISPLAY", c.display);
        env.Set("WAYLAND_DISPLAY", c.waylandDisplay);
        env.Set("QT_QPA_PLATFORM", c.platform);
        const TQtPlatformChoice choice = ChooseQtPlatform();
        EXPECT_EQ(choice.Options, c.options);
        EXPECT_EQ(choice.Unusable, c.unusable);
    }
}

TEST(QtPlatform, HeadlessQuestionsAreAnsweredNoAtOnce) {
    TestApplication();
    ASSERT_TRUE(IsHeadless());
    // Headless, the Qt dialog is not installed, so MessageDlg answers the negative choice, here
    // mrNo, without waiting for anyone.
    EXPECT_FALSE(InstallQtMessageDlg());
    EXPECT_EQ(MessageDlg("", "Вопрос?", mtConfirmation, DlgButtons({mbYes, mbNo})), mrNo);
}

// What the dialog showed, and which button the test pressed.
struct TShown {
    std::string Title, Text;
    std::vector<std::string> Buttons;
};

// Shows QtMessageDlg and presses the button whose text (without its accelerator mark) is
// `press`, once the dialog is up.
int ShowAndPress(const std::string& caption, TMsgDlgType type, TMsgDlgButtons buttons, const std::string& press,
                 TShown& shown) {
    // The zero-delay timer fires only after QtMessageDlg below has entered its modal loop, and it
    // then waits up to kTestWaitMs for the box to become the active modal widget.
    QTimer::singleShot(0, [&] {
        if (!QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, kTestWaitMs)) return;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown.Title = box->windowTitle().toStdString();
        shown.Text = box->text().toStdString();
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            // Button texts may carry '&' before an accelerator letter, and removing it lets the
            // plain words of the table match.
            std::string text = b->text().remove('&').toStdString();
            shown.Buttons.push_back(text);
            if (text == press) target = b;
        }
        // If no button matches, the box is rejected so the test does not hang, and the returned
        // code then fails the comparison.
        if (target)
            target->click();
        else
            box->reject();
    });
    // The text is sent with a CR LF break, and the dialog is expected to show a single LF.
    return QtMessageDlg(caption, "Первая строка\r\nвторая строка", type, buttons, 0);
}

TEST(QtPlatform, MessageDialogSpeaksRussianAndGivesTheButtonPressed) {
    TestApplication();
    // Without translations the buttons would keep their default labels, and the Russian presses in
    // the table would find nothing.
    ASSERT_TRUE(LoadQtTranslations());
    const struct {
        const char* caption;
        TMsgDlgType type;
        TMsgDlgButtons buttons;
        const char* press;
        const char* title;
        // An empty caption yields the type's English name as the title, while a given caption is
        // used as is; result is the mr code the pressed button must return.
        int result;
    } cases[] = {
        {"", mtConfirmation, DlgButtons({mbYes, mbNo}), "Да", "Confirmation", mrYes},
        {"", mtConfirmation, DlgButtons({mbYes, mbNo}), "Нет", "Confirmation", mrNo},
        {"Заголовок", mtWarning, DlgButtons({mbOK, mbCancel}), "Отмена", "Заголовок", mrCancel},
        {"", mtInformation, DlgButtons({mbAll, mbClose}), "Все", "Information", mrAll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press);
        TShown shown;
        EXPECT_EQ(ShowAndPress(c.caption, c.type, c.buttons, c.press, shown), c.result);
        EXPECT_EQ(shown.Title, c.title);
        EXPECT_EQ(shown.Text, "Первая строка\nвторая строка");
        EXPECT_THAT(shown.Buttons, ::testing::Contains(c.press));
    }
    // This last run checks the whole button set: Yes and No give exactly those two buttons and
    // nothing more.
    TShown shown;
    ShowAndPress("", mtConfirmation, DlgButtons({mbYes, mbNo}), "Да", shown);
    EXPECT_THAT(shown.Buttons, ::testing::UnorderedElementsAre("Да", "Нет"));
}

TEST(QtPlatform, WorkersCallsRunOnTheMainThreadFromTheEventLoop) {
    TestApplication();
    std::atomic<bool> onMain{false};
    TFuncThread worker([&](TFuncThread&) { Synchronize([&] { onMain = IsMainThread(); }); });
    worker.Start();
    // Only Qt's event loop runs here: the call must come through it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.Done.IsSet(); }, kTestWaitMs));
    EXPECT_TRUE(onMain.load());
}

TEST(QtPlatform, IconsOfTheProgramAreCompiledIn) {
    TestApplication();
    // The main icon resolves in both upper- and lower-case spelling.
    for (const char* name : {"MAIN_ICO", "ERROR_ICO", "main_ico"}) EXPECT_FALSE(ResourceIcon(name).isNull()) << name;
    EXPECT_TRUE(ResourceIcon("SSL_CertCA").isNull());  // a resource, but no picture
    EXPECT_TRUE(ResourceIcon("NO_SUCH_ICO").isNull());
}

TEST(QtPlatform, ErrorsOfHandlersGoToTheHostLog) {
    THostLogCapture log;
    // Guarded catches the throw so the test goes on, and its only trace is one line in the host
    // log.
    Guarded(nullptr, [] { throw Exception("broken"); });
    EXPECT_EQ(log.Values(), std::vector<std::string>{"Unhandled error: Exception Exception: broken"});
}

}  // namespace

// What a platform cannot do is no news to the user; everything else still reaches the console.
TEST(QtPlatform, PlatformLimitationNoticesAreDroppedAndOtherMessagesPassOn) {
    // The vector is static because a captureless lambda is needed to convert to the
    // QtMessageHandler function pointer.
    static std::vector<std::string> passed;
    passed.clear();
    // The recorder goes in first, so the filter installed next forwards what it keeps to it; outer
    // is the earlier handler, put back before the check.
    QtMessageHandler outer = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { passed.push_back(message.toStdString()); });
    InstallQtMessageFilter();
    // These two notices are platform limitations and must be dropped, while the QFont warning must
    // pass on.
    qWarning("QObject::connect: No such signal QPlatformNativeInterface::systemTrayWindowChanged(QScreen*)");
    qWarning("This plugin does not support raise()");
    qWarning("QFont: a real warning");
    qInstallMessageHandler(outer);
    EXPECT_EQ(passed, std::vector<std::string>{"QFont: a real warning"});
}
