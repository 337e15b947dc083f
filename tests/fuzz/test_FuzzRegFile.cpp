// The seed corpus of the registry file fuzzer, replayed through its entry, and what the store
// reads of each seed, so that every seed keeps reaching the path it was written for.

#include "FuzzRegFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FuzzCorpus.h"
#include "platform/Registry.h"
#include "support/RegistryTestSupport.h"

namespace {

std::string Seed(const std::string& name) { return CorpusSeed(KEXO_FUZZ_REGFILE_CORPUS, name); }

TEST(FuzzRegFileCorpus, EveryFileKeepsItsKeysWhenWrittenBack) { ReplayCorpus(KEXO_FUZZ_REGFILE_CORPUS); }

TEST(FuzzRegFileCorpus, EachSeedReadsAsWrittenFor) {
    const std::string internet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    const struct {
        const char* seed;
        std::string key;                  // "": the file is left alone, no key of it opens
        const char* value;                // read as text, or as a number when `number` is set
        std::optional<std::string> text;  // nullopt: the value is not there
        bool number;
        int expected;
    } cases[] = {
        {"proxy_settings", internet, "ProxyOverride", "<local>;kexo-plugin.localhost", false, 0},
        {"hand_written", "Software\\Kexo\\Test", "Path", "%SystemRoot%", false, 0},
        {"regedit_utf16", internet, "ProxyOverride", "<local>", false, 0},
        {"utf8_bom_lf", internet, "ProxyOverride", "*.example.org;<local>", false, 0},
        {"line_breaks_in_text", "Software\\Kexo\\Text", "Lines", "one\r\ntwo", false, 0},
        {"line_breaks_in_text", "Software\\Kexo\\Text", "TwoZeros", std::string("x\0", 2), false, 0},
        {"values_of_every_kind", "Software\\Kexo\\Kinds", "Escapes", "C:\\dir\\ \"quoted\" C:\\plain", false, 0},
        {"values_of_every_kind", "Software\\Kexo\\Kinds", "DwordBytes", "", true, 42},
        {"values_of_every_kind", "", "Root", "", true, 1},
        {"broken_values", "Software\\Kexo\\Broken", "Good", "kept", false, 0},
        {"broken_values", "Software\\Kexo\\Broken", "After", "seen", false, 0},
        {"broken_values", "Software\\Kexo\\Broken", "NoDigits", std::nullopt, false, 0},
        {"broken_values", "Software\\Kexo\\Broken", "Continued", std::nullopt, false, 0},
        {"broken_values", "Software\\Kexo\\Broken", "Deleted", std::nullopt, false, 0},
        {"not_a_registry_file", "", nullptr, "", false, 0},
        {"regedit4", "", nullptr, "", false, 0},
        {"odd_utf16", "", nullptr, "", false, 0},
    };
    TTestRegistry reg(TProxyStoreKind::File);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.seed) + " " + (c.value ? c.value : ""));
        ForceDirectories(ExtractFileDir(reg.FileName()));
        WriteFileAtomic(reg.FileName(), Seed(c.seed));
        TRegistry r(KEY_READ);
        if (!c.value) {
            EXPECT_FALSE(r.OpenKeyReadOnly(internet));
            continue;
        }
        ASSERT_TRUE(r.OpenKeyReadOnly(c.key));
        if (c.number)
            EXPECT_EQ(r.ReadInteger(c.value), c.expected);
        else if (!c.text)
            EXPECT_FALSE(r.ValueExists(c.value));
        else
            EXPECT_EQ(r.ReadString(c.value), *c.text);
    }
}

}  // namespace
