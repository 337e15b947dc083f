/*
 * Reads a key=value record from a section named .kexo_version in an ELF file of either word size
 * and byte order, without loading the file. ReadVersionRecord opens the file and checks its
 * identification bytes. It then reads the header, the section header table and the section name
 * table through TElfReader, which keeps every read inside the file and decodes integers in the
 * file's byte order. It loads the first section whose name matches, and ParseRecord splits that
 * section's NUL-separated entries into the caller's map.
 */
#include "platform/FileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The file is read from disk by someone else's rules: every offset and size in it is
// checked against the file before use, and the tables we read are kept to sane sizes so
// that a damaged header cannot make us allocate gigabytes.
constexpr uint64_t kMaxSectionTable = 64u << 20;
constexpr uint64_t kMaxNameTable = 16u << 20;
constexpr uint64_t kMaxRecord = 1u << 20;
constexpr uint32_t kShtNobits = 8;
// ELF's extended-numbering mark: the real name-table index is then in the first section header.
constexpr uint16_t kShnXindex = 0xffff;
constexpr const char* kSectionName = ".kexo_version";

// Closes the descriptor on scope exit, so every early return in ReadVersionRecord releases it; it
// cannot be copied, so only one object closes it.
class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

// big and is64 are left false by the constructor; the caller sets them from the identification
// bytes before any Get that depends on them.
class TElfReader {
public:
    TElfReader(int fd, uint64_t size) : FFd(fd), FSize(size) {}

    // Reads exactly `count` bytes at `offset`, which must lie inside the file.
    bool Read(uint64_t offset, uint64_t count, std::vector<unsigned char>& out) const {
        // Written as a subtraction so that offset + count cannot overflow. offset == FSize with
        // count 0 succeeds and gives an empty buffer.
        if (offset > FSize || count > FSize - offset) return false;
        out.resize(count);
        uint64_t done = 0;
        while (done < count) {
            ssize_t n = pread(FFd, out.data() + done, count - done, static_cast<off_t>(offset + done));
            // 0 means the file ended early, for example because it shrank since fstat; that is a
            // failure, not a short read.
            if (n <= 0) return false;
            done += static_cast<uint64_t>(n);
        }
        return true;
    }

    bool big = false;  // byte order of the file
    bool is64 = false;

    // Builds the value most significant byte first and does not check that at + width lies inside
    // b. For little-endian bytes 34 12 and width 2, it reads index 1 then 0, giving 0x1234.
    uint64_t Get(const std::vector<unsigned char>& b, size_t at, size_t width) const {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) {
            size_t idx = big ? at + i : at + width - 1 - i;
            v = (v << 8) | b[idx];
        }
        return v;
    }

private:
    int FFd;
    uint64_t FSize;
};

// name is an offset into the section name table.
struct TSection {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

// An entry without '=' or with an empty key is skipped, and a later duplicate key overwrites an
// earlier one. A final entry with no trailing NUL is still taken. "a=1\0b=\0" gives a→"1" and
// b→"".
bool ParseRecord(const std::vector<unsigned char>& data, std::map<std::string, std::string>& values) {
    size_t i = 0;
    while (i < data.size()) {
        size_t end = i;
        while (end < data.size() && data[end] != 0) ++end;
        std::string entry(reinterpret_cast<const char*>(data.data()) + i, end - i);
        auto eq = entry.find('=');
        if (eq != std::string::npos && eq > 0) values[entry.substr(0, eq)] = entry.substr(eq + 1);
        i = end + 1;
    }
    return true;
}

}  // namespace

bool ReadVersionRecord(std::string_view fileName, std::map<std::string, std::string>& values) {
    // Cleared first, so each false return leaves the map empty.
    values.clear();
    std::string name(fileName);
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    // Non-blocking, so that a FIFO given by mistake cannot hang us; only regular files count.
    TFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) return false;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    TElfReader r(fd.Get(), static_cast<uint64_t>(st.st_size));

    std::vector<unsigned char> hdr;
    if (!r.Read(0, 16, hdr)) return false;
    if (hdr[0] != 0x7f || hdr[1] != 'E' || hdr[2] != 'L' || hdr[3] != 'F') return false;
    if (hdr[4] != 1 && hdr[4] != 2) return false;
    if (hdr[5] != 1 && hdr[5] != 2) return false;
    r.is64 = hdr[4] == 2;
    r.big = hdr[5] == 2;
    if (!r.Read(0, r.is64 ? 64 : 52, hdr)) return false;

    uint64_t shoff = r.is64 ? r.Get(hdr, 40, 8) : r.Get(hdr, 32, 4);
    // Offset of e_shentsize; e_shnum and e_shstrndx follow it, 2 bytes each.
    size_t base = r.is64 ? 58 : 46;
    uint64_t shentsize = r.Get(hdr, base, 2);
    uint64_t shnum = r.Get(hdr, base + 2, 2);
    uint64_t shstrndx = r.Get(hdr, base + 4, 2);
    const uint64_t minEntry = r.is64 ? 64 : 40;
    // A smaller entry size would make decode read past the end of each entry.
    if (shoff == 0 || shentsize < minEntry) return false;

    auto decode = [&](const std::vector<unsigned char>& b, size_t at) {
        TSection s;
        s.name = static_cast<uint32_t>(r.Get(b, at, 4));
        s.type = static_cast<uint32_t>(r.Get(b, at + 4, 4));
        if (r.is64) {
            s.offset = r.Get(b, at + 24, 8);
            s.size = r.Get(b, at + 32, 8);
            s.link = static_cast<uint32_t>(r.Get(b, at + 40, 4));
        } else {
            s.offset = r.Get(b, at + 16, 4);
            s.size = r.Get(b, at + 20, 4);
            s.link = static_cast<uint32_t>(r.Get(b, at + 24, 4));
        }
        return s;
    };

    // Many sections: the real count and name-table index live in the first section header.
    if (shnum == 0 || shstrndx == kShnXindex) {
        std::vector<unsigned char> first;
        if (!r.Read(shoff, shentsize, first)) return false;
        TSection s0 = decode(first, 0);
        if (shnum == 0) shnum = s0.size;
        if (shstrndx == kShnXindex) shstrndx = s0.link;
    }
    // Divided rather than multiplied, so it cannot overflow. With 64-byte entries the limit is
    // 1,048,576 sections.
    if (shnum == 0 || shnum > kMaxSectionTable / shentsize || shstrndx >= shnum) return false;

    std::vector<unsigned char> table;
    if (!r.Read(shoff, shnum * shentsize, table)) return false;
    std::vector<TSection> sections;
    sections.reserve(shnum);
    for (uint64_t i = 0; i < shnum; ++i) sections.push_back(decode(table, i * shentsize));

    const TSection& names = sections[shstrndx];
    if (names.type == kShtNobits || names.size == 0 || names.size > kMaxNameTable) return false;
    std::vector<unsigned char> strtab;
    if (!r.Read(names.offset, names.size, strtab)) return false;

    const size_t wantLen = std::strlen(kSectionName);
    for (const auto& s : sections) {
        // The name plus its terminating NUL must fit, so the memcmp matches the exact name and not
        // a longer one that starts with it.
        if (s.name >= strtab.size() || strtab.size() - s.name < wantLen + 1) continue;
        if (std::memcmp(strtab.data() + s.name, kSectionName, wantLen + 1) != 0) continue;
        // Only the first section with this name is used. If it is NOBITS or oversized, the call
        // fails instead of searching on.
        if (s.type == kShtNobits || s.size > kMaxRecord) return false;
        std::vector<unsigned char> data;
        if (!r.Read(s.offset, s.size, data)) return false;
        return ParseRecord(data, values);
    }
    return false;
}
