#include "display/card/dwords.h"
#include "display/card/expansion_tables.h"
#include "display/card/raster_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace card {

namespace {

// The terms of D' = A ^ (B & D) for the dwords of one row, with A = a0 ^ (a1 & S) and B = b0 ^ (b1 & S):
// whatever depends on the pattern is worked out once per row for the eight dwords of a period (every pattern
// row repeats after 32 bytes), entry j serving dwords j + 1, j + 9, ... and so dword 0 too through entry 7.
struct RowTerms {
    uint32_t a0[8], a1[8], b0[8], b1[8];
};

constexpr unsigned term_index(uint32_t dword) { return (dword + 7) & 7; }

// The edge dword: the value under the mask, the word rule on the last dword.
inline void put_masked(uint8_t* p, uint32_t value, uint32_t mask, bool last) {
    if (last && (mask >> 16) == 0)
        store16(p, uint16_t((value & mask) | (load16(p) & ~mask)));
    else
        store32(p, (value & mask) | (load32(p) & ~mask));
}

// Stores `count` whole periods from d on, with the wider vector stores where the processor has them.
[[gnu::target_clones("avx2", "default")]] void store_periods(uint8_t* d, const uint32_t (&period)[8],
                                                             uint32_t count) {
    using Period = uint32_t __attribute__((vector_size(32)));
    Period v;
    std::memcpy(&v, period, sizeof v);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(d + sizeof v * i, &v, sizeof v);
}

// A fill's middle dwords 1 .. n - 1 (dword k takes period[term_index(k)]): all of them in one memset when every
// byte of the period is the same, otherwise single dwords up to a 32-byte boundary and then whole periods as
// far as they reach. Returns the first dword left to store.
uint32_t fill_middle(uint8_t* d, const uint32_t (&period)[8], uint32_t n) {
    bool one_byte = period[0] == (period[0] & 0xFF) * 0x01010101u;
    for (unsigned j = 1; j < 8 && one_byte; ++j) one_byte = period[j] == period[0];
    if (one_byte) {
        std::memset(d + 4, int(period[0] & 0xFF), 4 * size_t(n - 1));
        return n;
    }
    uint32_t k = 1;
    uint32_t to_boundary = uint32_t((32 - (reinterpret_cast<uintptr_t>(d + 4) & 31)) & 31) / 4;
    for (uint32_t end = std::min(n, k + to_boundary); k < end; ++k) store32(d + 4 * k, period[term_index(k)]);
    uint32_t rotated[8];
    for (unsigned i = 0; i < 8; ++i) rotated[i] = period[term_index(k + i)];
    uint32_t periods = (n - k) / 8;
    store_periods(d + 4 * k, rotated, periods);
    return k + 8 * periods;
}

// One row over middle count + 1 dwords: the first under the left mask, the last under the right mask and the
// word rule, the middle a period at a time so that the compiler turns it into whole-vector operations. The
// destination is read only when B can be non-zero, the source only when the operation has one.
template <bool UsesSource, bool UsesDest>
void run_row(uint8_t* d, const uint8_t* s, const RowTerms& t, const SpanMasks& span) {
    auto value = [&](uint32_t k, const uint8_t* p) {
        unsigned j = term_index(k);
        uint32_t src = UsesSource ? load32(s + 4 * k) : 0;
        uint32_t a = t.a0[j] ^ (t.a1[j] & src);
        if (!UsesDest) return a;
        return a ^ ((t.b0[j] ^ (t.b1[j] & src)) & load32(p));
    };
    auto edge = [&](uint32_t k, uint32_t mask, bool last) {
        uint8_t* p = d + 4 * k;
        unsigned j = term_index(k);
        uint32_t src = UsesSource ? load32(s + 4 * k) : 0;
        uint32_t a = t.a0[j] ^ (t.a1[j] & src), b = t.b0[j] ^ (t.b1[j] & src);
        if (!UsesSource && !UsesDest && mask == 0xFFFFFFFFu)
            store32(p, a);  // a whole dword of a fill: nothing of the old value is kept
        else if (last && (mask >> 16) == 0)
            store16(p, uint16_t((a & mask) ^ ((b | ~mask) & load16(p))));
        else
            store32(p, (a & mask) ^ ((b | ~mask) & load32(p)));
    };
    const uint32_t n = span.middle_count;
    if (n == 0) {
        edge(0, span.left & span.right, true);
        return;
    }
    edge(0, span.left, false);
    uint32_t k = 1;
    if (!UsesSource && !UsesDest && n > 8) k = fill_middle(d, t.a0, n);
    for (; k + 8 <= n; k += 8) {
        uint32_t out[8];
        for (unsigned j = 0; j < 8; ++j) {
            uint32_t src = UsesSource ? load32(s + 4 * (k + j)) : 0;
            uint32_t a = t.a0[j] ^ (t.a1[j] & src);
            out[j] = UsesDest ? a ^ ((t.b0[j] ^ (t.b1[j] & src)) & load32(d + 4 * (k + j))) : a;
        }
        std::memcpy(d + 4 * k, out, sizeof out);
    }
    for (; k < n; ++k) store32(d + 4 * k, value(k, d + 4 * k));
    edge(n, span.right, true);
}

template <bool UsesSource>
void run_row(uint8_t* d, const uint8_t* s, const RowTerms& t, const SpanMasks& span, bool dest) {
    if (dest)
        run_row<UsesSource, true>(d, s, t, span);
    else
        run_row<UsesSource, false>(d, s, t, span);
}

// Terms from the masks and the pattern dwords of a period.
RowTerms pattern_terms(const OpMasks& k, const uint32_t (&p)[8]) {
    RowTerms t;
    for (unsigned j = 0; j < 8; ++j) {
        t.a0[j] = k.m1 ^ (k.mP & p[j]);
        t.a1[j] = k.mS ^ (k.mPS & p[j]);
        t.b0[j] = k.mD ^ (k.mPD & p[j]);
        t.b1[j] = k.mSD ^ (k.mPSD & p[j]);
    }
    return t;
}

// Terms that are the same for every dword.
RowTerms uniform_terms(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    RowTerms t;
    for (unsigned j = 0; j < 8; ++j) t.a0[j] = a0, t.a1[j] = a1, t.b0[j] = b0, t.b1[j] = b1;
    return t;
}

} // namespace

// Runs eval() once per dword of the span, in order, and writes D' = A ^ (B & D): the first dword under the
// left mask, the last under the right mask, and a last dword whose upper half lies outside the span is read
// and written as a word so that the row is never touched beyond its last word.
template <class Eval> void RasterEngine::combine(uint8_t* d, Eval eval) {
    auto edge = [&eval](uint8_t* p, uint32_t mask, bool last) {
        auto [a, b] = eval();
        a &= mask;
        b |= ~mask;
        if (last && (mask >> 16) == 0)
            store16(p, uint16_t(a ^ (b & load16(p))));
        else
            store32(p, a ^ (b & load32(p)));
    };
    const uint32_t n = span.middle_count, left = span.left, right = span.right;
    if (n == 0) {
        edge(d, left & right, true);
        return;
    }
    edge(d, left, false);
    for (uint32_t i = 1; i < n; ++i) {
        auto [a, b] = eval();
        uint8_t* p = d + 4 * i;
        store32(p, a ^ (b & load32(p)));
    }
    edge(d + 4 * n, right, true);
}

// The pattern dwords of the current row for the eight dwords of a period, from the span's pattern column.
void RasterEngine::pattern_period(uint32_t (&p)[8]) const {
    const uint8_t* row = pattern.rows.data() + pattern.row_offset;
    for (unsigned j = 0; j < 8; ++j)
        p[j] = load32(row + ((span.pattern_column + 4 * (j + 1)) & pattern.column_mask));
}

void RasterEngine::loop_general(uint8_t* d, const uint8_t* s) {
    uint32_t p[8];
    pattern_period(p);
    run_row<true>(d, s, pattern_terms(masks, p), span, (masks.mD | masks.mPD | masks.mSD | masks.mPSD) != 0);
}

// The source terms are left out: an operation without S has no source masks.
void RasterEngine::loop_pattern_dest(uint8_t* d, const uint8_t*) {
    uint32_t p[8];
    pattern_period(p);
    run_row<false>(d, nullptr, pattern_terms(masks, p), span, (masks.mD | masks.mPD) != 0);
}

void RasterEngine::loop_source_dest(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    run_row<true>(d, s, uniform_terms(k.m1, k.mS, k.mD, k.mSD), span, (k.mD | k.mSD) != 0);
}

void RasterEngine::loop_dest_only(uint8_t* d, const uint8_t*) {
    run_row<false, true>(d, nullptr, uniform_terms(masks.m1, 0, masks.mD, 0), span);
}

void RasterEngine::loop_hatch(uint8_t* d, const uint8_t*) {
    const OpMasks k = masks;
    uint32_t p[8];
    pattern_period(p);
    RowTerms t;
    for (unsigned j = 0; j < 8; ++j) {
        uint32_t h = load32(hatch_row.data() + ((span.pattern_column + 4 * (j + 1)) & pattern.column_mask));
        t.a0[j] = (k.m1 ^ (k.mP & p[j])) & h;
        t.b0[j] = (k.mD ^ (k.mPD & p[j])) | ~h;
        t.a1[j] = t.b1[j] = 0;
    }
    run_row<false, true>(d, nullptr, t, span);
}

// Whole edge dwords go with the middle in one block move.
void RasterEngine::loop_copy(uint8_t* d, const uint8_t* s) {
    uint32_t n = span.middle_count;
    if (n == 0) {
        put_masked(d, load32(s), span.left & span.right, true);
        return;
    }
    bool whole_left = span.left == 0xFFFFFFFFu, whole_right = span.right == 0xFFFFFFFFu;
    if (!whole_left) put_masked(d, load32(s), span.left, false);
    uint32_t first = whole_left ? 0 : 4, end = 4 * n + (whole_right ? 4 : 0);
    std::memcpy(d + first, s + first, end - first);
    if (!whole_right) put_masked(d + 4 * n, load32(s + 4 * n), span.right, true);
}

void RasterEngine::loop_constant(uint8_t* d, const uint8_t*) {
    run_row<false, false>(d, nullptr, uniform_terms(masks.m1, 0, 0, 0), span);
}

void RasterEngine::loop_text_4bpp(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    combine(d, [&] {
        uint32_t x = BYTE_TO_NIBBLES[*s++];
        return std::pair{k.m1 ^ (k.mS & x), k.mD ^ (k.mSD & x)};
    });
}

void RasterEngine::loop_text_8bpp(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    unsigned i = 0;
    combine(d, [&] {
        unsigned nibble = (i % 2 == 0) ? s[i / 2] >> 4 : s[i / 2] & 0xF;
        ++i;
        uint32_t x = NIBBLE_TO_BYTES[nibble];
        return std::pair{k.m1 ^ (k.mS & x), k.mD ^ (k.mSD & x)};
    });
}

void RasterEngine::loop_text_16bpp(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    unsigned i = 0;
    combine(d, [&] {
        uint32_t x = TWO_BITS_TO_WORDS[(s[i / 4] >> (6 - 2 * (i % 4))) & 3];
        ++i;
        return std::pair{k.m1 ^ (k.mS & x), k.mD ^ (k.mSD & x)};
    });
}

void RasterEngine::loop_text_32bpp(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    unsigned i = 0;
    combine(d, [&] {
        uint32_t x = (s[i / 8] >> (7 - i % 8)) & 1 ? 0xFFFFFFFFu : 0u;
        ++i;
        return std::pair{k.m1 ^ (k.mS & x), k.mD ^ (k.mSD & x)};
    });
}

void RasterEngine::loop_nop(uint8_t*, const uint8_t*) {}

} // namespace card
