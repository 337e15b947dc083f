#pragma once
// The socket unit's system calls, which each system's socket unit defines for the part both
// systems share (platform/Socket.cpp). A descriptor is the int TTcpSocket keeps (a SOCKET
// on Windows). A call that gives an int gives 0 on success, otherwise the system's error
// number, unless it says something else.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace SocketSystem {

// One socket address, copied out of the resolver's answer or the system's: `length` bytes
// of the system's sockaddr of the address family, with the room and alignment of its largest.
struct TAddress {
    TAddress() = default;
    TAddress(int addressFamily, const void* address, size_t size)
        : family(addressFamily), length(static_cast<int>(std::min(size, sizeof bytes))) {
        std::memcpy(bytes, address, static_cast<size_t>(length));
    }

    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(bytes); }
    sockaddr* Address() { return reinterpret_cast<sockaddr*>(bytes); }

    int family = 0;
    int length = 0;
    alignas(8) unsigned char bytes[128] = {};
};

// The error of a malformed argument (EINVAL, WSAEINVAL).
extern const int InvalidArgument;
// The error of the system call that failed last on this thread.
int LastError();

// The addresses a host name and port resolve to for a TCP stream, in the resolver's order
// ("": the wildcard address when passive, else the loopback's); ipv4Only leaves out the
// other families. On failure the error's text is in `text`: a name that does not resolve
// gives EADDRNOTAVAIL with the resolver's own words.
int Resolve(std::string_view host, int port, bool passive, bool ipv4Only, std::vector<TAddress>& found,
            std::string& text);
// A dotted IPv4 address as the system writes it, when `text` is one.
bool ParseIPv4(const std::string& text, std::string& dotted);
bool IsIPv4(const TAddress& address);
// The address and the port as numbers in text, as the system writes them (a scoped IPv6
// address with its zone after a '%'). 0, or the resolver's error for a family it does not know.
int NumericNameInfo(const TAddress& address, std::string& host, std::string& service);

// A new TCP socket of the address family that no program the host starts inherits.
int Open(int family, int& handle);
void Close(int handle);
// Ends both directions of the connection; the descriptor stays open.
void ShutdownBoth(int handle);
int SetLinger(int handle, bool enable, int timeoutMs);
int SetNoDelay(int handle, bool enable);
// Binds to the address, with this system's rule on sharing a port that is in use.
int Bind(int handle, const TAddress& address);
// Listens with the largest backlog; accepting never blocks afterwards.
int Listen(int handle);
// Connects, waiting as long as the system does.
int Connect(int handle, const TAddress& address);
// A pending connection, made like the layer's own sockets (`handle`).
int Accept(int listener, int& handle);
// Makes a descriptor from elsewhere like the layer's own sockets.
int Adopt(int handle);
int LocalName(int handle, TAddress& address);
// Waits up to timeoutMs until a read would not block. 1: ready, 0: time-out, -1: failure
// (LastError).
int WaitReadable(int handle, int timeoutMs);
// The same for several sockets (at most MaxWaitedSockets): once one of them is readable, a
// mask of those that are (bit i for handles[i]); 0, -1 as above.
constexpr size_t MaxWaitedSockets = 30;
int WaitAnyReadable(const int* handles, size_t count, int timeoutMs);
// The mask WaitAnyReadable gives from the system's answer: every socket with an event (an
// error too, which the next call on it then tells).
template <typename TPolled>
int ReadyMask(const TPolled* polled, size_t count) {
    int mask = 0;
    for (size_t i = 0; i < count; ++i)
        if (polled[i].revents != 0) mask |= 1 << i;
    return mask;
}
// Whether the peer has ended the connection (closed it, reset it, or it was shut down here),
// looked at without waiting and without taking a byte. 1: ended, 0: not as far as can be
// seen.
int PeerEnded(int handle);

}  // namespace SocketSystem
