#include "platform/Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include "platform/SocketSystem.h"
#include "platform/win32/Win32.h"

const int SocketErrTimedOut = WSAETIMEDOUT;
const int SocketErrReset = WSAECONNRESET;
const int SocketErrMsgSize = WSAEMSGSIZE;
const int SocketErrNotOpen = WSAENOTSOCK;
const int SocketErrAddrInUse = WSAEADDRINUSE;
const int SocketErrWouldBlock = WSAEWOULDBLOCK;
const int SocketErrAborted = WSAECONNABORTED;
const int SocketErrInterrupted = WSAEINTR;
const int SocketErrAddrNotAvail = WSAEADDRNOTAVAIL;
const int SocketErrNoFamily = WSAEAFNOSUPPORT;

namespace {

// Winsock works only after WSAStartup; the layer starts it once, on first use, and leaves it
// running until the process ends (the system cleans up after it).
int StartWinsock() {
    static int result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

SOCKET AsSocket(int handle) { return static_cast<SOCKET>(static_cast<unsigned int>(handle)); }

int LastSocketError() { return WSAGetLastError(); }

static_assert(sizeof(sockaddr_storage) <= sizeof(SocketSystem::TAddress::bytes));

// A wait for the peer is cut into slices of this length, after each of which the receive or
// send is tried again: a connection that another thread shut down (ShutdownConnection)
// then fails at once, where a WSAPoll already waiting would not notice it.
constexpr int ShutdownCheckMs = 100;

// What is left of a wait that ends at `end`, in whole milliseconds rounded up; 0 after it.
int LeftOf(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for `events` on the socket, at most timeoutMs. 1: ready, 0: time-out, -1: failure.
int WaitFor(int handle, short events, int timeoutMs) {
    WSAPOLLFD p{AsSocket(handle), events, 0};
    int r = WSAPoll(&p, 1, std::max(timeoutMs, 0));
    return r > 0 ? 1 : r;
}

// Every socket of the layer is non-blocking underneath (receives and sends wait in WaitFor
// with their time-outs) and never inherited by a program the host starts.
bool Prepare(int handle) {
    u_long on = 1;
    return ioctlsocket(AsSocket(handle), FIONBIO, &on) == 0 &&
           SetHandleInformation(reinterpret_cast<HANDLE>(AsSocket(handle)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

const int SocketSystem::InvalidArgument = WSAEINVAL;

int SocketSystem::LastError() { return LastSocketError(); }

int SocketSystem::Resolve(std::string_view host, int port, bool passive, bool ipv4Only, std::vector<TAddress>& found,
                          std::string& text) {
    if (int rc = StartWinsock(); rc != 0) {
        text = SysErrorMessage(rc);
        return rc;
    }
    ADDRINFOW hints{};
    hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    const std::wstring name = Wide(host);
    ADDRINFOW* list = nullptr;
    int rc = GetAddrInfoW(name.empty() ? nullptr : name.c_str(), std::to_wstring(port).c_str(), &hints, &list);
    std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owner(list, &FreeAddrInfoW);
    if (rc == 0 && list) {
        for (const ADDRINFOW* a = list; a; a = a->ai_next) found.emplace_back(a->ai_family, a->ai_addr, a->ai_addrlen);
        return 0;
    }
    text = std::string(host) + ": " + SysErrorMessage(rc);
    return WSAEADDRNOTAVAIL;
}

bool SocketSystem::ParseIPv4(const std::string& text, std::string& dotted) {
    in_addr numeric{};
    char buffer[INET_ADDRSTRLEN] = {};
    if (StartWinsock() != 0 || inet_pton(AF_INET, text.c_str(), &numeric) != 1 ||
        !inet_ntop(AF_INET, &numeric, buffer, sizeof buffer))
        return false;
    dotted = buffer;
    return true;
}

bool SocketSystem::IsIPv4(const TAddress& address) { return address.family == AF_INET; }

int SocketSystem::NumericNameInfo(const TAddress& address, std::string& host, std::string& service) {
    wchar_t hostText[NI_MAXHOST] = {};
    wchar_t serviceText[NI_MAXSERV] = {};
    if (GetNameInfoW(address.Address(), address.length, hostText, NI_MAXHOST, serviceText, NI_MAXSERV,
                     NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return LastSocketError();
    host = Utf8(hostText);
    service = Utf8(serviceText);
    return 0;
}

int SocketSystem::Open(int family, int& handle) {
    if (int rc = StartWinsock(); rc != 0) return rc;
    SOCKET s =
        WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return LastSocketError();
    handle = static_cast<int>(s);
    return 0;
}

void SocketSystem::Close(int handle) { closesocket(AsSocket(handle)); }

void SocketSystem::ShutdownBoth(int handle) { shutdown(AsSocket(handle), SD_BOTH); }

int SocketSystem::SetLinger(int handle, bool enable, int timeoutMs) {
    linger value{static_cast<u_short>(enable ? 1 : 0), static_cast<u_short>(std::clamp(timeoutMs / 1000, 0, 0xFFFF))};
    return setsockopt(AsSocket(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) != 0
               ? LastSocketError()
               : 0;
}

int SocketSystem::SetNoDelay(int handle, bool enable) {
    BOOL value = enable ? TRUE : FALSE;
    return setsockopt(AsSocket(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                      sizeof value) != 0
               ? LastSocketError()
               : 0;
}

int SocketSystem::Bind(int handle, const TAddress& address) {
    // No other program may take the port while the host holds it, not even one that asks
    // to share it (SO_REUSEADDR means that here); a port in use fails with WSAEADDRINUSE.
    // An IPv6 socket takes its IPv6 address alone: IPv4 is bound, or left, by a socket of its own.
    BOOL on = TRUE;
    if (setsockopt(AsSocket(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
            0 ||
        (address.family == AF_INET6 &&
         setsockopt(AsSocket(handle), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) ||
        bind(AsSocket(handle), address.Address(), address.length) != 0)
        return LastSocketError();
    return 0;
}

int SocketSystem::Listen(int handle) {
    return listen(AsSocket(handle), SOMAXCONN) != 0 || !Prepare(handle) ? LastSocketError() : 0;
}

int SocketSystem::Connect(int handle, const TAddress& address) {
    // Blocking while it connects (the system's wait), non-blocking afterwards.
    return connect(AsSocket(handle), address.Address(), address.length) != 0 || !Prepare(handle) ? LastSocketError()
                                                                                                 : 0;
}

int SocketSystem::Accept(int listener, int& handle) {
    SOCKET s = accept(AsSocket(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return LastSocketError();
    if (!Prepare(static_cast<int>(s))) {
        const int error = LastSocketError();
        closesocket(s);
        return error;
    }
    handle = static_cast<int>(s);
    return 0;
}

int SocketSystem::Adopt(int handle) { return Prepare(handle) ? 0 : LastSocketError(); }

int SocketSystem::LocalName(int handle, TAddress& address) {
    int length = sizeof address.bytes;
    if (getsockname(AsSocket(handle), address.Address(), &length) != 0) return LastSocketError();
    address.family = address.Address()->sa_family;
    address.length = length;
    return 0;
}

int SocketSystem::WaitReadable(int handle, int timeoutMs) { return WaitFor(handle, POLLRDNORM, timeoutMs); }

int SocketSystem::WaitAnyReadable(const int* handles, size_t count, int timeoutMs) {
    WSAPOLLFD polled[MaxWaitedSockets];
    count = std::min(count, MaxWaitedSockets);
    for (size_t i = 0; i < count; ++i) polled[i] = WSAPOLLFD{AsSocket(handles[i]), POLLRDNORM, 0};
    int r = WSAPoll(polled, static_cast<ULONG>(count), std::max(timeoutMs, 0));
    return r > 0 ? ReadyMask(polled, count) : r;
}

int SocketSystem::PeerEnded(int handle) {
    WSAPOLLFD p{AsSocket(handle), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, 0) <= 0) return 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return 1;
    if ((p.revents & POLLRDNORM) == 0) return 0;
    // Readable: the peer's end when nothing is there to read (the socket does not block).
    char byte;
    const int n = ::recv(AsSocket(handle), &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) ? 1 : 0;
}

template <typename F>
int TTcpSocket::RetryIO(bool ForWrite, int timeoutMs, F Attempt) {
    if (FHandle < 0) {
        SetError(WSAENOTSOCK);
        return -1;
    }
    const auto waitEnd = TClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        // Checked before every try: bytes already waiting do not extend the deadline.
        const int waitMs = WaitWithinDeadline(LeftOf(waitEnd));
        if (waitMs < 0) return -1;
        int n = Attempt();
        if (n >= 0) return n;
        const int error = LastSocketError();
        if (error != WSAEWOULDBLOCK) {
            SetError(error);
            return -1;
        }
        if (waitMs == 0) {
            SetError(WSAETIMEDOUT);
            return -1;
        }
        if (WaitFor(FHandle, ForWrite ? POLLWRNORM : POLLRDNORM, std::min(waitMs, ShutdownCheckMs)) < 0) {
            SetError(LastSocketError());
            return -1;
        }
    }
}

int TTcpSocket::RawRecv(char* buffer, size_t size, int timeoutMs) {
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return RetryIO(false, timeoutMs, [&] {
        int n = recv(AsSocket(FHandle), buffer, want, 0);
        if (n > 0) FLastArrival.store(TClock::now().time_since_epoch().count());
        return n;
    });
}

int TTcpSocket::RawSend(const char* data, size_t size, int timeoutMs) {
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return RetryIO(true, timeoutMs, [&] { return send(AsSocket(FHandle), data, want, 0); });
}
