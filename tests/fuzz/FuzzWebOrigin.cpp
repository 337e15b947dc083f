// The origin parser and the trusted-domain gate fed with arbitrary request values.

#include "FuzzWebOrigin.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "settings/U_Settings.h"
#include "web/U_WebServer.h"

namespace {

// Prints the failed oracle and the value with its exact length, since the value may hold NUL or
// control bytes, then aborts so that libFuzzer keeps the input as a crash.
[[noreturn]] void Broken(const char* what, std::string_view value) {
    std::fprintf(stderr, "Origin oracle failed: %s\n[%.*s]\n", what, static_cast<int>(value.size()), value.data());
    std::abort();
}

// Catches every C0 control byte and DEL; bytes from 0x80 up pass, because each char is read as
// unsigned.
bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A DNS name or dotted address in lower case, or a bracketed IPv6 literal in lower case.
bool HostOfAllowedChars(std::string_view host) {
    // An empty host fails at once, so an accepted origin always has a host.
    if (host.empty()) return false;
    if (host.front() == '[') {
        // "[]" fails the size check; "[::1]" passes with "::1" inside. Upper-case hex is refused,
        // so an accepted host must already be in lower case.
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':')) return false;
        return true;
    }
    for (char c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

// What the parser accepts formats back into a text it accepts again as the same origin.
void CheckParsed(std::string_view value, TWebValueKind kind) {
    // Refused values end the check here: the oracles only bind what the parser accepts.
    const std::optional<TWebOrigin> parsed = ParseWebOrigin(value, kind);
    if (!parsed) return;
    if (HasControlChar(value)) Broken("a value with a control character was accepted", value);
    if (!HostOfAllowedChars(parsed->Host)) Broken("an accepted host holds a character it may not", value);
    if (parsed->Scheme != "http" && parsed->Scheme != "https") Broken("a scheme that is no web scheme", value);
    if (parsed->Port < 1 || parsed->Port > 65535) Broken("a port out of range", value);
    // The formatted text is parsed back as an Origin value whatever kind the input was, so an
    // origin taken from a Referer must also format to a valid Origin value.
    const std::string text = parsed->Text();
    const std::optional<TWebOrigin> again = ParseWebOrigin(text, wvOrigin);
    if (!again) Broken("the text of an accepted origin is refused", text);
    // Whether a port was written must survive the round trip, and Text() must give the same text
    // again, so the formatting is a fixed point.
    if (again->Scheme != parsed->Scheme || again->Host != parsed->Host || again->Port != parsed->Port ||
        again->ExplicitPort != parsed->ExplicitPort || again->Text() != text)
        Broken("the text of an accepted origin reads as another origin", text);
}

}  // namespace

std::string CheckWebOriginBytes(const uint8_t* Data, size_t Size) {
    // Only the low bit of the first byte counts: 0x41 answers yes, 0x40 no. Empty input answers no
    // and leaves both values empty.
    const bool yes = Size > 0 && (Data[0] & 1) != 0;
    const std::string_view rest =
        Size > 0 ? std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1) : std::string_view();
    // Without a NUL, substr(0, npos) makes all of the rest the origin and the referer stays empty.
    // With rest "a\0b\0c" the origin is "a" and the referer "b\0c", its own NUL kept.
    const size_t nul = rest.find('\0');
    const std::string origin(rest.substr(0, nul));
    const std::string referer(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

    CheckParsed(origin, wvOrigin);
    CheckParsed(referer, wvReferer);

    // A list of its own for each input, so that no answer carries over to the next one.
    TDomainListPlus list;
    list.SetDelimitedText("bank.example;[::1]");
    list.SetHostPorts(11754, 11755);
    list.SetOnConfirmDomain([yes](const std::string&, const std::string&) { return yes; });

    // The answer must be "*", "null", or the origin itself, and the origin only when the parser
    // accepts it.
    const std::string allow = list.AllowOriginValue(origin);
    if (HasControlChar(allow)) Broken("AllowOriginValue gives a control character", allow);
    if (allow != "*" && allow != "null" && (allow != origin || !ParseWebOrigin(origin, wvOrigin)))
        Broken("AllowOriginValue gives what is neither the origin nor * nor null", allow);

    TStringList headers;
    // An empty value adds no header line at all, which is how an empty part of the input means an
    // absent header.
    if (!origin.empty()) headers.Add("Origin: " + origin);
    if (!referer.empty()) headers.Add("Referer: " + referer);
    TWebReply reply;
    const bool passed = CheckOrigin(list, headers, reply);
    const int status = reply.Status;
    std::string lines;
    for (const std::string& line : reply.Headers) {
        if (HasControlChar(line)) Broken("a reply header line holds a control character", line);
        lines += line + "\r\n";
    }
    // Any refusal must be a 403; its header lines are left out of the result, so a refused seed
    // compares as just "403".
    if (!passed) {
        if (status != 403) Broken("a refused request is not 403", lines);
        return "403";
    }
    return lines;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    CheckWebOriginBytes(Data, Size);
    return 0;
}
