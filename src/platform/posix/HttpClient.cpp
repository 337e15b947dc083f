#include "platform/HttpClient.h"

// Declarations and constants only: every call goes through the table bound at run time.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/DynLib.h"
#include "platform/posix/HttpClientLibrary.h"

const char* const LibCurlPath = KEXO_LIBCURL_PATH;

namespace {

std::mutex& ReportLock() {
    static std::mutex lock;
    return lock;
}
THttpClientReport& ReportSlot() {
    static THttpClientReport report;
    return report;
}

// The functions bound at run time, a list for the macros below (laid out by hand).
// clang-format off
#define KEXO_CURL_FUNCTIONS(X)                                                                       \
    X(curl_global_init) X(curl_easy_strerror) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) \
    X(curl_easy_getinfo) X(curl_easy_cleanup) X(curl_slist_append) X(curl_slist_free_all)
// clang-format on

struct TCurlApi {
#define KEXO_DECLARE(name) decltype(&::name) name = nullptr;
    KEXO_CURL_FUNCTIONS(KEXO_DECLARE)
#undef KEXO_DECLARE
};

// The library is opened on first use rather than linked: the libcurl of the system is built
// over OpenSSL, and the host must start, and serve plain HTTP, on a machine without either.
struct TCurlLibrary {
    // Exclusive while a load replaces the table; shared for the whole of each exchange.
    std::shared_mutex Lock;
    bool Attempted = false;
    bool Loaded = false;
    TDynLibHandle Lib = nullptr;
    TCurlApi Api;
};

TCurlLibrary& Library() {
    static TCurlLibrary library;
    return library;
}

// Replaces the table with one bound from libraryPath; the library's lock is held exclusively.
// A failure leaves the client without a library and tells the report once.
void LoadLocked(TCurlLibrary& library, std::string_view libraryPath) {
    // A loaded library is kept in memory for good (see LoadHttpClient), so this releases
    // only the opening.
    if (library.Lib) DynLibClose(library.Lib);
    library.Lib = nullptr;
    library.Api = TCurlApi{};
    library.Loaded = false;
    library.Attempted = true;

    std::string why;
    TDynLibHandle lib = nullptr;
    if (libraryPath.find('/') == std::string_view::npos) {
        // A bare name would go to the loader's search; the client's library is the system's own.
        why = "not a full path";
    } else if (lib = DynLibOpen(libraryPath); !lib) {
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
            library.Lib = lib;
            library.Api = api;
            library.Loaded = true;
            return;
        }
        DynLibClose(lib);
    }
    THttpClientReport report;
    {
        std::lock_guard<std::mutex> hold(ReportLock());
        report = ReportSlot();
    }
    if (report) report("HTTP client library " + std::string(libraryPath) + " not loaded: " + why);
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

// The body of one exchange, up to its bound; refusing bytes beyond it fails the transfer.
struct TBody {
    std::string Bytes;
    size_t Max = 0;
};
size_t CollectBody(char* data, size_t size, size_t count, void* userdata) {
    auto& body = *static_cast<TBody*>(userdata);
    const size_t bytes = size * count;
    if (body.Bytes.size() + bytes > body.Max) return 0;
    body.Bytes.append(data, bytes);
    return bytes;
}

// A limit of 0 would mean "none" to the library.
long AtLeastOne(long value) { return std::max(value, 1L); }

}  // namespace

void SetHttpClientReport(THttpClientReport report) {
    std::lock_guard<std::mutex> hold(ReportLock());
    ReportSlot() = std::move(report);
}

bool LoadHttpClient(std::string_view libraryPath) {
    TCurlLibrary& library = Library();
    std::unique_lock guard(library.Lock);
    LoadLocked(library, libraryPath);
    return library.Loaded;
}

bool InitializeHttpClient() {
    TCurlLibrary& library = Library();
    {
        std::shared_lock guard(library.Lock);
        if (library.Attempted) return library.Loaded;
    }
    std::unique_lock guard(library.Lock);
    if (!library.Attempted) LoadLocked(library, LibCurlPath);
    return library.Loaded;
}

bool HttpRequest(const THttpRequest& Request, THttpReply& Reply) {
    Reply = THttpReply{};
    if (!InitializeHttpClient()) return false;
    TCurlLibrary& library = Library();
    std::shared_lock guard(library.Lock);
    if (!library.Loaded) return false;  // a later load failed meanwhile
    const TCurlApi& api = library.Api;

    std::unique_ptr<CURL, decltype(api.curl_easy_cleanup)> curl(api.curl_easy_init(), api.curl_easy_cleanup);
    if (!curl) return false;
    CURL* h = curl.get();

    const bool post = Request.Method == "POST";
    if (!post && Request.Method != "GET") return false;
    TBody body;
    body.Max = Request.MaxBodyBytes;
    // The read limit in whole seconds, the library's unit for it.
    const long readSeconds = AtLeastOne((static_cast<long>(Request.ReadTimeoutMs) + 999) / 1000);
    bool ok = SetText(api, h, CURLOPT_URL, Request.Url.c_str()) == CURLE_OK &&
              // Plain HTTP only, and an answer that redirects is taken as it is, never followed.
              SetText(api, h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              SetLong(api, h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // The host is reached directly: no proxy from the environment.
              SetText(api, h, CURLOPT_PROXY, "") == CURLE_OK &&
              // Worker threads: time limits must not be signals.
              SetLong(api, h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              SetLong(api, h, CURLOPT_CONNECTTIMEOUT_MS, AtLeastOne(Request.ConnectTimeoutMs)) == CURLE_OK &&
              // The read limit: fewer than one byte a second over that time ends the exchange.
              SetLong(api, h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              SetLong(api, h, CURLOPT_LOW_SPEED_TIME, readSeconds) == CURLE_OK &&
              SetLong(api, h, CURLOPT_TIMEOUT_MS, AtLeastOne(Request.TotalTimeoutMs)) == CURLE_OK &&
              SetWriter(api, h, CURLOPT_WRITEFUNCTION, CollectBody) == CURLE_OK &&
              SetData(api, h, CURLOPT_WRITEDATA, &body) == CURLE_OK;

    std::unique_ptr<curl_slist, decltype(api.curl_slist_free_all)> headers(nullptr, api.curl_slist_free_all);
    if (ok && post) {
        if (!Request.ContentType.empty()) {
            headers.reset(api.curl_slist_append(nullptr, ("Content-Type: " + Request.ContentType).c_str()));
            if (!headers) return false;
            ok = SetList(api, h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
        }
        ok = ok &&
             SetOffset(api, h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size())) == CURLE_OK &&
             SetText(api, h, CURLOPT_POSTFIELDS, Request.Body.data()) == CURLE_OK;
    }
    if (!ok || api.curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    if (api.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    Reply.Status = static_cast<int>(status);
    Reply.Body = std::move(body.Bytes);
    return true;
}
