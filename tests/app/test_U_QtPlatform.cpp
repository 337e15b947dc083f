#include "app/U_QtPlatform.h"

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
#include "platform/Thread.h"
#include "plugin/PluginTestSupport.h"
#include "support/MainThreadPump.h"
#include "support/TestEnvironment.h"

namespace {

TEST(QtPlatform, OffscreenOnlyWithoutADisplayAndWithoutAChosenPlatform) {
    using Env = std::optional<std::string>;
    const struct {
        Env display, wayland, platform;
        bool offscreen;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"", "", std::nullopt, true},
        {":0", std::nullopt, std::nullopt, false},
        {std::nullopt, "wayland-0", std::nullopt, false},
        {std::nullopt, std::nullopt, "xcb", false},
    };
    for (const auto& c : cases) {
        TEnvGuard env;
        env.Set("DISPLAY", c.display);
        env.Set("WAYLAND_DISPLAY", c.wayland);
        env.Set("QT_QPA_PLATFORM", c.platform);
        const std::vector<std::string> offscreen{"-platform", "offscreen"};
        EXPECT_EQ(QtPlatformOptions(), c.offscreen ? offscreen : std::vector<std::string>())
            << c.display.value_or("-") << " " << c.wayland.value_or("-") << " " << c.platform.value_or("-");
    }
}

TEST(QtPlatform, HeadlessQuestionsAreAnsweredNoAtOnce) {
    TestApplication();
    ASSERT_TRUE(IsHeadless());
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
    QTimer::singleShot(0, [&] {
        if (!QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, kTestWaitMs)) return;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown.Title = box->windowTitle().toStdString();
        shown.Text = box->text().toStdString();
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            std::string text = b->text().remove('&').toStdString();
            shown.Buttons.push_back(text);
            if (text == press) target = b;
        }
        if (target) target->click();
        else box->reject();
    });
    return QtMessageDlg(caption, "Первая строка\r\nвторая строка", type, buttons, 0);
}

TEST(QtPlatform, MessageDialogSpeaksRussianAndGivesTheButtonPressed) {
    TestApplication();
    ASSERT_TRUE(LoadQtTranslations());
    const struct {
        const char* caption;
        TMsgDlgType type;
        TMsgDlgButtons buttons;
        const char* press;
        const char* title;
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
    for (const char* name : {"MAIN_ICO", "ERROR_ICO", "main_ico"}) EXPECT_FALSE(ResourceIcon(name).isNull()) << name;
    EXPECT_TRUE(ResourceIcon("SSL_CertCA").isNull());  // a resource, but no picture
    EXPECT_TRUE(ResourceIcon("NO_SUCH_ICO").isNull());
}

TEST(QtPlatform, ErrorsOfHandlersGoToTheHostLog) {
    THostLogCapture log;
    Guarded(nullptr, [] { throw Exception("broken"); });
    EXPECT_EQ(log.Values(), std::vector<std::string>{"Unhandled error: Exception Exception: broken"});
}

}  // namespace
