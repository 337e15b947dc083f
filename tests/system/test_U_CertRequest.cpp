/*
 * Tests certificate enrolment and its HTTP helpers against a scripted fake authority listening on
 * loopback. Each test builds a TFakeAuthority from a TAnswer script and points
 * RequestTestCertificate, HttpGet or HttpPostForm at its Host(). It then checks three things: the
 * return value, the output string, and the requests the authority recorded, read through
 * Requests() and often reduced to "METHOD target" by Lines. The recorded list is the only state
 * shared between the authority's thread and the test, and it is guarded by a mutex. The authority
 * must exist before the call it serves, and its destructor stops and joins its thread.
 */
#include "system/U_CertRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "platform/Strings.h"
#include "support/MainThreadPump.h"
#include "support/TestEnvironment.h"

namespace {

// One request as the fake authority received it.
struct TRecordedRequest {
    std::string Method, Target, Body;
    std::vector<std::string> Headers;  // "Name: value" lines as sent

    // Returns the value of the first header line whose name before the colon matches under
    // SameText, with leading spaces cut. For example, "Content-Length:  12" gives "12". With no
    // such line it returns the "(absent)" marker, which Serve checks before reading a body.
    std::string Header(std::string_view name) const {
        for (const std::string& line : Headers) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && SameText(line.substr(0, colon), name)) {
                size_t start = colon + 1;
                while (start < line.size() && line[start] == ' ') ++start;
                return line.substr(start);
            }
        }
        return "(absent)";
    }
};

// Raw reply bytes for a request (index = requests received before it), or nullopt to close
// the connection without a reply once the request has been read.
using TAnswer = std::function<std::optional<std::string>(const TRecordedRequest&, size_t index)>;

// A certification authority on 127.0.0.1 that records every request it reads and answers
// from a script. One connection at a time, one request per connection.
class TFakeAuthority {
public:
    // Binding port "0" lets the system choose a free port, which Host reads back. Listening starts
    // before the thread, so a client that connects early waits in the backlog.
    explicit TFakeAuthority(TAnswer answer) : FAnswer(std::move(answer)) {
        FListener.Bind("127.0.0.1", "0");
        FListener.Listen();
        FThread = std::thread([this] { Run(); });
    }
    // FStop is set before the wake connection. Run then breaks right after accepting that
    // connection instead of serving it, so the wake connection is never recorded.
    ~TFakeAuthority() {
        FStop = true;
        TTcpSocket wake;  // ends the listener's wait for a connection
        wake.Connect("127.0.0.1", std::to_string(FListener.LocalPort()));
        JoinWithin(FThread, "the fake authority's thread");
    }
    TFakeAuthority(const TFakeAuthority&) = delete;
    TFakeAuthority& operator=(const TFakeAuthority&) = delete;

    std::string Host() const { return "127.0.0.1:" + std::to_string(FListener.LocalPort()); }
    // Hands out a copy taken under the lock, so a test can read while the thread is still
    // appending.
    std::vector<TRecordedRequest> Requests() const {
        std::lock_guard lock(FLock);
        return FRequests;
    }
    // Clears the list, so the next request gets index 0 again and size checks count only the
    // current case.
    void Forget() {
        std::lock_guard lock(FLock);
        FRequests.clear();
    }

private:
    // Serves accepted connections one after another on the authority's thread. A poll timeout or a
    // failed Accept just loops back and checks FStop again.
    void Run() {
        while (!FStop) {
            if (!FListener.CanRead(kTestWaitMs)) continue;
            const int handle = FListener.Accept();
            if (handle < 0) continue;
            TTcpSocket connection;
            connection.Attach(handle);
            if (FStop) break;
            Serve(connection);
        }
    }
    void Serve(TTcpSocket& connection) {
        TRecordedRequest request;
        // For example, "POST /certsrv/certfnsh.asp HTTP/1.1" has its first space at 4 and its last
        // at 26. That gives Method "POST" and a Target of 26 - 4 - 1 = 21 characters,
        // "/certsrv/certfnsh.asp".
        const std::string requestLine = connection.ReadLine(kTestWaitMs);
        // On a read error the request is neither recorded nor answered, and the connection closes
        // when Run's iteration ends.
        if (connection.LastError() != 0) return;
        const size_t space = requestLine.find(' ');
        request.Method = requestLine.substr(0, space);
        request.Target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
        for (;;) {
            std::string line = connection.ReadLine(kTestWaitMs);
            if (connection.LastError() != 0) return;
            // An empty line ends the header block.
            if (line.empty()) break;
            request.Headers.push_back(std::move(line));
        }
        const std::string length = request.Header("Content-Length");
        // A body is read only when Content-Length is given, and its value must parse as a number
        // for std::stoul.
        if (length != "(absent)") request.Body = connection.ReadExact(std::stoul(length), kTestWaitMs);

        // The index is the count of requests recorded before this one, taken under the same lock
        // as the push, so scripts see 0, 1, 2 even when clients retry quickly.
        size_t index;
        {
            std::lock_guard lock(FLock);
            index = FRequests.size();
            FRequests.push_back(request);
        }
        // A nullopt answer sends nothing, so the client sees the connection close with no reply at
        // all.
        if (std::optional<std::string> reply = FAnswer(request, index)) connection.SendString(*reply, kTestWaitMs);
    }

    TAnswer FAnswer;
    TTcpSocket FListener;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    std::vector<TRecordedRequest> FRequests;
    std::thread FThread;
};

// Builds a complete response whose Content-Length matches the body. The reason phrase is
// arbitrary, so only the status number carries meaning.
std::string Reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}
// A body whose end is the end of the connection.
std::string ReplyWithoutLength(const std::string& body) {
    // With no Content-Length the client can find the end of the body only when the connection
    // closes, which exercises the streamed path of the size bound.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
}

const std::string SubmitTarget = "/certsrv/certfnsh.asp";
// The fixed form fields that must precede the percent-encoded request in the POST body, byte for
// byte.
const std::string FormPrefix =
    "Mode=newreq&SaveCert=yes&TargetStoreFlags=0&FriendlyType=kexoTestCert"
    "&CertAttrib=kexoCryptoPlugin&ThumbPrint=&CertRequest=";
// The link's "&amp;" matters. The expected fetch target ends "ReqID=17&Enc=b64", so the number is
// what lies between "?ReqID=" and the next "&".
const std::string IssuedPage = "<a href=\"certnew.cer?ReqID=17&amp;Enc=b64\">Download certificate</a>";
const std::string Certificate =
    "-----BEGIN CERTIFICATE-----\r\nMIIBszCCAVmgAwIBAgIUKexo+Test/Cert==\r\n-----END CERTIFICATE-----\r\n";

// An authority that answers the form with submitReply and every certificate fetch with
// fetchReply.
TAnswer Authority(std::optional<std::string> submitReply, std::optional<std::string> fetchReply) {
    // Chooses by method alone: POST gets submitReply and anything else gets fetchReply. The index
    // is ignored, so every retry gets the same answer.
    return [=](const TRecordedRequest& request, size_t) { return request.Method == "POST" ? submitReply : fetchReply; };
}

std::vector<std::string> Lines(const std::vector<TRecordedRequest>& requests) {
    std::vector<std::string> lines;
    for (const TRecordedRequest& r : requests) lines.push_back(r.Method + " " + r.Target);
    return lines;
}

// Unreserved characters pass through unchanged, and every other byte becomes %XX with upper-case
// hex. A UTF-8 "é" therefore becomes %C3%A9. An empty request leaves the form prefix alone, and
// PercentEncode is checked to agree with the body that was sent.
TEST(CertRequestEnrolment, SendsTheFormWithTheRequestPercentEncoded) {
    TFakeAuthority authority(Authority(Reply(200, IssuedPage), Reply(200, Certificate)));
    struct Case {
        std::string request, encoded;
    } cases[] = {
        {"AZaz09!$'()*,-._~", "AZaz09!$'()*,-._~"},
        {"line\r\nbreak", "line%0D%0Abreak"},
        {"a+b/c=", "a%2Bb%2Fc%3D"},
        {"a b&c%d?e#f\"g", "a%20b%26c%25d%3Fe%23f%22g"},
        {std::string("\x00\x7F\xC3\xA9\xFF", 5), "%00%7F%C3%A9%FF"},
        {"", ""},
        {"-----BEGIN NEW CERTIFICATE REQUEST-----\r\nMIIC+zCC/ab==\r\n-----END NEW CERTIFICATE REQUEST-----\r\n",
         "-----BEGIN%20NEW%20CERTIFICATE%20REQUEST-----%0D%0AMIIC%2BzCC%2Fab%3D%3D%0D%0A"
         "-----END%20NEW%20CERTIFICATE%20REQUEST-----%0D%0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        // The one authority is shared by all cases, so it is emptied first to make the size of 2
        // count only this case's POST and GET.
        authority.Forget();
        std::string certificate;
        ASSERT_TRUE(RequestTestCertificate(c.request, certificate, authority.Host()));
        const std::vector<TRecordedRequest> requests = authority.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].Method, "POST");
        EXPECT_EQ(requests[0].Target, SubmitTarget);
        EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(requests[0].Body, FormPrefix + c.encoded);
        EXPECT_EQ(PercentEncode(c.request), c.encoded);
    }
}

// The number runs from the first "?ReqID=" to the next "&". If it is empty, has no "&" after it,
// or has no "?ReqID=" before it, no GET is sent, the result is false and the "stale" output is
// cleared to "".
TEST(CertRequestEnrolment, TakesTheRequestNumberFromTheAnswerPage) {
    struct Case {
        const char* name;
        std::string page;
        std::optional<std::string> fetched;  // the GET's target; none: no GET at all
    } cases[] = {
        {"link", IssuedPage, "/certsrv/certnew.cer?ReqID=17&Enc=b64"},
        {"first key counts", "?ReqID=17&x ?ReqID=18&", "/certsrv/certnew.cer?ReqID=17&Enc=b64"},
        {"longer number", "xx?ReqID=20241&", "/certsrv/certnew.cer?ReqID=20241&Enc=b64"},
        {"empty number", "<a href=\"certnew.cer?ReqID=&amp;Enc=b64\">", std::nullopt},
        {"no & after the number", "<a href=\"certnew.cer?ReqID=17\">", std::nullopt},
        {"& only before the key", "a&b?ReqID=17", std::nullopt},
        {"no key", "<html>Your request is pending</html>", std::nullopt},
        {"key without its question mark", "ReqID=17&", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh authority per case keeps each case's request list separate.
        TFakeAuthority authority(Authority(Reply(200, c.page), Reply(200, Certificate)));
        std::string certificate = "stale";
        const bool ok = RequestTestCertificate("request", certificate, authority.Host());
        std::vector<std::string> expected{"POST " + SubmitTarget};
        if (c.fetched) expected.push_back("GET " + *c.fetched);
        EXPECT_EQ(Lines(authority.Requests()), expected);
        EXPECT_EQ(ok, c.fetched.has_value());
        EXPECT_EQ(certificate, c.fetched ? Certificate : "");
    }
}

// Success depends only on the fetched body starting with "-----BEGIN CERTIFICATE-----" exactly as
// written. Status, case and leading whitespace are not forgiven.
TEST(CertRequestEnrolment, AcceptsOnlyAnAnswerThatBeginsWithTheCertificateMarker) {
    const std::string markerInNumber = "-----BEGIN CERTIFICATE-----MIIB";
    struct Case {
        const char* name;
        std::string page;
        std::optional<std::string> fetchReply;  // nullopt: the connection closes without a reply
        bool ok;
        std::string certificate;
        size_t tries;  // of the GET
    } cases[] = {
        {"certificate", IssuedPage, Reply(200, Certificate), true, Certificate, 1},
        {"status is not looked at", IssuedPage, Reply(404, Certificate), true, Certificate, 1},
        {"leading space", IssuedPage, Reply(200, " " + Certificate), false, "", 1},
        {"leading line break", IssuedPage, Reply(200, "\r\n" + Certificate), false, "", 1},
        {"marker in lower case", IssuedPage, Reply(200, "-----begin certificate-----\r\n"), false, "", 1},
        {"marker cut short", IssuedPage, Reply(200, "-----BEGIN CERTIFICATE----"), false, "", 1},
        {"error page with status 200", IssuedPage,
         Reply(200, "<html><body>Certificate Services: request denied</body></html>"), false, "", 1},
        // The fetch fails on every try: the request number stands in for the certificate.
        {"fetch fails", IssuedPage, std::nullopt, false, "", 6},
        // The space in this number makes the URL unusable, so no fetch even leaves the host.
        {"fetch impossible, number holds the marker", "?ReqID=" + markerInNumber + "&", std::nullopt, true,
         markerInNumber, 0},
        {"fetch answers an empty body", IssuedPage, Reply(200, ""), false, "", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeAuthority authority(Authority(Reply(200, c.page), c.fetchReply));
        std::string certificate = "stale";
        EXPECT_EQ(RequestTestCertificate("request", certificate, authority.Host()), c.ok);
        EXPECT_EQ(certificate, c.certificate);
        const std::vector<TRecordedRequest> requests = authority.Requests();
        // Six GETs when the fetch keeps failing or returns an empty body means five retries after
        // the first try, matching the {5, 6, false, 6} row of the HTTP test.
        ASSERT_EQ(requests.size(), 1 + c.tries);
        for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].Method, "GET");
    }
}

// An authority that cannot deliver an answer gets six tries of the form and is never asked
// for a certificate, even though it would hand one out.
TEST(CertRequestEnrolment, GivesUpAfterSixTriesOfTheFormWithoutFetching) {
    // The page still holds a valid link, but it is oversized by the length of IssuedPage.
    // Rejecting it must therefore stop enrolment before any GET.
    const std::string oversized = IssuedPage + std::string(MaxCertResponseBytes, ' ');
    struct Case {
        const char* name;
        std::optional<std::string> submitReply;
    } cases[] = {
        {"closes without a reply", std::nullopt},
        {"empty body", Reply(200, "")},
        {"empty body with an error status", Reply(503, "")},
        {"answer over the size bound, announced", Reply(200, oversized)},
        {"answer over the size bound, streamed", ReplyWithoutLength(oversized)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeAuthority authority(Authority(c.submitReply, Reply(200, Certificate)));
        std::string certificate = "stale";
        EXPECT_FALSE(RequestTestCertificate("request", certificate, authority.Host()));
        EXPECT_EQ(certificate, "");
        // Exactly six identical POSTs and no GET: every failed form try is repeated, and none
        // leads to a fetch.
        EXPECT_EQ(Lines(authority.Requests()), std::vector<std::string>(6, "POST " + SubmitTarget));
    }
}

TEST(CertRequestEnrolment, NothingListeningGivesFalse) {
    // The probe's port is released when the probe leaves the block, so the connection is refused.
    // The call must then return false and clear the output.
    std::string port;
    {
        TTcpSocket probe;  // a port that was free a moment ago and has no listener now
        probe.Bind("127.0.0.1", "0");
        port = std::to_string(probe.LocalPort());
    }
    std::string certificate = "stale";
    EXPECT_FALSE(RequestTestCertificate("request", certificate, "127.0.0.1:" + port));
    EXPECT_EQ(certificate, "");
}

// Connection workers enrol at the same time, the first of them setting up the HTTP client.
TEST(CertRequestConcurrency, EnrolmentsOnSeveralThreadsAtOnce) {
    TFakeAuthority authority(Authority(Reply(200, IssuedPage), Reply(200, Certificate)));
    constexpr int Workers = 4;
    std::vector<std::string> certificates(Workers);
    // Results start at -1 so a thread that never ran can be told from one that returned false.
    // Each thread writes only its own slot, so no lock is needed.
    std::vector<int> results(Workers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < Workers; ++i)
        threads.emplace_back([&, i] {
            results[i] = RequestTestCertificate("request " + std::to_string(i), certificates[i], authority.Host());
        });
    JoinWithin(threads, "the threads enrolling at once");
    for (int i = 0; i < Workers; ++i) {
        EXPECT_EQ(results[i], 1);
        EXPECT_EQ(certificates[i], Certificate);
    }
    // Two requests per worker, the form and the fetch. The authority serves them one at a time
    // while the other connections wait in its backlog.
    EXPECT_EQ(authority.Requests().size(), 2u * Workers);
}

// The HTTP functions on their own: tries, the response replaced, the size bound.
TEST(CertRequestHttp, TriesUntilABodyArrivesUpToRetriesPlusOne) {
    struct Case {
        int retries;
        size_t emptyAnswers;  // before the first answer with a body
        bool ok;
        size_t tries;
    } cases[] = {
        {0, 0, true, 1}, {2, 2, true, 3}, {1, 2, false, 2}, {5, 5, true, 6}, {5, 6, false, 6},
    };
    for (bool post : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << (post ? "POST" : "GET") << " retries " << c.retries << " empty " << c.emptyAnswers);
            TFakeAuthority authority([&](const TRecordedRequest&, size_t index) {
                // The script reads c by reference, which stays valid because each case's authority
                // is destroyed before c changes.
                return index < c.emptyAnswers ? Reply(200, "") : Reply(500, "body");
            });
            const std::string url = "http://" + authority.Host() + "/path?q=1";
            std::string response = "a longer text from before";
            const bool ok =
                post ? HttpPostForm(url, "a=1", response, 1, c.retries) : HttpGet(url, response, 1, c.retries);
            EXPECT_EQ(ok, c.ok);
            // On success the old text is replaced whole, not appended to. On failure it is left
            // untouched.
            EXPECT_EQ(response, c.ok ? "body" : "a longer text from before");
            const std::vector<TRecordedRequest> requests = authority.Requests();
            const std::string line = post ? "POST /path?q=1" : "GET /path?q=1";
            EXPECT_EQ(Lines(requests), std::vector<std::string>(c.tries, line));
            for (const TRecordedRequest& r : requests) EXPECT_EQ(r.Body, post ? "a=1" : "");
        }
    }
}

// A body of exactly MaxCertResponseBytes is accepted and one more byte is refused. This holds
// whether the length is announced or the body is streamed, and a refused body leaves the output
// empty.
TEST(CertRequestHttp, TakesAnAnswerUpToTheSizeBound) {
    const std::string full(MaxCertResponseBytes, 'x');
    const std::string over = full + "x";
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
    } cases[] = {
        {"at the bound, announced", Reply(200, full), true},
        {"at the bound, streamed", ReplyWithoutLength(full), true},
        {"over the bound, announced", Reply(200, over), false},
        {"over the bound, streamed", ReplyWithoutLength(over), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeAuthority authority([&](const TRecordedRequest&, size_t) { return c.reply; });
        std::string response;
        EXPECT_EQ(HttpGet("http://" + authority.Host() + "/big", response, 1, 0), c.ok);
        EXPECT_EQ(response.size(), c.ok ? full.size() : 0u);
    }
}

// The 302 counts as an answer with a body: "moved" is returned, the Location is never requested,
// and only one request reaches the authority.
TEST(CertRequestHttp, NeverFollowsARedirect) {
    TFakeAuthority authority([](const TRecordedRequest&, size_t) {
        return std::optional<std::string>(
            "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    });
    std::string response;
    EXPECT_TRUE(HttpGet("http://" + authority.Host() + "/here", response, 1, 0));
    EXPECT_EQ(response, "moved");
    EXPECT_EQ(Lines(authority.Requests()), std::vector<std::string>{"GET /here"});
}

TEST(CertRequestHttp, GoesToTheAuthorityDirectlyWhateverTheProxyEnvironment) {
    TFakeAuthority authority([](const TRecordedRequest&, size_t) { return Reply(200, "body"); });
    // Every proxy variable is set, through TEnvGuard, to a port with no listener, and the no-proxy
    // lists are removed. Reaching the authority thus shows the client connects directly.
    std::string deadProxy;
    {
        TTcpSocket probe;  // a port with no listener now
        probe.Bind("127.0.0.1", "0");
        deadProxy = "http://127.0.0.1:" + std::to_string(probe.LocalPort());
    }
    TEnvGuard env;
    env.Set("http_proxy", deadProxy);
    env.Set("all_proxy", deadProxy);
    env.Set("ALL_PROXY", deadProxy);
    env.Set("no_proxy", std::nullopt);
    env.Set("NO_PROXY", std::nullopt);
    std::string response;
    EXPECT_TRUE(HttpGet("http://" + authority.Host() + "/direct", response, 1, 0));
    EXPECT_EQ(Lines(authority.Requests()), std::vector<std::string>{"GET /direct"});
}

// Only plain http is accepted. Other schemes fail before any connection is made, so the authority
// records nothing and the output stays empty.
TEST(CertRequestHttp, RefusesSchemesOtherThanPlainHttp) {
    TFakeAuthority authority([](const TRecordedRequest&, size_t) { return Reply(200, "body"); });
    std::string response;
    EXPECT_FALSE(HttpGet("https://" + authority.Host() + "/", response, 1, 0));
    EXPECT_FALSE(HttpGet("ftp://" + authority.Host() + "/", response, 1, 0));
    EXPECT_FALSE(HttpGet("file:///etc/hostname", response, 1, 0));
    EXPECT_EQ(response, "");
    EXPECT_TRUE(authority.Requests().empty());
}

}  // namespace
