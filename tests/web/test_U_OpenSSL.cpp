#include "web/U_OpenSSL.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TLSTestSupport.h"
#include "platform/Files.h"
#include "plugin/PluginTestSupport.h"
#include "support/SystemErrorText.h"
#include "web/U_InitSSL.h"

using ::testing::HasSubstr;

namespace {

// The system's numbers for a wait that ran out and for writes to a client that went away.
#ifdef _WIN32
constexpr int TimedOut = 10060;   // WSAETIMEDOUT
constexpr int PeerGone = 10053;   // WSAECONNABORTED
constexpr int PeerReset = 10054;  // WSAECONNRESET
#else
constexpr int TimedOut = ETIMEDOUT;
constexpr int PeerGone = EPIPE;
constexpr int PeerReset = ECONNRESET;
#endif

// The worker of an HTTPS connection, as named in the log.
class TsslThread : public TObject {};

// ---- loading ---------------------------------------------------------------------------------

class OpenSSLLoad : public ::testing::Test {
protected:
    void TearDown() override { UnloadOpenSSL(); }
};

// A connection still in its handshake when the TLS layer ends (a worker the end of the process
// did not wait for) frees its engine through the libraries: they stay until it goes.
TEST_F(OpenSSLLoad, LibrariesStayUntilTheLastConnectionUsingThemGoes) {
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLLoadError();
    PrepareSSLData(nullptr);
    TTestListener listener;
    TTcpSocket silent;
    silent.Connect("127.0.0.1", listener.Port());
    auto connection = std::make_unique<TTcpSocket>();
    ASSERT_TRUE(listener.AcceptInto(*connection));
    TsslThread worker;
    EXPECT_FALSE(AcceptSSLConnection(&worker, *connection, 50));  // its engine holds a TLS session
    UnloadOpenSSL();
    EXPECT_TRUE(IsOpenSSLLoaded());
    EXPECT_FALSE(LoadOpenSSL("libcrypto.so.no-such", "libssl.so.no-such"));  // no other load meanwhile
    UnloadOpenSSL();
    connection.reset();
    EXPECT_FALSE(IsOpenSSLLoaded());
    FinalizeInitSSL();
}

TEST_F(OpenSSLLoad, LoadsBothLibrariesAndMakesTheEngineOfNewSockets) {
    ASSERT_TRUE(LoadOpenSSL()) << OpenSSLLoadError();
    EXPECT_TRUE(IsOpenSSLLoaded());
    std::vector<TOpenSSLLibrary> libraries = OpenSSLLibraries();
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0].Name, LibSSLName);
    EXPECT_EQ(libraries[1].Name, LibCryptoName);
    for (const TOpenSSLLibrary& library : libraries) {
        EXPECT_TRUE(library.Loaded);
        EXPECT_EQ(ExtractFileName(library.Path), library.Name);
        EXPECT_TRUE(std::filesystem::path(library.Path).is_absolute()) << library.Path;
        EXPECT_TRUE(FileExists(library.Path)) << library.Path;
    }
    TTcpSocket socket;
    EXPECT_EQ(socket.SSL().ClassName(), "TOpenSSLEngine");

    UnloadOpenSSL();
    EXPECT_FALSE(IsOpenSSLLoaded());
    EXPECT_EQ(SocketTLSFactory(), nullptr);
    TTcpSocket later;
    EXPECT_EQ(later.SSL().ClassName(), "TSocketTLS");
}

TEST_F(OpenSSLLoad, EitherLibraryMissingReleasesBoth) {
    struct Case {
        const char* crypto;
        const char* ssl;
    } cases[] = {
        {"libkexo-missing-crypto.so.3", LibSSLName},
        {LibCryptoName, "libkexo-missing-ssl.so.3"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(LoadOpenSSL(c.crypto, c.ssl)) << c.crypto << " " << c.ssl;
        EXPECT_FALSE(IsOpenSSLLoaded());
        EXPECT_NE(OpenSSLLoadError(), "");
        std::vector<TOpenSSLLibrary> libraries = OpenSSLLibraries();
        ASSERT_EQ(libraries.size(), 2u);
        EXPECT_EQ(libraries[0].Name, c.ssl);
        EXPECT_EQ(libraries[1].Name, c.crypto);
        for (const TOpenSSLLibrary& library : libraries) {
            EXPECT_FALSE(library.Loaded) << library.Name;
            EXPECT_EQ(library.Path, "");
        }
        EXPECT_EQ(SocketTLSFactory(), nullptr);
    }
}

TEST_F(OpenSSLLoad, ALaterLoadReplacesTheEarlierOne) {
    ASSERT_TRUE(LoadOpenSSL());
    EXPECT_FALSE(LoadOpenSSL("libkexo-missing-crypto.so.3"));
    EXPECT_EQ(SocketTLSFactory(), nullptr);
    EXPECT_TRUE(LoadOpenSSL());
    EXPECT_NE(SocketTLSFactory(), nullptr);
}

// ---- handshakes --------------------------------------------------------------------------

// A loader of the material in place of the engine's own, as a measurement sets one: the
// DER bytes parsed on every handshake.
std::atomic<int> OwnLoaderCalls{0};
bool LoadParsingEachTime(SSL_CTX* ctx, const std::string& certificate, const std::string& key) {
    ++OwnLoaderCalls;
    auto* certBytes = reinterpret_cast<const unsigned char*>(certificate.data());
    auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    return SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certificate.size()), certBytes) == 1 &&
           SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ctx, keyBytes, static_cast<long>(key.size())) == 1;
}
std::unique_ptr<TSocketTLS> NewEngineParsingEachTime(TTcpSocket& owner) {
    return NewOpenSSLEngine(owner, &LoadParsingEachTime);
}

// OpenSSL loaded and the program's material prepared, as at the start of the host.
class TLSHandshake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(LoadOpenSSL()) << OpenSSLLoadError();
        PrepareSSLData(nullptr);
    }
    static void TearDownTestSuite() {
        FinalizeInitSSL();
        UnloadOpenSSL();
    }
    void TearDown() override { SetSocketTLSFactory(&NewOpenSSLEngine); }

    // The one error entry of the worker since the capture began, or "" and a failure.
    static const TLogEntry* ErrorEntry(const std::vector<TLogEntry>& entries) {
        for (const TLogEntry& e : entries)
            if (e.IsError()) return &e;
        return nullptr;
    }

    THostLogCapture Log;
    TTestListener Listener;
    TsslThread Worker;
};

TEST_F(TLSHandshake, AVerifyingClientAcceptsEachNameAndTalksThroughTLS) {
    struct Engine {
        const char* name;
        TSocketTLSFactory factory;
        bool ownLoader;
    } engines[] = {{"parsed once", &NewOpenSSLEngine, false},
                   {"loaded by its own loader", &NewEngineParsingEachTime, true}};
    struct Name {
        const char* verify;
        bool ip;
    } names[] = {{"kexo-plugin.localhost", false}, {"localhost", false}, {"127.0.0.1", true}};
    for (const Engine& engine : engines) {
        SetSocketTLSFactory(engine.factory);
        for (const Name& name : names) {
            SCOPED_TRACE(std::string(engine.name) + ", " + name.verify);
            bool connected = false;
            long verified = -1;
            std::string reply, clientError;
            TClientThread client([&] {
                TTLSClient tls(TClientOptions{name.verify, name.ip});
                connected = tls.Connect(Listener.Port());
                clientError = tls.Error;
                verified = tls.VerifyResult();
                if (connected && tls.Write("GET / HTTP/1.0\r\n")) reply = tls.ReadAll();
            });
            TTcpSocket connection;
            ASSERT_TRUE(Listener.AcceptInto(connection));
            ASSERT_TRUE(AcceptSSLConnection(&Worker, connection, kTestWaitMs))
                << ::testing::PrintToString(Log.Values());
            EXPECT_EQ(connection.ReadLine(kTestWaitMs), "GET / HTTP/1.0");
            EXPECT_TRUE(connection.SendString("HTTP/1.0 200 OK\r\n\r\nbody"));
            connection.CloseSocket();
            ASSERT_TRUE(client.Join());
            EXPECT_TRUE(connected) << clientError;
            EXPECT_EQ(verified, X509_V_OK);
            EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nbody");
        }
        // The loader set is the one that loads the material, on every handshake.
        EXPECT_EQ(OwnLoaderCalls.exchange(0), engine.ownLoader ? static_cast<int>(std::size(names)) : 0) << engine.name;
    }
    EXPECT_EQ(ErrorEntry(Log.Entries()), nullptr);
    std::vector<std::string> values = Log.Values();
    EXPECT_EQ(values.front(), "Accepting SSL connection ...");
}

// A browser asked for a client certificate makes the user pick one of the machine's (bank
// or smart-card certificates) or fails; the host never asks, and a client that holds one
// anyway is served as any other.
TEST_F(TLSHandshake, NoClientCertificateIsAskedForAndOneHeldAnywayIsServed) {
    struct Case {
        const char* name;
        int version;
        bool offer;
    } cases[] = {
        {"TLS 1.2", TLS1_2_VERSION, false},
        {"TLS 1.2, holding a certificate", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, false},
        {"TLS 1.3, holding a certificate", TLS1_3_VERSION, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool connected = false;
        int requests = -1, callbacks = -1;
        std::string reply, clientError;
        TClientThread client([&] {
            TClientOptions options{"kexo-plugin.localhost", false, c.version, c.version};
            options.OfferCertificate = c.offer;
            TTLSClient tls(options);
            connected = tls.Connect(Listener.Port());
            clientError = tls.Error;
            if (connected && tls.Write("GET / HTTP/1.0\r\n")) reply = tls.ReadAll();
            requests = tls.CertificateRequests;
            callbacks = tls.CertificateCallbacks;
        });
        TTcpSocket connection;
        ASSERT_TRUE(Listener.AcceptInto(connection));
        EXPECT_TRUE(AcceptSSLConnection(&Worker, connection, kTestWaitMs)) << connection.SSL().LastErrorDesc();
        EXPECT_EQ(connection.ReadLine(kTestWaitMs), "GET / HTTP/1.0");
        connection.SendString("HTTP/1.0 200 OK\r\n\r\n");
        connection.CloseSocket();
        ASSERT_TRUE(client.Join());
        EXPECT_TRUE(connected) << clientError;
        EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(callbacks, 0);
    }
    EXPECT_EQ(ErrorEntry(Log.Entries()), nullptr);
}

TEST_F(TLSHandshake, AClientCheckingAnotherNameRefusesTheCertificate) {
    long verified = X509_V_OK;
    bool connected = true;
    TClientThread client([&] {
        TTLSClient tls(TClientOptions{"other.example"});
        connected = tls.Connect(Listener.Port());
        verified = tls.VerifyResult();
    });
    TTcpSocket connection;
    ASSERT_TRUE(Listener.AcceptInto(connection));
    EXPECT_FALSE(AcceptSSLConnection(&Worker, connection, kTestWaitMs));
    ASSERT_TRUE(client.Join());
    EXPECT_FALSE(connected);
    EXPECT_EQ(verified, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(TLSHandshake, AClientOfferingOnlyTLS10Fails) {
    bool connected = true;
    TClientThread client([&] {
        TTLSClient tls(TClientOptions{"", false, TLS1_VERSION, TLS1_VERSION, true});
        connected = tls.Connect(Listener.Port());
    });
    TTcpSocket connection;
    ASSERT_TRUE(Listener.AcceptInto(connection));
    EXPECT_FALSE(AcceptSSLConnection(&Worker, connection, kTestWaitMs));
    ASSERT_TRUE(client.Join());
    EXPECT_FALSE(connected);
    const int code = connection.SSL().LastError();
    EXPECT_GT(code, 0);
    // OpenSSL's own code and text of why it refused.
    EXPECT_THAT(connection.SSL().LastErrorDesc(), ::testing::StartsWith("error:"));
    std::vector<TLogEntry> entries = Log.Entries();
    const TLogEntry* error = ErrorEntry(entries);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Value(), "Error while accepting SSL connection (" + std::to_string(code) + ")");
    EXPECT_EQ(error->SenderClass(), "TsslThread");
    EXPECT_THAT(error->Body, HasSubstr(connection.SSL().LastErrorDesc()));
}

TEST_F(TLSHandshake, ASilentClientIsDroppedWhenTheWaitRunsOut) {
    TTcpSocket silent;
    silent.Connect("127.0.0.1", Listener.Port());
    TTcpSocket connection;
    ASSERT_TRUE(Listener.AcceptInto(connection));
    EXPECT_FALSE(AcceptSSLConnection(&Worker, connection, 50));
    std::vector<TLogEntry> entries = Log.Entries();
    const TLogEntry* error = ErrorEntry(entries);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Value(), "Error while accepting SSL connection (" + std::to_string(TimedOut) + ")");
    EXPECT_THAT(error->Body, HasSubstr(SystemErrorText(TimedOut)));
}

TEST_F(TLSHandshake, ReadsAfterTheHandshakeWaitPerPieceAndWritesToAGoneClientRaiseNoSignal) {
    TEvent readTimedOut;
    TClientThread client([&] {
        TTLSClient tls(TClientOptions{});
        if (!tls.Connect(Listener.Port())) return;
        tls.Write("partial");
        readTimedOut.WaitFor(kTestWaitMs);
        tls.Abandon();
    });
    TTcpSocket connection;
    ASSERT_TRUE(Listener.AcceptInto(connection));
    ASSERT_TRUE(AcceptSSLConnection(&Worker, connection, kTestWaitMs));
    EXPECT_EQ(connection.ReadLine(50), "");
    EXPECT_EQ(connection.LastError(), TimedOut);
    readTimedOut.SetEvent();
    ASSERT_TRUE(client.Join());
    bool sent = true;
    for (int i = 0; i < 100 && sent; ++i) sent = connection.SendString(std::string(64 * 1024, 'x'), kTestWaitMs);
    EXPECT_FALSE(sent);
    EXPECT_TRUE(connection.LastError() == PeerGone || connection.LastError() == PeerReset)
        << connection.LastError() << " " << connection.LastErrorDesc();
}

TEST_F(TLSHandshake, WithoutOpenSSLEveryHandshakeFailsWithMinusOne) {
    ASSERT_FALSE(LoadOpenSSL("libkexo-missing-crypto.so.3", "libkexo-missing-ssl.so.3"));
    TTcpSocket silent;
    silent.Connect("127.0.0.1", Listener.Port());
    TTcpSocket connection;
    ASSERT_TRUE(Listener.AcceptInto(connection));
    EXPECT_FALSE(AcceptSSLConnection(&Worker, connection, kTestWaitMs));
    ASSERT_TRUE(LoadOpenSSL());
    std::vector<TLogEntry> entries = Log.Entries();
    const TLogEntry* error = ErrorEntry(entries);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Value(), "Error while accepting SSL connection (-1)");
    EXPECT_THAT(error->Body, HasSubstr("SSL/TLS support is not compiled!"));
}

class TLSHandshakeConcurrency : public TLSHandshake {};

// Handshakes at once share the parsed material, and the first of them prepares it.
TEST_F(TLSHandshakeConcurrency, ClientsAtOnceAllGetTheirReplies) {
    constexpr int Clients = 4;
    FinalizeInitSSL();
    std::vector<std::string> replies(Clients);
    std::vector<std::unique_ptr<TClientThread>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<TClientThread>([&, i] {
            TTLSClient tls(TClientOptions{"kexo-plugin.localhost"});
            if (tls.Connect(Listener.Port()) && tls.Write("client " + std::to_string(i) + "\r\n"))
                replies[i] = tls.ReadAll();
        }));
    }
    std::vector<std::unique_ptr<TTcpSocket>> connections;
    std::vector<std::unique_ptr<TFuncThread>> workers;
    for (int i = 0; i < Clients; ++i) {
        connections.push_back(std::make_unique<TTcpSocket>());
        ASSERT_TRUE(Listener.AcceptInto(*connections.back()));
        workers.push_back(std::make_unique<TFuncThread>([this, connection = connections.back().get()](TFuncThread&) {
            if (!AcceptSSLConnection(&Worker, *connection, kTestWaitMs)) return;
            connection->SendString("echo " + connection->ReadLine(kTestWaitMs));
            connection->CloseSocket();
        }));
        workers.back()->Start();
    }
    for (auto& w : workers) ASSERT_EQ(w->Done.WaitFor(kTestWaitMs), TWaitResult::wrSignaled);
    for (auto& c : clients) ASSERT_TRUE(c->Join());
    for (int i = 0; i < Clients; ++i) EXPECT_EQ(replies[i], "echo client " + std::to_string(i));
    int preparations = 0;
    for (const std::string& v : Log.Values()) preparations += v == "Preparing SSL data...";
    EXPECT_EQ(preparations, 1);
}

}  // namespace
