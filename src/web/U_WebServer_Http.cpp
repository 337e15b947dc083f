// Reading the one request of a connection and writing its HTTP/1.0 reply.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include "log/U_LogFile.h"
#include "platform/DateTime.h"
#include "platform/ProgramInfo.h"
#include "platform/Strings.h"
#include "web/U_WebServer.h"

namespace {

const char* const DefaultContentType = "Content-Type: text/html; charset=utf-8";

// A reply body up to this size goes out in the same write as the status line and headers:
// one segment for a small reply. A larger one is sent on its own rather than copied.
constexpr size_t MaxBodyBytesWithHead = 64 * 1024;

// A body is read in pieces of at most this size, each counted in the budget of all
// connections before it is kept.
constexpr size_t BodyPieceBytes = 16 * 1024;

// The bytes of request bodies and replies all workers hold now, and whether they reached a
// burst (HeldBurstBytes) since the memory was last given back.
std::atomic<int64_t> gHeldBytes{0};
std::atomic<bool> gHeldBurst{false};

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

// The announced body length; -1 when there is none.
int64_t AnnouncedBodyLength(const TStringList& AHeaders) {
    return ContentLengthValue(FindHeaderValue("CONTENT-LENGTH", AHeaders));
}

bool IsTokenChar(unsigned char c) {
    static const std::string_view others = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           others.find(static_cast<char>(c)) != std::string_view::npos;
}

// A header line a reply may carry: a name of token characters, a colon, and a value of
// visible characters, spaces and tabs (bytes from 0x80 pass as they are). A CR or LF would
// end the line, or the whole header block, where a handler's text says so, and a NUL or
// another control character is no header byte a client must take.
bool IsSendableHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!IsTokenChar(static_cast<unsigned char>(line[i]))) return false;
    for (size_t i = colon + 1; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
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
        case 413: return "Content Too Large";
        case 423: return "Locked";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

std::string HttpDateText(time_t AMoment) {
    static const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const int offsetMinutes = LocalUtcOffsetMinutes(AMoment);
    // The local wall clock: the moment moved by the zone's offset, read as a civil date.
    const sys_seconds local{seconds{static_cast<int64_t>(AMoment) + offsetMinutes * 60LL}};
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss time{local - day};
    const unsigned weekday = std::chrono::weekday{day}.c_encoding();
    const int offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return Format("%s, %u %s %04d %02d:%02d:%02d %c%02d%02d", dayNames[weekday], static_cast<unsigned>(date.day()),
                  monthNames[(static_cast<unsigned>(date.month()) + 11) % 12], static_cast<int>(date.year()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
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
    if (FConnection->LastError() == SocketErrMsgSize) {
        FLine.clear();
        HostLog(this,
                "Request refused: a line longer than " + IntToStr(static_cast<int64_t>(MaxRequestLineBytes)) + " bytes",
                lkError);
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
    if (!FetchWord(FRequest.Method, false, false)) return false;
    if (!FetchWord(FRequest.URI, true, false)) return false;
    if (!FetchWord(FRequest.Protocol, true, true)) return false;
    HostLog(this, "Variables:", lkDetail,
            Format("Method=%s\r\nURI=%s\r\nProtocol=%s", FRequest.Method.c_str(), FRequest.URI.c_str(),
                   FRequest.Protocol.c_str()));
    return true;
}

bool ThttpThread::ReadHeaders() {
    FRequest.Headers.Clear();
    if (FRequest.Protocol.empty()) return true;
    if (FRequest.Protocol.compare(0, 5, "HTTP/") != 0) return false;
    size_t total = 0;
    while (ReadLine()) {
        total += FLine.size();
        if (total > MaxRequestHeaderBytes) {
            HostLog(this,
                    "Request refused: header lines longer than " +
                        IntToStr(static_cast<int64_t>(MaxRequestHeaderBytes)) + " bytes in all",
                    lkError);
            return false;
        }
        FRequest.Headers.Add(FLine);
    }
    if (FConnection->LastError() != 0) return false;
    HostLog(this, "Headers:", lkDetail, FRequest.Headers.Text());
    return true;
}

int64_t HeldRequestBytes() { return gHeldBytes.load(); }

bool THeldBytes::Take(int64_t ABytes) {
    int64_t held = gHeldBytes.load();
    do {
        if (held + ABytes > FBudgetBytes) return false;
    } while (!gHeldBytes.compare_exchange_weak(held, held + ABytes));
    FCount += ABytes;
    if (held + ABytes >= HeldBurstBytes) gHeldBurst.store(true);
    return true;
}

void THeldBytes::Release() {
    if (FCount == 0) return;
    const int64_t held = gHeldBytes.fetch_sub(FCount) - FCount;
    FCount = 0;
    // Once per burst, by the release that ends it: the allocator keeps what the burst freed
    // for reuse, and would keep it for good.
    if (held < HeldBurstBytes / 4 && gHeldBurst.load() && gHeldBurst.exchange(false)) ReturnFreeMemory();
}

bool TReplyRoom::Take(int64_t ABytes) {
    if (FRefused || !FHeld.Take(ABytes)) FRefused = true;
    return !FRefused;
}

bool ThttpThread::ReadData() {
    ReleaseBody();
    const int64_t n = FAnnouncedBody;
    if (n < 0) return true;
    if (Terminated()) return n == 0;
    if (n > FTimes.MaxBodyBytes) {
        HostLog(this,
                "Request refused: a body of " + IntToStr(n) + " bytes, more than " + IntToStr(FTimes.MaxBodyBytes),
                lkError);
        FRoute.Processor = nullptr;
        FRoute.Status = 413;
        return true;
    }
    // Grows with the bytes that arrive, whatever length was announced, and each piece is
    // counted against all connections' budget before it is kept.
    while (static_cast<int64_t>(FRequest.Body.size()) < n) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(n - FRequest.Body.size(), BodyPieceBytes));
        std::string piece = FConnection->ReadSome(want, FTimes.ReadWaitMs);
        if (FConnection->LastError() != 0) {
            ReleaseBody();
            return false;
        }
        if (!FHeldBody.Take(static_cast<int64_t>(piece.size()))) {
            FBodyLeft = n - static_cast<int64_t>(FRequest.Body.size() + piece.size());
            ReleaseBody();
            HostLog(this,
                    "Request refused: the bodies of all connections would hold more than " +
                        IntToStr(FTimes.HeldBudgetBytes) + " bytes",
                    lkError);
            FRoute.Processor = nullptr;
            FRoute.Status = 503;
            return true;
        }
        FRequest.Body += piece;
    }
    FBodyLeft = 0;
    HostLog(this, "Data:", lkDetail, FRequest.Body);
    return true;
}

// The memory goes first, then its count: a release that ends a burst gives back what is free.
void ThttpThread::ReleaseBody() {
    std::string().swap(FRequest.Body);
    FHeldBody.Release();
}

void ThttpThread::ReleaseReply() {
    std::string().swap(FReply.Body);
    FReplyRoom.Release();
}

void ThttpThread::DiscardBody() {
    int64_t left = std::min<int64_t>(FBodyLeft, MaxDiscardedBodyBytes);
    FBodyLeft = 0;
    if (left <= 0 || FTimes.DiscardWaitMs <= 0) return;
    FConnection->SetDeadline(TTcpSocket::TClock::now() + std::chrono::milliseconds(FTimes.DiscardWaitMs));
    while (left > 0 && !Terminated()) {
        std::string piece =
            FConnection->ReadSome(static_cast<size_t>(std::min<int64_t>(left, BodyPieceBytes)), FTimes.DiscardWaitMs);
        if (FConnection->LastError() != 0) break;
        left -= static_cast<int64_t>(piece.size());
    }
}

// ---- the request cycle -----------------------------------------------------------------------

void ThttpThread::ServeRequest() {
    if (!ReadRequestLine() || !ReadHeaders()) return NoteDeadline();
    FAnnouncedBody = AnnouncedBodyLength(FRequest.Headers);
    FBodyLeft = std::max<int64_t>(FAnnouncedBody, 0);
    FReading.store(false);
    // A worker made without a host still routes; a route that needs the host raises.
    static const TWebHost noHost;
    FRequest.Host = FHost ? FHost.get() : &noHost;
    FRequest.Room = &FReplyRoom;
    FRoute = RouteRequest(FRequest, this);
    // The gate's cross-origin lines lead the reply, whatever status it gets after the gate
    // (a body refused as too large too: the page may read why).
    TWebReply gate;
    if (FRoute.Gated) {
        // The user's answer to a trust question does not count against the request's time.
        const auto asked = TTcpSocket::TClock::now();
        // While it waits for a question the worker looks whether its client is still there,
        // and holds none of the connection slots that requests in hand need (the waiters
        // have a bound of their own).
        bool gone = false;
        const TQuestionWait wait{[&] { return gone = Terminated() || FConnection->PeerGone(); },
                                 [this](bool waiting) { HoldConnectionSlot(!waiting); }};
        if (!PassOriginGate(FRequest, gate, wait)) {
            FRoute.Processor = nullptr;
            FRoute.Status = gate.Status;
        }
        if (gone) return;  // nobody is left to answer
        if (FConnection->Deadline() != TTcpSocket::NoDeadline)
            FConnection->SetDeadline(FConnection->Deadline() + (TTcpSocket::TClock::now() - asked));
    }
    if (FRoute.Processor && FRoute.UsesBody) {
        FReading.store(true);
        const bool read = ReadData();
        FReading.store(false);
        if (!read) return NoteDeadline();
    }
    // The reply may take its time (a plugin command, a user's answer); the request is in.
    FConnection->SetDeadline(TTcpSocket::NoDeadline);
    ProcessRequest(gate.Headers);
    ReleaseBody();
    if (FTimes.ReplyDeadlineMs > 0)
        FConnection->SetDeadline(TTcpSocket::TClock::now() + std::chrono::milliseconds(FTimes.ReplyDeadlineMs));
    SendReply();
    ReleaseReply();
    HostLog(this, "Reply: SendReply done.", lkDetail);
    DiscardBody();
}

void ThttpThread::NoteDeadline() {
    if (FConnection->LastError() == SocketErrTimedOut && FConnection->Deadline() <= TTcpSocket::TClock::now())
        HostLog(this, "Request refused: not received within " + IntToStr(FTimes.RequestDeadlineMs) + " ms", lkError);
}

// ---- replying ------------------------------------------------------------------------------

void ThttpThread::ProcessRequest(const TStringList& AGateHeaders) {
    TWebReply reply;
    reply.Status = FRoute.Status;
    if (FRoute.Processor) reply = FRoute.Processor(FRequest);
    // A reply its handler made without taking its room first (a page, a file) counts from now.
    const int64_t uncounted = static_cast<int64_t>(reply.Body.size()) - FReplyRoom.Count();
    if (uncounted > 0) FReplyRoom.Take(uncounted);
    if (FReplyRoom.Refused()) {
        HostLog(this,
                "Reply refused: the requests of all connections would hold more than " +
                    IntToStr(FTimes.HeldBudgetBytes) + " bytes",
                lkError);
        std::string().swap(reply.Body);
        reply.Status = 503;
    }
    FReply.Status = reply.Status;
    FReply.LogBody = reply.LogBody;
    FReply.Headers = AGateHeaders;
    for (const std::string& line : reply.Headers) FReply.Headers.Add(line);
    std::string headerText = FReply.Headers.Text();
    if (!ContainsText(headerText, "Content-Type:")) {
        FReply.Headers.Add(DefaultContentType);
        headerText += DefaultContentType;
        headerText += CRLF;
    }
    HostLog(this, "Reply: Status = " + IntToStr(FReply.Status), lkDetail, headerText);
    FReply.Body.clear();
    if (FReply.Status == 200 && !reply.Body.empty()) {
        FReply.Body = std::move(reply.Body);
        HostLog(this, "Reply [" + FRequest.Method + "]: WriteBuffer done.", lkDetail,
                FReply.LogBody ? FReply.Body : std::string());
    }
}

void ThttpThread::SendReply() {
    const std::string& body = FReply.Body;
    std::string head = "HTTP/1.0 " + IntToStr(FReply.Status) + " " + StatusCodeText(FReply.Status) + CRLF;
    if (!FRequest.Protocol.empty()) {
        const std::string agent = FHost && FHost->AgentName ? FHost->AgentName() : std::string();
        TStringList& headers = FReply.Headers;
        headers.Add("Content-Length: " + IntToStr(static_cast<int64_t>(body.size())));
        headers.Add("Connection: close");
        headers.Add("Cache-Control: no-cache");
        headers.Add("Date: " + HttpDateText(std::time(nullptr)));
        headers.Add("Server: " + agent);
        for (const std::string& line : headers) {
            // Whatever a handler put into the list, the client gets only header lines.
            if (!IsSendableHeaderLine(line)) {
                HostLog(this, "Reply header dropped: a byte a header line may not carry", lkError,
                        EscapeControlChars(line));
                continue;
            }
            head += line;
            head += CRLF;
        }
        head += CRLF;
    }
    // The status line and the header lines leave in one write, a small body with them.
    const bool bodyWithHead = body.size() <= MaxBodyBytesWithHead;
    if (bodyWithHead) head += body;
    if (FConnection->SendString(head, FTimes.ReadWaitMs) &&
        (bodyWithHead || FConnection->SendString(body, FTimes.ReadWaitMs)))
        return;
    if (FConnection->LastError() == SocketErrTimedOut && FConnection->Deadline() <= TTcpSocket::TClock::now())
        HostLog(this, "Reply dropped: not sent within " + IntToStr(FTimes.ReplyDeadlineMs) + " ms", lkError);
    else
        HostLog(this, "Error while sending reply (" + IntToStr(FConnection->LastError()) + ")", lkError,
                FConnection->LastErrorDesc());
}
