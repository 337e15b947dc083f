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

const int SocketErrTimedOut = ETIMEDOUT;
const int SocketErrReset = ECONNRESET;
const int SocketErrMsgSize = EMSGSIZE;
const int SocketErrNotOpen = EBADF;
const int SocketErrAddrInUse = EADDRINUSE;
const int SocketErrWouldBlock = EAGAIN;
const int SocketErrAborted = ECONNABORTED;
const int SocketErrInterrupted = EINTR;

namespace {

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

template <typename F>
int TTcpSocket::RetryIO(bool ForWrite, int timeoutMs, F Attempt) {
    if (FHandle < 0) {
        SetError(EBADF);
        return -1;
    }
    for (;;) {
        // Checked before every try: bytes already waiting do not extend the deadline.
        const int waitMs = WaitWithinDeadline(timeoutMs);
        if (waitMs < 0) return -1;
        ssize_t n = Attempt();
        if (n >= 0) return static_cast<int>(std::min<ssize_t>(n, INT_MAX));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(errno);
            return -1;
        }
        int r = WaitFor(FHandle, ForWrite ? POLLOUT : POLLIN, waitMs);
        if (r <= 0) {
            SetError(r == 0 ? ETIMEDOUT : errno);
            return -1;
        }
    }
}

int TTcpSocket::RawRecv(char* buffer, size_t size, int timeoutMs) {
    return RetryIO(false, timeoutMs, [&] {
        ssize_t n = ::recv(FHandle, buffer, size, MSG_DONTWAIT);
        if (n > 0) FLastArrival.store(TClock::now().time_since_epoch().count());
        return n;
    });
}

int TTcpSocket::RawSend(const char* data, size_t size, int timeoutMs) {
    size = std::min<size_t>(size, INT_MAX);
    // MSG_NOSIGNAL: a peer that went away is an error here, not a signal that ends the process.
    return RetryIO(true, timeoutMs, [&] { return ::send(FHandle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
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
