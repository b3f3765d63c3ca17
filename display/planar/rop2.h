#pragma once
#include <cstdint>

namespace planar {

// The 16 two-operand raster operations by index, (GDI's Rop2 - 1) AND 15. Bits 0-1 of the index give the
// result for a pen (pattern) bit of 0 and bits 2-3 for a pen bit of 1, coded 0 = 0, 1 = NOT D, 2 = D, 3 = 1.
enum Rop2Index : uint8_t {
    ROP2_BLACK = 0, ROP2_NOT_MERGE = 1, ROP2_MASK_NOT_PEN = 2, ROP2_NOT_COPY = 3, ROP2_MASK_PEN_NOT = 4,
    ROP2_NOT = 5, ROP2_XOR = 6, ROP2_NOT_MASK = 7, ROP2_MASK = 8, ROP2_NOT_XOR = 9, ROP2_NOP = 10,
    ROP2_MERGE_NOT_PEN = 11, ROP2_COPY = 12, ROP2_MERGE_PEN_NOT = 13, ROP2_MERGE = 14, ROP2_WHITE = 15
};

constexpr uint8_t rop2_index(int16_t rop2) { return uint8_t((rop2 - 1) & 15); }

// How a plane's bits change where the pen bit is `pen`: cleared, then XORed.
struct Rop2Plane {
    bool clear, invert;
};
constexpr Rop2Plane rop2_plane(uint8_t index, bool pen) {
    const unsigned code = index >> (pen ? 2 : 0) & 3;
    return {code == 0 || code == 3, code == 1 || code == 3};
}
// The operation on whole bytes or words: pattern p, destination d.
constexpr uint16_t rop2_apply(uint8_t index, uint16_t p, uint16_t d) {
    auto result = [d](unsigned code) -> uint16_t { return code == 0 ? 0 : code == 1 ? uint16_t(~d) : code == 2 ? d : 0xFFFF; };
    return uint16_t((p & result(index >> 2 & 3)) | (~p & result(index & 3)));
}
// What a set/reset colour can do: (colour AND a) XOR x under the function select (00 replace, 08 AND, 10 OR,
// 18 XOR), in one write; the two-pass operations write a into the planes where colour XOR x is 1 and invert
// the others.
struct Rop2Vga {
    uint8_t a, x, function;
    bool two_pass;
};
constexpr Rop2Vga ROP2_VGA[16] = {
    {0x0, 0x0, 0x00, false}, {0x0, 0x0, 0x00, true},  {0xF, 0xF, 0x08, false}, {0xF, 0xF, 0x00, false},
    {0x0, 0xF, 0x00, true},  {0x0, 0xF, 0x18, false}, {0xF, 0x0, 0x18, false}, {0xF, 0xF, 0x00, true},
    {0xF, 0x0, 0x08, false}, {0xF, 0xF, 0x18, false}, {0x0, 0x0, 0x10, false}, {0xF, 0xF, 0x10, false},
    {0xF, 0x0, 0x00, false}, {0xF, 0x0, 0x00, true},  {0xF, 0x0, 0x10, false}, {0x0, 0xF, 0x00, false}};
constexpr uint8_t set_reset_colour(const Rop2Vga& r, uint8_t colour) { return uint8_t(((colour & r.a) ^ r.x) & 0x0F); }

} // namespace planar
