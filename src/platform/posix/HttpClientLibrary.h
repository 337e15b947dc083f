#pragma once
// The library behind the HTTP client on Linux (platform/HttpClient.h): libcurl, by its full
// path in the system's library folder.

#include <string_view>

// Where libcurl is opened from: the system's library folder as the build found it (Debian's
// multiarch folder, /usr/lib/x86_64-linux-gnu/libcurl.so.4 on amd64), written only by the
// system's packages.
extern const char* const LibCurlPath;

// Replaces the client's library with the one at libraryPath, waiting for the exchanges under
// way; true when it was opened, bound and set up. Otherwise every request gives false from
// then on, and the report (SetHttpClientReport) is told "HTTP client library <path> not
// loaded: <reason>". A name without a folder is refused unopened: the library is never
// searched for. A library once loaded stays in memory until the process ends.
bool LoadHttpClient(std::string_view libraryPath = LibCurlPath);
