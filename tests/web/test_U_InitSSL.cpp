#include "web/U_InitSSL.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "TLSTestSupport.h"
#include "platform/Base64.h"
#include "platform/Resources.h"
#include "plugin/PluginTestSupport.h"
#include "support/RoundBarrier.h"

using ::testing::HasSubstr;

namespace {

const char* const ResourceFiles[SSLResourceCount] = {"ca.crt", "server.crt", "server.key"};

// DER bytes of a PEM file as OpenSSL itself converts them (what `openssl x509 -outform
// der` writes for a certificate).
std::string OpenSSLDer(const std::string& pem, TsslResource kind) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    unsigned char* der = nullptr;
    int size = -1;
    if (kind == sslPrivateKey) {
        PKCS8_PRIV_KEY_INFO* key = PEM_read_bio_PKCS8_PRIV_KEY_INFO(in.get(), nullptr, nullptr, nullptr);
        if (key) size = i2d_PKCS8_PRIV_KEY_INFO(key, &der);
        PKCS8_PRIV_KEY_INFO_free(key);
    } else {
        X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
        if (cert) size = i2d_X509(cert, &der);
        X509_free(cert);
    }
    std::string out = size > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(size)) : "";
    OPENSSL_free(der);
    return out;
}

std::unique_ptr<X509, decltype(&X509_free)> ParseCertificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free};
}

// ---- the material itself ----------------------------------------------------------------

TEST(TLSMaterial, TheProgramCarriesTheFilesOfResourcesTls) {
    for (int r = 0; r < SSLResourceCount; ++r) {
        std::string text = LoadResourceText(SSLResourceNames[r]);
        EXPECT_EQ(text, TLSFile(ResourceFiles[r])) << SSLResourceNames[r];
        EXPECT_EQ(text.find('\r'), std::string::npos);  // LF line ends
    }
    EXPECT_EQ(LoadResourceText("ssl_certificate"), LoadResourceText("SSL_Certificate"));
    EXPECT_EQ(LoadResourceText("SSL_Nothing"), "");
}

TEST(TLSMaterial, TheAuthorityIsConstrainedToThisHostsNames) {
    auto ca = ParseCertificate(TLSFile("ca.crt"));
    ASSERT_TRUE(ca);
    int at = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
    ASSERT_GE(at, 0) << "no name constraints";
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), at)), 1);
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_name_constraints, nullptr, nullptr));
    ASSERT_NE(nc, nullptr);
    std::vector<std::string> permitted;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        GENERAL_NAME* name = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        if (name->type == GEN_DNS) {
            permitted.push_back("DNS:" +
                                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
            permitted.push_back("IP:" +
                                std::string(reinterpret_cast<const char*>(b), ASN1_STRING_length(name->d.iPAddress)));
        } else {
            permitted.push_back("other");
        }
    }
    const std::string v4 = std::string("\x7F\x00\x00\x01", 4) + std::string(4, '\xFF');
    const std::string v6 = std::string(15, '\0') + "\x01" + std::string(16, '\xFF');
    EXPECT_EQ(permitted,
              (std::vector<std::string>{"DNS:kexo-plugin.localhost", "DNS:localhost", "IP:" + v4, "IP:" + v6}));
    EXPECT_LE(sk_GENERAL_SUBTREE_num(nc->excludedSubtrees), 0);  // none at all: -1
    NAME_CONSTRAINTS_free(nc);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
}

TEST(TLSMaterial, TheServerCertificateIsForThisHostOnly) {
    auto cert = ParseCertificate(TLSFile("server.crt"));
    auto ca = ParseCertificate(TLSFile("ca.crt"));
    ASSERT_TRUE(cert && ca);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "kexo-plugin.localhost");
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 4);
    GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(first->type, GEN_DNS);
    EXPECT_STREQ(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first->d.dNSName)), "kexo-plugin.localhost");
    GENERAL_NAMES_free(names);
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_NE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER, 0u);
    EXPECT_EQ(X509_check_issued(ca.get(), cert.get()), X509_V_OK);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_LE(days, 825);

    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_THAT(TLSFile("server.key"), HasSubstr("-----BEGIN PRIVATE KEY-----\n"));  // not encrypted
}

// ---- conversion ----------------------------------------------------------------------------

TEST(PemToDer, GivesOpenSSLsBytesWhateverTheLineEnds) {
    for (int r = 0; r < SSLResourceCount; ++r) {
        const std::string pem = TLSFile(ResourceFiles[r]);  // LF, with a final line end
        const std::string expected = OpenSSLDer(pem, static_cast<TsslResource>(r));
        ASSERT_GT(expected.size(), 500u) << ResourceFiles[r];
        std::string withoutLast = pem.substr(0, pem.size() - 1);
        std::string variants[] = {
            pem,
            withoutLast,
            ReplaceAll(pem, "\n", "\r\n"),
            ReplaceAll(withoutLast, "\n", "\r\n"),
            ReplaceAll(pem, "\n", "\r"),
            // Blanks inside the Base64 body are skipped.
            ReplaceAll(pem, "\nM", "\n M\t"),
        };
        for (const std::string& text : variants)
            EXPECT_EQ(PemToDer(text), expected)
                << ResourceFiles[r] << ": " << testing::PrintToString(text.substr(0, 40));
    }
}

TEST(PemToDer, OnlyTheFirstAndTheLastLineAreMarkers) {
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"Zm9v", "foo"},
        {"-----BEGIN X-----\nZm9v\nYmFy\n-----END X-----\n", "foobar"},
        {"-----begin x-----\r\nZm9vYg\r\n-----end x-----", "foob"},  // padded to four
        {"Zm9v\n-----END X-----", "foo"},
        {"-----BEGIN X-----\nZm9v", "foo"},
        // A marker line elsewhere is decoded like the rest: its letters are Base64.
        {"-----BEGIN X-----\nZm9v\n-----END X-----\n\n", Base64Decode("Zm9vENDX")},
    };
    for (const Case& c : cases) EXPECT_EQ(PemToDer(c.text), c.bytes) << testing::PrintToString(c.text);
}

// ---- preparation ---------------------------------------------------------------------------

// Each test starts with the material not prepared, as a fresh process.
class SSLPreparation : public ::testing::Test {
protected:
    void SetUp() override { FinalizeInitSSL(); }
    void TearDown() override {
        FinalizeInitSSL();
        if (FOverridden) RestoreResources();
    }
    // Makes the program's TLS resources empty, as if it carried none.
    void EmptyResources() {
        static const unsigned char nothing[1] = {0};
        static const TResourceEntry empty[] = {
            {"SSL_CertCA", nothing, 0}, {"SSL_Certificate", nothing, 0}, {"SSL_PrivateKey", nothing, 0}};
        for (int r = 0; r < SSLResourceCount; ++r) FOriginal[r] = LoadResourceText(SSLResourceNames[r]);
        RegisterResources(empty, SSLResourceCount);
        FOverridden = true;
    }
    void RestoreResources() {
        // The latest registration of a name is the one found.
        static std::vector<std::string> kept;
        static std::vector<TResourceEntry> table;
        kept.assign(FOriginal, FOriginal + SSLResourceCount);
        table.clear();
        for (int r = 0; r < SSLResourceCount; ++r)
            table.push_back(
                {SSLResourceNames[r], reinterpret_cast<const unsigned char*>(kept[r].data()), kept[r].size()});
        RegisterResources(table.data(), table.size());
    }
    std::vector<std::string> Count(const std::string& value) {
        std::vector<std::string> found;
        for (const std::string& v : Log.Values())
            if (v == value) found.push_back(v);
        return found;
    }

    THostLogCapture Log;
    std::string FOriginal[SSLResourceCount];
    bool FOverridden = false;
};

TEST_F(SSLPreparation, TurnsTheResourcesIntoDerBytesAndAPassword) {
    EXPECT_EQ(SSLKeyPassword(), "");
    PrepareSSLData(nullptr);
    EXPECT_EQ(Log.Values(), (std::vector<std::string>{"Preparing SSL data...", "SSL data prepared!"}));
    TSSLData data = SSLData();
    for (int r = 0; r < SSLResourceCount; ++r)
        EXPECT_EQ(data[r], OpenSSLDer(TLSFile(ResourceFiles[r]), static_cast<TsslResource>(r))) << r;
    std::string password = SSLKeyPassword();
    EXPECT_EQ(password.size(), 13u);
    TSSLData texts;
    for (int r = 0; r < SSLResourceCount; ++r) texts[r] = TLSFile(ResourceFiles[r]);
    EXPECT_EQ(password, BuildKeyPassword(texts));
}

TEST_F(SSLPreparation, APasswordPlaceBeyondItsTextFailsInAnOrderlyWay) {
    TSSLData texts;
    for (int r = 0; r < SSLResourceCount; ++r) texts[r] = TLSFile(ResourceFiles[r]);
    ASSERT_NO_THROW(BuildKeyPassword(texts));
    for (int r = 0; r < SSLResourceCount; ++r) {
        // Every text has a place far inside it; copies keep the bytes after the end away.
        for (size_t length : {size_t{0}, size_t{100}}) {
            TSSLData shorter = texts;
            shorter[r] = std::string(texts[r], 0, length);
            shorter[r].shrink_to_fit();
            EXPECT_THROW(BuildKeyPassword(shorter), ESSLMaterial) << SSLResourceNames[r] << " " << length;
        }
    }
}

TEST_F(SSLPreparation, MissingMaterialIsLoggedAndPreparedAgainNextTime) {
    EmptyResources();
    PrepareSSLData(nullptr);
    EXPECT_EQ(SSLKeyPassword(), "");
    std::vector<std::string> values = Log.Values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "Preparing SSL data...");
    EXPECT_THAT(values[1], HasSubstr("Preparing SSL data: Exception ESSLMaterial: SSL_"));

    TTcpSocket socket;
    InitSSL(socket.SSL());
    EXPECT_EQ(Count("Preparing SSL data...").size(), 2u);
    EXPECT_EQ(socket.SSL().Certificate(), "");
    EXPECT_EQ(Log.Values().back(), "SSL connection initialized!");
}

TEST_F(SSLPreparation, InitSSLHandsTheMaterialToTheEnginePreparingItWhenNeeded) {
    TTcpSocket socket;
    socket.SSL().SetVerifyPeer(true);
    InitSSL(socket.SSL());
    EXPECT_EQ(Log.Values(),
              (std::vector<std::string>{"Preparing SSL data...", "SSL data prepared!", "Initializing SSL connection...",
                                        "SSL connection initialized!"}));
    for (const TLogEntry& e : Log.Entries()) EXPECT_EQ(e.SenderClass(), socket.SSL().ClassName());
    TSSLData data = SSLData();
    TSocketTLS& engine = socket.SSL();
    EXPECT_EQ(engine.CertCA(), data[sslCertCA]);
    EXPECT_EQ(engine.Certificate(), data[sslCertificate]);
    EXPECT_EQ(engine.PrivateKey(), data[sslPrivateKey]);
    EXPECT_EQ(engine.KeyPassword(), SSLKeyPassword());
    EXPECT_FALSE(engine.VerifyPeer());

    TTcpSocket second;
    InitSSL(second.SSL());
    EXPECT_EQ(Count("Preparing SSL data...").size(), 1u);
    EXPECT_EQ(second.SSL().Certificate(), data[sslCertificate]);
}

class InitSSLConcurrency : public SSLPreparation {};

TEST_F(InitSSLConcurrency, ManyConnectionsArrivingTogetherPrepareOnce) {
    constexpr int Workers = 8;
    TRoundBarrier start(Workers);
    std::vector<std::unique_ptr<TTcpSocket>> sockets;
    std::vector<std::unique_ptr<TFuncThread>> threads;
    for (int i = 0; i < Workers; ++i) sockets.push_back(std::make_unique<TTcpSocket>());
    for (int i = 0; i < Workers; ++i) {
        threads.push_back(std::make_unique<TFuncThread>([&, i](TFuncThread&) {
            start.ArriveAndWait();
            InitSSL(sockets[i]->SSL());
        }));
        threads.back()->Start();
    }
    for (auto& t : threads) ASSERT_EQ(t->Done.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    EXPECT_EQ(Count("Preparing SSL data...").size(), 1u);
    EXPECT_EQ(Count("SSL connection initialized!").size(), static_cast<size_t>(Workers));
    const std::string certificate = SSLData()[sslCertificate];
    ASSERT_FALSE(certificate.empty());
    for (auto& s : sockets) EXPECT_EQ(s->SSL().Certificate(), certificate);
}

}  // namespace
