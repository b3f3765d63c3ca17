/*
 * Chooses between screen and memory bitmap as the place to draw, and programs the VGA for screen
 * drawing. A caller obtains a DrawTarget, calls begin, draws, and puts the registers back with
 * rest_registers.
 */
#include "display/planar/draw_target.h"

#include "display/planar/driver.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>

namespace planar {

namespace {

// Rectangle edges are signed 16-bit, so a bitmap 40000 pixels wide gets an extent of 32767 instead
// of a negative one.
int16_t extent_of(uint16_t pixels) { return int16_t(std::min<uint16_t>(pixels, 0x7FFF)); }

} // namespace

void DrawTarget::rest_registers() {
    vga.set_gc(GC_ENABLE_SET_RESET, 0);
    vga.set_gc(GC_DATA_ROTATE, 0);
    vga.set_map_mask(0x0F);
    vga.set_gc(GC_BIT_MASK, 0xFF);
}

void DrawTarget::begin(uint8_t rop, uint8_t colour) {
    const Rop2Vga& r = ROP2_VGA[rop];
    // Bitmaps need no registers, and a two-pass operation programs its own in draw.
    if (!screen || r.two_pass) return;
    vga.set_gc(GC_SET_RESET, set_reset_colour(r, colour));
    vga.set_gc(GC_ENABLE_SET_RESET, 0x0F);
    vga.set_gc(GC_DATA_ROTATE, r.function);
    vga.set_map_mask(0x0F);
    vga.set_gc(GC_BIT_MASK, 0xFF);
}

std::optional<DrawTarget> PlanarDriver::draw_target(x86::FarPtr lpDestDev) {
    x86::Memory& mem = kernel_.memory();
    if (mem.read16(lpDestDev) != 0) {
        // While the screen is switched away, callers get no target and must not draw.
        if (!vga_screen_enabled()) return std::nullopt;
        return DrawTarget{m_, vga_, true, kernel_.A000H(), traits_.bytes_per_line, {},
                          {0, 0, int16_t(traits_.width), int16_t(traits_.height)}};
    }
    const BitmapScans bm = BitmapScans::of(mem.read<win16::BITMAP>(lpDestDev));
    return DrawTarget{m_, vga_, false, 0, 0, bm, {0, 0, extent_of(bm.width), extent_of(bm.height)}};
}

} // namespace planar
