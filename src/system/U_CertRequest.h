#pragma once
// Test certificate enrolment: a certificate request from a page is submitted to the web
// enrolment pages of a test certification authority over plain HTTP, and the issued
// certificate is fetched back in base64 text form.
//
// The HTTP client is the platform layer's (platform/HttpClient.h: the system's own client).
// Nothing here writes to the log; every failure is a false answer. The calls block their
// thread for the whole exchange (tries and time limits included) and share nothing, so any
// number of connection workers may run them at once.

#include <cstddef>
#include <string>
#include <string_view>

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

// Percent-encoding of form values: A-Z, a-z, 0-9 and ! $ ' ( ) * , - . _ ~ stay as they
// are; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);

// Posts FormData to Url as "application/x-www-form-urlencoded". Up to Retries + 1 tries, one
// right after the other; connect and read limits of TimeoutSeconds each. A try succeeds when
// the exchange completed with a non-empty body, whatever the status code; Response is then
// exactly that body. An answer over MaxCertResponseBytes fails its try. On false Response
// is left as it was.
bool HttpPostForm(const std::string& Url, const std::string& FormData, std::string& Response, int TimeoutSeconds,
                  int Retries);
// The same with GET and no body.
bool HttpGet(const std::string& Url, std::string& Response, int TimeoutSeconds, int Retries);

// Submits CertRequest (the request text as the page sent it, form decoding already undone)
// to the authority at AuthorityHost and fetches the issued certificate. True with the
// authority's answer in Certificate when that answer begins with
// "-----BEGIN CERTIFICATE-----"; otherwise false with Certificate empty.
bool RequestTestCertificate(const std::string& CertRequest, std::string& Certificate,
                            const std::string& AuthorityHost = TestAuthorityHost);
