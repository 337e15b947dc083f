#include "platform/PortOwner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "platform/Files.h"
#include "platform/win32/Win32.h"

namespace {
// The system's table of listening sockets of one family with their processes; false when
// it cannot be read.
bool ListenerTable(ULONG family, std::unique_ptr<unsigned char[]>& table) {
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD rc = GetExtendedTcpTable(table.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return true;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return false;
        table.reset(new unsigned char[size]);  // the table may grow between the calls
    }
    return false;
}

std::string ProgramOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    std::string name;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) name = ExtractFileName(Utf8(std::wstring_view(path, size)));
    CloseHandle(process);
    return name;
}

void Take(DWORD pid, TPortListener& result) {
    result.Found = true;
    result.Pid = static_cast<int>(pid);
    if (pid) result.Program = ProgramOf(pid);
}
}  // namespace

TPortListener FindPortListener(int APort, bool AIPv6Only) {
    TPortListener result;
    const auto port = static_cast<u_short>(APort);
    std::unique_ptr<unsigned char[]> table;
    if (!AIPv6Only && ListenerTable(AF_INET, table)) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.get());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) {
                Take(rows->table[i].dwOwningPid, result);
                return result;
            }
        }
    }
    if (ListenerTable(AF_INET6, table)) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.get());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) {
                Take(rows->table[i].dwOwningPid, result);
                return result;
            }
        }
    }
    return result;
}
