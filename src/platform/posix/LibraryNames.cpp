/*
 * Gives the bare file names, without folders, of the crypto, SSL and plugin libraries.
 */
#include "platform/LibraryNames.h"

const char* const LibCryptoName = "libcrypto.so.3";
const char* const LibSSLName = "libssl.so.3";
const char* const PluginLibraryName = "npKexoPlugin.so";
