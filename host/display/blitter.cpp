#include "host/display/blitter.h"

#include <algorithm>
#include <cstring>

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

Rop3::Rop3(uint8_t table) {
    auto minterm = [table](unsigned p, unsigned s, unsigned d) -> uint64_t {
        return (table >> (4 * p + 2 * s + d)) & 1 ? ~uint64_t(0) : 0;
    };
    for (unsigned s = 0; s < 2; ++s)
        for (unsigned d = 0; d < 2; ++d) {
            when_p0[2 * s + d] = minterm(0, s, d);
            p_flips[2 * s + d] = minterm(0, s, d) ^ minterm(1, s, d);
        }
    uses_dest = when_p0[0] != when_p0[1] || when_p0[2] != when_p0[3] || p_flips[0] != p_flips[1] ||
                p_flips[2] != p_flips[3];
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
    uint32_t p = pattern_pixel(r, x, y), d = s_.pixel(x, y);
    s_.set_pixel(x, y, uint32_t(Rop3(table)(p, source, d)) & s_.pixel_mask());
}

Blitter::RowSpan Blitter::row_span(int x, int width) const {
    uint32_t bpp = s_.bpp(), first_bit = uint32_t(x) * bpp, end_bit = uint32_t(x + width) * bpp;
    RowSpan span{first_bit / 8, (end_bit + 7) / 8, 0xFF, 0xFF};
    if (first_bit % 8) span.first_mask = uint8_t(0xFF << (first_bit % 8));
    if (end_bit % 8) span.last_mask = uint8_t(0xFF >> (8 - end_bit % 8));
    return span;
}

// The pattern bytes of screen row y for the 32 bytes from the span's first: 8 pixels a row repeat every bpp
// bytes from byte 0 of the row, so 32 bytes are a whole number of periods.
PatternPeriod Blitter::pattern_period(const BltRequest& r, int y, const RowSpan& span) const {
    uint8_t bpp = s_.bpp();
    uint8_t row[32] = {};
    if ((r.flags & BltRequest::SOLID) && r.brush.size() >= 4) {
        for (uint32_t i = 0; i < 8; ++i) put_packed_pixel(row, i, bpp, dword_pixel(dword(r.brush, 0)));
    } else if ((r.flags & BltRequest::PATTERN) && r.brush.size() >= 8u * bpp) {
        std::copy_n(r.brush.begin() + (y & 7) * bpp, bpp, row);
        if (bpp == 32)
            for (unsigned i = 3; i < 32; i += 4) row[i] = 0;
    }
    uint8_t bytes[32];
    for (unsigned i = 0; i < 32; ++i) bytes[i] = row[(span.first + i) % bpp];
    PatternPeriod p;
    std::memcpy(p.words, bytes, sizeof bytes);
    return p;
}

namespace {

// The terms of one row over a 32-byte period of the pattern: r = d0 ^ ((d0 ^ d1) & D) with d0 = g0 ^ (x02 & S)
// and d1 = g1 ^ (x13 & S), the g the truth table's results for P with S and D fixed.
struct RowTerms {
    uint64_t g0[4], x02[4], g1[4], x13[4];
};

RowTerms row_terms(const Rop3& rop, const PatternPeriod& p) {
    RowTerms t;
    for (unsigned j = 0; j < 4; ++j) {
        uint64_t g[4];
        for (unsigned i = 0; i < 4; ++i) g[i] = rop.when_p0[i] ^ (rop.p_flips[i] & p.words[j]);
        t.g0[j] = g[0], t.x02[j] = g[0] ^ g[2], t.g1[j] = g[1], t.x13[j] = g[1] ^ g[3];
    }
    return t;
}

template <bool UsesSource, bool UsesDest>
uint64_t row_word(const RowTerms& t, unsigned j, uint64_t s, uint64_t d) {
    uint64_t d0 = UsesSource ? t.g0[j] ^ (t.x02[j] & s) : t.g0[j];
    if (!UsesDest) return d0;
    uint64_t d1 = UsesSource ? t.g1[j] ^ (t.x13[j] & s) : t.g1[j];
    return d0 ^ ((d0 ^ d1) & d);
}

// n bytes of a row, 32 at a time (one period of the terms), the tail byte by byte.
template <bool UsesSource, bool UsesDest>
void combine_bytes(uint8_t* row, const uint8_t* src, size_t n, const RowTerms& t, uint64_t significant) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t out[4];
        for (unsigned j = 0; j < 4; ++j) {
            uint64_t sw = 0, dw = 0;
            if (UsesSource) std::memcpy(&sw, src + i + 8 * j, 8);
            if (UsesDest) std::memcpy(&dw, row + i + 8 * j, 8);
            out[j] = row_word<UsesSource, UsesDest>(t, j, sw, dw) & significant;
        }
        std::memcpy(row + i, out, sizeof out);
    }
    for (; i < n; ++i) {
        unsigned j = unsigned(i % 32) / 8, shift = 8 * unsigned(i % 8);
        uint64_t r = row_word<UsesSource, UsesDest>(t, j, UsesSource ? uint64_t(src[i]) << shift : 0,
                                                    uint64_t(row[i]) << shift);
        row[i] = uint8_t((r & significant) >> shift);
    }
}

} // namespace

// D' for the span's bytes of one screen row: whole words through the truth table, the significant bits of
// each pixel kept, the bytes the span shares with pixels outside it merged under the edge masks. The source
// bytes are laid out as the row's own.
void Blitter::combine_row(int y, const RowSpan& span, const PatternPeriod& p, const uint8_t* src, const Rop3& rop) {
    uint8_t* row = s_.bytes().data() + size_t(y) * s_.row_bytes() + span.first;
    const size_t n = span.end - span.first;
    const uint64_t significant = s_.bpp() == 32 ? 0x00FFFFFF00FFFFFFull : ~uint64_t(0);
    const uint8_t first = row[0], last = row[n - 1];
    RowTerms t = row_terms(rop, p);
    if (src && rop.uses_dest)
        combine_bytes<true, true>(row, src, n, t, significant);
    else if (src)
        combine_bytes<true, false>(row, src, n, t, significant);
    else if (rop.uses_dest)
        combine_bytes<false, true>(row, nullptr, n, t, significant);
    else
        combine_bytes<false, false>(row, nullptr, n, t, significant);
    uint8_t first_mask = n == 1 ? uint8_t(span.first_mask & span.last_mask) : span.first_mask;
    row[0] = uint8_t((row[0] & first_mask) | (first & ~first_mask));
    if (n > 1) row[n - 1] = uint8_t((row[n - 1] & span.last_mask) | (last & ~span.last_mask));
}

// Source pixels sx.. of screen row sy, placed at the span's bytes as pixels x.. would be; pixels beyond the
// screen read as 0.
void Blitter::screen_source_row(int sx, int sy, int x, int width, const RowSpan& span,
                                std::vector<uint8_t>& out) const {
    uint8_t bpp = s_.bpp();
    int valid = sy < s_.height() ? std::clamp(s_.width() - sx, 0, width) : 0;
    size_t row_at = size_t(std::min<int>(sy, s_.height() - 1)) * s_.row_bytes();
    std::span<const uint8_t> from = s_.bytes().subspan(row_at, s_.row_bytes());
    if (valid > 0 && (uint32_t(sx) * bpp) % 8 == (uint32_t(x) * bpp) % 8) {
        size_t at = uint32_t(sx) * bpp / 8, bytes = (uint32_t(sx + valid) * bpp + 7) / 8 - at;
        out.resize(span.end - span.first);
        std::memcpy(out.data(), from.data() + at, bytes);
        std::fill(out.begin() + std::ptrdiff_t(bytes), out.end(), uint8_t(0));
        return;
    }
    out.assign(span.end - span.first, 0);
    if (valid == 0) return;
    uint32_t base = uint32_t(span.first) * 8 / bpp;  // the pixel at the start of out
    for (int i = 0; i < valid; ++i)
        put_packed_pixel(out, uint32_t(x + i) - base, bpp, packed_pixel(from, uint32_t(sx + i), bpp));
}

void Blitter::blt(const BltRequest& r) {
    Rop3 rop(truth_table(r.opcode));
    bool with_source = table_uses_source(truth_table(r.opcode));
    // Only the part that lands on the screen is drawn.
    int w = std::max(0, std::min<int>(r.width, s_.width() - r.dx));
    int h = std::max(0, std::min<int>(r.height, s_.height() - r.dy));
    if (w == 0 || h == 0) return;
    RowSpan span = row_span(r.dx, w);
    std::vector<uint8_t> src;
    // A copy within the screen reads every source row before it is written: rows go bottom-up when the source
    // lies above, and each source row is taken whole before its destination row is drawn.
    bool bottom_up = with_source && r.sy < r.dy;
    for (int k = 0; k < h; ++k) {
        int j = bottom_up ? h - 1 - k : k;
        if (with_source) screen_source_row(r.sx, r.sy + j, r.dx, w, span, src);
        combine_row(r.dy + j, span, pattern_period(r, r.dy + j, span), with_source ? src.data() : nullptr, rop);
    }
}

void Blitter::source_row(const BltRequest& r, uint16_t row, std::span<const uint8_t> slot, bool mono) {
    int y = r.dy + row;
    if (y >= s_.height()) return;
    uint8_t bpp = s_.bpp();
    uint32_t first = r.dx % pixels_per_dword();
    // The pixels the slot holds, and of those the ones on the screen.
    uint64_t held = mono ? uint64_t(slot.size()) * 8 : uint64_t(slot.size()) * 8 / bpp;
    uint64_t on_screen = uint64_t(std::max(0, s_.width() - r.dx));
    int w = int(std::min<uint64_t>({r.width, held > first ? held - first : 0, on_screen}));
    if (w == 0) return;
    RowSpan span = row_span(r.dx, w);
    std::vector<uint8_t> src(span.end - span.first, 0);
    if (mono) {
        uint32_t base = uint32_t(span.first) * 8 / bpp;
        uint32_t one = dword_pixel(r.background), zero = dword_pixel(r.text);
        for (int i = 0; i < w; ++i) {
            uint32_t k = first + uint32_t(i);
            put_packed_pixel(src, uint32_t(r.dx + i) - base, bpp, (slot[k / 8] >> (7 - k % 8)) & 1 ? one : zero);
        }
    } else {
        size_t at = first * bpp / 8;
        std::copy_n(slot.begin() + at, std::min(src.size(), slot.size() - at), src.begin());
    }
    combine_row(y, span, pattern_period(r, y, span), src.data(), Rop3(truth_table(r.opcode)));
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
