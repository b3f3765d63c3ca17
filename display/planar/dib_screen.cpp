/*
 * Moves DIB pixels straight to and from the visible screen through the VGA's registers.
 * DIBSCREENBLT clips an uncompressed DIB and writes it pixel by pixel, and hands compressed ones
 * to the RLE transfer; vga_rle_screen supplies the screen side of RLE decoding and encoding. Each
 * drawing path excludes the cursor, programs write mode 2, writes, and then restores the registers
 * and ends the exclusion. The graphics controller's index must stay on the bit mask while pixels
 * are written, because the inner loops send only the data byte.
 */
#include "display/planar/dib_convert.h"
#include "display/planar/driver.h"
#include "display/planar/huge_memory.h"
#include "display/planar/vga_state.h"

#include <algorithm>
#include <vector>

namespace planar {

namespace {

// Screen bytes written in write mode 2: the bit mask is set, the latches loaded by a read, and the colour
// written over them.
class ScreenTarget : public RleTarget {
public:
    ScreenTarget(x86::Machine& m, uint16_t screen, uint16_t line_bytes) : m_(m), screen_(screen), lb_(line_bytes) {}
    void masked(int row, unsigned byte, uint8_t mask, uint8_t colour) override {
        m_.ports().out8(GC_DATA, mask);
        exchange(row, byte, colour);
    }
    void whole(int row, unsigned byte, uint8_t colour) override {
        m_.ports().out8(GC_DATA, 0xFF);
        exchange(row, byte, colour);
    }

private:
    // The read fills the latches, which supply the pixels that the bit mask protects; without it
    // they would take stale data from an earlier read. In write mode 2 the low four bits of the
    // colour byte go to the four planes. Row 10, byte 5 with 80 bytes a line is offset 805.
    void exchange(int row, unsigned byte, uint8_t colour) {
        const x86::FarPtr at{screen_, uint16_t(unsigned(row) * lb_ + byte)};
        m_.memory().read8(at);
        m_.memory().write8(at, colour);
    }
    x86::Machine& m_;
    uint16_t screen_, lb_;
};

// The colour index of pixel x of a DIB row (4 and 8 bits through the table, 24 bits matched).
uint8_t dib_row_pixel(uint16_t bit_count, const IndexTable& table, std::span<const uint8_t> row, unsigned x) {
    switch (bit_count) {
    case 1:
        // The leftmost pixel is the top bit: x = 10 is byte 1 shifted right by 5.
        return table[row[x / 8] >> (7 - (x & 7)) & 1];
    case 4:
        return table[(x & 1) ? row[x / 2] & 0x0F : row[x / 2] >> 4];
    case 8:
        return table[row[x]];
    default:
        return vga_dib_rgb_to_index({row[3 * x], row[3 * x + 1], row[3 * x + 2], 0});
    }
}

} // namespace

void PlanarDriver::vga_dibscreen_vga_setup() {
    vga_.set_mode(2);
    vga_.set_gc(GC_DATA_ROTATE, 0);
    vga_.set_map_mask(0x0F);
    // This comes last because the register calls above may leave another index selected.
    m_.ports().out8(GC_INDEX, GC_BIT_MASK);
}

void PlanarDriver::vga_dibscreen_vga_reset() {
    vga_.set_gc(GC_ENABLE_SET_RESET, 0);
    vga_.set_gc(GC_BIT_MASK, 0xFF);
    vga_.set_gc(GC_DATA_ROTATE, 0);
    vga_.set_map_mask(0x0F);
    vga_.set_mode(0);
    m_.ports().out8(GC_INDEX, GC_BIT_MASK);
}

void PlanarDriver::vga_dibscreen_finish() {
    // The registers go back to rest while the cursor is still excluded.
    vga_dibscreen_vga_reset();
    vga_cursor_unexclude();
}

uint16_t PlanarDriver::vga_rle_screen(const RleGeometry& g, uint16_t get, x86::FarPtr lpBitmapInfo,
                                      x86::FarPtr lpBits) {
    const uint16_t screen = kernel_.A000H(), lb = traits_.bytes_per_line;
    if (get == 0) {
        // The clip rectangle's right and bottom are exclusive, while the cursor exclusion takes
        // inclusive edges, hence the subtraction.
        vga_cursor_exclude(g.clip.left, g.clip.top, int16_t(g.clip.right - 1), int16_t(g.clip.bottom - 1));
        vga_dibscreen_vga_setup();
        ScreenTarget target(m_, screen, lb);
        vga_rle_decode_into(g, false, lpBitmapInfo, lpBits, target);
    } else {
        vga_cursor_exclude(int16_t(g.x), int16_t(g.y), int16_t(g.x + g.width), int16_t(g.y + g.height));
        // The planes are read one by one, 3 to 0, each byte once.
        vga_rle_encode_from(g, false, lpBitmapInfo, lpBits, [&](uint16_t row, unsigned x0, unsigned count) {
            // The pixels start at 0, so each plane only has to add its own bit.
            std::vector<uint8_t> px(count);
            // For x0 = 5 and count = 10, bytes 0 and 1 are read; the loop limits below take pixels
            // 5 to 7 from the first and 8 to 14 from the second.
            const unsigned first = x0 / 8, last = (x0 + count - 1) / 8;
            for (unsigned b = first; b <= last; ++b) {
                for (unsigned p = 4; p-- > 0;) {
                    vga_.set_gc(GC_READ_MAP, uint8_t(p));
                    const uint8_t bits = m_.memory().read8({screen, uint16_t(row * lb + b)});
                    for (unsigned x = std::max(x0, b * 8); x < std::min(x0 + count, b * 8 + 8); ++x)
                        if (bits & (0x80 >> (x & 7))) px[x - x0] |= uint8_t(1 << p);
                }
            }
            return px;
        });
    }
    vga_dibscreen_finish();
    return 1;
}

uint16_t PlanarDriver::DIBSCREENBLT(x86::FarPtr lpDestDev, int16_t X, int16_t Y, uint16_t iScan, uint16_t cScans,
                                    x86::FarPtr lpClipRect, x86::FarPtr lpDrawMode, x86::FarPtr lpDIBits,
                                    x86::FarPtr lpBitmapInfo, x86::FarPtr) {
    x86::Memory& mem = kernel_.memory();
    const auto h = mem.read<win16::BITMAPINFOHEADER>(lpBitmapInfo);
    const auto clip = mem.read<VgaRect>(lpClipRect);
    const uint16_t width = uint16_t(h.biWidth), height = uint16_t(h.biHeight);
    // Compressed DIBs leave before the checks below.
    if (uint8_t(h.biCompression) != win16::BI_RGB)
        return vga_rle_transfer(lpDestDev, X, Y, width, height, iScan, cScans, 0, clip, lpDrawMode, lpBitmapInfo,
                                lpDIBits);
    // A zero first word marks a memory bitmap, which is refused because only the screen is drawn
    // here.
    if (!vga_screen_enabled() || lpDIBits.is_null() || mem.read16(lpDestDev) == 0 || h.biPlanes != 1 ||
        !dib_bit_count_ok(h.biBitCount))
        return 0;
    // DIB rows run bottom-up, so scan iScan lands on the lowest row of the band. With Y = 100,
    // height 50, iScan 10 and cScans 20 the band covers rows 120 to 139, and scan 10 is drawn on
    // row 139.
    const int16_t bottom = int16_t(Y + height - iScan);
    const VgaRect band{X, int16_t(bottom - cScans), int16_t(X + width), bottom};
    const VgaRect screen{0, 0, int16_t(traits_.width), int16_t(traits_.height)};
    const VgaRect r = vga_intersect_rect(vga_intersect_rect(band, clip), screen);
    if (r.empty()) return 0;
    // Clipping that band to a bottom of 130 gives cut_bottom = 10: the buffer's first 10 rows are
    // skipped. Rows cut at the top are simply not reached, so the size check leaves them out.
    const unsigned cut_left = unsigned(r.left - band.left), cut_bottom = unsigned(band.bottom - r.bottom);
    const unsigned rows = unsigned(r.bottom - r.top), pixels = unsigned(r.right - r.left);
    const uint32_t row_bytes = dib_row_bytes(h.biBitCount, width);
    if (huge_bytes_available(mem, lpDIBits) < uint64_t(cut_bottom + rows) * row_bytes) return 0;

    vga_cursor_exclude(r.left, r.top, int16_t(r.right - 1), int16_t(r.bottom - 1));
    // A 24-bit DIB has no table, and a smaller biClrUsed keeps the read from running into whatever
    // follows the table.
    std::vector<win16::RGBQUAD> colours(std::min<unsigned>(dib_table_entries(h.biBitCount), dib_colour_count(h.biClrUsed)));
    const x86::FarPtr table_at = lpBitmapInfo + uint16_t(h.biSize);
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = mem.read<win16::RGBQUAD>(table_at + uint16_t(4 * i));
    const IndexTable table = vga_dib_build_index_table(colours);

    vga_dibscreen_vga_setup();
    const uint16_t screen_sel = kernel_.A000H(), lb = traits_.bytes_per_line;
    std::vector<uint8_t> buffer;
    // The buffer begins with scan iScan, not with the DIB's scan 0, so only the clipped rows are
    // skipped.
    x86::FarPtr src = huge_advance(lpDIBits, cut_bottom * row_bytes);
    for (unsigned i = 0; i < rows; ++i, src = huge_advance(src, row_bytes)) {
        const std::span<const uint8_t> row = huge_read(mem, src, row_bytes, buffer);
        const unsigned y = unsigned(r.bottom - 1) - i;
        for (unsigned k = 0; k < pixels; ++k) {
            const unsigned x = unsigned(r.left) + k;
            const x86::FarPtr at{screen_sel, uint16_t(y * lb + x / 8)};
            // One pixel is enabled at a time, and the read that follows keeps its seven
            // neighbours. The mono flag in the index byte has no effect, as write mode 2 uses four
            // bits.
            m_.ports().out8(GC_DATA, uint8_t(0x80 >> (x & 7)));
            mem.read8(at);
            mem.write8(at, dib_row_pixel(h.biBitCount, table, row, cut_left + k));
        }
    }
    vga_dibscreen_finish();
    return 1;
}

} // namespace planar
