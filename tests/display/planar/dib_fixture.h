#pragma once
#include "display/planar/colours.h"
#include "platform/win16/dib_records.h"
#include "platform/win16/gdi_objects.h"
#include "tests/display/planar/fixture.h"

#include <cstring>
#include <vector>

namespace planartest {

// The 16 colours as a DIB colour table, in index order.
inline std::vector<win16::RGBQUAD> default_colours() {
    std::vector<win16::RGBQUAD> t;
    for (const planar::Rgb& c : planar::COLOUR_TABLE) t.push_back({c.b, c.g, c.r, 0});
    return t;
}

// The colour index of pixel (x, y) of a DIB in its own format (y counted from the bottom row), read
// independently of the driver: 1 bit MSB first, 4 bits high nibble first, 8 bits a byte; 24 bits give the
// index of the default colour whose blue, green, red they hold (or 0xFF for another colour).
inline uint8_t dib_index(const std::vector<uint8_t>& bits, uint16_t bit_count, int width, int x, int y) {
    const size_t row = size_t((bit_count * width + 31) / 32 * 4) * size_t(y);
    switch (bit_count) {
    case 1:
        return bits[row + size_t(x / 8)] >> (7 - x % 8) & 1;
    case 4:
        return (x % 2) ? bits[row + size_t(x / 2)] & 0x0F : bits[row + size_t(x / 2)] >> 4;
    case 8:
        return bits[row + size_t(x)];
    default:
        for (uint8_t i = 0; i < 16; ++i) {
            const planar::Rgb& c = planar::COLOUR_TABLE[i];
            const uint8_t* p = &bits[row + size_t(3 * x)];
            if (p[0] == c.b && p[1] == c.g && p[2] == c.r) return i;
        }
        return 0xFF;
    }
}

// A PC with the driver enabled, GDI's objects, and builders for DIBs.
class DibPc : public PlanarPc {
protected:
    win16::GdiObjects gdi{kernel};

    void SetUp() override { ASSERT_EQ(start(), 1); }
    x86::FarPtr screen() { return {pdevice, 0}; }

    // A BITMAPINFO: the header and room for a 256-entry colour table, with `colours` written into it.
    x86::FarPtr info(int32_t width, int32_t height, uint16_t bit_count, const std::vector<win16::RGBQUAD>& colours = {},
                     uint32_t compression = win16::BI_RGB, uint32_t clr_used = 0, uint32_t size_image = 0) {
        x86::FarPtr p = block(40 + 256 * 4);
        win16::BITMAPINFOHEADER h{};
        h.biSize = 40;
        h.biWidth = width;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = bit_count;
        h.biCompression = compression;
        h.biSizeImage = size_image;
        h.biClrUsed = clr_used;
        mem().write(p, h);
        for (size_t i = 0; i < colours.size(); ++i) mem().write(p + uint16_t(40 + 4 * i), colours[i]);
        return p;
    }
    win16::BITMAPINFOHEADER header(x86::FarPtr info) { return mem().read<win16::BITMAPINFOHEADER>(info); }
    win16::RGBQUAD colour(x86::FarPtr info, unsigned i) { return mem().read<win16::RGBQUAD>(info + uint16_t(40 + 4 * i)); }
    // A block that holds exactly `bytes` (its selector's limit ends with them).
    x86::FarPtr put(const std::vector<uint8_t>& bytes) {
        x86::FarPtr p{kernel.GlobalAlloc(win16::GMEM_ZEROINIT, uint32_t(bytes.size())), 0};
        x86::Descriptor d = mem().descriptor(p.seg);
        d.limit = uint32_t(bytes.size()) - 1;
        mem().set_descriptor(p.seg, d);
        mem().write_bytes(p, bytes);
        return p;
    }
    // Pixel (x, y) of a memory bitmap, from its plane rows.
    uint8_t pixel(x86::FarPtr bm, int x, int y) {
        uint8_t index = 0;
        const win16::BITMAP b = gdi.bitmap(bm);
        for (uint8_t p = 0; p < b.bmPlanes; ++p)
            if (gdi.read_plane_row(bm, uint16_t(y), p)[size_t(x / 8)] & (0x80 >> x % 8)) index |= uint8_t(1 << p);
        return index;
    }
    void set_pixel(x86::FarPtr bm, int x, int y, uint8_t index) {
        const win16::BITMAP b = gdi.bitmap(bm);
        for (uint8_t p = 0; p < b.bmPlanes; ++p) {
            std::vector<uint8_t> row = gdi.read_plane_row(bm, uint16_t(y), p);
            uint8_t bit = uint8_t(0x80 >> x % 8);
            row[size_t(x / 8)] = (index >> p & 1) ? uint8_t(row[size_t(x / 8)] | bit) : uint8_t(row[size_t(x / 8)] & ~bit);
            gdi.write_plane_row(bm, uint16_t(y), p, row);
        }
    }
    uint8_t screen_pixel(int x, int y) { return vga.pixel(unsigned(x), unsigned(y), driver->build_traits().bytes_per_line); }
};

} // namespace planartest
