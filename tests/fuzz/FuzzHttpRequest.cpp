// The request cycle of a connection worker fed with arbitrary bytes over a socket pair.

#include "FuzzHttpRequest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/Socket.h"
#include "plugin/U_PluginHost.h"
#include "web/U_WebServer.h"

namespace {

// Each wait of the worker for more request bytes. The whole input is in the socket, or on
// its way from the writer, before the worker reads, and the end of it follows at once: a
// wait runs out only when the writer falls behind, so this is generous, never waited out.
constexpr int FuzzReadWaitMs = 2000;

// The plugin host the worker serves for, made once per process and kept to its end.
struct TFuzzServer {
    std::string Folder;
    TPluginHost* Host = nullptr;
};

TFuzzServer& Server() {
    static TFuzzServer* server = [] {
        auto* s = new TFuzzServer;
        std::string pattern = (std::filesystem::temp_directory_path() / "kexo-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        s->Folder = pattern;
        std::atexit([] { std::filesystem::remove_all(Server().Folder); });
        s->Host = new TPluginHost(s->Folder + "/host.ini");
        s->Host->Settings().Server().SetDomains("bank.example");
        // As a host without a display: any other domain is refused at once.
        s->Host->Settings().Server().DomainList().SetOnConfirmDomain(
            [](const std::string&, const std::string&) { return false; });
        // No test pages, so no route reaches out to the certificate authority.
        InitializeWebServer(s->Folder + "/TestPlugin");
        return s;
    }();
    return *server;
}

// A worker that runs its body on the calling thread.
class TFuzzWorker : public ThttpThread {
public:
    explicit TFuzzWorker(std::unique_ptr<TTcpSocket> AConnection)
        : ThttpThread(std::move(AConnection), TServerTimes{FuzzReadWaitMs, DefaultListenPollMs},
                      Server().Host->WebHost(), NoStart{}) {}
    void Serve() { Execute(); }
};

// Sends what the socket takes at once, MSG_NOSIGNAL: a worker that closed gives EPIPE.
size_t SendSome(int handle, const uint8_t* data, size_t size, int flags) {
    ssize_t n = ::send(handle, data, size, flags | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

[[noreturn]] void Broken(const char* what, const std::string& reply) {
    std::fprintf(stderr, "Reply breaks the framing: %s\n%s\n", what, reply.c_str());
    std::abort();
}

// The framing every reply keeps: nothing, or "HTTP/1.0 <3 digits> <reason>" CR LF and then
// either the body directly (no protocol word) or header lines of the server's own (never one
// of the request's) with one Content-Length that is the size of the body after them.
void CheckReply(const std::string& reply) {
    if (reply.empty()) return;
    if (reply.compare(0, 9, "HTTP/1.0 ") != 0 || reply.size() < 14 || reply[12] != ' ') Broken("status line", reply);
    for (size_t i = 9; i < 12; ++i)
        if (reply[i] < '0' || reply[i] > '9') Broken("status code", reply);
    const size_t statusEnd = reply.find("\r\n");
    if (statusEnd == std::string::npos) Broken("status line end", reply);
    const size_t headStart = statusEnd + 2;
    if (reply.find("\r\nContent-Length: ") == std::string::npos) return;  // no header block
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string::npos) Broken("header block end", reply);
    static const std::string_view allowed[] = {"Content-Type: ",
                                               "Content-Length: ",
                                               "Connection: ",
                                               "Cache-Control: ",
                                               "Date: ",
                                               "Server: ",
                                               "Access-Control-Allow-Origin: ",
                                               "Access-Control-Allow-Headers: ",
                                               "Access-Control-Allow-Private-Network: "};
    int lengths = 0;
    size_t announced = 0;
    for (size_t pos = headStart; pos < headEnd + 2;) {
        const size_t eol = reply.find("\r\n", pos);
        const std::string_view line(reply.data() + pos, eol - pos);
        bool known = false;
        for (std::string_view name : allowed) known = known || line.substr(0, name.size()) == name;
        if (!known) Broken("a header line the server does not write", reply);
        if (line.substr(0, 16) == "Content-Length: ") {
            ++lengths;
            announced = std::strtoull(std::string(line.substr(16)).c_str(), nullptr, 10);
        }
        pos = eol + 2;
    }
    if (lengths != 1) Broken("Content-Length lines", reply);
    if (announced != reply.size() - (headEnd + 4)) Broken("Content-Length against the body", reply);
}

}  // namespace

std::string ServeHttpRequestBytes(const uint8_t* Data, size_t Size) {
    Server();  // the plugin host and the routes, made once
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int client = pair[0];
    auto connection = std::make_unique<TTcpSocket>();
    connection->Attach(pair[1]);

    // What the socket does not take at once is sent by a writer of its own while the worker
    // reads; the client's sending side ends after the last byte, as a client that closed.
    size_t sent = 0;
    while (sent < Size) {
        size_t n = SendSome(client, Data + sent, Size - sent, MSG_DONTWAIT);
        if (n == 0) break;
        sent += n;
    }
    std::thread writer;
    if (sent < Size) {
        writer = std::thread([=] {
            size_t done = sent;
            while (done < Size) {
                size_t n = SendSome(client, Data + done, Size - done, 0);
                if (n == 0) break;  // the worker closed the connection
                done += n;
            }
            ::shutdown(client, SHUT_WR);
        });
    } else {
        ::shutdown(client, SHUT_WR);
    }

    {
        TFuzzWorker worker(std::move(connection));
        worker.Serve();
    }  // the worker's end closes its side of the connection, which also ends the writer
    if (writer.joinable()) writer.join();

    std::string reply;
    char buffer[16 * 1024];
    ssize_t n;
    while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(client);
    return reply;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    CheckReply(ServeHttpRequestBytes(Data, Size));
    return 0;
}
