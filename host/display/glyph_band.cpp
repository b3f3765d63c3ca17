#include "host/display/glyph_band.h"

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

void draw_glyph_band(Screen& s, const GlyphBandRequest& r, std::span<const uint8_t> data) {
    if (r.operation != GlyphBandRequest::TRANSPARENT && r.operation != GlyphBandRequest::OPAQUE) return;
    const uint32_t first = r.first_pixel(s.bpp());
    const uint32_t text = r.text & s.pixel_mask(), background = r.background & s.pixel_mask();
    for (uint32_t row = 0; row < r.rows; ++row)
        for (uint32_t i = 0; i < r.width; ++i) {
            uint32_t px = uint32_t(r.x) + i, bit = px - first;
            size_t at = size_t(row) * r.stride + bit / 8;
            if (at >= data.size()) continue;
            bool one = (data[at] >> (7 - bit % 8)) & 1;
            if (one)
                s.set_pixel(int(px), int(r.y + row), text);
            else if (r.operation == GlyphBandRequest::OPAQUE)
                s.set_pixel(int(px), int(r.y + row), background);
        }
}

} // namespace host
