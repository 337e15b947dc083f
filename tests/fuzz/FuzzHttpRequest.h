#pragma once
// Arbitrary bytes as the one request of a connection: read, dispatched and answered by a
// connection worker of the web server, exactly as if a client had sent them and closed its
// sending side. The libFuzzer target and the corpus replay in the test suite share it.

#include <cstddef>
#include <cstdint>
#include <string>

// Serves the bytes on an in-memory connection and gives everything the worker sent back.
// The first call makes the plugin host it serves for (settings in a temporary folder, no
// plugin loaded, "bank.example" trusted, every question about another domain answered No).
std::string ServeHttpRequestBytes(const uint8_t* Data, size_t Size);

// The libFuzzer entry: serves the bytes and stops the process (abort) when the reply breaks
// the framing every reply keeps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
