#include "platform/LibraryNames.h"

// OpenSSL 3's own names for its 64-bit Windows DLLs, and the name curl's Windows builds give
// their 64-bit DLL.
const char* const LibCryptoName = "libcrypto-3-x64.dll";
const char* const LibSSLName = "libssl-3-x64.dll";
const char* const LibCurlName = "libcurl-x64.dll";
const char* const PluginLibraryName = "npKexoPlugin.dll";
