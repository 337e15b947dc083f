#include "platform/Socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <vector>

#include "platform/SocketSystem.h"

namespace {

// Bytes asked of the system per receive: a request line and its headers usually arrive in
// one piece of this size.
constexpr size_t RecvChunkBytes = 16 * 1024;

const char* const NoTLSText = "SSL/TLS support is not compiled!";

std::atomic<TSocketTLSFactory> TLSFactory{nullptr};

// Resolves a host name and a port written as decimal text to the address a socket binds or
// connects to: the first IPv4 one, else the first. 0, or the error number with its text.
int ResolveAddress(std::string_view host, std::string_view port, bool passive, SocketSystem::TAddress& address,
                   std::string& text) {
    int number = 0;
    if (!TryStrToInt(port, number) || number < 0 || number > 65535) {
        text = "Invalid port: " + std::string(port);
        return SocketSystem::InvalidArgument;
    }
    std::vector<SocketSystem::TAddress> found;
    if (int code = SocketSystem::Resolve(host, number, passive, false, found, text); code != 0) return code;
    auto ipv4 = std::find_if(found.begin(), found.end(), SocketSystem::IsIPv4);
    address = ipv4 != found.end() ? *ipv4 : found.front();
    return 0;
}

// The text and the port of an IPv4 or IPv6 address, as inet_ntop writes the address (without
// the zone of a scoped one); false for another family.
bool Describe(const SocketSystem::TAddress& address, std::string& text, int& port) {
    std::string host, service;
    if (SocketSystem::NumericNameInfo(address, host, service) != 0) return false;
    text = host.substr(0, host.find('%'));
    port = StrToIntDef(service, 0);
    return true;
}

// Text and port of the address a socket is bound to ("" and 0 when unknown).
void DescribeLocalName(int handle, std::string& text, int& port) {
    SocketSystem::TAddress address;
    if (handle >= 0 && SocketSystem::LocalName(handle, address) == 0) Describe(address, text, port);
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
    if (int code = SocketSystem::SetLinger(FHandle, enable, timeoutMs); code != 0) SetError(code);
}

void TTcpSocket::SetNoDelay(bool enable) {
    ClearError();
    if (FHandle < 0) return;
    if (int code = SocketSystem::SetNoDelay(FHandle, enable); code != 0) SetError(code);
}

bool TTcpSocket::CreateHandle(int family) {
    CloseSocket();
    int handle = -1;
    if (int code = SocketSystem::Open(family, handle); code != 0) {
        SetError(code);
        return false;
    }
    FHandle = handle;
    if (FLinger) {
        SetLinger(FLinger, FLingerMs);
        if (FLastError != 0) return false;
    }
    return true;
}

void TTcpSocket::Bind(std::string_view host, std::string_view port) {
    ClearError();
    SocketSystem::TAddress address;
    std::string text;
    int code = ResolveAddress(host, port, true, address, text);
    if (code == 0 && CreateHandle(address.family)) code = SocketSystem::Bind(FHandle, address);
    if (code != 0) SetError(code, text);
}

void TTcpSocket::Listen() {
    ClearError();
    if (FHandle < 0) {
        SetError(SocketErrNotOpen);
        return;
    }
    if (int code = SocketSystem::Listen(FHandle); code != 0) SetError(code);
}

void TTcpSocket::Connect(std::string_view host, std::string_view port) {
    ClearError();
    SocketSystem::TAddress address;
    std::string text;
    int code = ResolveAddress(host, port, false, address, text);
    if (code == 0 && CreateHandle(address.family)) code = SocketSystem::Connect(FHandle, address);
    if (code != 0) SetError(code, text);
}

bool TTcpSocket::CanRead(int timeoutMs) {
    ClearError();
    if (Buffered() > 0 || (FTLS->Connected() && FTLS->Pending() > 0)) return true;
    if (FHandle < 0) {
        SetError(SocketErrNotOpen);
        return false;
    }
    int r = SocketSystem::WaitReadable(FHandle, timeoutMs);
    if (r < 0) SetError(SocketSystem::LastError());
    return r > 0;
}

int TTcpSocket::Accept() {
    ClearError();
    int handle = -1;
    int code = FHandle < 0 ? SocketErrNotOpen : SocketSystem::Accept(FHandle, handle);
    if (code == 0) return handle;
    SetError(code);
    return -1;
}

void TTcpSocket::Attach(int handle, bool closeOnExecSet) {
    CloseSocket();
    ClearError();
    FHandle = handle;
    FLastArrival.store(TClock::now().time_since_epoch().count());
    // A descriptor from elsewhere may lack what ours have; ours never go to a started program.
    if (handle >= 0 && !closeOnExecSet)
        if (int code = SocketSystem::Adopt(handle); code != 0) SetError(code);
}

void TTcpSocket::CloseSocket() {
    if (FHandle < 0) return;
    if (FTLS && FTLS->Connected()) FTLS->Shutdown();
    SocketSystem::Close(FHandle);
    FHandle = -1;
    FBuffer.clear();
    FBufferPos = 0;
}

bool TTcpSocket::PeerGone() const { return FHandle < 0 || SocketSystem::PeerEnded(FHandle) != 0; }

void TTcpSocket::ShutdownConnection() {
    if (FHandle >= 0) SocketSystem::ShutdownBoth(FHandle);
}

std::string TTcpSocket::LocalAddress() const {
    std::string text;
    int port = 0;
    DescribeLocalName(FHandle, text, port);
    return text;
}

int TTcpSocket::LocalPort() const {
    std::string text;
    int port = 0;
    DescribeLocalName(FHandle, text, port);
    return port;
}

int TTcpSocket::WaitWithinDeadline(int timeoutMs) {
    if (FDeadline == NoDeadline) return timeoutMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(FDeadline - TClock::now()).count();
    if (left <= 0) {
        SetError(SocketErrTimedOut);
        return -1;
    }
    return static_cast<int>(std::min<long long>(left, std::max(timeoutMs, 0)));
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
    if (n == 0) SetError(SocketErrReset);  // the peer closed while more was expected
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
            SetError(SocketErrMsgSize);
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
    if (n == 0) SetError(SocketErrReset);  // the peer closed while more was expected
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
            if (n == 0) SetError(SocketErrReset);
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
        SetError(SocketErrNotOpen);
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

// ---- TLoopbackListener -------------------------------------------------------------------------

namespace {
// How often a listener on a port the system picks tries again when the port picked at
// 127.0.0.1 is already taken at ::1 by some other program. Ports are picked from some
// thousands; a handful of tries makes a second clash all but impossible, and a machine where
// they all clash has no free ports worth searching.
constexpr int PickedPortTries = 8;
}  // namespace

void TLoopbackListener::SetError(int code, std::string text) {
    FLastError = code;
    if (code != 0 && text.empty()) text = SysErrorMessage(code);
    FLastErrorDesc = std::move(text);
}

void TLoopbackListener::SetLinger(bool enable, int timeoutMs) {
    FLinger = enable;
    FLingerMs = timeoutMs;
}

std::unique_ptr<TTcpSocket> TLoopbackListener::ListenAt(const char* AAddress, int APort) {
    auto socket = std::make_unique<TTcpSocket>();
    if (FLinger) socket->SetLinger(true, FLingerMs);
    socket->Bind(AAddress, std::to_string(APort));
    if (socket->LastError() == 0) socket->Listen();
    // Connections taken from the listening socket inherit the option.
    if (socket->LastError() == 0 && FNoDelay) socket->SetNoDelay(true);
    if (socket->LastError() == 0) return socket;
    SetError(socket->LastError(), socket->LastErrorDesc() + " (" + AAddress + ")");
    return nullptr;
}

bool TLoopbackListener::Open(int APort) {
    Close();
    SetError(0);
    for (int attempt = 0; attempt < PickedPortTries; ++attempt) {
        std::unique_ptr<TTcpSocket> ipv4 = ListenAt("127.0.0.1", APort);
        if (!ipv4) return false;
        const int port = ipv4->LocalPort();
        std::unique_ptr<TTcpSocket> ipv6 = ListenAt("::1", port);
        if (ipv6 || FLastError == SocketErrNoFamily || FLastError == SocketErrAddrNotAvail) {
            // No IPv6 on this system's loopback: 127.0.0.1 alone, and nobody holds ::1.
            SetError(0);
            FSockets.push_back(std::move(ipv4));
            if (ipv6) FSockets.push_back(std::move(ipv6));
            FReady = AllSockets();
            return true;
        }
        // A port of our own choice that another program holds at ::1: pick another one.
        if (APort != 0 || FLastError != SocketErrAddrInUse) return false;
    }
    return false;
}

void TLoopbackListener::Close() {
    FSockets.clear();
    FNext = 0;
    FReady = 0;
}

int TLoopbackListener::Port() const { return FSockets.empty() ? 0 : FSockets.front()->LocalPort(); }

bool TLoopbackListener::CanAccept(int timeoutMs) {
    SetError(0);
    if (FSockets.empty()) {
        SetError(SocketErrNotOpen);
        return false;
    }
    int handles[2];
    const size_t count = std::min(FSockets.size(), std::size(handles));
    for (size_t i = 0; i < count; ++i) handles[i] = FSockets[i]->Handle();
    const int r = SocketSystem::WaitAnyReadable(handles, count, timeoutMs);
    if (r < 0) SetError(SocketSystem::LastError());
    // What the wait saw is what Accept tries; after a failure, every socket again.
    FReady = r < 0 ? AllSockets() : r;
    return r > 0;
}

int TLoopbackListener::AllSockets() const { return (1 << FSockets.size()) - 1; }

int TLoopbackListener::Accept() {
    SetError(0);
    if (FSockets.empty()) {
        SetError(SocketErrNotOpen);
        return -1;
    }
    int error = SocketErrWouldBlock;
    std::string text;
    for (size_t i = 0; i < FSockets.size(); ++i) {
        const size_t index = (FNext + i) % FSockets.size();
        // Each socket the last wait found ready gives one connection, then the next wait
        // decides again: a flood at one address cannot starve the other, and no accept is
        // tried where nothing waits (a failed one costs a call into the system for every
        // connection).
        if ((FReady & (1 << index)) == 0) continue;
        FReady &= ~(1 << index);
        TTcpSocket& socket = *FSockets[index];
        const int handle = socket.Accept();
        if (handle >= 0) {
            FNext = (index + 1) % FSockets.size();
            return handle;
        }
        // A failure that is not "none pending" is the one told (out of descriptors, ...).
        const int code = socket.LastError();
        if (code != SocketErrWouldBlock && code != SocketErrAborted && code != SocketErrInterrupted &&
            error == SocketErrWouldBlock) {
            error = code;
            text = socket.LastErrorDesc();
        }
    }
    SetError(error, text);
    return -1;
}

// ---- name resolution ---------------------------------------------------------------------------

void ResolveNameToIP(std::string_view name, TStringList& ips) {
    ips.Clear();
    std::string host(name);
    std::string dotted;
    std::vector<SocketSystem::TAddress> found;
    std::string text;
    if (SocketSystem::ParseIPv4(host, dotted)) {
        ips.Add(dotted);
    } else if (!host.empty() && SocketSystem::Resolve(host, 0, false, true, found, text) == 0) {
        // The list may already hold entries its Clear kept; repeats are judged among the
        // addresses found here only.
        TStringList seen;
        int port = 0;
        for (const SocketSystem::TAddress& a : found) {
            if (!SocketSystem::IsIPv4(a) || !Describe(a, dotted, port) || dotted.empty()) continue;
            if (seen.IndexOf(dotted) >= 0) continue;
            seen.Add(dotted);
            ips.Add(dotted);
        }
    }
    if (ips.Empty()) ips.Add("0.0.0.0");
}
