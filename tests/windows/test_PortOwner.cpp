// Who holds a port, as Windows tells it (GetExtendedTcpTable with the owners' process ids).
#include <gtest/gtest.h>

#include "platform/PortOwner.h"
#include "platform/ProgramInfo.h"
#include "platform/Socket.h"

TEST(WindowsPortOwner, AListenerOfThisProgramIsNamed) {
    TTcpSocket listener;
    listener.Bind("127.0.0.1", "0");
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
    EXPECT_FALSE(FindPortListener(port, true).Found) << "an IPv4 listener counted as IPv6";

    listener.CloseSocket();
    EXPECT_FALSE(FindPortListener(port).Found);
}
