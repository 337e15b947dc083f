#include "platform/PortOwner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Socket.h"

namespace {

TEST(PortOwner, NamesTheProgramListeningOnAPortAndNothingForAFreeOne) {
    TTcpSocket holder;
    holder.Bind("127.0.0.1", "0");
    holder.Listen();
    ASSERT_EQ(holder.LastError(), 0);
    const TPortListener found = FindPortListener(holder.LocalPort());
    EXPECT_TRUE(found.Found);
    EXPECT_EQ(found.Pid, getpid());
    EXPECT_EQ(found.Program, ExtractFileName(ProgramFileName()));
    EXPECT_EQ(found.Uid, static_cast<long>(getuid()));
    EXPECT_EQ(PortListenerText(found), found.Program + " (PID " + std::to_string(getpid()) + ")");

    // A port nobody listens on has no listener.
    const int port = holder.LocalPort();
    holder.CloseSocket();
    EXPECT_FALSE(FindPortListener(port).Found);
    EXPECT_EQ(PortListenerText(FindPortListener(port)), "");
    for (int invalid : {0, -1, 70000}) EXPECT_FALSE(FindPortListener(invalid).Found) << invalid;
}

}  // namespace
