#pragma once
// The host's own certification authority in the user's store of trusted roots on Windows.
// The authority's name constraints limit it to the host's name, and Windows honours them, so
// trusting it trusts nothing else. The installer calls the program with --trust on install
// and --untrust on removal.

#include <string>

// Adds the authority the program carries (its SSL_CertCA resource) to the current user's
// "Root" store, replacing an older copy of the same certificate. False with the reason in
// Error when the store or the certificate refused.
bool TrustHostAuthority(std::string& Error);
// Removes that certificate from the user's "Root" store; true also when it was not there.
bool UntrustHostAuthority(std::string& Error);
