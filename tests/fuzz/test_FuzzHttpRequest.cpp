// The seed corpus of the request fuzzer, replayed through its entry: every file is served
// without a sanitizer finding or a broken reply, and each seed still reaches the path it was
// written for (a seed that no longer does would leave that path to chance).

#include "FuzzHttpRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "FuzzCorpus.h"

namespace {

std::string Seed(const std::string& name) { return CorpusSeed(KEXO_FUZZ_HTTP_CORPUS, name); }

TEST(FuzzHttpRequestCorpus, EveryFileIsServedWithItsReplyFramed) {
    EXPECT_GE(ReplayCorpus(KEXO_FUZZ_HTTP_CORPUS), 15u);
}

TEST(FuzzHttpRequestCorpus, EachSeedReachesItsPath) {
    struct Case {
        const char* seed;
        const char* statusLine;  // "": no reply at all
    } cases[] = {
        {"preflight", "HTTP/1.0 200 OK"},
        {"two_content_lengths", "HTTP/1.0 200 OK"},
        {"post_trusted_origin", "HTTP/1.0 500 Internal Server Error"},  // no plugin loaded
        {"post_untrusted_origin", "HTTP/1.0 403 Forbidden"},
        {"get_root", "HTTP/1.0 200 OK"},
        {"get_antifrod", "HTTP/1.0 200 OK"},
        {"get_without_protocol", "HTTP/1.0 200 OK"},
        {"foreign_host", "HTTP/1.0 403 Forbidden"},
        {"unknown_route", "HTTP/1.0 404 Not Found"},
        {"wrong_method", "HTTP/1.0 405 Method Not Allowed"},
        {"malformed_lowercase_protocol", ""},
        {"malformed_method_only", ""},
        {"malformed_empty_line", ""},
        {"overlong_header_line", ""},
        {"body_shorter_than_announced", ""},
        {"body_over_the_limit", "HTTP/1.0 413 Content Too Large"},
    };
    for (const Case& c : cases) {
        const std::string bytes = Seed(c.seed);
        ASSERT_FALSE(bytes.empty()) << c.seed;
        const std::string reply = ServeHttpRequestBytes(FuzzBytes(bytes), bytes.size());
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.seed;
    }
    const std::string preflight = Seed("preflight");
    EXPECT_NE(ServeHttpRequestBytes(FuzzBytes(preflight), preflight.size())
                  .find("\r\nAccess-Control-Allow-Origin: https://bank.example\r\n"),
              std::string::npos);
}

}  // namespace
