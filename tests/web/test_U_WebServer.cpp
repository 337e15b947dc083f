// The web server over real sockets on 127.0.0.1: listeners, the request cycle with its log
// entries, the reply bytes, the route table, the origin gate, and the plugin host's server
// operations. The host log is the oracle for the entries.

#include "web/U_WebServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "FixturePlugin.h"
#include "FixtureRecordReader.h"
#include "WebServerTestSupport.h"
#include "platform/DynLib.h"
#include "plugin/U_PluginHost.h"
#include "platform/ProgramInfo.h"
#include "platform/Socket.h"
#include "system/U_CertRequest.h"
#include "support/FixturePipe.h"
#include "support/HttpExchange.h"
#include "support/SystemErrorText.h"
#ifndef _WIN32
#include "support/SystemUser.h"
#endif
#include "support/MainThreadPump.h"
#include "web/U_OpenSSL.h"
#include "web/U_WebServer_Reports.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The system's numbers for a port in use and for a thread it could not start, and the call
// that reports the latter.
#ifdef _WIN32
constexpr int AddressInUse = 10048;  // WSAEADDRINUSE
constexpr int NoThread = 8;          // ERROR_NOT_ENOUGH_MEMORY
constexpr const char* ThreadCall = "_beginthreadex";
#else
constexpr int AddressInUse = EADDRINUSE;
constexpr int NoThread = EAGAIN;
constexpr const char* ThreadCall = "pthread_create";
#endif

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The header block of a reply (without the status line and the empty line) and its body.
struct TReply {
    std::string Status;
    std::vector<std::string> Headers;
    std::string Body;
};
TReply Parse(const std::string& reply) {
    TReply r;
    size_t end = reply.find("\r\n\r\n");
    std::string head = reply.substr(0, end);
    r.Body = end == std::string::npos ? std::string() : reply.substr(end + 4);
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        if (first)
            r.Status = line;
        else
            r.Headers.push_back(line);
        first = false;
        pos = eol + 2;
    }
    return r;
}

// The values of the entries a connection worker wrote, in order.
std::vector<std::string> WorkerValues(const THostLogCapture& log) {
    std::vector<std::string> out;
    for (const TLogEntry& e : log.Entries())
        if (e.SenderClass() == "ThttpThread" || e.SenderClass() == "TsslThread") out.push_back(e.Value());
    return out;
}

// ---- the reply on the wire -----------------------------------------------------------------

TEST_F(WebServer, ReplyWithProtocolWordHasTheHeaderBlockInItsOrder) {
    const int port = Listen();
    THostLogCapture log;
    std::string reply = Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: secret=1\r\n\r\n");
    TReply r = Parse(reply);
    EXPECT_EQ(r.Status, "HTTP/1.0 200 OK");
    ASSERT_EQ(r.Headers.size(), 6u) << reply;
    EXPECT_EQ(r.Headers[0], "Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(r.Headers[1], "Content-Length: " + std::to_string(r.Body.size()));
    EXPECT_EQ(r.Headers[2], "Connection: close");
    EXPECT_EQ(r.Headers[3], "Cache-Control: no-cache");
    EXPECT_TRUE(std::regex_match(r.Headers[4], std::regex(R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9]\d? )"
                                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                          R"(\d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
        << r.Headers[4];
    std::string agent;
    Host->AgentName(agent);
    EXPECT_EQ(r.Headers[5], "Server: " + agent);
    EXPECT_THAT(r.Body, StartsWith("<b>" + ApplicationTitle() + "</b><br/><pre>"));
    EXPECT_THAT(r.Body, HasSubstr("Сервер не запущен!\r\nБиблиотека не загружена!\r\n" + AddressReport()));
    EXPECT_EQ(Accepted.load(), 1);

    std::vector<TLogEntry> entries = log.Entries();
    std::vector<std::string> values = WorkerValues(log);
    EXPECT_EQ(values, (std::vector<std::string>{"Variables:", "Headers:", "Reply: Status = 200",
                                                "Reply [GET]: WriteBuffer done.", "Reply: SendReply done."}));
    const TLogEntry* variables = log.Find(entries, "Variables:");
    ASSERT_NE(variables, nullptr);
    EXPECT_THAT(variables->Body, HasSubstr("Params:#1\\43\r\n Method=GET\r\n URI=/\r\n Protocol=HTTP/1.1: "));
    EXPECT_THAT(log.Find(entries, "Headers:")->Body, HasSubstr(" Host: 127.0.0.1\r\n Cookie: secret=1\r\n : "));
    EXPECT_THAT(log.Find(entries, "Reply [GET]: WriteBuffer done.")->Body, HasSubstr("<pre>"));
}

TEST_F(WebServer, ReplyWithoutProtocolWordIsTheStatusLineAndTheBody) {
    const int port = Listen();
    std::string reply = Exchange(port, "GET /\r\n");
    ASSERT_THAT(reply, StartsWith("HTTP/1.0 200 OK\r\n<b>"));
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
}

TEST_F(WebServer, RequestLinesThatAreNotRequestsGetNoReplyAndNoEntry) {
    const int port = Listen();
    for (const char* request : {"GET / http/1.1\r\n\r\n", "GET\r\n", "GET \r\n", "\r\n", ""}) {
        THostLogCapture log;
        EXPECT_EQ(Exchange(port, request), "") << request;
        for (const TLogEntry& e : log.Entries()) EXPECT_FALSE(e.IsError()) << request << e.Body;
    }
    // The connection that sent nothing was accepted too.
    EXPECT_EQ(Accepted.load(), 5);
}

TEST_F(WebServer, WordsAreFoundAcrossRepeatedSpaces) {
    const int port = Listen();
    THostLogCapture log;
    EXPECT_EQ(StatusLine(Exchange(port, "GET  /  HTTP/1.0  extra\r\n\r\n")), "HTTP/1.0 200 OK");
    std::vector<TLogEntry> entries = log.Entries();
    EXPECT_THAT(log.Find(entries, "Variables:")->Body, HasSubstr(" Method=GET\r\n URI=/\r\n Protocol=HTTP/1.0: "));
}

TEST_F(WebServer, OnlyTheFirstOfTwoRequestsOnOneConnectionIsAnswered) {
    const int port = Listen();
    std::string reply = Exchange(port, "GET / HTTP/1.0\r\n\r\nGET /antifrod/ HTTP/1.0\r\n\r\n");
    size_t first = reply.find("HTTP/1.0 ");
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(reply.find("HTTP/1.0 ", first + 1), std::string::npos);
}

// ---- the body ------------------------------------------------------------------------------

TEST_F(WebServer, TheBodyFollowsTheFirstNonEmptyContentLength) {
    LoadEchoPlugin();
    const int port = Listen();
    struct Case {
        const char* lengthLines;
        const char* body;
        const char* reply;
    } cases[] = {
        {"content-length: 5\r\n", "hello", "echo:hello"},
        {"Content-Length:5\r\n", "hello", "echo:"},  // no space: not a Content-Length line
        {"Content-Length: \r\nContent-Length: 3\r\n", "abc", "echo:abc"},
        {"Content-Length: x\r\n", "abc", "echo:"},
        {"Content-Length: 4294967301\r\n", "abc", "echo:"},  // beyond 32 bits: no body
    };
    for (const Case& c : cases) {
        THostLogCapture log;
        std::string reply = Exchange(
            port, std::string("POST / HTTP/1.1\r\nOrigin: https://bank.example\r\n") + c.lengthLines + "\r\n" + c.body);
        TReply r = Parse(reply);
        EXPECT_EQ(r.Status, "HTTP/1.0 200 OK") << c.lengthLines;
        EXPECT_EQ(r.Body, c.reply) << c.lengthLines;
    }
}

TEST_F(WebServer, ABodyShorterThanAnnouncedGetsNoReplyAndCostsOnlyWhatArrived) {
    const int port = Listen();
    THostLogCapture log;
    // The largest body taken announced, ten bytes sent, then silence: the worker waits for
    // more and ends at its wait without a reply (the allocation up front would take it all).
    EXPECT_EQ(Exchange(port, "POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: " +
                                 std::to_string(MaxRequestBodyBytes) + "\r\n\r\n0123456789"),
              "");
    std::vector<std::string> values = WorkerValues(log);
    EXPECT_EQ(values, (std::vector<std::string>{"Variables:", "Headers:"}));
    for (const TLogEntry& e : log.Entries()) EXPECT_FALSE(e.IsError()) << e.Body;
}

// Polls until the condition holds, at most waitMs.
template <typename Condition>
bool WaitUntil(Condition condition, int waitMs = kTestWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        SleepMs(1);
    }
    return condition();
}

// A page of a domain not trusted sends a large body: the refusal comes at once, with none
// of the body kept, and the part the client already sent is read and dropped.
TEST_F(WebServer, ARefusedRequestIsAnsweredBeforeAByteOfItsBodyIsKept) {
    LoadEchoPlugin();
    const int port = Listen();
    struct Case {
        const char* head;
    } cases[] = {
        {"POST / HTTP/1.1\r\nOrigin: https://evil.example\r\n"},
        {"POST / HTTP/1.1\r\n"},  // neither Origin nor Referer
        {"OPTIONS * HTTP/1.1\r\nOrigin: https://evil.example\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        THostLogCapture log;
        TTcpSocket client;
        client.Connect("127.0.0.1", std::to_string(port));
        // A body within the limit of a request announced, 64 KiB of it sent; the rest never
        // comes. A worker that read the body before the gate would wait for it and time out
        // without a reply (one over the limit would be refused unread whatever the order).
        static_assert(1000000 < MaxRequestBodyBytes);
        client.SendString(std::string(c.head) + "Content-Length: 1000000\r\n\r\n" + std::string(64 * 1024, '{'));
        TReply r = Parse(Exchange(client, ""));
        EXPECT_EQ(r.Status, "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(r.Body, "");
        EXPECT_EQ(HeldRequestBytes(), 0);
        std::vector<std::string> values = WorkerValues(log);
        EXPECT_EQ(std::find(values.begin(), values.end(), "Data:"), values.end());
    }
}

TEST_F(WebServer, BodiesOverTheirLimitsAreRefusedWithNothingKept) {
    LoadEchoPlugin();
    TServerTimes times = kTestTimes;
    times.MaxBodyBytes = 1000;
    times.HeldBudgetBytes = 1500;
    const int port = Listen(times);
    const std::string head = "POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: ";

    {  // one body over the limit of a request: refused before it is read
        THostLogCapture log;
        TReply r = Parse(Exchange(port, head + "1001\r\n\r\n" + std::string(1001, 'a')));
        EXPECT_EQ(r.Status, "HTTP/1.0 413 Content Too Large");
        EXPECT_EQ(r.Body, "");
        std::vector<TLogEntry> entries = log.Entries();
        const TLogEntry* entry = log.Find(entries, "Request refused: a body of 1001 bytes, more than 1000");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->IsError());
        EXPECT_EQ(log.Find(entries, "Data:"), nullptr);
    }
    {  // two bodies within the limit each, but not together: the second is refused (the
       // first's body and its echo, 1405 bytes held at once, fit the budget on their own)
        TTcpSocket first;
        first.Connect("127.0.0.1", std::to_string(port));
        first.SendString(head + "700\r\n\r\n" + std::string(600, 'a'));
        ASSERT_TRUE(WaitUntil([] { return HeldRequestBytes() == 600; })) << HeldRequestBytes();
        THostLogCapture log;
        TReply second = Parse(Exchange(port, head + "1000\r\n\r\n" + std::string(1000, 'b')));
        EXPECT_EQ(second.Status, "HTTP/1.0 503 Service Unavailable");
        std::vector<TLogEntry> entries = log.Entries();
        const TLogEntry* entry =
            log.Find(entries, "Request refused: the bodies of all connections would hold more than 1500 bytes");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->IsError());
        EXPECT_EQ(HeldRequestBytes(), 600);

        TReply done = Parse(Exchange(first, std::string(100, 'a')));
        EXPECT_EQ(done.Status, "HTTP/1.0 200 OK");
        EXPECT_EQ(done.Body, "echo:" + std::string(700, 'a'));
    }
    EXPECT_TRUE(WaitUntil([] { return HeldRequestBytes() == 0; })) << HeldRequestBytes();
}

// ---- replies within their bounds -----------------------------------------------------------

// A command to the plugin, from a trusted page.
std::string PluginRequest(const std::string& command) {
    return "POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: " + std::to_string(command.size()) +
           "\r\n\r\n" + command;
}

// The plugin names its reply's size before the reply is fetched: a size over the limit is
// refused there, the memory never taken and the plugin never asked for the reply.
TEST_F(WebServer, APluginReplyOverItsLimitIsNeverFetched) {
    LoadEchoPlugin(KEXO_FIXTURE_SIZED_PATH);
    TFixtureRecordReader fixture(Installed->Path());
    TServerTimes times = kTestTimes;
    times.MaxReplyBytes = 1000;
    const int port = Listen(times);
    struct Case {
        int64_t size;
        const char* status;
        bool fetched;
    } cases[] = {
        {1000, "HTTP/1.0 200 OK", true},
        {1001, "HTTP/1.0 500 Internal Server Error", false},
        {INT32_MAX, "HTTP/1.0 500 Internal Server Error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fixture.Reset();
        THostLogCapture log;
        TReply r = Parse(Exchange(port, PluginRequest("size:" + std::to_string(c.size))));
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Body, c.fetched ? std::string(static_cast<size_t>(c.size), 'r') : "");
        EXPECT_EQ(fixture.Record().queryCalls, 1);
        EXPECT_EQ(fixture.Record().fetchCalls, c.fetched ? 1 : 0);
        std::vector<TLogEntry> entries = log.Entries();
        const TLogEntry* entry = log.Find(entries, "ProcessCommand: Reply too large!");
        if (c.fetched) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(entry->IsError());
            EXPECT_THAT(entry->Body, HasSubstr("Reply of " + std::to_string(c.size) + " bytes, more than 1000"));
        }
        EXPECT_TRUE(WaitUntil([] { return HeldRequestBytes() == 0; })) << HeldRequestBytes();
    }
}

// Larger than what the system's socket buffers take from a client that reads nothing, so
// that such a reply stays with its worker until it is read.
constexpr int64_t UnreadReplyBytes = 8 * 1024 * 1024;

// Replies their clients leave unread hold their memory until they are sent: they count in
// the budget of all connections with the bodies, and a reply that would pass it is refused
// (503) before the plugin is asked for it.
TEST_F(WebServer, UnreadRepliesCountInTheBudgetUntilTheyAreSent) {
    LoadEchoPlugin(KEXO_FIXTURE_SIZED_PATH);
    TFixtureRecordReader fixture(Installed->Path());
    TServerTimes times = kTestTimes;
    // The unread replies wait for their readers as long as the test may take, not the short
    // wait of the other tests (which would drop them while the third request is served).
    times.ReadWaitMs = kTestWaitMs;
    times.HeldBudgetBytes = 2 * UnreadReplyBytes + UnreadReplyBytes / 2;
    const int port = Listen(times);
    const std::string request = PluginRequest("size:" + std::to_string(UnreadReplyBytes));
    fixture.Reset();
    TTcpSocket unread[2];
    for (TTcpSocket& client : unread) {
        client.Connect("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(client.SendString(request));
    }
    ASSERT_TRUE(WaitUntil([] { return HeldRequestBytes() == 2 * UnreadReplyBytes; })) << HeldRequestBytes();
    {
        THostLogCapture log;
        TReply third = Parse(Exchange(port, request));
        EXPECT_EQ(third.Status, "HTTP/1.0 503 Service Unavailable");
        EXPECT_EQ(third.Body, "");
        std::vector<TLogEntry> entries = log.Entries();
        const TLogEntry* entry =
            log.Find(entries, "Reply refused: the requests of all connections would hold more than " +
                                  std::to_string(times.HeldBudgetBytes) + " bytes");
        ASSERT_NE(entry, nullptr) << ::testing::PrintToString(log.Values());
        EXPECT_TRUE(entry->IsError());
        EXPECT_EQ(fixture.Record().queryCalls, 3);
        EXPECT_EQ(fixture.Record().fetchCalls, 2);
    }
    // Read to its end, a reply is whole and leaves the budget.
    for (int64_t left : {UnreadReplyBytes, int64_t{0}}) {
        TReply r = Parse(Exchange(unread[left == 0 ? 1 : 0], ""));
        EXPECT_EQ(r.Status, "HTTP/1.0 200 OK");
        EXPECT_EQ(r.Body, std::string(static_cast<size_t>(UnreadReplyBytes), 'r'));
        EXPECT_TRUE(WaitUntil([left] { return HeldRequestBytes() == left; })) << HeldRequestBytes();
    }
}

// A client that takes its reply a little now and then, each piece well within the host's wait
// for room to send, holds the worker and the reply's memory only until the reply's deadline.
// (One that takes a byte at a time frees no room the system would report, so the wait for
// room alone ends it.)
TEST_F(WebServer, AReplyTakenSlowlyIsCutAtItsDeadline) {
    LoadEchoPlugin(KEXO_FIXTURE_SIZED_PATH);
    TServerTimes times = kTestTimes;
    times.ReplyDeadlineMs = 500;
    const int port = Listen(times);
    constexpr int64_t replyBytes = 2 * UnreadReplyBytes;
    THostLogCapture log;
    TTcpSocket client;
    client.Connect("127.0.0.1", std::to_string(port));
    ASSERT_TRUE(client.SendString(PluginRequest("size:" + std::to_string(replyBytes))));
    ASSERT_TRUE(WaitUntil([] { return HeldRequestBytes() == replyBytes; })) << HeldRequestBytes();
    // 128 KiB every 200 ms or so; bounded here: without its deadline the host would still be
    // sending after twice as long.
    for (int i = 0; i < 50 && HeldRequestBytes() != 0; ++i) {
        client.ReadSome(128 * 1024, 100);
        SleepMs(100);
    }
    EXPECT_EQ(HeldRequestBytes(), 0) << "the reply is still being sent after 10 s";
    std::vector<TLogEntry> entries = log.Entries();
    const TLogEntry* entry = log.Find(entries, "Reply dropped: not sent within 500 ms");
    ASSERT_NE(entry, nullptr) << ::testing::PrintToString(log.Values());
    EXPECT_TRUE(entry->IsError());
}

// ---- bounded lines -------------------------------------------------------------------------

TEST_F(WebServer, OverlongLinesEndTheWorkerWithAnEntryAndNoReply) {
    const int port = Listen();
    const std::string longText(MaxRequestLineBytes + 1, 'a');
    std::string manyHeaders;
    while (manyHeaders.size() <= MaxRequestHeaderBytes) manyHeaders += "X-Filler: " + std::string(1000, 'b') + "\r\n";
    struct Case {
        std::string request;
        std::string entry;
    } cases[] = {
        {"GET /" + longText + " HTTP/1.1\r\n\r\n", "Request refused: a line longer than 65536 bytes"},
        {"GET / HTTP/1.1\r\nX-Long: " + longText + "\r\n\r\n", "Request refused: a line longer than 65536 bytes"},
        {"GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", "Request refused: header lines longer than 262144 bytes in all"},
    };
    for (const Case& c : cases) {
        THostLogCapture log;
        EXPECT_EQ(Exchange(port, c.request), "");
        std::vector<TLogEntry> entries = log.Entries();
        const TLogEntry* entry = log.Find(entries, c.entry);
        ASSERT_NE(entry, nullptr) << c.entry;
        EXPECT_TRUE(entry->IsError());
        EXPECT_EQ(entry->SenderClass(), "ThttpThread");
    }
}

// ---- the request's deadline ---------------------------------------------------------------

// A client that sends a byte now and then, each well within the wait for the next one,
// loses its connection at the request's deadline, the TLS handshake included.
TEST_F(WebServer, AClientStretchingItsRequestLosesItAtTheDeadline) {
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLLoadError();
    TServerTimes times{10 * 60 * 1000, 100};
    times.RequestDeadlineMs = 300;
    struct Case {
        const char* name;
        bool secure;
        bool trickle;
    } cases[] = {
        {"HTTP, a header byte every 20 ms", false, true},
        {"HTTPS, silent in the handshake", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopDaemon(Daemon);
        auto& settings = c.secure ? Host->Settings().Server_SSL() : Host->Settings().Server_RPC();
        settings.SetPort(0);
        if (c.secure)
            Daemon = std::make_unique<TsslDaemon>(&settings, nullptr, times, Host->WebHost());
        else
            Daemon = std::make_unique<ThttpDaemon>(&settings, nullptr, times, Host->WebHost());
        ASSERT_TRUE(Daemon->WaitOpened(kTestWaitMs));
        THostLogCapture log;
        TTcpSocket client;
        client.Connect("127.0.0.1", std::to_string(Daemon->Port()));
        const std::string text = "GET / HTTP/1.0\r\n" + std::string(10000, 'X');
        // Bounded here: a host without a deadline would keep the connection for ten minutes.
        bool closed = false;
        std::string reply;
        for (int i = 0; i < 500 && !closed; ++i) {
            if (c.trickle && !client.SendString(text.substr(i, 1))) break;
            char buffer[256];
            int n = client.RawRecv(buffer, sizeof buffer, 20);
            if (n > 0) reply.append(buffer, static_cast<size_t>(n));
            closed = n == 0 || (n < 0 && client.LastError() != ETIMEDOUT);
        }
        EXPECT_TRUE(closed) << "the connection is still open after 10 s";
        if (!closed) continue;
        EXPECT_EQ(reply, "");
        EXPECT_TRUE(WaitUntil([&] {
            std::vector<TLogEntry> entries = log.Entries();
            return log.Find(entries, "Request refused: not received within 300 ms") != nullptr;
        })) << ::testing::PrintToString(log.Values());
    }
    StopDaemon(Daemon);
    UnloadOpenSSL();
}

// ---- reply headers -------------------------------------------------------------------------

TWebReply ProcessOddHeaders(const TWebRequest&) {
    TWebReply reply;
    for (const std::string& line :
         {std::string("X-Kept: a\tb \xC3\xA9"), std::string("X-CR: a\rb"), std::string("X-LF: a\nInjected: 1"),
          std::string("X-NUL: a\0b", 10), std::string("X-DEL: a\x7f"), std::string("X Space: a"),
          std::string("no colon"), std::string(": no name"), std::string(""), std::string("Set-Cookie: s=1\r\n")})
        reply.Headers.Add(line);
    reply.Body = "body";
    reply.Status = 200;
    return reply;
}

TEST_F(WebServer, ReplyHeaderLinesWithBytesAHeaderMayNotCarryAreDropped) {
    RegisterProcessor({"GET", "/odd", ProcessOddHeaders});
    const int port = Listen();
    THostLogCapture log;
    TReply r = Parse(Exchange(port, "GET /odd HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.Status, "HTTP/1.0 200 OK");
    ASSERT_EQ(r.Headers.size(), 7u) << ::testing::PrintToString(r.Headers);
    EXPECT_EQ(r.Headers[0], "X-Kept: a\tb \xC3\xA9");
    EXPECT_EQ(r.Headers[1], "Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(r.Headers[2], "Content-Length: 4");
    EXPECT_EQ(r.Body, "body");
    int dropped = 0;
    for (const TLogEntry& e : log.Entries()) {
        if (e.Value() != "Reply header dropped: a byte a header line may not carry") continue;
        ++dropped;
        EXPECT_TRUE(e.IsError());
    }
    EXPECT_EQ(dropped, 9);
}

// ---- routes --------------------------------------------------------------------------------

TEST_F(WebServer, RouteTableAnswers404And405WithoutTheRequestLines) {
    const int port = Listen();
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"OPTIONS /nothing-here HTTP/1.1", "HTTP/1.0 404 Not Found"},
        {"GET /?a=1 HTTP/1.1", "HTTP/1.0 404 Not Found"},
        {"GET /certsrv/ HTTP/1.1", "HTTP/1.0 404 Not Found"},  // no test pages: no route
        {"POST /certsrv/ HTTP/1.1", "HTTP/1.0 404 Not Found"},
        {"GET /ANTIFROD/ HTTP/1.1", "HTTP/1.0 405 Method Not Allowed"},
        {"PUT / HTTP/1.1", "HTTP/1.0 405 Method Not Allowed"},
        {"POST /antifrod/ HTTP/1.1", "HTTP/1.0 405 Method Not Allowed"},
        {"GET * HTTP/1.1", "HTTP/1.0 405 Method Not Allowed"},
    };
    for (const Case& c : cases) {
        THostLogCapture log;
        TReply r = Parse(Exchange(port, std::string(c.request) + "\r\nCookie: secret=1\r\nContent-Type: x/y\r\n\r\n"));
        EXPECT_EQ(r.Status, c.status) << c.request;
        ASSERT_EQ(r.Headers.size(), 6u) << c.request;
        EXPECT_EQ(r.Headers[0], "Content-Type: text/html; charset=utf-8") << c.request;
        EXPECT_EQ(r.Headers[1], "Content-Length: 0");
        EXPECT_EQ(r.Body, "");
        std::vector<TLogEntry> entries = log.Entries();
        const TLogEntry* status = log.Find(entries, "Reply: Status = " + std::string(c.status).substr(9, 3));
        ASSERT_NE(status, nullptr) << c.request;
        EXPECT_EQ(status->Body.find("Cookie"), std::string::npos);
    }
}

// A handler answers with a reply of its own: none of the request's lines can come back in it,
// whatever the handler leaves out.
TWebReply ProcessBodyOnly(const TWebRequest&) {
    TWebReply reply;
    reply.Status = 200;
    reply.Body = "only a body";
    return reply;
}

TEST_F(WebServer, AReplyCarriesNoneOfTheRequestsLines) {
    RegisterProcessor({"GET", "/bare", ProcessBodyOnly});
    const int port = Listen();
    TReply r = Parse(Exchange(port, "GET /bare HTTP/1.1\r\nCookie: secret=1\r\nX-Custom: a\r\n\r\n"));
    EXPECT_EQ(r.Status, "HTTP/1.0 200 OK");
    ASSERT_EQ(r.Headers.size(), 6u) << ::testing::PrintToString(r.Headers);
    EXPECT_EQ(r.Headers[0], "Content-Type: text/html; charset=utf-8");
    for (const std::string& line : r.Headers) {
        EXPECT_EQ(line.find("Cookie"), std::string::npos) << line;
        EXPECT_EQ(line.find("X-Custom"), std::string::npos) << line;
    }
    EXPECT_EQ(r.Body, "only a body");
}

// The routes reach the host their listener was made with, and no other: each listener of two
// answers with its own host's status, agent name, trusted domains and plugin.
TEST_F(WebServer, EachListenerServesTheHostItWasMadeWith) {
    struct THostOfItsOwn {
        TDomainListPlus Domains;
        std::shared_ptr<TWebHost> Web = std::make_shared<TWebHost>();
        std::atomic<int> Commands{0};
        TDaemonSettings Settings;  // port 0: one the system picks
        std::unique_ptr<ThttpDaemon> Daemon;
    };
    THostOfItsOwn hosts[2];
    const char* const names[] = {"one", "two"};
    for (int i = 0; i < 2; ++i) {
        THostOfItsOwn& h = hosts[i];
        const std::string name = names[i];
        h.Domains.SetDelimitedText(name + ".example");
        // As a host without a display: any other domain is refused at once.
        h.Domains.SetOnConfirmDomain([](const std::string&, const std::string&) { return false; });
        h.Web->DomainList = &h.Domains;
        h.Web->StatusText = [name] { return "status of " + name; };
        h.Web->AgentName = [name] { return "agent-" + name; };
        h.Web->RunCommand = [&h, name](const std::string& command, std::string& reply, TReplyRoom&) {
            h.Commands.fetch_add(1);
            reply = name + ":" + command;
            return true;
        };
        h.Daemon = std::make_unique<ThttpDaemon>(&h.Settings, nullptr, kTestTimes, h.Web);
        ASSERT_TRUE(h.Daemon->WaitOpened(kTestWaitMs));
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string name = names[i];
        const int port = hosts[i].Daemon->Port();
        TReply page = Parse(Exchange(port, "GET / HTTP/1.0\r\n\r\n"));
        EXPECT_THAT(page.Body, HasSubstr("<pre>status of " + name + "</pre>"));
        EXPECT_THAT(page.Headers, ::testing::Contains("Server: agent-" + name));
        TReply own = Parse(
            Exchange(port, "POST / HTTP/1.0\r\nOrigin: https://" + name + ".example\r\nContent-Length: 3\r\n\r\nabc"));
        EXPECT_EQ(own.Status, "HTTP/1.0 200 OK");
        EXPECT_EQ(own.Body, name + ":abc");
        const std::string other = names[1 - i];
        TReply foreign = Parse(
            Exchange(port, "POST / HTTP/1.0\r\nOrigin: https://" + other + ".example\r\nContent-Length: 3\r\n\r\nabc"));
        EXPECT_EQ(foreign.Status, "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(hosts[i].Commands.load(), 1);
    }
    for (THostOfItsOwn& h : hosts) StopDaemon(h.Daemon);
}

TEST_F(WebServer, AntifraudInformationIsAnsweredWithoutCrossOriginHeaders) {
    const int port = Listen();
    TReply r = Parse(Exchange(port, "GET /antifrod/ HTTP/1.1\r\nOrigin: https://other.example\r\n\r\n"));
    EXPECT_EQ(r.Status, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Headers[0], "Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(r.Headers[1], "Content-Length: 0");  // no plugin: the information is empty
}

TEST_F(WebServer, HostHeaderMustNameThisMachine) {
    const int port = Listen();
    struct Case {
        const char* host;
        const char* status;
    } cases[] = {
        {nullptr, "HTTP/1.0 200 OK"},
        {"localhost", "HTTP/1.0 200 OK"},
        {"LOCALHOST:11754", "HTTP/1.0 200 OK"},
        {"127.0.0.1:1", "HTTP/1.0 200 OK"},
        {"[::1]:11754", "HTTP/1.0 200 OK"},
        {"Kexo-Plugin.Localhost:11755", "HTTP/1.0 200 OK"},
        {"evil.example", "HTTP/1.0 403 Forbidden"},
        {"localhost.evil.example", "HTTP/1.0 403 Forbidden"},
        {"127.0.0.1.evil.example:80", "HTTP/1.0 403 Forbidden"},
    };
    for (const Case& c : cases) {
        for (const char* path : {"/", "/antifrod/"}) {
            THostLogCapture log;
            std::string host = c.host ? std::string("Host: ") + c.host + "\r\n" : std::string();
            TReply r = Parse(Exchange(port, std::string("GET ") + path + " HTTP/1.1\r\n" + host + "\r\n"));
            EXPECT_EQ(r.Status, c.status) << (c.host ? c.host : "(none)") << path;
            std::vector<TLogEntry> entries = log.Entries();
            const TLogEntry* refused = log.Find(entries, "Request refused: the Host header names another host");
            EXPECT_EQ(refused != nullptr, std::string(c.status) != "HTTP/1.0 200 OK") << c.host;
            if (refused) {
                EXPECT_THAT(refused->Body, HasSubstr(c.host));
                EXPECT_EQ(r.Body, "");
            }
        }
    }
}

// ---- the origin gate -----------------------------------------------------------------------

TEST_F(WebServer, OriginGateOfTheCommandAndThePreflight) {
    LoadEchoPlugin();
    const int port = Listen();
    struct Case {
        const char* headers;
        const char* allowOrigin;  // nullptr: refused with 403
    } cases[] = {
        {"Origin: https://bank.example\r\n", "https://bank.example"},
        {"Origin: http://BANK.example:8080\r\n", "http://BANK.example:8080"},  // trust is by host name
        {"Referer: https://bank.example/page\r\n", "*"},
        // The host's own name, but not on a port of the host's listeners (none told here).
        {"Origin: https://kexo-plugin.localhost:11755\r\n", nullptr},
        {"Referer: https://bank.example:x@evil.test/\r\n", nullptr},
        {"Origin: https://bank.example.evil.test\r\n", nullptr},
        {"Origin: https://evilbank.example\r\n", nullptr},
        {"Origin: https://a.bank.example\r\n", nullptr},
        {"Origin: null\r\n", nullptr},
        {"Origin: https://bank.example\r\nReferer: https://evil.test/x\r\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        for (const char* method : {"POST / HTTP/1.1", "OPTIONS / HTTP/1.1", "OPTIONS * HTTP/1.1"}) {
            const bool post = method[0] == 'P';
            TReply r = Parse(Exchange(
                port, std::string(method) + "\r\n" + c.headers + "Cookie: a=b\r\n" + "Content-Length: 3\r\n\r\ncmd"));
            SCOPED_TRACE(std::string(method) + " / " + c.headers);
            if (!c.allowOrigin) {
                EXPECT_EQ(r.Status, "HTTP/1.0 403 Forbidden");
                ASSERT_EQ(r.Headers.size(), 6u);
                EXPECT_EQ(r.Headers[0], "Content-Type: text/html; charset=utf-8");
                EXPECT_EQ(r.Body, "");
                continue;
            }
            EXPECT_EQ(r.Status, "HTTP/1.0 200 OK");
            ASSERT_EQ(r.Headers.size(), 9u);
            EXPECT_EQ(r.Headers[0], std::string("Access-Control-Allow-Origin: ") + c.allowOrigin);
            EXPECT_EQ(r.Headers[1], "Access-Control-Allow-Headers: content-type, x-compress");
            EXPECT_EQ(r.Headers[2], "Access-Control-Allow-Private-Network: true");
            EXPECT_EQ(r.Headers[3], "Content-Type: text/html; charset=utf-8");
            EXPECT_EQ(r.Body, post ? "echo:cmd" : "");
        }
    }
}

// The Origin is echoed into a reply header: one holding a byte a header line may not hold is
// refused, so no line of the page's own can reach the reply.
TEST_F(WebServer, OriginThatWouldBreakTheReplyHeaderIsRefused) {
    using namespace std::string_literals;
    LoadEchoPlugin();
    const int port = Listen();
    const std::string origins[] = {
        "https://bank.example/\nX-Injected: 1",    "https://bank.example\rX-Injected: 1",
        "https://bank.example:443\nX-Injected: 1", "https://bank.example/\x7fX-Injected: 1",
        "https://bank.example/\0X-Injected: 1"s,
    };
    for (const std::string& origin : origins) {
        for (const char* method : {"POST / HTTP/1.1", "OPTIONS * HTTP/1.1"}) {
            SCOPED_TRACE(std::string(method) + " " + origin);
            const std::string reply =
                Exchange(port, std::string(method) + "\r\nOrigin: " + origin + "\r\nContent-Length: 3\r\n\r\ncmd");
            EXPECT_EQ(StatusLine(reply), "HTTP/1.0 403 Forbidden");
            EXPECT_EQ(reply.find("X-Injected"), std::string::npos) << reply;
            for (size_t i = 0; i < reply.size(); ++i) {
                if (reply[i] == '\r') {
                    EXPECT_EQ(reply.compare(i, 2, "\r\n"), 0) << "a bare CR at " << i;
                }
                if (reply[i] == '\n') {
                    EXPECT_TRUE(i > 0 && reply[i - 1] == '\r') << "a bare LF at " << i;
                }
            }
        }
    }
}

TEST_F(WebServer, FailedPluginCommandIs500WithTheCrossOriginHeaders) {
    const int port = Listen();  // no plugin loaded
    TReply r = Parse(Exchange(port, "POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_EQ(r.Status, "HTTP/1.0 500 Internal Server Error");
    ASSERT_GE(r.Headers.size(), 5u);
    EXPECT_EQ(r.Headers[0], "Access-Control-Allow-Origin: https://bank.example");
    EXPECT_EQ(r.Headers[4], "Content-Length: 0");
}

// ---- test pages and enrolment --------------------------------------------------------------

TEST_F(WebServer, TestPagesAreServedByBareNameWithTheirContentType) {
    FinalizeWebServer();
    Pages.Write("TestPlugin/page.xml", "<x/>\r\n\x01");
    Pages.Write("TestPlugin/index.html", "<p>hi</p>");
    Pages.Write("TestPlugin/sub/only-below.html", "below");
    Pages.Write("TestPlugin/sub/index.html", "other");
    InitializeWebServer(Pages.Path() + "/TestPlugin");
    std::vector<std::string> pages = TestPages();
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::string>{"/index.html", "/index.html", "/only-below.html", "/page.xml"}));
    const int port = Listen();

    THostLogCapture log;
    TReply xml = Parse(Exchange(port, "GET /page.xml HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(xml.Status, "HTTP/1.0 200 OK");
    EXPECT_EQ(xml.Headers[0], "Content-Type: text/xml");
    EXPECT_EQ(xml.Body, std::string("<x/>\r\n\x01"));
    std::vector<TLogEntry> entries = log.Entries();
    const TLogEntry* written = log.Find(entries, "Reply [GET]: WriteBuffer done.");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->Body.find("<x/>"), std::string::npos);  // files stay out of the log

    EXPECT_EQ(Parse(Exchange(port, "GET /index.html HTTP/1.1\r\n\r\n")).Headers[0], "Content-Type: text/html");
    EXPECT_EQ(StatusLine(Exchange(port, "GET /PAGE.XML HTTP/1.1\r\n\r\n")), "HTTP/1.0 405 Method Not Allowed");
    EXPECT_EQ(StatusLine(Exchange(port, "GET /only-below.html HTTP/1.1\r\n\r\n")), "HTTP/1.0 404 Not Found");
}

TEST_F(WebServer, EnrolmentRouteExistsWithTestPagesAndFailsWithoutAnAuthority) {
    FinalizeWebServer();
    Pages.Write("TestPlugin/index.html", "<p>hi</p>");
    // A port nobody listens on: every try is refused at once.
    TTcpSocket probe;
    probe.Bind("127.0.0.1", "0");
    const std::string authority = "127.0.0.1:" + std::to_string(probe.LocalPort());
    probe.CloseSocket();
    SetCertAuthorityHost(authority);
    InitializeWebServer(Pages.Path() + "/TestPlugin");
    const int port = Listen();
    TReply r = Parse(Exchange(port, "POST /certsrv/ HTTP/1.1\r\nContent-Length: 5\r\n\r\na+b%2"));
    SetCertAuthorityHost(TestAuthorityHost);
    EXPECT_EQ(r.Status, "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(r.Headers[0], "Content-Type: text/html");
    EXPECT_EQ(r.Headers[1], "Access-Control-Allow-Origin: *");
}

TEST(FormDecode, PlusPercentAndBrokenEscapes) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"%41%62", "Ab"},
        {"100%%", "100%"},
        {"%zz!", " !"},
        {"%4", "%4"},
        {"%", "%"},
        {"%00x", std::string("\0x", 2)},
        {"%e2%82%ac", "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormDecode(c.in), c.out) << c.in;
}

TEST(StatusCodeText, KnownCodesAndUnknown) {
    EXPECT_EQ(StatusCodeText(200), "OK");
    EXPECT_EQ(StatusCodeText(423), "Locked");
    EXPECT_EQ(StatusCodeText(405), "Method Not Allowed");
    EXPECT_EQ(StatusCodeText(413), "Content Too Large");
    EXPECT_EQ(StatusCodeText(503), "Service Unavailable");
    EXPECT_EQ(StatusCodeText(302), "Unknown");
}

#ifndef _WIN32
// Linux only: the zone is chosen per process through TZ; Windows takes the system's zone.
TEST(HttpDate, LocalTimeWithItsOffset) {
    TEnvGuard env;
    env.Set("TZ", "Europe/Moscow");
    tzset();
    EXPECT_EQ(HttpDateText(1765286405), "Tue, 9 Dec 2025 16:20:05 +0300");
    env.Set("TZ", "America/St_Johns");
    tzset();
    EXPECT_EQ(HttpDateText(1765286405), "Tue, 9 Dec 2025 09:50:05 -0330");
    env.Set("TZ", "UTC");
    tzset();
    EXPECT_EQ(HttpDateText(0), "Thu, 1 Jan 1970 00:00:00 +0000");
}
#endif

TEST(FindHeaderValue, FirstNonEmptyValueOfTheName) {
    TStringList h;
    for (const char* line :
         {"Content-Lengthy: 1", "content-length:  ", "Content-Length:9", "CONTENT-LENGTH: \t7 \t", "Content-Length: 8"})
        h.Add(line);
    EXPECT_EQ(FindHeaderValue("Content-Length", h), "7");
    EXPECT_EQ(FindHeaderValue("Origin", h), "");
}

// ---- listeners -----------------------------------------------------------------------------

// A program holding the port at either loopback address keeps the listener from starting:
// browsers try ::1 first, and a program there would answer in the host's place.
TEST_F(WebServer, PortInUseAtEitherAddressIsOneSocketErrorEntryWithTheSystemsNumber) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        if (std::string(address) == "::1" && !LoopbackHasIPv6()) GTEST_SKIP() << "no IPv6 on the loopback interface";
        TTcpSocket holder;
        holder.Bind(address, "0");
        holder.Listen();
        ASSERT_EQ(holder.LastError(), 0) << holder.LastErrorDesc();
        Host->Settings().Server_RPC().SetPort(holder.LocalPort());
        THostLogCapture log;
        Daemon = std::make_unique<ThttpDaemon>(&Host->Settings().Server_RPC(), nullptr, kTestTimes, Host->WebHost());
        EXPECT_FALSE(Daemon->WaitOpened(kTestWaitMs));
        std::vector<TLogEntry> entries = log.Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Value(), "Socket error (" + std::to_string(AddressInUse) + ")");
        EXPECT_TRUE(entries[0].IsError());
        EXPECT_EQ(entries[0].SenderClass(), "ThttpDaemon");
        EXPECT_THAT(entries[0].Body, HasSubstr(SystemErrorText(AddressInUse) + " (" + address + ")"));
        StopDaemon(Daemon);
        // Nothing is left held: the other address is free again.
        TTcpSocket after;
        after.Bind(std::string(address) == "::1" ? "127.0.0.1" : "::1", std::to_string(holder.LocalPort()));
        EXPECT_TRUE(after.LastError() == 0 || (std::string(address) == "127.0.0.1" && !LoopbackHasIPv6()))
            << after.LastErrorDesc();
    }
}

// One listener holds its port at 127.0.0.1 and at ::1 (on a port the system picked, the same
// one), serves both, and leaves neither to another program.
TEST_F(WebServer, AListenerServesAndHoldsBothLoopbackAddressesAtOnePort) {
    if (!LoopbackHasIPv6()) GTEST_SKIP() << "no IPv6 on the loopback interface";
    const int port = Listen();
    ASSERT_GT(port, 0);
    for (const char* address : {"127.0.0.1", "::1", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(StatusLine(Exchange(address, port, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
        TTcpSocket thief;
        thief.Bind(address, std::to_string(port));
        EXPECT_EQ(thief.LastError(), AddressInUse) << "another program took " << address;
    }
    EXPECT_TRUE(WaitUntil([this] { return Accepted.load() == 4; })) << Accepted.load();
}

// ---- only the host's own user ---------------------------------------------------------------

// The answer the tests' owner lookup gives, and how often it was asked.
TPeerOwner InjectedOwner;
std::atomic<int> OwnerLookups{0};
TPeerOwner InjectedLookup(int) {
    OwnerLookups.fetch_add(1);
    return InjectedOwner;
}

class PeerOwners : public WebServer {
protected:
    void SetUp() override {
        WebServer::SetUp();
        SetPeerOwnerLookup(InjectedLookup);
    }
    void TearDown() override {
        WebServer::TearDown();
        SetPeerOwnerLookup(nullptr);
    }
};

// A connection is served only when its client is a program of the host's own user, or where
// the system names no owner at all; any other is closed before a byte of it is read (no
// worker, no entry of a request, nothing reaches the plugin), with one entry that names the
// user and program, not one per connection.
TEST_F(PeerOwners, OnlyTheHostsOwnUsersProgramsAreServed) {
    LoadEchoPlugin();
    // A second opening of the loaded fixture: its record of the commands it was given.
    TFixtureRecordReader fixture(Installed->Path());
    const auto commands = [&] { return fixture.Record().queryCalls; };
    TPeerOwner other;
    other.Answer = TPeerAnswer::paOtherUser;
    other.Uid = 4242;
    other.Pid = 4243;
    other.User = "THEM\\bob";
    TPeerOwner closed;
    closed.Answer = TPeerAnswer::paNotOpenable;
    closed.Pid = 4244;
    closed.Error = "Access denied";
    TPeerOwner failed;
    failed.Error = "The client's socket was not found";
    TPeerOwner same;
    same.Answer = TPeerAnswer::paSameUser;
    TPeerOwner none;
    none.Answer = TPeerAnswer::paNoOwner;
    const struct {
        const char* name;
        TPeerOwner owner;
        bool served;
        const char* entry;  // the listener's one entry, nullptr: none
        bool error;
        const char* detail;
    } cases[] = {
        {"same user", same, true, nullptr, false, ""},
        {"no owner named", none, true,
         "The system names no owner of connections: they are served without knowing their user", false, ""},
        {"another user", other, false, "Connection of another user's program closed", false,
#ifdef _WIN32
         "THEM\\bob, program unknown (PID 4243). Connections closed so since the last entry: "
#else
         "(UID 4242), program unknown. Connections closed so since the last entry: "
#endif
        },
        {"a process that cannot be opened", closed, false, "Connection of another user's program closed", false,
#ifdef _WIN32
         "user unknown, program unknown (PID 4244) (Access denied). Connections closed so since the last entry: "
#else
         "user unknown, program unknown (Access denied). Connections closed so since the last entry: "
#endif
        },
        {"lookup failed", failed, false, "Connection closed: its owner could not be found", true,
         "The client's socket was not found. Connections closed so since the last entry: "},
    };
    const std::string command = "POST / HTTP/1.0\r\nOrigin: https://bank.example\r\nContent-Length: 4\r\n\r\nping";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InjectedOwner = c.owner;
        fixture.Reset();
        THostLogCapture log;
        const int port = Listen();
        Accepted = 0;
        OwnerLookups = 0;
        // A flood of connections, each with a request for the plugin, at both addresses.
        const int connections = 20;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < connections; ++i) {
            const char* address = i % 2 && LoopbackHasIPv6() ? "::1" : "127.0.0.1";
            const std::string reply = Exchange(address, port, command);
            EXPECT_EQ(c.served ? Parse(reply).Body : reply, c.served ? "echo:ping" : "") << address;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(OwnerLookups.load(), connections);
        EXPECT_EQ(commands(), c.served ? connections : 0);
        if (c.served) {
            EXPECT_TRUE(WaitUntil([&] { return Accepted.load() == connections; })) << Accepted.load();
        }
        StopDaemon(Daemon);
        EXPECT_EQ(Accepted.load(), c.served ? connections : 0);

        std::vector<TLogEntry> listener;
        std::vector<std::string> workers = WorkerValues(log);
        for (const TLogEntry& e : log.Entries())
            if (e.SenderClass() == "ThttpDaemon") listener.push_back(e);
        if (!c.served) {
            EXPECT_EQ(workers, std::vector<std::string>{});
        }
        if (!c.entry) {
            EXPECT_EQ(listener.size(), 0u);
            continue;
        }
        // One entry at once, then at most one a second however many connections come.
        ASSERT_GE(listener.size(), 1u);
        EXPECT_LE(listener.size(), c.served ? 1u : static_cast<size_t>(1 + seconds.count()));
        int64_t counted = 0;
        for (const TLogEntry& e : listener) {
            EXPECT_EQ(e.Value(), c.entry);
            EXPECT_EQ(e.IsError(), c.error);
            EXPECT_THAT(e.Body, HasSubstr(c.detail));
            const size_t at = e.Body.find(c.detail);
            if (at != std::string::npos && *c.detail) counted += std::atoll(e.Body.c_str() + at + strlen(c.detail));
        }
        if (!c.served) {
            EXPECT_LE(counted, connections);
        }
        EXPECT_EQ(listener.front().Body.find(c.detail + std::string("1")) != std::string::npos, *c.detail != 0);
    }
}

// A refused client of the HTTPS listener gets no handshake: the connection closes before the
// server sends a byte.
TEST_F(PeerOwners, ARefusedClientOfTheHttpsListenerGetsNoHandshake) {
    TPeerOwner other;
    other.Answer = TPeerAnswer::paOtherUser;
    InjectedOwner = other;
    Host->Settings().Server_SSL().SetPort(0);
    THostLogCapture log;
    Daemon = std::make_unique<TsslDaemon>(&Host->Settings().Server_SSL(), nullptr, kTestTimes, Host->WebHost());
    ASSERT_TRUE(Daemon->WaitOpened(kTestWaitMs));
    // The first bytes of a TLS ClientHello record.
    EXPECT_EQ(Exchange(Daemon->Port(), std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x03", 10)), "");
    EXPECT_EQ(WorkerValues(log), std::vector<std::string>{});
    EXPECT_EQ(ServerConnectionCount(), 0);
}

#ifndef _WIN32
// What another user's program tries against a running host: each request at each address and
// port, on a connection of its own, and each bind of the host's ports, also asking to share
// them. The bytes and addresses are made before the fork: the child calls nothing but the
// system.
struct TIntruderTry {
    sockaddr_storage Address{};
    socklen_t Length = 0;
    std::string Request;  // empty: a bind
    int ShareOption = 0;
};

// In a child of the test made by fork, as the other user: -1 when the try reached the host
// (bytes came back, or the bind succeeded), 0 when it did not.
int Intrude(const TIntruderTry& t) {
    const int s = socket(t.Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int result = 0;
    if (t.Request.empty()) {
        int on = 1;
        if (t.Address.ss_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, t.ShareOption, &on, sizeof on);
        if (bind(s, reinterpret_cast<const sockaddr*>(&t.Address), t.Length) == 0) result = -1;
    } else if (connect(s, reinterpret_cast<const sockaddr*>(&t.Address), t.Length) != 0 ||
               send(s, t.Request.data(), t.Request.size(), MSG_NOSIGNAL) < 0) {
        result = 0;  // not even connected, or closed at once
    } else {
        // The host closes the connection unanswered; each wait is bounded.
        char buffer[512];
        pollfd p{s, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, kTestWaitMs) <= 0) {
                result = -1;  // the connection stayed open
                break;
            }
            const ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n > 0) result = -1;
            if (n <= 0) break;
        }
    }
    close(s);
    return result;
}

// A second real account of the machine can neither reach the host (its status page, the
// device ID, a command from a trusted origin) nor take its ports at either loopback address;
// the host's own user is served at both.
TEST_F(ServerOperations, AnotherRealUserCanNeitherReachTheHostNorTakeItsPorts) {
    TSystemUser other;
    if (!other.Made()) GTEST_SKIP() << "needs root to make a second account (useradd)";
    LoadEchoPlugin();
    TFixtureRecordReader fixture(Installed->Path());
    const auto commands = [&] { return fixture.Record().queryCalls; };
    fixture.Reset();
    THostLogCapture log;
    ASSERT_TRUE(Host->StartServers());
    const int ports[] = {Host->HttpDaemon()->Port(), Host->SslDaemon()->Port()};
    const std::string command = "{\"ID\":\"1\",\"Method\":\"GetVersion\"}";
    const std::string requests[] = {
        "GET / HTTP/1.0\r\n\r\n", "GET /antifrod/ HTTP/1.0\r\n\r\n",
        "POST / HTTP/1.0\r\nOrigin: https://bank.example\r\nContent-Length: " + std::to_string(command.size()) +
            "\r\n\r\n" + command,
        std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x03", 10),  // a TLS ClientHello's first bytes
    };
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (LoopbackHasIPv6()) addresses.push_back("::1");
    std::vector<TIntruderTry> tries;
    std::vector<std::string> names;
    for (const std::string& address : addresses) {
        for (int port : ports) {
            TIntruderTry t;
            if (address == "::1") {
                auto& a = reinterpret_cast<sockaddr_in6&>(t.Address);
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<uint16_t>(port));
                a.sin6_addr = in6addr_loopback;
                t.Length = sizeof a;
            } else {
                auto& a = reinterpret_cast<sockaddr_in&>(t.Address);
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                t.Length = sizeof a;
            }
            const std::string where = address + " port " + std::to_string(port);
            for (const std::string& request : requests) {
                t.Request = request;
                tries.push_back(t);
                names.push_back(where + ": " + request.substr(0, request.find('\r')));
            }
            t.Request.clear();
            for (int share : {SO_REUSEADDR, SO_REUSEPORT}) {
                t.ShareOption = share;
                tries.push_back(t);
                names.push_back(where + ": bind with " + (share == SO_REUSEADDR ? "SO_REUSEADDR" : "SO_REUSEPORT"));
            }
        }
    }
    std::vector<int> results(tries.size(), 1);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        if (!other.Become()) _exit(2);
        for (size_t i = 0; i < tries.size(); ++i) results[i] = Intrude(tries[i]);
        const ssize_t n = write(pipeEnds[1], results.data(), results.size() * sizeof(int));
        _exit(n == static_cast<ssize_t>(results.size() * sizeof(int)) ? 0 : 3);
    }
    close(pipeEnds[1]);
    // Read until the child closes its end (it ends, or is ended, within the bound).
    std::string bytes;
    char buffer[4096];
    pollfd p{pipeEnds[0], POLLIN, 0};
    const int boundMs = static_cast<int>(tries.size()) * kTestWaitMs;
    while (poll(&p, 1, boundMs) > 0) {
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(bytes.size(), results.size() * sizeof(int))
        << "the other user's program did not report (status " << status << ")";
    std::memcpy(results.data(), bytes.data(), bytes.size());
    for (size_t i = 0; i < tries.size(); ++i) EXPECT_EQ(results[i], 0) << "the other user reached: " << names[i];
    EXPECT_EQ(commands(), 0) << "another user's command reached the plugin";
    std::vector<TLogEntry> entries = log.Entries();
    const TLogEntry* refused = log.Find(entries, "Connection of another user's program closed");
    ASSERT_NE(refused, nullptr);
    EXPECT_THAT(refused->Body, HasSubstr(other.Name() + " (UID " + std::to_string(other.Uid()) + "), program " +
                                         ExtractFileName(ProgramFileName()) + " (PID " + std::to_string(child) + ")"));

    // The host's own user is served at both addresses.
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_EQ(StatusLine(Exchange(address, ports[0], requests[0])), "HTTP/1.0 200 OK");
        EXPECT_EQ(Parse(Exchange(address, ports[0], requests[2])).Body, "echo:" + command);
    }
    EXPECT_EQ(commands(), static_cast<int>(addresses.size()));
}
#endif

// A listener whose first worker cannot be created.
class TFailingDaemon : public ThttpDaemon {
public:
    TFailingDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
                   std::shared_ptr<const TWebHost> AHost)
        : ThttpDaemon(ADaemonSettings, std::move(AOnAccept), ATimes, std::move(AHost), NoStart{}) {
        Start();
    }

protected:
    void CreateThread(std::unique_ptr<TTcpSocket> AConnection) override {
        if (FFailures.fetch_add(1) == 0) throw EOSError(NoThread, ThreadCall);
        ThttpDaemon::CreateThread(std::move(AConnection));
    }

private:
    std::atomic<int> FFailures{0};
};

TEST_F(WebServer, ListenerSurvivesAWorkerThatCannotBeCreated) {
    Host->Settings().Server_RPC().SetPort(0);
    THostLogCapture log;
    Daemon = std::make_unique<TFailingDaemon>(
        &Host->Settings().Server_RPC(), [this](TObject*) { Accepted.fetch_add(1); }, kTestTimes, Host->WebHost());
    ASSERT_TRUE(Daemon->WaitOpened(kTestWaitMs));
    // The connection without a worker is closed at once, without a reply.
    EXPECT_EQ(Exchange(Daemon->Port(), "GET / HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(StatusLine(Exchange(Daemon->Port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    // The listener tells of a connection after handing it to its worker, which may have answered.
    EXPECT_TRUE(WaitUntil([this] { return Accepted.load() == 2; })) << Accepted.load();
    std::vector<TLogEntry> entries = log.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries[0].IsError());
    EXPECT_EQ(entries[0].SenderClass(), "TFailingDaemon");
    EXPECT_THAT(entries[0].Value(), StartsWith("Connection thread not started: Exception EOSError"));
}

// ---- the plugin host's server operations ---------------------------------------------------

TEST_F(ServerOperations, StartAndStopWithTheirEntries) {
    THostLogCapture log;
    ASSERT_TRUE(Host->StartServers());
    EXPECT_TRUE(Host->IsRunning());
    ASSERT_TRUE(Host->HttpDaemon()->WaitOpened(kTestWaitMs));
    ASSERT_TRUE(Host->SslDaemon()->WaitOpened(kTestWaitMs));
    const int port = Host->HttpDaemon()->Port();
    EXPECT_EQ(Host->LastConnect(), 0);
    EXPECT_EQ(StatusLine(Exchange(port, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    EXPECT_NE(Host->LastConnect(), 0);

    std::string status;
    Host->StatusText(status);
    EXPECT_THAT(status, HasSubstr("\r\nРежим: HTTP/HTTPS\r\nПорты: 0 / 0\r\n"));

    EXPECT_FALSE(Host->StartServers());  // running already: nothing logged
    Host->StopServers();
    EXPECT_FALSE(Host->IsRunning());
    EXPECT_THAT(Exchange(port, "GET / HTTP/1.0\r\n\r\n"), StartsWith("<connect: "));
    Host->StopServers();  // not running: nothing logged

    std::vector<std::string> hostValues;
    for (const TLogEntry& e : log.Entries())
        if (e.SenderClass() == "TPluginHost") hostValues.push_back(e.Value());
    EXPECT_EQ(hostValues, (std::vector<std::string>{"Starting HTTP/HTTPS server...", "Starting HTTPS server...",
                                                    "Starting HTTP server...", "HTTP/HTTPS server started!",
                                                    "Stopping HTTP/HTTPS server...", "Stopping HTTPS server...",
                                                    "Stopping HTTP server...", "HTTP/HTTPS server stopped!"}));
    std::vector<std::string> values = log.Values();
    EXPECT_NE(std::find(values.begin(), values.end(), "Preparing SSL data..."), values.end());
}

// A host whose HTTP listener cannot be created.
class THalfStartingHost : public TPluginHost {
public:
    using TPluginHost::TPluginHost;
    ThttpDaemon* Secure = nullptr;

protected:
    std::unique_ptr<ThttpDaemon> CreateDaemon(bool IsSecure, TDaemonSettings& Settings) override {
        if (!IsSecure) throw EOSError(NoThread, ThreadCall);
        auto daemon = TPluginHost::CreateDaemon(IsSecure, Settings);
        Secure = daemon.get();
        return daemon;
    }
};

TEST_F(ServerOperations, AHalfStartStopsTheListenerThatWasCreated) {
    THalfStartingHost host(Dir.File("half.ini"));
    host.Settings().Server_SSL().SetPort(0);
    THostLogCapture log;
    EXPECT_FALSE(host.StartServers());
    EXPECT_FALSE(host.IsRunning());
    EXPECT_EQ(host.SslDaemon(), nullptr);
    EXPECT_EQ(host.HttpDaemon(), nullptr);
    ASSERT_NE(host.Secure, nullptr);
    std::vector<std::string> values = log.Values();
    EXPECT_NE(std::find(values.begin(), values.end(),
                        "Starting HTTP/HTTPS server: Exception EOSError: " + std::string(ThreadCall) + ": " +
                            SystemErrorText(NoThread)),
              values.end())
        << ::testing::PrintToString(values);
}

TEST_F(ServerOperations, TheDestructorStopsTheListeners) {
    ASSERT_TRUE(Host->StartServers());
    ASSERT_TRUE(Host->HttpDaemon()->WaitOpened(kTestWaitMs));
    const int port = Host->HttpDaemon()->Port();
    Host.reset();
    EXPECT_THAT(Exchange(port, "GET / HTTP/1.0\r\n\r\n"), StartsWith("<connect: "));
}

// ---- workers at process end ----------------------------------------------------------------

// Waits until `count` workers serve a request (they register before they read).
bool WaitForServing(int count) {
    for (int i = 0; i < kTestWaitMs; ++i) {
        if (ServerThreads().Count() == count) return true;
        SleepMs(1);
    }
    return false;
}

TEST_F(ServerOperations, StopReturnsWhileAWorkerStillWaitsForItsClient) {
    // The listeners' own poll (the default second) is all a stop waits for: a worker whose
    // client says nothing keeps its connection and ends on its own later.
    Host->SetServerTimes(TServerTimes{10 * 60 * 1000, DefaultListenPollMs});
    ASSERT_TRUE(Host->StartServers());
    ASSERT_TRUE(Host->HttpDaemon()->WaitOpened(kTestWaitMs));
    const int port = Host->HttpDaemon()->Port();
    TTcpSocket silent;
    silent.Connect("127.0.0.1", std::to_string(port));
    ASSERT_TRUE(WaitForServing(1));

    TEvent stopped;
    TFuncThread stopper([&](TFuncThread&) {
        Host->StopServers();
        stopped.SetEvent();
    });
    stopper.Start();
    ASSERT_EQ(stopped.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    stopper.WaitFor();
    EXPECT_FALSE(Host->IsRunning());
    EXPECT_EQ(ServerThreads().Count(), 1);

    // The worker still serves its client: a request now is answered.
    EXPECT_EQ(StatusLine(Exchange(silent, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// A worker made before the list of workers was closed and opened again belongs to a listener
// that has stopped, and to a host that may be gone: it ends without serving.
TEST_F(WebServer, AWorkerMadeBeforeTheListWasOpenedAgainServesNothing) {
    struct TInlineWorker : ThttpThread {
        TInlineWorker(std::unique_ptr<TTcpSocket> AConnection, std::shared_ptr<const TWebHost> AHost)
            : ThttpThread(std::move(AConnection), kTestTimes, std::move(AHost), NoStart{}) {}
        void Serve() { Execute(); }
    };
    std::atomic<int> served{0};
    auto web = std::make_shared<TWebHost>();
    web->StatusText = [&served] {
        served.fetch_add(1);
        return std::string("status");
    };
    TTcpSocket server, client;
    server.Bind("127.0.0.1", "0");
    server.Listen();
    ASSERT_EQ(server.LastError(), 0) << server.LastErrorDesc();
    client.Connect("127.0.0.1", std::to_string(server.LocalPort()));
    ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
    const int handle = server.Accept();
    ASSERT_GE(handle, 0) << server.LastErrorDesc();
    auto connection = std::make_unique<TTcpSocket>();
    connection->Attach(handle, true);
    ASSERT_TRUE(client.SendString("GET / HTTP/1.0\r\n\r\n"));
    {
        TInlineWorker worker(std::move(connection), web);
        CleanupServerThreads();
        ServerThreads().Open();
        worker.Serve();
    }  // its end closes the connection
    EXPECT_EQ(served.load(), 0);
    EXPECT_EQ(client.ReadSome(4096, kTestWaitMs), "");
}

class WebServerConcurrency : public WebServer {
protected:
    // Workers wait for their silent clients far longer than any test may run: a clean-up
    // that waited for a wait to run out would hang the test until it is killed.
    int Listen() { return WebServer::Listen(TServerTimes{10 * 60 * 1000, 100}); }
};

// A listener is whole before its thread runs: from its first moment the thread calls the
// derived listener's overrides (the HTTPS one makes workers that begin with the handshake).
TEST_F(WebServerConcurrency, AListenerIsWholeBeforeItsThreadRuns) {
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLLoadError();
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "HTTPS" : "HTTP");
        StopDaemon(Daemon);
        auto& settings = secure ? Host->Settings().Server_SSL() : Host->Settings().Server_RPC();
        settings.SetPort(0);
        if (secure)
            Daemon = std::make_unique<TsslDaemon>(&settings, nullptr, kTestTimes, Host->WebHost());
        else
            Daemon = std::make_unique<ThttpDaemon>(&settings, nullptr, kTestTimes, Host->WebHost());
        ASSERT_TRUE(Daemon->WaitOpened(kTestWaitMs));
        // Plain HTTP: answered by a plain worker, never by a worker of the HTTPS listener.
        const std::string reply = Exchange(Daemon->Port(), "GET / HTTP/1.0\r\n\r\n");
        if (secure)
            EXPECT_NE(reply.substr(0, 5), "HTTP/") << reply;
        else
            EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    }
}

TEST_F(WebServerConcurrency, CleanupEndsTwoWorkersWaitingForRequestLines) {
    const int port = Listen();
    TTcpSocket a, b;
    a.Connect("127.0.0.1", std::to_string(port));
    b.Connect("127.0.0.1", std::to_string(port));
    b.SendString("GET / HT");  // half a line: its worker waits for the rest
    ASSERT_TRUE(WaitForServing(2));
    THostLogCapture log;
    CleanupServerThreads();
    EXPECT_EQ(ServerThreads().Count(), 0);
    std::vector<TLogEntry> entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Value(), "Server threads cleanup: 2 threads.");
    EXPECT_EQ(entries[0].SenderClass(), "TServerThreadList");
    // Both connections were closed without a reply.
    char byte;
    EXPECT_EQ(a.RawRecv(&byte, 1, kTestWaitMs), 0);
    EXPECT_EQ(b.RawRecv(&byte, 1, kTestWaitMs), 0);
    // Once cleaned up, a new connection is closed without being served.
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n"), "");

    THostLogCapture none;
    CleanupServerThreads();
    EXPECT_TRUE(none.Entries().empty());
}

TEST_F(WebServerConcurrency, CleanupLeavesAWorkerStuckInThePluginAndTakesItOnceItEnds) {
    // The "blocks" fixture says through one pipe that the command is inside and answers once
    // a byte arrives on the other: until then nothing can end its worker.
    LoadEchoPlugin(KEXO_FIXTURE_BLOCKS_PATH);
    const int port = Listen();
    TFixturePipe enter, leave;
    const std::string command = BlockingCommand(leave, enter);
    TTcpSocket client;
    client.Connect("127.0.0.1", std::to_string(port));
    client.SendString("POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: " +
                      std::to_string(command.size()) + "\r\n\r\n" + command);
    ASSERT_TRUE(enter.TakeByte(kTestWaitMs)) << "the command did not reach the plugin";

    THostLogCapture log;
    CleanupServerThreads(50);
    std::vector<TLogEntry> entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Value(), "Server threads cleanup: 1 threads.");
    EXPECT_EQ(entries[1].Value(), "Server threads cleanup: 1 threads did not end and are left running.");
    EXPECT_TRUE(entries[1].IsError());

    // Once out of the plugin the worker ends; the next clean-up collects it (a leak
    // checker would report it otherwise) and has nothing to report of its own.
    ASSERT_TRUE(leave.PutByte());
    THostLogCapture after;
    CleanupServerThreads(kTestWaitMs);
    for (const TLogEntry& e : after.Entries()) EXPECT_NE(e.SenderClass(), "TServerThreadList") << e.Value();
}

TEST_F(WebServerConcurrency, CleanupWhileAWorkerEndsOnItsOwn) {
    const int port = Listen();
    // One worker waits for its request line while the other one's client goes away: that
    // worker ends and frees itself at about the moment the clean-up runs.
    for (int round = 0; round < 10; ++round) {
        ServerThreads().Open();
        TTcpSocket waiting, leaving;
        waiting.Connect("127.0.0.1", std::to_string(port));
        leaving.Connect("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(WaitForServing(2));
        leaving.CloseSocket();
        CleanupServerThreads();
        EXPECT_EQ(ServerThreads().Count(), 0);
    }
}

TEST_F(WebServerConcurrency, AtTheConnectionLimitTheConnectionIdleLongestMakesRoom) {
    // The listener's wait for the room is far shorter than the closed connection's worker
    // takes to end (as on a loaded machine): one connection closed must still be enough.
    TServerTimes times{10 * 60 * 1000, 1};
    times.MaxConnections = 3;
    const int port = WebServer::Listen(times);
    std::vector<std::unique_ptr<TTcpSocket>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<TTcpSocket>());
        idle.back()->Connect("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(WaitUntil([&] { return ServerThreads().Count() == i + 1; }));
    }
    THostLogCapture log;
    // A client's request follows its connect at once, but a loaded machine (Wine's in
    // particular) may hold the client back past the server's short grace for the first
    // bytes; the server then closes the new connection, unanswered, as one that sent nothing,
    // and a browser would try again.
    std::string reply;
    for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt) reply = Exchange(port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    // The first one, idle since it was accepted, made room; bounded well below the workers'
    // own wait, which a host without the limit would let it sit out.
    char byte;
    EXPECT_EQ(idle[0]->RawRecv(&byte, 1, 5000), 0) << idle[0]->LastErrorDesc();
    std::vector<TLogEntry> entries = log.Entries();
    const TLogEntry* entry = log.Find(entries, "Connection limit reached (3): the connection idle longest is closed");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->SenderClass(), "ThttpDaemon");
    // The others still wait for their requests, and get them answered.
    for (int i : {1, 2}) EXPECT_EQ(StatusLine(Exchange(*idle[i], "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    EXPECT_LE(ServerConnectionCount(), 3);
}

// Idle connections that reconnect as soon as they are closed must not push each other out
// in turn: at the limit a new connection that sends nothing is the one closed.
TEST_F(WebServerConcurrency, AtTheConnectionLimitANewConnectionThatSendsNothingIsClosed) {
    TServerTimes times{10 * 60 * 1000, 100};
    times.MaxConnections = 2;
    const int port = WebServer::Listen(times);
    TTcpSocket idle[2];
    for (int i = 0; i < 2; ++i) {
        idle[i].Connect("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(WaitUntil([&] { return ServerThreads().Count() == i + 1; }));
    }
    THostLogCapture log;
    TTcpSocket silent;
    silent.Connect("127.0.0.1", std::to_string(port));
    char byte;
    // Bounded well below the workers' own wait, which it would otherwise sit out.
    EXPECT_EQ(silent.RawRecv(&byte, 1, 5000), 0) << silent.LastErrorDesc();
    std::vector<TLogEntry> entries = log.Entries();
    EXPECT_NE(log.Find(entries, "Connection limit reached (2): a new connection that sent nothing is closed"), nullptr);
    for (TTcpSocket& client : idle)
        EXPECT_EQ(StatusLine(Exchange(client, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// Connections whose requests are being served are never closed to make room: a new one
// waits in the backlog until one of them is done, and is served then.
TEST_F(WebServerConcurrency, AtTheConnectionLimitWithEveryRequestInHandNewConnectionsWait) {
    // The "blocks" fixture says through one pipe that a command is inside and answers once a
    // byte arrives on the other.
    LoadEchoPlugin(KEXO_FIXTURE_BLOCKS_PATH);
    TServerTimes times{10 * 60 * 1000, 100};
    times.MaxConnections = 2;
    const int port = WebServer::Listen(times);
    TFixturePipe enter, leave;
    const std::string command = BlockingCommand(leave, enter);
    const std::string request =
        "POST / HTTP/1.1\r\nOrigin: https://bank.example\r\nContent-Length: " + std::to_string(command.size()) +
        "\r\n\r\n" + command;
    TTcpSocket busy[2];
    for (TTcpSocket& client : busy) {
        client.Connect("127.0.0.1", std::to_string(port));
        client.SendString(request);
        ASSERT_TRUE(enter.TakeByte(kTestWaitMs)) << "a command did not reach the plugin";
    }
    THostLogCapture log;
    TTcpSocket waiting;
    waiting.Connect("127.0.0.1", std::to_string(port));
    waiting.SendString("GET / HTTP/1.0\r\n\r\n");
    // Bounded well below the tests' wait: a host without the limit answers at once and never
    // writes the entry.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::vector<TLogEntry> entries = log.Entries();
            return log.Find(entries,
                            "Connection limit reached (2): every connection has its request; new connections wait") !=
                   nullptr;
        },
        5000));
    EXPECT_EQ(ServerConnectionCount(), 2);

    // One command done: its slot goes to the waiting connection.
    ASSERT_TRUE(leave.PutByte());
    EXPECT_EQ(StatusLine(Exchange(waiting, "")), "HTTP/1.0 200 OK");
    ASSERT_TRUE(leave.PutByte());
    for (TTcpSocket& client : busy) EXPECT_EQ(StatusLine(Exchange(client, "")), "HTTP/1.0 200 OK");
}

// ---- silent clients ------------------------------------------------------------------------

// Resident memory of this process: its working set on Windows, VmRSS of /proc/self/status
// on Linux.
int64_t ResidentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<int64_t>(counters.WorkingSetSize);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
#endif
}

// What one client that connected and went silent may cost, its worker thread and socket
// included. Measured here: about 160 KiB under AddressSanitizer (most of it the sanitizer's
// own per-thread state), less without it. A worker whose 4 MiB stack were committed whole
// (touched or prefaulted, as a careless stack cache might) would cost more than 4 MiB.
constexpr int64_t kMaxBytesPerSilentClient = 1024 * 1024;

#ifdef _WIN32
// Wine's connection table looks through every descriptor of every process on each call, so
// with this test's 200 open connections each accept's owner lookup takes longer than the
// last and the test outruns its bound; Windows keeps that table in the kernel. What is
// measured here is the listener and its workers, so the lookup answers at once as Wine's
// does (no owner named); the real lookup has tests of its own.
TPeerOwner NoOwnerNamed(int) {
    TPeerOwner owner;
    owner.Answer = TPeerAnswer::paNoOwner;
    return owner;
}
#endif

TEST_F(WebServer, SilentClientsNeitherHoldOthersUpNorCostAStackEach) {
#ifdef _WIN32
    SetPeerOwnerLookup(NoOwnerNamed);
    struct TRestore {
        ~TRestore() { SetPeerOwnerLookup(nullptr); }
    } restore;
#endif
    // They wait far longer than any test may run.
    const int port = Listen(TServerTimes{10 * 60 * 1000, 100});
    const int64_t before = ResidentBytes();
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<TTcpSocket>> silent;
    for (int i = 0; i < 200; ++i) {
        auto client = std::make_unique<TTcpSocket>();
        client->Connect("127.0.0.1", std::to_string(port));
        ASSERT_EQ(client->LastError(), 0) << client->LastErrorDesc();
        if (i % 2 == 1) client->SendString("G");  // one byte of a request line, then nothing
        silent.push_back(std::move(client));
    }
    ASSERT_TRUE(WaitForServing(200));
    const int64_t grown = ResidentBytes() - before;
    EXPECT_LT(grown, 200 * kMaxBytesPerSilentClient) << grown / 200 << " bytes per silent client";
    // All of them still wait, and another client is served meanwhile.
    EXPECT_EQ(StatusLine(Exchange(port, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    EXPECT_EQ(ServerThreads().Count(), 200);
}

}  // namespace
