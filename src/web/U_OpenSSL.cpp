#include "web/U_OpenSSL.h"

// Declarations and constants only: every call goes through the table bound at run time.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/DynLib.h"

namespace {

// The functions bound at run time, a list for the macros below (laid out by hand).
// clang-format off
#define KEXO_CRYPTO_FUNCTIONS(X)                                                                   \
    X(ERR_get_error) X(ERR_error_string_n) X(ERR_clear_error) X(BIO_get_new_index) X(BIO_meth_new) \
    X(BIO_meth_free) X(BIO_meth_set_write) X(BIO_meth_set_read) X(BIO_meth_set_ctrl) X(BIO_new)    \
    X(BIO_set_data) X(BIO_get_data) X(BIO_set_init) X(BIO_clear_flags) X(d2i_X509) X(X509_free)    \
    X(X509_up_ref) X(d2i_PrivateKey) X(EVP_PKEY_free) X(EVP_PKEY_up_ref)

#define KEXO_SSL_FUNCTIONS(X)                                                                      \
    X(TLS_server_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_set_verify)                      \
    X(SSL_CTX_use_certificate) X(SSL_CTX_use_PrivateKey) X(SSL_new) X(SSL_free) X(SSL_set_bio)     \
    X(SSL_accept) X(SSL_read) X(SSL_write) X(SSL_get_error) X(SSL_pending) X(SSL_shutdown)
// clang-format on

struct TOpenSSLApi {
#define KEXO_DECLARE(name) decltype(&::name) name = nullptr;
    KEXO_CRYPTO_FUNCTIONS(KEXO_DECLARE)
    KEXO_SSL_FUNCTIONS(KEXO_DECLARE)
#undef KEXO_DECLARE
};

// The parsed server certificate and key, shared by every handshake of the process: parsing
// the key is a large part of the cost of a handshake. Each piece is kept with the DER bytes
// it came from, so other material is parsed afresh.
struct TParsedMaterial {
    std::mutex Lock;
    std::string CertificateDer;
    X509* Certificate = nullptr;
    std::string KeyDer;
    EVP_PKEY* Key = nullptr;
};

struct TTLSLayer {
    std::mutex Lock;  // loading and releasing
    TDynLibHandle CryptoLib = nullptr;
    TDynLibHandle SSLLib = nullptr;
    std::string CryptoName = LibCryptoName;
    std::string SSLName = LibSSLName;
    std::string CryptoPath, SSLPath;
    std::string LoadError;
    bool Loaded = false;
    TOpenSSLApi Api;
    BIO_METHOD* SocketBio = nullptr;
    TParsedMaterial Material;
    // The TLS sessions alive now. The libraries stay while any is: a worker the end of the
    // process did not wait for frees its session through them. A release asked for meanwhile
    // is done by the last session.
    int Engines = 0;
    bool ReleasePending = false;
};

TTLSLayer& Layer() {
    static TTLSLayer layer;
    return layer;
}

// Written while no engine exists, only read by engines.
const TOpenSSLApi& Api() { return Layer().Api; }

void ReleaseLocked(TTLSLayer& layer);

// Bounded TLS records move through the socket layer with its per-wait time-outs, and its
// sends never raise SIGPIPE: OpenSSL's own socket BIO would write() without that guard.
class TOpenSSLEngine : public TSocketTLS {
public:
    TOpenSSLEngine(TTcpSocket& owner, TOpenSSLMaterialLoader loader) : TSocketTLS(owner), FLoader(loader) {}
    ~TOpenSSLEngine() override { Release(); }

    bool Accept(int timeoutMs) override;
    int Recv(char* buffer, size_t size, int timeoutMs) override;
    bool Send(const char* data, size_t size, int timeoutMs) override;
    size_t Pending() const override { return FSsl ? static_cast<size_t>(std::max(Api().SSL_pending(FSsl), 0)) : 0; }
    void Shutdown() override;

    static int BioWrite(BIO* bio, const char* data, int size);
    static int BioRead(BIO* bio, char* buffer, int size);

private:
    // A session holds the libraries from its first object to Release; false when they are
    // gone or going.
    bool Hold();
    void Release();
    // Starts an operation: each wait lasts at most timeoutMs; no failure noted yet.
    void Begin(int timeoutMs);
    bool UseMaterial();
    // Sets the error of a failed call: the socket's failure underneath (time-out, reset)
    // first, then the first entry of OpenSSL's error queue, then OpenSSL's error kind.
    void Fail(int result, const char* what);
    // Keeps the socket's failure beneath a record read or write; gives n through.
    int NoteIO(int n) {
        if (n < 0) {
            FIOError = Owner().LastError();
            FIOErrorDesc = Owner().LastErrorDesc();
        }
        return n;
    }

    TOpenSSLMaterialLoader FLoader;  // nullptr: the objects parsed once
    bool FHolding = false;
    SSL_CTX* FCtx = nullptr;
    ::SSL* FSsl = nullptr;
    int FWaitMs = DefaultSocketWaitMs;
    int FIOError = 0;
    std::string FIOErrorDesc;
};

int TOpenSSLEngine::BioWrite(BIO* bio, const char* data, int size) {
    auto* engine = static_cast<TOpenSSLEngine*>(Api().BIO_get_data(bio));
    Api().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    return engine->NoteIO(engine->Owner().RawSend(data, static_cast<size_t>(std::max(size, 0)), engine->FWaitMs));
}

int TOpenSSLEngine::BioRead(BIO* bio, char* buffer, int size) {
    auto* engine = static_cast<TOpenSSLEngine*>(Api().BIO_get_data(bio));
    Api().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    return engine->NoteIO(engine->Owner().RawRecv(buffer, static_cast<size_t>(std::max(size, 0)), engine->FWaitMs));
}

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

bool TOpenSSLEngine::Hold() {
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    if (!layer.Loaded || layer.ReleasePending) return false;
    ++layer.Engines;
    FHolding = true;
    return true;
}

void TOpenSSLEngine::Release() {
    SetConnected(false);
    if (!FHolding) return;
    if (FSsl) Api().SSL_free(FSsl);  // frees the BIO with it
    if (FCtx) Api().SSL_CTX_free(FCtx);
    FSsl = nullptr;
    FCtx = nullptr;
    FHolding = false;
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    if (--layer.Engines == 0 && layer.ReleasePending) ReleaseLocked(layer);
}

void TOpenSSLEngine::Begin(int timeoutMs) {
    FWaitMs = timeoutMs;
    FIOError = 0;
    FIOErrorDesc.clear();
    SetError(0, {});
    Api().ERR_clear_error();
}

void TOpenSSLEngine::Fail(int result, const char* what) {
    const TOpenSSLApi& api = Api();
    unsigned long queued = api.ERR_get_error();
    if (FIOError != 0) {
        SetError(FIOError, FIOErrorDesc);
    } else if (queued != 0) {
        char text[256] = {};
        api.ERR_error_string_n(queued, text, sizeof text);
        // A system error carries its errno; the others fit an int as they are.
        int code = ERR_SYSTEM_ERROR(queued) ? ERR_GET_REASON(queued) : static_cast<int>(queued & INT_MAX);
        SetError(code, text);
    } else {
        int kind = FSsl ? api.SSL_get_error(FSsl, result) : SSL_ERROR_SSL;
        SetError(-kind, std::string(what) + " failed (OpenSSL error kind " + std::to_string(kind) + ")");
    }
    api.ERR_clear_error();
}

// Hands the certificate and key to the new context, taken parsed.
bool TOpenSSLEngine::UseMaterial() {
    const TOpenSSLApi& api = Api();
    const std::string& cert = Certificate();
    const std::string& key = PrivateKey();
    if (FLoader) return FLoader(FCtx, cert, key);
    auto* certBytes = reinterpret_cast<const unsigned char*>(cert.data());
    auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
    X509* x509 = nullptr;
    EVP_PKEY* pkey = nullptr;
    {
        TParsedMaterial& m = Layer().Material;
        std::lock_guard<std::mutex> guard(m.Lock);
        if (!cert.empty()) {
            if (!m.Certificate || m.CertificateDer != cert) {
                const unsigned char* p = certBytes;
                X509* parsed = api.d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
                if (!parsed) return false;
                if (m.Certificate) api.X509_free(m.Certificate);
                m.Certificate = parsed;
                m.CertificateDer = cert;
            }
            x509 = m.Certificate;
            api.X509_up_ref(x509);
        }
        if (!key.empty()) {
            if (!m.Key || m.KeyDer != key) {
                const unsigned char* p = keyBytes;
                EVP_PKEY* parsed = api.d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.size()));
                if (!parsed) {
                    if (x509) api.X509_free(x509);
                    return false;
                }
                if (m.Key) api.EVP_PKEY_free(m.Key);
                m.Key = parsed;
                m.KeyDer = key;
            }
            pkey = m.Key;
            api.EVP_PKEY_up_ref(pkey);
        }
    }
    // The context takes references of its own; ours end here either way.
    bool ok = (!x509 || api.SSL_CTX_use_certificate(FCtx, x509) == 1) &&
              (!pkey || api.SSL_CTX_use_PrivateKey(FCtx, pkey) == 1);
    if (x509) api.X509_free(x509);
    if (pkey) api.EVP_PKEY_free(pkey);
    return ok;
}

bool TOpenSSLEngine::Accept(int timeoutMs) {
    Release();
    Begin(timeoutMs);
    const TOpenSSLApi& api = Api();
    if (VerifyPeer()) {
        SetError(-1, "Verifying the peer is not supported by this engine");
        return false;
    }
    // The libraries went between the engine's making and now: as without TLS.
    if (!Hold()) return TSocketTLS::Accept(timeoutMs);
    // A new context for every handshake, the library's defaults for versions and ciphers.
    FCtx = api.SSL_CTX_new(api.TLS_server_method());
    if (!FCtx) {
        Fail(0, "SSL_CTX_new");
        return false;
    }
    api.SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
    if (!UseMaterial()) {
        Fail(0, "Loading the certificate and key");
        return false;
    }
    FSsl = api.SSL_new(FCtx);
    BIO* bio = FSsl ? api.BIO_new(Layer().SocketBio) : nullptr;
    if (!bio) {
        Fail(0, "SSL_new");
        return false;
    }
    api.BIO_set_data(bio, this);
    api.BIO_set_init(bio, 1);
    api.SSL_set_bio(FSsl, bio, bio);
    int result = api.SSL_accept(FSsl);
    if (result != 1) {
        Fail(result, "SSL_accept");
        return false;
    }
    SetConnected(true);
    return true;
}

int TOpenSSLEngine::Recv(char* buffer, size_t size, int timeoutMs) {
    Begin(timeoutMs);
    if (!FSsl) {
        SetError(-1, "No TLS session");
        return -1;
    }
    int result = Api().SSL_read(FSsl, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (result > 0) return result;
    if (Api().SSL_get_error(FSsl, result) == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close notification
    Fail(result, "SSL_read");
    return -1;
}

bool TOpenSSLEngine::Send(const char* data, size_t size, int timeoutMs) {
    Begin(timeoutMs);
    if (!FSsl) {
        SetError(-1, "No TLS session");
        return false;
    }
    while (size > 0) {
        // Without partial writes, a positive result means the whole piece went out.
        int piece = static_cast<int>(std::min<size_t>(size, INT_MAX));
        int result = Api().SSL_write(FSsl, data, piece);
        if (result <= 0) {
            Fail(result, "SSL_write");
            return false;
        }
        data += result;
        size -= static_cast<size_t>(result);
    }
    return true;
}

void TOpenSSLEngine::Shutdown() {
    if (!FSsl || !Connected()) return;
    // Our close notification goes out only when the send buffer has room for it now: a
    // peer that stopped reading must not hold the closing connection. The peer's own
    // notification is not awaited.
    Begin(0);
    Api().SSL_shutdown(FSsl);
    Api().ERR_clear_error();
    SetConnected(false);
}

void FreeParsedMaterial(TTLSLayer& layer) {
    TParsedMaterial& m = layer.Material;
    std::lock_guard<std::mutex> guard(m.Lock);
    if (m.Certificate) layer.Api.X509_free(m.Certificate);
    if (m.Key) layer.Api.EVP_PKEY_free(m.Key);
    m.Certificate = nullptr;
    m.Key = nullptr;
    m.CertificateDer.clear();
    m.KeyDer.clear();
}

// Releases everything of a load; the layer's lock is held. While engines live it only notes
// that the last of them is to do it.
void ReleaseLocked(TTLSLayer& layer) {
    if (layer.Engines > 0) {
        layer.ReleasePending = true;
        return;
    }
    layer.ReleasePending = false;
    if (layer.Loaded) {
        SetSocketTLSFactory(nullptr);
        FreeParsedMaterial(layer);
        if (layer.SocketBio) layer.Api.BIO_meth_free(layer.SocketBio);
    }
    layer.SocketBio = nullptr;
    layer.Loaded = false;
    layer.Api = TOpenSSLApi{};
    if (layer.SSLLib) DynLibClose(layer.SSLLib);
    if (layer.CryptoLib) DynLibClose(layer.CryptoLib);
    layer.SSLLib = layer.CryptoLib = nullptr;
    layer.SSLPath.clear();
    layer.CryptoPath.clear();
}

// Binds every function of the table; the first one missing fails with its name.
bool BindApi(TTLSLayer& layer) {
    TOpenSSLApi& api = layer.Api;
    TDynLibBinder bind;
#define KEXO_BIND_CRYPTO(name) bind(layer.CryptoLib, api.name, #name);
#define KEXO_BIND_SSL(name) bind(layer.SSLLib, api.name, #name);
    KEXO_CRYPTO_FUNCTIONS(KEXO_BIND_CRYPTO)
    KEXO_SSL_FUNCTIONS(KEXO_BIND_SSL)
#undef KEXO_BIND_SSL
#undef KEXO_BIND_CRYPTO
    if (!bind.Ok()) {
        layer.LoadError = bind.Error();
        return false;
    }
    layer.SocketBio = api.BIO_meth_new(api.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kexo socket");
    if (!layer.SocketBio) {
        layer.LoadError = "BIO_meth_new failed";
        return false;
    }
    api.BIO_meth_set_write(layer.SocketBio, &TOpenSSLEngine::BioWrite);
    api.BIO_meth_set_read(layer.SocketBio, &TOpenSSLEngine::BioRead);
    api.BIO_meth_set_ctrl(layer.SocketBio, &BioCtrl);
    return true;
}

}  // namespace

bool LoadOpenSSL(std::string_view cryptoName, std::string_view sslName) {
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    // Connections still in the libraries loaded now keep them: no other load meanwhile.
    if (layer.Engines > 0) {
        layer.ReleasePending = false;
        return layer.Loaded && layer.CryptoName == cryptoName && layer.SSLName == sslName;
    }
    ReleaseLocked(layer);
    layer.CryptoName = std::string(cryptoName);
    layer.SSLName = std::string(sslName);
    layer.LoadError.clear();
    layer.CryptoLib = DynLibOpen(cryptoName);
    layer.SSLLib = layer.CryptoLib ? DynLibOpen(sslName) : nullptr;
    if (!layer.CryptoLib || !layer.SSLLib) {
        layer.LoadError = DynLibLastErrorMessage();
        ReleaseLocked(layer);
        return false;
    }
    if (!BindApi(layer)) {
        std::string why = layer.LoadError;
        ReleaseLocked(layer);
        layer.LoadError = why;
        return false;
    }
    layer.CryptoPath = DynLibPath(layer.CryptoLib);
    layer.SSLPath = DynLibPath(layer.SSLLib);
    layer.Loaded = true;
    SetSocketTLSFactory(&NewOpenSSLEngine);
    return true;
}

void UnloadOpenSSL() {
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    ReleaseLocked(layer);
}

bool IsOpenSSLLoaded() {
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    return layer.Loaded;
}

std::string OpenSSLLoadError() {
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    return layer.LoadError;
}

std::vector<TOpenSSLLibrary> OpenSSLLibraries() {
    TTLSLayer& layer = Layer();
    std::lock_guard<std::mutex> guard(layer.Lock);
    return {TOpenSSLLibrary{layer.SSLName, layer.SSLLib != nullptr, layer.SSLPath},
            TOpenSSLLibrary{layer.CryptoName, layer.CryptoLib != nullptr, layer.CryptoPath}};
}

std::unique_ptr<TSocketTLS> NewOpenSSLEngine(TTcpSocket& owner) { return NewOpenSSLEngine(owner, nullptr); }

std::unique_ptr<TSocketTLS> NewOpenSSLEngine(TTcpSocket& owner, TOpenSSLMaterialLoader loader) {
    if (!IsOpenSSLLoaded()) return std::make_unique<TSocketTLS>(owner);
    return std::make_unique<TOpenSSLEngine>(owner, loader);
}
