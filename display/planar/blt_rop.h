#pragma once
#include <array>
#include <cstdint>

namespace planar {

// What the blt program does to one byte for a raster operation. The table has one entry for each ROP3 index
// below 80h; an index of 80h or more takes the entry of its complement with the invert bit toggled. Each
// entry's operation (the truth table it computes over pattern, source and destination, the same bit order as
// the ROP3 index) leaves bit 0 clear, so that it needs no constant: an index with bit 0 set is its complement,
// inverted.
struct VgaRopEntry {
    uint8_t operation;  // truth table computed before the inversion
    bool uses_source, uses_pattern, uses_dest, invert;
};

VgaRopEntry vga_rop_entry(uint8_t rop3);

// One byte of a truth table over pattern P, source S and destination D, bit by bit: bit (P<<2 | S<<1 | D) of
// `table` is the result for those three input bits.
constexpr uint8_t vga_rop_apply(uint8_t table, uint8_t p, uint8_t s, uint8_t d) {
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (table >> i & 1)
            r |= uint8_t((i & 4 ? p : ~p) & (i & 2 ? s : ~s) & (i & 1 ? d : ~d));
    return r;
}

// Edge masks for the first pixel at offset k (0 the leftmost, bit 7) and for the last pixel at offset k.
constexpr std::array<uint8_t, 8> VGA_LEFT_MASKS{0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr std::array<uint8_t, 8> VGA_RIGHT_MASKS{0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
// Combine masks left to right for a shift of p: the low byte keeps the bits of the current source byte, the
// high byte the bits carried to the next destination byte.
constexpr std::array<uint16_t, 8> VGA_COMBINE_MASKS{0x00FF, 0xFE01, 0xFC03, 0xF807,
                                                    0xF00F, 0xE01F, 0xC03F, 0x807F};

} // namespace planar
