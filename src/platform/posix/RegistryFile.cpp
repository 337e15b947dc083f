// The file store: the keys of one root key in a file of the text format of Windows .reg
// files, replaced whole and atomically on every change, watched with inotify on its folder.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Files.h"
#include "platform/RegistryStore.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace {

constexpr std::string_view RegFileHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view UTF16LEBOM{"\xFF\xFE", 2};

// ---------------------------------------------------------------------------------------
// Text encodings: the format keeps REG_EXPAND_SZ (and strings it cannot quote) as UTF-16LE
// bytes, and Windows writes whole files in UTF-16LE.

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point at s[i], advancing i; a byte that starts no valid sequence gives U+FFFD.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 1) {
        ++i;
        return c;
    }
    static constexpr uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (len != 0 && i + len <= s.size()) {
        uint32_t cp = c & (0x7Fu >> len);
        size_t k = 1;
        for (; k < len && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (k == len && cp >= Least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
            i += len;
            return cp;
        }
    }
    ++i;
    return 0xFFFD;
}

std::string Utf8ToUtf16LE(std::string_view s) {
    std::string out;
    auto unit = [&](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = NextCodePoint(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// False for an odd number of bytes or a lone surrogate.
bool Utf16LEToUtf8(std::string_view bytes, std::string& out) {
    if (bytes.size() % 2 != 0) return false;
    out.clear();
    auto unitAt = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return false;
            uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        AppendUtf8(out, u);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Value lines: "name"=<data> or @=<data>, with <data> one of "text", dword:<hex>,
// hex:<bytes> (REG_BINARY) and hex(<type>):<bytes>.

std::string QuoteRegText(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

// Reads a quoted text starting at s[pos] (the opening quote); pos ends after the closing one.
// Only \\ and \" are escapes: any other backslash stands for itself, as typed by hand.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"') return false;
    out.clear();
    for (size_t i = pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
        out += c;
    }
    return false;
}

// Whole-text hexadecimal number of 1 to `maxDigits` digits.
bool ParseHexNumber(std::string_view s, size_t maxDigits, uint32_t& value) {
    if (s.empty() || s.size() > maxDigits) return false;
    value = 0;
    for (char c : s) {
        int d = HexDigitValue(c);
        if (d < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// "aa,bb,0c": bytes of one or two hexadecimal digits separated by commas; may be empty.
bool ParseHexBytes(std::string_view s, std::string& out) {
    out.clear();
    std::string list = Trim(s);
    if (list.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = Trim(std::string_view(list).substr(start, comma - start));
        uint32_t byte;
        if (!ParseHexNumber(item, 2, byte)) return false;
        out += static_cast<char>(byte);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

std::string FormatHexBytes(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ',';
        out += LowerCase(IntToHex(static_cast<unsigned char>(bytes[i]), 2));
    }
    return out;
}

bool ParseValueData(std::string_view data, TRegValue& value) {
    if (!data.empty() && data.front() == '"') {
        size_t pos = 0;
        if (!ParseQuoted(data, pos, value.Data) || !Trim(data.substr(pos)).empty()) return false;
        value.Type = REG_SZ;
        return true;
    }
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) return false;
    std::string kind = LowerCase(Trim(data.substr(0, colon)));
    std::string_view rest = data.substr(colon + 1);
    if (kind == "dword") {
        uint32_t n;
        if (!ParseHexNumber(Trim(rest), 8, n)) return false;
        value.Type = REG_DWORD;
        value.Data.assign(4, '\0');
        for (size_t i = 0; i < 4; ++i) value.Data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        return true;
    }
    if (kind == "hex") {
        value.Type = REG_BINARY;
    } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
        if (!ParseHexNumber(std::string_view(kind).substr(4, kind.size() - 5), 8, value.Type)) return false;
    } else {
        return false;
    }
    std::string bytes;
    if (!ParseHexBytes(rest, bytes)) return false;
    if (value.Type == REG_SZ || value.Type == REG_EXPAND_SZ) {
        // UTF-16LE text, normally with its terminating zero (which is not part of the text).
        if (!Utf16LEToUtf8(bytes, value.Data)) return false;
        if (!value.Data.empty() && value.Data.back() == '\0') value.Data.pop_back();
        return true;
    }
    value.Data = std::move(bytes);
    return true;
}

bool ParseValueLine(std::string_view line, std::string& name, TRegValue& value) {
    size_t pos = 0;
    if (line.empty()) return false;
    if (line.front() == '@') {
        name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, pos, name)) {
        return false;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    return ParseValueData(Trim(line.substr(pos + 1)), value);
}

// Regedit wraps long hexadecimal data: such a value line ends with a backslash and goes on in
// the next line, which starts with a hexadecimal digit. Only hexadecimal data goes on, and
// only in such a line, so that a text typed with a backslash at its end never swallows the line
// after it. Blank lines between count for nothing, as everywhere else in the file: the file
// is written back without them.
bool GoesOnInNextLine(std::string_view line) {
    if (line.empty() || line.back() != '\\') return false;
    size_t pos = 0;
    std::string name;
    if (line.front() == '@')
        pos = 1;
    else if (!ParseQuoted(line, pos, name))
        return false;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    return StartsText("hex", TrimLeft(line.substr(pos + 1)));
}

std::string FormatValueLine(const std::string& name, const TRegValue& value) {
    std::string out = name.empty() ? "@=" : QuoteRegText(name) + "=";
    // A line break cannot stand in a quoted text; such text goes as UTF-16LE bytes.
    if (value.Type == REG_SZ && value.Data.find_first_of("\r\n") == std::string::npos)
        return out + QuoteRegText(value.Data);
    if (value.Type == REG_DWORD && value.Data.size() == 4) {
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value.Data[static_cast<size_t>(i)]);
        return out + "dword:" + LowerCase(IntToHex(n, 8));
    }
    std::string bytes = value.Data;
    if (value.Type == REG_SZ || value.Type == REG_EXPAND_SZ) bytes = Utf8ToUtf16LE(value.Data) + std::string(2, '\0');
    std::string kind = value.Type == REG_BINARY ? "hex" : "hex(" + LowerCase(IntToHex(value.Type, 1)) + ")";
    return out + kind + ":" + FormatHexBytes(bytes);
}

// ---------------------------------------------------------------------------------------
// The content of one file.

bool IsSubKeyPath(std::string_view path, std::string_view key) {
    if (key.empty()) return !path.empty();
    return path.size() > key.size() && path[key.size()] == '\\' && SameText(path.substr(0, key.size()), key);
}

// What a notification compares: whether the key exists, the names of its subkeys (its whole
// subtree when watched), and its values (those of the subtree too), names in lower case.
struct TKeySnapshot {
    bool Exists = false;
    std::set<std::string> SubKeys;
    std::map<std::string, TRegValue> Values;

    bool DiffersFrom(const TKeySnapshot& other, uint32_t filter) const {
        if (Exists != other.Exists) return true;
        if ((filter & REG_NOTIFY_CHANGE_NAME) && SubKeys != other.SubKeys) return true;
        return (filter & REG_NOTIFY_CHANGE_LAST_SET) && Values != other.Values;
    }
};

class TRegFileContent {
public:
    enum class TState { Missing, Read, Unreadable };

    explicit TRegFileContent(std::string RootName) : FRootName(std::move(RootName)) {}

    TState State() const { return FState; }
    const std::string& Error() const { return FError; }

    void Load(const std::string& fileName) {
        std::string bytes;
        try {
            bytes = ReadWholeFile(fileName, MaxRegFileBytes);
        } catch (const EFileError& e) {
            if (e.ErrorCode() == ENOENT) return;
            FState = TState::Unreadable;
            FError = e.Message();
            return;
        }
        LoadText(bytes, fileName);
    }

    void LoadText(std::string_view bytes, const std::string& fileName) {
        if (!Parse(bytes)) {
            *this = TRegFileContent(FRootName);
            FState = TState::Unreadable;
            FError = "\"" + fileName + "\" is not a registry file";
            return;
        }
        FState = TState::Read;
    }

    std::string Text() const {
        std::string out = std::string(RegFileHeader) + CRLF + CRLF;
        for (const std::string& line : FPreamble) out += line + CRLF;
        if (!FPreamble.empty()) out += CRLF;
        for (const TSection& s : FSections) {
            out += s.Ours ? "[" + FRootName + (s.Path.empty() ? "" : "\\" + s.Path) + "]" : s.Raw;
            out += CRLF;
            for (const TEntry& e : s.Entries) out += (e.IsValue ? FormatValueLine(e.Name, e.Value) : e.Raw) + CRLF;
            out += CRLF;
        }
        return out;
    }

    // A key exists when the file has its section or one of a subkey; the root key always.
    bool KeyExists(const std::string& path) const {
        if (path.empty()) return true;
        for (const TSection& s : FSections)
            if (s.Ours && (SameText(s.Path, path) || IsSubKeyPath(s.Path, path))) return true;
        return false;
    }

    const TRegValue* FindValue(const std::string& path, const std::string& name) const {
        const TEntry* e = FindEntry(path, name);
        return e ? &e->Value : nullptr;
    }

    void CreateKey(const std::string& path) {
        if (!KeyExists(path)) AddSection(path);
    }

    void SetValue(const std::string& path, const std::string& name, const TRegValue& value) {
        if (TEntry* e = const_cast<TEntry*>(FindEntry(path, name))) {
            e->Value = value;
            return;
        }
        TSection* s = LastSection(path);
        if (!s) {
            if (!KeyExists(path)) throw ERegistryException("the key does not exist");
            s = &AddSection(path);
        }
        TEntry e;
        e.IsValue = true;
        e.Name = name;
        e.Value = value;
        s->Entries.push_back(std::move(e));
    }

    TKeySnapshot Snapshot(const std::string& path, bool subtree) const {
        TKeySnapshot snap;
        snap.Exists = KeyExists(path);
        for (const TSection& s : FSections) {
            if (!s.Ours) continue;
            std::string relative;
            if (IsSubKeyPath(s.Path, path)) {
                relative = LowerCase(s.Path.substr(path.empty() ? 0 : path.size() + 1));
                if (!subtree) {
                    snap.SubKeys.insert(relative.substr(0, relative.find('\\')));
                    continue;
                }
                for (size_t at = relative.find('\\'); at != std::string::npos; at = relative.find('\\', at + 1))
                    snap.SubKeys.insert(relative.substr(0, at));
                snap.SubKeys.insert(relative);
            } else if (!SameText(s.Path, path)) {
                continue;
            }
            for (const TEntry& e : s.Entries)
                if (e.IsValue) snap.Values[relative + '\\' + LowerCase(e.Name)] = e.Value;
        }
        return snap;
    }

private:
    struct TEntry {
        bool IsValue = false;
        std::string Name;
        TRegValue Value;
        std::string Raw;  // a line kept as it was: a comment, or one that is no value
    };
    struct TSection {
        bool Ours = false;  // a key of this file's root key, else kept as it was
        std::string Path;
        std::string Raw;
        std::vector<TEntry> Entries;
    };

    // Every line keeps its place, so that what is written back reads as what was read: a key
    // in several sections has the values of all of them, and of a value given twice the later
    // counts, as an import of the file would leave them.
    bool Parse(std::string_view bytes) {
        std::string text;
        if (bytes.substr(0, UTF16LEBOM.size()) == UTF16LEBOM) {
            if (!Utf16LEToUtf8(bytes.substr(UTF16LEBOM.size()), text)) return false;
        } else {
            if (bytes.substr(0, UTF8BOM.size()) == UTF8BOM) bytes.remove_prefix(UTF8BOM.size());
            text = std::string(bytes);
        }
        std::vector<std::string> lines = SplitLines(text);
        size_t i = 0;
        while (i < lines.size() && Trim(lines[i]).empty()) ++i;
        if (i == lines.size()) return true;  // an empty file holds no keys
        if (Trim(lines[i]) != RegFileHeader) return false;
        TSection* section = nullptr;
        for (++i; i < lines.size(); ++i) {
            std::string line = Trim(lines[i]);
            if (line.empty()) continue;
            std::string raw = lines[i];
            while (GoesOnInNextLine(line)) {
                size_t next = i + 1;
                while (next < lines.size() && Trim(lines[next]).empty()) ++next;
                if (next == lines.size() || HexDigitValue(Trim(lines[next]).front()) < 0) break;
                line.pop_back();
                line += Trim(lines[next]);
                while (i < next) raw += CRLF + lines[++i];
            }
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                section = &SectionFor(line);
                continue;
            }
            if (!section) {
                FPreamble.push_back(std::move(raw));
                continue;
            }
            TEntry entry;
            if (section->Ours && ParseValueLine(line, entry.Name, entry.Value)) {
                entry.IsValue = true;
            } else {
                entry.IsValue = false;
                entry.Raw = std::move(raw);
            }
            section->Entries.push_back(std::move(entry));
        }
        return true;
    }

    TSection& SectionFor(const std::string& line) {
        std::string_view inner = std::string_view(line).substr(1, line.size() - 2);
        bool ours = inner.size() >= FRootName.size() && SameText(inner.substr(0, FRootName.size()), FRootName) &&
                    (inner.size() == FRootName.size() || inner[FRootName.size()] == '\\');
        if (ours) return AddSection(NormalizeRegKeyPath(inner.substr(FRootName.size())));
        TSection s;
        s.Raw = line;
        FSections.push_back(std::move(s));
        return FSections.back();
    }

    TSection& AddSection(const std::string& path) {
        TSection s;
        s.Ours = true;
        s.Path = path;
        FSections.push_back(std::move(s));
        return FSections.back();
    }

    TSection* LastSection(const std::string& path) {
        TSection* last = nullptr;
        for (TSection& s : FSections)
            if (s.Ours && SameText(s.Path, path)) last = &s;
        return last;
    }

    // The value's last line in all the key's sections.
    const TEntry* FindEntry(const std::string& path, const std::string& name) const {
        const TEntry* last = nullptr;
        for (const TSection& s : FSections)
            if (s.Ours && SameText(s.Path, path))
                for (const TEntry& e : s.Entries)
                    if (e.IsValue && SameText(e.Name, name)) last = &e;
        return last;
    }

    std::string FRootName;
    TState FState = TState::Missing;
    std::string FError;
    std::vector<std::string> FPreamble;  // lines between the header and the first key
    std::vector<TSection> FSections;
};

// Changes of this process are made one at a time, so that two threads never both read the
// file and each write back only its own change.
std::mutex& FileStoreWriteLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// ---------------------------------------------------------------------------------------
// Notification: a thread per armed notification waits for inotify events of the folder. An
// atomic replacement of the file arrives as IN_MOVED_TO, a write in place as IN_CLOSE_WRITE
// (never earlier, so the file is read complete); a watch on the file itself would die at the
// first replacement. The event is set only when the watched key really differs from what it
// was when the notification was armed, so a write seen late that was already there then
// (the key's own owner's, say) does not count as a change.

class TRegFileWatchThread : public TThread {
public:
    TRegFileWatchThread(std::string RootName, std::string FileName, std::string Path, bool WatchSubtree,
                        uint32_t Filter, TEvent& Event, int InotifyFd, int StopFd, TKeySnapshot Snapshot)
        : TThread(true),
          FRootName(std::move(RootName)),
          FFileName(std::move(FileName)),
          FBaseName(ExtractFileName(FFileName)),
          FPath(std::move(Path)),
          FWatchSubtree(WatchSubtree),
          FFilter(Filter),
          FEvent(Event),
          FInotifyFd(InotifyFd),
          FStopFd(StopFd),
          FSnapshot(std::move(Snapshot)) {}

    ~TRegFileWatchThread() override {
        if (ThreadID() != 0) {
            uint64_t one = 1;
            while (::write(FStopFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            WaitFor();
        }
        ::close(FInotifyFd);
        ::close(FStopFd);
    }

protected:
    void Execute() override {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{FStopFd, POLLIN, 0}, {FInotifyFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            bool look = false;
            bool watchGone = false;
            for (;;) {
                ssize_t n = ::read(FInotifyFd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) break;
                if (n <= 0) return;
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) watchGone = true;
                    if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && FBaseName == e->name)) look = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (look || watchGone) {
                TRegFileContent content(FRootName);
                content.Load(FFileName);
                if (content.Snapshot(FPath, FWatchSubtree).DiffersFrom(FSnapshot, FFilter)) {
                    FEvent.SetEvent();
                    return;
                }
            }
            if (watchGone) return;  // the folder went: nothing is left to watch
        }
    }

private:
    const std::string FRootName;
    const std::string FFileName;
    const std::string FBaseName;
    const std::string FPath;
    const bool FWatchSubtree;
    const uint32_t FFilter;
    TEvent& FEvent;
    const int FInotifyFd;
    const int FStopFd;
    const TKeySnapshot FSnapshot;
};

class TRegFileWatch : public TRegNotification {
public:
    explicit TRegFileWatch(std::unique_ptr<TRegFileWatchThread> Thread) : FThread(std::move(Thread)) {}

private:
    std::unique_ptr<TRegFileWatchThread> FThread;
};

class TRegFileStore : public TRegStore {
public:
    TRegFileStore(std::string RootName, std::string FileName)
        : FRootName(std::move(RootName)), FFileName(std::move(FileName)) {}

    // A file that is there but cannot be read says nothing about its keys: that is an error,
    // not a missing key.
    bool KeyExists(const std::string& Path) override {
        TRegFileContent content = Load();
        if (content.KeyExists(Path)) return true;  // the root key always
        if (content.State() == TRegFileContent::TState::Unreadable) throw ERegistryException(content.Error());
        return false;
    }

    void CreateKey(const std::string& Path) override {
        Change([&](TRegFileContent& content) { content.CreateKey(Path); });
    }

    bool ReadValue(const std::string& Path, const std::string& Name, TRegValue& Value) override {
        TRegFileContent content = Load();
        const TRegValue* found = content.FindValue(Path, Name);
        if (!found) return false;
        Value = *found;
        return true;
    }

    void WriteValue(const std::string& Path, const std::string& Name, const TRegValue& Value) override {
        if (Value.Type == REG_DWORD && Value.Data.size() != 4)
            throw ERegistryException("a REG_DWORD value has 4 bytes");
        Change([&](TRegFileContent& content) { content.SetValue(Path, Name, Value); });
    }

    std::unique_ptr<TRegNotification> Notify(const std::string& Path, bool WatchSubtree, uint32_t Filter, TEvent& Event,
                                             int& Error) override {
        std::string folder = ExtractFileDir(FFileName);
        // The root key exists before its file does; its folder is made so it can be watched.
        if (!ForceDirectories(folder)) {
            Error = errno != 0 ? errno : ENOENT;
            return nullptr;
        }
        int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0) {
            Error = errno;
            return nullptr;
        }
        const uint32_t mask =
            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        int stopFd = -1;
        if (::inotify_add_watch(inotifyFd, folder.c_str(), mask) < 0 ||
            (stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
            Error = errno;
            ::close(inotifyFd);
            return nullptr;
        }
        // The watch is in place before the key is looked at, so no change falls between.
        auto thread = std::make_unique<TRegFileWatchThread>(FRootName, FFileName, Path, WatchSubtree, Filter, Event,
                                                            inotifyFd, stopFd, Load().Snapshot(Path, WatchSubtree));
        try {
            thread->Start();
        } catch (const EOSError& e) {
            Error = e.ErrorCode();
            return nullptr;
        }
        return std::make_unique<TRegFileWatch>(std::move(thread));
    }

private:
    TRegFileContent Load() const {
        TRegFileContent content(FRootName);
        content.Load(FFileName);
        return content;
    }

    // Reads the file afresh, changes it and replaces it. A file that is there but cannot be
    // read (or is no registry file) is never replaced: it may be someone's hand-made work.
    void Change(const std::function<void(TRegFileContent&)>& change) {
        std::lock_guard<std::mutex> hold(FileStoreWriteLock());
        TRegFileContent content = Load();
        if (content.State() == TRegFileContent::TState::Unreadable)
            throw ERegistryException(content.Error() + "; the file is left as it is");
        change(content);
        if (!ForceDirectories(ExtractFileDir(FFileName)))
            throw ERegistryException("Cannot create the folder of \"" + FFileName + "\"");
        try {
            WriteFileAtomic(FFileName, content.Text());
        } catch (const EFileError& e) {
            throw ERegistryException(e.Message());
        }
    }

    const std::string FRootName;
    const std::string FFileName;
};

}  // namespace

bool RegFileKeyChanged(std::string_view Before, std::string_view After, const std::string& RootName,
                       const std::string& Path, bool WatchSubtree, uint32_t Filter) {
    TRegFileContent before(RootName), after(RootName);
    before.LoadText(Before, "before");
    after.LoadText(After, "after");
    return after.Snapshot(Path, WatchSubtree).DiffersFrom(before.Snapshot(Path, WatchSubtree), Filter);
}

std::string RegFileRewrite(std::string_view Bytes, const std::string& RootName, bool& Readable) {
    TRegFileContent content(RootName);
    content.LoadText(Bytes, "bytes");
    Readable = content.State() != TRegFileContent::TState::Unreadable;
    return Readable ? content.Text() : std::string();
}

std::shared_ptr<TRegStore> NewRegFileStore(const std::string& RootName, const std::string& FileName) {
    return std::make_shared<TRegFileStore>(RootName, FileName);
}
