/*
 * Sets, reads and searches for single pixels, on the screen through the host and in memory bitmaps
 * directly. PIXEL and SCANLR look at the first word of the destination: non-zero means the screen,
 * where they fill the shared packet's header, hold link_busy at 1 around the host call and take
 * the answer from that same header. Zero means a bitmap, where PIXEL works on an address and mask
 * from the raster engine and SCANLR searches one row through a MemoryScan. Depth-dependent
 * conversions come from the routines of the current pixel format.
 */
#include "display/card/pixels.h"

#include "display/card/driver.h"
#include "display/card/host_commands.h"
#include "display/card/inactive_results.h"
#include "display/card/lines.h"

namespace card {

namespace {
// Byte offsets of the width and height words in the destination. PIXEL reads them before it tells
// screen from bitmap, so both kinds must carry them there.
constexpr uint16_t DEVICE_WIDTH = 2, DEVICE_HEIGHT = 4;
constexpr uint16_t PIXEL_HEADER = 12, PIXEL_GET_HEADER = 4, SCANLR_HEADER = 12;

uint32_t pixel_bits(const PixelFormat& f, uint16_t x) { return uint32_t(x) * f.bpp; }
} // namespace

MemoryScan::MemoryScan(const x86::Memory& m, const RasterEngine& raster, const BitmapInfo& bm, uint16_t y)
    : m_(m), f_(raster.format()), scan_(raster.scan_address(bm, y).pointer) {}

// The bit position gives the dword and the shift: at 8 bits per pixel x = 6 is bit 48, so offset 4
// and shift 16, and the dword is read. For x = 5 the shift is 8, the mask stays in the low half
// and a word is enough.
uint32_t MemoryScan::colour_pixel(uint16_t x) const {
    uint32_t bit = pixel_bits(f_, x), shift = bit % 32, mask = f_.first_pixel_mask << shift;
    x86::FarPtr at = scan_ + uint16_t(bit / 32 * 4);
    uint32_t d = (mask >> 16) == 0 ? m_.read16(at) : m_.read32(at);
    return (d & mask) >> shift;
}

// The leftmost pixel is the top bit of its byte: x = 10 is in byte 1 and is shifted down by 7 - 2
// = 5.
bool MemoryScan::mono_pixel(uint16_t x) const { return (m_.read8(scan_ + uint16_t(x / 8)) >> (7 - x % 8)) & 1; }

template <class Stop> uint16_t MemoryScan::scan(uint16_t x, uint32_t count, int step, Stop stop) const {
    // Only the count bounds the search. Stepping left from 0 wraps x to FFFFh, but with a count of
    // x + 1 the loop ends before that value is tested.
    for (uint32_t i = 0; i < count; ++i, x = uint16_t(x + step))
        if (stop(x)) return x;
    return SCAN_NOT_FOUND;
}

uint16_t MemoryScan::scan_colour_right_ne(uint16_t x, uint32_t count, uint32_t pixel) const {
    return scan(x, count, 1, [&](uint16_t at) { return colour_pixel(at) != pixel; });
}
uint16_t MemoryScan::scan_colour_right_eq(uint16_t x, uint32_t count, uint32_t pixel) const {
    return scan(x, count, 1, [&](uint16_t at) { return colour_pixel(at) == pixel; });
}
uint16_t MemoryScan::scan_colour_left_ne(uint16_t x, uint32_t count, uint32_t pixel) const {
    return scan(x, count, -1, [&](uint16_t at) { return colour_pixel(at) != pixel; });
}
uint16_t MemoryScan::scan_colour_left_eq(uint16_t x, uint32_t count, uint32_t pixel) const {
    return scan(x, count, -1, [&](uint16_t at) { return colour_pixel(at) == pixel; });
}
uint16_t MemoryScan::scan_mono_right(uint16_t x, uint32_t count, bool value) const {
    return scan(x, count, 1, [&](uint16_t at) { return mono_pixel(at) != value; });
}
uint16_t MemoryScan::scan_mono_left(uint16_t x, uint32_t count, bool value) const {
    return scan(x, count, -1, [&](uint16_t at) { return mono_pixel(at) != value; });
}

// A null draw mode reads the pixel; otherwise it is drawn through the ROP2 and 1 is returned.
// Range and ROP2 are checked before the inactive-screen test, so a point outside gives
// PIXEL_FAILED whether or not the screen is active.
uint32_t CardDriver::PIXEL(x86::FarPtr lpDestDev, int16_t x, int16_t y, PhysColour colour, x86::FarPtr lpDrawMode) {
    x86::Memory& mem = kernel_.memory();
    int32_t width = mem.read16(lpDestDev + DEVICE_WIDTH), height = mem.read16(lpDestDev + DEVICE_HEIGHT);
    if (x < 0 || x >= width || y < 0 || y >= height) return PIXEL_FAILED;
    std::optional<OpCode> code;
    if (!lpDrawMode.is_null()) {
        // A ROP2 outside 1-16 has no operation code: nothing is drawn.
        code = rop2_to_op_code(mem.read<win16::DRAWMODE>(lpDrawMode).Rop2);
        if (!code) return PIXEL_FAILED;
    }
    const bool screen = mem.read16(lpDestDev) != 0;
    if (screen) {
        if (screen_inactive()) return inactive_result(ScreenEntry::PIXEL);
        link_.link_busy = 1;
        HostPacket& p = link_.packet;
        uint32_t result = 1;
        if (code) {
            put16(p.header, 0, *code);
            put16(p.header, 2, 0);
            put16(p.header, 4, uint16_t(x));
            put16(p.header, 6, uint16_t(y));
            put32(p.header, 8, format().routines.replicate(colour));
            p.out_header = PIXEL_HEADER;
            link_.host_call_no_reply(HOSTCMD_PIXEL_SET);
        } else {
            put16(p.header, 0, uint16_t(x));
            put16(p.header, 2, uint16_t(y));
            p.out_header = PIXEL_GET_HEADER;
            // Without a reply the header holds the request, not a pixel.
            if (link_.host_call_reply4(HOSTCMD_PIXEL_GET)) {
                uint32_t pixel = get32(p.header, 0);
                result = pixel | format().routines.pixel_to_mono_bit(pixel);
            } else {
                result = PIXEL_FAILED;
            }
        }
        link_.link_busy = 0;
        return result;
    }
    BitmapInfo bm = bitmap_info(mem, lpDestDev);
    if (bm.mono()) {
        RasterEngine::PixelAddress a = raster_.mono_pixel_address(bm, uint16_t(x), uint16_t(y));
        if (!code) return (mem.read8(a.at) & a.mask) ? MONO_PIXEL_SET : 0;
        // The colour becomes all ones or all zeros, so it fits whichever bit of the byte a.mask
        // selects.
        auto pair = raster_.select_pen_combine(*code, format().routines.physical_to_mono(colour));
        line_write_pixel(mem, a.at, a.mask, pair, true);
        return 1;
    }
    RasterEngine::PixelAddress a = raster_.colour_pixel_address(bm, uint16_t(x), uint16_t(y));
    const bool low_half = (a.mask >> 16) == 0;
    if (!code) {
        uint32_t pixel = ((low_half ? mem.read16(a.at) : mem.read32(a.at)) & a.mask) >> a.bit;
        return pixel | format().routines.pixel_to_mono_bit(pixel);
    }
    auto [pa, pb] = raster_.select_pen_combine(*code, format().routines.replicate(colour));
    // Outside the mask d is ANDed with ones and XORed with zeros, so neighbouring pixels survive.
    // Inside it the result is (d & pb) ^ pa: pb = 0 stores pa, while pb and pa all ones invert the
    // pixel.
    auto combine = [&, pa = pa, pb = pb](uint32_t d) { return (d & (pb | ~a.mask)) ^ (pa & a.mask); };
    if (low_half)
        mem.write16(a.at, uint16_t(combine(mem.read16(a.at))));
    else
        mem.write32(a.at, combine(mem.read32(a.at)));
    return 1;
}

// SCAN_FAILED reports a start outside the bitmap or a host call without reply, while
// SCAN_NOT_FOUND reports a bitmap search that ran to the edge.
uint16_t CardDriver::SCANLR(x86::FarPtr lpDestDev, int16_t x, int16_t y, PhysColour colour, uint16_t style) {
    x86::Memory& mem = kernel_.memory();
    if (mem.read16(lpDestDev) != 0) {
        if (screen_inactive()) return uint16_t(inactive_result(ScreenEntry::SCANLR));
        link_.link_busy = 1;
        HostPacket& p = link_.packet;
        // The port link takes the style word as GDI gave it.
        put32(p.header, 0, link_.port_link() ? style : style & 3u);
        put16(p.header, 4, uint16_t(x));
        put16(p.header, 6, uint16_t(y));
        put32(p.header, 8, format().routines.replicate(colour));
        p.out_header = SCANLR_HEADER;
        // Without a reply the header holds the request, not a position.
        uint16_t result = link_.host_call_reply4(HOSTCMD_SCANLR) ? get16(p.header, 0) : SCAN_FAILED;
        link_.link_busy = 0;
        return result;
    }
    BitmapInfo bm = bitmap_info(mem, lpDestDev);
    if (x < 0 || x >= bm.width || y < 0 || y >= bm.height) return SCAN_FAILED;
    const bool leftwards = style & SCAN_LEFTWARDS, for_colour = style & SCAN_FOR_COLOUR;
    // The start pixel counts in both directions: with width 10 and x = 3, leftwards covers 4
    // pixels (3 to 0) and rightwards 7 (3 to 9).
    const uint32_t count = leftwards ? uint32_t(x) + 1 : uint32_t(bm.width - x);
    MemoryScan scan(mem, raster_, bm, uint16_t(y));
    const uint16_t from = uint16_t(x);
    if (bm.mono()) {
        bool value = (format().routines.physical_to_mono(colour) & 1) != 0;
        // The mono scans stop at the first bit that differs from value, so looking for a colour
        // means passing its opposite: for white, value becomes false and the scan stops at the
        // first 1.
        if (for_colour) value = !value;
        return leftwards ? scan.scan_mono_left(from, count, value) : scan.scan_mono_right(from, count, value);
    }
    // colour_pixel returns one pixel shifted down to bit 0, so the colour is cut to the same bits;
    // anything left above them would make the comparison fail.
    uint32_t pixel = colour & format().first_pixel_mask;
    if (leftwards)
        return for_colour ? scan.scan_colour_left_eq(from, count, pixel) : scan.scan_colour_left_ne(from, count, pixel);
    return for_colour ? scan.scan_colour_right_eq(from, count, pixel) : scan.scan_colour_right_ne(from, count, pixel);
}

} // namespace card
