#pragma once
#include <array>
#include <cstdint>

namespace card {

// Mono bits to whole-pixel masks. Byte to eight nibbles: bit 7-k becomes nibble k, so the leftmost pixel
// lands in the lowest nibble. Nibble to four bytes: bit 3-k becomes byte k. Two bits to two words: the higher
// bit becomes the low word.
namespace detail {
constexpr std::array<uint32_t, 256> make_byte_to_nibbles() {
    std::array<uint32_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 8; ++k)
            if (b >> (7 - k) & 1) t[b] |= 0xFu << (4 * k);
    return t;
}
constexpr std::array<uint32_t, 16> make_nibble_to_bytes() {
    std::array<uint32_t, 16> t{};
    for (unsigned n = 0; n < 16; ++n)
        for (unsigned k = 0; k < 4; ++k)
            if (n >> (3 - k) & 1) t[n] |= 0xFFu << (8 * k);
    return t;
}
} // namespace detail

inline constexpr std::array<uint32_t, 256> BYTE_TO_NIBBLES = detail::make_byte_to_nibbles();
inline constexpr std::array<uint32_t, 16> NIBBLE_TO_BYTES = detail::make_nibble_to_bytes();
inline constexpr std::array<uint32_t, 4> TWO_BITS_TO_WORDS{0x00000000u, 0xFFFF0000u, 0x0000FFFFu, 0xFFFFFFFFu};

} // namespace card
