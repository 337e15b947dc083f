// Sockets on Winsock 2: the port held exclusively, the system's error numbers, handles a
// started program does not inherit, and a blocked reader released from another thread.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/Socket.h"
#include "platform/win32/Win32.h"

namespace {
constexpr int WaitMs = 10000;

class TListener {
public:
    TListener() {
        Socket.Bind("localhost", "0");
        if (Socket.LastError() == 0) Socket.Listen();
    }
    std::string Port() const { return std::to_string(Socket.LocalPort()); }
    TTcpSocket Socket;
};

// An option of a socket as the system reads it back.
int Option(int handle, int level, int name) {
    BOOL value = FALSE;
    int size = sizeof value;
    if (getsockopt(static_cast<SOCKET>(static_cast<unsigned>(handle)), level, name, reinterpret_cast<char*>(&value),
                   &size) != 0)
        return -1;
    return value ? 1 : 0;
}

bool Inherited(int handle) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<unsigned>(handle))),
                                &flags) &&
           (flags & HANDLE_FLAG_INHERIT);
}

// Both ends of one loopback connection.
class WindowsSocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Listener.Socket.LastError(), 0) << Listener.Socket.LastErrorDesc();
        Client.Connect("127.0.0.1", Listener.Port());
        ASSERT_EQ(Client.LastError(), 0) << Client.LastErrorDesc();
        ASSERT_TRUE(Listener.Socket.CanRead(WaitMs)) << "no connection arrived";
        const int h = Listener.Socket.Accept();
        ASSERT_GE(h, 0) << Listener.Socket.LastErrorDesc();
        Server.Attach(h, true);
    }
    TListener Listener;
    TTcpSocket Client, Server;
};
}  // namespace

TEST(WindowsSocket, ErrorNamesAreTheWinsockNumbers) {
    const struct {
        int name, number;
    } cases[] = {
        {SocketErrAddrInUse, 10048}, {SocketErrTimedOut, 10060}, {SocketErrReset, 10054},
        {SocketErrMsgSize, 10040},   {SocketErrNotOpen, 10038},  {SocketErrWouldBlock, 10035},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name, c.number);
}

// The listening port is the host's alone: a second listener fails with 10048, and so does a
// program that asks to share the port (SO_REUSEADDR), which would otherwise take its
// connections.
TEST(WindowsSocket, APortInUseIsRefusedWithItsNumber) {
    TListener holder;
    ASSERT_EQ(holder.Socket.LastError(), 0) << holder.Socket.LastErrorDesc();
    // Read back from the socket: Wine refuses the second bind below even without the option,
    // Windows would not.
    EXPECT_EQ(Option(holder.Socket.Handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1);
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        TTcpSocket second;
        second.Bind(host, holder.Port());
        EXPECT_EQ(second.LastError(), 10048);
        EXPECT_EQ(second.LastErrorDesc(), SysErrorMessage(10048));
    }
    SOCKET thief = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(thief, INVALID_SOCKET);
    BOOL on = TRUE;
    setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(holder.Socket.LocalPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(thief, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "another program took the port";
    closesocket(thief);
}

TEST(WindowsSocket, MisuseAndBadNames) {
    const struct {
        const char* name;
        std::string host, port;
        int code;
    } cases[] = {
        {"bad port", "localhost", "port", WSAEINVAL},
        {"port out of range", "localhost", "70000", WSAEINVAL},
        {"unknown host", "nothing.invalid", "0", WSAEADDRNOTAVAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTcpSocket socket;
        socket.Bind(c.host, c.port);
        EXPECT_EQ(socket.LastError(), c.code);
    }
    TTcpSocket unbound;
    unbound.Listen();
    EXPECT_EQ(unbound.LastError(), SocketErrNotOpen);
}

TEST_F(WindowsSocketPair, LinesTimeOutsAndTheEnd) {
    EXPECT_FALSE(Inherited(Listener.Socket.Handle()));
    EXPECT_FALSE(Inherited(Client.Handle()));
    EXPECT_FALSE(Inherited(Server.Handle()));
    EXPECT_EQ(Server.LocalAddress(), "127.0.0.1");

    ASSERT_TRUE(Client.SendString("GET / HTTP/1.0\r\nabc"));
    EXPECT_EQ(Server.ReadLine(WaitMs), "GET / HTTP/1.0");
    EXPECT_EQ(Server.ReadLine(50), "");
    EXPECT_EQ(Server.LastError(), SocketErrTimedOut);
    ASSERT_TRUE(Client.SendString("defgh\r\n"));
    EXPECT_EQ(Server.ReadLine(WaitMs, 4), "");
    EXPECT_EQ(Server.LastError(), SocketErrMsgSize);

    Client.CloseSocket();
    EXPECT_EQ(Server.ReadExact(100, WaitMs), "abcdefgh\r\n");
    EXPECT_EQ(Server.LastError(), SocketErrReset);
}

// Another thread ends the connection under a reader blocked in its wait: the reader
// returns at once instead of at its time-out.
TEST_F(WindowsSocketPair, ShutdownReleasesABlockedReader) {
    auto reader = std::async(std::launch::async, [&] { return Server.ReadSome(10, 20000); });
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the read did not wait";
    Server.ShutdownConnection();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reader is still blocked";
    EXPECT_EQ(reader.get(), "");
    EXPECT_NE(Server.LastError(), 0);
}

// A listener on the loopback interface holds its port at 127.0.0.1 and ::1, each exclusively
// (as read back from the sockets, which Wine's refusals alone would not show), ::1 for IPv6
// alone; another program can take neither, and connections at both are accepted.
TEST(WindowsSocket, ALoopbackListenerHoldsBothAddressesExclusively) {
    TLoopbackListener listener;
    ASSERT_TRUE(listener.Open(0)) << listener.LastErrorDesc();
    const std::string port = std::to_string(listener.Port());
    if (!listener.HasIPv6()) {
        TTcpSocket probe;
        probe.Bind("::1", port);
        FAIL() << "::1 not taken at the port of 127.0.0.1: " << probe.LastError() << " " << probe.LastErrorDesc();
    }
    ASSERT_EQ(listener.SocketCount(), 2u);
    EXPECT_EQ(listener.Socket(0).LocalAddress(), "127.0.0.1");
    EXPECT_EQ(listener.Socket(1).LocalAddress(), "::1");
    EXPECT_EQ(listener.Socket(1).LocalPort(), listener.Port());
    for (size_t i = 0; i < listener.SocketCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Option(listener.Socket(i).Handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1);
        EXPECT_FALSE(Inherited(listener.Socket(i).Handle()));
    }
    EXPECT_EQ(Option(listener.Socket(1).Handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TTcpSocket thief;
        thief.Bind(address, port);
        EXPECT_EQ(thief.LastError(), 10048);
        TTcpSocket client;
        client.Connect(address, port);
        ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
        ASSERT_TRUE(listener.CanAccept(WaitMs)) << "no connection arrived";
        const int h = listener.Accept();
        ASSERT_GE(h, 0) << listener.LastErrorDesc();
        TTcpSocket accepted;
        accepted.Attach(h, true);
        EXPECT_EQ(accepted.LocalAddress(), address);
    }
    EXPECT_EQ(listener.Accept(), -1);
    EXPECT_EQ(listener.LastError(), SocketErrWouldBlock);
}
