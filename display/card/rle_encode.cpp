/*
 * Encodes rows of a memory bitmap as an RLE stream, bottom row first. bitmap_to_rle settles the
 * range of rows, chooses how a device pixel becomes a colour index, and feeds the indexes row by
 * row to RleEncoder. The encoder gathers a group of differing values that may end in a run, and
 * writes it out when the pattern breaks, a counter fills up or the row ends. The same path serves
 * for sizing, where bytes are counted but not kept.
 */
#include "display/card/driver.h"
#include "display/card/huge_pointer.h"
#include "display/card/rle.h"

#include <algorithm>
#include <functional>

namespace card {

void RleEncoder::emit_byte(uint8_t b) {
    ++count_;
    if (!count_only_) out_.push_back(b);
}

void RleEncoder::emit_pair(uint8_t a, uint8_t b) {
    emit_byte(a);
    emit_byte(b);
}

// Literals of one or two values go as encoded runs; longer ones as an absolute run filled to whole words.
void RleEncoder::emit_literal(const uint8_t* v, uint16_t n) {
    // Absolute counts 0, 1 and 2 are the codes for end of line, end of bitmap and delta, which is
    // why short literals need the encoded form. Three RLE8 values a b c become 00 03 a b c 00.
    if (n == 0) return;
    if (rle8_) {
        if (n <= 2) {
            for (uint16_t i = 0; i < n; ++i) emit_pair(1, v[i]);
            return;
        }
        emit_pair(0, uint8_t(n));
        for (uint16_t i = 0; i < n; ++i) emit_byte(v[i]);
        if (n & 1) emit_byte(0);
        return;
    }
    if (n <= 2) {
        // Two RLE4 values fit in one pair: 3 and 9 become 02 39.
        emit_pair(uint8_t(n), uint8_t(v[0] << 4 | (n == 2 ? v[1] & 0xF : 0)));
        return;
    }
    emit_pair(0, uint8_t(n));
    uint16_t bytes = uint16_t((n + 1) / 2);
    for (uint16_t i = 0; i < bytes; ++i) {
        uint8_t high = v[2 * i] & 0xF, low = 2 * i + 1 < n ? v[2 * i + 1] & 0xF : 0;
        emit_byte(uint8_t(high << 4 | low));
    }
    // Five RLE4 values fill 3 bytes, so one more byte follows to reach a whole word; seven fill 4
    // and need none.
    if (bytes & 1) emit_byte(0);
}

// When repeat_ is above 1, the last value in the buffer belongs to the run, so the literal is one
// shorter. For A B C C C in RLE8 group_ is 3 and repeat_ is 3, which gives 01 A 01 B 03 C.
void RleEncoder::rle_emit_run() {
    if (group_ == 0) return;
    if (repeat_ == 1) {
        emit_literal(literal_, group_);
    } else {
        emit_literal(literal_, uint16_t(group_ - 1));
        // RLE4 repeats the value in both nibbles: 7 becomes 77h.
        emit_pair(uint8_t(repeat_), rle8_ ? last_ : uint8_t((last_ & 0xF) * 0x11));
    }
    group_ = 0;
    repeat_ = 0;
}

void RleEncoder::rle_add_pixel(uint8_t value) {
    if (group_ == 0) {
        literal_[0] = last_ = value;
        group_ = repeat_ = 1;
        return;
    }
    if (value == last_) {
        // The count has to fit in one byte, so a longer run is split.
        if (++repeat_ == 255) rle_emit_run();
        return;
    }
    if (repeat_ > 1) {
        rle_emit_run();
        // The group is empty after the flush, so this call only starts a new one and goes no
        // deeper.
        rle_add_pixel(value);
        return;
    }
    literal_[group_++] = last_ = value;
    // 255 is both the size of the buffer and the largest absolute count.
    if (group_ == 255) rle_emit_run();
}

namespace {

constexpr uint16_t DEVICE_BITS_PIXEL = 9;

// Reads pixels in the order the decoder writes them: mono from the top bit down, 4 bits from the
// low nibble up.
uint32_t device_pixel(const uint8_t* row, uint32_t x, uint8_t bits) {
    switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 4 : 0)) & 0xF;
    case 8: return row[x];
    case 16: return uint32_t(row[2 * x] | row[2 * x + 1] << 8);
    default: return uint32_t(row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16 | uint32_t(row[4 * x + 3]) << 24);
    }
}

} // namespace

DibResult bitmap_to_rle(CardDriver& d, x86::FarPtr bitmap, uint16_t start, uint16_t scans, x86::FarPtr bits,
                        x86::FarPtr info, x86::FarPtr translate, uint16_t& scans_done) {
    x86::Memory& m = d.kernel().memory();
    const DibHeader h = DibHeader::read(m, info);
    const uint8_t compression = uint8_t(h.compression);
    if (m.read16(bitmap) != 0) return DibResult::REFUSED;
    if (compression != RLE4_COMPRESSION && compression != RLE8_COMPRESSION) return DibResult::REFUSED_FORMAT;
    const bool rle8 = compression == RLE8_COMPRESSION;
    const BitmapInfo bm = bitmap_info(m, bitmap);
    const bool mono = m.read8(bitmap + DEVICE_BITS_PIXEL) == 1;
    const uint8_t device_bits = mono ? 1 : d.format().bpp;
    // The smallest of the three widths keeps the reads inside the bitmap's row and the output
    // inside the DIB's.
    const uint32_t width = std::min<uint32_t>({bm.width, uint16_t(h.width), uint32_t(bm.width_bytes) * 8 / device_bits});
    auto s = dib_scans(h, start, scans);
    if (!s) return h.height <= 0 ? DibResult::REFUSED_FORMAT : DibResult::REFUSED;
    // Has to come before the subtraction below, which would turn a height of 0 into row 65535.
    if (bm.height == 0) return DibResult::REFUSED;
    // The encoding starts no lower than the bitmap's last row.
    const uint16_t first_row = std::min<uint16_t>(uint16_t(s->height - 1 - start), uint16_t(bm.height - 1));
    // For a DIB 100 high, start 20 and a bitmap 60 high, first_row is min(79, 59) = 59, so at most
    // 60 rows remain down to row 0.
    const uint16_t rows = std::min<uint16_t>(s->scans, uint16_t(first_row + 1));

    const ModeClass mc = d.mode_class();
    const bool palettised = mc == ModeClass::PALETTISED;
    std::array<uint8_t, 256> lookup{};
    // Here the indexes come from the caller's table: 2 entries for a mono bitmap, otherwise 256,
    // cut to four bits for RLE4.
    if (palettised && (mono || !rle8)) {
        if (translate.is_null()) return DibResult::REFUSED;
        auto bytes = m.read_bytes(translate, mono ? 2 : 256);
        std::copy(bytes.begin(), bytes.end(), lookup.begin());
        if (!rle8)
            for (uint8_t& b : lookup) b &= 0xF;
    } else if (mono || palettised) {
        for (unsigned i = 0; i < 256; ++i) lookup[i] = uint8_t(i);
    }
    std::function<uint8_t(uint32_t)> fetch;
    // In the 4-bit class even RLE8 output uses only 16 colours.
    const bool four_bit = !rle8 || mc == ModeClass::BPP4;
    if (mono || palettised)
        fetch = [&lookup](uint32_t p) { return lookup[p & 0xFF]; };
    else if (mc == ModeClass::BPP4)
        fetch = [](uint32_t p) { return uint8_t(p); };
    else if (mc == ModeClass::BPP8)
        fetch = four_bit ? std::function<uint8_t(uint32_t)>([](uint32_t p) { return uint8_t(fixed_palette_reduction()[p & 0xFF] & 0xF); })
                         : [](uint32_t p) { return uint8_t(p); };
    else if (mc == ModeClass::BPP16)
        fetch = four_bit ? std::function<uint8_t(uint32_t)>([](uint32_t p) { return uint8_t(rgb15_to_4bpp(uint16_t(p))); })
                         : [](uint32_t p) { return uint8_t(rgb15_to_8bpp(uint16_t(p))); };
    else
        fetch = four_bit ? std::function<uint8_t(uint32_t)>([](uint32_t p) { return uint8_t(colorref_to_4bpp(p)); })
                         : [](uint32_t p) { return uint8_t(colorref_to_8bpp(p)); };

    // The colour table the values index.
    if (!palettised) {
        const x86::FarPtr table = h.colour_table(info);
        if (mono) {
            m.write32(info + DibHeader::CLR_USED, 2);
            dib_mono_colour_table(m, table);
        } else if (four_bit) {
            m.write32(info + DibHeader::CLR_USED, 16);
            dib_colour_table_16(m, table);
        } else {
            m.write32(info + DibHeader::CLR_USED, 256);
            dib_colour_table_256(m, table);
        }
    }

    RleEncoder encoder(rle8, bits.is_null());
    for (uint16_t k = 0; k < rows; ++k) {
        // The line code goes between rows; the last row is closed by the end of bitmap alone. Two
        // rows of width 0 give 00 00 00 01.
        if (k > 0) encoder.end_of_line();
        const uint16_t y = uint16_t(first_row - k);
        if (width == 0) continue;
        const uint8_t* row =
            m.span(d.raster().scan_address(bm, y).pointer, bytes_for_pixels(width, device_bits)).data();
        for (uint32_t x = 0; x < width; ++x) encoder.rle_add_pixel(fetch(device_pixel(row, x, device_bits)));
        // A group must not cross into the next row, as the line code comes between them.
        encoder.rle_emit_run();
    }
    encoder.end_of_bitmap();
    if (!bits.is_null()) huge_write(m, bits, encoder.bytes());
    m.write32(info + DibHeader::SIZE_IMAGE, encoder.byte_count());
    scans_done = rows;
    return DibResult::DONE;
}

} // namespace card
