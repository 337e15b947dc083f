#pragma once
// Arbitrary bytes as the Origin and Referer of a request: read by the origin parser and
// decided by a trusted-domain list ("bank.example" and "[::1]" trusted, listener ports 11754
// and 11755 known, every question answered by the input's first byte), then put through the
// web server's origin gate. What the parser accepts reads back as itself from its own text,
// has a host of the allowed characters only, and no value with a control character is ever
// accepted or echoed into a reply header. The libFuzzer target and the corpus replay in the
// test suite share it.
//
// Layout of the bytes: the first one is the answer to any trust question (odd: yes), the rest
// is the Origin value up to the first NUL byte and the Referer value after it (an empty value
// stands for an absent header).

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the bytes through the gate and gives the header lines it answers with, joined by CR LF,
// or "403" when it refused the request. Stops the process (abort) when an oracle fails.
std::string CheckWebOriginBytes(const uint8_t* Data, size_t Size);

// The libFuzzer entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
