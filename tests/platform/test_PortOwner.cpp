#include "platform/PortOwner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <set>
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
    EXPECT_THAT(PeerOwnerText(owner),
                HasSubstr("(UID " + std::to_string(geteuid()) + "), program " + ExtractFileName(ProgramFileName()) +
                          " (PID " + std::to_string(getpid()) + ")"));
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
    std::string text;
    if (connected && AcceptOne() >= 0) {
        owner = FindPeerOwner(Accepted.Handle());
        text = PeerOwnerText(owner);  // while the program runs
    }
    for (int end : {ready[0], ready[1], done[0], done[1]}) close(end);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(connected) << "the other user's program did not connect";
    EXPECT_EQ(owner.Answer, TPeerAnswer::paOtherUser) << owner.Error;
    EXPECT_EQ(owner.Uid, static_cast<long>(AnotherUserId));
    EXPECT_THAT(text, HasSubstr("(UID " + std::to_string(AnotherUserId) + "), program " +
                                ExtractFileName(ProgramFileName()) + " (PID " + std::to_string(child) + ")"));
}

// The descriptors this process has open.
std::set<int> OpenDescriptors() {
    std::set<int> listed, open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        listed.insert(std::atoi(entry.path().filename().c_str()));
    // Without the listing's own, closed by now.
    for (int fd : listed)
        if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
    return open;
}

// Keeps this process from opening netlink sockets, as some sandboxes do: socket(AF_NETLINK, ...)
// fails with EAFNOSUPPORT.
bool ForbidNetlink() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without the kernel's socket diagnostics the owner is read from /proc/net/tcp{,6}: the same
// answers.
TEST_P(PeerOwner, WithoutNetlinkTheKernelsTableAnswers) {
    TTcpSocket client;
    client.Connect(GetParam(), Port());
    ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
    ASSERT_GE(AcceptOne(), 0);
    const std::set<int> before = OpenDescriptors();
    const TPeerOwner direct = FindPeerOwner(Accepted.Handle());
    ASSERT_EQ(direct.Answer, TPeerAnswer::paSameUser) << direct.Error;
    // What the lookup keeps open for the next one (its netlink socket) is not the child's.
    std::set<int> kept;
    for (int fd : OpenDescriptors())
        if (!before.count(fd)) kept.insert(fd);
    // In a child of this program (which has no other threads), whose netlink is closed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd : kept)
            if (fcntl(fd, F_GETFD) != -1) _exit(5);
        if (!ForbidNetlink()) _exit(2);
        if (socket(AF_NETLINK, SOCK_DGRAM, 4) >= 0 || errno != EAFNOSUPPORT) _exit(3);
        const TPeerOwner owner = FindPeerOwner(Accepted.Handle());
        _exit(owner.Answer == TPeerAnswer::paSameUser && owner.Uid == direct.Uid && owner.Inode == direct.Inode ? 0
                                                                                                                : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: no filter, 3: netlink still open, 4: another answer, 5: the parent's lookup socket inherited";
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerOwner, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& test) { return std::string(test.param) == "::1" ? "IPv6" : "IPv4"; });

}  // namespace
