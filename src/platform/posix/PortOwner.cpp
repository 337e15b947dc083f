#include "platform/PortOwner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/Files.h"

namespace {

// The kernel's state number of a listening TCP socket in /proc/net/tcp.
constexpr int TcpListenState = 0x0A;
// Most processes looked at for the socket's owner: the lookup runs once, after a failed
// start, and must not take long on a machine with very many processes.
constexpr int MaxProcessesScanned = 100000;

// Adds the inode and user of every listening socket on the port from one table of the
// kernel ("sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode").
void ScanTable(const char* APath, int APort, std::set<unsigned long>& AInodes, long& AUid) {
    std::ifstream table(APath);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        long uid = -1;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        std::string timeout;
        if (!(fields >> timeout >> inode)) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(state.c_str(), nullptr, 16) != TcpListenState) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != APort) continue;
        if (inode != 0) AInodes.insert(inode);
        if (AUid < 0) AUid = uid;
    }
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

}  // namespace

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
