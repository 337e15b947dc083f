#include "web/U_WebServer_Reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Socket.h"
#include "plugin/PluginTestSupport.h"
#include "settings/U_Settings.h"
#include "system/KXSysTools_v20_2.h"
#include "web/U_OpenSSL.h"

namespace {

class ServerReports : public ::testing::Test {
protected:
    void SetUp() override { ClearServerReports(); }
    void TearDown() override {
        ClearServerReports();
        UnloadOpenSSL();
    }
};

TEST(PluginHostAddress, TheFirstIPv4AddressOrNothing) {
    struct Case {
        const char* name;
        bool resolves;
        const char* address;
    } cases[] = {
        {"localhost", true, "127.0.0.1"},
        {"10.0.0.7", true, "10.0.0.7"},
        {"nothing.invalid", false, ""},
        // The address 0.0.0.0 itself is told from the fallback for nothing.
        {"0.0.0.0", true, "0.0.0.0"},
        // Names under "localhost" are loopback, as browsers treat them, whether or not the
        // machine's resolver knows them; names that only look alike are not.
        {"kexo-plugin.invalid-name.localhost", true, "127.0.0.1"},
        {"Kexo-Plugin.LOCALHOST.", true, "127.0.0.1"},
        {"kexo-pluginlocalhost", false, ""},
        {".localhost", false, ""},
        {"localhost.invalid", false, ""},
    };
    for (const Case& c : cases) {
        std::string address = "stale";
        EXPECT_EQ(ResolvePluginHost(address, c.name), c.resolves) << c.name;
        EXPECT_EQ(address, c.address) << c.name;
    }
}

// The host's own name is reachable on every machine: the resolver's answer where it has one,
// the loopback address where it has none (no nss-myhostname), never a false alarm.
TEST(PluginHostAddress, ThePluginHostNameIsAlwaysReachable) {
    TStringList ips;
    ResolveNameToIP(PluginHostName, ips);
    const std::string expected = ips[0] != "0.0.0.0" ? ips[0] : "127.0.0.1";
    std::string address;
    EXPECT_TRUE(ResolvePluginHost(address));
    EXPECT_TRUE(IsPluginHostResolvable());
    EXPECT_EQ(address, expected);
    ClearServerReports();
    EXPECT_EQ(AddressReport(), "Адрес kexo-plugin.localhost (" + expected + ") доступен!");
}

TEST_F(ServerReports, OpenSSLLoadedNamesBothFilesSslFirst) {
    ASSERT_TRUE(LoadOpenSSL());
    std::vector<TOpenSSLLibrary> libraries = OpenSSLLibraries();
    const std::string expected =
        "Библиотеки OpenSSL загружены:\r\n"
        "\t[загружена] " +
        libraries[0].Path + " (" + GetFileVersion(libraries[0].Path) +
        ")\r\n"
        "\t[загружена] " +
        libraries[1].Path + " (" + GetFileVersion(libraries[1].Path) + ")";
    EXPECT_EQ(OpenSSLReport(), expected);
    EXPECT_EQ(ExtractFileName(libraries[0].Path), LibSSLName);
}

TEST_F(ServerReports, OpenSSLNotLoaded) {
    struct Case {
        const char* crypto;
        const char* ssl;
        std::string expected;
    } cases[] = {
        {"libkexo-missing-crypto.so.3", "libkexo-missing-ssl.so.3",
         "Библиотеки OpenSSL не загружены!:\r\n"
         "\tlibkexo-missing-ssl.so.3 не найдена!\r\n"
         "\tlibkexo-missing-crypto.so.3 не найдена!"},
        // Released again because the other one is missing: shown where the search finds it.
        {LibCryptoName, "libkexo-missing-ssl.so.3",
         "Библиотеки OpenSSL не загружены!:\r\n"
         "\tlibkexo-missing-ssl.so.3 не найдена!\r\n"
         "\t[не загружена] " +
             FindInSearchPath(LibCryptoName) + " (" + GetFileVersion(FindInSearchPath(LibCryptoName)) + ")"},
    };
    ASSERT_NE(FindInSearchPath(LibCryptoName), "");
    for (const Case& c : cases) {
        ClearServerReports();
        ASSERT_FALSE(LoadOpenSSL(c.crypto, c.ssl));
        EXPECT_EQ(OpenSSLReport(), c.expected);
    }
}

TEST_F(ServerReports, BothAreBuiltOnceAndLoggedAddressFirst) {
    ASSERT_FALSE(LoadOpenSSL("libkexo-missing-crypto.so.3", "libkexo-missing-ssl.so.3"));
    const std::string before = OpenSSLReport();
    ASSERT_TRUE(LoadOpenSSL());
    EXPECT_EQ(OpenSSLReport(), before);

    THostLogCapture log;
    LogServerReports();
    std::vector<TLogEntry> entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Value(), AddressReport());
    EXPECT_NE(entries[1].Body.find(before), std::string::npos) << entries[1].Body;

    ClearServerReports();
    EXPECT_NE(OpenSSLReport(), before);
}

}  // namespace
