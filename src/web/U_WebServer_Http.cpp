// Reading the one request of a connection and writing its HTTP/1.0 reply.

#include <cerrno>
#include <charconv>
#include <ctime>

#include "log/U_LogFile.h"
#include "platform/Strings.h"
#include "plugin/U_PluginHost.h"
#include "web/U_WebServer.h"

namespace {

const char* const DefaultContentType = "Content-Type: text/html; charset=utf-8";

// A reply body up to this size goes out in the same write as the status line and headers:
// one segment for a small reply. A larger one is sent on its own rather than copied.
constexpr size_t MaxBodyBytesWithHead = 64 * 1024;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimSpaces(const std::string& s) {
    size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// A signed 32-bit decimal number, or -1 when the text is not one.
int64_t ContentLengthValue(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    int32_t value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last) return -1;
    return value;
}

// Case-insensitive search of an ASCII needle.
bool ContainsText(const std::string& haystack, const std::string& needle) {
    return UpperCase(haystack).find(UpperCase(needle)) != std::string::npos;
}

}  // namespace

std::string StatusCodeText(int ACode) {
    switch (ACode) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 423: return "Locked";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

std::string HttpDateText(time_t AMoment) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm local{};
    localtime_r(&AMoment, &local);
    long offset = local.tm_gmtoff / 60;  // minutes east of UTC, daylight saving included
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return Format("%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7], local.tm_mday,
                  months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 60, offset % 60);
}

std::string FindHeaderValue(const std::string& AName, const TStringList& AHeaders) {
    const std::string prefix = AName + ": ";
    for (const std::string& line : AHeaders) {
        if (line.size() < prefix.size() || !SameText(std::string_view(line).substr(0, AName.size()), AName) ||
            line.compare(AName.size(), 2, ": ") != 0)
            continue;
        size_t first = prefix.size(), last = line.size();
        while (first < last && IsBlank(line[first])) ++first;
        while (last > first && IsBlank(line[last - 1])) --last;
        if (first < last) return line.substr(first, last - first);
    }
    return {};
}

// ---- reading -------------------------------------------------------------------------------

bool ThttpThread::ReadLine() {
    if (Terminated()) return false;
    FLine = FConnection->ReadLine(FTimes.ReadWaitMs, MaxRequestLineBytes);
    if (FConnection->LastError() == EMSGSIZE) {
        FLine.clear();
        HostLog(this, "Request refused: a line longer than " + IntToStr(static_cast<int64_t>(MaxRequestLineBytes)) +
                          " bytes", lkError);
        return false;
    }
    if (FConnection->LastError() != 0) FLine.clear();
    return FConnection->LastError() == 0 && !FLine.empty();
}

bool ThttpThread::FetchWord(std::string& Target, bool RestMayBeEmpty, bool WordMayBeEmpty) {
    size_t space = FLine.find(' ');
    std::string word = space == std::string::npos ? FLine : FLine.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : FLine.substr(space + 1);
    Target = TrimSpaces(word);
    FLine = TrimSpaces(rest);
    return (WordMayBeEmpty || !Target.empty()) && (RestMayBeEmpty || !FLine.empty());
}

bool ThttpThread::ReadRequestLine() {
    if (!ReadLine()) return false;
    if (!FetchWord(FMethod, false, false)) return false;
    if (!FetchWord(FURI, true, false)) return false;
    if (!FetchWord(FProtocol, true, true)) return false;
    HostLog(this, "Variables:", lkDetail, Format("Method=%s\r\nURI=%s\r\nProtocol=%s", FMethod.c_str(), FURI.c_str(),
                                                   FProtocol.c_str()));
    return true;
}

bool ThttpThread::ReadHeaders() {
    FHeaders->Clear();
    if (FProtocol.empty()) return true;
    if (FProtocol.compare(0, 5, "HTTP/") != 0) return false;
    size_t total = 0;
    while (ReadLine()) {
        total += FLine.size();
        if (total > MaxRequestHeaderBytes) {
            HostLog(this, "Request refused: header lines longer than " +
                              IntToStr(static_cast<int64_t>(MaxRequestHeaderBytes)) + " bytes in all", lkError);
            return false;
        }
        FHeaders->Add(FLine);
    }
    if (FConnection->LastError() != 0) return false;
    HostLog(this, "Headers:", lkDetail, FHeaders->Text());
    return true;
}

bool ThttpThread::ReadData() {
    FInputData.clear();
    int64_t n = ContentLengthValue(FindHeaderValue("CONTENT-LENGTH", *FHeaders));
    if (n < 0) return true;
    if (Terminated()) return n == 0;
    // Grows with the bytes that arrive, whatever length was announced.
    FInputData = FConnection->ReadExact(static_cast<size_t>(std::min<int64_t>(n, MaxContentLength)), FTimes.ReadWaitMs);
    if (FConnection->LastError() != 0) return false;
    HostLog(this, "Data:", lkDetail, FInputData);
    return true;
}

// ---- replying ------------------------------------------------------------------------------

int ThttpThread::ProcessRequest(const std::string& AMethod, const std::string& AURI) {
    std::string reply;
    int code = DispatchRequest(AMethod, AURI, FInputData, *FHeaders, reply, this);
    const bool logBody = code > 0;
    if (code < 0) code = -code;
    std::string headerText = FHeaders->Text();
    if (!ContainsText(headerText, "Content-Type:")) {
        FHeaders->Add(DefaultContentType);
        headerText += DefaultContentType;
        headerText += CRLF;
    }
    HostLog(this, "Reply: Status = " + IntToStr(code), lkDetail, headerText);
    FOutputData.clear();
    if (code == 200 && !reply.empty()) {
        FOutputData = std::move(reply);
        HostLog(this, "Reply [" + AMethod + "]: WriteBuffer done.", lkDetail, logBody ? FOutputData : std::string());
    }
    return code;
}

void ThttpThread::SendReply(int ACode) {
    std::string head = "HTTP/1.0 " + IntToStr(ACode) + " " + StatusCodeText(ACode) + CRLF;
    if (!FProtocol.empty()) {
        std::string agent;
        if (PluginHost) PluginHost->AgentName(agent);
        FHeaders->Add("Content-Length: " + IntToStr(static_cast<int64_t>(FOutputData.size())));
        FHeaders->Add("Connection: close");
        FHeaders->Add("Cache-Control: no-cache");
        FHeaders->Add("Date: " + HttpDateText(std::time(nullptr)));
        FHeaders->Add("Server: " + agent);
        FHeaders->Add("");
        head += FHeaders->Text();
    }
    // The status line and the header lines leave in one write, a small body with them.
    const bool bodyWithHead = FOutputData.size() <= MaxBodyBytesWithHead;
    if (bodyWithHead) head += FOutputData;
    if (!FConnection->SendString(head, FTimes.ReadWaitMs)) {
        HostLog(this, "Error while sending reply (" + IntToStr(FConnection->LastError()) + ")", lkError,
                FConnection->LastErrorDesc());
        return;
    }
    if (!bodyWithHead) FConnection->SendString(FOutputData, FTimes.ReadWaitMs);
}
