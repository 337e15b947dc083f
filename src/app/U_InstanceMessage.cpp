/*
 * Packs arguments as zero-terminated runs and splits them back; decoding refuses input over the
 * bound or not ending in a zero byte, so each find below succeeds.
 */
#include "app/U_InstanceMessage.h"

std::string EncodeInstanceMessage(const std::vector<std::string>& Parameters) {
    std::string bytes;
    for (const std::string& p : Parameters) {
        bytes += p;
        bytes += '\0';
    }
    return bytes;
}

bool DecodeInstanceMessage(const std::string& Bytes, std::vector<std::string>& Parameters) {
    Parameters.clear();
    if (Bytes.size() > MaxInstanceMessageBytes || (!Bytes.empty() && Bytes.back() != '\0')) return false;
    size_t start = 0;
    // Empty bytes decode to no arguments.
    while (start < Bytes.size()) {
        size_t end = Bytes.find('\0', start);
        Parameters.push_back(Bytes.substr(start, end - start));
        start = end + 1;
    }
    return true;
}
