#include "system/U_CertRequest.h"

#include <algorithm>

#include "platform/HttpClient.h"

namespace {

// Longest one try may last (never less than two of its wait limits). The read limit ends
// only a peer that falls silent; one that trickles a byte now and then would otherwise hold
// the worker for as long as it likes.
constexpr int MaxTrySeconds = 30;
// Longest wait limit taken from a caller: an hour is far beyond any wait an enrolment needs,
// and keeps the limit in milliseconds far inside an int.
constexpr int MaxWaitSeconds = 3600;

constexpr const char* CertRequestForm =
    "Mode=newreq&SaveCert=yes&TargetStoreFlags=0&FriendlyType=kexoTestCert"
    "&CertAttrib=kexoCryptoPlugin&ThumbPrint=&CertRequest=";
constexpr const char* SubmitPath = "/certsrv/certfnsh.asp";
constexpr const char* FetchPath = "/certsrv/certnew.cer?ReqID=";
constexpr std::string_view RequestIdKey = "?ReqID=";
constexpr std::string_view CertificateMarker = "-----BEGIN CERTIFICATE-----";

bool IsKeptUnencoded(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$'()*,-._~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One HTTP client for each try: POST with FormData when it is given, otherwise GET. A try
// succeeds when the exchange completed with a body, whatever its status.
bool HttpExchange(const std::string& Url, const std::string* FormData, std::string& Response, int TimeoutSeconds,
                  int Retries) {
    THttpRequest request;
    request.Url = Url;
    if (FormData) {
        request.Method = "POST";
        request.ContentType = "application/x-www-form-urlencoded";
        request.Body = *FormData;
    }
    const int waitMs = std::clamp(TimeoutSeconds, 1, MaxWaitSeconds) * 1000;
    request.ConnectTimeoutMs = waitMs;
    request.ReadTimeoutMs = waitMs;
    request.TotalTimeoutMs = std::max(MaxTrySeconds * 1000, 2 * waitMs);
    request.MaxBodyBytes = MaxCertResponseBytes;
    for (int attempt = 0; attempt <= Retries; ++attempt) {
        THttpReply reply;
        if (HttpRequest(request, reply) && !reply.Body.empty()) {
            Response = std::move(reply.Body);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsKeptUnencoded(c)) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += Hex[c >> 4];
            encoded += Hex[c & 0x0F];
        }
    }
    return encoded;
}

bool HttpPostForm(const std::string& Url, const std::string& FormData, std::string& Response, int TimeoutSeconds,
                  int Retries) {
    return HttpExchange(Url, &FormData, Response, TimeoutSeconds, Retries);
}

bool HttpGet(const std::string& Url, std::string& Response, int TimeoutSeconds, int Retries) {
    return HttpExchange(Url, nullptr, Response, TimeoutSeconds, Retries);
}

bool RequestTestCertificate(const std::string& CertRequest, std::string& Certificate,
                            const std::string& AuthorityHost) {
    Certificate.clear();
    const std::string authority = "http://" + AuthorityHost;
    std::string response;

    const std::string form = CertRequestForm + PercentEncode(CertRequest);
    if (!HttpPostForm(authority + SubmitPath, form, response, CertRequestTimeoutSeconds, CertRequestRetries))
        return false;

    const size_t key = response.find(RequestIdKey);
    if (key == std::string::npos) return false;
    const size_t start = key + RequestIdKey.size();
    const size_t end = response.find('&', start);
    if (end == std::string::npos || end == start) return false;
    std::string requestId = response.substr(start, end - start);

    // HttpGet replaces the response whole, so nothing of the answer page reaches the
    // candidate. Without the certificate the request number stands in for it, and fails the
    // marker test below unless the authority wrote a certificate into the number itself.
    std::string candidate =
        HttpGet(authority + FetchPath + requestId + "&Enc=b64", response, CertRequestTimeoutSeconds, CertRequestRetries)
            ? std::move(response)
            : std::move(requestId);
    if (!candidate.starts_with(CertificateMarker)) return false;
    Certificate = std::move(candidate);
    return true;
}
