#include "system/U_CertRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Longest one try may last (never less than two of its wait limits). The read limit ends
// only a peer that falls silent; one that trickles a byte now and then would otherwise hold
// the worker for as long as it likes.
constexpr long MaxTrySeconds = 30;

constexpr const char* CertRequestForm =
    "Mode=newreq&SaveCert=yes&TargetStoreFlags=0&FriendlyType=kexoTestCert"
    "&CertAttrib=kexoCryptoPlugin&ThumbPrint=&CertRequest=";
constexpr const char* SubmitPath = "/certsrv/certfnsh.asp";
constexpr const char* FetchPath = "/certsrv/certnew.cer?ReqID=";
constexpr std::string_view RequestIdKey = "?ReqID=";
constexpr std::string_view CertificateMarker = "-----BEGIN CERTIFICATE-----";

using TCurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using TCurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Collects the body of one try; refusing bytes beyond the bound fails the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* userdata) {
    auto& body = *static_cast<std::string*>(userdata);
    const size_t bytes = size * count;
    if (body.size() + bytes > MaxCertResponseBytes) return 0;
    body.append(data, bytes);
    return bytes;
}

bool IsKeptUnencoded(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$'()*,-._~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One HTTP client for one call: POST with FormData when it is given, otherwise GET.
bool HttpExchange(const std::string& Url, const std::string* FormData, std::string& Response,
                  int TimeoutSeconds, int Retries) {
    InitializeHttpClient();
    TCurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return false;
    CURL* h = curl.get();

    // A limit of 0 would mean "none" to the library.
    const long waitSeconds = std::max(TimeoutSeconds, 1);
    std::string body;
    bool ok = curl_easy_setopt(h, CURLOPT_URL, Url.c_str()) == CURLE_OK &&
              // Plain HTTP only, and an answer that redirects is taken as it is, never followed.
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // The authority is reached directly: no proxy from the environment.
              curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
              // Worker threads: time limits must not be signals.
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, waitSeconds * 1000) == CURLE_OK &&
              // The read limit: fewer than one byte a second over that time ends the try.
              curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, waitSeconds) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT, std::max(MaxTrySeconds, 2 * waitSeconds)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;

    TCurlHeaders headers(nullptr, curl_slist_free_all);
    if (ok && FormData) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) return false;
        ok = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FormData->size())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, FormData->data()) == CURLE_OK;
    }
    if (!ok) return false;

    for (int attempt = 0; attempt <= Retries; ++attempt) {
        body.clear();
        if (curl_easy_perform(h) == CURLE_OK && !body.empty()) {
            Response = std::move(body);
            return true;
        }
    }
    return false;
}

}  // namespace

void InitializeHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

bool HttpPostForm(const std::string& Url, const std::string& FormData, std::string& Response,
                  int TimeoutSeconds, int Retries) {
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
