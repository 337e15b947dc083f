#pragma once
// Base64 (the standard alphabet with '+' and '/').

#include <string>
#include <string_view>

// Decodes Base64 text into bytes. Characters outside the alphabet (line ends, blanks,
// anything else) are skipped; the first '=' ends the data. A last group of two or three
// characters gives one or two bytes; a single character left over gives none.
std::string Base64Decode(std::string_view text);
