#include "platform/HttpClient.h"

#include "platform/win32/Win32.h"

// After <windows.h>, whose types it uses.
#include <winhttp.h>

#include <algorithm>
#include <memory>

namespace {

// The most read from the connection in one call: the answer's body arrives in pieces of at
// most this size, and the bound is checked after each.
constexpr DWORD ReadChunkBytes = 16 * 1024;

struct TInternetClose {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using TInternet = std::unique_ptr<void, TInternetClose>;

// Milliseconds left until the deadline, at least 1 (a limit of 0 would mean "none").
int MsLeft(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 1 : static_cast<int>(std::min<ULONGLONG>(deadline - now, 0x7FFFFFFF));
}

// Every wait of the request ends at the read limit or at the deadline, whichever comes first.
bool LimitWaits(HINTERNET request, const THttpRequest& Request, ULONGLONG deadline) {
    const int left = MsLeft(deadline);
    const int wait = std::min(std::max(Request.ReadTimeoutMs, 1), left);
    DWORD headersWait = static_cast<DWORD>(left);
    return WinHttpSetTimeouts(request, std::min(std::max(Request.ConnectTimeoutMs, 1), left),
                              std::min(std::max(Request.ConnectTimeoutMs, 1), left), wait, wait) &&
           WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersWait, sizeof headersWait);
}

bool QueryNumber(HINTERNET request, DWORD query, DWORD& value) {
    DWORD size = sizeof value;
    return WinHttpQueryHeaders(request, query | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                               WINHTTP_NO_HEADER_INDEX) != FALSE;
}

bool Exchange(const THttpRequest& Request, THttpReply& Reply) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(Request.TotalTimeoutMs, 1));
    if (Request.Method != "GET" && Request.Method != "POST") return false;
    if (Request.Body.size() > 0xFFFFFFFFu) return false;

    // A blank or a control character makes the URL malformed (libcurl refuses it on the other
    // system); WinHTTP would send it as it is.
    if (std::any_of(Request.Url.begin(), Request.Url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return false;
    // Plain HTTP only: the scheme is checked before anything is sent.
    const std::wstring url = Wide(Request.Url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTP || parts.dwHostNameLength == 0) return false;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // Directly to the host, whatever proxy the system names.
    TInternet session(WinHttpOpen(L"KexoPluginHost", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return false;
    TInternet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return false;
    const std::wstring method = Wide(Request.Method);
    TInternet request(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request) return false;
    // An answer that redirects is the answer; the user's cookies and Windows logon are never
    // offered to the peer.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) ||
        !WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon) ||
        !LimitWaits(request.get(), Request, deadline))
        return false;

    std::wstring headers;
    if (Request.Method == "POST" && !Request.ContentType.empty())
        headers = L"Content-Type: " + Wide(Request.ContentType) + L"\r\n";
    const DWORD bodySize = static_cast<DWORD>(Request.Body.size());
    if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            bodySize ? const_cast<char*>(Request.Body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize,
                            bodySize, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return false;

    DWORD status = 0;
    if (!QueryNumber(request.get(), WINHTTP_QUERY_STATUS_CODE, status)) return false;
    // A length over the bound is refused before a byte of the body is read.
    DWORD announced = 0;
    const bool hasLength = QueryNumber(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, announced);
    if (hasLength && announced > Request.MaxBodyBytes) return false;

    std::string body;
    for (;;) {
        if (!LimitWaits(request.get(), Request, deadline)) return false;
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available)) return false;
        if (available == 0) break;  // the end of the body
        const size_t chunk = std::min<DWORD>(available, ReadChunkBytes);
        if (body.size() + chunk > Request.MaxBodyBytes) return false;
        const size_t at = body.size();
        body.resize(at + chunk);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), body.data() + at, static_cast<DWORD>(chunk), &got)) return false;
        body.resize(at + got);
        if (GetTickCount64() >= deadline) return false;
    }
    // A body shorter than its announced length was cut off.
    if (hasLength && body.size() != announced) return false;
    Reply.Status = static_cast<int>(status);
    Reply.Body = std::move(body);
    return true;
}

}  // namespace

// WinHTTP is part of the system and linked: there is nothing to set up, and so nothing to
// report.
void SetHttpClientReport(THttpClientReport) {}
bool InitializeHttpClient() { return true; }

bool HttpRequest(const THttpRequest& Request, THttpReply& Reply) {
    Reply = THttpReply{};
    THttpReply reply;
    if (!Exchange(Request, reply)) return false;
    Reply = std::move(reply);
    return true;
}
