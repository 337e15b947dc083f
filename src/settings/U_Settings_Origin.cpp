// What a request's Origin and Referer say, and the domain entries of the user's: the origin
// parser, the domain texts reduced to host names, and the site a host name belongs to.

#include <libpsl.h>

#include "log/U_LogFile.h"
#include "settings/U_Settings.h"

// ---- NormalizeDomain ----

namespace {
void RemoveFirstText(std::string& s, std::string_view what) {
    size_t p = FindText(s, what);
    if (p != std::string::npos) s.erase(p, what.size());
}

// Where the port of a host text begins, npos when it has none. The colons of an IPv6
// literal stand inside its brackets: cutting at the first of them would reduce every such
// literal to "[", so the port is looked for after the closing bracket, and a literal that
// lacks one has no port that could be told apart from its address.
size_t PortColon(const std::string& s) {
    size_t colon = s.find(':');
    size_t open = s.find('[');
    if (colon == std::string::npos || open == std::string::npos || colon < open) return colon;
    size_t close = s.find(']', open);
    return close == std::string::npos ? std::string::npos : s.find(':', close);
}
}  // namespace

std::string NormalizeDomain(std::string_view Text, bool KeepPort) {
    std::string s = Trim(Text);
    RemoveFirstText(s, "http://");
    RemoveFirstText(s, "https://");
    size_t slash = s.find('/');
    if (slash != std::string::npos) s.erase(slash);
    if (!KeepPort) {
        size_t colon = PortColon(s);
        if (colon != std::string::npos) s.erase(colon);
    }
    return LowerCase(s);
}

// ---- ParseWebOrigin ----

namespace {
// The longest DNS name a resolver takes, and its longest label: a longer host cannot be the
// name of a page's server, and a request value may be as long as a header line.
constexpr size_t MaxHostNameChars = 253;
constexpr size_t MaxHostLabelChars = 63;
// Ports are 1 to 65535, in at most five digits.
constexpr size_t MaxPortDigits = 5;

bool IsControlChar(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
bool AllDigits(std::string_view s) {
    for (char c : s)
        if (!IsDigit(c)) return false;
    return !s.empty();
}

// The groups of an IPv6 address part between "::" (lower-case hex, 1 to 4 digits each);
// -1 when malformed.
int Ipv6Groups(std::string_view s) {
    if (s.empty()) return 0;
    int groups = 0;
    for (;;) {
        const size_t colon = s.find(':');
        const std::string_view group = s.substr(0, colon);
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group)
            if (!IsHexDigit(c)) return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        s.remove_prefix(colon + 1);
    }
}

// Browsers write IPv6 literals in hexadecimal groups only (no embedded IPv4 form, no zone).
bool IsIpv6Literal(std::string_view s) {
    const size_t gap = s.find("::");
    if (gap == std::string_view::npos) return Ipv6Groups(s) == 8;
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    const int before = Ipv6Groups(s.substr(0, gap)), after = Ipv6Groups(s.substr(gap + 2));
    return before >= 0 && after >= 0 && before + after <= 7;
}

// A browser reads a host whose last label is a number as an IPv4 address and writes it as
// four decimal numbers: any other numeric form reaches no page.
bool IsIpv4Address(std::string_view s) {
    int parts = 0;
    for (;;) {
        const size_t dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
            std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) return parts == 4;
        s.remove_prefix(dot + 1);
    }
}

// A DNS name (letters, digits, '-', '_' in labels of 1 to 63 characters, no empty label, so
// no trailing dot either: one host would otherwise have two texts in the list), or a dotted
// IPv4 address. Lower case already.
bool IsHostName(std::string_view s) {
    if (s.empty() || s.size() > MaxHostNameChars) return false;
    const size_t lastDot = s.rfind('.');
    if (AllDigits(s.substr(lastDot == std::string_view::npos ? 0 : lastDot + 1))) return IsIpv4Address(s);
    size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_') || ++label > MaxHostLabelChars)
            return false;
    }
    return label > 0;
}

std::optional<TWebOrigin> Refused(std::string* AWhy, const char* why) {
    if (AWhy) *AWhy = why;
    return std::nullopt;
}
}  // namespace

std::string TWebOrigin::Domain() const { return ExplicitPort ? Host + ":" + std::to_string(Port) : Host; }

std::string TWebOrigin::Text() const { return Scheme + "://" + Domain(); }

std::optional<TWebOrigin> ParseWebOrigin(std::string_view AText, TWebValueKind AKind, std::string* AWhy) {
    // Only pages served over http and https are web origins here: "null" stands for every
    // sandboxed frame and data: document, and every extension of a kind shares its scheme,
    // so one Yes would trust all of them.
    const size_t separator = AText.find("://");
    if (separator == std::string_view::npos) return Refused(AWhy, "not a web origin");
    TWebOrigin origin;
    origin.Scheme = LowerCase(AText.substr(0, separator));
    if (origin.Scheme != "http" && origin.Scheme != "https") return Refused(AWhy, "not a web origin");
    // A browser writes these values in printable ASCII (percent-encoding the rest); a byte
    // outside it would also end up in a reply header once the value is echoed.
    for (unsigned char c : AText) {
        if (IsControlChar(c)) return Refused(AWhy, "control character");
        if (c == ' ' || c > 0x7E) return Refused(AWhy, "character outside the URL syntax");
    }

    std::string_view authority = AText.substr(separator + 3);
    const size_t end = authority.find_first_of("/?#");
    if (end != std::string_view::npos) {
        if (AKind == wvOrigin) return Refused(AWhy, "path in an origin");
        authority = authority.substr(0, end);
    }
    // Browsers never send user names (they strip them from referers): one here only makes
    // the value read as another host to a reader that does not expect it.
    if (authority.find('@') != std::string_view::npos) return Refused(AWhy, "user name in the address");

    std::string_view host = authority, port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Refused(AWhy, "malformed host");
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return Refused(AWhy, "malformed host");
        hasPort = !rest.empty();
        if (hasPort) port = rest.substr(1);
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty()) return Refused(AWhy, "no host");
    origin.Host = LowerCase(host);
    const bool literal = origin.Host[0] == '[';
    if (literal ? !IsIpv6Literal(std::string_view(origin.Host).substr(1, origin.Host.size() - 2))
                : !IsHostName(origin.Host))
        return Refused(AWhy, "malformed host");

    if (hasPort) {
        if (!AllDigits(port) || port.size() > MaxPortDigits) return Refused(AWhy, "malformed port");
        origin.Port = std::stoi(std::string(port));
        if (origin.Port < 1 || origin.Port > 65535) return Refused(AWhy, "malformed port");
        origin.ExplicitPort = true;
    } else {
        origin.Port = origin.Scheme == "https" ? 443 : 80;
    }
    return origin;
}

// ---- SiteOfHost ----

namespace {
// The public suffix list: Debian's (the newer of the library's own copy and the list the
// system keeps up to date), or the copy built into the Windows program. Read once, kept for
// the life of the process; lookups on it do not change it, so workers share it.
const psl_ctx_t* PublicSuffixList() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* found = psl_latest(nullptr);
        if (!found) found = psl_builtin();
        if (!found) HostLog(nullptr, "Public suffix list not found: every host name is a site of its own", lkError);
        return found;
    }();
    return list;
}
}  // namespace

std::string SiteOfHost(const std::string& AHost) {
    if (AHost.empty() || AHost[0] == '[' || IsIpv4Address(AHost) || AHost.find('.') == std::string::npos) return AHost;
    const psl_ctx_t* list = PublicSuffixList();
    const char* site = list ? psl_registrable_domain(list, AHost.c_str()) : nullptr;
    return site ? std::string(site) : AHost;
}
