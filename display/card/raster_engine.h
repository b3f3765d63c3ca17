#pragma once
#include "display/card/opcodes.h"
#include "display/card/packet_link.h"
#include "display/card/palette.h"
#include "display/card/phys_objects.h"
#include "display/card/pixel_formats.h"
#include "platform/win16/gdi_records.h"
#include "platform/x86/memory.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

namespace card {

// The operation code expanded: each mask all ones when its monomial is present (some later folded with colours).
struct OpMasks {
    uint32_t m1, mD, mS, mP, mSD, mPD, mPS, mPSD;
};

// The current span, reused for every row of an operation.
struct SpanMasks {
    uint32_t left;            // pixels of the first dword inside the span
    uint32_t right;           // pixels of the last dword inside the span
    uint16_t middle_count;    // dwords after the first
    uint16_t pattern_column;  // byte offset in a pattern row of the dword holding the first pixel
};

// Steps through the scans of a bitmap; huge bitmaps change selector every scans-per-segment scans and skip
// the fill bytes at each segment's end. All offset arithmetic wraps at 64 KB as the 16-bit registers do.
struct ScanWalker {
    x86::FarPtr pointer;
    uint16_t stride = 0;
    uint16_t segment_increment = 0;
    uint16_t fill_bytes = 0;
    uint16_t scans_left = 0xFFFF;
    uint16_t scans_per_segment = 0;

    void step();
};

// The terms of D' = A ^ (B & D) for the dwords of one row, with A = a0 ^ (a1 & S) and B = b0 ^ (b1 & S):
// whatever depends on the pattern is worked out for the eight dwords of a period (every pattern row repeats
// after 32 bytes), entry j serving dwords j + 1, j + 9, ... and so dword 0 too through entry 7.
struct RowTerms {
    uint32_t a0[8], a1[8], b0[8], b1[8];
};

// Rows of one blt in host memory, `count` of them a step apart: the destination's and, when the loop reads the
// source where it lies, the source's. `first_row` counts the rows of the blt done before these.
struct HostRows {
    uint8_t* destination = nullptr;
    const uint8_t* source = nullptr;
    intptr_t destination_step = 0, source_step = 0;
    uint32_t count = 0, first_row = 0;
};

// The current brush's 8x8 pattern in engine form.
struct PatternRows {
    std::array<uint8_t, 256> rows{};
    uint16_t row_offset = 0;
    uint16_t row_step = 0;
    uint16_t row_wrap_mask = 0;
    uint16_t column_mask = 0;
    bool solid = false;

    uint32_t dword(uint16_t column) const;
    void advance_row() { advance_rows(1); }
    void advance_rows(uint32_t n) { row_offset = uint16_t((row_offset + n * row_step) & row_wrap_mask); }
};

enum class FetchKind { NoSource, MonoRow, MonoRowAsColour, ColourRowAsMono, ColourRowShifted, ColourRow, Caller };

// Source side of a blt: which fetcher stages the next source row, and its parameters.
struct RowFetch {
    FetchKind kind = FetchKind::NoSource;
    std::function<const uint8_t*()> caller_fetch;  // for FetchKind::Caller (a screen read-back)
    ScanWalker source;
    uint16_t staging_pointer = 0;  // offset in the staging buffer where the aligned row is left
    uint16_t byte_count = 0;
    int8_t bit_shift = 0;
    uint16_t staging_offset = 0;
    uint16_t pixel_count = 0;
    uint32_t text_colour = 0;  // replicated
    uint32_t background_colour = 0;
    uint16_t staged_length = 0;
    uint16_t source_row_bytes = 0;  // bytes from the first byte read to the end of the source scan
};

constexpr uint16_t STAGING_BYTES = 16384;
constexpr uint16_t STAGING_CONVERTED = 0x800;  // where depth conversions leave their output

// Where a bitmap's scans are, from GDI's BITMAP record.
struct BitmapInfo {
    x86::FarPtr bits;
    uint16_t width = 0, height = 0, width_bytes = 0;
    uint8_t bits_pixel = 0;
    uint16_t segment_index = 0, scan_segment = 0, fill_bytes = 0;
    bool mono() const { return bits_pixel == 1; }
};
BitmapInfo bitmap_info(const x86::Memory& m, x86::FarPtr bitmap);
// The same through a view kept across calls: the record read where it lies when its bytes are plain memory.
BitmapInfo bitmap_info(x86::Memory& m, x86::SegmentView& view, x86::FarPtr bitmap);

// One rectangle drawn into a memory bitmap: what the front ends hand the engine after clipping.
struct MemoryBlt {
    OpCode code = OP_NOP;
    x86::FarPtr destination;  // BITMAP records
    x86::FarPtr source;       // null when the operation has no source
    x86::FarPtr brush;        // PhysBrush, null when the operation uses no pattern
    int16_t dx = 0, dy = 0, sx = 0, sy = 0, width = 0, height = 0;
    PhysColour text_colour = 0, background_colour = 0;
};

// The memory-bitmap raster engine: one instance held by the driver, used by one drawing call at a time and
// never at interrupt time. Its state is set up afresh by each operation.
class RasterEngine {
public:
    using RowLoop = void (RasterEngine::*)(uint8_t* destination, const uint8_t* source);

    // staging: the driver's 16 KB staging buffer, shared with the screen path and the text renderer.
    RasterEngine(x86::Memory& m, x86::FarPtr staging);

    // The mode class's format, fixed at ENABLE.
    void set_format(const PixelFormat& f) { format_ = &f; }
    const PixelFormat& format() const { return *format_; }

    // Mask expansion and row-loop selection.
    void expand_op_masks(OpCode code);
    void select_rop_combine(OpCode code);
    // Returns the pair (A, B) with which single pixels are written: D' = A ^ (B & D) under the pixel mask.
    std::pair<uint32_t, uint32_t> select_pen_combine(OpCode code, uint32_t pen_colour);
    void select_hatch_combine_mono(OpCode code, uint8_t hatch);
    void select_hatch_combine_colour(OpCode code, uint8_t hatch);
    void select_text_combine_mono(OpCode code, uint32_t constant_colour, uint32_t source_colour);
    void select_text_combine_colour(OpCode code, uint32_t constant_colour, uint32_t source_colour);

    // Patterns for the first scan y; the brush's derived pattern is refreshed (and stored back) first.
    void setup_mono_pattern(x86::FarPtr brush, uint16_t y, PhysColour text, PhysColour background);
    void setup_colour_pattern(x86::FarPtr brush, uint16_t y, PhysColour text, PhysColour background);

    // Span masks for x1..x2 (inclusive); the walker's pointer moves to the dword holding x1.
    void colour_span_masks(uint16_t x1, uint16_t x2, ScanWalker& row);
    void mono_span_masks(uint16_t x1, uint16_t x2, ScanWalker& row);

    ScanWalker scan_address(const BitmapInfo& bm, uint16_t y) const;
    static void reverse_scan_direction(ScanWalker& w);
    struct PixelAddress {
        x86::FarPtr at;
        uint32_t mask;
        uint8_t bit;
    };
    PixelAddress mono_pixel_address(const BitmapInfo& bm, uint16_t x, uint16_t y) const;
    PixelAddress colour_pixel_address(const BitmapInfo& bm, uint16_t x, uint16_t y) const;

    // Source fetch set-up for a memory source (coordinates clipped); colours are physical.
    void setup_source_fetch(const BitmapInfo& src, bool destination_mono, uint16_t sx, uint16_t sy, uint16_t dx,
                            uint16_t width, PhysColour text, PhysColour background);
    // Stages one source row, steps the source walker, and returns the staged row.
    const uint8_t* fetch_row();
    static void shift_row_bits(const uint8_t* source, uint8_t* destination, uint16_t byte_count, int8_t shift);

    // Appends the brush to the blt header being built in `packet`, for the given colours: a uniform colour
    // pattern as its first dword (flag bit 0), any other as the whole pattern (flag bit 1), forward-translated.
    void append_brush(HostPacket& packet, const PaletteTranslation& translation, x86::FarPtr brush, PhysColour text,
                      PhysColour background);

    // Runs the selected loop on the destination walker's current row.
    void combine_row(const uint8_t* source);

    // The selected loop over many rows: prepare_rows picks its form for whole runs of rows and works out its
    // terms for the pattern rows of the next `rows` rows (from the current pattern row on, stepping by the row
    // step); combine_rows then runs it on rows in host memory, the n-th row of the blt with the n-th pattern
    // row. Nothing else is looked up per row.
    void prepare_rows(uint16_t rows);
    void combine_rows(const HostRows& rows) { rows_kernel_(rows, *this); }

    // The whole calling order for one rectangle, split into strips when a row would not fit the staging
    // buffer, and walked bottom-up when source and destination are one bitmap with the source above.
    void blt_memory(const MemoryBlt& blt);

    // Global engine state, read by the front ends.
    OpMasks masks{};
    SpanMasks span{};
    ScanWalker destination;
    PatternRows pattern;
    RowFetch fetch;
    RowLoop loop = &RasterEngine::loop_nop;
    std::array<uint8_t, 32> hatch_row{};  // the hatch mask H, repeating with the pattern column

    // The row loops.
    void loop_general(uint8_t* d, const uint8_t* s);
    void loop_pattern_dest(uint8_t* d, const uint8_t* s);
    void loop_source_dest(uint8_t* d, const uint8_t* s);
    void loop_dest_only(uint8_t* d, const uint8_t* s);
    void loop_copy(uint8_t* d, const uint8_t* s);
    void loop_constant(uint8_t* d, const uint8_t* s);
    void loop_hatch(uint8_t* d, const uint8_t* s);
    void loop_text_4bpp(uint8_t* d, const uint8_t* s);
    void loop_text_8bpp(uint8_t* d, const uint8_t* s);
    void loop_text_16bpp(uint8_t* d, const uint8_t* s);
    void loop_text_32bpp(uint8_t* d, const uint8_t* s);
    void loop_nop(uint8_t* d, const uint8_t* s);

private:
    using RowsKernel = void (*)(const HostRows&, RasterEngine&);
    template <bool UsesSource, bool UsesDest> static void combine_rows_with(const HostRows&, RasterEngine&);
    template <bool UsesSource, bool UsesDest, unsigned W, bool LastIsWord>
    static void combine_short_rows(const HostRows&, RasterEngine&);
    template <bool Source, bool Dest, size_t... I>
    static constexpr std::array<RowsKernel, sizeof...(I)> short_kernels(std::index_sequence<I...>);
    static void copy_rows(const HostRows&, RasterEngine&);
    static void fill_rows(const HostRows&, RasterEngine&);
    void choose_rows_kernel(bool uses_source, bool uses_dest);
    void prepare_short_rows(const unsigned (&column)[8], uint16_t rows, bool uses_source, bool uses_dest);

    template <class Eval> void combine(uint8_t* d, Eval eval);
    void period_columns(unsigned (&column)[8]) const;
    void pattern_period(uint16_t row_offset, uint32_t (&p)[8]) const;
    void pattern_row_terms(uint16_t row_offset, RowTerms& t) const;
    void fold_solid_pattern(uint32_t p);
    const uint8_t* refreshed_brush(x86::FarPtr brush, bool mono, PhysColour text, PhysColour background);
    uint32_t row_bytes_touched() const;
    void blt_strip(const MemoryBlt& blt, const BitmapInfo& dst, const BitmapInfo* src, bool bottom_up,
                   bool source_in_place);
    const uint8_t* source_row_in_place();

    const uint8_t* fetch_mono_row();
    const uint8_t* fetch_mono_row_as_colour();
    const uint8_t* fetch_colour_row_as_mono();
    const uint8_t* fetch_colour_row_shifted();
    const uint8_t* fetch_colour_row();

    uint8_t* staging() { return staging_view_.at(m_, staging_, STAGING_BYTES); }

    x86::Memory& m_;
    x86::FarPtr staging_;
    const PixelFormat* format_;
    x86::SegmentView destination_view_, source_view_, staging_view_;
    x86::SegmentView destination_record_view_, source_record_view_, brush_view_;
    RowsKernel rows_kernel_ = nullptr;
    std::array<RowTerms, 8> row_terms_{};  // the n-th row of a blt uses entry n mod 8 (AND the term mask)
    uint32_t term_mask_ = 0;
    // A short blt (at most eight rows of at most eight dwords): the pattern rows of its rows as tiles of 64
    // bytes, the byte offset in a tile of its first dword's pattern dword, the masks of its dwords in the span.
    struct ShortBlt {
        uint8_t tiles[8][64]{};
        uint32_t mask[8]{};
        uint8_t column = 0;
    } short_blt_;
};

// Defined here so that callers build the walker in place: returned from a call, the compiler packed its
// words through memory and read them back whole, a load that waits for the stores before it.
inline ScanWalker RasterEngine::scan_address(const BitmapInfo& bm, uint16_t y) const {
    uint16_t selector = bm.bits.seg, increment = 0, fill_bytes = 0, scans_left = 0xFFFF;
    // A record claiming segments without scans in them is treated as a small bitmap rather than looping.
    if (bm.segment_index != 0 && bm.scan_segment != 0) {
        increment = bm.segment_index;
        fill_bytes = bm.fill_bytes;
        while (y >= bm.scan_segment) {
            selector = uint16_t(selector + bm.segment_index);
            y = uint16_t(y - bm.scan_segment);
        }
        scans_left = uint16_t(bm.scan_segment - y);
    }
    x86::FarPtr pointer{selector, uint16_t(bm.bits.off + uint32_t(y) * bm.width_bytes)};
    return ScanWalker{pointer, bm.width_bytes, increment, fill_bytes, scans_left, bm.scan_segment};
}

} // namespace card
