/*
 * Brings source rows, one per call, into a staging buffer at the bit position and depth the
 * destination needs, so that the row loops can combine them dword by dword. The setup picks a
 * fetch kind from the two depths and the source and destination phases, and records offsets, shift
 * and lengths in fetch. It must run before the first row is fetched, since the row methods work
 * from that state and step the source address themselves.
 */
#include "display/card/dwords.h"
#include "display/card/raster_engine.h"

#include <algorithm>
#include <cstring>

namespace card {

// Positive shifts move pixels to later positions and negative ones to earlier positions, for
// shifts from -7 to 7. With -3, s becomes 5 and the first output byte is source[0] << 3 |
// source[1] >> 5. A negative shift writes byte_count bytes; zero or positive writes one more,
// which is zero for a zero shift, so the destination needs room for it.
void RasterEngine::shift_row_bits(const uint8_t* source, uint8_t* destination, uint16_t byte_count, int8_t shift) {
    if (byte_count == 0) return;
    unsigned i = 0;
    unsigned prev = 0;  // bits ahead of the first pixel; the left mask cuts them off
    int s = shift;
    if (s < 0) {
        prev = source[0];
        i = 1;
        s += 8;
    }
    for (; i < byte_count; ++i) {
        unsigned cur = source[i];
        *destination++ = uint8_t(((prev << 8) | cur) >> s);
        prev = cur;
    }
    *destination = uint8_t((prev << 8) >> s);
}

void RasterEngine::setup_source_fetch(const BitmapInfo& src, bool destination_mono, uint16_t sx, uint16_t sy,
                                      uint16_t dx, uint16_t width, PhysColour text, PhysColour background) {
    const PixelFormat& f = *format_;
    fetch.source = scan_address(src, sy);
    // The colours matter only where a row changes depth.
    fetch.text_colour = fetch.background_colour = 0;
    // The branches below set only what their kind needs, so values left from an earlier setup are
    // cleared first.
    fetch.staging_pointer = 0;
    fetch.staging_offset = 0;
    fetch.pixel_count = 0;
    fetch.bit_shift = 0;
    // Inclusive last pixel, in 32 bits so that sx + width cannot wrap at 65536.
    uint32_t last_sx = uint32_t(sx) + width - 1;
    uint32_t first_byte = 0;
    if (src.mono()) {
        first_byte = sx / 8u;
        fetch.byte_count = uint16_t(last_sx / 8 - sx / 8u + 1);
        if (destination_mono) {
            fetch.kind = FetchKind::MonoRow;
            // The row starts at the byte it has within its destination dword. For sx = 13, dx =
            // 42, width = 20: source bytes 1 to 4, offset 1, shift 2 - 5 = -3, staged length 5.
            fetch.staging_offset = uint16_t((dx / 8u) % 4);
            fetch.bit_shift = int8_t(int(dx % 8) - int(sx % 8));
            fetch.staged_length = uint16_t(fetch.byte_count + fetch.staging_offset + (fetch.bit_shift >= 0 ? 1 : 0));
        } else {
            fetch.kind = FetchKind::MonoRowAsColour;
            fetch.text_colour = f.routines.replicate(text);
            fetch.background_colour = f.routines.replicate(background);
            // Conversion starts on a dword boundary, so p filler pixels precede the span and are
            // counted in pixel_count. At 8 bpp, p = 3 and width = 10 give 13 pixels, staged as 16
            // bytes.
            unsigned p = dx & f.pixel_in_dword_mask();
            fetch.bit_shift = int8_t(int(p) - int(sx % 8));
            fetch.pixel_count = uint16_t(width + p);
            fetch.staging_pointer = STAGING_CONVERTED;
            fetch.staged_length = uint16_t((uint32_t(fetch.pixel_count) * f.bpp + 31) / 32 * 4);
        }
    } else if (destination_mono) {
        fetch.kind = FetchKind::ColourRowAsMono;
        fetch.background_colour = f.routines.replicate(background);
        // The q pixels between the dword boundary and sx are reduced too; subtracting q from the
        // shift puts pixel sx at bit dx % 8.
        unsigned q = sx & f.pixel_in_dword_mask();
        first_byte = uint32_t(sx >> f.log2_pixels_per_dword) * 4;
        fetch.pixel_count = uint16_t(q + width);
        fetch.staging_offset = uint16_t((dx / 8u) % 4);
        fetch.bit_shift = int8_t(int(dx % 8) - int(q));
        fetch.byte_count = uint16_t((fetch.pixel_count + 7) / 8);
        fetch.staged_length = uint16_t(fetch.byte_count + fetch.staging_offset + (fetch.bit_shift >= 0 ? 1 : 0));
    } else {
        uint32_t fs = uint32_t(sx) * f.bpp % 32, fd = uint32_t(dx) * f.bpp % 32;
        int d = int(fd) - int(fs);
        // A phase difference of whole bytes needs just a byte copy. At 4 bpp, sx = 3 and dx = 5
        // give 20 - 12 = 8, a copy; sx = 1 and dx = 4 give 16 - 4 = 12, a shift.
        if (d % 8 != 0) {
            fetch.kind = FetchKind::ColourRowShifted;
            uint32_t first_dword = uint32_t(sx) * f.bpp / 32, last_dword = (last_sx + 1) * f.bpp - 1;
            last_dword /= 32;
            first_byte = first_dword * 4;
            fetch.byte_count = uint16_t(last_dword - first_dword + 1);  // dwords
            fetch.bit_shift = int8_t(d);
            fetch.staged_length = uint16_t((fetch.byte_count + (d > 0 ? 1 : 0)) * 4);
        } else {
            fetch.kind = FetchKind::ColourRow;
            first_byte = uint32_t(sx) * f.bpp / 8;
            fetch.byte_count = uint16_t(((last_sx + 1) * f.bpp - 1) / 8 - first_byte + 1);
            fetch.staging_offset = uint16_t(fd / 8);
            fetch.staged_length = uint16_t(fetch.byte_count + fetch.staging_offset);
        }
    }
    fetch.source.pointer.off = uint16_t(fetch.source.pointer.off + first_byte);
    // What is left of the scan from first_byte on, which bounds the whole-dword reads of the
    // shifted fetch.
    fetch.source_row_bytes = uint16_t(src.width_bytes - first_byte);
}

// The result points into staging, so the next fetch overwrites it. The row methods below also step
// the source, so calling twice for one row would skip a scan.
const uint8_t* RasterEngine::fetch_row() {
    switch (fetch.kind) {
    case FetchKind::NoSource: return staging();
    case FetchKind::MonoRow: return fetch_mono_row();
    case FetchKind::MonoRowAsColour: return fetch_mono_row_as_colour();
    case FetchKind::ColourRowAsMono: return fetch_colour_row_as_mono();
    case FetchKind::ColourRowShifted: return fetch_colour_row_shifted();
    case FetchKind::ColourRow: return fetch_colour_row();
    case FetchKind::Caller: return fetch.caller_fetch();
    }
    return staging();
}

const uint8_t* RasterEngine::fetch_mono_row() {
    const uint8_t* src = source_view_.at(m_, fetch.source.pointer, fetch.byte_count);
    shift_row_bits(src, staging() + fetch.staging_offset, fetch.byte_count, fetch.bit_shift);
    fetch.source.step();
    return staging();
}

const uint8_t* RasterEngine::fetch_mono_row_as_colour() {
    const uint8_t* src = source_view_.at(m_, fetch.source.pointer, fetch.byte_count);
    // Bits are aligned while still mono, where a shift of at most 7 suffices for any colour depth.
    shift_row_bits(src, staging(), fetch.byte_count, fetch.bit_shift);
    format_->routines.mono_to_colour(staging(), staging() + STAGING_CONVERTED, fetch.pixel_count,
                                     fetch.text_colour, fetch.background_colour);
    fetch.source.step();
    return staging() + STAGING_CONVERTED;
}

const uint8_t* RasterEngine::fetch_colour_row_as_mono() {
    // The reduction reads whole words (4 bpp: 4 pixels, 8 bpp: 2 pixels) from the dword holding sx.
    uint32_t round = format_->bpp == 4 ? 4 : format_->bpp == 8 ? 2 : 1;
    // At 4 bpp, 9 pixels round up to 12, so 6 bytes are requested from the view, though 9 pixels
    // are still converted.
    uint32_t pixels = (fetch.pixel_count + round - 1) / round * round;
    const uint8_t* src = source_view_.at(m_, fetch.source.pointer, (pixels * format_->bpp + 7) / 8);
    // The unshifted bits go to the second staging area, because shifting in place with a non-zero
    // staging_offset would overwrite bytes not yet read.
    uint8_t* mono = staging() + STAGING_CONVERTED;
    format_->routines.colour_to_mono(src, mono, fetch.pixel_count, fetch.background_colour);
    shift_row_bits(mono, staging() + fetch.staging_offset, fetch.byte_count, fetch.bit_shift);
    fetch.source.step();
    return staging();
}

const uint8_t* RasterEngine::fetch_colour_row_shifted() {
    uint32_t dwords = fetch.byte_count;
    // Whole dwords are read, except that a scan ending in the middle of its last dword is read only to its end.
    uint32_t bytes = std::min<uint32_t>(dwords * 4, fetch.source_row_bytes);
    const uint8_t* src = source_view_.at(m_, fetch.source.pointer, bytes);
    auto source_dword = [&](uint32_t i) {
        if ((i + 1) * 4 <= bytes) return load32(src + 4 * i);
        uint8_t last[4] = {};
        std::memcpy(last, src + 4 * i, bytes - 4 * i);
        return load32(last);
    };
    uint8_t* out = staging();
    // This kind is chosen only when the shift is not a multiple of 8, so after the adjustment it
    // lies within 1 to 31 and neither shift count below reaches 32, which would be undefined.
    int shift = fetch.bit_shift;
    uint32_t prev = 0, i = 0;
    if (shift < 0) {
        prev = source_dword(0);
        i = 1;
        shift += 32;
    }
    for (; i < dwords; ++i) {
        uint32_t cur = source_dword(i);
        store32(out, (cur << shift) | (prev >> (32 - shift)));
        out += 4;
        prev = cur;
    }
    store32(out, prev >> (32 - shift));  // the trailing dword, from the last source dword alone
    fetch.source.step();
    return staging();
}

const uint8_t* RasterEngine::fetch_colour_row() {
    const uint8_t* src = source_view_.at(m_, fetch.source.pointer, fetch.byte_count);
    // Bytes ahead of staging_offset keep their old contents; the span's left mask has to exclude
    // them.
    std::memcpy(staging() + fetch.staging_offset, src, fetch.byte_count);
    fetch.source.step();
    return staging();
}

} // namespace card
