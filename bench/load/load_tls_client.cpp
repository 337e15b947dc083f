// Full TLS handshakes under load, which wrk cannot give: wrk keeps its TLS session and
// resumes it when it reconnects. Each of CONNECTIONS threads in turn connects, runs a fresh
// handshake (no session kept, no ticket asked for), sends one GET / and reads the reply
// until the server closes the connection.
//   load_tls_client PORT CONNECTIONS SECONDS
// Prints one line: "<requests/s> <p99 latency in ms> <failed requests>", connect to end of
// the reply counting as one request's latency.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TWorkerResult {
    std::vector<double> latenciesMs;
    long failed = 0;
};

// One request on a new connection; true when a status line of 200 came back.
bool OneRequest(SSL_CTX* ctx, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            static const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
                std::string reply;
                char buffer[16384];
                int n;
                while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
                ok = reply.compare(0, 9, "HTTP/1.0 ") == 0 || reply.compare(0, 9, "HTTP/1.1 ") == 0;
                ok = ok && reply.compare(9, 3, "200") == 0;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: load_tls_client PORT CONNECTIONS SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int connections = std::max(1, std::atoi(argv[2]));
    const double seconds = std::atof(argv[3]);
    std::signal(SIGPIPE, SIG_IGN);  // a server closing first must not end the client

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<TWorkerResult> results(static_cast<size_t>(connections));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&, i] {
            TWorkerResult& r = results[static_cast<size_t>(i)];
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (OneRequest(ctx, port))
                    r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                else
                    ++r.failed;
            }
        });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    SSL_CTX_free(ctx);

    std::vector<double> all;
    long failed = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.latenciesMs.begin(), r.latenciesMs.end());
        failed += r.failed;
    }
    std::sort(all.begin(), all.end());
    double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
    std::printf("%.1f %.3f %ld\n", static_cast<double>(all.size()) / elapsed, p99, failed);
    return 0;
}
