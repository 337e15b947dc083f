/*
 * Finds which process holds a TCP socket, and which user it runs as, from the system's tables of
 * TCP sockets with their owning processes. FindPeerOwner takes an accepted loopback connection,
 * reads both its addresses, looks up the client's own row of the connection, and hands its process
 * to ProcessUserOf. ProcessUserOf compares that process's token user with this process's, which is
 * read once and kept. FindPortListener scans the listener tables for a port, and PeerOwnerText
 * turns a found owner into readable text.
 */
#include "platform/PortOwner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/Files.h"
#include "platform/win32/ProcessUser.h"
#include "platform/win32/Win32.h"

namespace {
// One of the system's tables of TCP sockets of one family with their processes (listeners,
// or connections); the system's error, NO_ERROR when it was read.
DWORD TcpTable(ULONG family, TCP_TABLE_CLASS kind, std::unique_ptr<unsigned char[]>& table) {
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // Size starts at 0, so the first call only reports the size needed; each retry allocates that
    // size. If all four calls find the buffer too small, ERROR_INSUFFICIENT_BUFFER is returned.
    for (int attempt = 0; attempt < 4; ++attempt) {
        rc = GetExtendedTcpTable(table.get(), &size, FALSE, family, kind, 0);
        if (rc != ERROR_INSUFFICIENT_BUFFER) return rc;
        table.reset(new unsigned char[size]);  // the table may grow between the calls
    }
    return rc;
}

bool ListenerTable(ULONG family, std::unique_ptr<unsigned char[]>& table) {
    return TcpTable(family, TCP_TABLE_OWNER_PID_LISTENER, table) == NO_ERROR;
}

// The user a process token runs as; empty when it cannot be read.
std::vector<unsigned char> TokenUserOf(HANDLE token) {
    DWORD size = 0;
    // The first call has no buffer and only reports the size; size stays 0 unless the system sets
    // it, which yields an empty result.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    return user;
}

// This process's user, read once: it does not change while the process runs.
const std::vector<unsigned char>& OwnUser() {
    // Built on the first call only; an empty vector here stays empty for the life of the process,
    // and ProcessUserOf then reports every process's user as unreadable.
    static const std::vector<unsigned char> user = [] {
        HANDLE token = nullptr;
        std::vector<unsigned char> result;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            result = TokenUserOf(token);
            CloseHandle(token);
        }
        return result;
    }();
    return user;
}

// "DOMAIN\name" of an account, "" when the system does not know it.
std::string AccountName(PSID sid) {
    // A name or domain longer than these buffers makes the lookup fail, which gives "". On success
    // domainSize holds the domain's length, so 0 means an account with no domain.
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return {};
    return domainSize ? Utf8(domain) + "\\" + Utf8(name) : Utf8(name);
}

// The file name of a process's program from the system's list of processes, which names
// every process, other users' too; "" when the process is gone.
std::string ProgramInList(DWORD pid) {
    HANDLE list = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (list == INVALID_HANDLE_VALUE) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::string name;
    for (BOOL more = Process32FirstW(list, &entry); more; more = Process32NextW(list, &entry)) {
        if (entry.th32ProcessID == pid) {
            name = Utf8(entry.szExeFile);
            break;
        }
    }
    CloseHandle(list);
    return name;
}

std::string ProgramOf(DWORD pid) {
    // Opening the process can be refused, in which case the name is "", unlike ProgramInList,
    // which needs no access to the process.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    std::string name;
    // size goes in as the buffer's capacity and comes back as the count of characters written.
    if (QueryFullProcessImageNameW(process, 0, path, &size))
        name = ExtractFileName(Utf8(std::wstring_view(path, size)));
    CloseHandle(process);
    return name;
}

// Found is set even for process 0, whose program is not looked up.
void Take(DWORD pid, TPortListener& result) {
    result.Found = true;
    result.Pid = static_cast<int>(pid);
    if (pid) result.Program = ProgramOf(pid);
}
// The two ends of a loopback connection: the client's address (the accepted connection's
// peer) and the host's (its own).
struct TConnectionEnds {
    sockaddr_storage Client{}, Host{};
};

// The process that owns the client's end and the state of that end, from the table of the
// family's connections: NO_ERROR, ERROR_NOT_FOUND when no row is the client's, or the error
// of reading the table.
DWORD FindClientRow(const TConnectionEnds& ends, DWORD& pid, DWORD& state) {
    std::unique_ptr<unsigned char[]> table;
    const ULONG family = ends.Client.ss_family;
    if (DWORD rc = TcpTable(family, TCP_TABLE_OWNER_PID_CONNECTIONS, table); rc != NO_ERROR) return rc;
    if (family == AF_INET) {
        const auto& client = reinterpret_cast<const sockaddr_in&>(ends.Client);
        const auto& host = reinterpret_cast<const sockaddr_in&>(ends.Host);
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.get());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            // The client's socket sees the client's address as local and the host's as remote. The
            // row keeps addresses and the port's low 16 bits in network order, as sockaddr_in
            // does, so they compare without conversion.
            if (row.dwLocalAddr == client.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == client.sin_port &&
                row.dwRemoteAddr == host.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == host.sin_port) {
                pid = row.dwOwningPid;
                state = row.dwState;
                return NO_ERROR;
            }
        }
    } else {
        // Any family other than AF_INET is read as IPv6; FindPeerOwner calls this only after
        // checking the family.
        const auto& client = reinterpret_cast<const sockaddr_in6&>(ends.Client);
        const auto& host = reinterpret_cast<const sockaddr_in6&>(ends.Host);
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.get());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
            // Only the 16 address bytes and the ports are compared; the scope id is not.
            if (std::memcmp(row.ucLocalAddr, &client.sin6_addr, 16) == 0 &&
                static_cast<u_short>(row.dwLocalPort) == client.sin6_port &&
                std::memcmp(row.ucRemoteAddr, &host.sin6_addr, 16) == 0 &&
                static_cast<u_short>(row.dwRemotePort) == host.sin6_port) {
                pid = row.dwOwningPid;
                state = row.dwState;
                return NO_ERROR;
            }
        }
    }
    return ERROR_NOT_FOUND;
}

}  // namespace

TPeerOwner FindPeerOwner(int AConnection) {
    TPeerOwner owner;
    TConnectionEnds ends;
    int clientLength = sizeof ends.Client, hostLength = sizeof ends.Host;
    // Going through unsigned int zero-extends the handle into the wider SOCKET instead of
    // sign-extending it.
    const SOCKET s = static_cast<SOCKET>(static_cast<unsigned int>(AConnection));
    // getpeername gives the client's address, getsockname the host's own; both are needed to pick
    // the one row out of many connections to the same port.
    if (getpeername(s, reinterpret_cast<sockaddr*>(&ends.Client), &clientLength) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&ends.Host), &hostLength) != 0) {
        owner.Error = "The connection's addresses: " + SysErrorMessage(WSAGetLastError());
        return owner;
    }
    if (ends.Client.ss_family != AF_INET && ends.Client.ss_family != AF_INET6) {
        owner.Error = "Not a TCP/IP connection (family " + std::to_string(ends.Client.ss_family) + ")";
        return owner;
    }
    DWORD pid = 0, state = 0;
    if (DWORD rc = FindClientRow(ends, pid, state); rc != NO_ERROR) {
        owner.Error = rc == ERROR_NOT_FOUND
                          ? "The client's socket was not found"
                          : "The system's table of connections: " + SysErrorMessage(static_cast<int>(rc));
        return owner;
    }
    if (pid == 0) {
        // Windows gives process 0 to connections no process holds any longer (TIME_WAIT): a
        // client that is gone. An established connection without a process is Wine's way, which
        // names no owner for any.
        if (state == MIB_TCP_STATE_ESTAB)
            owner.Answer = TPeerAnswer::paNoOwner;
        else
            owner.Error = "The client's socket is closed";
        return owner;
    }
    // The pid is recorded before the user is read, so a failed read still names the process.
    owner.Pid = static_cast<int>(pid);
    const TProcessUser user = ProcessUserOf(pid);
    switch (user.Answer) {
        case TProcessUserAnswer::puSameUser: owner.Answer = TPeerAnswer::paSameUser; break;
        case TProcessUserAnswer::puOtherUser:
            owner.Answer = TPeerAnswer::paOtherUser;
            owner.User = user.Account;
            break;
        case TProcessUserAnswer::puNotOpened:
            // Taken for another user's.
            owner.Answer = TPeerAnswer::paNotOpenable;
            owner.Error = user.Error;
            break;
    }
    return owner;
}

TProcessUser ProcessUserOf(DWORD APid) {
    TProcessUser result;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, APid);
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process, TOKEN_QUERY, &token)) {
        // GetLastError is read before CloseHandle, which could replace it.
        result.Error = SysErrorMessage(static_cast<int>(GetLastError()));
        if (process) CloseHandle(process);
        return result;
    }
    const std::vector<unsigned char> user = TokenUserOf(token);
    CloseHandle(token);
    CloseHandle(process);
    const std::vector<unsigned char>& own = OwnUser();
    if (user.empty() || own.empty()) {
        result.Error = "The process's user could not be read";
        return result;
    }
    // The SID points into the user buffer, which stays alive until the function returns.
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    if (EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(own.data())->User.Sid)) {
        result.Answer = TProcessUserAnswer::puSameUser;
        return result;
    }
    result.Answer = TProcessUserAnswer::puOtherUser;
    result.Account = AccountName(sid);
    LPWSTR text = nullptr;
    // Sid stays empty if the conversion fails; Account may still be set.
    if (ConvertSidToStringSidW(sid, &text)) {
        result.Sid = Utf8(text);
        LocalFree(text);
    }
    return result;
}

std::string PeerOwnerText(const TPeerOwner& AOwner) {
    // ProgramInList is used because it names other users' processes too. Example: User "" and Pid
    // 4120 whose program is not in the list gives "user unknown, program unknown (PID 4120)".
    std::string text = AOwner.User.empty() ? "user unknown" : AOwner.User;
    const std::string program = AOwner.Pid ? ProgramInList(static_cast<DWORD>(AOwner.Pid)) : std::string();
    if (AOwner.Pid)
        text += ", program " + (program.empty() ? std::string("unknown") : program) + " (PID " +
                std::to_string(AOwner.Pid) + ")";
    else
        text += ", program unknown";
    return text;
}

TPortListener FindPortListener(int APort, bool AIPv6Only) {
    TPortListener result;
    // The tables keep the port in network order, so each row's port goes through ntohs. Example:
    // 8080 (0x1F90) is stored as the bytes 1F 90, which read as 0x901F on x86, and ntohs turns
    // them back into 8080.
    const auto port = static_cast<u_short>(APort);
    std::unique_ptr<unsigned char[]> table;
    // IPv4 listeners are searched first unless only IPv6 is asked for; the first row with the port
    // wins, whatever address it listens on.
    if (!AIPv6Only && ListenerTable(AF_INET, table)) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.get());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) {
                Take(rows->table[i].dwOwningPid, result);
                return result;
            }
        }
    }
    // The buffer is reused, but TcpTable starts again from a size of 0 and reallocates it for this
    // table.
    if (ListenerTable(AF_INET6, table)) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.get());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) {
                Take(rows->table[i].dwOwningPid, result);
                return result;
            }
        }
    }
    // With no match in either table, Take never ran and result is left as it was constructed.
    return result;
}
