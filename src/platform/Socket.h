#pragma once
// Blocking TCP sockets with name resolution, and the TLS engine every socket carries.
//
// Every operation sets the socket's last error: 0 on success, otherwise the system's error
// number with its text (errno on Linux, the WSAE numbers on Windows; the names below stand
// for both). A wait that runs out is an error (SocketErrTimedOut), and so is a peer that
// closed the connection while more bytes were expected (SocketErrReset). Waits are per arrival
// of data: a time-out bounds each wait for the peer, not a whole line or body.
//
// No write raises SIGPIPE (a peer that went away gives EPIPE or ECONNRESET), and every
// descriptor is created close-on-exec, so a program the host starts inherits none of them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Object.h"
#include "platform/Strings.h"

// The error numbers callers tell apart, as this system gives them: ETIMEDOUT, ECONNRESET,
// EMSGSIZE, EBADF, EADDRINUSE, EAGAIN, ECONNABORTED, EINTR, EADDRNOTAVAIL and EAFNOSUPPORT on
// Linux; WSAETIMEDOUT, WSAECONNRESET, WSAEMSGSIZE, WSAENOTSOCK, WSAEADDRINUSE (10048),
// WSAEWOULDBLOCK, WSAECONNABORTED, WSAEINTR, WSAEADDRNOTAVAIL and WSAEAFNOSUPPORT on Windows.
extern const int SocketErrTimedOut;
extern const int SocketErrReset;
extern const int SocketErrMsgSize;
extern const int SocketErrNotOpen;
extern const int SocketErrAddrInUse;
extern const int SocketErrWouldBlock;
extern const int SocketErrAborted;
extern const int SocketErrInterrupted;
extern const int SocketErrAddrNotAvail;
extern const int SocketErrNoFamily;

// How long a socket waits for its peer by default, per wait.
inline constexpr int DefaultSocketWaitMs = 20000;

// Longest line ReadLine accepts by default, CR LF not counted. The peer chooses what it
// sends; without a bound one endless line would take all the memory there is. Request
// and header lines of the pages the host serves stay far below this.
inline constexpr size_t MaxSocketLineBytes = 64 * 1024;

// How long a closing socket may keep trying to deliver what it sent (SO_LINGER).
inline constexpr int DefaultLingerMs = 10000;

class TTcpSocket;

// The TLS engine of one connection. This base is the engine of a process without a TLS
// library: it fails every handshake with -1 and "SSL/TLS support is not compiled!". A TLS
// layer that is present installs its own engine for new sockets (SetSocketTLSFactory).
class TSocketTLS : public TObject {
public:
    explicit TSocketTLS(TTcpSocket& owner) : FOwner(owner) {}
    ~TSocketTLS() override;
    TSocketTLS(const TSocketTLS&) = delete;
    TSocketTLS& operator=(const TSocketTLS&) = delete;

    // Material for the server side, each piece as DER bytes.
    const std::string& CertCA() const { return FCertCA; }
    void SetCertCA(std::string der) { FCertCA = std::move(der); }
    const std::string& Certificate() const { return FCertificate; }
    void SetCertificate(std::string der) { FCertificate = std::move(der); }
    const std::string& PrivateKey() const { return FPrivateKey; }
    void SetPrivateKey(std::string der) { FPrivateKey = std::move(der); }
    const std::string& KeyPassword() const { return FKeyPassword; }
    void SetKeyPassword(std::string password) { FKeyPassword = std::move(password); }
    bool VerifyPeer() const { return FVerifyPeer; }
    void SetVerifyPeer(bool value) { FVerifyPeer = value; }

    // Server side of the handshake on the owner's connected socket. Each wait for the peer
    // lasts at most timeoutMs, so a silent peer cannot hold the connection for ever. True
    // when the connection is secured; the socket's reads and writes then go through TLS.
    virtual bool Accept(int timeoutMs = DefaultSocketWaitMs);
    bool Connected() const { return FConnected; }

    // Error code and text of the last failure of this engine (0 and "" after a success).
    int LastError() const { return FLastError; }
    const std::string& LastErrorDesc() const { return FLastErrorDesc; }

    // Used by the owner once Connected: up to `size` plaintext bytes (> 0), 0 when the
    // peer closed the connection, -1 on failure (the error is set).
    virtual int Recv(char* buffer, size_t size, int timeoutMs);
    // All bytes or false (the error is set).
    virtual bool Send(const char* data, size_t size, int timeoutMs);
    // Plaintext bytes already decrypted and waiting.
    virtual size_t Pending() const { return 0; }
    // Ends the TLS session before the socket closes (a close notification to the peer).
    virtual void Shutdown() {}

protected:
    void SetError(int code, std::string text) {
        FLastError = code;
        FLastErrorDesc = std::move(text);
    }
    void SetConnected(bool value) { FConnected = value; }
    TTcpSocket& Owner() const { return FOwner; }

private:
    TTcpSocket& FOwner;
    std::string FCertCA, FCertificate, FPrivateKey, FKeyPassword;
    bool FVerifyPeer = false;
    bool FConnected = false;
    int FLastError = 0;
    std::string FLastErrorDesc;
};

// Makes the TLS engine of a new socket; none installed gives the engine above.
using TSocketTLSFactory = std::unique_ptr<TSocketTLS> (*)(TTcpSocket& owner);
// Installs the engine for sockets created from now on (nullptr: the engine without TLS).
// Set at process start, before the threads that create sockets exist.
void SetSocketTLSFactory(TSocketTLSFactory factory);
TSocketTLSFactory SocketTLSFactory();

class TTcpSocket : public TObject {
public:
    // A socket object without a descriptor yet; Bind, Connect or Attach give it one.
    TTcpSocket();
    // Closes the socket.
    ~TTcpSocket() override;
    TTcpSocket(const TTcpSocket&) = delete;
    TTcpSocket& operator=(const TTcpSocket&) = delete;

    int Handle() const { return FHandle; }

    // Linger on close: while enabled, closing waits up to timeoutMs (in whole seconds) for
    // the peer to take what was sent. Applied now, or when the descriptor is created.
    void SetLinger(bool enable, int timeoutMs);

    // Sends small writes at once instead of waiting to gather more (TCP_NODELAY). A server
    // that writes each reply whole loses nothing by it and saves the peer's delayed ACK. Set
    // on a listening socket, the connections it accepts have it too.
    void SetNoDelay(bool enable);

    // Binds to the first address the host name resolves to, IPv4 preferred ("localhost"
    // gives 127.0.0.1), and the port given as decimal text ("0": one the system picks).
    // A name that does not resolve gives EADDRNOTAVAIL with the resolver's text. An IPv6
    // socket takes IPv6 alone (IPV6_V6ONLY): its port at IPv4 stays another socket's matter.
    void Bind(std::string_view host, std::string_view port);
    // Listens with the largest backlog the system allows.
    void Listen();
    // Connects to the host name (IPv4 preferred) and port; the wait is the system's.
    void Connect(std::string_view host, std::string_view port);
    // Waits up to timeoutMs until a read would not block (data, a pending connection, or
    // the peer's end). False on a time-out, with no error set.
    bool CanRead(int timeoutMs);
    // The descriptor of a pending connection (close-on-exec, blocking), or -1 with the error
    // set: EAGAIN when none is pending (a listening socket never blocks; CanRead waits).
    int Accept();
    // Takes over a connected descriptor (from Accept); this object closes it. A descriptor
    // from elsewhere is marked close-on-exec; one known to carry the mark already (Accept's)
    // is taken as it is, which saves two system calls per connection.
    void Attach(int handle, bool closeOnExecSet = false);

    // Reads up to CR LF and gives the line without it; a lone CR or LF is part of the line.
    // Each wait for more bytes lasts at most timeoutMs. On a time-out, a closed connection,
    // a line longer than maxBytes (SocketErrMsgSize) or another failure: "" and the error set.
    std::string ReadLine(int timeoutMs = DefaultSocketWaitMs, size_t maxBytes = MaxSocketLineBytes);
    // The next bytes of the connection, at most maxBytes (> 0): those already received, or
    // what one receive brings, waiting at most timeoutMs. On a time-out, a closed connection
    // (SocketErrReset) or another failure: "" and the error set.
    std::string ReadSome(size_t maxBytes, int timeoutMs = DefaultSocketWaitMs);
    // Reads exactly `count` bytes, each wait at most timeoutMs. Memory grows with the bytes
    // that arrive, never ahead of them to what `count` announces. On failure the bytes that
    // did arrive, with the error set.
    std::string ReadExact(size_t count, int timeoutMs = DefaultSocketWaitMs);
    // Sends every byte; each wait for room in the send buffer lasts at most timeoutMs.
    bool SendString(std::string_view bytes, int timeoutMs = DefaultSocketWaitMs);

    int LastError() const { return FLastError; }
    const std::string& LastErrorDesc() const { return FLastErrorDesc; }

    // A moment at which every wait of this socket ends, whatever its own time-out: a receive
    // or send then fails with SocketErrTimedOut, data waiting or not. A peer sending a byte just
    // before each wait runs out cannot stretch an exchange (a handshake, a request) past it.
    // NoDeadline (the default) sets none. For the socket's user only.
    using TClock = std::chrono::steady_clock;
    static constexpr TClock::time_point NoDeadline = TClock::time_point::max();
    void SetDeadline(TClock::time_point deadline) { FDeadline = deadline; }
    TClock::time_point Deadline() const { return FDeadline; }
    // When bytes last came from the peer (the moment of Attach before any). Safe to read from
    // any thread while the socket is alive: it tells how long a connection has been idle.
    TClock::time_point LastArrival() const { return TClock::time_point(TClock::duration(FLastArrival.load())); }

    // Ends a TLS session and closes the descriptor; nothing when there is none.
    void CloseSocket();
    // Ends both directions of the connection but keeps the descriptor: a read, send or wait
    // blocked on it in another thread returns at once, as if the peer had gone. Meant to be
    // called from another thread than the socket's user, while the socket surely is alive:
    // it changes nothing in this object (no error, no buffer), which stays its user's alone.
    void ShutdownConnection();

    // Whether the peer has ended the connection (closed or reset it; or ShutdownConnection
    // ran), looked at now, without waiting and without reading. For a connection whose
    // request is in, to learn that its client left while the reply is being prepared. On
    // Windows a peer that closed after sending bytes nobody read yet shows only once it
    // resets; on Linux it shows at once.
    bool PeerGone() const;
    // The TLS engine of this socket.
    TSocketTLS& SSL() { return *FTLS; }

    // Address and port the socket is bound to ("" and 0 when unknown).
    std::string LocalAddress() const;
    int LocalPort() const;

    // Plain timed I/O on the descriptor, beneath TLS; the TLS engine moves its records
    // with these. RawRecv: bytes read (> 0), 0 when the peer closed, -1 on failure.
    // RawSend: bytes sent (> 0) or -1. A wait beyond timeoutMs fails with SocketErrTimedOut.
    int RawRecv(char* buffer, size_t size, int timeoutMs);
    int RawSend(const char* data, size_t size, int timeoutMs);

private:
    void SetError(int code, std::string text = {});
    void ClearError() { SetError(0); }
    bool CreateHandle(int family);
    // Next bytes of the connection, through TLS once it is up: as RawRecv.
    int RecvSome(char* buffer, size_t size, int timeoutMs);
    // Moves at least one more byte into FBuffer; false on failure (the error is set).
    bool FillBuffer(int timeoutMs);
    size_t Buffered() const { return FBuffer.size() - FBufferPos; }
    // timeoutMs cut to what is left before the deadline; -1 when it has passed (the error is
    // then set).
    int WaitWithinDeadline(int timeoutMs);
    // Tries a non-blocking receive or send (Attempt: bytes moved, or -1 with the system's
    // error) until it moves bytes or the peer closed, waiting for the socket in between; a
    // wait beyond timeoutMs fails with SocketErrTimedOut. Each system's socket unit has its own.
    template <typename F>
    int RetryIO(bool ForWrite, int timeoutMs, F Attempt);

    int FHandle = -1;
    bool FLinger = false;
    int FLingerMs = 0;
    int FLastError = 0;
    std::string FLastErrorDesc;
    // Bytes received but not yet handed out; FBufferPos is where they start.
    std::string FBuffer;
    size_t FBufferPos = 0;
    std::unique_ptr<TSocketTLS> FTLS;
    TClock::time_point FDeadline = NoDeadline;
    std::atomic<TClock::rep> FLastArrival{TClock::now().time_since_epoch().count()};
};

// The listening end of a server on this machine's loopback interface: 127.0.0.1 and, wherever
// the system has IPv6, ::1, both at one port. Browsers resolve a "localhost" name to both
// addresses and try ::1 first: an address left free at the port could be taken by another
// program, which would then answer in the server's place. A system without IPv6 on loopback
// (no IPv6 sockets: EAFNOSUPPORT, or no ::1: EADDRNOTAVAIL) is served at 127.0.0.1 alone;
// nobody can take ::1 there either.
class TLoopbackListener : public TObject {
public:
    TLoopbackListener() = default;
    ~TLoopbackListener() override = default;
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    // Linger and TCP_NODELAY of the listening sockets (TTcpSocket's), for Open to apply.
    void SetLinger(bool enable, int timeoutMs);
    void SetNoDelay(bool enable) { FNoDelay = enable; }
    // Binds 127.0.0.1, then ::1 at the same port, and listens on both. Port 0: the system
    // picks the port at 127.0.0.1 and ::1 takes the same one. False with the error set (the
    // text names the address) when either address cannot be taken; nothing is then held.
    bool Open(int APort);
    // Closes the sockets.
    void Close();

    // The port listened on, 0 when none.
    int Port() const;
    // Whether ::1 is held too.
    bool HasIPv6() const { return FSockets.size() > 1; }
    // The listening sockets, 127.0.0.1 first.
    size_t SocketCount() const { return FSockets.size(); }
    TTcpSocket& Socket(size_t index) { return *FSockets.at(index); }

    // Waits up to timeoutMs until a connection is pending at either address. False on a
    // time-out (no error set) or a failure (error set).
    bool CanAccept(int timeoutMs);
    // A pending connection of either address, taken from each in turn so that a flood at one
    // address does not starve the other; -1 with the error set when none is pending (EAGAIN)
    // or accepting failed. Once CanAccept has waited, each socket it found ready gives at
    // most one connection until the next wait.
    int Accept();

    int LastError() const { return FLastError; }
    const std::string& LastErrorDesc() const { return FLastErrorDesc; }

private:
    void SetError(int code, std::string text = {});
    // A socket listening at the address and port, or nullptr with the error set.
    std::unique_ptr<TTcpSocket> ListenAt(const char* AAddress, int APort);

    std::vector<std::unique_ptr<TTcpSocket>> FSockets;
    bool FLinger = false;
    int FLingerMs = 0;
    bool FNoDelay = false;
    size_t FNext = 0;  // the socket Accept tries first
    // The sockets Accept may still try (bit i for FSockets[i]): those the last wait found
    // ready and not tried since; all of them before any wait.
    int FReady = 0;
    int AllSockets() const;
    int FLastError = 0;
    std::string FLastErrorDesc;
};

// Resolves a host name to its IPv4 addresses in dotted form, in the resolver's order and
// without repeats. Clears the list first (through its own Clear), then appends; a list
// still empty afterwards receives "0.0.0.0". A dotted IPv4 address stands for itself.
void ResolveNameToIP(std::string_view name, TStringList& ips);
