/*
 * Answers the system facts from uname and the machine identifier from the first line of one of two
 * files.
 */
#include "PluginSystem.h"

#include <sys/utsname.h>

#include <fstream>

namespace kexo_sample {
namespace {
// A missing or unreadable file yields an empty line.
std::string ReadFirstLine(const char* fileName) {
    std::ifstream in(fileName);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}
}  // namespace

TSystemFacts ReadSystemFacts() {
    struct utsname un {};
    if (uname(&un) != 0) return {};
    return {un.sysname, un.release, un.machine};
}

std::string ReadMachineId() {
    std::string id = ReadFirstLine("/etc/machine-id");
    return id.empty() ? ReadFirstLine("/var/lib/dbus/machine-id") : id;
}

}  // namespace kexo_sample
