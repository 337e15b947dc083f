#pragma once
// The TLS material built into the program (the authority's certificate, the server
// certificate and its key), turned into DER bytes once, and handed to the TLS engine of
// every HTTPS connection before its handshake.

#include <array>
#include <string>
#include <string_view>

#include "platform/Object.h"
#include "platform/Socket.h"

enum TsslResource { sslCertCA, sslCertificate, sslPrivateKey };
inline constexpr int SSLResourceCount = 3;

// Names of the program's resources, indexed by TsslResource.
inline constexpr std::array<const char*, SSLResourceCount> SSLResourceNames = {"SSL_CertCA", "SSL_Certificate",
                                                                               "SSL_PrivateKey"};

// One byte string per TsslResource.
using TSSLData = std::array<std::string, SSLResourceCount>;

// Raised when the material cannot be prepared.
class ESSLMaterial : public Exception {
public:
    using Exception::Exception;
};

// The module's material: the resource texts while they are prepared, then the DER bytes
// of each piece; and the key password, empty until the material was prepared.
TSSLData SSLData();
std::string SSLKeyPassword();

// The whole content of the program's raw resource of that name; "" when there is none.
std::string LoadResourceText(std::string_view name);
// DER bytes of one PEM block: the marker lines dropped (the first line, then the last,
// each only when it starts with "-----"), the rest joined and decoded as Base64 padded
// with "=" to a multiple of four, characters outside the alphabet skipped.
std::string PemToDer(std::string_view text);
// The key password: thirteen characters taken from the resource texts at fixed places.
// Raises ESSLMaterial when a text is too short for its place.
std::string BuildKeyPassword(const TSSLData& texts);

// Loads the resources, builds the key password from their texts and converts each text to
// DER bytes, with log entries as `sender` (none: nullptr). A failure is logged ("Preparing
// SSL data") and leaves the material as far as it got; the key password then stays empty.
void PrepareSSLData(const TObject* sender);
// Sets the material on one connection's engine, preparing it first when that never
// succeeded. Many connections arriving together prepare it once.
void InitSSL(TSocketTLS& engine);
// The server side of the TLS handshake on an accepted connection, with log entries as
// `worker`: the material is set, then the handshake runs with each wait for the client at
// most timeoutMs (a client that connects and stays silent is dropped when it runs out).
// A failure is logged as "Error while accepting SSL connection (<code>)" with the
// engine's text as detail: the socket's error number for a time-out (ETIMEDOUT) or reset,
// otherwise OpenSSL's first error code; -1 without OpenSSL.
bool AcceptSSLConnection(const TObject* worker, TTcpSocket& connection, int timeoutMs = DefaultSocketWaitMs);

// Unit finalisation: releases the material and the key password.
void FinalizeInitSSL();
