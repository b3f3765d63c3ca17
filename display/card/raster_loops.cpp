#include "display/card/dwords.h"
#include "display/card/expansion_tables.h"
#include "display/card/raster_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace card {

namespace {

constexpr unsigned term_index(uint32_t dword) { return (dword + 7) & 7; }

// The edge dword: the value under the mask, the word rule on the last dword.
inline void put_masked(uint8_t* p, uint32_t value, uint32_t mask, bool last) {
    if (last && (mask >> 16) == 0)
        store16(p, uint16_t((value & mask) | (load16(p) & ~mask)));
    else
        store32(p, (value & mask) | (load32(p) & ~mask));
}

// Stores `count` dwords from p on, dword i taking period[term_index(first + i)]. A short run goes a dword at a
// time; a longer one lays the 32-byte pattern cycle out twice, so that any 32 bytes of it at a byte phase are
// one load, and stores whole 32-byte blocks, aligned ones between an unaligned first and an unaligned last
// one that overlap them.
inline void store_pattern(uint8_t* p, const uint32_t (&period)[8], uint32_t first, uint32_t count) {
    if (count < 16) {
        for (uint32_t i = 0; i < count; ++i) store32(p + 4 * i, period[term_index(first + i)]);
        return;
    }
    uint32_t twice[16];
    for (unsigned i = 0; i < 16; ++i) twice[i] = period[term_index(first + i)];
    using Block = uint8_t __attribute__((vector_size(32)));
    const uint8_t* cycle = reinterpret_cast<const uint8_t*>(twice);
    uint8_t* end = p + 4 * size_t(count);
    std::memcpy(p, cycle, sizeof(Block));
    uint8_t* q = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) | 31) + 1);
    Block v;
    std::memcpy(&v, cycle + ((q - p) & 31), sizeof v);
    for (; q + sizeof v <= end; q += sizeof v) std::memcpy(q, &v, sizeof v);
    std::memcpy(end - sizeof v, cycle + ((end - sizeof v - p) & 31), sizeof v);
}

// A row of a fill (dword k takes period[term_index(k)]): the dwords the span covers wholly are stored as
// replicated pattern rows without being read, edge dwords it covers in part are merged with what they hold.
inline void fill_row(uint8_t* d, const uint32_t (&period)[8], const SpanMasks& span) {
    const uint32_t n = span.middle_count;
    if (n == 0) {
        uint32_t mask = span.left & span.right;
        if (mask == 0xFFFFFFFFu)
            store32(d, period[7]);
        else
            put_masked(d, period[7], mask, true);
        return;
    }
    uint32_t first = 0, end = n + 1;
    if (span.left != 0xFFFFFFFFu) {
        put_masked(d, period[7], span.left, false);
        first = 1;
    }
    if (span.right != 0xFFFFFFFFu) {
        put_masked(d + 4 * n, period[term_index(n)], span.right, true);
        end = n;
    }
    store_pattern(d + 4 * first, period, first, end - first);
}

// N middle dwords from the one served by entry 0 of the terms, as whole-vector operations.
template <unsigned N, bool UsesSource, bool UsesDest>
inline void combine_block(uint8_t* d, const uint8_t* s, const RowTerms& t) {
    uint32_t out[N];
    for (unsigned j = 0; j < N; ++j) {
        uint32_t src = UsesSource ? load32(s + 4 * j) : 0;
        uint32_t a = t.a0[j] ^ (t.a1[j] & src);
        out[j] = UsesDest ? a ^ ((t.b0[j] ^ (t.b1[j] & src)) & load32(d + 4 * j)) : a;
    }
    std::memcpy(d, out, sizeof out);
}

// One row over middle count + 1 dwords: the first under the left mask, the last under the right mask and the
// word rule, the middle a period at a time so that the compiler turns it into whole-vector operations. The
// destination is read only when B can be non-zero, the source only when the operation has one.
template <bool UsesSource, bool UsesDest>
inline void run_row(uint8_t* d, const uint8_t* s, const RowTerms& t, const SpanMasks& span) {
    if constexpr (!UsesSource && !UsesDest) {
        fill_row(d, t.a0, span);
        return;
    }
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
        if (last && (mask >> 16) == 0)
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
    auto source_at = [s](uint32_t k) { return UsesSource ? s + 4 * k : nullptr; };
    for (; k + 8 <= n; k += 8) combine_block<8, UsesSource, UsesDest>(d + 4 * k, source_at(k), t);
    if (k + 4 <= n) {  // half a period more: k is one more than a multiple of 8 here, so from entry 0
        combine_block<4, UsesSource, UsesDest>(d + 4 * k, source_at(k), t);
        k += 4;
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

// The copy: whole edge dwords go with the middle in one block move.
inline void copy_row(uint8_t* d, const uint8_t* s, const SpanMasks& span) {
    uint32_t n = span.middle_count;
    if (n == 0) {
        put_masked(d, load32(s), span.left & span.right, true);
        return;
    }
    bool whole_left = span.left == 0xFFFFFFFFu, whole_right = span.right == 0xFFFFFFFFu;
    if (!whole_left) put_masked(d, load32(s), span.left, false);
    uint32_t first = whole_left ? 0 : 4, end = 4 * n + (whole_right ? 4 : 0);
    if (end - first < 16)  // a block of a few dwords goes a dword at a time, without the call
        for (uint32_t i = first; i < end; i += 4) store32(d + i, load32(s + i));
    else
        std::memcpy(d + first, s + first, end - first);
    if (!whole_right) put_masked(d + 4 * n, load32(s + 4 * n), span.right, true);
}

// Terms from the masks and the pattern dwords of a period, worked on all eight dwords at once; a fill, which
// reads neither source nor destination, takes A's constant term alone.
void pattern_terms(const OpMasks& k, const uint32_t (&p)[8], RowTerms& t, bool fill = false) {
    using Dwords = uint32_t __attribute__((vector_size(32)));
    Dwords v;
    std::memcpy(&v, p, sizeof v);
    const Dwords a0 = k.m1 ^ (k.mP & v);
    std::memcpy(t.a0, &a0, sizeof a0);
    if (fill) return;
    const Dwords a1 = k.mS ^ (k.mPS & v), b0 = k.mD ^ (k.mPD & v), b1 = k.mSD ^ (k.mPSD & v);
    std::memcpy(t.a1, &a1, sizeof a1);
    std::memcpy(t.b0, &b0, sizeof b0);
    std::memcpy(t.b1, &b1, sizeof b1);
}

// The terms of entry j alone, from its pattern dword p.
inline void pattern_entry_terms(const OpMasks& k, uint32_t p, RowTerms& t, unsigned j, bool fill) {
    t.a0[j] = k.m1 ^ (k.mP & p);
    if (fill) return;
    t.a1[j] = k.mS ^ (k.mPS & p);
    t.b0[j] = k.mD ^ (k.mPD & p);
    t.b1[j] = k.mSD ^ (k.mPSD & p);
}

// Terms that are the same for every dword.
RowTerms uniform_terms(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    RowTerms t;
    for (unsigned j = 0; j < 8; ++j) t.a0[j] = a0, t.a1[j] = a1, t.b0[j] = b0, t.b1[j] = b1;
    return t;
}

// Whether B can be non-zero: the operation keeps or combines some of the destination.
bool general_uses_dest(const OpMasks& k) { return (k.mD | k.mPD | k.mSD | k.mPSD) != 0; }
bool pattern_uses_dest(const OpMasks& k) { return (k.mD | k.mPD) != 0; }
bool source_uses_dest(const OpMasks& k) { return (k.mD | k.mSD) != 0; }

// The fills of a run of rows, with the wider vector stores where the processor has them.
[[gnu::target_clones("avx2", "default")]] void fill_host_rows(const HostRows& r, const RowTerms* terms,
                                                             uint32_t term_mask, const SpanMasks& span) {
    for (uint32_t i = 0; i < r.count; ++i)
        fill_row(r.destination + intptr_t(i) * r.destination_step, terms[(r.first_row + i) & term_mask].a0, span);
}

} // namespace

template <bool UsesSource, bool UsesDest>
void RasterEngine::combine_rows_with(const HostRows& r, RasterEngine& e) {
    for (uint32_t i = 0; i < r.count; ++i) {
        const uint8_t* s = UsesSource ? r.source + intptr_t(i) * r.source_step : nullptr;
        run_row<UsesSource, UsesDest>(r.destination + intptr_t(i) * r.destination_step, s,
                                      e.row_terms_[(r.first_row + i) & e.term_mask_], e.span);
    }
}

namespace {
using Four = uint32_t __attribute__((vector_size(16)));

// The first Bytes (under 16, even) bytes at p as the low lanes of a vector, the rest zero; built in registers, so
// that no load waits on narrower stores before it.
template <unsigned Bytes> inline Four load_part(const uint8_t* p) {
    uint32_t w[4] = {};
    for (unsigned i = 0; i < Bytes / 4; ++i) w[i] = load32(p + 4 * i);
    if constexpr (Bytes % 4 != 0) w[Bytes / 4] = load16(p + Bytes / 4 * 4);
    return Four{w[0], w[1], w[2], w[3]};
}

// The low Bytes bytes of v stored at p.
template <unsigned Bytes> inline void store_part(uint8_t* p, Four v) {
    for (unsigned i = 0; i < Bytes / 4; ++i) store32(p + 4 * i, v[i]);
    if constexpr (Bytes % 4 != 0) store16(p + Bytes / 4 * 4, uint16_t(v[Bytes / 4]));
}
} // namespace

// A short blt's rows of W dwords, four dwords at a time as one vector operation: row n of the blt combines with
// tile n, dword j with the tile's dword j from the span's pattern column. The edge masks keep the destination's
// bits outside the span. Only the span's bytes are read and written (with LastIsWord the last dword's low word
// alone): a last block of fewer than four dwords is gathered and scattered a dword (and a word) at a time.
template <bool UsesSource, bool UsesDest, unsigned W, bool LastIsWord>
void RasterEngine::combine_short_rows(const HostRows& r, RasterEngine& e) {
    constexpr unsigned bytes = 4 * W - (LastIsWord ? 2 : 0), blocks = bytes / 16, rest = bytes % 16;
    const OpMasks k = e.masks;
    const ShortBlt& sb = e.short_blt_;
    Four mask[2];
    std::memcpy(mask, sb.mask, sizeof mask);
    auto combine = [&k](Four p, Four s, Four d, Four m) {
        Four a = k.m1 ^ (k.mP & p), b{};
        if constexpr (UsesDest) b = k.mD ^ (k.mPD & p);
        if constexpr (UsesSource) {
            a ^= (k.mS ^ (k.mPS & p)) & s;
            if constexpr (UsesDest) b ^= (k.mSD ^ (k.mPSD & p)) & s;
        }
        return (a & m) ^ ((b | ~m) & d);
    };
    uint8_t* d = r.destination;
    const uint8_t* s = r.source;
    for (uint32_t i = 0; i < r.count; ++i, d += r.destination_step, s += UsesSource ? r.source_step : 0) {
        const uint8_t* p = sb.tiles[r.first_row + i] + sb.column;
        for (unsigned j = 0; j < blocks; ++j) {
            Four pv, sv{}, dv;
            std::memcpy(&pv, p + 16 * j, sizeof pv);
            if constexpr (UsesSource) std::memcpy(&sv, s + 16 * j, sizeof sv);
            std::memcpy(&dv, d + 16 * j, sizeof dv);
            const Four out = combine(pv, sv, dv, mask[j]);
            std::memcpy(d + 16 * j, &out, sizeof out);
        }
        if constexpr (rest != 0) {
            const uint8_t* ps = p + 16 * blocks;
            uint8_t* pd = d + 16 * blocks;
            Four pv, sv{}, dv = load_part<rest>(pd);
            std::memcpy(&pv, ps, sizeof pv);
            if constexpr (UsesSource) sv = load_part<rest>(s + 16 * blocks);
            store_part<rest>(pd, combine(pv, sv, dv, mask[blocks]));
        }
    }
}

// The short-row kernels for one choice of operands, entry 2n + w for n + 1 dwords, the last a word when w is 1.
template <bool Source, bool Dest, size_t... I>
constexpr std::array<RasterEngine::RowsKernel, sizeof...(I)> RasterEngine::short_kernels(std::index_sequence<I...>) {
    return {&combine_short_rows<Source, Dest, I / 2 + 1, I % 2 == 1>...};
}

void RasterEngine::copy_rows(const HostRows& r, RasterEngine& e) {
    for (uint32_t i = 0; i < r.count; ++i)
        copy_row(r.destination + intptr_t(i) * r.destination_step, r.source + intptr_t(i) * r.source_step, e.span);
}

void RasterEngine::fill_rows(const HostRows& r, RasterEngine& e) {
    fill_host_rows(r, e.row_terms_.data(), e.term_mask_, e.span);
}

void RasterEngine::choose_rows_kernel(bool uses_source, bool uses_dest) {
    static constexpr RowsKernel kernels[2][2] = {{&fill_rows, &combine_rows_with<false, true>},
                                                 {&combine_rows_with<true, false>, &combine_rows_with<true, true>}};
    rows_kernel_ = kernels[uses_source][uses_dest];
}

void RasterEngine::prepare_rows(uint16_t rows) {
    term_mask_ = 0;
    if (loop == &RasterEngine::loop_copy) {
        rows_kernel_ = &copy_rows;
        return;
    }
    const OpMasks k = masks;
    if (loop == &RasterEngine::loop_general || loop == &RasterEngine::loop_pattern_dest) {
        const bool source = loop == &RasterEngine::loop_general;
        const bool dest = source ? general_uses_dest(k) : pattern_uses_dest(k);
        unsigned column[8];
        period_columns(column);
        const uint32_t dwords = uint32_t(span.middle_count) + 1;
        if (dwords <= 8 && rows <= 8) {
            prepare_short_rows(column, rows, source, dest);
            return;
        }
        choose_rows_kernel(source, dest);
        term_mask_ = 7;
        const bool fill = !source && !dest;
        // A row of fewer than eight dwords uses only the entries of its own dwords: those alone are worked out.
        uint16_t offset = pattern.row_offset;
        for (unsigned r = 0; r < std::min<unsigned>(rows, 8); ++r) {
            const uint8_t* row = pattern.rows.data() + offset;
            if (dwords < 8) {
                for (uint32_t i = 0; i < dwords; ++i) {
                    unsigned j = term_index(i);
                    pattern_entry_terms(k, load32(row + column[j]), row_terms_[r], j, fill);
                }
            } else {
                uint32_t p[8];
                for (unsigned j = 0; j < 8; ++j) p[j] = load32(row + column[j]);
                pattern_terms(k, p, row_terms_[r], fill);
            }
            offset = uint16_t((offset + pattern.row_step) & pattern.row_wrap_mask);
        }
    } else if (loop == &RasterEngine::loop_source_dest) {
        row_terms_[0] = uniform_terms(k.m1, k.mS, k.mD, k.mSD);
        choose_rows_kernel(true, source_uses_dest(k));
    } else if (loop == &RasterEngine::loop_dest_only) {
        row_terms_[0] = uniform_terms(k.m1, 0, k.mD, 0);
        choose_rows_kernel(false, true);
    } else if (loop == &RasterEngine::loop_constant) {
        row_terms_[0] = uniform_terms(k.m1, 0, 0, 0);
        choose_rows_kernel(false, false);
    } else {
        // The other loops (the no-op among them) run row by row as they are.
        rows_kernel_ = [](const HostRows& r, RasterEngine& e) {
            for (uint32_t i = 0; i < r.count; ++i)
                (e.*e.loop)(r.destination + intptr_t(i) * r.destination_step,
                            r.source ? r.source + intptr_t(i) * r.source_step : nullptr);
        };
    }
}

namespace {
// The pattern rows of a blt's first rows, each repeated to 64 bytes, so that the pattern dwords of eight dwords
// of a row lie one after another from the span's pattern column on.
void tile_pattern_rows(const PatternRows& pattern, uint16_t rows, uint8_t (&tiles)[8][64]) {
    const unsigned row_bytes = pattern.column_mask + 4u;  // 4, 8, 16 or 32
    uint16_t offset = pattern.row_offset;
    for (unsigned r = 0; r < rows; ++r) {
        const uint8_t* row = pattern.rows.data() + offset;
        const uint32_t first = load32(row), second = load32(row + (row_bytes == 4 ? 0 : 4));
        Four low = {first, second, first, second};  // a row of four or eight bytes, repeated
        if (row_bytes >= 16) std::memcpy(&low, row, sizeof low);
        Four high = low;
        if (row_bytes == 32) std::memcpy(&high, row + 16, sizeof high);
        for (unsigned at = 0; at < 64; at += 32) {
            std::memcpy(tiles[r] + at, &low, sizeof low);
            std::memcpy(tiles[r] + at + 16, &high, sizeof high);
        }
        offset = uint16_t((offset + pattern.row_step) & pattern.row_wrap_mask);
    }
}
} // namespace

void RasterEngine::prepare_short_rows(const unsigned (&column)[8], uint16_t rows, bool source, bool dest) {
    using Kernels = std::array<RowsKernel, 16>;
    static constexpr Kernels kernels[2][2] = {
        {short_kernels<false, false>(std::make_index_sequence<16>()),
         short_kernels<false, true>(std::make_index_sequence<16>())},
        {short_kernels<true, false>(std::make_index_sequence<16>()),
         short_kernels<true, true>(std::make_index_sequence<16>())}};
    const uint32_t n = span.middle_count;
    for (uint32_t j = 0; j < 8; ++j) short_blt_.mask[j] = 0xFFFFFFFFu;
    short_blt_.mask[0] = span.left;
    short_blt_.mask[n] &= span.right;
    const bool last_is_word = (short_blt_.mask[n] >> 16) == 0;
    short_blt_.column = uint8_t(column[term_index(0)]);
    tile_pattern_rows(pattern, rows, short_blt_.tiles);
    rows_kernel_ = kernels[source][dest][2 * n + (last_is_word ? 1 : 0)];
}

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

// Byte offsets in a pattern row of the dwords for the eight entries of a period, from the span's pattern column.
void RasterEngine::period_columns(unsigned (&column)[8]) const {
    for (unsigned j = 0; j < 8; ++j) column[j] = (span.pattern_column + 4 * (j + 1)) & pattern.column_mask;
}

// The pattern dwords of the row at row_offset for the eight dwords of a period.
void RasterEngine::pattern_period(uint16_t row_offset, uint32_t (&p)[8]) const {
    unsigned column[8];
    period_columns(column);
    for (unsigned j = 0; j < 8; ++j) p[j] = load32(pattern.rows.data() + row_offset + column[j]);
}

void RasterEngine::pattern_row_terms(uint16_t row_offset, RowTerms& t) const {
    uint32_t p[8];
    pattern_period(row_offset, p);
    pattern_terms(masks, p, t);
}

void RasterEngine::loop_general(uint8_t* d, const uint8_t* s) {
    RowTerms t;
    pattern_row_terms(pattern.row_offset, t);
    run_row<true>(d, s, t, span, general_uses_dest(masks));
}

// The source terms are left out: an operation without S has no source masks.
void RasterEngine::loop_pattern_dest(uint8_t* d, const uint8_t*) {
    RowTerms t;
    pattern_row_terms(pattern.row_offset, t);
    run_row<false>(d, nullptr, t, span, pattern_uses_dest(masks));
}

void RasterEngine::loop_source_dest(uint8_t* d, const uint8_t* s) {
    const OpMasks k = masks;
    run_row<true>(d, s, uniform_terms(k.m1, k.mS, k.mD, k.mSD), span, source_uses_dest(k));
}

void RasterEngine::loop_dest_only(uint8_t* d, const uint8_t*) {
    run_row<false, true>(d, nullptr, uniform_terms(masks.m1, 0, masks.mD, 0), span);
}

void RasterEngine::loop_hatch(uint8_t* d, const uint8_t*) {
    const OpMasks k = masks;
    uint32_t p[8];
    unsigned column[8];
    pattern_period(pattern.row_offset, p);
    period_columns(column);
    RowTerms t;
    for (unsigned j = 0; j < 8; ++j) {
        uint32_t h = load32(hatch_row.data() + column[j]);
        t.a0[j] = (k.m1 ^ (k.mP & p[j])) & h;
        t.b0[j] = (k.mD ^ (k.mPD & p[j])) | ~h;
        t.a1[j] = t.b1[j] = 0;
    }
    run_row<false, true>(d, nullptr, t, span);
}

void RasterEngine::loop_copy(uint8_t* d, const uint8_t* s) { copy_row(d, s, span); }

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
