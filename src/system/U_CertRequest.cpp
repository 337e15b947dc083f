#include "system/U_CertRequest.h"

// Declarations and constants only: every call goes through the table bound at run time.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/DynLib.h"

namespace {

std::mutex& ReportLock() {
    static std::mutex lock;
    return lock;
}
THttpClientReport& ReportSlot() {
    static THttpClientReport report;
    return report;
}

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

#define KEXO_CURL_FUNCTIONS(X)                                                                       \
    X(curl_global_init) X(curl_easy_strerror) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) \
    X(curl_easy_cleanup) X(curl_slist_append) X(curl_slist_free_all)

struct TCurlApi {
#define KEXO_DECLARE(name) decltype(&::name) name = nullptr;
    KEXO_CURL_FUNCTIONS(KEXO_DECLARE)
#undef KEXO_DECLARE
};

// The library is opened on first use rather than linked: the libcurl of the system is built
// over OpenSSL, and the host must start, and serve plain HTTP, on a machine without either.
struct THttpClient {
    // Exclusive while a load replaces the table; shared for the whole of each exchange.
    std::shared_mutex Lock;
    bool Attempted = false;
    bool Loaded = false;
    TDynLibHandle Lib = nullptr;
    TCurlApi Api;
};

THttpClient& Client() {
    static THttpClient client;
    return client;
}

// Replaces the table with one bound from libraryName; the client's lock is held exclusively.
// A failure leaves the client without a library and writes the one error entry of the load.
void LoadLocked(THttpClient& client, std::string_view libraryName) {
    // A loaded library is kept in memory for good (see LoadHttpClient), so this releases
    // only the opening.
    if (client.Lib) DynLibClose(client.Lib);
    client.Lib = nullptr;
    client.Api = TCurlApi{};
    client.Loaded = false;
    client.Attempted = true;

    std::string why;
    TDynLibHandle lib = DynLibOpen(libraryName);
    if (!lib) {
        why = DynLibLastErrorMessage();
    } else {
        TCurlApi api;
        TDynLibBinder bind;
#define KEXO_BIND(name) bind(lib, api.name, #name);
        KEXO_CURL_FUNCTIONS(KEXO_BIND)
#undef KEXO_BIND
        if (!bind.Ok()) {
            why = bind.Error();
        } else if (!DynLibPin(lib)) {
            why = "The library could not be kept in memory: " + DynLibLastErrorMessage();
        } else if (const CURLcode code = api.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            why = std::string("curl_global_init failed: ") + api.curl_easy_strerror(code);
        } else {
            client.Lib = lib;
            client.Api = api;
            client.Loaded = true;
            return;
        }
        DynLibClose(lib);
    }
    THttpClientReport report;
    {
        std::lock_guard<std::mutex> hold(ReportLock());
        report = ReportSlot();
    }
    if (report) report("HTTP client library " + std::string(libraryName) + " not loaded: " + why);
}

// Options through the variadic curl_easy_setopt, each with the one argument type the
// library reads for that kind of option.
CURLcode SetLong(const TCurlApi& api, CURL* h, CURLoption option, long value) {
    return api.curl_easy_setopt(h, option, value);
}
CURLcode SetOffset(const TCurlApi& api, CURL* h, CURLoption option, curl_off_t value) {
    return api.curl_easy_setopt(h, option, value);
}
CURLcode SetText(const TCurlApi& api, CURL* h, CURLoption option, const char* value) {
    return api.curl_easy_setopt(h, option, value);
}
CURLcode SetData(const TCurlApi& api, CURL* h, CURLoption option, void* value) {
    return api.curl_easy_setopt(h, option, value);
}
CURLcode SetList(const TCurlApi& api, CURL* h, CURLoption option, curl_slist* value) {
    return api.curl_easy_setopt(h, option, value);
}
CURLcode SetWriter(const TCurlApi& api, CURL* h, CURLoption option, curl_write_callback value) {
    return api.curl_easy_setopt(h, option, value);
}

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
    if (!InitializeHttpClient()) return false;
    THttpClient& client = Client();
    std::shared_lock guard(client.Lock);
    if (!client.Loaded) return false;  // a later load failed meanwhile
    const TCurlApi& api = client.Api;

    std::unique_ptr<CURL, decltype(api.curl_easy_cleanup)> curl(api.curl_easy_init(), api.curl_easy_cleanup);
    if (!curl) return false;
    CURL* h = curl.get();

    // A limit of 0 would mean "none" to the library.
    const long waitSeconds = std::max(TimeoutSeconds, 1);
    std::string body;
    bool ok = SetText(api, h, CURLOPT_URL, Url.c_str()) == CURLE_OK &&
              // Plain HTTP only, and an answer that redirects is taken as it is, never followed.
              SetText(api, h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              SetLong(api, h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // The authority is reached directly: no proxy from the environment.
              SetText(api, h, CURLOPT_PROXY, "") == CURLE_OK &&
              // Worker threads: time limits must not be signals.
              SetLong(api, h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              SetLong(api, h, CURLOPT_CONNECTTIMEOUT_MS, waitSeconds * 1000) == CURLE_OK &&
              // The read limit: fewer than one byte a second over that time ends the try.
              SetLong(api, h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              SetLong(api, h, CURLOPT_LOW_SPEED_TIME, waitSeconds) == CURLE_OK &&
              SetLong(api, h, CURLOPT_TIMEOUT, std::max(MaxTrySeconds, 2 * waitSeconds)) == CURLE_OK &&
              SetWriter(api, h, CURLOPT_WRITEFUNCTION, CollectBody) == CURLE_OK &&
              SetData(api, h, CURLOPT_WRITEDATA, &body) == CURLE_OK;

    std::unique_ptr<curl_slist, decltype(api.curl_slist_free_all)> headers(nullptr, api.curl_slist_free_all);
    if (ok && FormData) {
        headers.reset(api.curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) return false;
        ok = SetList(api, h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             SetOffset(api, h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FormData->size())) == CURLE_OK &&
             SetText(api, h, CURLOPT_POSTFIELDS, FormData->data()) == CURLE_OK;
    }
    if (!ok) return false;

    for (int attempt = 0; attempt <= Retries; ++attempt) {
        body.clear();
        if (api.curl_easy_perform(h) == CURLE_OK && !body.empty()) {
            Response = std::move(body);
            return true;
        }
    }
    return false;
}

}  // namespace

void SetHttpClientReport(THttpClientReport report) {
    std::lock_guard<std::mutex> hold(ReportLock());
    ReportSlot() = std::move(report);
}

bool LoadHttpClient(std::string_view libraryName) {
    THttpClient& client = Client();
    std::unique_lock guard(client.Lock);
    LoadLocked(client, libraryName);
    return client.Loaded;
}

bool InitializeHttpClient() {
    THttpClient& client = Client();
    {
        std::shared_lock guard(client.Lock);
        if (client.Attempted) return client.Loaded;
    }
    std::unique_lock guard(client.Lock);
    if (!client.Attempted) LoadLocked(client, LibCurlName);
    return client.Loaded;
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
