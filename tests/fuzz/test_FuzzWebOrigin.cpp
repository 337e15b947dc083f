// The seed corpus of the origin fuzzer, replayed through its entry: every file passes the
// oracles, and each seed still reaches the decision it was written for.

#include "FuzzWebOrigin.h"

#include <gtest/gtest.h>

#include <string>

#include "FuzzCorpus.h"

namespace {

// Reads the named file of the origin corpus.
std::string Seed(const std::string& name) { return CorpusSeed(KEXO_FUZZ_ORIGIN_CORPUS, name); }

// ReplayCorpus must report at least 15, the number of named seeds in the next test.
TEST(FuzzWebOriginCorpus, EveryFilePassesTheOracles) { EXPECT_GE(ReplayCorpus(KEXO_FUZZ_ORIGIN_CORPUS), 15u); }

TEST(FuzzWebOriginCorpus, EachSeedReachesItsDecision) {
    struct Case {
        const char* seed;
        // For an accepted seed the value that Access-Control-Allow-Origin must carry, for example
        // "*" for the seed with only a trusted Referer.
        const char* allowOrigin;  // nullptr: refused with 403
    } cases[] = {
        {"trusted_origin", "https://bank.example"},
        {"trusted_referer_only", "*"},
        {"own_name_listener_port", "http://kexo-plugin.localhost:11754"},
        {"ipv6_origin", "http://[::1]:8080"},
        {"new_domain_yes", "https://new.example:8443"},
        {"trusted_origin_new_referer_yes", "https://bank.example"},
        {"own_name_other_port", nullptr},
        {"null_origin", nullptr},
        {"extension_origin", nullptr},
        {"user_name_in_referer", nullptr},
        {"scheme_in_host", nullptr},
        {"lf_in_origin", nullptr},
        {"cr_in_origin", nullptr},
        {"new_domain_no", nullptr},
        {"no_headers", nullptr},
    };
    for (const Case& c : cases) {
        const std::string bytes = Seed(c.seed);
        // An empty string stands for a seed file that is missing, so the test stops before serving
        // it.
        ASSERT_FALSE(bytes.empty()) << c.seed;
        const std::string lines = CheckWebOriginBytes(FuzzBytes(bytes), bytes.size());
        // A refusal returns exactly "403", with none of its headers.
        if (!c.allowOrigin) {
            EXPECT_EQ(lines, "403") << c.seed;
            continue;
        }
        // An accepted request gives exactly these three lines in this order, each ending in CR LF;
        // only the allowed origin differs between seeds.
        EXPECT_EQ(lines, std::string("Access-Control-Allow-Origin: ") + c.allowOrigin +
                             "\r\nAccess-Control-Allow-Headers: content-type, x-compress\r\n"
                             "Access-Control-Allow-Private-Network: true\r\n")
            << c.seed;
    }
}

}  // namespace
