#pragma once
// The TLS layer: OpenSSL 3, loaded when the process starts and never linked, and the
// engine it gives every new connection.
//
// The host works without OpenSSL (plain HTTP, and every HTTPS handshake fails with the
// engine of the socket layer), so the libraries are opened at run time. Load before the
// threads that create sockets start; release only after every socket is gone.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LibraryNames.h"
#include "platform/Socket.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// Loads cryptoName, then sslName, by file name through the library search (the program's
// own folder first, then the system loader's places), binds the functions the engine uses
// and records where each library came from. With both loaded and bound, OpenSSL is the
// TLS engine of the sockets created from then on and the result is true. Otherwise both
// are released again, sockets keep the engine without TLS, and the result is false (the
// reason in OpenSSLLoadError). Replaces an earlier load, except while connections still use
// it: the load made then stays, and the result says whether it is the one asked for.
bool LoadOpenSSL(std::string_view cryptoName = LibCryptoName, std::string_view sslName = LibSSLName);
// Releases the libraries and what the engine kept of them; sockets get the engine
// without TLS again. Connections that still use the libraries (a worker the end of the
// process did not wait for) keep them until the last of them is freed, which releases them.
void UnloadOpenSSL();
// True when both libraries were loaded and bound.
bool IsOpenSSLLoaded();
// Why the last load failed ("" after a success).
std::string OpenSSLLoadError();

struct TOpenSSLLibrary {
    std::string Name;  // file name as asked for
    bool Loaded = false;
    std::string Path;  // full path of the loaded file; "" when not loaded
};
// The two libraries of the last load (or the platform's names before any): the ssl library
// first, then the crypto library.
std::vector<TOpenSSLLibrary> OpenSSLLibraries();

// Engines over the loaded OpenSSL, for sockets made through SetSocketTLSFactory. Every
// handshake builds a new server context with the version-flexible method and the library's
// default versions and ciphers, without asking for a client certificate, and loads the
// socket's server certificate and RSA key into it; the CA certificate is not sent.
// The engine parses the DER material once per process and loads the parsed objects into
// each context. Without OpenSSL loaded it is the engine without TLS.
std::unique_ptr<TSocketTLS> NewOpenSSLEngine(TTcpSocket& owner);

// Loads a socket's certificate and RSA key (DER; either may be empty) into the new server
// context of a handshake; true on success. Only to measure other ways of loading the
// material against the engine's own: the host never sets one.
using TOpenSSLMaterialLoader = bool (*)(ssl_ctx_st* ctx, const std::string& certificate, const std::string& key);
// The same engine with the material loaded by loader on every handshake.
std::unique_ptr<TSocketTLS> NewOpenSSLEngine(TTcpSocket& owner, TOpenSSLMaterialLoader loader);
