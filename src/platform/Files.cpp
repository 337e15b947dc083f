/*
 * Path helpers that accept both '/' and '\' as delimiters and mostly rely on LastDelimiter's
 * search from the end, plus a size-capped whole-file reader and a random name suffix.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

// Each delimiter becomes PathDelim and a run of them collapses to one, so "a//b\c" becomes a, b
// and c joined by single PathDelim characters.
std::string NormalizePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (IsPathDelimiter(c)) {
            if (!out.empty() && out.back() == PathDelim) continue;
            out += PathDelim;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {
size_t LastDelimiter(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i)
        if (IsPathDelimiter(s[i - 1])) return i - 1;
    return std::string_view::npos;
}

std::string Native(std::string_view path) { return NormalizePath(path); }
}  // namespace

std::string ExtractFilePath(std::string_view fileName) {
    size_t p = LastDelimiter(fileName);
    // The trailing delimiter is kept: "dir/a.txt" gives "dir/"; a name with no delimiter gives "".
    return p == std::string_view::npos ? std::string() : std::string(fileName.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view fileName) {
    size_t p = LastDelimiter(fileName);
    if (p == std::string_view::npos) return {};
    // A file at the root keeps its delimiter: "/a" gives "/", not "".
    if (p == 0) return std::string(fileName.substr(0, 1));
    return std::string(fileName.substr(0, p));
}

std::string ExtractFileName(std::string_view fileName) {
    size_t p = LastDelimiter(fileName);
    return std::string(p == std::string_view::npos ? fileName : fileName.substr(p + 1));
}

std::string ExtractFileExt(std::string_view fileName) {
    std::string name = ExtractFileName(fileName);
    size_t dot = name.rfind('.');
    // Only the name is searched, so a dot in a folder never counts; "a.tar.gz" gives ".gz",
    // including the dot.
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ExtractFileBaseName(std::string_view fileName) {
    std::string name = ExtractFileName(fileName);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ChangeFileExt(std::string_view fileName, std::string_view ext) {
    std::string folder = ExtractFilePath(fileName);
    // ext is appended as given, so it carries its own dot: ("dir/a.txt", ".log") gives
    // "dir/a.log".
    return folder + ExtractFileBaseName(fileName) + std::string(ext);
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string s(path);
    if (s.empty() || !IsPathDelimiter(s.back())) s += PathDelim;
    return s;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string s(path);
    while (s.size() > 1 && IsPathDelimiter(s.back())) s.pop_back();
    return s;
}

std::string ReadWholeFile(std::string_view fileName) { return ReadWholeFile(fileName, SIZE_MAX); }

std::string ReadWholeFile(std::string_view fileName, size_t maxBytes) {
    TFileStream f(fileName, TFileStream::Mode::OpenRead);
    std::string out;
    char buf[65536];
    for (;;) {
        // One byte beyond the limit is enough to know the file is too long.
        size_t room = maxBytes - out.size();
        // With maxBytes 10 and an 11-byte file, room is 10, up to 11 bytes are requested and the
        // 11th raises the error; for exactly 10 bytes, the next pass asks for one byte and ends
        // when Read gives 0.
        size_t n = f.Read(buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n == 0) break;
        if (n > room)
            throw EFileError(FileTooLongError(),
                             "File \"" + Native(fileName) + "\" is longer than " + std::to_string(maxBytes) + " bytes");
        out.append(buf, n);
    }
    return out;
}

std::string RandomNameSuffix() {
    static constexpr char Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    // The upper bound leaves out the string's terminating NUL, so there are 62 choices per
    // character; the engine is seeded once per thread.
    std::uniform_int_distribution<size_t> pick(0, sizeof Chars - 2);
    std::string s(6, ' ');
    for (char& c : s) c = Chars[pick(random)];
    return s;
}
