// Who holds a port, and who owns the client's end of a connection, as Windows tells it
// (GetExtendedTcpTable with the owners' process ids, and the process's token).
#include <gtest/gtest.h>

#include <string>

#include "platform/PortOwner.h"
#include "platform/ProgramInfo.h"
#include "platform/Socket.h"

namespace {
constexpr int WaitMs = 10000;
}  // namespace

TEST(WindowsPortOwner, AListenerOfThisProgramIsNamedAtEitherAddress) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TTcpSocket listener;
        listener.Bind(address, "0");
        listener.Listen();
        ASSERT_EQ(listener.LastError(), 0) << listener.LastErrorDesc();
        const int port = listener.LocalPort();

        const TPortListener found = FindPortListener(port);
        EXPECT_TRUE(found.Found);
        // Windows names the owner; Wine 8 lists the socket with owner 0 ("the system does not say").
        if (found.Pid != 0) {
            EXPECT_EQ(static_cast<uint64_t>(found.Pid), CurrentProcessID());
            EXPECT_EQ(PortListenerText(found), "windows_test_PortOwner.exe (PID " + std::to_string(found.Pid) + ")");
        } else {
            EXPECT_EQ(found.Program, "");
            EXPECT_EQ(PortListenerText(found), "");
        }
        // Asked about IPv6 alone, only the holder at ::1 counts.
        EXPECT_EQ(FindPortListener(port, true).Found, std::string(address) == "::1");

        listener.CloseSocket();
        EXPECT_FALSE(FindPortListener(port).Found);
    }
}

// A connection of this program at either address: its own user, or (Wine, which names no
// process for any connection) no owner named; never another user's, never a failed lookup.
TEST(WindowsPortOwner, TheClientEndOfAConnectionOfThisProgramIsThisUsers) {
    TLoopbackListener listener;
    ASSERT_TRUE(listener.Open(0)) << listener.LastErrorDesc();
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TTcpSocket client;
        client.Connect(address, std::to_string(listener.Port()));
        ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
        ASSERT_TRUE(listener.CanAccept(WaitMs));
        TTcpSocket accepted;
        accepted.Attach(listener.Accept(), true);
        const TPeerOwner owner = FindPeerOwner(accepted.Handle());
        if (owner.Answer == TPeerAnswer::paNoOwner) {
            EXPECT_EQ(owner.Pid, 0);
        } else {
            EXPECT_EQ(owner.Answer, TPeerAnswer::paSameUser) << owner.Error;
            EXPECT_EQ(static_cast<uint64_t>(owner.Pid), CurrentProcessID());
        }
    }
    // Not a connection at all: the lookup fails and says why.
    TTcpSocket unconnected;
    unconnected.Bind("127.0.0.1", "0");
    const TPeerOwner none = FindPeerOwner(unconnected.Handle());
    EXPECT_EQ(none.Answer, TPeerAnswer::paFailed);
    EXPECT_NE(none.Error, "");
}
