// The seed corpus of the origin fuzzer, replayed through its entry: every file passes the
// oracles, and each seed still reaches the decision it was written for.

#include "FuzzWebOrigin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Files.h"

namespace {

std::string Seed(const std::string& name) { return ReadWholeFile(std::string(KEXO_FUZZ_ORIGIN_CORPUS) + "/" + name); }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(FuzzWebOriginCorpus, EveryFilePassesTheOracles) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KEXO_FUZZ_ORIGIN_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = ReadWholeFile(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(Bytes(bytes), bytes.size()), 0);
        ++files;
    }
    EXPECT_GE(files, 15u);
}

TEST(FuzzWebOriginCorpus, EachSeedReachesItsDecision) {
    struct Case {
        const char* seed;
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
        ASSERT_FALSE(bytes.empty()) << c.seed;
        const std::string lines = CheckWebOriginBytes(Bytes(bytes), bytes.size());
        if (!c.allowOrigin) {
            EXPECT_EQ(lines, "403") << c.seed;
            continue;
        }
        EXPECT_EQ(lines, std::string("Access-Control-Allow-Origin: ") + c.allowOrigin +
                             "\r\nAccess-Control-Allow-Headers: content-type, x-compress\r\n"
                             "Access-Control-Allow-Private-Network: true\r\n")
            << c.seed;
    }
}

}  // namespace
