#pragma once
// Arbitrary bytes as the registry file store's file, as a user may have edited it: the store
// either leaves them alone or reads them, and what it writes back after a change that leaves
// every key as it was reads as the same keys and values and is written the same again. The
// libFuzzer target and the corpus replay in the test suite share it.

#include <cstddef>
#include <cstdint>

// The libFuzzer entry: stops the process (abort) when that does not hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
