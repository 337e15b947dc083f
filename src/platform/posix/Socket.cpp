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
#include <memory>
#include <vector>

#include "platform/SocketSystem.h"

const int SocketErrTimedOut = ETIMEDOUT;
const int SocketErrReset = ECONNRESET;
const int SocketErrMsgSize = EMSGSIZE;
const int SocketErrNotOpen = EBADF;
const int SocketErrAddrInUse = EADDRINUSE;
const int SocketErrWouldBlock = EAGAIN;
const int SocketErrAborted = ECONNABORTED;
const int SocketErrInterrupted = EINTR;
const int SocketErrAddrNotAvail = EADDRNOTAVAIL;
const int SocketErrNoFamily = EAFNOSUPPORT;

namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(SocketSystem::TAddress::bytes));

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

const int SocketSystem::InvalidArgument = EINVAL;

int SocketSystem::LastError() { return errno; }

int SocketSystem::Resolve(std::string_view host, int port, bool passive, bool ipv4Only, std::vector<TAddress>& found,
                          std::string& text) {
    addrinfo hints{};
    hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    std::string name(host);
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    if (rc == 0 && list) {
        for (const addrinfo* a = list; a; a = a->ai_next) found.emplace_back(a->ai_family, a->ai_addr, a->ai_addrlen);
        return 0;
    }
    if (rc == EAI_SYSTEM) {
        int code = errno;
        text = SysErrorMessage(code);
        return code;
    }
    text = name + ": " + gai_strerror(rc);
    return EADDRNOTAVAIL;
}

bool SocketSystem::ParseIPv4(const std::string& text, std::string& dotted) {
    in_addr numeric{};
    char buffer[INET_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, text.c_str(), &numeric) != 1 || !::inet_ntop(AF_INET, &numeric, buffer, sizeof buffer))
        return false;
    dotted = buffer;
    return true;
}

bool SocketSystem::IsIPv4(const TAddress& address) { return address.family == AF_INET; }

int SocketSystem::NumericNameInfo(const TAddress& address, std::string& host, std::string& service) {
    char hostText[NI_MAXHOST] = {};
    char serviceText[NI_MAXSERV] = {};
    int rc = ::getnameinfo(address.Address(), static_cast<socklen_t>(address.length), hostText, sizeof hostText,
                           serviceText, sizeof serviceText, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return rc;
    host = hostText;
    service = serviceText;
    return 0;
}

int SocketSystem::Open(int family, int& handle) {
    handle = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return handle < 0 ? errno : 0;
}

void SocketSystem::Close(int handle) { ::close(handle); }

void SocketSystem::ShutdownBoth(int handle) { ::shutdown(handle, SHUT_RDWR); }

int SocketSystem::SetLinger(int handle, bool enable, int timeoutMs) {
    linger value{enable ? 1 : 0, std::max(timeoutMs, 0) / 1000};
    return ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0 ? errno : 0;
}

int SocketSystem::SetNoDelay(int handle, bool enable) {
    int value = enable ? 1 : 0;
    return ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0 ? errno : 0;
}

int SocketSystem::Bind(int handle, const TAddress& address) {
    // A host that stops and starts again finds its port still held by connections of the
    // previous run in TIME_WAIT; on this system the option does not let two listeners
    // share a port, so a port another program listens on still fails with EADDRINUSE.
    int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
    // An IPv6 socket takes its IPv6 address alone, whatever the system's default
    // (net.ipv6.bindv6only): IPv4 is bound, or left, by a socket of its own.
    if (address.family == AF_INET6 && ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return errno;
    return ::bind(handle, address.Address(), static_cast<socklen_t>(address.length)) != 0 ? errno : 0;
}

int SocketSystem::Listen(int handle) {
    if (::listen(handle, SOMAXCONN) != 0) return errno;
    // Accept never blocks: a connection that went away between the wake-up and the accept
    // must not hold the listener until the next one arrives.
    int flags = ::fcntl(handle, F_GETFL);
    return flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0 ? errno : 0;
}

int SocketSystem::Connect(int handle, const TAddress& address) {
    while (::connect(handle, address.Address(), static_cast<socklen_t>(address.length)) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int SocketSystem::Accept(int listener, int& handle) {
    for (;;) {
        handle = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int SocketSystem::Adopt(int handle) {
    int flags = ::fcntl(handle, F_GETFD);
    return flags < 0 || ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC) != 0 ? errno : 0;
}

int SocketSystem::LocalName(int handle, TAddress& address) {
    socklen_t length = sizeof address.bytes;
    if (::getsockname(handle, address.Address(), &length) != 0) return errno;
    address.family = address.Address()->sa_family;
    address.length = static_cast<int>(length);
    return 0;
}

int SocketSystem::WaitReadable(int handle, int timeoutMs) { return WaitFor(handle, POLLIN, timeoutMs); }

int SocketSystem::WaitAnyReadable(const int* handles, size_t count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    pollfd polled[MaxWaitedSockets];
    count = std::min(count, MaxWaitedSockets);
    for (size_t i = 0; i < count; ++i) polled[i] = pollfd{handles[i], POLLIN, 0};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int r = ::poll(polled, count, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (r > 0) return ReadyMask(polled, count);
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int SocketSystem::PeerEnded(int handle) {
    // POLLRDHUP tells the peer's end even behind bytes not read yet.
    pollfd p{handle, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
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
