/*
 * Decodes standard Base64 through a 256-entry table built at compile time, which maps each
 * alphabet character to its six-bit value and every other byte to NotInAlphabet; the loop packs
 * four values into 24 bits and emits three bytes at a time.
 */
#include "platform/Base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr int8_t NotInAlphabet = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = NotInAlphabet;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> DecodeTable = MakeDecodeTable();

}  // namespace

std::string Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;  // six-bit groups in `bits`
    for (char c : text) {
        if (c == '=') break;
        int8_t v = DecodeTable[static_cast<unsigned char>(c)];
        if (v == NotInAlphabet) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Leftover groups hold 12 or 18 bits: two groups give one byte from the top 8 bits (shift 4),
    // three give two bytes (shifts 10 and 2); the spare low bits are dropped.
    if (count == 2) {
        out.push_back(static_cast<char>(bits >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}
