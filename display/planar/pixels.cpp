/*
 * Reads or writes a single pixel, and searches a row for the nearest pixel that has, or lacks, a
 * given colour, on the screen or in a memory bitmap. Both entry points resolve the destination and
 * refuse a position outside it before they touch any pixel. On the screen they keep the cursor off
 * the pixels first and let it back last, after the VGA registers are put back; memory bitmaps are
 * handled plane by plane with ordinary reads and writes.
 */
#include "display/planar/colours.h"
#include "display/planar/driver.h"
#include "display/planar/rop2.h"
#include "platform/win16/gdi_records.h"

#include <bit>

namespace planar {

namespace {

constexpr uint32_t PIXEL_REFUSED = 0x80000000, MONO_WHITE = 0x3FFFFFFF, MONO_BLACK = 0x20000000;
constexpr uint16_t SCAN_REFUSED = 0x8000, SCAN_NOT_FOUND = 0xFFFF;
constexpr uint16_t SCAN_FOR_COLOUR = 0x01, SCAN_LEFT = 0x02;
constexpr uint8_t GC_COLOUR_COMPARE = 2, GC_COLOUR_DONT_CARE = 7, MODE_READ_COMPARE = 8;

uint8_t index_of(uint32_t physical) { return uint8_t(physical >> 24); }

// The casts turn a negative coordinate into a large one, so one comparison per axis rejects it
// too: x = -1 becomes 65535.
bool inside(const DrawTarget& t, int16_t x, int16_t y) {
    return uint16_t(x) < uint16_t(t.extent.right) && uint16_t(y) < uint16_t(t.extent.bottom);
}

} // namespace

uint32_t PlanarDriver::PIXEL(x86::FarPtr lpDestDev, int16_t x, int16_t y, uint32_t dwPhysColour,
                             x86::FarPtr lpDrawMode) {
    x86::Memory& mem = kernel_.memory();
    std::optional<DrawTarget> target = draw_target(lpDestDev);
    if (!target || !inside(*target, x, y)) return PIXEL_REFUSED;
    const uint8_t bit = uint8_t(0x80 >> (x & 7));
    if (target->screen) vga_cursor_exclude(x, y, x, y);
    auto done = [&](uint32_t result) {
        if (target->screen) {
            vga_.set_gc(GC_READ_MAP, 0);
            target->rest_registers();
            vga_cursor_unexclude();
        }
        return result;
    };
    const x86::FarPtr first = target->byte_at(x >> 3, y, 0);
    // A null draw mode asks for the pixel's colour; otherwise the pixel is drawn and the result is
    // 0.
    if (lpDrawMode.is_null()) {
        if (target->mono()) return (mem.read8(first) & bit) ? MONO_WHITE : MONO_BLACK;
        uint8_t index = 0;
        for (unsigned p = 0; p < 4; ++p) {
            if (target->screen) vga_.set_gc(GC_READ_MAP, uint8_t(p));
            if (mem.read8(target->byte_at(x >> 3, y, p)) & bit) index |= uint8_t(1 << p);
        }
        const Rgb rgb = COLOUR_TABLE[index];
        const VgaPhysColour c = vga_match_colour(uint16_t(rgb.g << 8 | rgb.r), rgb.b);
        // The index byte goes on top, where index_of looks for it when the colour is passed back
        // in.
        return done(uint32_t(c.index) << 24 | uint32_t(c.blue) << 16 | uint32_t(c.green) << 8 | c.red);
    }
    const uint8_t rop = rop2_index(mem.read<win16::DRAWMODE>(lpDrawMode).Rop2);
    const uint8_t colour = target->colour_of(index_of(dwPhysColour));
    if (!target->screen) {
        for (unsigned p = 0; p < target->planes(); ++p) {
            const Rop2Plane op = rop2_plane(rop, (colour >> p & 1) != 0);
            const x86::FarPtr at = target->byte_at(x >> 3, y, p);
            const uint8_t b = mem.read8(at);
            // Clear followed by invert covers the four outcomes for the bit: neither keeps it,
            // clear gives 0, invert flips it, and both give 1.
            mem.write8(at, uint8_t((b & ~(op.clear ? bit : 0)) ^ (op.invert ? bit : 0)));
        }
        return 0;
    }
    const Rop2Vga& r = ROP2_VGA[rop];
    auto exchange = [&](uint8_t data) {
        // The read looks idle but loads the VGA latches with the byte of each plane. The write
        // takes the bits outside the bit mask from them, so without it the seven neighbouring
        // pixels would get stale data.
        mem.read8(first);
        mem.write8(first, data);
    };
    if (r.two_pass) {
        // The planes that take a constant, then the planes that are inverted.
        const uint8_t constant_planes = uint8_t((colour ^ r.x) & 0x0F);
        // With set/reset off, the processor's byte itself reaches the planes in the map mask. For
        // colour 5 and r.x = 0, planes 0 and 2 take the constant and planes 1 and 3 are inverted
        // by the XOR with FFh.
        vga_.set_gc(GC_ENABLE_SET_RESET, 0);
        vga_.set_gc(GC_DATA_ROTATE, 0);
        vga_.set_gc(GC_BIT_MASK, bit);
        vga_.set_map_mask(constant_planes);
        exchange(r.a ? 0xFF : 0x00);
        vga_.set_map_mask(uint8_t(~constant_planes & 0x0F));
        vga_.set_gc(GC_DATA_ROTATE, FUNCTION_XOR);
        vga_.set_gc(GC_BIT_MASK, bit);
        exchange(0xFF);
    } else {
        // Set/reset is on for the four planes, so the colour comes from that register and the FFh
        // written below does not affect it.
        vga_.set_gc(GC_SET_RESET, set_reset_colour(r, colour));
        vga_.set_gc(GC_ENABLE_SET_RESET, 0x0F);
        vga_.set_gc(GC_DATA_ROTATE, r.function);
        vga_.set_gc(GC_BIT_MASK, bit);
        exchange(0xFF);
    }
    return done(0);
}

uint16_t PlanarDriver::SCANLR(x86::FarPtr lpDestDev, int16_t x, int16_t y, uint32_t dwPhysColour, uint16_t style) {
    x86::Memory& mem = kernel_.memory();
    std::optional<DrawTarget> target = draw_target(lpDestDev);
    if (!target || !inside(*target, x, y)) return SCAN_REFUSED;
    const bool left = (style & SCAN_LEFT) != 0, for_colour = (style & SCAN_FOR_COLOUR) != 0;
    const uint16_t width = uint16_t(target->extent.right);
    const uint8_t colour = target->colour_of(index_of(dwPhysColour));
    if (target->screen) {
        if (left) vga_cursor_exclude(0, y, x, y);
        else vga_cursor_exclude(x, y, int16_t(width - 1), y);
        // In the compare read mode a 1 bit means that the pixel matches in all the planes cared
        // about, so one read tests eight pixels; hits inverts it to get the differing ones.
        vga_.set_gc(GC_COLOUR_COMPARE, colour);
        vga_.set_gc(GC_COLOUR_DONT_CARE, 0x0F);
        vga_.set_mode(MODE_READ_COMPARE);
    }
    // 1 bits for the pixels of a byte that end the search.
    auto hits = [&](int32_t byte) -> uint8_t {
        uint8_t differs = 0;
        if (target->screen) differs = uint8_t(~mem.read8(target->byte_at(byte, y, 0)));
        else
            for (unsigned p = 0; p < target->planes(); ++p)
                differs |= uint8_t(mem.read8(target->byte_at(byte, y, p)) ^ ((colour >> p & 1) ? 0xFF : 0x00));
        return for_colour ? uint8_t(~differs) : differs;
    };
    const int32_t start = x >> 3;
    const int32_t last = int32_t(target->screen ? target->line_bytes : target->bitmap.plane_bytes) - 1;
    uint16_t found = SCAN_NOT_FOUND;
    if (left) {
        for (int32_t b = start; b >= 0; --b) {
            // The starting byte keeps only the start pixel and those on the search side. For x =
            // 10 the mask is E0h, pixels 8 to 10, and the lowest set bit is the nearest hit.
            const uint8_t h = uint8_t(hits(b) & (b == start ? 0xFF << (7 - (x & 7)) : 0xFF));
            if (h) {
                found = uint16_t(b * 8 + 7 - std::countr_zero(h));
                break;
            }
        }
    } else {
        for (int32_t b = start; b <= last; ++b) {
            const uint8_t h = uint8_t(hits(b) & (b == start ? 0xFF >> (x & 7) : 0xFF));
            if (h) {
                const uint16_t at = uint16_t(b * 8 + std::countl_zero(h));
                // The last byte can hold bits beyond the width. A hit there counts as not found,
                // and the search can stop because later bytes lie further right still.
                if (at < width) found = at;
                break;
            }
        }
    }
    if (target->screen) {
        // Left in compare mode, later reads of video memory would return match bits instead of
        // plane data.
        vga_.set_mode(0);
        vga_.set_gc(GC_BIT_MASK, 0xFF);
        vga_cursor_unexclude();
    }
    return found;
}

} // namespace planar
