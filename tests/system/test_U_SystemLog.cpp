// The system layer's reports reach whatever hook the layer above installed, in the form the
// host log writes them, and a hook that fails never reaches the reporting unit.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "system/U_SystemLog.h"

namespace {

// Copies each argument the hook gets, with the sender kept only as its class name.
struct TReport {
    std::string Sender;
    std::string Text;
    TSystemLogKind Kind;
    std::string Detail;
};

// The hook is a plain function, so it can reach only this global; SetUp clears it before each
// test.
std::vector<TReport> Reports;

void Record(const TObject* Sender, const std::string& Text, TSystemLogKind Kind, const std::string& Detail) {
    // A null sender is recorded as an empty name.
    Reports.push_back({Sender ? Sender->ClassName() : "", Text, Kind, Detail});
}

// Stands for a hook that fails, to show that its exception stays inside the log layer.
void Throw(const TObject*, const std::string&, TSystemLogKind, const std::string&) {
    throw std::runtime_error("hook failed");
}

class TMonitorSender : public TObject {
public:
    // The overridden class name lets the hook see the monitor's name without starting a monitor.
    std::string ClassName() const override { return "TRegMonThread"; }
};

// Each case with a hook of its own; the process's hook (the host log's, if any) comes back.
class SystemLog : public ::testing::Test {
protected:
    // The hook in place before the test, if any, is kept and put back in TearDown, so other tests
    // still log through it.
    void SetUp() override {
        Saved = SystemLogHook();
        Reports.clear();
    }
    void TearDown() override { SetSystemLogHook(Saved); }
    TSystemLogHook Saved = nullptr;
};

TEST_F(SystemLog, ReportsReachTheHookAsGiven) {
    SetSystemLogHook(&Record);
    const TMonitorSender sender;
    ::SystemLog(&sender, "Starting registry monitor...", slkInfo, "HKCU\\Software\\");
    ::SystemLog(nullptr, "Can not open registry!", slkError);
    ASSERT_EQ(Reports.size(), 2u);
    EXPECT_EQ(Reports[0].Sender, "TRegMonThread");
    EXPECT_EQ(Reports[0].Text, "Starting registry monitor...");
    EXPECT_EQ(Reports[0].Kind, slkInfo);
    EXPECT_EQ(Reports[0].Detail, "HKCU\\Software\\");
    EXPECT_EQ(Reports[1].Sender, "");
    EXPECT_EQ(Reports[1].Kind, slkError);
    EXPECT_EQ(Reports[1].Detail, "");
}

TEST_F(SystemLog, AnExceptionIsOneErrorEntryWithItsClassAndMessage) {
    SetSystemLogHook(&Record);
    const std::runtime_error failure("key vanished");
    // The expected text is built with ExceptionClassName itself, so the test does not rest on how
    // that name is spelled. With an empty text the entry has no leading ": ".
    const std::string shown = "Exception " + ExceptionClassName(failure) + ": key vanished";
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Registry monitor thread", "Registry monitor thread: " + shown},
        {"", shown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reports.clear();
        SystemLogException(nullptr, c.text, failure);
        ASSERT_EQ(Reports.size(), 1u);
        EXPECT_EQ(Reports[0].Text, c.expected);
        EXPECT_EQ(Reports[0].Kind, slkError);
    }
}

TEST_F(SystemLog, WithoutAHookOrWithAFailingOneTheReporterGoesOn) {
    SetSystemLogHook(&Record);
    // Setting null after Record checks that null removes a hook, rather than being ignored.
    SetSystemLogHook(nullptr);
    EXPECT_NO_THROW(::SystemLog(nullptr, "nobody hears this"));
    EXPECT_NO_THROW(SystemLogException(nullptr, "nor this", std::runtime_error("x")));
    EXPECT_TRUE(Reports.empty());

    SetSystemLogHook(&Throw);
    EXPECT_NO_THROW(::SystemLog(nullptr, "Registry monitor stopped."));
    EXPECT_NO_THROW(SystemLogException(nullptr, "Adding domain to proxy overrides", std::runtime_error("x")));
}

}  // namespace
