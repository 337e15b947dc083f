#include "platform/Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include "platform/win32/Win32.h"

const int SocketErrTimedOut = WSAETIMEDOUT;
const int SocketErrReset = WSAECONNRESET;
const int SocketErrMsgSize = WSAEMSGSIZE;
const int SocketErrNotOpen = WSAENOTSOCK;
const int SocketErrAddrInUse = WSAEADDRINUSE;
const int SocketErrWouldBlock = WSAEWOULDBLOCK;
const int SocketErrAborted = WSAECONNABORTED;
const int SocketErrInterrupted = WSAEINTR;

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

struct TAddrInfoList {
    ADDRINFOW* list = nullptr;
    ~TAddrInfoList() {
        if (list) FreeAddrInfoW(list);
    }
};

int ResolveAddress(std::string_view host, std::string_view port, bool passive, TAddrInfoList& out,
                   std::string& text) {
    int number = 0;
    if (!TryStrToInt(port, number) || number < 0 || number > 65535) {
        text = "Invalid port: " + std::string(port);
        return WSAEINVAL;
    }
    if (int rc = StartWinsock(); rc != 0) {
        text = SysErrorMessage(rc);
        return rc;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    const std::wstring name = Wide(host);
    const std::wstring service = std::to_wstring(number);
    int rc = GetAddrInfoW(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &out.list);
    if (rc == 0 && out.list) return 0;
    text = std::string(host) + ": " + SysErrorMessage(rc);
    return WSAEADDRNOTAVAIL;
}

const ADDRINFOW* PreferIPv4(const ADDRINFOW* list) {
    for (const ADDRINFOW* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET) return a;
    return list;
}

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

void TTcpSocket::SetLinger(bool enable, int timeoutMs) {
    ClearError();
    FLinger = enable;
    FLingerMs = timeoutMs;
    if (FHandle < 0) return;
    linger value{static_cast<u_short>(enable ? 1 : 0), static_cast<u_short>(std::clamp(timeoutMs / 1000, 0, 0xFFFF))};
    if (setsockopt(AsSocket(FHandle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        SetError(LastSocketError());
}

void TTcpSocket::SetNoDelay(bool enable) {
    ClearError();
    if (FHandle < 0) return;
    BOOL value = enable ? TRUE : FALSE;
    if (setsockopt(AsSocket(FHandle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        SetError(LastSocketError());
}

bool TTcpSocket::CreateHandle(int family) {
    CloseSocket();
    if (int rc = StartWinsock(); rc != 0) {
        SetError(rc);
        return false;
    }
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        SetError(LastSocketError());
        return false;
    }
    FHandle = static_cast<int>(s);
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
    const ADDRINFOW* a = PreferIPv4(found.list);
    if (!CreateHandle(a->ai_family)) return;
    // No other program may take the port while the host holds it, not even one that asks
    // to share it (SO_REUSEADDR means that here); a port in use fails with WSAEADDRINUSE.
    BOOL on = TRUE;
    if (setsockopt(AsSocket(FHandle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        SetError(LastSocketError());
        return;
    }
    if (bind(AsSocket(FHandle), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) SetError(LastSocketError());
}

void TTcpSocket::Listen() {
    ClearError();
    if (FHandle < 0) {
        SetError(WSAENOTSOCK);
        return;
    }
    if (listen(AsSocket(FHandle), SOMAXCONN) != 0 || !Prepare(FHandle)) SetError(LastSocketError());
}

void TTcpSocket::Connect(std::string_view host, std::string_view port) {
    ClearError();
    TAddrInfoList found;
    std::string text;
    if (int code = ResolveAddress(host, port, false, found, text); code != 0) {
        SetError(code, text);
        return;
    }
    const ADDRINFOW* a = PreferIPv4(found.list);
    if (!CreateHandle(a->ai_family)) return;
    // Blocking while it connects (the system's wait), non-blocking afterwards.
    if (connect(AsSocket(FHandle), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || !Prepare(FHandle))
        SetError(LastSocketError());
}

bool TTcpSocket::CanRead(int timeoutMs) {
    ClearError();
    if (Buffered() > 0 || (FTLS->Connected() && FTLS->Pending() > 0)) return true;
    if (FHandle < 0) {
        SetError(WSAENOTSOCK);
        return false;
    }
    int r = WaitFor(FHandle, POLLRDNORM, timeoutMs);
    if (r < 0) SetError(LastSocketError());
    return r > 0;
}

int TTcpSocket::Accept() {
    ClearError();
    if (FHandle < 0) {
        SetError(WSAENOTSOCK);
        return -1;
    }
    SOCKET s = accept(AsSocket(FHandle), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        SetError(LastSocketError());
        return -1;
    }
    const int handle = static_cast<int>(s);
    if (!Prepare(handle)) {
        SetError(LastSocketError());
        closesocket(s);
        return -1;
    }
    return handle;
}

void TTcpSocket::Attach(int handle, bool closeOnExecSet) {
    CloseSocket();
    ClearError();
    FHandle = handle;
    FLastArrival.store(TClock::now().time_since_epoch().count());
    if (handle >= 0 && !closeOnExecSet && !Prepare(handle)) SetError(LastSocketError());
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

void TTcpSocket::CloseSocket() {
    if (FHandle < 0) return;
    if (FTLS && FTLS->Connected()) FTLS->Shutdown();
    closesocket(AsSocket(FHandle));
    FHandle = -1;
    FBuffer.clear();
    FBufferPos = 0;
}

void TTcpSocket::ShutdownConnection() {
    if (FHandle >= 0) shutdown(AsSocket(FHandle), SD_BOTH);
}

std::string TTcpSocket::LocalAddress() const {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (FHandle < 0 || getsockname(AsSocket(FHandle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = addr.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
    return inet_ntop(addr.ss_family, raw, text, sizeof text) ? text : std::string();
}

int TTcpSocket::LocalPort() const {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (FHandle < 0 || getsockname(AsSocket(FHandle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

void ResolveNameToIP(std::string_view name, TStringList& ips) {
    ips.Clear();
    std::string host(name);
    in_addr numeric{};
    char text[INET_ADDRSTRLEN] = {};
    if (StartWinsock() == 0 && inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        ips.Add(inet_ntop(AF_INET, &numeric, text, sizeof text));
    } else if (!host.empty() && StartWinsock() == 0) {
        ADDRINFOW hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        TAddrInfoList found;
        if (GetAddrInfoW(Wide(host).c_str(), nullptr, &hints, &found.list) == 0) {
            TStringList seen;
            for (const ADDRINFOW* a = found.list; a; a = a->ai_next) {
                if (a->ai_family != AF_INET) continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
                if (seen.IndexOf(text) >= 0) continue;
                seen.Add(text);
                ips.Add(text);
            }
        }
    }
    if (ips.Empty()) ips.Add("0.0.0.0");
}
