#include "host/display/glyph_band.h"

#include <algorithm>

namespace host {

namespace {
uint16_t word(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t dword(std::span<const uint8_t> b, size_t at) { return word(b, at) | uint32_t(word(b, at + 2)) << 16; }
} // namespace

std::optional<GlyphBandRequest> GlyphBandRequest::parse(std::span<const uint8_t> h) {
    if (h.size() < HEADER_BYTES) return std::nullopt;
    GlyphBandRequest r;
    r.operation = word(h, 0);
    r.x = word(h, 4);
    r.y = word(h, 6);
    r.width = word(h, 8);
    r.rows = word(h, 10);
    r.stride = word(h, 12);
    r.text = dword(h, 16);
    r.background = dword(h, 20);
    return r;
}

uint32_t GlyphBandRequest::data_bytes(uint8_t bpp) const {
    if (rows == 0 || width == 0) return 0;
    uint32_t last_bit = uint32_t(x) + width - 1 - first_pixel(bpp);
    return uint32_t(rows - 1) * stride + last_bit / 8 + 1;
}

namespace {

// Pixel px of a screen row at Bpp bits, written in place.
template <unsigned Bpp> void put(uint8_t* row, uint32_t px, uint32_t value) {
    if constexpr (Bpp == 4) {
        uint8_t& b = row[px / 2];
        b = px % 2 ? uint8_t((b & 0x0F) | value << 4) : uint8_t((b & 0xF0) | value);
    } else {
        for (unsigned i = 0; i < Bpp / 8; ++i) row[px * (Bpp / 8) + i] = uint8_t(value >> (8 * i));
    }
}

// The band's rows on the screen: the pixels that lie on it, up to the last byte of data there is.
template <unsigned Bpp> void draw_rows(Screen& s, const GlyphBandRequest& r, std::span<const uint8_t> data) {
    const uint32_t first = r.first_pixel(Bpp), end = std::min<uint32_t>(uint32_t(r.x) + r.width, s.width());
    const uint32_t text = r.text & s.pixel_mask(), background = r.background & s.pixel_mask();
    const bool opaque = r.operation == GlyphBandRequest::OPAQUE;
    for (uint32_t row = 0; row < r.rows && r.y + row < s.height(); ++row) {
        uint8_t* pixels = s.bytes().data() + size_t(r.y + row) * s.row_bytes();
        const size_t row_at = size_t(row) * r.stride;
        for (uint32_t px = r.x; px < end; ++px) {
            uint32_t bit = px - first;
            if (row_at + bit / 8 >= data.size()) break;
            if ((data[row_at + bit / 8] >> (7 - bit % 8)) & 1)
                put<Bpp>(pixels, px, text);
            else if (opaque)
                put<Bpp>(pixels, px, background);
        }
    }
}

} // namespace

void draw_glyph_band(Screen& s, const GlyphBandRequest& r, std::span<const uint8_t> data) {
    if (r.operation != GlyphBandRequest::TRANSPARENT && r.operation != GlyphBandRequest::OPAQUE) return;
    switch (s.bpp()) {
    case 4: draw_rows<4>(s, r, data); break;
    case 8: draw_rows<8>(s, r, data); break;
    case 16: draw_rows<16>(s, r, data); break;
    case 32: draw_rows<32>(s, r, data); break;
    default: break;
    }
}

} // namespace host
