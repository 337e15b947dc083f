#pragma once
// Test certificate enrolment: a certificate request from a page is submitted to the web
// enrolment pages of a test certification authority over plain HTTP, and the issued
// certificate is fetched back in base64 text form.
//
// The HTTP client is libcurl, opened when it is first needed and never linked: the host
// starts without it (and without the OpenSSL beneath it), and then every enrolment gives
// false. Apart from the one error entry of a failed load nothing here writes to the log;
// every failure is a false answer. The calls block their thread for the whole exchange
// (tries and time limits included) and share nothing but the loaded library, so any
// number of connection workers may run them at once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/LibraryNames.h"

// Largest answer taken from the authority in one try; a larger one fails the try. An issued
// certificate in base64 is a few KiB and the enrolment answer page some tens of KiB, but the
// authority is a peer on the network and its answer is held in a connection worker's memory.
inline constexpr size_t MaxCertResponseBytes = 256 * 1024;

// The test authority reached when no other host is given: host name, or host:port.
inline constexpr const char* TestAuthorityHost = "testca.kexo.example";

// Time limit of each connect and of each wait for the authority, and the tries after the
// first one, for both requests of an enrolment.
inline constexpr int CertRequestTimeoutSeconds = 1;
inline constexpr int CertRequestRetries = 5;

// Loads libraryName by file name through the library search (the program's own folder
// first, then the system loader's places), binds the functions the client uses and
// prepares the library for the process; true when all of that worked. Otherwise the HTTP
// calls give false from then on, and the host log gets one error entry
// "HTTP client library <name> not loaded: <reason>" with the loader's text as the reason.
// Told, with a one-line text naming the library and the reason, when a load of the HTTP
// client library fails; the web server routes it into the host log. None: not reported.
using THttpClientReport = std::function<void(const std::string& Text)>;
void SetHttpClientReport(THttpClientReport report);

// Replaces an earlier load, waiting for the exchanges under way; a library once loaded
// stays in memory until the process ends.
bool LoadHttpClient(std::string_view libraryName = LibCurlName);

// Loads the HTTP client library with its own name, unless a load has already been tried
// in this process; gives whether the library is loaded. HttpPostForm and HttpGet call it
// themselves, which is safe on any thread with a libcurl that reports the "threadsafe"
// feature (Debian's does). With other builds the library's set-up must not overlap other
// threads' use of the libraries beneath it, so the program entry should call it before it
// starts threads.
bool InitializeHttpClient();

// Percent-encoding of form values: A-Z, a-z, 0-9 and ! $ ' ( ) * , - . _ ~ stay as they
// are; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);

// Posts FormData to Url as "application/x-www-form-urlencoded". Up to Retries + 1 tries, one
// right after the other; connect and read limits of TimeoutSeconds each. A try succeeds when
// the exchange completed with a non-empty body, whatever the status code; Response is then
// exactly that body. An answer over MaxCertResponseBytes fails its try. On false Response
// is left as it was.
bool HttpPostForm(const std::string& Url, const std::string& FormData, std::string& Response,
                  int TimeoutSeconds, int Retries);
// The same with GET and no body.
bool HttpGet(const std::string& Url, std::string& Response, int TimeoutSeconds, int Retries);

// Submits CertRequest (the request text as the page sent it, form decoding already undone)
// to the authority at AuthorityHost and fetches the issued certificate. True with the
// authority's answer in Certificate when that answer begins with
// "-----BEGIN CERTIFICATE-----"; otherwise false with Certificate empty.
bool RequestTestCertificate(const std::string& CertRequest, std::string& Certificate,
                            const std::string& AuthorityHost = TestAuthorityHost);
