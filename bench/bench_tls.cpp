// Full TLS handshakes per second over loopback against the program's TLS material: an
// OpenSSL client connects, completes the handshake and reads until the server closes; the
// server accepts each connection and runs the HTTPS worker's handshake step on it. Every
// handshake builds a new server context; the two differ in the certificate and key:
// ParsedOnce loads the objects parsed once per process (the engine the host uses),
// ParseEachTime has the same engine parse the DER bytes again for every handshake.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/Socket.h"
#include "web/U_InitSSL.h"
#include "web/U_OpenSSL.h"

namespace {

class TServerObject : public TObject {};

// Accepts connections one after the other and runs the handshake on each.
class THandshakeServer {
public:
    explicit THandshakeServer(TSocketTLSFactory engine) {
        SetSocketTLSFactory(engine);
        FListener.Bind("127.0.0.1", "0");
        FListener.Listen();
        FThread = std::thread([this] { Run(); });
    }
    ~THandshakeServer() {
        FStop.store(true);
        FThread.join();
        SetSocketTLSFactory(&NewOpenSSLEngine);
    }
    std::string Port() const { return std::to_string(FListener.LocalPort()); }
    int Failures() const { return FFailures.load(); }

private:
    void Run() {
        TServerObject worker;
        while (!FStop.load()) {
            if (!FListener.CanRead(100)) continue;
            int handle = FListener.Accept();
            if (handle < 0) continue;
            TTcpSocket connection;
            connection.Attach(handle);
            if (!AcceptSSLConnection(&worker, connection, 5000)) FFailures.fetch_add(1);
        }
    }

    TTcpSocket FListener;
    std::atomic<bool> FStop{false};
    std::atomic<int> FFailures{0};
    std::thread FThread;
};

// The way the engine once loaded the material, kept here to show what parsing it once saves.
bool LoadParsingEachTime(SSL_CTX* ctx, const std::string& certificate, const std::string& key) {
    auto* certBytes = reinterpret_cast<const unsigned char*>(certificate.data());
    auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    if (!certificate.empty() && SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certificate.size()), certBytes) != 1)
        return false;
    return key.empty() || SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ctx, keyBytes, static_cast<long>(key.size())) == 1;
}

std::unique_ptr<TSocketTLS> NewEngineParsingEachTime(TTcpSocket& owner) {
    return NewOpenSSLEngine(owner, &LoadParsingEachTime);
}

void RunHandshakes(benchmark::State& state, TSocketTLSFactory engine) {
    THandshakeServer server(engine);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    char buffer[256];
    for (auto _ : state) {
        TTcpSocket socket;
        socket.Connect("127.0.0.1", server.Port());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, socket.Handle());
        if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
        // The server's close notification: its side of the handshake is done too.
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    if (server.Failures() != 0) state.SkipWithError("the server failed handshakes");
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Handshake_ParsedOnce(benchmark::State& state) { RunHandshakes(state, &NewOpenSSLEngine); }
BENCHMARK(BM_Handshake_ParsedOnce)->UseRealTime()->MinTime(2.0);

void BM_Handshake_ParseEachTime(benchmark::State& state) { RunHandshakes(state, &NewEngineParsingEachTime); }
BENCHMARK(BM_Handshake_ParseEachTime)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // The client may write to a connection the server already dropped.
    signal(SIGPIPE, SIG_IGN);
    if (!LoadOpenSSL()) {
        fprintf(stderr, "bench_tls: OpenSSL not loaded: %s\n", OpenSSLLoadError().c_str());
        return 1;
    }
    PrepareSSLData(nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FinalizeInitSSL();
    UnloadOpenSSL();
    return 0;
}
