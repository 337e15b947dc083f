#include "app/qt/Frm_CommonSettings.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"

namespace {

class DomainFrame : public ::testing::Test {
protected:
    std::string MemoText() const { return Frame.memo_Domains->toPlainText().toStdString(); }

    QApplication& App = TestApplication();
    TFrmCommonSettings Frame;
};

// One domain per line, as in a text file: the break after the last line makes no line, an
// empty line shown last is an empty entry.
TEST_F(DomainFrame, MemoTextAndLinesTurnIntoEachOther) {
    const struct {
        const char* memo;
        std::vector<std::string> lines;
        const char* shown;  // the memo after the lines are set again
    } cases[] = {
        {"a.example\nb.example", {"a.example", "b.example"}, "a.example\nb.example\n"},
        {"a.example\nb.example\n", {"a.example", "b.example"}, "a.example\nb.example\n"},
        {"a.example\nb.example\n\n", {"a.example", "b.example", ""}, "a.example\nb.example\n\n"},
        {"my site.example\n  \n", {"my site.example", "  "}, "my site.example\n  \n"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memo);
        Frame.memo_Domains->setPlainText(c.memo);
        EXPECT_EQ(Frame.Lines(), c.lines);
        Frame.SetLines(c.lines);
        EXPECT_EQ(MemoText(), c.shown);
    }
}

TEST_F(DomainFrame, SaveButtonGoesToTheWindowsDispatcher) {
    std::vector<QObject*> clicked;
    QTest::mouseClick(Frame.btn_Save, Qt::LeftButton);  // nobody to hand it to: nothing happens
    Frame.SetOnClick([&](QObject* Sender) { clicked.push_back(Sender); });
    QTest::mouseClick(Frame.btn_Save, Qt::LeftButton);
    EXPECT_EQ(clicked, std::vector<QObject*>{Frame.btn_Save});
}

}  // namespace
