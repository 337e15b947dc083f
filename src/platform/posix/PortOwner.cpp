#include "platform/PortOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/Files.h"

namespace {

// The kernel's state number of a listening TCP socket in /proc/net/tcp.
constexpr int TcpListenState = 0x0A;
// Longest wait for the kernel's answer about one socket. The kernel answers at once, from
// its own tables; the bound only keeps a broken netlink from holding the listener that asks.
constexpr int SocketDiagWaitMs = 1000;
// Room for the kernel's answer about one socket: its message is a few hundred bytes.
constexpr size_t SocketDiagAnswerBytes = 8192;
// Most processes looked at for the socket's owner: the lookup runs once, after a failed
// start, and must not take long on a machine with very many processes.
constexpr int MaxProcessesScanned = 100000;

// One row of a kernel's table of TCP sockets ("sl local_address rem_address st tx:rx tr:when
// retrnsmt uid timeout inode"), addresses and ports as the table writes them.
struct TTableRow {
    std::string Local, Remote;
    int State = 0;
    long Uid = -1;
    unsigned long Inode = 0;
};

// Calls AOnRow for each row of the table until it returns true; false when the table could
// not be opened.
template <typename F>
bool ReadTcpTable(const char* APath, F AOnRow) {
    std::ifstream table(APath);
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, state, queues, timer, retransmits, timeout;
        TTableRow row;
        if (!(fields >> slot >> row.Local >> row.Remote >> state >> queues >> timer >> retransmits >> row.Uid >>
              timeout >> row.Inode))
            continue;
        row.State = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
        if (AOnRow(row)) break;
    }
    return true;
}

// Adds the inode and user of every listening socket on the port from one table of the kernel.
void ScanTable(const char* APath, int APort, std::set<unsigned long>& AInodes, long& AUid) {
    ReadTcpTable(APath, [&](const TTableRow& row) {
        const size_t colon = row.Local.rfind(':');
        if (colon == std::string::npos || row.State != TcpListenState) return false;
        if (std::strtol(row.Local.c_str() + colon + 1, nullptr, 16) != APort) return false;
        if (row.Inode != 0) AInodes.insert(row.Inode);
        if (AUid < 0) AUid = row.Uid;
        return false;
    });
}

bool IsNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The process with one of these sockets open, 0 when none this user may look into has it.
int FindSocketOwner(const std::set<unsigned long>& AInodes) {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0, scanned = 0;
    while (dirent* entry = readdir(proc)) {
        if (!IsNumber(entry->d_name) || ++scanned > MaxProcessesScanned) continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;  // another user's process
        while (dirent* fd = readdir(fds)) {
            char target[64];
            const std::string link = fdDir + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && AInodes.count(inode)) {
                found = std::atoi(entry->d_name);
                break;
            }
        }
        closedir(fds);
        if (found) break;
    }
    closedir(proc);
    return found;
}

std::string ProgramOfProcess(int APid) {
    const std::string base = "/proc/" + std::to_string(APid);
    char target[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        std::string name = ExtractFileName(target);
        // A program replaced on disk while it runs.
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.erase(name.size() - deleted.size());
        return name;
    }
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The two ends of a loopback connection, as the client's socket sees them: its own address
// (the accepted connection's peer) and the host's (the accepted connection's own).
struct TConnectionEnds {
    sockaddr_storage Client{}, Host{};
    int Family = 0;
};

bool ReadEnds(int AConnection, TConnectionEnds& AEnds, std::string& AError) {
    socklen_t clientLength = sizeof AEnds.Client, hostLength = sizeof AEnds.Host;
    if (getpeername(AConnection, reinterpret_cast<sockaddr*>(&AEnds.Client), &clientLength) != 0 ||
        getsockname(AConnection, reinterpret_cast<sockaddr*>(&AEnds.Host), &hostLength) != 0) {
        AError = "The connection's addresses: " + std::string(std::strerror(errno));
        return false;
    }
    AEnds.Family = AEnds.Client.ss_family;
    if (AEnds.Family != AF_INET && AEnds.Family != AF_INET6) {
        AError = "Not a TCP/IP connection (family " + std::to_string(AEnds.Family) + ")";
        return false;
    }
    return true;
}

// The port in network order and the address's bytes (4 or 16) of an IPv4 or IPv6 address.
uint16_t PortOf(const sockaddr_storage& AAddress) {
    return AAddress.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(AAddress).sin_port
                                         : reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_port;
}
const void* BytesOf(const sockaddr_storage& AAddress) {
    return AAddress.ss_family == AF_INET
               ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(AAddress).sin_addr)
               : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_addr);
}

// What the kernel says of the client's socket.
struct TSocketFacts {
    long Uid = -1;
    unsigned long Inode = 0;
    int State = 0;
};

// A netlink socket to the kernel's socket diagnostics, kept by the thread that asks (the
// listeners ask for every connection they accept): opening one and setting its wait cost as
// much as the question itself. Dropped after any failure, so that a late answer to a question
// given up on is never taken for the next one's, and in a child after fork, which must not
// share it with its parent (nor keep a socket that a sandbox set up in the child forbids).
class TDiagLink {
public:
    ~TDiagLink() { Drop(); }
    // The socket, opened when there is none; -1 with errno.
    int Get() {
        if (FHandle >= 0) return FHandle;
        static const bool forkHandled = [] {
            return pthread_atfork(nullptr, nullptr, [] { Current().Drop(); }) == 0;
        }();
        if (!forkHandled) errno = ENOMEM;
        const int link = forkHandled ? socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG) : -1;
        if (link < 0) return -1;
        timeval wait{SocketDiagWaitMs / 1000, (SocketDiagWaitMs % 1000) * 1000};
        if (setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            const int e = errno;
            close(link);
            errno = e;
            return -1;
        }
        return FHandle = link;
    }
    void Drop() {
        if (FHandle >= 0) close(FHandle);
        FHandle = -1;
    }
    uint32_t NextSequence() { return ++FSequence; }
    static TDiagLink& Current() {
        static thread_local TDiagLink link;
        return link;
    }

private:
    int FHandle = -1;
    uint32_t FSequence = 0;
};

// Asks the kernel's socket diagnostics for the one socket whose own end is the client's and
// whose other end is the host's. 0 with the facts, or the error number (ENOENT also when the
// kernel has no diagnostics for TCP).
int AskSocketDiag(const TConnectionEnds& AEnds, TSocketFacts& AFacts) {
    TDiagLink& diag = TDiagLink::Current();
    const int link = diag.Get();
    if (link < 0) return errno;
    struct TRequest {
        nlmsghdr Header;
        inet_diag_req_v2 Body;
    } request{};
    request.Header.nlmsg_len = sizeof request;
    request.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.Header.nlmsg_flags = NLM_F_REQUEST;
    request.Header.nlmsg_seq = diag.NextSequence();
    request.Body.sdiag_family = static_cast<uint8_t>(AEnds.Family);
    request.Body.sdiag_protocol = IPPROTO_TCP;
    request.Body.idiag_states = ~0u;
    const size_t addressBytes = AEnds.Family == AF_INET ? 4 : 16;
    request.Body.id.idiag_sport = PortOf(AEnds.Client);
    request.Body.id.idiag_dport = PortOf(AEnds.Host);
    std::memcpy(request.Body.id.idiag_src, BytesOf(AEnds.Client), addressBytes);
    std::memcpy(request.Body.id.idiag_dst, BytesOf(AEnds.Host), addressBytes);
    request.Body.id.idiag_cookie[0] = request.Body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[SocketDiagAnswerBytes];
    ssize_t n = -1;
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    if (sendto(link, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
        do n = recvfrom(link, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        const int e = errno;
        diag.Drop();
        return e;
    }
    // Only the kernel's answer to this very question counts; anything else means the socket
    // is out of step, and it is not used again.
    if (sender.nl_pid != 0 || n < static_cast<ssize_t>(sizeof(nlmsghdr)) ||
        reinterpret_cast<const nlmsghdr*>(answer)->nlmsg_seq != request.Header.nlmsg_seq) {
        diag.Drop();
        return EPROTO;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            return h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error != 0 ? -error->error : EPROTO;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* facts = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        AFacts.Uid = static_cast<long>(facts->idiag_uid);
        AFacts.Inode = facts->idiag_inode;
        AFacts.State = facts->idiag_state;
        return 0;
    }
    return ENOENT;
}

// An address and port as /proc/net/tcp{,6} write them: the address's 32-bit words in hex as
// this machine stores them, the port in hex.
std::string ProcTableText(const sockaddr_storage& AAddress) {
    char text[64] = {};
    uint32_t words[4] = {};
    const size_t count = AAddress.ss_family == AF_INET ? 1 : 4;
    std::memcpy(words, BytesOf(AAddress), count * 4);
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) used += std::snprintf(text + used, sizeof text - used, "%08X", words[i]);
    std::snprintf(text + used, sizeof text - used, ":%04X", ntohs(PortOf(AAddress)));
    return text;
}

// The same facts from the kernel's table of the family's TCP sockets; ENOENT when no row is
// the client's socket.
int ReadSocketTable(const TConnectionEnds& AEnds, TSocketFacts& AFacts) {
    const std::string client = ProcTableText(AEnds.Client), host = ProcTableText(AEnds.Host);
    bool found = false;
    errno = 0;
    const char* path = AEnds.Family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    const bool opened = ReadTcpTable(path, [&](const TTableRow& row) {
        if (row.Local != client || row.Remote != host) return false;
        AFacts.Uid = row.Uid;
        AFacts.Inode = row.Inode;
        AFacts.State = row.State;
        return found = true;
    });
    if (!opened) return errno ? errno : ENOENT;
    return found ? 0 : ENOENT;
}

}  // namespace

TPeerOwner FindPeerOwner(int AConnection) {
    TPeerOwner owner;
    TConnectionEnds ends;
    if (!ReadEnds(AConnection, ends, owner.Error)) return owner;
    TSocketFacts facts;
    // The kernel's diagnostics answer for the one socket; the table, read whole, is the way of
    // a kernel without them (or of a sandbox that keeps netlink closed).
    int code = AskSocketDiag(ends, facts);
    if (code != 0) code = ReadSocketTable(ends, facts);
    if (code != 0) {
        owner.Error = code == ENOENT ? "The client's socket was not found"
                                     : "The client's socket: " + std::string(std::strerror(code));
        return owner;
    }
    // A client that closed its socket leaves a remnant that no process holds (no inode; in
    // TIME_WAIT also user 0): there is nobody to serve, and a command it left would run unasked.
    if (facts.Inode == 0 || facts.State == TCP_TIME_WAIT || facts.State == TCP_CLOSE) {
        owner.Error = "The client's socket is closed";
        return owner;
    }
    owner.Uid = facts.Uid;
    owner.Inode = facts.Inode;
    // The user this process runs as does not change while it serves: read once.
    static const long self = static_cast<long>(geteuid());
    owner.Answer = facts.Uid == self ? TPeerAnswer::paSameUser : TPeerAnswer::paOtherUser;
    return owner;
}

std::string PeerOwnerText(const TPeerOwner& AOwner) {
    std::string text;
    if (AOwner.Uid >= 0) {
        passwd entry{}, *found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(static_cast<uid_t>(AOwner.Uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            text = std::string(found->pw_name) + " ";
        text += "(UID " + std::to_string(AOwner.Uid) + ")";
    } else {
        text = "user unknown";
    }
    // Another user's processes cannot be looked into unless this one is root.
    const int pid = AOwner.Inode ? FindSocketOwner({AOwner.Inode}) : 0;
    if (pid)
        text += ", program " + ProgramOfProcess(pid) + " (PID " + std::to_string(pid) + ")";
    else
        text += ", program unknown";
    return text;
}

TPortListener FindPortListener(int APort, bool AIPv6Only) {
    TPortListener result;
    if (APort <= 0 || APort > 65535) return result;
    std::set<unsigned long> inodes;
    long uid = -1;
    if (!AIPv6Only) ScanTable("/proc/net/tcp", APort, inodes, uid);
    ScanTable("/proc/net/tcp6", APort, inodes, uid);
    result.Found = !inodes.empty() || uid >= 0;
    if (!result.Found) return result;
    result.Uid = uid;
    result.Pid = FindSocketOwner(inodes);
    if (result.Pid) result.Program = ProgramOfProcess(result.Pid);
    return result;
}
