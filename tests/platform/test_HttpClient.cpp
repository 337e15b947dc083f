// The HTTP client's library on Linux: libcurl opened by its full path, and what happens when
// that library is missing or is no HTTP client. (The exchanges themselves are tested through
// the enrolment, on both systems: tests/system/test_U_CertRequest.cpp.)
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/DynLib.h"
#include "platform/Socket.h"
#include "platform/posix/HttpClientLibrary.h"
#include "support/MainThreadPump.h"

namespace {

// A listener on 127.0.0.1 that answers one connection at a time with a fixed reply, counting
// the connections it took.
class TOneReplyServer {
public:
    TOneReplyServer() {
        FListener.Bind("127.0.0.1", "0");
        FListener.Listen();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FListener.LocalPort()) + "/path"; }
    // Whether a connection is waiting to be taken, within waitMs.
    bool Reached(int waitMs) { return FListener.CanRead(waitMs); }
    // Takes one connection, reads its request's head and answers it.
    void ServeOne() {
        ASSERT_TRUE(FListener.CanRead(kTestWaitMs)) << "no connection came";
        TTcpSocket connection;
        connection.Attach(FListener.Accept());
        while (!connection.ReadLine(kTestWaitMs).empty() && connection.LastError() == 0) {
        }
        connection.SendString("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", kTestWaitMs);
    }

private:
    TTcpSocket FListener;
};

class HttpClientLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        SetHttpClientReport([this](const std::string& Text) { FReports.push_back(Text); });
    }
    void TearDown() override {
        EXPECT_TRUE(LoadHttpClient());
        SetHttpClientReport(nullptr);
    }
    std::vector<std::string> FReports;
};

TEST_F(HttpClientLibrary, IsTheSystemsOwnByItsFullPath) {
    ASSERT_EQ(LibCurlPath[0], '/') << LibCurlPath;
    ASSERT_TRUE(LoadHttpClient());
    EXPECT_TRUE(FReports.empty());
    TDynLibHandle curl = DynLibOpen(LibCurlPath);
    ASSERT_NE(curl, nullptr) << DynLibLastErrorMessage();
    EXPECT_EQ(DynLibPath(curl), LibCurlPath);
    DynLibClose(curl);
}

// Without a usable library every request gives false without a connection, and only the load
// is told, once, naming the library and why.
TEST_F(HttpClientLibrary, WithoutItEveryRequestGivesFalseAndTheLoadOneReport) {
    const std::string libc = DynLibPathOfAddress(reinterpret_cast<const void*>(&::strlen));
    ASSERT_FALSE(libc.empty());
    struct Case {
        std::string library, reason;
    } cases[] = {
        {"/nonexistent-kexo/libcurl.so.4", "/nonexistent-kexo/libcurl.so.4: cannot open shared object file"},
        {libc, "Function curl_global_init not found: "},  // loads, but is no HTTP client
        // A bare name would be searched for (LD_LIBRARY_PATH, the program's run paths): refused.
        {"libcurl.so.4", "not a full path"},
    };
    TOneReplyServer server;
    THttpRequest request;
    request.Url = server.Url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        FReports.clear();
        EXPECT_FALSE(LoadHttpClient(c.library));
        THttpReply reply;
        reply.Body = "before";
        EXPECT_FALSE(HttpRequest(request, reply));
        EXPECT_EQ(reply.Body, "");
        EXPECT_FALSE(InitializeHttpClient());
        EXPECT_FALSE(server.Reached(0));

        ASSERT_EQ(FReports.size(), 1u);
        const std::string prefix = "HTTP client library " + c.library + " not loaded: ";
        EXPECT_EQ(FReports[0].rfind(prefix + c.reason, 0), 0u) << FReports[0];

        // Loaded again, the client works and nothing more is told.
        ASSERT_TRUE(LoadHttpClient());
        std::thread serve([&] { server.ServeOne(); });
        EXPECT_TRUE(HttpRequest(request, reply));
        JoinWithin(serve, "the server's thread");
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Body, "body");
        EXPECT_EQ(FReports.size(), 1u);
    }
}

}  // namespace
