#include "display/card/dwords.h"
#include "display/card/expansion_tables.h"
#include "display/card/raster_engine.h"

#include <cstring>
#include <utility>

namespace card {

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

// The loops copy what they read of the engine's state into locals: the destination row is written through a
// byte pointer, which the compiler must otherwise assume may change that state.
void RasterEngine::loop_general(uint8_t* d, const uint8_t* s) {
    uint16_t column = span.pattern_column;
    const uint16_t column_mask = pattern.column_mask;
    const uint8_t* row = pattern.rows.data() + pattern.row_offset;
    const OpMasks k = masks;
    combine(d, [&] {
        uint32_t p = load32(row + column);
        column = uint16_t((column + 4) & column_mask);
        uint32_t src = load32(s);
        s += 4;
        uint32_t ps = p & src;
        return std::pair{k.m1 ^ (k.mS & src) ^ (k.mP & p) ^ (k.mPS & ps), k.mD ^ (k.mSD & src) ^ (k.mPD & p) ^ (k.mPSD & ps)};
    });
}

void RasterEngine::loop_pattern_dest(uint8_t* d, const uint8_t*) {
    uint16_t column = span.pattern_column;
    const uint16_t column_mask = pattern.column_mask;
    const uint8_t* row = pattern.rows.data() + pattern.row_offset;
    const OpMasks k = masks;
    combine(d, [&] {
        uint32_t p = load32(row + column);
        column = uint16_t((column + 4) & column_mask);
        return std::pair{k.m1 ^ (k.mP & p), k.mD ^ (k.mPD & p)};
    });
}

void RasterEngine::loop_source_dest(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    combine(d, [&] {
        uint32_t src = load32(s);
        s += 4;
        return std::pair{k.m1 ^ (k.mS & src), k.mD ^ (k.mSD & src)};
    });
}

void RasterEngine::loop_dest_only(uint8_t* d, const uint8_t*) {
    const uint32_t a = masks.m1, b = masks.mD;
    combine(d, [a, b] { return std::pair{a, b}; });
}

void RasterEngine::loop_hatch(uint8_t* d, const uint8_t*) {
    uint16_t column = span.pattern_column;
    const uint16_t column_mask = pattern.column_mask;
    const uint8_t* row = pattern.rows.data() + pattern.row_offset;
    const uint8_t* hatch = hatch_row.data();
    const OpMasks k = masks;
    combine(d, [&] {
        uint32_t p = load32(row + column);
        uint32_t h = load32(hatch + column);
        column = uint16_t((column + 4) & column_mask);
        return std::pair{(k.m1 ^ (k.mP & p)) & h, (k.mD ^ (k.mPD & p)) | ~h};
    });
}

namespace {
// The edge dword of the copy and constant loops: value under the mask, the word rule on the last dword.
void put_masked(uint8_t* p, uint32_t value, uint32_t mask, bool last) {
    if (last && (mask >> 16) == 0)
        store16(p, uint16_t((value & mask) | (load16(p) & ~mask)));
    else
        store32(p, (value & mask) | (load32(p) & ~mask));
}
} // namespace

void RasterEngine::loop_copy(uint8_t* d, const uint8_t* s) {
    uint32_t n = span.middle_count;
    if (n == 0) {
        put_masked(d, load32(s), span.left & span.right, true);
        return;
    }
    put_masked(d, load32(s), span.left, false);
    std::memcpy(d + 4, s + 4, 4 * (n - 1));
    put_masked(d + 4 * n, load32(s + 4 * n), span.right, true);
}

void RasterEngine::loop_constant(uint8_t* d, const uint8_t*) {
    uint32_t n = span.middle_count;
    uint32_t value = masks.m1;
    if (n == 0) {
        put_masked(d, value, span.left & span.right, true);
        return;
    }
    put_masked(d, value, span.left, false);
    for (uint32_t i = 1; i < n; ++i) store32(d + 4 * i, value);
    put_masked(d + 4 * n, value, span.right, true);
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
