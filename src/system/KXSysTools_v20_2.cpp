/*
 * Expands %name% path variables, reports facts about the running program, its modules and the
 * operating system through platform calls, and turns numbers, variants and open-array values into
 * log text. ExpandPathVars hands each name between two percent signs to ResolveConfigVar. Any name
 * that ResolveConfigVar does not handle itself falls through to ExpandEnvironment.
 * GeneralFloatText and CurrencyToText do the number formatting for both ValueToText and
 * VariantToText. PosText and ExtractBetween count positions from 1, and ExtractBetween finds both
 * of its marks through PosText.
 */
#include "system/KXSysTools_v20_2.h"

#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "platform/DynLib.h"
#include "platform/Environment.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"

namespace {

// The index of each name is the TConfigVarParam value of the same name. ResolveConfigVar switches
// on the index it finds here, so this order must follow the enum's order.
const char* const kConfigVarNames[] = {
    "cvpPID",         "cvpDate",        "cvpTime",      "cvpDateTime", "cvpExeName", "cvpMachineName", "cvpLibName",
    "cvpFullExeName", "cvpFullLibName", "cvpDocuments", "cvpLibrary",  "cvpPublic",  "cvpDownloads",
};
// Derived from the table, so the range check in ConfigVarParamName and the search loop in
// ResolveConfigVar always cover exactly these names.
constexpr int kConfigVarCount = static_cast<int>(sizeof kConfigVarNames / sizeof kConfigVarNames[0]);

// An empty option, as in %Date%, uses the default pattern; %Date|yyyy% formats with "yyyy"
// instead.
std::string FormattedNow(std::string_view option, const char* defaultPattern) {
    return FormatDateTime(option.empty() ? std::string_view(defaultPattern) : option, Now());
}

// The full path, or its folder when the option asks for it ("Dir", any case); a fourth
// character that is a path delimiter keeps the trailing delimiter.
std::string PathWithOption(const std::string& path, std::string_view option) {
    // Any option that is not "Dir" (or "Dir" followed by more characters) returns the path
    // unchanged.
    if (option.size() < 3 || !StartsText("Dir", option)) return path;
    if (option.size() >= 4 && IsPathDelimiter(option[3])) return ExtractFilePath(path);
    return ExtractFileDir(path);
}

// Formats with `precision` significant digits in the general format: fixed notation while
// the value has at most `precision` integer digits and is not below 0.00001, scientific
// ("1.5E20", "1E-6") otherwise; no trailing zeros. The decimal separator is always '.', so
// log texts do not depend on the user's locale.
std::string GeneralFloatText(double value, int precision) {
    // NaN and infinity are handled before snprintf because their printed forms contain no 'e' for
    // the parsing below to find. Zero, negative zero included, gives "0".
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // The C library's scientific form, correctly rounded. Its decimal separator is the
    // locale's and is dropped with the digits' point below. (std::to_chars with a precision
    // would bring tables of about 170 KB into the Windows program.)
    char buf[64];
    // Asking for precision - 1 digits after the point gives precision significant digits. The
    // exponent is read only after this rounding, so a value that rounds up to the next power of
    // ten is placed by the rounded exponent.
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
    std::string s(buf);
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.erase(0, 1);
    }
    auto e = s.find('e');
    // The exponent text carries a sign, as in "+03" or "-06", and atoi reads both forms.
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits;
    // Only digits are kept, which drops the locale's separator. For example, 1234.5 at precision
    // 15 prints as "1.23450000000000e+03", and trimming leaves the digits "12345" with exponent 3.
    for (size_t i = 0; i < e; ++i) {
        if (s[i] >= '0' && s[i] <= '9') digits += s[i];
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // With precision 15, 1.5e20 has exponent 20 and becomes "1.5E20", and 0.0000012 has exponent
    // -6 and becomes "1.2E-6". Exponents from -5 up to precision - 1 are written in fixed
    // notation.
    if (exponent >= precision || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "E" + std::to_string(exponent);
    } else if (exponent >= 0) {
        // The digits "12345" with exponent 3 give 4 integer digits, so the result is "1234.5". The
        // digits "15" with exponent 3 are padded with zeros to "1500".
        size_t intDigits = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intDigits) {
            out += digits + std::string(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
        }
    } else {
        // 0.00012 has exponent -4, so three zeros follow "0." and then the digits: "0.00012".
        out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
}

std::string UnsignedText(uint64_t v) { return std::to_string(v); }

const char* VarTypeName(uint16_t type) {
    switch (type) {
        case varEmpty: return "varEmpty";
        case varNull: return "varNull";
        case varSmallint: return "varSmallint";
        case varInteger: return "varInteger";
        case varSingle: return "varSingle";
        case varDouble: return "varDouble";
        case varCurrency: return "varCurrency";
        case varDate: return "varDate";
        case varOleStr: return "varOleStr";
        case varDispatch: return "varDispatch";
        case varError: return "varError";
        case varBoolean: return "varBoolean";
        case varVariant: return "varVariant";
        case varUnknown: return "varUnknown";
        case varShortInt: return "varShortInt";
        case varByte: return "varByte";
        case varWord: return "varWord";
        case varLongWord: return "varLongWord";
        case varInt64: return "varInt64";
        case varUInt64: return "varUInt64";
        case varString: return "varString";
        case varUString: return "varUString";
        default: return nullptr;
    }
}

std::string VarTypeText(uint16_t type) {
    if (const char* name = VarTypeName(type)) return name;
    // An exact name is tried first; otherwise the array flag is taken off and the element type is
    // named. For example, varArray with varInteger gives "varArray of varInteger".
    if (type & varArray) {
        const char* element = VarTypeName(static_cast<uint16_t>(type & ~varArray));
        return std::string("varArray of ") + (element ? element : "unknown type");
    }
    return "unknown type";
}

}  // namespace

// An enum value outside the table gives an empty text rather than reading past the array.
const char* ConfigVarParamName(TConfigVarParam p) {
    int i = static_cast<int>(p);
    return i >= 0 && i < kConfigVarCount ? kConfigVarNames[i] : "";
}

// ---- path variables ---------------------------------------------------------------------

std::string ExpandPathVars(std::string_view text) {
    // Each '%' toggles between copying text and collecting a name, and the name is resolved at the
    // closing '%'. "log_%PID%.txt" becomes "log_" followed by the process ID and ".txt". "%%"
    // resolves an empty name, which comes back as "%%" through ExpandEnvironment.
    std::string result;
    std::string name;
    bool open = false;
    for (char c : text) {
        if (c == '%') {
            if (open) result += ResolveConfigVar(name);
            name.clear();
            open = !open;
        } else if (open) {
            name += c;
        } else {
            result += c;
        }
    }
    // An unclosed name is put back as written, so "a%b" stays "a%b".
    if (open) result += "%" + name;
    return result;
}

std::string ResolveConfigVar(std::string_view name) {
    std::string_view variable = name, option;
    // Only the first bar splits the name, so the option itself may contain further bars.
    auto bar = name.find('|');
    if (bar != std::string_view::npos) {
        variable = name.substr(0, bar);
        option = name.substr(bar + 1);
    }
    int which = -1;
    for (int i = 0; i < kConfigVarCount; ++i) {
        // Skipping the three-character "cvp" prefix lets %Date% match cvpDate. SameText is the
        // same comparison as "any case" in PathWithOption.
        if (SameText(kConfigVarNames[i] + 3, variable)) {
            which = i;
            break;
        }
    }
    // Documents, Library, Public and Downloads have no case here. Like unknown names, they are
    // looked up as environment variables with their option dropped, and an unset variable comes
    // back as "%name%" unchanged.
    switch (which) {
        case cvpPID: return UnsignedText(CurrentProcessID());
        case cvpDate: return FormattedNow(option, "yyyymmdd");
        case cvpTime: return FormattedNow(option, "hhnnss");
        case cvpDateTime: return FormattedNow(option, "yyyymmdd_hhnnss");
        case cvpExeName: return ExtractFileBaseName(ExeFileName());
        case cvpMachineName: return ComputerName();
        case cvpLibName: return ExtractFileBaseName(ModuleFileName());
        case cvpFullExeName: return PathWithOption(ExeFileName(), option);
        case cvpFullLibName: return PathWithOption(ModuleFileName(), option);
        default: return ExpandEnvironment("%" + std::string(variable) + "%");
    }
}

std::string ExpandEnvironment(std::string_view text) {
    // Anything after an embedded NUL is ignored.
    auto zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            result += text[i++];
            continue;
        }
        // With b unset, "a%b%PATH%" keeps "%b" and then expands %PATH% from its second '%'. An
        // empty name, "%%", is kept as written in the same way.
        auto close = text.find('%', i + 1);
        // A '%' with no closing partner is copied with the rest of the text.
        if (close == std::string_view::npos) {
            result.append(text.substr(i));
            break;
        }
        std::string value;
        if (close > i + 1 && GetEnvVar(text.substr(i + 1, close - i - 1), value)) {
            result += value;
            i = close + 1;
        } else {
            // Left as written; its closing "%" may open the next name.
            result.append(text.substr(i, close - i));
            i = close;
        }
    }
    return result;
}

// ---- modules and machine ----------------------------------------------------------------

std::string ExeFileName() { return ProgramFileName(); }

std::string ModuleFileName() { return ThisModuleFileName(); }

std::string ModulePath(uintptr_t handle) { return Trim(LoadedModulePath(handle)); }

std::string ModuleFileNameByName(std::string_view name) { return Trim(LoadedModulePathByName(name)); }

uintptr_t MainModuleHandle() { return ProgramModuleHandle(); }

std::string ComputerName() { return HostComputerName(); }

bool IsWindows64() {
    // Only a 32-bit process on a 64-bit system gives true; a 64-bit process gives false.
    TOSInfo info = GetOSInfo();
    return info.os64 && !info.process64;
}

std::string WindowsVersionText(int major, int minor, int build, std::string_view servicePack) {
    std::string text;
    // The name is chosen from the major and minor numbers. For example, (6, 1, 7601, "Service Pack
    // 1") gives "Windows 7 Build 7601 (Service Pack 1)".
    if (major == 5) {
        if (minor == 0)
            text = "Windows 2000";
        else if (minor == 1)
            text = "Windows XP";
        else if (minor == 2)
            text = "Windows XP64";
    } else if (major == 6) {
        if (minor == 0)
            text = "Vista";
        else if (minor == 1)
            text = "Windows 7";
        else if (minor == 2)
            text = "Windows 8";
        else if (minor == 3)
            text = "Windows 8.1";
    } else if (major == 10) {
        text = "Windows 10";
    } else {
        // Any other major number is written as numbers, so (11, 0, ...) starts with "11.0".
        text = Format("%d.%d", major, minor);
    }
    text += " Build " + std::to_string(build);
    if (!servicePack.empty()) text += " (" + std::string(servicePack) + ")";
    return text;
}

std::string OSVersionText() {
    TOSInfo info = GetOSInfo();
    // Without a kernel release, only the distribution text is returned.
    if (info.kernelRelease.empty()) return info.distribution;
    return info.distribution + " Kernel " + info.kernelRelease;
}

std::string OSDescription() {
    // The bitness of the operating system itself: a 64-bit program on a 64-bit system is
    // described as 64-bit, not only a 32-bit one.
    return Format("%s %d-bit", OSVersionText().c_str(), GetOSInfo().os64 ? 64 : 32);
}

std::string GetFileVersion(std::string_view fileName) {
    std::map<std::string, std::string> values;
    if (!ReadVersionRecord(NormalizePath(fileName), values)) return "0.0.0.0";
    auto it = values.find("FileVersion");
    return it == values.end() ? std::string() : it->second;
}

std::string FindInSearchPath(std::string_view fileName) { return DynLibFindInSearchPath(fileName); }

// ---- files --------------------------------------------------------------------------------

TDateTime FileDate(std::string_view fileName) {
    TDateTime result = 0;
    // The MissingFileDate sentinel is returned whenever FileAgeLocal fails, not only when the file
    // is absent.
    return FileAgeLocal(fileName, result) ? result : MissingFileDate;
}

bool IsFileEmpty(std::string_view fileName) {
    // A missing file counts as empty. Open errors other than "not found" are rethrown below.
    if (!FileExists(fileName)) return true;
    std::unique_ptr<TFileStream> opened;
    try {
        opened = std::make_unique<TFileStream>(fileName, TFileStream::Mode::OpenRead);
    } catch (const EFileError& e) {
        // Gone between the look and the open: as empty as a file that never was.
        if (IsNotFoundError(e.ErrorCode())) return true;
        throw;
    }
    TFileStream& stream = *opened;
    unsigned char head[4];
    size_t got = 0;
    // Read may return fewer bytes than asked for, so the loop runs until four bytes are read or
    // the end of the file is reached.
    while (got < sizeof head) {
        size_t n = stream.Read(head + got, sizeof head - got);
        if (n == 0) break;
        got += n;
    }
    if (got == 0) return true;
    // Besides a zero-length file, only a file holding exactly the bytes of UTF8BOM counts as
    // empty. Reading one byte more than the BOM is what tells such a file apart from one with
    // content after it.
    return got == UTF8BOM.size() && std::memcmp(head, UTF8BOM.data(), UTF8BOM.size()) == 0;
}

std::string ReadFileText(std::string_view fileName) {
    // A blank name or a missing file gives an empty text without any attempt to read.
    if (Trim(fileName).empty() || !FileExists(fileName)) return {};
    return ReadWholeFile(fileName);
}

void AppendLineToFile(std::string_view fileName, std::string_view text) {
    std::string dir = ExtractFileDir(NormalizePath(fileName));
    // The folder is created first, so the append does not fail on a new log path.
    if (!dir.empty()) ForceDirectories(dir);
    std::string line(text);
    line += CRLF;
    // One write, so that lines of several writers never interleave.
    AppendToFile(fileName, line);
}

std::string UniqueFileName(std::string_view fileName) {
    // A folder of that name blocks the file as well as a file does.
    auto taken = [](const std::string& name) { return FileExists(name) || DirectoryExists(name); };
    std::string name(fileName);
    if (!taken(name)) return name;
    // The counter goes before the extension: if "log.txt" is taken, "log_1.txt" is tried, then
    // "log_2.txt", and the first free name is returned.
    std::string stem = ExtractFilePath(name) + ExtractFileBaseName(name);
    std::string ext = ExtractFileExt(name);
    for (uint64_t n = 1;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!taken(candidate)) return candidate;
    }
}

std::string IniReadString(std::string_view fileName, std::string_view section, std::string_view key,
                          std::string_view def) {
    // The whole file is loaded on every call, so reading many keys this way reads the file once
    // per key.
    TMemIniFile ini{std::string(fileName)};
    return ini.ReadString(section, key, def);
}

// ---- text ---------------------------------------------------------------------------------

std::string BoolText(bool value) { return value ? "TRUE" : "FALSE"; }

int PosText(std::string_view sub, std::string_view text, int from) {
    // An empty sub never matches.
    if (sub.empty()) return 0;
    if (from < 1) from = 1;
    const size_t start = static_cast<size_t>(from) - 1;
    // A start beyond the text, or too little text left for sub, gives 0. For example, PosText("b",
    // "abc", 2) searches from index 1 and returns 2.
    if (start > text.size() || text.size() - start < sub.size()) return 0;
    size_t found = FindText(text, sub, start);
    return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

std::string CutFirst(std::string& text, std::string_view separator) {
    // An empty or absent separator hands back the whole text and empties it. For "a,b,c" with ",",
    // the result is "a" and text becomes "b,c".
    auto p = separator.empty() ? std::string::npos : text.find(separator);
    if (p == std::string::npos) {
        std::string all = std::move(text);
        text.clear();
        return all;
    }
    std::string head = text.substr(0, p);
    text.erase(0, p + separator.size());
    return head;
}

TExtractResult ExtractBetween(std::string_view text, std::string_view startMark, std::string_view endMark, int from) {
    TExtractResult r;
    int start = PosText(startMark, text, from);
    if (start == 0) return r;
    // In "x[ab]y" with marks "[" and "]": start is 2, startPos is 3, the end mark is found at 5,
    // value is "ab" and endPos is 4.
    r.startPos = start + static_cast<int>(startMark.size());
    int end = PosText(endMark, text, r.startPos);
    if (end == 0) {
        // No end mark: no value, and a scan that continues after endPos ends instead of
        // starting over from the beginning.
        r.endPos = static_cast<int>(text.size());
        return r;
    }
    r.value = std::string(text.substr(static_cast<size_t>(r.startPos - 1), static_cast<size_t>(end - r.startPos)));
    r.endPos = end - 1;
    return r;
}

std::string PrefixLines(std::string_view text, std::string_view prefix, std::string_view separator) {
    // Each piece keeps its separator and gets the prefix. "a\nb\n" with prefix "> " becomes ">
    // a\n> b\n"; nothing follows the last separator, so nothing is added after it.
    if (text.empty() || prefix.empty() || separator.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        auto p = text.find(separator, pos);
        size_t end = p == std::string_view::npos ? text.size() : p + separator.size();
        out.append(prefix);
        out.append(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string FloatToText(double value) { return GeneralFloatText(value, 15); }

std::string CurrencyToText(TCurrency value) {
    const bool negative = value.scaled < 0;
    // Through unsigned arithmetic, so that the most negative amount has a text as well.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value.scaled) : static_cast<uint64_t>(value.scaled);
    // scaled holds the amount times 10000. A scaled value of -12500 gives "-1", and the fraction
    // 2500 is padded to four digits and trimmed to "25", giving "-1.25". A fraction of 5 becomes
    // ".0005".
    std::string out = (negative ? "-" : "") + UnsignedText(magnitude / 10000);
    if (uint64_t frac = magnitude % 10000) {
        std::string digits = std::to_string(frac);
        digits.insert(0, 4 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out;
}

std::string ValueToText(const TVarRec& value) {
    auto objectText = [](const void* address, const TObject* object) {
        // The address is written in hex with at least four digits. The class name is added only
        // when an object is given, and a failing ClassName falls back to the digits alone.
        std::string digits = IntToHex(reinterpret_cast<uintptr_t>(address), 4);
        if (!object) return digits;
        try {
            return object->ClassName() + "(" + digits + ")";
        } catch (...) {
            return digits;
        }
    };
    switch (value.VType()) {
        case TVarRec::vtInteger:
        case TVarRec::vtInt64: return std::to_string(value.AsInt64());
        // Open by the rules; the decimal value is more use in a log than an empty text.
        case TVarRec::vtUInt64: return UnsignedText(value.AsUInt64());
        case TVarRec::vtBoolean: return BoolText(value.AsBoolean());
        case TVarRec::vtExtended: return FloatToText(value.AsDouble());
        case TVarRec::vtCurrency: return CurrencyToText(value.AsCurrency());
        case TVarRec::vtChar:
        case TVarRec::vtWideChar:
        case TVarRec::vtString:
        case TVarRec::vtPChar:
        case TVarRec::vtPWideChar:
        case TVarRec::vtAnsiString:
        case TVarRec::vtWideString:
        case TVarRec::vtUnicodeString: return value.AsText();
        // A non-null pointer is also read as an object so that its class name can be shown.
        case TVarRec::vtPointer: return objectText(value.AsPointer(), value.AsPointer() ? value.AsObject() : nullptr);
        case TVarRec::vtObject: return objectText(value.AsObject(), value.AsObject());
        // A null class gives an empty text.
        case TVarRec::vtClass: return value.AsClass() ? TypeDisplayName(*value.AsClass()) : std::string();
        case TVarRec::vtInterface: return IntToHex(reinterpret_cast<uintptr_t>(value.AsPointer()), 8);
        case TVarRec::vtVariant: return VariantToText(value.AsVariant());
    }
    // Any kind not listed above gives an empty text.
    return {};
}

std::string VariantToText(const TVariant& value) {
    switch (value.VarType()) {
        case varEmpty:
        case varNull: return {};
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64: return std::to_string(value.AsInt64());
        case varUInt64: return UnsignedText(value.AsUInt64());
        // A single holds about seven significant digits; more would show the binary rounding.
        case varSingle: return GeneralFloatText(static_cast<float>(value.AsDouble()), 7);
        case varDouble: return FloatToText(value.AsDouble());
        case varCurrency: return CurrencyToText(value.AsCurrency());
        // Milliseconds follow the seconds after a colon, as in "2000.01.31 12:00:00:000".
        case varDate: return FormatDateTime("yyyy.mm.dd hh:nn:ss:zzz", value.AsDouble());
        case varOleStr:
        case varString:
        case varUString: return value.AsString();
        case varDispatch: return "IDispatch";
        case varBoolean: return BoolText(value.AsBoolean());
        default: break;
    }
    const uint16_t type = value.VarType();
    // The message names the type and its number. This is also where varError, varVariant and
    // varUnknown end up.
    throw EVariantError(Format("Unsupported variant type %s (%u)", VarTypeText(type).c_str(), unsigned(type)));
}
