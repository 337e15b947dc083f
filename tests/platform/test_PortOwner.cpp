#include "platform/PortOwner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/Files.h"
#include "platform/ProgramInfo.h"
#include "platform/Socket.h"
#include "support/HttpExchange.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"

using ::testing::HasSubstr;

namespace {

// The loopback addresses this system has.
std::vector<std::string> LoopbackAddresses() {
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (LoopbackHasIPv6()) addresses.push_back("::1");
    return addresses;
}

TEST(PortOwner, NamesTheProgramListeningOnAPortAtEitherAddressAndNothingForAFreeOne) {
    for (const std::string& address : LoopbackAddresses()) {
        SCOPED_TRACE(address);
        TTcpSocket holder;
        holder.Bind(address, "0");
        holder.Listen();
        ASSERT_EQ(holder.LastError(), 0);
        const TPortListener found = FindPortListener(holder.LocalPort());
        EXPECT_TRUE(found.Found);
        EXPECT_EQ(found.Pid, getpid());
        EXPECT_EQ(found.Program, ExtractFileName(ProgramFileName()));
        EXPECT_EQ(found.Uid, static_cast<long>(getuid()));
        EXPECT_EQ(PortListenerText(found), found.Program + " (PID " + std::to_string(getpid()) + ")");
        // Asked about IPv6 alone, only the holder at ::1 counts.
        EXPECT_EQ(FindPortListener(holder.LocalPort(), true).Found, address == "::1");

        // A port nobody listens on has no listener.
        const int port = holder.LocalPort();
        holder.CloseSocket();
        EXPECT_FALSE(FindPortListener(port).Found);
        EXPECT_EQ(PortListenerText(FindPortListener(port)), "");
    }
    for (int invalid : {0, -1, 70000}) EXPECT_FALSE(FindPortListener(invalid).Found) << invalid;
}

// Both ends of loopback connections at one address: a listener, and the accepted side.
class PeerOwner : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "::1" && !LoopbackHasIPv6()) GTEST_SKIP() << "no IPv6 on the loopback interface";
        Listener.Bind(GetParam(), "0");
        Listener.Listen();
        ASSERT_EQ(Listener.LastError(), 0) << Listener.LastErrorDesc();
    }
    // The next connection, accepted.
    int AcceptOne() {
        if (!Listener.CanRead(kTestWaitMs)) return -1;
        const int handle = Listener.Accept();
        if (handle >= 0) Accepted.Attach(handle, true);
        return handle;
    }
    std::string Port() const { return std::to_string(Listener.LocalPort()); }

    TTcpSocket Listener, Accepted;
};

TEST_P(PeerOwner, AClientOfThisUserIsNamedWithItsProgram) {
    TTcpSocket client;
    client.Connect(GetParam(), Port());
    ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
    ASSERT_GE(AcceptOne(), 0);
    const TPeerOwner owner = FindPeerOwner(Accepted.Handle());
    EXPECT_EQ(owner.Answer, TPeerAnswer::paSameUser) << owner.Error;
    EXPECT_EQ(owner.Uid, static_cast<long>(geteuid()));
    EXPECT_NE(owner.Inode, 0u);
    EXPECT_THAT(PeerOwnerText(owner), HasSubstr("(UID " + std::to_string(geteuid()) + "), program " +
                                                ExtractFileName(ProgramFileName()) + " (PID " +
                                                std::to_string(getpid()) + ")"));
}

// A client that closed its socket before the host took the connection: nobody holds its end,
// nobody is served.
TEST_P(PeerOwner, AClientThatClosedItsSocketHasNoOwner) {
    {
        TTcpSocket client;
        client.Connect(GetParam(), Port());
        ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
        ASSERT_TRUE(client.SendString("GET / HTTP/1.0\r\n\r\n"));
    }
    ASSERT_GE(AcceptOne(), 0);
    const TPeerOwner owner = FindPeerOwner(Accepted.Handle());
    EXPECT_EQ(owner.Answer, TPeerAnswer::paFailed);
    EXPECT_EQ(owner.Error, "The client's socket is closed");
}

// A program of another account (nobody, as root can make it): named as another user's, with
// its user and program.
TEST_P(PeerOwner, AClientOfAnotherUserIsNamedAsSuch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    // ready: the child connected ('1') or not; done: closed by the parent once it looked.
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const std::string port = Port();
    const std::string address = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(done[1]);
        if (setgroups(0, nullptr) != 0 || setgid(AnotherUserId) != 0 || setuid(AnotherUserId) != 0) _exit(2);
        TTcpSocket client;
        client.Connect(address, port);
        char byte = client.LastError() == 0 ? '1' : '0';
        if (write(ready[1], &byte, 1) != 1) _exit(3);
        pollfd p{done[0], POLLIN, 0};
        poll(&p, 1, kTestWaitMs);  // the connection is held until the parent looked
        _exit(0);
    }
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool connected = poll(&p, 1, kTestWaitMs) > 0 && read(ready[0], &byte, 1) == 1 && byte == '1';
    TPeerOwner owner;
    if (connected && AcceptOne() >= 0) owner = FindPeerOwner(Accepted.Handle());
    for (int end : {ready[0], ready[1], done[0], done[1]}) close(end);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(connected) << "the other user's program did not connect";
    EXPECT_EQ(owner.Answer, TPeerAnswer::paOtherUser) << owner.Error;
    EXPECT_EQ(owner.Uid, static_cast<long>(AnotherUserId));
    EXPECT_THAT(PeerOwnerText(owner), HasSubstr("(UID " + std::to_string(AnotherUserId) + "), program " +
                                                ExtractFileName(ProgramFileName()) + " (PID " +
                                                std::to_string(child) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerOwner, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "IPv6" : "IPv4"; });

}  // namespace
