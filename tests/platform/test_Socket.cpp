#include "platform/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/MainThreadPump.h"

namespace {

// A listener on 127.0.0.1 with a system-chosen port.
class TListener {
public:
    TListener() {
        Socket.SetLinger(true, DefaultLingerMs);
        Socket.Bind("localhost", "0");
        Socket.Listen();
    }
    std::string Port() const { return std::to_string(Socket.LocalPort()); }
    TTcpSocket Socket;
};

// Both ends of one loopback connection: Server attached to the accepted descriptor.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Listener.Socket.LastError(), 0) << Listener.Socket.LastErrorDesc();
        Client.Connect("127.0.0.1", Listener.Port());
        ASSERT_EQ(Client.LastError(), 0) << Client.LastErrorDesc();
        ASSERT_TRUE(Listener.Socket.CanRead(kTestWaitMs));
        int h = Listener.Socket.Accept();
        ASSERT_GE(h, 0) << Listener.Socket.LastErrorDesc();
        Server.Attach(h);
    }
    // Sends from the client and waits until the server's system buffer is empty again,
    // so the next piece reaches a reader that has already taken this one.
    void SendPieceAndWaitTaken(const std::string& piece) {
        ASSERT_TRUE(Client.SendString(piece)) << Client.LastErrorDesc();
        for (int waited = 0; waited < kTestWaitMs; ++waited) {
            int queued = 0;
            ASSERT_EQ(::ioctl(Server.Handle(), FIONREAD, &queued), 0);
            if (queued == 0) return;
            SleepMs(1);
        }
        FAIL() << "the reader never took the piece";
    }

    TListener Listener;
    TTcpSocket Client, Server;
};

bool CloseOnExec(int handle) { return (::fcntl(handle, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SocketListener, BindsLocalhostToIPv4LoopbackWithLingerAndCloseOnExec) {
    TListener listener;
    ASSERT_EQ(listener.Socket.LastError(), 0) << listener.Socket.LastErrorDesc();
    EXPECT_EQ(listener.Socket.LocalAddress(), "127.0.0.1");
    EXPECT_GT(listener.Socket.LocalPort(), 0);

    linger value{};
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(listener.Socket.Handle(), SOL_SOCKET, SO_LINGER, &value, &len), 0);
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 10);
    listener.Socket.SetNoDelay(true);

    TTcpSocket client;
    client.Connect("localhost", listener.Port());
    ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
    ASSERT_TRUE(listener.Socket.CanRead(kTestWaitMs));
    TTcpSocket accepted;
    accepted.Attach(listener.Socket.Accept(), true);
    ASSERT_GE(accepted.Handle(), 0);
    for (int handle : {listener.Socket.Handle(), client.Handle(), accepted.Handle()})
        EXPECT_TRUE(CloseOnExec(handle)) << handle;
    // The listener's no-delay reaches the connection without a call of its own.
    int noDelay = 0;
    len = sizeof noDelay;
    ASSERT_EQ(::getsockopt(accepted.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_EQ(noDelay, 1);

    // Nothing else pending: the accept does not wait for the next client.
    EXPECT_EQ(listener.Socket.Accept(), -1);
    EXPECT_EQ(listener.Socket.LastError(), EAGAIN);
}

TEST(SocketListener, AttachMarksAForeignDescriptorCloseOnExec) {
    int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    ASSERT_FALSE(CloseOnExec(raw));
    TTcpSocket socket;
    socket.Attach(raw);
    EXPECT_TRUE(CloseOnExec(raw));
}

TEST(SocketListener, NothingPendingIsATimeOutWithoutError) {
    TListener listener;
    EXPECT_FALSE(listener.Socket.CanRead(20));
    EXPECT_EQ(listener.Socket.LastError(), 0);
}

// A flood of connections at one loopback address does not keep the other address's
// connection waiting: it is taken within the next two, also when it arrives after the
// listener has seen the flood.
TEST(SocketListener, AFloodAtOneAddressDoesNotStarveTheOther) {
    TLoopbackListener listener;
    ASSERT_TRUE(listener.Open(0)) << listener.LastErrorDesc();
    if (!listener.HasIPv6()) GTEST_SKIP() << "no IPv6 on this machine's loopback interface";
    const std::string port = std::to_string(listener.Port());
    std::vector<std::unique_ptr<TTcpSocket>> clients;
    auto connect = [&](const char* address) {
        clients.push_back(std::make_unique<TTcpSocket>());
        clients.back()->Connect(address, port);
        ASSERT_EQ(clients.back()->LastError(), 0) << clients.back()->LastErrorDesc();
    };
    for (int i = 0; i < 8; ++i) connect("127.0.0.1");
    // The next connection's address, waiting for the listener when it is needed.
    auto next = [&]() -> std::string {
        int handle = listener.Accept();
        if (handle < 0 && listener.LastError() == SocketErrWouldBlock && listener.CanAccept(kTestWaitMs))
            handle = listener.Accept();
        if (handle < 0) return "none: " + listener.LastErrorDesc();
        TTcpSocket accepted;
        accepted.Attach(handle);
        return accepted.LocalAddress();
    };
    ASSERT_TRUE(listener.CanAccept(kTestWaitMs)) << "the flood did not arrive";
    EXPECT_EQ(next(), "127.0.0.1");
    connect("::1");
    const std::string second = next(), third = next();
    EXPECT_TRUE(second == "::1" || third == "::1") << second << ", " << third;
}

// A call on host and port that fails with the error number and its text.
struct TFailure {
    const char* host;
    std::string port;
    int code;
    std::string text;  // "" for the system's text of the code
};

void ExpectFailure(const TTcpSocket& socket, const TFailure& c) {
    EXPECT_EQ(socket.LastError(), c.code) << c.host << ":" << c.port;
    EXPECT_EQ(socket.LastErrorDesc(), c.text.empty() ? SysErrorMessage(c.code) : c.text) << c.host << ":" << c.port;
}

TEST(SocketListener, BindFailuresGiveTheSystemNumberAndText) {
    TListener holder;
    ASSERT_EQ(holder.Socket.LastError(), 0);
    const TFailure cases[] = {
        {"localhost", holder.Port(), EADDRINUSE, ""},  // 98 on Linux
        {"127.0.0.1", holder.Port(), EADDRINUSE, ""},
        {"localhost", "port", EINVAL, "Invalid port: port"},
        {"localhost", "70000", EINVAL, "Invalid port: 70000"},
        {"nothing.invalid", "0", EADDRNOTAVAIL, "nothing.invalid: Name or service not known"},
    };
    for (const TFailure& c : cases) {
        TTcpSocket socket;
        socket.Bind(c.host, c.port);
        if (socket.LastError() == 0) socket.Listen();
        ExpectFailure(socket, c);
    }
    EXPECT_EQ(EADDRINUSE, 98);
}

TEST(SocketListener, ListenWithoutBindIsAnError) {
    TTcpSocket socket;
    socket.Listen();
    EXPECT_EQ(socket.LastError(), EBADF);
    EXPECT_EQ(socket.Accept(), -1);
}

TEST(SocketListener, ConnectFailuresGiveTheSystemNumberAndText) {
    // Bound but not listening: the port is ours, and a connection to it is refused.
    TTcpSocket closed;
    closed.Bind("127.0.0.1", "0");
    ASSERT_EQ(closed.LastError(), 0) << closed.LastErrorDesc();
    const TFailure cases[] = {
        {"127.0.0.1", std::to_string(closed.LocalPort()), ECONNREFUSED, ""},
        {"localhost", "-1", EINVAL, "Invalid port: -1"},
        {"nothing.invalid", "80", EADDRNOTAVAIL, "nothing.invalid: Name or service not known"},
    };
    for (const TFailure& c : cases) {
        TTcpSocket socket;
        socket.Connect(c.host, c.port);
        ExpectFailure(socket, c);
    }
    TTcpSocket unbound;
    EXPECT_EQ(unbound.LocalAddress(), "");
    EXPECT_EQ(unbound.LocalPort(), 0);
}

TEST_F(SocketPair, ReadLineEndsAtCrLfOnly) {
    struct Case {
        std::string sent;
        std::vector<std::string> lines;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", {"GET / HTTP/1.0"}}, {"a\rb\nc\r\n", {"a\rb\nc"}},   {"\r\n", {""}},
        {"one\r\ntwo\r\n\r\n", {"one", "two", ""}}, {"\r\r\n\n\r\n", {"\r", "\n"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Client.SendString(c.sent));
        for (const std::string& expected : c.lines) {
            EXPECT_EQ(Server.ReadLine(kTestWaitMs), expected);
            EXPECT_EQ(Server.LastError(), 0) << Server.LastErrorDesc();
        }
    }
}

TEST_F(SocketPair, ALineInPiecesIsReadWhole) {
    TEvent done;
    std::string line;
    int error = -1;
    TFuncThread reader([&](TFuncThread&) {
        line = Server.ReadLine(kTestWaitMs);
        error = Server.LastError();
        done.SetEvent();
    });
    reader.Start();
    // The CR and the LF arrive in different pieces.
    for (const char* piece : {"GET ", "/ HTTP", "/1.0\r"}) SendPieceAndWaitTaken(piece);
    ASSERT_TRUE(Client.SendString("\nnext"));
    ASSERT_EQ(done.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    EXPECT_EQ(line, "GET / HTTP/1.0");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Server.ReadExact(4), "next");
}

TEST_F(SocketPair, ReadLineFailures) {
    // The peer stays silent: each wait runs out.
    ASSERT_TRUE(Client.SendString("partial"));
    EXPECT_EQ(Server.ReadLine(30), "");
    EXPECT_EQ(Server.LastError(), ETIMEDOUT);
    EXPECT_EQ(Server.LastErrorDesc(), "Connection timed out");

    // A line longer than allowed; exactly as long is fine.
    ASSERT_TRUE(Client.SendString("\r\n12345678\r\n123456789\r\n"));
    EXPECT_EQ(Server.ReadLine(kTestWaitMs, 8), "partial");  // kept through the time-out
    EXPECT_EQ(Server.ReadLine(kTestWaitMs, 8), "12345678");
    EXPECT_EQ(Server.LastError(), 0);
    EXPECT_EQ(Server.ReadLine(kTestWaitMs, 8), "");
    EXPECT_EQ(Server.LastError(), EMSGSIZE);

    // The peer closes in the middle of a line.
    TTcpSocket other;
    other.Connect("127.0.0.1", Listener.Port());
    ASSERT_TRUE(Listener.Socket.CanRead(kTestWaitMs));
    TTcpSocket accepted;
    accepted.Attach(Listener.Socket.Accept());
    ASSERT_TRUE(other.SendString("half a line"));
    other.CloseSocket();
    EXPECT_EQ(accepted.ReadLine(kTestWaitMs), "");
    EXPECT_EQ(accepted.LastError(), ECONNRESET);
}

TEST_F(SocketPair, ReadExactTakesBufferedBytesFirstAndWaitsPerPiece) {
    ASSERT_TRUE(Client.SendString("Content-Length: 10\r\n\r\n0123"));
    EXPECT_EQ(Server.ReadLine(kTestWaitMs), "Content-Length: 10");
    EXPECT_EQ(Server.ReadLine(kTestWaitMs), "");
    TEvent done;
    std::string body;
    TFuncThread reader([&](TFuncThread&) {
        body = Server.ReadExact(10, kTestWaitMs);
        done.SetEvent();
    });
    reader.Start();
    SendPieceAndWaitTaken("45");
    ASSERT_TRUE(Client.SendString("6789tail"));
    ASSERT_EQ(done.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(Server.LastError(), 0);
    EXPECT_EQ(Server.ReadExact(0), "");
    EXPECT_EQ(Server.LastError(), 0);
}

TEST_F(SocketPair, ReadExactGivesWhatArrivedOnFailure) {
    ASSERT_TRUE(Client.SendString("abc"));
    EXPECT_EQ(Server.ReadExact(5, 30), "abc");
    EXPECT_EQ(Server.LastError(), ETIMEDOUT);

    ASSERT_TRUE(Client.SendString("de"));
    Client.CloseSocket();
    // Announcing far more than arrives costs only what arrives.
    EXPECT_EQ(Server.ReadExact(size_t{1} << 40, kTestWaitMs), "de");
    EXPECT_EQ(Server.LastError(), ECONNRESET);
}

TEST_F(SocketPair, WritingToAClosedPeerIsAnErrorNotASignal) {
    Server.CloseSocket();
    bool sent = true;
    // The first write may still be taken by the system; a later one meets the reset.
    for (int i = 0; i < 100 && sent; ++i) sent = Client.SendString(std::string(64 * 1024, 'x'));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(Client.LastError() == EPIPE || Client.LastError() == ECONNRESET) << Client.LastError();
}

TEST_F(SocketPair, SendingWaitsPerPieceForAPeerThatDoesNotRead) {
    int small = 4096;
    ASSERT_EQ(::setsockopt(Client.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(Server.Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_FALSE(Client.SendString(std::string(8 << 20, 'x'), 30));
    EXPECT_EQ(Client.LastError(), ETIMEDOUT);
}

// The reader waits far longer than any test may run: a shut-down that did not wake it would
// hang the test until it is killed.
class SocketPairConcurrency : public SocketPair {};

TEST_F(SocketPairConcurrency, ShutdownConnectionEndsAReadWaitingInAnotherThread) {
    std::string line = "not read";
    int error = 0;
    std::thread reader([&] {
        line = Server.ReadLine(10 * 60 * 1000);
        error = Server.LastError();
    });
    // Half a line, taken by the reader, which then waits for the rest.
    SendPieceAndWaitTaken("GET / HT");
    Server.ShutdownConnection();
    // The read itself would wait ten minutes: the shutdown is what must end it.
    JoinWithin(reader, "the read that the shutdown should end");
    EXPECT_EQ(line, "");
    EXPECT_EQ(error, ECONNRESET);
    // The peer sees the end of the connection too, and the descriptor is still the server's.
    char byte;
    EXPECT_EQ(Client.RawRecv(&byte, 1, kTestWaitMs), 0);
    EXPECT_GE(Server.Handle(), 0);
}

TEST_F(SocketPair, TheEngineWithoutTLSFailsEveryHandshake) {
    ASSERT_EQ(SocketTLSFactory(), nullptr);
    EXPECT_FALSE(Server.SSL().Accept(kTestWaitMs));
    EXPECT_EQ(Server.SSL().LastError(), -1);
    EXPECT_EQ(Server.SSL().LastErrorDesc(), "SSL/TLS support is not compiled!");
    EXPECT_FALSE(Server.SSL().Connected());
    // The connection itself stays plain and usable.
    ASSERT_TRUE(Client.SendString("plain\r\n"));
    EXPECT_EQ(Server.ReadLine(kTestWaitMs), "plain");
}

// A list that keeps its entries through a clear.
class TKeepingList : public TStringList {
public:
    void Clear() override {}
};

TEST(SocketResolve, NamesToDottedIPv4Addresses) {
    struct Case {
        const char* name;
        std::vector<std::string> ips;
    } cases[] = {
        {"localhost", {"127.0.0.1"}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"10.1.2.3", {"10.1.2.3"}},
        {"nothing.invalid", {"0.0.0.0"}},
        {"", {"0.0.0.0"}},
    };
    for (const Case& c : cases) {
        TStringList list;
        list.Add("old");
        ResolveNameToIP(c.name, list);
        EXPECT_EQ(list.Items(), c.ips) << c.name;
    }
}

TEST(SocketResolve, AListThatKeepsItsEntriesTellsNoAddressFromTheFallback) {
    TKeepingList found, missing;
    found.Add("0.0.0.0");
    missing.Add("0.0.0.0");
    ResolveNameToIP("localhost", found);
    ResolveNameToIP("nothing.invalid", missing);
    EXPECT_EQ(found.Items(), (std::vector<std::string>{"0.0.0.0", "127.0.0.1"}));
    EXPECT_EQ(missing.Items(), (std::vector<std::string>{"0.0.0.0"}));
}

}  // namespace
