/*
 * Moves RLE bitmaps between a caller's buffer and a memory bitmap or the screen. The entry point
 * picks the destination and cuts the clip rectangle to it; decoding then builds a colour
 * translation table from the header's colours and runs the stream into a target, while encoding
 * reads rows through a callback and writes the colour table, stream and size back to the caller.
 * Both directions go from the bottom row upwards and take RLE8 or RLE4 from the header's
 * compression field.
 */
#include "display/planar/dib_convert.h"
#include "display/planar/driver.h"
#include "display/planar/huge_memory.h"
#include "display/planar/phys_objects.h"
#include "display/planar/rle_codec.h"

#include <algorithm>
#include <vector>

namespace planar {

namespace {

constexpr uint16_t OFF_SIZE_IMAGE = 0x14, OFF_CLR_USED = 0x20;

// Colour bytes in a memory bitmap's planes: the masked bits, or the whole byte, become each plane's bit of
// the colour (a mono bitmap takes bit 0).
class BitmapTarget : public RleTarget {
public:
    BitmapTarget(x86::Memory& mem, const BitmapScans& bm) : mem_(mem), bm_(bm) {}
    void masked(int row, unsigned byte, uint8_t mask, uint8_t colour) override {
        // A scan holds the row's planes one after another, plane_bytes apart. Row and byte are not
        // checked here; the decoder's clipping keeps them inside the bitmap.
        std::span<uint8_t> scan = bm_.scan_bytes(mem_, uint16_t(row));
        for (unsigned p = 0; p < bm_.planes; ++p) {
            uint8_t& b = scan[p * bm_.plane_bytes + byte];
            b = (colour >> p & 1) ? uint8_t(b | mask) : uint8_t(b & ~mask);
        }
    }
    void whole(int row, unsigned byte, uint8_t colour) override {
        std::span<uint8_t> scan = bm_.scan_bytes(mem_, uint16_t(row));
        for (unsigned p = 0; p < bm_.planes; ++p) scan[p * bm_.plane_bytes + byte] = (colour >> p & 1) ? 0xFF : 0x00;
    }

private:
    x86::Memory& mem_;
    const BitmapScans& bm_;
};

// The colour indices of `count` pixels of a bitmap row from column x0 (mono pixels 0 and 1).
std::vector<uint8_t> bitmap_row_indices(x86::Memory& mem, const BitmapScans& bm, uint16_t row, unsigned x0,
                                        unsigned count) {
    std::span<const uint8_t> scan = bm.scan_bytes(mem, row);
    std::vector<uint8_t> px(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned x = x0 + i;
        const uint8_t bit = uint8_t(0x80 >> (x & 7));
        for (unsigned p = 0; p < bm.planes; ++p)
            if (scan[p * bm.plane_bytes + x / 8] & bit) px[i] |= uint8_t(1 << p);
    }
    return px;
}

// The stream's bytes: up to biSizeImage when it is given, else to the end of the stream's selector; never
// past the memory the selectors cover.
std::vector<uint8_t> rle_source(x86::Memory& mem, x86::FarPtr bits, uint32_t size_image) {
    const uint32_t available = huge_bytes_available(mem, bits);
    // With no size given, reading stops at the end of the 64K segment: an offset of FFF0h leaves
    // at most 16 bytes. A given size may run on into the following selectors.
    const uint32_t in_selector = std::min<uint32_t>(available, 0x10000u - bits.off);
    const uint32_t bytes = size_image ? std::min(size_image, available) : in_selector;
    std::vector<uint8_t> buffer;
    std::span<const uint8_t> s = huge_read(mem, bits, bytes, buffer);
    // Returned as a copy, because the span may refer to the local buffer.
    return {s.begin(), s.end()};
}

} // namespace

uint16_t PlanarDriver::vga_rle_transfer(x86::FarPtr lpDest, int16_t X, int16_t Y, uint16_t width, uint16_t height,
                                        uint16_t start, uint16_t scans, uint16_t get, const VgaRect& clip,
                                        x86::FarPtr, x86::FarPtr lpBitmapInfo, x86::FarPtr lpBits) {
    x86::Memory& mem = kernel_.memory();
    const auto bm = mem.read<win16::BITMAP>(lpDest);
    // A nonzero type means the device itself, which goes to the screen routine, or gives 0 when
    // the screen is not enabled.
    if (bm.bmType != 0) {
        if (!vga_screen_enabled()) return 0;
        const VgaRect screen{0, 0, int16_t(traits_.width), int16_t(traits_.height)};
        return vga_rle_screen({X, Y, width, height, start, scans, vga_intersect_rect(clip, screen)}, get,
                              lpBitmapInfo, lpBits);
    }
    const BitmapScans dest = BitmapScans::of(bm);
    const VgaRect extent{0, 0, int16_t(dest.width), int16_t(dest.height)};
    // This cut is what bounds the later accesses to the bitmap, for reading as well as for
    // writing.
    const RleGeometry g{X, Y, width, height, start, scans, vga_intersect_rect(clip, extent)};
    if (get == 0) {
        BitmapTarget target(mem, dest);
        vga_rle_decode_into(g, dest.mono(), lpBitmapInfo, lpBits, target);
    } else {
        vga_rle_encode_from(g, dest.mono(), lpBitmapInfo, lpBits, [&](uint16_t row, unsigned x0, unsigned count) {
            return bitmap_row_indices(mem, dest, row, x0, count);
        });
    }
    return 1;
}

void PlanarDriver::vga_rle_decode_into(const RleGeometry& g, bool mono, x86::FarPtr lpBitmapInfo,
                                       x86::FarPtr lpBits, RleTarget& target) {
    x86::Memory& mem = kernel_.memory();
    const auto h = mem.read<win16::BITMAPINFOHEADER>(lpBitmapInfo);
    const bool rle8 = uint8_t(h.biCompression) == win16::BI_RLE8;
    // A zero count means the full table for the format: 16 entries for RLE4, 256 for RLE8. An RLE8
    // header that says 20 has just those 20 read.
    const uint16_t entries = std::min<uint16_t>(uint16_t(h.biClrUsed) ? uint16_t(h.biClrUsed) : 256, rle8 ? 256 : 16);
    std::vector<win16::RGBQUAD> colours(entries);
    const x86::FarPtr table_at = lpBitmapInfo + uint16_t(h.biSize);
    for (uint16_t i = 0; i < entries; ++i) colours[i] = mem.read<win16::RGBQUAD>(table_at + uint16_t(4 * i));
    IndexTable table = vga_dib_build_index_table(colours);
    // Translating the table once lets the decoder treat mono and colour bitmaps alike, with bit 0
    // carrying the mono pixel.
    if (mono)
        for (uint8_t& t : table) t = vga_physical_to_mono_byte(t);
    const std::vector<uint8_t> stream = rle_source(mem, lpBits, h.biSizeImage);
    // Scan 0 is the bottom row: with y = 10, height 20 and start 5 the stream begins in row 24.
    // Decoding stops above the DIB's top row, or above row 0 if the DIB starts higher. The offset
    // of the bits goes along for the word padding.
    const RleDecode d{rle8, g.x, g.y + g.height - 1 - g.start, std::max<int>(g.y, 0), g.clip, &table, lpBits.off};
    vga_rle_decode(stream, d, target);
}

void PlanarDriver::vga_rle_encode_from(const RleGeometry& g, bool mono, x86::FarPtr lpBitmapInfo, x86::FarPtr lpBits,
                                       const RowReader& read_row) {
    x86::Memory& mem = kernel_.memory();
    const auto h = mem.read<win16::BITMAPINFOHEADER>(lpBitmapInfo);
    const bool rle8 = uint8_t(h.biCompression) == win16::BI_RLE8;
    std::vector<win16::RGBQUAD> colours(mono ? 2 : 16);
    if (mono)
        vga_dib_mono_colour_table(colours);
    else
        vga_dib_default_colour_table(colours);
    const x86::FarPtr table_at = lpBitmapInfo + uint16_t(h.biSize);
    // The colours are written right after the header, so the caller's block needs room for 2 or 16
    // entries of four bytes, even when only the size is asked for.
    for (size_t i = 0; i < colours.size(); ++i) mem.write(table_at + uint16_t(4 * i), colours[i]);
    mem.write32(lpBitmapInfo + OFF_CLR_USED, uint32_t(colours.size()));

    // Only the part of each row inside the source is read; a row outside it is an empty row.
    const int first_x = std::max<int>(g.x, g.clip.left), end_x = std::min<int>(g.x + g.width, g.clip.right);
    // Scans past the top of the DIB are dropped: height 20, start 15 and 10 scans give 5 rows. A
    // start beyond the height gives none.
    const int rows = std::max(0, int(std::min<int>(g.scans, g.height - g.start)));
    const int y0 = g.y + g.height - 1 - g.start;
    std::vector<uint8_t> stream;
    for (int i = 0; i < rows; ++i) {
        const int row = y0 - i;
        if (row >= g.clip.top && row < g.clip.bottom && first_x < end_x)
            vga_rle_encode_row(read_row(uint16_t(row), unsigned(first_x), unsigned(end_x - first_x)), rle8, stream);
        // Written for skipped rows too; without it the rows after them would decode too low.
        stream.insert(stream.end(), {0, 0});
    }
    stream.insert(stream.end(), {0, 1});
    // A null buffer lets the caller learn the size first: the stream is still built and its length
    // stored below, but no bits are written.
    if (!lpBits.is_null()) huge_write(mem, lpBits, stream);
    mem.write32(lpBitmapInfo + OFF_SIZE_IMAGE, uint32_t(stream.size()));
}

} // namespace planar
