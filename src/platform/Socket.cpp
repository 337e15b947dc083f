#include "platform/Socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// Bytes asked of the system per receive: a request line and its headers usually arrive in
// one piece of this size.
constexpr size_t RecvChunkBytes = 16 * 1024;

const char* const NoTLSText = "SSL/TLS support is not compiled!";

std::atomic<TSocketTLSFactory> TLSFactory{nullptr};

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
