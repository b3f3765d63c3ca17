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

namespace {

// The bytes of a screen row that pixels x..x+width-1 occupy, and which bits of the first and last are theirs.
struct RowSpan {
    size_t first, end;
    uint8_t first_mask, last_mask;
    size_t bytes() const { return end - first; }
};

RowSpan row_span(uint8_t bpp, int x, int width) {
    uint32_t first_bit = uint32_t(x) * bpp, end_bit = uint32_t(x + width) * bpp;
    RowSpan span{first_bit / 8, (end_bit + 7) / 8, 0xFF, 0xFF};
    if (first_bit % 8) span.first_mask = uint8_t(0xFF << (first_bit % 8));
    if (end_bit % 8) span.last_mask = uint8_t(0xFF >> (8 - end_bit % 8));
    return span;
}

// Puts back the bits of the span's first and last bytes that belong to pixels outside it, from their values
// before the row was drawn.
void restore_edges(uint8_t* row, const RowSpan& span, uint8_t first, uint8_t last) {
    const size_t n = span.bytes();
    uint8_t first_mask = n == 1 ? uint8_t(span.first_mask & span.last_mask) : span.first_mask;
    row[0] = uint8_t((row[0] & first_mask) | (first & ~first_mask));
    if (n > 1) row[n - 1] = uint8_t((row[n - 1] & span.last_mask) | (last & ~span.last_mask));
}

// 32 bytes of a period of 8 pixels that repeats every bpp bytes from byte 0 of the row, laid out from byte
// `first` of the row: 32 bytes are a whole number of periods.
PatternPeriod period_from(const uint8_t* pixels, uint8_t bpp, size_t first) {
    uint8_t bytes[32];
    for (unsigned i = 0, k = unsigned(first % bpp); i < 32; ++i, k = k + 1 == bpp ? 0 : k + 1) bytes[i] = pixels[k];
    PatternPeriod p;
    std::memcpy(p.words, bytes, sizeof bytes);
    return p;
}

// The pattern bytes of screen row y from the span's first byte.
PatternPeriod pattern_period(const Screen& s, const BltRequest& r, int y, size_t first) {
    uint8_t bpp = s.bpp();
    uint8_t row[32] = {};
    if ((r.flags & BltRequest::SOLID) && r.brush.size() >= 4) {
        uint32_t colour = dword(r.brush, 0) & s.pixel_mask();
        for (uint32_t i = 0; i < 8; ++i) put_packed_pixel(row, i, bpp, colour);
    } else if ((r.flags & BltRequest::PATTERN) && r.brush.size() >= 8u * bpp) {
        std::copy_n(r.brush.begin() + (y & 7) * bpp, bpp, row);
        if (bpp == 32)
            for (unsigned i = 3; i < 32; i += 4) row[i] = 0;
    }
    return period_from(row, bpp, first);
}

// All bits of each pixel whose bit 7 - x MOD 8 of the mask is set, from the span's first byte.
PatternPeriod mask_period(uint8_t bpp, uint8_t pixel_mask, size_t first) {
    uint8_t row[32] = {};
    for (uint32_t i = 0; i < 8; ++i)
        if ((pixel_mask >> (7 - i)) & 1) put_packed_pixel(row, i, bpp, ~uint32_t(0));
    return period_from(row, bpp, first);
}

// The terms of one row over a 32-byte period of the pattern: r = d0 ^ ((d0 ^ d1) & D) with d0 = g0 ^ (x02 & S)
// and d1 = g1 ^ (x13 & S), the g the truth table's results for P with S and D fixed; the bits of r kept.
struct RowTerms {
    uint64_t g0[4], x02[4], g1[4], x13[4], kept[4];
};

RowTerms row_terms(const Rop3& rop, const PatternPeriod& p, uint64_t significant) {
    RowTerms t;
    for (unsigned j = 0; j < 4; ++j) {
        uint64_t g[4];
        for (unsigned i = 0; i < 4; ++i) g[i] = rop.when_p0[i] ^ (rop.p_flips[i] & p.words[j]);
        t.g0[j] = g[0], t.x02[j] = g[0] ^ g[2], t.g1[j] = g[1], t.x13[j] = g[1] ^ g[3], t.kept[j] = significant;
    }
    return t;
}

// Makes the terms leave D as it is, every bit of it, outside the written bits.
void leave_unwritten(RowTerms& t, const PatternPeriod& written) {
    for (unsigned j = 0; j < 4; ++j) {
        uint64_t w = written.words[j];
        t.g0[j] &= w, t.x02[j] &= w, t.g1[j] |= ~w, t.x13[j] &= w, t.kept[j] |= ~w;
    }
}

template <bool UsesSource, bool UsesDest>
uint64_t row_word(const RowTerms& t, unsigned j, uint64_t s, uint64_t d) {
    uint64_t d0 = UsesSource ? t.g0[j] ^ (t.x02[j] & s) : t.g0[j];
    if (!UsesDest) return d0 & t.kept[j];
    uint64_t d1 = UsesSource ? t.g1[j] ^ (t.x13[j] & s) : t.g1[j];
    return (d0 ^ ((d0 ^ d1) & d)) & t.kept[j];
}

// n bytes of a row, 32 at a time (one period of the terms), the tail byte by byte.
template <bool UsesSource, bool UsesDest>
void combine_bytes(uint8_t* row, const uint8_t* src, size_t n, const RowTerms& t) {
    size_t i = 0;
    if constexpr (!UsesSource && !UsesDest) {  // the same bytes throughout: stored 8 periods at a time
        uint64_t block[32];
        for (unsigned k = 0; k < 32; ++k) block[k] = row_word<false, false>(t, k % 4, 0, 0);
        for (; i + sizeof block <= n; i += sizeof block) std::memcpy(row + i, block, sizeof block);
    }
    for (; i + 32 <= n; i += 32) {
        uint64_t out[4];
        for (unsigned j = 0; j < 4; ++j) {
            uint64_t sw = 0, dw = 0;
            if (UsesSource) std::memcpy(&sw, src + i + 8 * j, 8);
            if (UsesDest) std::memcpy(&dw, row + i + 8 * j, 8);
            out[j] = row_word<UsesSource, UsesDest>(t, j, sw, dw);
        }
        std::memcpy(row + i, out, sizeof out);
    }
    for (; i < n; ++i) {
        unsigned j = unsigned(i % 32) / 8, shift = 8 * unsigned(i % 8);
        uint64_t r = row_word<UsesSource, UsesDest>(t, j, UsesSource ? uint64_t(src[i]) << shift : 0,
                                                    uint64_t(row[i]) << shift);
        row[i] = uint8_t(r >> shift);
    }
}

void combine(uint8_t* row, const uint8_t* src, size_t n, const RowTerms& t, bool uses_dest) {
    if (src && uses_dest)
        combine_bytes<true, true>(row, src, n, t);
    else if (src)
        combine_bytes<true, false>(row, src, n, t);
    else if (uses_dest)
        combine_bytes<false, true>(row, nullptr, n, t);
    else
        combine_bytes<false, false>(row, nullptr, n, t);
}

// The rows of one call drawn through the truth table over one span: the terms of each of the pattern's rows
// are made once, when first needed. An operation that reads neither source nor destination over more rows
// than the pattern has stores each pattern row's bytes whole, made once.
class RowPainter {
public:
    RowPainter(Screen& s, const BltRequest& r, const Rop3& rop, const RowSpan& span, int rows,
               uint8_t pixel_mask = 0xFF)
        : s_(s), r_(r), rop_(rop), span_(span), pixel_mask_(pixel_mask),
          pattern_rows_((r.flags & BltRequest::SOLID) && r.brush.size() >= 4 ? 1 : 8),
          uses_dest_(rop.uses_dest || pixel_mask != 0xFF), stores_rows_(!uses_dest_ && rows > pattern_rows_) {}

    // D' for the span's bytes of row y, the source bytes laid out as the row's own; none for S = 0.
    void paint(int y, const uint8_t* src) {
        uint8_t* row = s_.bytes().data() + size_t(y) * s_.row_bytes() + span_.first;
        const size_t n = span_.bytes();
        const uint8_t first = row[0], last = row[n - 1];
        if (!src && stores_rows_)
            std::memcpy(row, stored_row(y).data(), n);
        else
            combine(row, src, n, terms(y), uses_dest_);
        restore_edges(row, span_, first, last);
    }

private:
    const RowTerms& terms(int y) {
        unsigned k = unsigned(y) % unsigned(pattern_rows_);
        if (!made_[k]) {
            uint64_t significant = s_.bpp() == 32 ? 0x00FFFFFF00FFFFFFull : ~uint64_t(0);
            terms_[k] = row_terms(rop_, pattern_period(s_, r_, y, span_.first), significant);
            if (pixel_mask_ != 0xFF) leave_unwritten(terms_[k], mask_period(s_.bpp(), pixel_mask_, span_.first));
            made_[k] = true;
        }
        return terms_[k];
    }
    const std::vector<uint8_t>& stored_row(int y) {
        std::vector<uint8_t>& bytes = rows_[unsigned(y) % unsigned(pattern_rows_)];
        if (bytes.empty()) {
            bytes.resize(span_.bytes());
            combine(bytes.data(), nullptr, bytes.size(), terms(y), false);
        }
        return bytes;
    }

    Screen& s_;
    const BltRequest& r_;
    const Rop3& rop_;
    const RowSpan span_;
    const uint8_t pixel_mask_;
    const int pattern_rows_;
    const bool uses_dest_, stores_rows_;
    RowTerms terms_[8];
    bool made_[8] = {};
    std::vector<uint8_t> rows_[8];
};

// Source pixels sx.. of screen row sy, placed at the span's bytes as pixels x.. would be; pixels beyond the
// screen read as 0.
void screen_source_row(const Screen& s, int sx, int sy, int x, int width, const RowSpan& span,
                       std::vector<uint8_t>& out) {
    uint8_t bpp = s.bpp();
    int valid = sy < s.height() ? std::clamp(s.width() - sx, 0, width) : 0;
    size_t row_at = size_t(std::min<int>(sy, s.height() - 1)) * s.row_bytes();
    std::span<const uint8_t> from = s.bytes().subspan(row_at, s.row_bytes());
    if (valid > 0 && (uint32_t(sx) * bpp) % 8 == (uint32_t(x) * bpp) % 8) {
        size_t at = uint32_t(sx) * bpp / 8, bytes = (uint32_t(sx + valid) * bpp + 7) / 8 - at;
        out.resize(span.bytes());
        std::memcpy(out.data(), from.data() + at, bytes);
        std::fill(out.begin() + std::ptrdiff_t(bytes), out.end(), uint8_t(0));
        return;
    }
    out.assign(span.bytes(), 0);
    if (valid == 0) return;
    uint32_t base = uint32_t(span.first) * 8 / bpp;  // the pixel at the start of out
    for (int i = 0; i < valid; ++i)
        put_packed_pixel(out, uint32_t(x + i) - base, bpp, packed_pixel(from, uint32_t(sx + i), bpp));
}

// The source of a copy within the screen, row by row: the screen's own bytes where they lie whole on the
// screen at the destination's alignment and drawing the row in place cannot overwrite them before they are
// read; otherwise a copy.
class ScreenSource {
public:
    ScreenSource(const Screen& s, const BltRequest& r, int width, const RowSpan& span)
        : s_(s), r_(r), width_(width), span_(span),
          in_place_(r.sx + width <= s.width() && (uint32_t(r.sx) * s.bpp()) % 8 == (uint32_t(r.dx) * s.bpp()) % 8) {}

    // The source bytes for row j of the request.
    const uint8_t* row(int j) {
        int sy = r_.sy + j;
        if (in_place_ && sy < s_.height()) {
            const uint8_t* from = s_.bytes().data() + size_t(sy) * s_.row_bytes() + uint32_t(r_.sx) * s_.bpp() / 8;
            const uint8_t* to = s_.bytes().data() + size_t(r_.dy + j) * s_.row_bytes() + span_.first;
            // Words are read before the words at and below them are written.
            if (from >= to || from + span_.bytes() <= to) return from;
        }
        screen_source_row(s_, r_.sx, sy, r_.dx, width_, span_, copy_);
        return copy_.data();
    }

private:
    const Screen& s_;
    const BltRequest& r_;
    const int width_;
    const RowSpan span_;
    const bool in_place_;
    std::vector<uint8_t> copy_;
};

// n bytes (whole pixels) of 32-bpp pixels with 24 significant bits moved as memmove does, the unused byte of
// each made 0: 32 bytes at a time (with the wider vector operations where the processor has them), the pixels
// past the last whole block one by one, from the end when the destination lies right of the source within its
// reach.
[[gnu::target_clones("avx2", "default")]] void move_pixels32(uint8_t* to, const uint8_t* from, size_t n) {
    using Block = uint32_t __attribute__((vector_size(32)));
    constexpr uint32_t SIGNIFICANT = 0x00FFFFFF;
    const size_t blocks = n / 32;
    auto move_block = [&](size_t k) {
        Block b;
        std::memcpy(&b, from + 32 * k, sizeof b);
        b &= SIGNIFICANT;
        std::memcpy(to + 32 * k, &b, sizeof b);
    };
    auto move_pixel = [&](size_t at) {
        uint32_t w;
        std::memcpy(&w, from + at, 4);
        w &= SIGNIFICANT;
        std::memcpy(to + at, &w, 4);
    };
    if (from < to && to < from + n) {  // rightwards along the same row: from the end
        for (size_t at = n; at >= 32 * blocks + 4; at -= 4) move_pixel(at - 4);
        for (size_t k = blocks; k-- > 0;) move_block(k);
    } else {
        for (size_t k = 0; k < blocks; ++k) move_block(k);
        for (size_t at = 32 * blocks; at + 4 <= n; at += 4) move_pixel(at);
    }
}

// Row j of a plain source copy whose source lies at the destination's alignment: the source bytes moved
// whole (as memmove does, so that a copy along the same row is right), pixels past the screen's right edge
// as 0.
void copy_row(Screen& s, const BltRequest& r, int j, int width, const RowSpan& span) {
    uint8_t* to = s.bytes().data() + size_t(r.dy + j) * s.row_bytes() + span.first;
    const uint8_t first = to[0], last = to[span.bytes() - 1];
    int sy = r.sy + j, valid = sy < s.height() ? std::clamp(s.width() - r.sx, 0, width) : 0;
    size_t bytes = 0;
    if (valid > 0) {
        size_t at = uint32_t(r.sx) * s.bpp() / 8;
        bytes = (uint32_t(r.sx + valid) * s.bpp() + 7) / 8 - at;
        const uint8_t* from = s.bytes().data() + size_t(sy) * s.row_bytes() + at;
        if (s.bpp() == 32)
            move_pixels32(to, from, bytes);
        else
            std::memmove(to, from, bytes);
    }
    std::memset(to + bytes, 0, span.bytes() - bytes);
    restore_edges(to, span, first, last);
}

} // namespace

void Blitter::blt(const BltRequest& r) {
    uint8_t table = truth_table(r.opcode);
    Rop3 rop(table);
    bool with_source = table_uses_source(table);
    // Only the part that lands on the screen is drawn.
    int w = std::max(0, std::min<int>(r.width, s_.width() - r.dx));
    int h = std::max(0, std::min<int>(r.height, s_.height() - r.dy));
    if (w == 0 || h == 0) return;
    RowSpan span = row_span(s_.bpp(), r.dx, w);
    // A copy within the screen reads every source row before it is written: rows go bottom-up when the source
    // lies above, and each source row is taken whole before its destination row is drawn.
    bool bottom_up = with_source && r.sy < r.dy;
    auto row_index = [&](int k) { return bottom_up ? h - 1 - k : k; };
    constexpr uint8_t SOURCE_ONLY = 0xCC;
    if (table == SOURCE_ONLY && (uint32_t(r.sx) * s_.bpp()) % 8 == (uint32_t(r.dx) * s_.bpp()) % 8) {
        for (int k = 0; k < h; ++k) copy_row(s_, r, row_index(k), w, span);
        return;
    }
    RowPainter painter(s_, r, rop, span, h);
    ScreenSource source(s_, r, w, span);
    for (int k = 0; k < h; ++k) {
        int j = row_index(k);
        painter.paint(r.dy + j, with_source ? source.row(j) : nullptr);
    }
}

void Blitter::span(const BltRequest& r, uint8_t table, int x, int y, int width, uint8_t pixel_mask) {
    int left = std::max(x, 0), right = std::min(x + width, int(s_.width()));
    if (y < 0 || y >= s_.height() || right <= left) return;
    if (right - left == 1) {
        if ((pixel_mask >> (7 - left % 8)) & 1) put(r, table, left, y, 0);
        return;
    }
    RowPainter(s_, r, Rop3(table), row_span(s_.bpp(), left, right - left), 1, pixel_mask).paint(y, nullptr);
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
    RowSpan span = row_span(bpp, r.dx, w);
    std::vector<uint8_t> src(span.bytes(), 0);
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
    RowPainter(s_, r, Rop3(truth_table(r.opcode)), span, 1).paint(y, src.data());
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
