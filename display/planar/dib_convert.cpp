/*
 * Converts single rows of pixels between a DIB's format and the plane layout of a memory bitmap.
 * One direction turns DIB pixels into index bytes, eight at a time, and spreads their bits over
 * the planes; the other gathers the plane bits and writes DIB pixels. Rows of 1 bit skip the
 * per-pixel path on the way in, because whole plane bytes can be copied, inverted or filled. An
 * index byte holds the colour index in its low four bits and a mono flag above them, so one table
 * serves both kinds of bitmap. No state is kept between calls.
 */
#include "display/planar/dib_convert.h"

#include "display/planar/colours.h"
#include "display/planar/phys_objects.h"

#include <algorithm>

namespace planar {

namespace {

// Whole destination bytes (8 pixels each) and the pixels of a last partial byte for one scan.
struct RowBytes {
    unsigned whole, partial;
};

// Rounds the width up as far as the DIB row's 4-byte padding reaches: to 8 pixels at 4 bits and to
// 4 pixels at 8 bits. Width 10 gives 16 pixels at 4 bits, 12 at 8 bits (one whole byte and a
// partial 4), and exactly 10 at 24 bits, where the padding need not hold a whole pixel.
RowBytes row_bytes(uint16_t bit_count, uint16_t width) {
    switch (bit_count) {
    case 4:
        return {(width + 7u) / 8, 0};
    case 8:
        return {(width + 3u) / 8, (width + 3u) & 4};
    default:
        return {width / 8u, width & 7u};
    }
}

// The index bytes of 8 pixels, leftmost first, packed into the plane bytes at `at` (mono: the mono bits).
void store_pixels(std::span<uint8_t> scan, ScanLayout l, unsigned at, const uint8_t (&px)[8]) {
    if (l.mono) {
        uint8_t b = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (px[k] & INDEX_MONO_WHITE) b |= uint8_t(0x80 >> k);
        scan[at] = b;
        return;
    }
    for (unsigned p = 0; p < 4; ++p) {
        uint8_t b = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (px[k] >> p & 1) b |= uint8_t(0x80 >> k);
        scan[p * l.plane_bytes + at] = b;
    }
}

// The colour indices of the 8 pixels at `at`; a mono scan gives 15 for white and 0 for black.
void load_pixels(std::span<const uint8_t> scan, ScanLayout l, unsigned at, uint8_t (&px)[8]) {
    for (unsigned k = 0; k < 8; ++k) {
        uint8_t bit = uint8_t(0x80 >> k);
        if (l.mono) {
            px[k] = (scan[at] & bit) ? 15 : 0;
            continue;
        }
        px[k] = 0;
        for (unsigned p = 0; p < 4; ++p)
            if (scan[p * l.plane_bytes + at] & bit) px[k] |= uint8_t(1 << p);
    }
}

uint8_t dib_pixel(uint16_t bit_count, const IndexTable& table, std::span<const uint8_t> row, unsigned x) {
    switch (bit_count) {
    case 4: {
        uint8_t b = row[x / 2];
        return table[(x & 1) ? b & 0x0F : b >> 4];
    }
    case 8:
        return table[row[x]];
    default:
        return vga_dib_rgb_to_index({row[3 * x], row[3 * x + 1], row[3 * x + 2], 0});
    }
}

void put_dib_pixel(uint16_t bit_count, bool mono, std::span<uint8_t> row, unsigned x, uint8_t index) {
    switch (bit_count) {
    case 4:
        row[x / 2] = (x & 1) ? uint8_t((row[x / 2] & 0xF0) | index) : uint8_t((row[x / 2] & 0x0F) | index << 4);
        break;
    case 8:
        // White is FFh here because vga_dib_mono_colour_table puts white in the last entry, 255 at
        // 8 bits. At 4 bits the index 15 from load_pixels is already the last entry.
        row[x] = mono ? (index ? 0xFF : 0x00) : index;
        break;
    default: {
        const Rgb& c = COLOUR_TABLE[index];
        row[3 * x] = c.b;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.r;
        break;
    }
    }
}

// A 1-bit DIB fills each plane row with 0 or FFh, or copies the DIB bytes as they are or inverted, by the
// plane's bit in the two colours.
void vga_dib1_plane_action(bool c0, bool c1, std::span<const uint8_t> src, std::span<uint8_t> dst) {
    for (size_t i = 0; i < dst.size(); ++i) {
        if (c0 == c1)
            dst[i] = c0 ? 0xFF : 0x00;
        else
            dst[i] = c1 ? src[i] : uint8_t(~src[i]);
    }
}

} // namespace

uint8_t vga_dib_rgb_to_index(const win16::RGBQUAD& c) {
    return vga_match_colour(uint16_t(c.rgbGreen << 8 | c.rgbRed), c.rgbBlue).index;
}

bool vga_mono_value(uint8_t index) { return (index_byte(index) & INDEX_MONO_WHITE) != 0; }

uint8_t vga_physical_to_mono_byte(uint8_t index_byte) { return (index_byte & INDEX_MONO_WHITE) ? 0xFF : 0x00; }

IndexTable vga_dib_build_index_table(std::span<const win16::RGBQUAD> colours) {
    IndexTable t;
    // Pixels that point past the given colours become black: with 10 colours, a 4-bit pixel of
    // value 12 still finds an entry.
    t.fill(index_byte(0));
    for (size_t i = 0; i < colours.size() && i < t.size(); ++i) t[i] = vga_dib_rgb_to_index(colours[i]);
    return t;
}

void vga_dib_mono_colour_table(std::span<win16::RGBQUAD> table) {
    std::fill(table.begin(), table.end(), win16::RGBQUAD{});
    if (!table.empty()) table.back() = {0xFF, 0xFF, 0xFF, 0};
}

void vga_dib_default_colour_table(std::span<win16::RGBQUAD> table) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (i < COLOUR_TABLE.size())
            table[i] = {COLOUR_TABLE[i].b, COLOUR_TABLE[i].g, COLOUR_TABLE[i].r, 0};
        else
            table[i] = {};
    }
}

void vga_dib_row_to_scan(uint16_t bit_count, uint16_t width, const IndexTable& table,
                         std::span<const uint8_t> dib_row, std::span<uint8_t> scan, ScanLayout layout) {
    if (bit_count == 1) {
        // Whole words are moved, so width 17 takes 4 bytes; a DIB row padded to 4 bytes holds at
        // least that many.
        const uint16_t bytes = dib_plane_row_bytes(width);
        const uint8_t c0 = table[0], c1 = table[1];
        std::span<const uint8_t> src = dib_row.first(bytes);
        if (layout.mono) {
            vga_dib1_plane_action(c0 & INDEX_MONO_WHITE, c1 & INDEX_MONO_WHITE, src, scan.first(bytes));
            return;
        }
        // Each plane looks at its own bit of both colours. With indices 1 and 3, plane 0 is filled
        // with FFh, plane 1 copies the DIB bits, and planes 2 and 3 are cleared.
        for (unsigned p = 0; p < 4; ++p)
            vga_dib1_plane_action(c0 >> p & 1, c1 >> p & 1, src, scan.subspan(p * layout.plane_bytes, bytes));
        return;
    }
    const RowBytes n = row_bytes(bit_count, width);
    uint8_t px[8];
    for (unsigned at = 0; at < n.whole; ++at) {
        for (unsigned k = 0; k < 8; ++k) px[k] = dib_pixel(bit_count, table, dib_row, at * 8 + k);
        store_pixels(scan, layout, at, px);
    }
    // The tail pixels are not read, since they can lie past the row: at 24 bits and width 10 the
    // row has 32 bytes, and pixel 10 would need byte 32. Their bits in the last plane byte are
    // written as 0.
    if (n.partial) {
        for (unsigned k = 0; k < 8; ++k)
            px[k] = k < n.partial ? dib_pixel(bit_count, table, dib_row, n.whole * 8 + k) : 0;
        store_pixels(scan, layout, n.whole, px);
    }
}

void vga_dib_scan_to_row(uint16_t bit_count, uint16_t width, std::span<const uint8_t> scan, ScanLayout layout,
                         std::span<uint8_t> dib_row) {
    if (bit_count == 1) {
        const uint16_t bytes = dib_plane_row_bytes(width);
        if (layout.mono) {
            std::copy_n(scan.begin(), bytes, dib_row.begin());
            return;
        }
        uint8_t px[8];
        for (unsigned at = 0; at < bytes; ++at) {
            load_pixels(scan, layout, at, px);
            uint8_t b = 0;
            // Colour is reduced to light or dark, which matches the black and white table that
            // goes with a 1-bit DIB.
            for (unsigned k = 0; k < 8; ++k)
                if (vga_mono_value(px[k])) b |= uint8_t(0x80 >> k);
            dib_row[at] = b;
        }
        return;
    }
    const RowBytes n = row_bytes(bit_count, width);
    uint8_t px[8];
    for (unsigned at = 0; at < n.whole + (n.partial ? 1 : 0); ++at) {
        load_pixels(scan, layout, at, px);
        // Only the counted pixels are stored in the last group, so the row's padding keeps the
        // caller's bytes.
        const unsigned count = at < n.whole ? 8 : n.partial;
        for (unsigned k = 0; k < count; ++k) put_dib_pixel(bit_count, layout.mono, dib_row, at * 8 + k, px[k]);
    }
}

} // namespace planar
