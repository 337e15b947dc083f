#pragma once
// A client of plain HTTP for the few requests the host makes itself (the test certificate
// enrolment): one request and its answer per call, POST with a body or GET, with time limits
// and a bound on the answer's size. The system's own client does the work: WinHTTP on
// Windows, part of the system; on Linux libcurl, opened when it is first needed by its full
// path in the system's library folder (never looked for elsewhere, and never linked: the host
// starts, and serves plain HTTP, without it and the OpenSSL beneath it).
//
// Plain HTTP only: a URL of another scheme, or one that holds a blank or a control character,
// fails before anything is sent. The host named in
// the URL is reached directly, whatever proxy the environment or the system names; an answer
// that redirects is taken as it is, never followed. A call blocks its thread for the whole
// exchange and shares nothing with other calls but the set-up of the library, so any number
// of threads may make requests at once.

#include <cstddef>
#include <functional>
#include <string>

struct THttpRequest {
    std::string Method = "GET";  // "GET" or "POST"
    std::string Url;             // http://host[:port]/path[?query]
    // Sent with the body when not empty, as the Content-Type header.
    std::string ContentType;
    std::string Body;
    // Longest wait for the connection to be made.
    int ConnectTimeoutMs = 1000;
    // Longest wait for the next bytes of the answer: a peer that falls silent this long ends
    // the exchange.
    int ReadTimeoutMs = 1000;
    // Longest the whole exchange may last: a peer that trickles a byte now and then ends it
    // here.
    int TotalTimeoutMs = 30000;
    // Largest body taken: a larger one, announced or streamed, fails the exchange.
    size_t MaxBodyBytes = 256 * 1024;
};

struct THttpReply {
    int Status = 0;  // the status code of the answer
    std::string Body;
};

// True when the exchange completed: the answer's status line, headers and whole body arrived
// within the limits (whatever the status code; an empty body counts). Otherwise false with
// Reply empty: no connection, a time limit passed, a body over MaxBodyBytes or cut short, a
// URL that is not plain HTTP or is malformed, or a client that could not be set up (see
// SetHttpClientReport).
bool HttpRequest(const THttpRequest& Request, THttpReply& Reply);

// Told, once per set-up, with a one-line text naming the library and the reason, when the
// system's HTTP client cannot be set up (Linux: libcurl missing or not usable; WinHTTP is
// always there). The web server routes it into the host log. None: not reported.
using THttpClientReport = std::function<void(const std::string& Text)>;
void SetHttpClientReport(THttpClientReport report);

// Sets the HTTP client up for the process, unless that has been tried already; gives whether
// it can be used. HttpRequest calls it itself, which is safe on any thread with a libcurl
// that reports the "threadsafe" feature (Debian's does); with other builds the set-up must
// not overlap other threads' use of the libraries beneath it, so the program entry should
// call it before it starts threads.
bool InitializeHttpClient();
