// Later copies' messages on Windows: the first copy takes one only from a process of its own
// user, asked of the window the message names as its sender. The lookup is injected here to
// give every answer; the system's own lookup and the window that uses it are tested on the
// desktop (tests/windows/window/test_Fm_Main.cpp).
#include "app/win32/U_SingleInstance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/HostLogCapture.h"

namespace {

// A sender window as the message names it; the injected lookup decides what it stands for.
HWND Named(uintptr_t value) { return reinterpret_cast<HWND>(value); }

// The warnings a gate wrote since the capture began.
std::vector<std::string> Warnings(const THostLogCapture& log) {
    std::vector<std::string> out;
    for (const TLogEntry& e : log.Entries())
        if (e.Value().rfind("Message of a later copy refused", 0) == 0) out.push_back(e.Value() + " | " + e.Body);
    return out;
}

TEST(InstanceSenderGate, TakesMessagesOnlyFromProcessesOfItsOwnUser) {
    THostLogCapture::File();
    struct Case {
        const char* name;
        TInstanceSender answer;
        bool taken;
        std::string entry;  // the warning's value; "" for none
        std::string detail;
    } cases[] = {
        {"same user", {TSenderCheck::scSameUser, 4100, ""}, true, "", ""},
        {"other user",
         {TSenderCheck::scOtherUser, 4200, "KEXO\\mallory"},
         false,
         "Message of a later copy refused: sender process 4200 runs as another user",
         "KEXO\\mallory"},
        {"cannot be opened",
         {TSenderCheck::scNotOpened, 4300, "Access denied."},
         false,
         "Message of a later copy refused: sender process 4300 cannot be asked for its user",
         "Access denied."},
        {"no sender window",
         {TSenderCheck::scNoSender, 0, ""},
         false,
         "Message of a later copy refused: no sender window",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HWND> asked;
        TInstanceSenderGate gate([&](HWND sender) {
            asked.push_back(sender);
            return c.answer;
        });
        THostLogCapture log;
        EXPECT_EQ(gate.Accept(Named(0x1234), nullptr), c.taken);
        EXPECT_EQ(asked, std::vector<HWND>{Named(0x1234)});
        const std::vector<std::string> warnings = Warnings(log);
        if (c.entry.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].substr(0, warnings[0].find(" | ")), c.entry);
            EXPECT_NE(warnings[0].find(c.detail), std::string::npos) << warnings[0];
        }
    }
}

// A program that floods the window with messages gets one entry per reason and process, and
// each message is still refused.
TEST(InstanceSenderGate, ARunOfRefusalsGetsOneEntry) {
    THostLogCapture::File();
    TInstanceSender answer{TSenderCheck::scOtherUser, 4200, "KEXO\\mallory"};
    TInstanceSenderGate gate([&](HWND) { return answer; });
    THostLogCapture log;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(gate.Accept(Named(0x1234), nullptr));
    EXPECT_EQ(Warnings(log).size(), 1u);
    answer = {TSenderCheck::scNoSender, 0, ""};
    EXPECT_FALSE(gate.Accept(nullptr, nullptr));
    answer = {TSenderCheck::scOtherUser, 4200, "KEXO\\mallory"};
    EXPECT_FALSE(gate.Accept(Named(0x1234), nullptr));
    answer = {TSenderCheck::scSameUser, 4100, ""};
    EXPECT_TRUE(gate.Accept(Named(0x5678), nullptr));
    EXPECT_EQ(Warnings(log).size(), 3u);
}

}  // namespace
