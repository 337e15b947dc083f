#include "app/Frm_CommonSettings.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <string>

#include "app/AppTestSupport.h"

namespace {

class DomainFrame : public ::testing::Test {
protected:
    DomainFrame() { Frame.SetSettings(&Settings); }

    std::string MemoText() const { return Frame.memo_Domains->toPlainText().toStdString(); }

    QApplication& App = TestApplication();
    TCommonSettings Settings;
    TFrmCommonSettings Frame;
};

TEST_F(DomainFrame, LinesAreStoredAsDelimitedText) {
    const struct {
        const char* memo;
        const char* stored;
    } cases[] = {
        {"a.example\nb.example", "a.example;b.example"},
        {"a.example\nb.example\n", "a.example;b.example"},  // the break after the last line is no line
        {"my site.example\nb.example", "\"my site.example\";b.example"},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a.example;b.example", "\"a.example;b.example\""},
        {"a.example\n\nb.example\n  \n", "a.example;b.example"},  // the settings keep no blank entries
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memo);
        Frame.memo_Domains->setPlainText(c.memo);
        QTest::mouseClick(Frame.btn_Save, Qt::LeftButton);
        EXPECT_EQ(Settings.Domains(), c.stored);
    }
}

TEST_F(DomainFrame, DelimitedTextAndLinesTurnIntoEachOther) {
    const struct {
        const char* text;
        const char* memo;
    } cases[] = {
        {"a.example;b.example", "a.example\nb.example\n"},
        {"a.example;b.example;", "a.example\nb.example\n\n"},  // a trailing ';' adds an empty last line
        {"\"my site.example\";x.example", "my site.example\nx.example\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TBaseDomainList list;
        list.SetDelimitedText(c.text);
        Frame.SetLines(list);
        EXPECT_EQ(MemoText(), c.memo);
        EXPECT_EQ(Frame.Lines().DelimitedText(), c.text);
    }
}

TEST_F(DomainFrame, StoredTextIsReadAsLinesAndSavedBackUnchanged) {
    const struct {
        const char* stored;
        const char* memo;
    } cases[] = {
        {"a.example;b.example", "a.example\nb.example\n"},
        {"\"my site.example\"", "my site.example\n"},
        {"\"say \"\"hi\"\"\";x.example", "say \"hi\"\nx.example\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Settings.SetDomains(c.stored);
        Frame.LoadSettings();
        EXPECT_EQ(MemoText(), c.memo);
        Frame.SaveSettings();
        EXPECT_EQ(Settings.Domains(), c.stored);
    }
}

TEST_F(DomainFrame, WithoutASettingsObjectNothingIsReadOrStored) {
    Settings.SetDomains("a.example");
    Frame.SetSettings(nullptr);
    Frame.memo_Domains->setPlainText("b.example");
    Frame.LoadSettings();
    EXPECT_EQ(MemoText(), "b.example");
    QTest::mouseClick(Frame.btn_Save, Qt::LeftButton);
    EXPECT_EQ(Settings.Domains(), "a.example");
}

}  // namespace
