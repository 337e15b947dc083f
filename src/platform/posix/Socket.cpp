#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

namespace {

// Bytes asked of the system per receive: a request line and its headers usually arrive in
// one piece of this size.
constexpr size_t RecvChunkBytes = 16 * 1024;

const char* const NoTLSText = "SSL/TLS support is not compiled!";

std::atomic<TSocketTLSFactory> TLSFactory{nullptr};

struct TAddrInfoList {
    addrinfo* list = nullptr;
    ~TAddrInfoList() {
        if (list) freeaddrinfo(list);
    }
};

// Resolves a host name and a port written as decimal text for a stream socket. 0, or the
// error number with its text.
int ResolveAddress(std::string_view host, std::string_view port, bool passive, TAddrInfoList& out,
                   std::string& text) {
    int number = 0;
    if (!TryStrToInt(port, number) || number < 0 || number > 65535) {
        text = "Invalid port: " + std::string(port);
        return EINVAL;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    std::string name(host);
    std::string service = std::to_string(number);
    int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &out.list);
    if (rc == 0 && out.list) return 0;
    if (rc == EAI_SYSTEM) {
        int code = errno;
        text = SysErrorMessage(code);
        return code;
    }
    text = name + ": " + gai_strerror(rc);
    return EADDRNOTAVAIL;
}

// The first IPv4 entry, else the first entry.
const addrinfo* PreferIPv4(const addrinfo* list) {
    for (const addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET) return a;
    return list;
}

// Waits for `events` on the descriptor, at most timeoutMs in all (signals do not restart
// the clock). 1: ready, 0: time-out, -1: failure (errno).
int WaitFor(int handle, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        // Rounded up: a wait never ends before its time (a deadline checked afterwards holds).
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{handle, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

// ---- the TLS engine without TLS ------------------------------------------------------------

TSocketTLS::~TSocketTLS() = default;

bool TSocketTLS::Accept(int timeoutMs) {
    SetError(-1, NoTLSText);
    return false;
}

int TSocketTLS::Recv(char* buffer, size_t size, int timeoutMs) {
    SetError(-1, NoTLSText);
    return -1;
}

bool TSocketTLS::Send(const char* data, size_t size, int timeoutMs) {
    SetError(-1, NoTLSText);
    return false;
}

void SetSocketTLSFactory(TSocketTLSFactory factory) { TLSFactory.store(factory); }

TSocketTLSFactory SocketTLSFactory() { return TLSFactory.load(); }

// ---- TTcpSocket ------------------------------------------------------------------------------

TTcpSocket::TTcpSocket() {
    TSocketTLSFactory factory = TLSFactory.load();
    if (factory) FTLS = factory(*this);
    if (!FTLS) FTLS = std::make_unique<TSocketTLS>(*this);
}

TTcpSocket::~TTcpSocket() {
    CloseSocket();
    // The engine refers to this socket: it goes first, while the socket is still whole.
    FTLS.reset();
}

void TTcpSocket::SetError(int code, std::string text) {
    FLastError = code;
    if (code != 0 && text.empty()) text = SysErrorMessage(code);
    FLastErrorDesc = std::move(text);
}

void TTcpSocket::SetLinger(bool enable, int timeoutMs) {
    ClearError();
    FLinger = enable;
    FLingerMs = timeoutMs;
    if (FHandle < 0) return;
    linger value{enable ? 1 : 0, std::max(timeoutMs, 0) / 1000};
    if (::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) SetError(errno);
}

void TTcpSocket::SetNoDelay(bool enable) {
    ClearError();
    if (FHandle < 0) return;
    int value = enable ? 1 : 0;
    if (::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) SetError(errno);
}

bool TTcpSocket::CreateHandle(int family) {
    CloseSocket();
    FHandle = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (FHandle < 0) {
        SetError(errno);
        return false;
    }
    if (FLinger) {
        SetLinger(FLinger, FLingerMs);
        if (FLastError != 0) return false;
    }
    return true;
}

void TTcpSocket::Bind(std::string_view host, std::string_view port) {
    ClearError();
    TAddrInfoList found;
    std::string text;
    if (int code = ResolveAddress(host, port, true, found, text); code != 0) {
        SetError(code, text);
        return;
    }
    const addrinfo* a = PreferIPv4(found.list);
    if (!CreateHandle(a->ai_family)) return;
    // A host that stops and starts again finds its port still held by connections of the
    // previous run in TIME_WAIT; on this system the option does not let two listeners
    // share a port, so a port another program listens on still fails with EADDRINUSE.
    int on = 1;
    if (::setsockopt(FHandle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        SetError(errno);
        return;
    }
    if (::bind(FHandle, a->ai_addr, a->ai_addrlen) != 0) SetError(errno);
}

void TTcpSocket::Listen() {
    ClearError();
    if (FHandle < 0) {
        SetError(EBADF);
        return;
    }
    if (::listen(FHandle, SOMAXCONN) != 0) {
        SetError(errno);
        return;
    }
    // Accept never blocks: a connection that went away between the wake-up and the accept
    // must not hold the listener until the next one arrives.
    int flags = ::fcntl(FHandle, F_GETFL);
    if (flags < 0 || ::fcntl(FHandle, F_SETFL, flags | O_NONBLOCK) != 0) SetError(errno);
}

void TTcpSocket::Connect(std::string_view host, std::string_view port) {
    ClearError();
    TAddrInfoList found;
    std::string text;
    if (int code = ResolveAddress(host, port, false, found, text); code != 0) {
        SetError(code, text);
        return;
    }
    const addrinfo* a = PreferIPv4(found.list);
    if (!CreateHandle(a->ai_family)) return;
    while (::connect(FHandle, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno == EINTR) continue;
        SetError(errno);
        return;
    }
}

bool TTcpSocket::CanRead(int timeoutMs) {
    ClearError();
    if (Buffered() > 0 || (FTLS->Connected() && FTLS->Pending() > 0)) return true;
    if (FHandle < 0) {
        SetError(EBADF);
        return false;
    }
    int r = WaitFor(FHandle, POLLIN, timeoutMs);
    if (r < 0) SetError(errno);
    return r > 0;
}

int TTcpSocket::Accept() {
    ClearError();
    if (FHandle < 0) {
        SetError(EBADF);
        return -1;
    }
    for (;;) {
        int h = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
        if (h >= 0) return h;
        if (errno == EINTR) continue;
        SetError(errno);
        return -1;
    }
}

void TTcpSocket::Attach(int handle, bool closeOnExecSet) {
    CloseSocket();
    ClearError();
    FHandle = handle;
    FLastArrival.store(TClock::now().time_since_epoch().count());
    // A descriptor from elsewhere may lack the flag; ours never go to a started program.
    if (handle >= 0 && !closeOnExecSet) {
        int flags = ::fcntl(handle, F_GETFD);
        if (flags < 0 || ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC) != 0) SetError(errno);
    }
}

int TTcpSocket::WaitWithinDeadline(int timeoutMs) {
    if (FDeadline == NoDeadline) return timeoutMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(FDeadline - TClock::now()).count();
    if (left <= 0) {
        SetError(ETIMEDOUT);
        return -1;
    }
    return static_cast<int>(std::min<long long>(left, std::max(timeoutMs, 0)));
}

int TTcpSocket::RawRecv(char* buffer, size_t size, int timeoutMs) {
    if (FHandle < 0) {
        SetError(EBADF);
        return -1;
    }
    for (;;) {
        // Checked before every receive: bytes already waiting do not extend the deadline.
        const int waitMs = WaitWithinDeadline(timeoutMs);
        if (waitMs < 0) return -1;
        ssize_t n = ::recv(FHandle, buffer, size, MSG_DONTWAIT);
        if (n > 0) FLastArrival.store(TClock::now().time_since_epoch().count());
        if (n >= 0) return static_cast<int>(std::min<ssize_t>(n, INT_MAX));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(errno);
            return -1;
        }
        int r = WaitFor(FHandle, POLLIN, waitMs);
        if (r <= 0) {
            SetError(r == 0 ? ETIMEDOUT : errno);
            return -1;
        }
    }
}

int TTcpSocket::RawSend(const char* data, size_t size, int timeoutMs) {
    if (FHandle < 0) {
        SetError(EBADF);
        return -1;
    }
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
        const int waitMs = WaitWithinDeadline(timeoutMs);
        if (waitMs < 0) return -1;
        // MSG_NOSIGNAL: a peer that went away is an error here, not a signal that ends the
        // process.
        ssize_t n = ::send(FHandle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(errno);
            return -1;
        }
        int r = WaitFor(FHandle, POLLOUT, waitMs);
        if (r <= 0) {
            SetError(r == 0 ? ETIMEDOUT : errno);
            return -1;
        }
    }
}

int TTcpSocket::RecvSome(char* buffer, size_t size, int timeoutMs) {
    if (!FTLS->Connected()) return RawRecv(buffer, size, timeoutMs);
    int n = FTLS->Recv(buffer, size, timeoutMs);
    if (n < 0) SetError(FTLS->LastError(), FTLS->LastErrorDesc());
    return n;
}

bool TTcpSocket::FillBuffer(int timeoutMs) {
    if (FBufferPos == FBuffer.size()) {
        FBuffer.clear();
        FBufferPos = 0;
    }
    size_t old = FBuffer.size();
    FBuffer.resize(old + RecvChunkBytes);
    int n = RecvSome(FBuffer.data() + old, RecvChunkBytes, timeoutMs);
    FBuffer.resize(old + static_cast<size_t>(std::max(n, 0)));
    if (n > 0) return true;
    if (n == 0) SetError(ECONNRESET);  // the peer closed while more was expected
    return false;
}

std::string TTcpSocket::ReadLine(int timeoutMs, size_t maxBytes) {
    ClearError();
    size_t scanned = 0;  // bytes after FBufferPos known to hold no CR LF
    for (;;) {
        std::string_view pending(FBuffer.data() + FBufferPos, Buffered());
        size_t from = scanned > 0 ? scanned - 1 : 0;  // a CR may have ended the last piece
        size_t end = pending.find("\r\n", from);
        if (end != std::string_view::npos && end <= maxBytes) {
            std::string line(pending.substr(0, end));
            FBufferPos += end + 2;
            return line;
        }
        if (pending.size() > maxBytes) {
            SetError(EMSGSIZE);
            return {};
        }
        scanned = pending.size();
        if (!FillBuffer(timeoutMs)) return {};
    }
}

std::string TTcpSocket::ReadSome(size_t maxBytes, int timeoutMs) {
    ClearError();
    if (Buffered() > 0) {
        std::string out(FBuffer, FBufferPos, std::min(maxBytes, Buffered()));
        FBufferPos += out.size();
        return out;
    }
    std::string out(std::min(maxBytes, RecvChunkBytes), '\0');
    int n = RecvSome(out.data(), out.size(), timeoutMs);
    if (n == 0) SetError(ECONNRESET);  // the peer closed while more was expected
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

std::string TTcpSocket::ReadExact(size_t count, int timeoutMs) {
    ClearError();
    std::string out;
    size_t take = std::min(count, Buffered());
    out.assign(FBuffer, FBufferPos, take);
    FBufferPos += take;
    while (out.size() < count) {
        size_t old = out.size();
        size_t want = std::min(count - old, RecvChunkBytes);
        out.resize(old + want);
        int n = RecvSome(out.data() + old, want, timeoutMs);
        out.resize(old + static_cast<size_t>(std::max(n, 0)));
        if (n <= 0) {
            if (n == 0) SetError(ECONNRESET);
            break;
        }
    }
    return out;
}

bool TTcpSocket::SendString(std::string_view bytes, int timeoutMs) {
    ClearError();
    if (FTLS->Connected()) {
        if (bytes.empty() || FTLS->Send(bytes.data(), bytes.size(), timeoutMs)) return true;
        SetError(FTLS->LastError(), FTLS->LastErrorDesc());
        return false;
    }
    if (FHandle < 0) {
        SetError(EBADF);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        int n = RawSend(bytes.data() + done, bytes.size() - done, timeoutMs);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void TTcpSocket::CloseSocket() {
    if (FHandle < 0) return;
    if (FTLS && FTLS->Connected()) FTLS->Shutdown();
    ::close(FHandle);
    FHandle = -1;
    FBuffer.clear();
    FBufferPos = 0;
}

void TTcpSocket::ShutdownConnection() {
    if (FHandle >= 0) ::shutdown(FHandle, SHUT_RDWR);
}

std::string TTcpSocket::LocalAddress() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (FHandle < 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = addr.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
    return ::inet_ntop(addr.ss_family, raw, text, sizeof text) ? text : std::string();
}

int TTcpSocket::LocalPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (FHandle < 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

// ---- name resolution ---------------------------------------------------------------------------

void ResolveNameToIP(std::string_view name, TStringList& ips) {
    ips.Clear();
    std::string host(name);
    in_addr numeric{};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        ips.Add(::inet_ntop(AF_INET, &numeric, text, sizeof text));
    } else if (!host.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        TAddrInfoList found;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found.list) == 0) {
            // The list may already hold entries its Clear kept; repeats are judged among
            // the addresses found here only.
            TStringList seen;
            for (const addrinfo* a = found.list; a; a = a->ai_next) {
                if (a->ai_family != AF_INET) continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
                if (seen.IndexOf(text) >= 0) continue;
                seen.Add(text);
                ips.Add(text);
            }
        }
    }
    if (ips.Empty()) ips.Add("0.0.0.0");
}
