#include "display/planar/dib_convert.h"
#include "display/planar/driver.h"
#include "display/planar/huge_memory.h"

#include <algorithm>
#include <variant>
#include <vector>

namespace planar {

namespace {

constexpr uint16_t OFF_SIZE_IMAGE = 0x14, OFF_CLR_USED = 0x20;

// What set and get share: the DIB's format and size, the scans to move, and where they go.
struct DibTransfer {
    uint16_t bit_count;
    uint16_t dib_width, dib_height;
    uint16_t width;        // pixels moved in each row: the DIB's width, or the bitmap's when that is smaller
    uint16_t scans;
    int first_row;         // the bitmap row of the first DIB scan moved
    uint32_t row_bytes;    // bytes of one DIB row
    uint16_t colour_count;
    BitmapScans bitmap;

    ScanLayout layout() const { return {bitmap.mono(), bitmap.plane_bytes}; }
    bool row_in_bitmap(int row) const { return row >= 0 && row < bitmap.height; }
};

enum class Refusal { Format, Start };

// Refuses a format it does not convert, and a start scan past the DIB's height.
std::variant<DibTransfer, Refusal> vga_dib_bitmap_setup(const win16::BITMAPINFOHEADER& h, const win16::BITMAP& bm,
                                                        uint16_t iStart, uint16_t cScans) {
    if (h.biPlanes != 1 || !dib_bit_count_ok(h.biBitCount)) return Refusal::Format;
    DibTransfer t{};
    t.bit_count = h.biBitCount;
    t.dib_width = uint16_t(h.biWidth);
    t.dib_height = uint16_t(h.biHeight);
    t.bitmap = BitmapScans::of(bm);
    t.width = std::min(t.dib_width, t.bitmap.width);
    if (iStart >= t.dib_height) return Refusal::Start;
    t.scans = std::min<uint16_t>(cScans, uint16_t(t.dib_height - iStart));
    t.first_row = t.dib_height - 1 - iStart;
    t.row_bytes = dib_row_bytes(t.bit_count, t.dib_width);
    t.colour_count = dib_colour_count(h.biClrUsed);
    return t;
}

// The DIB rows moved must lie inside the caller's buffer.
bool dib_rows_present(const x86::Memory& mem, x86::FarPtr bits, const DibTransfer& t) {
    return huge_bytes_available(mem, bits) >= uint64_t(t.row_bytes) * t.scans;
}

uint16_t vga_dib_set_bitmap_bits(x86::Memory& mem, const DibTransfer& t, x86::FarPtr bits, x86::FarPtr colours) {
    std::vector<win16::RGBQUAD> table(std::min<unsigned>(dib_table_entries(t.bit_count), t.colour_count));
    for (size_t i = 0; i < table.size(); ++i) table[i] = mem.read<win16::RGBQUAD>(colours + uint16_t(4 * i));
    const IndexTable index = vga_dib_build_index_table(table);
    std::vector<uint8_t> buffer;
    for (uint16_t s = 0; s < t.scans; ++s, bits = huge_advance(bits, t.row_bytes)) {
        const int row = t.first_row - s;
        if (!t.row_in_bitmap(row)) continue;
        vga_dib_row_to_scan(t.bit_count, t.width, index, huge_read(mem, bits, t.row_bytes, buffer),
                            t.bitmap.scan_bytes(mem, uint16_t(row)), t.layout());
    }
    return t.scans;
}

// A 1-bit DIB gets black and white from either kind of bitmap.
void write_colour_table(x86::Memory& mem, const DibTransfer& t, x86::FarPtr colours) {
    std::vector<win16::RGBQUAD> table(dib_table_entries(t.bit_count));
    if (t.bitmap.mono() || t.bit_count == 1)
        vga_dib_mono_colour_table(table);
    else
        vga_dib_default_colour_table(table);
    for (size_t i = 0; i < table.size(); ++i) mem.write(colours + uint16_t(4 * i), table[i]);
}

// Zeroes biClrUsed and biSizeImage first; a start past the DIB's top still gets biSizeImage, an unsupported
// format does not. Without bits only the colour table and the size are written.
uint16_t vga_dib_get_bitmap_bits(x86::Memory& mem, const win16::BITMAPINFOHEADER& h, const win16::BITMAP& bm,
                                 uint16_t iStart, uint16_t cScans, x86::FarPtr bits, x86::FarPtr info) {
    mem.write32(info + OFF_CLR_USED, 0);
    mem.write32(info + OFF_SIZE_IMAGE, 0);
    auto setup = vga_dib_bitmap_setup(h, bm, iStart, cScans);
    if (std::holds_alternative<Refusal>(setup) && std::get<Refusal>(setup) == Refusal::Format) return 0;
    const DibTransfer* t = std::get_if<DibTransfer>(&setup);
    if (t && !bits.is_null() && !dib_rows_present(mem, bits, *t)) return 0;
    if (t) {
        write_colour_table(mem, *t, info + uint16_t(h.biSize));
        std::vector<uint8_t> row_buffer(t->row_bytes), scratch;
        for (uint16_t s = 0; !bits.is_null() && s < t->scans; ++s, bits = huge_advance(bits, t->row_bytes)) {
            const int row = t->first_row - s;
            if (!t->row_in_bitmap(row)) continue;
            // The row's bytes past the converted ones keep what the caller's buffer held.
            std::span<const uint8_t> old = huge_read(mem, bits, t->row_bytes, scratch);
            std::copy(old.begin(), old.end(), row_buffer.begin());
            vga_dib_scan_to_row(t->bit_count, t->width, t->bitmap.scan_bytes(mem, uint16_t(row)), t->layout(),
                                row_buffer);
            huge_write(mem, bits, row_buffer);
        }
    }
    mem.write32(info + OFF_SIZE_IMAGE, dib_size_image(h.biBitCount, uint16_t(h.biWidth), uint16_t(h.biHeight)));
    return t ? t->scans : 0;
}

} // namespace

uint16_t PlanarDriver::DEVICEBITMAPBITS(x86::FarPtr lpBitmap, uint16_t fGet, uint16_t iStart, uint16_t cScans,
                                        x86::FarPtr lpDIBits, x86::FarPtr lpBitmapInfo, x86::FarPtr, x86::FarPtr) {
    x86::Memory& mem = kernel_.memory();
    const auto h = mem.read<win16::BITMAPINFOHEADER>(lpBitmapInfo);
    const auto bm = mem.read<win16::BITMAP>(lpBitmap);
    if (uint8_t(h.biCompression) != win16::BI_RGB) {
        const uint16_t width = fGet ? uint16_t(h.biWidth) : bm.bmWidth;
        const uint16_t height = fGet ? uint16_t(h.biHeight) : bm.bmHeight;
        const VgaRect clip{0, 0, int16_t(width), int16_t(height)};
        return vga_rle_transfer(lpBitmap, 0, 0, width, height, iStart, cScans, fGet, clip, {}, lpBitmapInfo,
                                lpDIBits);
    }
    if (fGet == 0) {
        if (lpDIBits.is_null()) return 0;
        auto setup = vga_dib_bitmap_setup(h, bm, iStart, cScans);
        const DibTransfer* t = std::get_if<DibTransfer>(&setup);
        if (!t || !dib_rows_present(mem, lpDIBits, *t)) return 0;
        return vga_dib_set_bitmap_bits(mem, *t, lpDIBits, lpBitmapInfo + uint16_t(h.biSize));
    }
    if (fGet == 1) return vga_dib_get_bitmap_bits(mem, h, bm, iStart, cScans, lpDIBits, lpBitmapInfo);
    return 0;
}

} // namespace planar
