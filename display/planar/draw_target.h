#pragma once
#include "display/planar/huge_memory.h"
#include "display/planar/rle_codec.h"
#include "display/planar/rop2.h"
#include "display/planar/vga_state.h"
#include "platform/x86/machine.h"

#include <cstdint>

namespace planar {

constexpr uint8_t FUNCTION_XOR = 0x18;

// Where a line, span or pixel entry draws: the screen through the VGA's registers, or a memory bitmap
// (monochrome or 4-plane, huge ones included) by the processor. Nothing is drawn outside `extent`'s bitmap.
struct DrawTarget {
    x86::Machine& m;
    VgaState& vga;
    bool screen;
    uint16_t screen_selector;
    uint16_t line_bytes;
    BitmapScans bitmap;
    VgaRect extent;

    bool mono() const { return !screen && bitmap.mono(); }
    unsigned planes() const { return screen ? 4 : bitmap.planes; }
    // A physical colour's index byte as this destination's planes take it: the colour index, or in a
    // monochrome bitmap the monochrome bit as bit 0.
    uint8_t colour_of(uint8_t index_byte) const {
        return mono() ? uint8_t(index_byte >> 4 & 1) : uint8_t(index_byte & 0x0F);
    }
    // Byte `x_byte` of row y: of the screen, or of the bitmap's plane `plane`.
    x86::FarPtr byte_at(int32_t x_byte, int32_t y, unsigned plane) const {
        if (screen) return {screen_selector, uint16_t(y * line_bytes + x_byte)};
        return bitmap.scan(uint16_t(y)) + uint16_t(plane * bitmap.plane_bytes + unsigned(x_byte));
    }
    // Enable set/reset 0, function replace, map mask 0Fh, bit mask FFh, graphics-controller index 8.
    void rest_registers();
    // Programs the screen for a one-pass operation in `colour`.
    void begin(uint8_t rop, uint8_t colour);
    // Draws the pixels `visit` hands to put(x, y, bits) (bits of the byte that holds x) in `colour` under
    // `rop`: on the screen in the one pass `begin` set up or in two passes, in a bitmap plane by plane.
    template <class Visit>
    void draw(uint8_t rop, uint8_t colour, Visit&& visit);

private:
    void screen_put(int32_t x, int32_t y, uint8_t bits) {
        m.ports().out8(GC_DATA, bits);
        const x86::FarPtr at = byte_at(x >> 3, y, 0);
        m.memory().read8(at);
        m.memory().write8(at, 0xFF);
    }
};

template <class Visit>
void DrawTarget::draw(uint8_t rop, uint8_t colour, Visit&& visit) {
    if (screen) {
        auto put = [this](int32_t x, int32_t y, uint8_t bits) { screen_put(x, y, bits); };
        const Rop2Vga& r = ROP2_VGA[rop];
        if (!r.two_pass) {
            visit(put);
            return;
        }
        const uint8_t constant_planes = uint8_t((colour ^ r.x) & 0x0F);
        vga.set_gc(GC_SET_RESET, r.a);
        vga.set_gc(GC_ENABLE_SET_RESET, constant_planes);
        vga.set_gc(GC_DATA_ROTATE, 0);
        vga.set_map_mask(constant_planes);
        vga.set_gc(GC_BIT_MASK, 0xFF);
        visit(put);
        const uint8_t inverted_planes = uint8_t(~constant_planes & 0x0F);
        if (inverted_planes == 0) return;
        vga.set_map_mask(inverted_planes);
        vga.set_gc(GC_DATA_ROTATE, FUNCTION_XOR);
        vga.set_gc(GC_BIT_MASK, 0xFF);
        visit(put);
        return;
    }
    for (unsigned plane = 0; plane < bitmap.planes; ++plane) {
        const Rop2Plane op = rop2_plane(rop, (colour >> plane & 1) != 0);
        if (!op.clear && !op.invert) continue;
        visit([&](int32_t x, int32_t y, uint8_t bits) {
            const x86::FarPtr at = byte_at(x >> 3, y, plane);
            const uint8_t b = m.memory().read8(at);
            m.memory().write8(at, uint8_t((b & ~(op.clear ? bits : 0)) ^ (op.invert ? bits : 0)));
        });
    }
}

} // namespace planar
