#pragma once
// Helpers of the TLS tests: the committed TLS material, an OpenSSL client on a thread of
// its own, and a listener whose connections carry the engine being tested.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <functional>
#include <memory>
#include <string>

#include "platform/Files.h"
#include "platform/Socket.h"
#include "support/MainThreadPump.h"

// A file of resources/tls.
inline std::string TLSFile(const std::string& name) { return ReadWholeFile(std::string(KEXO_TLS_DIR) + "/" + name); }

// The error OpenSSL queued last on this thread, as text ("" when none).
inline std::string OpenSSLErrorText() {
    unsigned long e = ERR_peek_last_error();
    char text[256] = {};
    if (e) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

struct TClientOptions {
    // The name or address the server certificate must be valid for, checked against the
    // authority of resources/tls; "" does not verify.
    std::string Verify;
    bool VerifyAsIP = false;
    // Protocol versions the client offers (0: the library's defaults).
    int MinVersion = 0, MaxVersion = 0;
    // Allows the old protocol versions and ciphers the library's defaults exclude.
    bool Weak = false;
    // Holds a certificate and key of its own (those of resources/tls/server.*), ready to send
    // them when asked, as a browser on a machine with personal certificates is.
    bool OfferCertificate = false;
};

// An OpenSSL client on 127.0.0.1.
class TTLSClient {
public:
    explicit TTLSClient(const TClientOptions& options) : FOptions(options) {}
    ~TTLSClient() {
        if (FSsl) SSL_free(FSsl);
        if (FCtx) SSL_CTX_free(FCtx);
    }
    TTLSClient(const TTLSClient&) = delete;
    TTLSClient& operator=(const TTLSClient&) = delete;

    // Connects and runs the handshake; false with Error set when either fails.
    bool Connect(const std::string& port) {
        FSocket.Connect("127.0.0.1", port);
        if (FSocket.LastError() != 0) return Fail(FSocket.LastErrorDesc());
            // Each read and write (the handshake's too) is bounded: a server that never answers
            // or never closes fails the client's call instead of blocking its thread for good,
            // which would hang the test where it waits for that thread to end.
#ifdef _WIN32
        // The platform's sockets are non-blocking underneath on Windows; OpenSSL's client
        // here blocks, each wait bounded as below.
        const SOCKET handle = static_cast<SOCKET>(FSocket.Handle());
        u_long blocking = 0;
        if (ioctlsocket(handle, FIONBIO, &blocking) != 0) return Fail("cannot make the socket blocking");
        const DWORD bound = kTestWaitMs;  // Winsock takes the bound in milliseconds
        const auto* option = reinterpret_cast<const char*>(&bound);
#else
        const timeval bound{kTestWaitMs / 1000, (kTestWaitMs % 1000) * 1000};
        const timeval* option = &bound;
        const int handle = FSocket.Handle();
#endif
        if (setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, option, sizeof bound) != 0 ||
            setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, option, sizeof bound) != 0)
            return Fail("cannot bound the socket's waits");
        FCtx = SSL_CTX_new(TLS_client_method());
        if (FOptions.MinVersion) SSL_CTX_set_min_proto_version(FCtx, FOptions.MinVersion);
        if (FOptions.MaxVersion) SSL_CTX_set_max_proto_version(FCtx, FOptions.MaxVersion);
        if (FOptions.Weak) {
            SSL_CTX_set_security_level(FCtx, 0);
            SSL_CTX_set_cipher_list(FCtx, "DEFAULT:@SECLEVEL=0");
        }
        if (!FOptions.Verify.empty()) {
            SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
            if (SSL_CTX_load_verify_locations(FCtx, (std::string(KEXO_TLS_DIR) + "/ca.crt").c_str(), nullptr) != 1)
                return Fail(OpenSSLErrorText());
        }
        // What the server asks of the client shows in the handshake messages it sends; a
        // client without a certificate of its own would ask its callback for one.
        SSL_CTX_set_msg_callback(FCtx, &TTLSClient::OnMessage);
        SSL_CTX_set_client_cert_cb(FCtx, &TTLSClient::OnCertificateWanted);
        if (FOptions.OfferCertificate) {
            const std::string dir = KEXO_TLS_DIR;
            if (SSL_CTX_use_certificate_file(FCtx, (dir + "/server.crt").c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(FCtx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
                return Fail(OpenSSLErrorText());
        }
        FSsl = SSL_new(FCtx);
        SSL_set_app_data(FSsl, this);
        SSL_set_msg_callback_arg(FSsl, this);
        // TLS 1.3 lets a server ask for a certificate after the handshake too.
        if (FOptions.OfferCertificate) SSL_set_post_handshake_auth(FSsl, 1);
        SSL_set_fd(FSsl, FSocket.Handle());
        if (!FOptions.Verify.empty()) {
            X509_VERIFY_PARAM* param = SSL_get0_param(FSsl);
            if (FOptions.VerifyAsIP) {
                X509_VERIFY_PARAM_set1_ip_asc(param, FOptions.Verify.c_str());
            } else {
                SSL_set_tlsext_host_name(FSsl, FOptions.Verify.c_str());
                SSL_set1_host(FSsl, FOptions.Verify.c_str());
            }
        }
        if (SSL_connect(FSsl) != 1) return Fail(OpenSSLErrorText());
        return true;
    }
    long VerifyResult() const { return FSsl ? SSL_get_verify_result(FSsl) : -1; }
    bool Write(const std::string& bytes) {
        return SSL_write(FSsl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Everything up to the server's end of the connection.
    std::string ReadAll() {
        std::string out;
        char buffer[4096];
        int n;
        while ((n = SSL_read(FSsl, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    // Drops the connection without a close notification.
    void Abandon() { FSocket.CloseSocket(); }

    std::string Error;
    // Certificate requests the server sent, and calls of the client's callback for a
    // certificate to send.
    int CertificateRequests = 0;
    int CertificateCallbacks = 0;

private:
    static void OnMessage(int write, int, int type, const void* data, size_t size, SSL*, void* self) {
        if (!write && type == SSL3_RT_HANDSHAKE && size > 0 &&
            static_cast<const unsigned char*>(data)[0] == SSL3_MT_CERTIFICATE_REQUEST)
            ++static_cast<TTLSClient*>(self)->CertificateRequests;
    }
    static int OnCertificateWanted(SSL* ssl, X509**, EVP_PKEY**) {
        ++static_cast<TTLSClient*>(SSL_get_app_data(ssl))->CertificateCallbacks;
        return 0;  // none: the handshake goes on without one
    }
    bool Fail(std::string text) {
        Error = std::move(text);
        return false;
    }
    TClientOptions FOptions;
    TTcpSocket FSocket;
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
};

// Runs a client body on a thread of its own. The client's writes may meet a connection the
// server dropped; on Linux SIGPIPE is blocked on this thread only, so a write of the server
// that raised it would still end the test program (Windows has no such signal).
class TClientThread {
public:
    explicit TClientThread(std::function<void()> body)
        : FThread([body = std::move(body)](TFuncThread&) {
#ifndef _WIN32
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
              body();
          }) {
        FThread.Start();
    }
    // True when the body ended within the test's wait.
    bool Join() { return FThread.Done.WaitFor(kTestWaitMs) == TWaitResult::wrSignaled; }

private:
    TFuncThread FThread;
};

// A listener on 127.0.0.1 with a port the system picks.
class TTestListener {
public:
    TTestListener() {
        FSocket.Bind("127.0.0.1", "0");
        FSocket.Listen();
    }
    std::string Port() const { return std::to_string(FSocket.LocalPort()); }
    // Accepts the next connection into `connection`; false when none came.
    bool AcceptInto(TTcpSocket& connection) {
        if (!FSocket.CanRead(kTestWaitMs)) return false;
        int handle = FSocket.Accept();
        if (handle < 0) return false;
        connection.Attach(handle);
        return true;
    }

private:
    TTcpSocket FSocket;
};
