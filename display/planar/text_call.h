#pragma once
#include "display/planar/rle_codec.h"
#include "display/planar/stack_room.h"
#include "display/planar/vga_state.h"
#include "platform/win16/gdi_records.h"
#include "platform/x86/machine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace planar {

// A raster font as one text call reads it: the copies of its FONTINFO fields and its character table, read
// only inside the font selector's limit (an entry or glyph bits outside it read as a blank glyph).
struct VgaTextFont {
    static constexpr uint16_t FONTINFO_OFFSET = 0x42;
    static constexpr uint16_t DF_WEIGHT = 0x53, DF_PIX_WIDTH = 0x56, DF_PIX_HEIGHT = 0x58, DF_MAX_WIDTH = 0x5D,
                              DF_FIRST_CHAR = 0x5F, DF_LAST_CHAR = 0x60, DF_DEFAULT_CHAR = 0x61, DF_BREAK_CHAR = 0x62,
                              DF_BITS_POINTER = 0x6D, TABLE_30 = 0x94, TABLE_20 = 0x76;

    struct Glyph {
        uint16_t width;
        uint32_t offset;  // from the glyph selector
    };

    // The offset an unreadable glyph reads from: far past any selector's limit, with room for its columns.
    static constexpr uint32_t OUTSIDE = 0x80000000u;

    bool table30 = true;  // 6-byte entries from 94h, else 4-byte entries from 76h
    int16_t weight = 0, pix_width = 0, pix_height = 0, max_width = 0;
    uint8_t first = 0, last_index = 0, default_char = 0, break_char = 0;
    uint32_t blank_offset = 0;
    uint32_t font_base = 0, font_limit = 0;    // the font selector
    uint32_t glyph_base = 0, glyph_limit = 0;  // the glyph selector
    const x86::Memory* mem = nullptr;

    // Reads the fields from the font's segment; false when the selector is not present or does not hold the
    // fields and the character table's first entry.
    bool read(const x86::Memory& m, uint16_t selector, bool table_30);
    // Character-table entry `index` (counted from dfFirstChar); an entry outside the font, or one whose bits
    // lie outside the glyph selector, is the blank glyph with the width the entry gives (0 when unreadable).
    Glyph glyph(unsigned index) const;
    uint16_t width_of(unsigned index) const;
    // Index of a code: its own inside the font, else dfDefaultChar.
    uint8_t map(uint8_t code) const {
        uint8_t i = uint8_t(code - first);
        return i > last_index ? default_char : i;
    }
    // A byte of glyph bits; 0 outside the glyph selector.
    uint8_t bits(uint32_t offset) const;

private:
    bool font_readable(uint32_t offset, uint32_t bytes) const {
        return offset <= font_limit && bytes - 1 <= font_limit - offset;
    }
};

// One 8-pixel column of one glyph as it lands in the text.
struct VgaGlyphPiece {
    uint32_t source;  // offset of the column's first visible row
    uint8_t width;    // 1 to 8
    uint8_t phase;    // x AND 7 of its first pixel
};

// Edge masks of a span [s, e): bit 7 is a byte's leftmost pixel; 0 means no such edge byte.
struct VgaEdgeMasks {
    bool empty = true;
    int16_t first_byte = 0;
    uint8_t left = 0, right = 0;
    uint16_t whole = 0;
};
VgaEdgeMasks vga_edge_masks(int32_t s, int32_t e);

// The arguments of an ExtTextOut call (STRBLT's have no widths, opaque rectangle or options).
struct VgaTextArgs {
    x86::FarPtr dest;
    int16_t x = 0, y = 0;
    x86::FarPtr clip, string;
    int16_t count = 0;
    x86::FarPtr font, drawmode, xform, widths, opaque;
    uint16_t options = 0;
};
constexpr uint32_t TEXT_FAILED = 0x80000000u;

// The per-call state of a text call.
struct VgaTextCall {
    x86::Machine* m = nullptr;
    VgaState* vga = nullptr;
    TaskStack stack;  // SP below the call's frame
    bool path386 = true;

    // Style.
    bool opaque = false, has_char_extra = false, has_break_rem = false, has_break_extra = false, negative = false,
         caller_widths = false, fixed = false, fixed8 = false;
    // Visibility.
    bool has_opaque_rect = false, visible = false, rows_in_opaque = false, screen = false, first_in_left_byte = false,
         left_clipped = false;
    uint8_t bold = 0;
    int16_t char_extra = 0;
    uint8_t text = 0, background = 0;  // colour index bytes (monochrome: the monochrome value in bit 0)
    uint8_t colour_pairs = 0;          // plane p: bit 2p text XOR background, bit 2p+1 background

    int16_t tbreak_extra = 0, break_extra = 0, break_rem = 0, break_count = 0, break_err = 0;
    VgaTextFont font;

    VgaRect clip{}, opaque_rect{};
    int16_t row_top = 0, rows_skipped = 0, rows = 0;
    int16_t x = 0, start_x = 0, end_bound = 0;
    int32_t span_start = 0, span_end = 0;  // the painted text span; empty when span_end <= span_start

    // The string.
    x86::FarPtr string, char_widths, drawmode;
    int16_t count = 0;

    // Destination.
    uint16_t dest_sel = 0;
    uint16_t dest_off = 0;
    uint16_t stride = 0, plane_bytes = 0;
    uint8_t planes = 1;

    x86::Memory& mem() const { return m->memory(); }
    void widen_span(int32_t s, int32_t e) {
        if (e <= s) return;
        if (span_end <= span_start) {
            span_start = s;
            span_end = e;
        } else {
            span_start = std::min(span_start, s);
            span_end = std::max(span_end, e);
        }
    }
};

// A chunk of glyph pieces for the renderer: the pieces in text order and the span [start, end) they write.
struct VgaTextChunk {
    const std::vector<VgaGlyphPiece>& pieces;
    int32_t start, end;
};

// Fills a rectangle of the destination with the background. The second form leaves the columns
// [skip_start, skip_end) of the text rows alone (the text painted them) and writes each byte once.
void vga_text_fill(VgaTextCall& c, const VgaRect& r);
void vga_text_fill_around(VgaTextCall& c, const VgaRect& r, int32_t skip_start, int32_t skip_end);
// Writes the chunk's columns for all visible rows.
void vga_render_chunk(VgaTextCall& c, const VgaTextChunk& chunk);
// The fixed-pitch fast path; false when it falls back to the general path.
bool vga_fixed_pitch_text(VgaTextCall& c);
// The general path: lays the string out in chunks and renders them.
void vga_general_text(VgaTextCall& c);
// The width of n characters (32767 on overflow); writes BreakErr back when BreakRem is not 0 and `write_back`.
int16_t vga_text_extent(VgaTextCall& c, int32_t n, bool write_back = true);

// Free stack below the call's frame down to the task's stack limit.
uint16_t vga_text_free_stack(const VgaTextCall& c);

}  // namespace planar
