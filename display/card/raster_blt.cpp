#include "display/card/raster_engine.h"

#include <algorithm>

namespace card {

namespace {
// Widest strip, in destination pixels, whose staged row fits: at most 12 KB of colour pixels staged beyond
// the conversion offset, and a mono row that stays below it.
constexpr uint32_t MAX_STAGED_COLOUR_BYTES = 0x3000;
constexpr uint32_t MAX_STAGED_MONO_BYTES = 0x700;

uint32_t max_strip_pixels(const BitmapInfo& dst, const PixelFormat& f) {
    uint32_t mono_limit = MAX_STAGED_MONO_BYTES * 8;
    if (dst.mono()) return mono_limit;
    return std::min(mono_limit, MAX_STAGED_COLOUR_BYTES * 8 / f.bpp);
}
} // namespace

// A byte-aligned colour source needs no staging: the loop reads the source scan where it is, from the byte
// that lines up with the destination's first dword. Bytes read there outside the span are cut off by the
// edge masks, as the stale bytes of the staging buffer would be. Null when those bytes leave the segment.
const uint8_t* RasterEngine::source_row_in_place() {
    x86::FarPtr at = fetch.source.pointer;
    if (at.off < fetch.staging_offset) return nullptr;
    at.off = uint16_t(at.off - fetch.staging_offset);
    const uint8_t* row = source_view_.find(m_, at, (uint32_t(span.middle_count) + 1) * 4);
    if (row) fetch.source.step();
    return row;
}

void RasterEngine::blt_strip(const MemoryBlt& b, const BitmapInfo& dst, const BitmapInfo* src, bool bottom_up,
                             bool source_in_place) {
    uint16_t first_dy = uint16_t(bottom_up ? b.dy + b.height - 1 : b.dy);
    uint16_t first_sy = uint16_t(bottom_up ? b.sy + b.height - 1 : b.sy);
    uint16_t dx = uint16_t(b.dx), last_dx = uint16_t(b.dx + b.width - 1);
    if (uses_pattern(b.code)) {
        if (dst.mono())
            setup_mono_pattern(b.brush, first_dy, b.text_colour, b.background_colour);
        else
            setup_colour_pattern(b.brush, first_dy, b.text_colour, b.background_colour);
    }
    select_rop_combine(b.code);
    destination = scan_address(dst, first_dy);
    if (dst.mono())
        mono_span_masks(dx, last_dx, destination);
    else
        colour_span_masks(dx, last_dx, destination);
    if (src)
        setup_source_fetch(*src, dst.mono(), uint16_t(b.sx), first_sy, dx, uint16_t(b.width), b.text_colour,
                           b.background_colour);
    else
        fetch.kind = FetchKind::NoSource;
    if (bottom_up) {
        reverse_scan_direction(destination);
        if (src) reverse_scan_direction(fetch.source);
        pattern.row_step = uint16_t(-pattern.row_step);
    }
    source_in_place = source_in_place && fetch.kind == FetchKind::ColourRow;
    for (int16_t row = 0; row < b.height; ++row) {
        const uint8_t* staged = source_in_place ? source_row_in_place() : nullptr;
        if (!staged) staged = fetch_row();
        combine_row(staged);
        pattern.advance_row();
        destination.step();
    }
}

void RasterEngine::blt_memory(const MemoryBlt& b) {
    if (b.width <= 0 || b.height <= 0) return;
    if (uses_pattern(b.code) && b.brush.is_null()) return;
    BitmapInfo dst = bitmap_info(m_, b.destination);
    bool with_source = uses_source(b.code) && !b.source.is_null();
    BitmapInfo src = with_source ? bitmap_info(m_, b.source) : BitmapInfo{};
    bool same_bitmap = with_source && src.bits == dst.bits;
    bool bottom_up = same_bitmap && b.sy < b.dy;
    const BitmapInfo* source = with_source ? &src : nullptr;
    // Within one scan the loop would overwrite source bytes it has yet to read; such rows go through staging.
    bool source_in_place = !(same_bitmap && b.sy == b.dy);

    uint32_t strip = max_strip_pixels(dst, *format_);
    if (uint32_t(b.width) <= strip) {
        blt_strip(b, dst, source, bottom_up, source_in_place);
        return;
    }
    // Too wide for the staging buffer: vertical strips, ordered so that an overlapping copy within one bitmap
    // never reads columns an earlier strip has already written.
    uint32_t count = (uint32_t(b.width) + strip - 1) / strip;
    bool right_to_left = same_bitmap && b.sx < b.dx;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index = right_to_left ? count - 1 - k : k;
        uint32_t offset = index * strip;
        MemoryBlt part = b;
        part.dx = int16_t(b.dx + offset);
        part.sx = int16_t(b.sx + offset);
        part.width = int16_t(std::min<uint32_t>(strip, uint32_t(b.width) - offset));
        blt_strip(part, dst, source, bottom_up, source_in_place);
    }
}

} // namespace card
