/*
 * Sets up the state that the row loops run on: the raster code's masks, the brush pattern, the
 * span's edge masks, the scan walkers and the chosen loop, all kept as members of one engine and
 * reused by each operation. The order of calls matters. The pattern comes first, because loop
 * selection reads whether it is solid and the span masks read its column mask; reversing a walker
 * follows once its start is known. Brush patterns are rebuilt for the current colours and kept in
 * the brush record.
 */
#include "display/card/raster_engine.h"

#include "display/card/dwords.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace card {

// scans_left counts the current scan too, so a crossing comes on the step that leaves a segment's
// last scan. A small bitmap starts at 0xFFFF with zero fill and increment, so running out does not
// disturb its pointer.
void ScanWalker::step() {
    pointer.off = uint16_t(pointer.off + stride);
    if (--scans_left == 0) {
        pointer.off = uint16_t(pointer.off + fill_bytes);
        pointer.seg = uint16_t(pointer.seg + segment_increment);
        scans_left = scans_per_segment;
    }
}

uint32_t PatternRows::dword(uint16_t column) const { return load32(&rows[size_t(row_offset + column)]); }

namespace {
BitmapInfo info_of(const win16::BITMAP& bm) {
    return {x86::FarPtr::from_dword(bm.bmBits), bm.bmWidth,        bm.bmHeight,     bm.bmWidthBytes,
            bm.bmBitsPixel,                     bm.bmSegmentIndex, bm.bmScanSegment, bm.bmFillBytes};
}
} // namespace

BitmapInfo bitmap_info(const x86::Memory& m, x86::FarPtr bitmap) { return info_of(m.read<win16::BITMAP>(bitmap)); }

BitmapInfo bitmap_info(x86::Memory& m, x86::SegmentView& view, x86::FarPtr bitmap) {
    const uint8_t* at = view.find(m, bitmap, sizeof(win16::BITMAP));
    if (!at) return bitmap_info(m, bitmap);
    win16::BITMAP bm;
    std::memcpy(&bm, at, sizeof bm);
    return info_of(bm);
}

RasterEngine::RasterEngine(x86::Memory& m, x86::FarPtr staging)
    : m_(m), staging_(staging), format_(&pixel_format(ModeClass::BPP8)) {}

// Bit k of the code gives the k-th mask, four at a time.
void RasterEngine::expand_op_masks(OpCode code) {
    using Four = uint32_t __attribute__((vector_size(16)));
    // The copies below rely on the field order of OpMasks matching the code's bits, of which only
    // the size is checked here. Code 0x06, for example, sets mD and mS, which is S ^ D.
    static_assert(sizeof(OpMasks) == 2 * sizeof(Four));
    const Four low = Four((Four{1, 2, 4, 8} & code) != 0), high = Four((Four{16, 32, 64, 128} & code) != 0);
    std::memcpy(&masks, &low, sizeof low);
    std::memcpy(&masks.mSD, &high, sizeof high);
}

// With P constant, each term holding P merges into the same term without it: P into 1, PS into S,
// PD into D, PSD into SD. The terms are joined by XOR, so two equal ones cancel.
void RasterEngine::fold_solid_pattern(uint32_t p) {
    masks.m1 ^= masks.mP & p;
    masks.mS ^= masks.mPS & p;
    masks.mD ^= masks.mPD & p;
    masks.mSD ^= masks.mPSD & p;
}

void RasterEngine::select_rop_combine(OpCode code) {
    // The copy and no-op codes return before the masks are expanded, so masks still holds the
    // values of an earlier operation.
    if (code == OP_SOURCE_COPY) {
        loop = &RasterEngine::loop_copy;
        return;
    }
    if (code == OP_NOP) {
        loop = &RasterEngine::loop_nop;
        return;
    }
    expand_op_masks(code);
    if (uses_pattern(code)) {
        if (pattern.solid) {
            fold_solid_pattern(load32(pattern.rows.data()));
            // The folded masks decide, not the code, since folding can remove a term: D ^ PD with
            // P all ones leaves mD zero, and the constant loop is enough.
            loop = (masks.mS | masks.mSD) ? &RasterEngine::loop_source_dest
                   : masks.mD             ? &RasterEngine::loop_dest_only
                                          : &RasterEngine::loop_constant;
        } else {
            loop = uses_source(code) ? &RasterEngine::loop_general : &RasterEngine::loop_pattern_dest;
        }
    } else if (uses_source(code)) {
        loop = &RasterEngine::loop_source_dest;
    } else if (uses_dest(code)) {
        loop = &RasterEngine::loop_dest_only;
    } else {
        loop = &RasterEngine::loop_constant;
    }
}

std::pair<uint32_t, uint32_t> RasterEngine::select_pen_combine(OpCode code, uint32_t pen_colour) {
    expand_op_masks(code);
    masks.m1 ^= masks.mP & pen_colour;
    masks.mD ^= masks.mPD & pen_colour;
    loop = masks.mD ? &RasterEngine::loop_dest_only : &RasterEngine::loop_constant;
    return {masks.m1, masks.mD};
}

void RasterEngine::select_hatch_combine_mono(OpCode code, uint8_t hatch) {
    // A hatch byte of all ones masks out no pixel, so the ordinary selection serves, and the
    // pattern must then be set up already.
    if (hatch == 0xFF) {
        select_rop_combine(code);
        return;
    }
    expand_op_masks(code);
    hatch_row.fill(hatch);
    loop = &RasterEngine::loop_hatch;
}

void RasterEngine::select_hatch_combine_colour(OpCode code, uint8_t hatch) {
    expand_op_masks(code);
    // Converting with the colours 0 and all ones turns the eight hatch bits into a pixel mask. At
    // 32 bpp they fill exactly the 32 bytes of hatch_row.
    format_->routines.mono_to_colour(&hatch, hatch_row.data(), 8, 0, 0xFFFFFFFFu);
    loop = &RasterEngine::loop_hatch;
}

void RasterEngine::select_text_combine_mono(OpCode code, uint32_t constant_colour, uint32_t source_colour) {
    expand_op_masks(code);
    // Each mask is all ones or zero, so the AND puts the colour in where the term exists. With
    // both terms and no D, a clear source bit gives constant_colour and a set one constant_colour
    // ^ source_colour.
    masks.m1 &= constant_colour;
    masks.mS &= source_colour;
    loop = &RasterEngine::loop_source_dest;
}

void RasterEngine::select_text_combine_colour(OpCode code, uint32_t constant_colour, uint32_t source_colour) {
    expand_op_masks(code);
    masks.m1 &= constant_colour;
    masks.mS &= source_colour;
    switch (format_->bpp) {
    case 4: loop = &RasterEngine::loop_text_4bpp; break;
    case 8: loop = &RasterEngine::loop_text_8bpp; break;
    case 16: loop = &RasterEngine::loop_text_16bpp; break;
    default: loop = &RasterEngine::loop_text_32bpp; break;
    }
}

// The brush record with its derived pattern (mono or colour) refreshed for the colour pair. Whether it needs the
// refresh is read from the record's header alone; only then is the whole record copied, refreshed and written
// back. The copy holds the record's bytes alone (the rest of the structure is neither read nor written back),
// so it is not cleared first.
const uint8_t* RasterEngine::refreshed_brush(x86::FarPtr brush, bool mono, PhysColour text, PhysColour background) {
    uint32_t size = phys_brush_size(*format_);
    uint8_t* record = brush_view_.at(m_, brush, size);
    PhysBrush b;
    std::memcpy(&b, record, PHYS_BRUSH_HEADER_BYTES);
    if (mono ? mono_pattern_current(b, text, background) : colour_pattern_current(b, text, background)) return record;
    std::memcpy(&b, record, size);
    if (mono)
        brush_build_mono_pattern(*format_, b, text, background);
    else
        brush_colour_pattern(*format_, b, text, background);
    std::memcpy(record, &b, size);
    return record;
}

void RasterEngine::setup_mono_pattern(x86::FarPtr brush, uint16_t y, PhysColour text, PhysColour background) {
    const uint8_t* b = refreshed_brush(brush, true, text, background);
    const uint8_t* mono_pattern = b + offsetof(PhysBrush, mono_pattern);
    // Each pattern byte fills a dword, so eight rows take 32 bytes. Scan 13 starts at row 5,
    // offset 20; the next are 24, 28, and then 32 & 0x1C = 0. A negated step wraps from 0 to 28
    // the same way.
    for (unsigned i = 0; i < 8; ++i) std::fill_n(pattern.rows.begin() + 4 * i, 4, mono_pattern[i]);
    pattern.row_offset = uint16_t((y % 8) * 4);
    pattern.row_step = 4;
    pattern.row_wrap_mask = 0x1C;
    pattern.column_mask = 0;
    pattern.solid = (load16(b) & BRUSH_MONO_UNIFORM) != 0;
}

void RasterEngine::setup_colour_pattern(x86::FarPtr brush, uint16_t y, PhysColour text, PhysColour background) {
    const uint8_t* b = refreshed_brush(brush, false, text, background);
    uint16_t row_bytes = uint16_t(format_->pattern_row_bytes());
    std::copy_n(b + PHYS_BRUSH_HEADER_BYTES, 8 * row_bytes, pattern.rows.begin());
    pattern.row_offset = uint16_t((y % 8) * row_bytes);
    pattern.row_step = row_bytes;
    // Both masks work only for a row size that is a power of two. A row of 8 bytes gives wrap mask
    // 56 and column mask 4, so columns alternate between 0 and 4.
    pattern.row_wrap_mask = uint16_t(7 * row_bytes);
    pattern.column_mask = uint16_t(row_bytes - 4);
    pattern.solid = (load16(b) & BRUSH_COLOUR_UNIFORM) != 0;
}

// Works in bit positions. At 8 bpp, x 5..10 covers bits 40..87: the pointer moves 4 bytes, left is
// 0xFFFFFF00, right is 0x00FFFFFF and middle_count is 1. When middle_count is 0, both masks apply
// to the one dword.
void RasterEngine::colour_span_masks(uint16_t x1, uint16_t x2, ScanWalker& row) {
    uint32_t f = uint32_t(x1) * format_->bpp;
    uint32_t l = (uint32_t(x2) + 1) * format_->bpp - 1;
    span.middle_count = uint16_t(l / 32 - f / 32);
    span.left = 0xFFFFFFFFu << (f % 32);
    span.right = 0xFFFFFFFFu >> (31 - l % 32);
    span.pattern_column = uint16_t((f / 8) & pattern.column_mask);
    row.pointer.off = uint16_t(row.pointer.off + f / 32 * 4);
}

void RasterEngine::mono_span_masks(uint16_t x1, uint16_t x2, ScanWalker& row) {
    uint32_t f = x1, l = x2;
    span.middle_count = uint16_t(l / 32 - f / 32);
    // Mono pixels run from the top bit of each byte, so the mask is built in pixel order and then
    // swapped for a little-endian load. For x1 = 10, 0x003FFFFF becomes 0xFFFF3F00.
    span.left = byte_swap32(0xFFFFFFFFu >> (f % 32));
    span.right = byte_swap32(0xFFFFFFFFu << (31 - l % 32));
    span.pattern_column = 0;
    row.pointer.off = uint16_t(row.pointer.off + f / 32 * 4);
}

void RasterEngine::reverse_scan_direction(ScanWalker& w) {
    w.stride = uint16_t(-w.stride);
    w.fill_bytes = uint16_t(-w.fill_bytes);
    // The count becomes the scans from the current one back to the segment's start. With 100 per
    // segment and scan 30 current, 70 left turns into 31. A small bitmap keeps its count.
    if (w.segment_increment != 0) w.scans_left = uint16_t(w.scans_per_segment - w.scans_left + 1);
    w.segment_increment = uint16_t(-w.segment_increment);
}

RasterEngine::PixelAddress RasterEngine::mono_pixel_address(const BitmapInfo& bm, uint16_t x, uint16_t y) const {
    ScanWalker w = scan_address(bm, y);
    return {w.pointer + uint16_t(x / 8), 0x80u >> (x % 8), uint8_t(7 - x % 8)};
}

RasterEngine::PixelAddress RasterEngine::colour_pixel_address(const BitmapInfo& bm, uint16_t x, uint16_t y) const {
    ScanWalker w = scan_address(bm, y);
    uint32_t bit = uint32_t(x) * format_->bpp;
    // The address is that of the whole dword, with the pixel's shift inside it: at 16 bpp, x = 3
    // gives offset 4 and shift 16.
    return {w.pointer + uint16_t(bit / 32 * 4), format_->first_pixel_mask << (bit % 32), uint8_t(bit % 32)};
}

uint32_t RasterEngine::row_bytes_touched() const {
    // Bytes are counted from the first dword. If the last dword's upper half lies outside the
    // span, only its low word counts, so a row ending on a word boundary does not ask for two
    // bytes beyond it: middle_count 1 with right 0x0000FFFF gives 6.
    uint32_t last = span.middle_count == 0 ? span.left & span.right : span.right;
    return uint32_t(span.middle_count) * 4 + ((last >> 16) == 0 ? 2 : 4);
}

void RasterEngine::combine_row(const uint8_t* source) {
    // Returning here also skips the destination look-up.
    if (loop == &RasterEngine::loop_nop) return;
    (this->*loop)(destination_view_.at(m_, destination.pointer, row_bytes_touched()), source);
}

void RasterEngine::append_brush(HostPacket& packet, const PaletteTranslation& translation, x86::FarPtr brush,
                                PhysColour text, PhysColour background) {
    const uint8_t* b = refreshed_brush(brush, false, text, background);
    uint16_t flags = load16(b);
    bool solid = (flags & BRUSH_COLOUR_UNIFORM) != 0;
    uint16_t bytes = uint16_t(solid ? 4 : format_->pattern_bytes());
    std::span<uint8_t> out = std::span(packet.header).subspan(packet.out_header, bytes);
    // A hollow brush has no pattern of its own; the host gets zeros rather than whatever the record holds.
    if (flags & BRUSH_HOLLOW)
        std::fill(out.begin(), out.end(), uint8_t(0));
    else
        std::copy_n(b + PHYS_BRUSH_HEADER_BYTES, bytes, out.begin());
    // Only the packet's copy is translated; the brush record keeps its own pixel values for
    // drawing into memory bitmaps.
    translation.translate_pixels(out);
    packet.out_header = uint16_t(packet.out_header + bytes);
    // The flag is ORed in, so the header's flag byte must be set before the brush is appended.
    packet.header[2] |= solid ? BltHeader::SOLID : BltHeader::PATTERN;
}

} // namespace card
