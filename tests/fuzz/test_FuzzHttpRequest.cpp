// The seed corpus of the request fuzzer, replayed through its entry: every file is served
// without a sanitizer finding or a broken reply, and each seed still reaches the path it was
// written for (a seed that no longer does would leave that path to chance).

#include "FuzzHttpRequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Files.h"

namespace {

std::string Seed(const std::string& name) { return ReadWholeFile(std::string(KEXO_FUZZ_HTTP_CORPUS) + "/" + name); }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(FuzzHttpRequestCorpus, EveryFileIsServedWithItsReplyFramed) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KEXO_FUZZ_HTTP_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = ReadWholeFile(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(Bytes(bytes), bytes.size()), 0);
        ++files;
    }
    EXPECT_GE(files, 15u);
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
        const std::string reply = ServeHttpRequestBytes(Bytes(bytes), bytes.size());
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.seed;
    }
    const std::string preflight = Seed("preflight");
    EXPECT_NE(ServeHttpRequestBytes(Bytes(preflight), preflight.size())
                  .find("\r\nAccess-Control-Allow-Origin: https://bank.example\r\n"),
              std::string::npos);
}

}  // namespace
