/*
 * Puts the certification authority carried as the SSL_CertCA resource into the current user's Root
 * store, or takes it out. Both directions decode the PEM text to DER, open the store through a
 * unique_ptr whose deleter closes it, and report any failure in Error with the system's message.
 * Trusting adds the certificate and replaces an identical one; untrusting deletes every copy
 * matching its SHA-1 thumbprint.
 */
#include "app/win32/U_TrustStore.h"

#include "platform/win32/Win32.h"

#include <wincrypt.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/Object.h"
#undef FindResource
#include "platform/Resources.h"

namespace {

std::string SystemText(const char* what) {
    // It reads GetLastError, so it must run right after the failing call, before any other call
    // can change that value.
    return std::string(what) + ": " + SysErrorMessage(static_cast<int>(GetLastError()));
}

// The authority as DER, from the PEM text the program carries.
bool AuthorityDer(std::vector<BYTE>& Der, std::string& Error) {
    std::string_view pem;
    if (!FindResource("SSL_CertCA", pem)) {
        Error = "the program carries no certification authority";
        return false;
    }
    // The first call, given no buffer, only reports the size the DER needs.
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
        Error = SystemText("the authority is not a PEM certificate");
        return false;
    }
    Der.resize(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, Der.data(), &size,
                              nullptr, nullptr)) {
        Error = SystemText("the authority is not a PEM certificate");
        return false;
    }
    // The second call stores the bytes it actually wrote in size, and the vector is trimmed to
    // that.
    Der.resize(size);
    return true;
}

struct TStoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using TStore = std::unique_ptr<void, TStoreCloser>;

TStore OpenUserRoot(std::string& Error) {
    TStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    if (!store) Error = SystemText("the user's store of trusted roots could not be opened");
    return store;
}

}  // namespace

bool TrustHostAuthority(std::string& Error) {
    std::vector<BYTE> der;
    if (!AuthorityDer(der, Error)) return false;
    TStore store = OpenUserRoot(Error);
    if (!store) return false;
    // Replacing an existing copy lets --trust run again without failing.
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        Error = SystemText("the authority could not be added to the user's trusted roots");
        return false;
    }
    return true;
}

bool UntrustHostAuthority(std::string& Error) {
    std::vector<BYTE> der;
    if (!AuthorityDer(der, Error)) return false;
    TStore store = OpenUserRoot(Error);
    if (!store) return false;
    // This context is made only to compute the thumbprint, and it is freed on every path after
    // this point.
    PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!ours) {
        Error = SystemText("the authority could not be read");
        return false;
    }
    // Found by its SHA-1 thumbprint, the name the store keeps it under.
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    if (!CertGetCertificateContextProperty(ours, CERT_SHA1_HASH_PROP_ID, hash, &hashSize)) {
        Error = SystemText("the authority's thumbprint could not be computed");
        CertFreeCertificateContext(ours);
        return false;
    }
    CRYPT_HASH_BLOB thumbprint{hashSize, hash};
    // Each search starts over from the beginning, because the deletion frees the context it is
    // given. The loop ends once no copy is left, so a certificate that was never there still
    // returns true.
    bool ok = true;
    // Every copy of it (a store may hold the same certificate more than once).
    while (PCCERT_CONTEXT found = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                             &thumbprint, nullptr)) {
        // The call frees the context it is given, whether it succeeds or not.
        if (!CertDeleteCertificateFromStore(found)) {
            Error = SystemText("the authority could not be removed from the user's trusted roots");
            ok = false;
            break;
        }
    }
    // Reached both when the loop runs out of copies and when a deletion fails.
    CertFreeCertificateContext(ours);
    return ok;
}
