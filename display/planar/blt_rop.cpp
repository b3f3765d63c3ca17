#include "display/planar/blt_rop.h"

namespace planar {

namespace {

constexpr uint8_t PATTERN_BITS = 0xF0, SOURCE_BITS = 0xCC, DEST_BITS = 0xAA;

// Whether a truth table depends on the input whose 1 half is `half` (F0h pattern, CCh source).
constexpr bool depends_on(uint8_t table, uint8_t half, unsigned distance) {
    return uint8_t((table & half) >> distance) != uint8_t(table & ~half & 0xFF);
}

constexpr std::array<VgaRopEntry, 128> make_table() {
    std::array<VgaRopEntry, 128> t{};
    for (unsigned i = 0; i < 128; ++i) {
        const uint8_t f = uint8_t(i);
        const bool invert = (f & 1) != 0;
        t[i] = {uint8_t(invert ? ~f : f), depends_on(f, SOURCE_BITS, 2), depends_on(f, PATTERN_BITS, 4),
                depends_on(f, DEST_BITS, 1), invert};
    }
    return t;
}

constexpr std::array<VgaRopEntry, 128> ROP_TABLE = make_table();

} // namespace

VgaRopEntry vga_rop_entry(uint8_t rop3) {
    if (rop3 < 0x80) return ROP_TABLE[rop3];
    VgaRopEntry e = ROP_TABLE[rop3 ^ 0xFF];
    e.invert = !e.invert;
    return e;
}

} // namespace planar
