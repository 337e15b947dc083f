/*
 * Case-insensitive comparison and search, trimming, checked integer parsing, printf-style
 * formatting and line splitting over byte strings, plus the TStringList members built on them.
 * Case folding and blank tests look at ASCII bytes only, so any byte of 128 or more (UTF-8
 * included) passes through unchanged and never matches another letter. TStringList keeps its items
 * in FItems and reads "name=value" lines by splitting at the first '='. Text and SetText
 * round-trip through SplitLines, while DelimitedText and SetDelimitedText round-trip through
 * quoting with FQuoteChar and FDelimiter.
 */
#include "platform/Strings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// A blank is any byte from 0 to 32, so tabs, CR, LF and other control bytes count as well as the
// space.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = UpperChar(c);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = LowerChar(c);
    return r;
}

// Compares bytes after upper-casing, as unsigned values; when one string is a prefix of the other
// the shorter sorts first. Example: "a" against "_" compares 'A' (0x41) with 0x5F and gives -1.
int CompareText(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(UpperChar(a[i]));
        unsigned char y = static_cast<unsigned char>(UpperChar(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// The length test comes first, so strings of different sizes are never scanned.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

std::string TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) --n;
    return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n && IsBlank(s[i])) ++i;
    while (n > i && IsBlank(s[n - 1])) --n;
    return std::string(s.substr(i, n - i));
}

bool StartsText(std::string_view prefix, std::string_view s) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

size_t FindText(std::string_view s, std::string_view sub, size_t from) {
    // An empty sub matches at `from` itself, as long as `from` does not lie past the end of s.
    if (sub.empty()) return from <= s.size() ? from : std::string_view::npos;
    if (s.size() < sub.size()) return std::string_view::npos;
    for (size_t i = from; i + sub.size() <= s.size(); ++i) {
        if (SameText(s.substr(i, sub.size()), sub)) return i;
    }
    return std::string_view::npos;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each control byte and DEL becomes "\x" plus two upper-case hex digits, e.g. LF gives "\x0A";
// every other byte is copied as it is.
std::string EscapeControlChars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            out += "\\x" + IntToHex(c, 2);
        else
            out += ch;
    }
    return out;
}

std::string IntToHex(uint64_t value, int digits) {
    char buf[32];
    // digits is clamped to 0..16, since 16 hex digits hold any 64-bit value and the 32-byte buffer
    // always fits them.
    std::snprintf(buf, sizeof buf, "%0*llX", digits < 0 ? 0 : (digits > 16 ? 16 : digits),
                  static_cast<unsigned long long>(value));
    return buf;
}

// Accepts an optional sign and then decimal digits only, with no blanks. A lone sign or an empty
// string fails, and a failure leaves value untouched.
bool TryStrToInt64(std::string_view s, int64_t& value) {
    if (s.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return false;
    uint64_t acc = 0;
    // A negative number may reach one more than the int64 maximum, so "-9223372036854775808" still
    // parses.
    const uint64_t limit =
        negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests acc*10+d <= limit without overflowing. Example with positive limit
        // 9223372036854775807 and acc 922337203685477580: d=7 gives (limit-7)/10 = acc and is
        // accepted, while d=8 gives one less than acc and is rejected.
        if (acc > (limit - d) / 10) return false;
        acc = acc * 10 + d;
    }
    // The unsigned 0 - acc wraps to the two's-complement bit pattern, so an acc of 2^63 yields the
    // int64 minimum.
    value = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

bool TryStrToInt(std::string_view s, int& value) {
    int64_t v = 0;
    if (!TryStrToInt64(s, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    value = static_cast<int>(v);
    return true;
}

int StrToIntDef(std::string_view s, int def) {
    int v = 0;
    return TryStrToInt(s, v) ? v : def;
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, and it uses a copy because it consumes the va_list that the
    // second pass still needs.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    // A failed format (negative n) and an empty result both give "".
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // The size is passed as out.size()+1 so that vsnprintf's closing NUL lands in the string's
        // own terminator slot.
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

// CR LF, a lone CR and a lone LF each end a line. A terminator at the very end adds no empty line:
// "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // The search resumes past the inserted text, so a `to` that contains `from` is not
        // replaced again.
        pos += to.size();
    }
    return s;
}

// ---- TStringList ----

int TStringList::Add(std::string s) {
    FItems.push_back(std::move(s));
    return Count() - 1;
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count()) throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    FItems.erase(FItems.begin() + index);
}

int TStringList::IndexOf(std::string_view s) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(FItems[static_cast<size_t>(i)], s)) return i;
    return -1;
}

std::string TStringList::Names(int index) const {
    const std::string& line = (*this)[index];
    auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
    const std::string& line = (*this)[index];
    auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

// Finds the first line whose name before '=' matches case-insensitively; a line without '=' never
// matches.
int TStringList::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& line = FItems[static_cast<size_t>(i)];
        auto eq = line.find('=');
        if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) return i;
    }
    return -1;
}

std::string TStringList::Values(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
    int i = IndexOfName(name);
    // An empty value removes the entry, so a name can never be stored with an empty value.
    if (value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    std::string line = std::string(name) + "=" + std::string(value);
    if (i < 0)
        Add(std::move(line));
    else
        FItems[static_cast<size_t>(i)] = std::move(line);
}

// Every item, the last one included, is followed by CRLF; SetText reads this back without an extra
// empty item.
std::string TStringList::Text() const {
    std::string out;
    for (const auto& s : FItems) {
        out += s;
        out += CRLF;
    }
    return out;
}

void TStringList::SetText(std::string_view text) { FItems = SplitLines(text); }

std::string TStringList::DelimitedText() const {
    // A single empty item is written as two quote characters, so that it parses back as one empty
    // entry rather than none.
    if (FItems.size() == 1 && FItems[0].empty()) return std::string(2, FQuoteChar);
    std::string out;
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (i) out += FDelimiter;
        const std::string& s = FItems[i];
        bool quote = false;
        for (char c : s) {
            // An item is quoted when it holds a blank, the quote character or the delimiter; quote
            // characters inside it are doubled.
            if (IsBlank(c) || c == FQuoteChar || c == FDelimiter) {
                quote = true;
                break;
            }
        }
        if (!quote) {
            out += s;
            continue;
        }
        out += FQuoteChar;
        for (char c : s) {
            out += c;
            if (c == FQuoteChar) out += c;
        }
        out += FQuoteChar;
    }
    return out;
}

// Blanks around items are skipped. An unquoted item ends at a blank or at the delimiter, so "a b"
// gives two items even without a delimiter.
void TStringList::SetDelimitedText(std::string_view text) {
    FItems.clear();
    size_t i = 0, n = text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(text[i])) ++i;
    };
    skipBlanks();
    while (i < n) {
        std::string item;
        if (text[i] == FQuoteChar) {
            ++i;
            while (i < n) {
                if (text[i] == FQuoteChar) {
                    if (i + 1 < n && text[i + 1] == FQuoteChar) {
                        item += FQuoteChar;
                        i += 2;
                        continue;
                    }
                    // A quote that is never closed takes the rest of the text into the item.
                    ++i;  // closing quote
                    break;
                }
                item += text[i++];
            }
        } else {
            while (i < n && !IsBlank(text[i]) && text[i] != FDelimiter) item += text[i++];
        }
        FItems.push_back(std::move(item));
        skipBlanks();
        if (i < n && text[i] == FDelimiter) {
            ++i;
            skipBlanks();
            // A delimiter at the very end stands for a final empty entry.
            if (i >= n) FItems.emplace_back();
        }
    }
}
