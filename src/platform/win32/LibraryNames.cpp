#include "platform/LibraryNames.h"

// OpenSSL 3's own names for its 64-bit Windows DLLs.
const char* const LibCryptoName = "libcrypto-3-x64.dll";
const char* const LibSSLName = "libssl-3-x64.dll";
const char* const PluginLibraryName = "npKexoPlugin.dll";
