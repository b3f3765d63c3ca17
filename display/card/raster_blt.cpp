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

// Scans from the walker's current one that lie in its current segment (a walker that has run its count down
// to 0 crosses on no step soon; it is taken a scan at a time).
uint32_t scans_in_segment(const ScanWalker& w) { return w.scans_left == 0 ? 1 : w.scans_left; }

// Steps the walker `scans` scans, at most the scans in its segment: one crossing at most, on the last step.
void step_scans(ScanWalker& w, uint32_t scans) {
    w.pointer.off = uint16_t(w.pointer.off + (scans - 1) * w.stride);
    w.scans_left = uint16_t(w.scans_left - (scans - 1));
    w.step();
}

// The host address of `count` rows of `bytes` bytes each, `step` apart, the first at `offset` in the segment;
// null when they are not all plain bytes of the segment, or the 16-bit offset would wrap between them.
uint8_t* host_rows(x86::Memory& m, x86::SegmentView& view, uint16_t segment, int64_t offset, intptr_t step,
                   uint32_t count, uint32_t bytes) {
    int64_t last = offset + int64_t(step) * (count - 1);
    int64_t low = std::min(offset, last), high = std::max(offset, last) + bytes;
    if (low < 0 || high > 0x10000) return nullptr;
    uint8_t* at = view.find(m, {segment, uint16_t(low)}, uint32_t(high - low));
    return at ? at + (offset - low) : nullptr;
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
    prepare_rows(uint16_t(b.height));
    intptr_t destination_step = bottom_up ? -intptr_t(dst.width_bytes) : dst.width_bytes;
    intptr_t source_step = !src ? 0 : bottom_up ? -intptr_t(src->width_bytes) : src->width_bytes;
    uint32_t row_bytes = row_bytes_touched(), source_bytes = (uint32_t(span.middle_count) + 1) * 4;
    for (uint32_t done = 0, height = uint32_t(b.height); done < height;) {
        // A run of rows in one segment of each bitmap, checked once and then worked on in host memory.
        uint32_t run = std::min(height - done, scans_in_segment(destination));
        if (source_in_place) run = std::min(run, scans_in_segment(fetch.source));
        HostRows rows{host_rows(m_, destination_view_, destination.pointer.seg, destination.pointer.off,
                                destination_step, run, row_bytes),
                      nullptr, destination_step, source_step, run, done};
        if (!rows.destination) {
            // Rows that are not all plain memory go one by one through the checked look-ups.
            const uint8_t* staged = source_in_place ? source_row_in_place() : nullptr;
            if (!staged) staged = fetch_row();
            combine_row(staged);
            pattern.advance_row();
            destination.step();
            ++done;
            continue;
        }
        if (source_in_place) {
            int64_t first = int64_t(fetch.source.pointer.off) - fetch.staging_offset;
            rows.source = host_rows(m_, source_view_, fetch.source.pointer.seg, first, source_step, run, source_bytes);
            const uint8_t* rest =
                rows.source || run == 1 ? nullptr
                                        : host_rows(m_, source_view_, fetch.source.pointer.seg, first + source_step,
                                                    source_step, run - 1, source_bytes);
            if (rest) {
                // Only the first row cannot be read in place (a source whose first byte read lies near the start
                // of its segment): it alone is staged, the others read where they are.
                HostRows one = rows;
                one.count = 1;
                one.source = fetch_row();
                combine_rows(one);
                rows.destination += destination_step;
                rows.source = rest;
                --rows.count;
                ++rows.first_row;
            }
        }
        if (rows.source || fetch.kind == FetchKind::NoSource) {
            combine_rows(rows);
            if (rows.source) step_scans(fetch.source, rows.count);
        } else {
            // A staged source: each row is fetched before it is combined; a source that could not be read in
            // place is staged for one row and tried in place again from the next.
            if (source_in_place) run = 1;
            HostRows one = rows;
            one.count = 1;
            for (uint32_t i = 0; i < run; ++i, ++one.first_row) {
                one.destination = rows.destination + intptr_t(i) * destination_step;
                one.source = fetch_row();
                combine_rows(one);
            }
        }
        pattern.advance_rows(run);
        step_scans(destination, run);
        done += run;
    }
}

void RasterEngine::blt_memory(const MemoryBlt& b) {
    if (b.width <= 0 || b.height <= 0) return;
    if (uses_pattern(b.code) && b.brush.is_null()) return;
    BitmapInfo dst = bitmap_info(m_, destination_record_view_, b.destination);
    bool with_source = uses_source(b.code) && !b.source.is_null();
    BitmapInfo src = with_source ? bitmap_info(m_, source_record_view_, b.source) : BitmapInfo{};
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
