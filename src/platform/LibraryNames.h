#pragma once
// The file names of the libraries the host opens at run time, as this system calls them.
// Each is a bare name: the library search (platform/DynLib) looks in the program's own
// folder first.

// OpenSSL 3, in load order: the TLS library needs the crypto library loaded before it.
extern const char* const LibCryptoName;
extern const char* const LibSSLName;
// The crypto plugin the pages talk to.
extern const char* const PluginLibraryName;
