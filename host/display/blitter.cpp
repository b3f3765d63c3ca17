#include "host/display/blitter.h"

#include <algorithm>

namespace host {

namespace {
uint16_t word(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t dword(std::span<const uint8_t> b, size_t at) { return word(b, at) | uint32_t(word(b, at + 2)) << 16; }
} // namespace

uint32_t BltRequest::brush_bytes(uint16_t flags, uint8_t bpp) {
    if (flags & SOLID) return 4;
    if (flags & PATTERN) return 8u * bpp;
    return 0;
}

std::optional<BltRequest> BltRequest::parse(std::span<const uint8_t> h, uint8_t bpp) {
    if (h.size() < HEADER_BYTES) return std::nullopt;
    BltRequest r;
    r.opcode = h[0];
    r.flags = word(h, 2);
    r.dx = word(h, 4);
    r.dy = word(h, 6);
    r.width = word(h, 8);
    r.height = word(h, 10);
    r.sx = word(h, 12);
    r.sy = word(h, 14);
    r.text = dword(h, 16);
    r.background = dword(h, 20);
    uint32_t n = std::min<uint32_t>(brush_bytes(r.flags, bpp), uint32_t(h.size() - HEADER_BYTES));
    r.brush.assign(h.begin() + HEADER_BYTES, h.begin() + HEADER_BYTES + n);
    return r;
}

uint8_t truth_table(uint8_t opcode) {
    uint8_t table = 0;
    for (unsigned i = 0; i < 8; ++i) {
        bool p = i & 4, s = i & 2, d = i & 1;
        const bool monomial[8] = {true, d, s, p, s && d, p && d, p && s, p && s && d};
        bool result = false;
        for (unsigned k = 0; k < 8; ++k)
            if ((opcode >> k) & 1) result ^= monomial[k];
        table = uint8_t(table | unsigned(result) << i);
    }
    return table;
}

bool table_uses_source(uint8_t table) {
    for (unsigned i = 0; i < 8; ++i)
        if (((table >> i) & 1) != ((table >> (i ^ 2)) & 1)) return true;
    return false;
}

uint32_t Blitter::pattern_pixel(const BltRequest& r, int x, int y) const {
    uint8_t bpp = s_.bpp();
    if ((r.flags & BltRequest::SOLID) && r.brush.size() >= 4) return dword_pixel(dword(r.brush, 0));
    if ((r.flags & BltRequest::PATTERN) && r.brush.size() >= 8u * bpp) {
        std::span<const uint8_t> row = std::span(r.brush).subspan(size_t(y & 7) * bpp, bpp);
        return packed_pixel(row, uint32_t(x & 7), bpp) & s_.pixel_mask();
    }
    return 0;
}

void Blitter::put(const BltRequest& r, uint8_t table, int x, int y, uint32_t source) {
    if (!s_.contains(x, y)) return;
    uint32_t p = pattern_pixel(r, x, y), d = s_.pixel(x, y), result = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!((s_.pixel_mask() >> bit) & 1)) continue;
        unsigned index = ((p >> bit) & 1) << 2 | ((source >> bit) & 1) << 1 | ((d >> bit) & 1);
        result |= uint32_t((table >> index) & 1) << bit;
    }
    s_.set_pixel(x, y, result);
}

void Blitter::blt(const BltRequest& r) {
    uint8_t table = truth_table(r.opcode);
    // Only the part that lands on the screen is drawn.
    int w = std::max(0, std::min<int>(r.width, s_.width() - r.dx));
    int h = std::max(0, std::min<int>(r.height, s_.height() - r.dy));
    std::vector<uint32_t> source;
    if (table_uses_source(table)) {
        source.reserve(size_t(w) * size_t(h));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) source.push_back(s_.pixel(r.sx + i, r.sy + j));
    }
    size_t n = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i, ++n) put(r, table, r.dx + i, r.dy + j, source.empty() ? 0 : source[n]);
}

void Blitter::source_row(const BltRequest& r, uint16_t row, std::span<const uint8_t> slot, bool mono) {
    uint8_t table = truth_table(r.opcode);
    uint32_t first = r.dx % pixels_per_dword();
    for (uint32_t i = 0; i < r.width; ++i) {
        uint32_t k = first + i, s = 0;
        if (mono) {
            if (k / 8 >= slot.size()) break;
            bool one = (slot[k / 8] >> (7 - k % 8)) & 1;
            s = dword_pixel(one ? r.background : r.text);
        } else {
            if ((uint64_t(k) + 1) * s_.bpp() > uint64_t(slot.size()) * 8) break;
            s = packed_pixel(slot, k, s_.bpp()) & s_.pixel_mask();
        }
        put(r, table, r.dx + int(i), r.dy + row, s);
    }
}

std::vector<uint8_t> Blitter::read_row(const BltRequest& r, uint16_t row, bool mono) const {
    if (r.width == 0) return {};
    uint32_t last = uint32_t(r.dx) + r.width - 1;
    int y = r.sy + row;
    if (mono) {
        std::vector<uint8_t> out(last / 8 - r.dx / 8u + 1, 0);
        uint32_t first = r.dx % 8u, background = dword_pixel(r.background);
        for (uint32_t i = 0; i < r.width; ++i) {
            uint32_t k = first + i;
            if (s_.pixel(r.sx + int(i), y) == background) out[k / 8] = uint8_t(out[k / 8] | 0x80 >> (k % 8));
        }
        return out;
    }
    uint32_t p = pixels_per_dword();
    std::vector<uint8_t> out((last / p - r.dx / p + 1) * 4, 0);
    uint32_t first = r.dx % p;
    for (uint32_t i = 0; i < r.width; ++i) put_packed_pixel(out, first + i, s_.bpp(), s_.pixel(r.sx + int(i), y));
    return out;
}

} // namespace host
