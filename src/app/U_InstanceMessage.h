#pragma once
// The message a later copy of the program sends the first one: its command-line arguments,
// each followed by a zero byte. Every desktop program's single-instance channel carries it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Most bytes of the arguments a later copy may send. A command line is a few hundred bytes;
// any local process may send, and what it sends is held until it has all come.
inline constexpr size_t MaxInstanceMessageBytes = 64 * 1024;
// The tag of the message where the channel carries other data too ("KXIM").
inline constexpr uint32_t InstanceMessageTag = 0x4B58494D;

std::string EncodeInstanceMessage(const std::vector<std::string>& Parameters);
// False for bytes that are not such a message (cut off, or longer than the bound).
bool DecodeInstanceMessage(const std::string& Bytes, std::vector<std::string>& Parameters);
