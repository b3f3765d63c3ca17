/*
 * Parses the two headers of a DIB transfer and copies packed row data to the screen. The size
 * calculation and the drawing both count from the dword-aligned pixel at or before x, so they must
 * round it the same way.
 */
#include "host/display/dib_rows.h"

#include <algorithm>

namespace host {

namespace {
uint16_t word_at(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
} // namespace

std::optional<DibArea> DibArea::parse(std::span<const uint8_t> h) {
    if (h.size() < HEADER_BYTES) return std::nullopt;
    return DibArea{word_at(h, 0), word_at(h, 2), word_at(h, 4), word_at(h, 6)};
}

std::optional<DibRowSegment> DibRowSegment::parse(std::span<const uint8_t> h) {
    if (h.size() < HEADER_BYTES) return std::nullopt;
    return DibRowSegment{word_at(h, 0), word_at(h, 2), word_at(h, 4)};
}

uint32_t DibRowSegment::data_bytes(uint8_t bpp) const {
    if (width == 0 || bpp == 0) return 0;
    // At 8 bpp, x = 5 and width = 3 give first = 4 and end = 8, so 4 bytes.
    uint32_t first = x & ~(32u / bpp - 1), end = uint32_t(x) + width;
    return (end * bpp + 7) / 8 - first * bpp / 8;
}

void draw_dib_row_segment(Screen& s, const DibArea& area, const DibRowSegment& seg, std::span<const uint8_t> data) {
    if (seg.y < area.top || seg.y >= area.bottom) return;
    const uint8_t bpp = s.bpp();
    const uint32_t first = seg.x & ~(32u / bpp - 1);
    for (uint32_t i = 0; i < seg.width; ++i) {
        uint32_t x = uint32_t(seg.x) + i, k = x - first;
        if (x < area.left || x >= area.right) continue;
        // Data that ends early stops the row at the last whole pixel.
        if ((uint64_t(k) + 1) * bpp > uint64_t(data.size()) * 8) break;
        s.set_pixel(int(x), seg.y, packed_pixel(data, k, bpp) & s.pixel_mask());
    }
}

} // namespace host
