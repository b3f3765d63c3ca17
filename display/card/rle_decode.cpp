/*
 * Turns an RLE stream into device pixels, either straight into the rows of a memory bitmap or as
 * row packets for the host. run checks the header, picks the target and builds the colour
 * translation, then decode walks the stream. Each code becomes a move through row_start or pixels
 * through fill and put_pixels, which ask visible what part may be written. On the screen the
 * pixels collect in the driver's staging buffer, so a segment has to be sent before the next one
 * starts. The host gets BEGIN first, then the rows, then END.
 */
#include "display/card/driver.h"
#include "display/card/dwords.h"
#include "display/card/huge_pointer.h"
#include "display/card/rle.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace card {

void DibBeginHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, left);
    put16(out, 2, top);
    put16(out, 4, right);
    put16(out, 6, bottom);
}

void DibRowsHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, x);
    put16(out, 2, y);
    put16(out, 4, width);
    put16(out, 6, 0);
}

namespace {

constexpr uint16_t DEVICE_BITS_PIXEL = 9;

// The stream's bytes through a huge pointer, ending at biSizeImage (when not 0) or at the end of its memory.
class RleSource {
public:
    // A biSizeImage of 0 sets no byte limit; the source then runs dry only at the end of its
    // memory.
    RleSource(x86::Memory& m, x86::FarPtr p, uint32_t size_image)
        : m_(m), p_(p), left_(size_image ? size_image : UINT64_MAX) {}

    bool next(uint8_t& b) {
        if (left_ == 0) return false;
        if (at_ == segment_.size() && !load_segment()) return false;
        b = segment_[at_++];
        --left_;
        return true;
    }

private:
    // Makes the next stretch readable, from p_ to the segment's limit. The first call takes p_ as
    // given; later ones first step over the bytes already consumed. With offset FFF0h and limit
    // FFFFh the span is 16 bytes, and the step of 16 carries into the next segment.
    bool load_segment() {
        if (loaded_) p_ = huge_add(p_, uint32_t(segment_.size()));
        loaded_ = true;
        x86::Descriptor d = m_.descriptor(p_.seg);
        // In a segment shorter than 64K the step lands just past the limit, which ends the stream.
        if (!d.present || p_.off > d.limit) return false;
        segment_ = m_.span(p_, std::min<uint32_t>(d.limit, 0xFFFF) - p_.off + 1);
        at_ = 0;
        return true;
    }

    x86::Memory& m_;
    x86::FarPtr p_;
    uint64_t left_;
    std::span<uint8_t> segment_;
    size_t at_ = 0;
    bool loaded_ = false;
};

// Writes device pixels of 1 to 32 bits into a row, pixel i at bit position i x bits (mono and 4 bpp as the
// device orders them).
void put_device_pixel(uint8_t* row, uint32_t i, uint8_t bits, uint32_t v) {
    switch (bits) {
    case 1: {
        // Pixel 0 is the top bit, so i = 5 gives the mask 04h.
        uint8_t mask = uint8_t(0x80 >> (i & 7));
        row[i >> 3] = uint8_t((v & 1) ? row[i >> 3] | mask : row[i >> 3] & ~mask);
        return;
    }
    case 4: {
        // Even pixels take the low nibble: i = 5 goes to the high half of byte 2.
        unsigned shift = (i & 1) ? 4 : 0;
        row[i >> 1] = uint8_t((row[i >> 1] & ~(0xF << shift)) | (v & 0xF) << shift);
        return;
    }
    case 8: row[i] = uint8_t(v); return;
    case 16: store16(row + 2 * i, uint16_t(v)); return;
    default: store32(row + 4 * i, v); return;
    }
}

// Pixels i .. i + n - 1 of a row, alternating between a and b (a first).
void fill_pixels(uint8_t* row, uint32_t i, uint32_t n, uint8_t bits, uint32_t a, uint32_t b) {
    switch (bits) {
    case 8:
        if (a == b) {
            std::memset(row + i, int(a), n);
            return;
        }
        for (uint32_t k = 0; k < n; ++k) row[i + k] = uint8_t(k & 1 ? b : a);
        return;
    case 16:
        for (uint32_t k = 0; k < n; ++k) store16(row + 2 * (i + k), uint16_t(k & 1 ? b : a));
        return;
    case 32:
        for (uint32_t k = 0; k < n; ++k) store32(row + 4 * (i + k), k & 1 ? b : a);
        return;
    default:
        for (uint32_t k = 0; k < n; ++k) put_device_pixel(row, i + k, bits, k & 1 ? b : a);
        return;
    }
}

class RleDecoder {
public:
    RleDecoder(CardDriver& d, x86::Memory& m) : d_(d), m_(m) {}

    DibResult run(x86::FarPtr destination, int16_t x, int16_t y, uint16_t start, uint16_t scans, x86::FarPtr bits,
                  x86::FarPtr info, x86::FarPtr clip, uint16_t& scans_done);

private:
    void row_start(int64_t x, int64_t y);
    // Byte 0 of row holds pixel base; pixels lo up to but not including hi may be written. All
    // three count in destination pixels.
    struct Span {
        uint8_t* row;
        int64_t base, lo, hi;
    };
    Span visible(uint32_t n);
    void fill(uint32_t first, uint32_t second, uint32_t n);
    void put_pixels(const uint32_t* colours, uint32_t n);
    void rle_flush_row(int64_t x, int64_t y);
    void rle_send_rows();
    void decode(RleSource& source, int16_t left);
    // The first pixel the segment buffer has no room for.
    int64_t staged_end() const { return origin_ + int64_t(STAGING_BYTES) * 8 / bits_; }

    CardDriver& d_;
    x86::Memory& m_;
    bool screen_ = false, rle8_ = true;
    uint8_t bits_ = 8;
    DibTranslation table_{};
    // The position in destination pixels. It may lie outside the target, and at 64 bits it does
    // not wrap back into view.
    int64_t x_ = 0, y_ = 0;
    // Memory bitmaps: the bitmap and the current row (null when the row lies outside it).
    BitmapInfo bm_;
    uint8_t* row_ = nullptr;
    // Screen: the clipped rectangle and the segment in progress. The segment buffer starts at the dword that
    // holds the segment's first visible pixel (`origin`); pixels outside the clip are not staged.
    DibRect clip_;
    int64_t segment_start_ = 0, segment_row_ = 65535, origin_ = 0;
    bool segment_pending_ = false;
};

void RleDecoder::row_start(int64_t x, int64_t y) {
    // The old segment ends at x_, so it is sent before x_ takes its new value.
    if (screen_) rle_flush_row(x, y);
    x_ = x;
    y_ = y;
    if (screen_) return;
    // Outside the bitmap row_ stays null and visible yields nothing, but decoding goes on, since
    // later rows may be inside.
    row_ = nullptr;
    if (y >= 0 && y < bm_.height && bm_.width != 0)
        row_ = m_.span(d_.raster().scan_address(bm_, uint16_t(y)).pointer, bytes_for_pixels(bm_.width, bits_)).data();
}

void RleDecoder::rle_flush_row(int64_t x, int64_t y) {
    rle_send_rows();
    segment_start_ = x;
    segment_row_ = y;
    segment_pending_ = true;
    const int64_t mask = d_.format().pixel_in_dword_mask();
    // At 8 bits a pixel, a start of 5 and a clip edge of 10 give origin 8, so pixel 10 is staged
    // at byte 2.
    origin_ = std::max<int64_t>(x, clip_.left) & ~mask;
}

// Where pixels x_ .. x_ + n - 1 go: the row, the pixel its byte 0 holds, and the part inside the bitmap or clip.
RleDecoder::Span RleDecoder::visible(uint32_t n) {
    Span v{row_, 0, x_, x_ + n};
    if (screen_) {
        v.row = m_.span(d_.staging_buffer(), STAGING_BYTES).data();
        v.base = origin_;
        // Only columns are clipped here; rle_send_rows drops a segment whose row is outside the
        // clip.
        v.lo = std::max<int64_t>(v.lo, clip_.left);
        v.hi = std::min<int64_t>({v.hi, clip_.right, staged_end()});
    } else {
        v.lo = std::max<int64_t>(v.lo, 0);
        v.hi = std::min<int64_t>(v.hi, bm_.width);
    }
    if (v.row == nullptr) v.hi = v.lo;
    return v;
}

// The pixels x_ .. x_ + n - 1, alternating between the two colours, the first first.
void RleDecoder::fill(uint32_t first, uint32_t second, uint32_t n) {
    Span v = visible(n);
    // A run at x_ = -3 in a memory bitmap has lo = 0. Three pixels are cut, an odd number, so the
    // second colour comes first.
    if (v.lo < v.hi) {
        // The pair in the order the first stored pixel takes, then whole units of the class.
        if ((v.lo - x_) & 1) std::swap(first, second);
        fill_pixels(v.row, uint32_t(v.lo - v.base), uint32_t(v.hi - v.lo), bits_, first, second);
    }
    // The position moves by the whole run, clipped or not, so that later codes land in the right
    // column.
    x_ += n;
}

// The pixels x_ .. x_ + n - 1 of an absolute run, each its own colour.
void RleDecoder::put_pixels(const uint32_t* colours, uint32_t n) {
    Span v = visible(n);
    for (int64_t p = v.lo; p < v.hi; ++p) put_device_pixel(v.row, uint32_t(p - v.base), bits_, colours[p - x_]);
    x_ += n;
}

void RleDecoder::rle_send_rows() {
    if (!segment_pending_) return;
    // Cleared before the checks, so a segment outside the clip is dropped and not tried again.
    segment_pending_ = false;
    if (segment_row_ < clip_.top || segment_row_ >= clip_.bottom) return;
    const int64_t left = std::max<int64_t>(clip_.left, segment_start_);
    const int64_t right = std::min<int64_t>({clip_.right, x_, staged_end()});
    if (left >= right) return;
    const int64_t mask = d_.format().pixel_in_dword_mask();
    const int64_t first_byte = ((left & ~mask) - origin_) * bits_ / 8;
    // From the dword holding left to the byte holding the last pixel. At 4 bits a pixel, left 10
    // and right 21 give 11 - 4 = 7 bytes, for pixels 8 to 20.
    const int64_t length = (right * bits_ + 7) / 8 - (left & ~mask) * bits_ / 8;
    PacketLink& link = d_.link();
    DibRowsHeader{uint16_t(left), uint16_t(segment_row_), uint16_t(right - left)}.encode(link.packet.header);
    link.packet.out_header = DibRowsHeader::SIZE;
    link.packet.out_data = uint16_t(length);
    link.packet.data = d_.staging_buffer() + uint16_t(first_byte);
    link.host_call_send_data(HOSTCMD_DIB_ROWS);
}

// Runs until an end code, the end of row 0 or the end of the stream. On the screen the last
// segment is then still unsent, and run sends it.
void RleDecoder::decode(RleSource& source, int16_t left) {
    row_start(left, y_);
    uint8_t n, v;
    while (source.next(n) && source.next(v)) {
        if (n != 0) {
            // RLE4 packs two alternating colours into the byte, high nibble first; RLE8 has one,
            // used for both.
            uint32_t a = rle8_ ? v : uint32_t(v >> 4), b = rle8_ ? v : uint32_t(v & 0xF);
            fill(table_[a], table_[b], n);
            continue;
        }
        switch (v) {
        case 0:  // end of line
            // Rows go from the bottom up, so nothing visible can follow row 0.
            if (y_ == 0) return;
            row_start(left, y_ - 1);
            break;
        case 1: return;  // end of bitmap
        case 2: {        // delta
            uint8_t dx, dy;
            if (!source.next(dx) || !source.next(dy)) return;
            // Even a delta within one row starts a new segment. The skipped pixels are never
            // staged, and one segment across the gap would send whatever the buffer held there.
            row_start(x_ + dx, y_ - dy);
            break;
        }
        default: {  // absolute run of v pixels
            // Five RLE4 pixels take 3 bytes, five RLE8 pixels take 5.
            const uint32_t bytes = rle8_ ? v : (v + 1u) / 2;
            std::array<uint32_t, 255> colours;
            uint32_t n = 0;
            for (uint32_t i = 0; i < bytes; ++i) {
                uint8_t b;
                if (!source.next(b)) {
                    // When the stream breaks off inside a run, the pixels read so far are still
                    // drawn.
                    put_pixels(colours.data(), n);
                    return;
                }
                if (rle8_) {
                    colours[n++] = table_[b];
                } else {
                    colours[n++] = table_[b >> 4];
                    // With an odd count the last low nibble is no pixel. The test also keeps a run
                    // of 255 within the array.
                    if (n < v) colours[n++] = table_[b & 0xF];
                }
            }
            put_pixels(colours.data(), n);
            uint8_t filler;
            // Absolute data fills whole words, so an odd number of bytes is followed by one to
            // skip.
            if ((bytes & 1) && !source.next(filler)) return;
            break;
        }
        }
    }
}

DibResult RleDecoder::run(x86::FarPtr destination, int16_t x, int16_t y, uint16_t start, uint16_t scans,
                          x86::FarPtr bits, x86::FarPtr info, x86::FarPtr clip, uint16_t& scans_done) {
    const DibHeader h = DibHeader::read(m_, info);
    auto s = dib_scans(h, start, scans);
    if (!s) return h.height <= 0 ? DibResult::REFUSED_FORMAT : DibResult::REFUSED;
    const uint8_t compression = uint8_t(h.compression);
    if (compression != RLE4_COMPRESSION && compression != RLE8_COMPRESSION) return DibResult::REFUSED_FORMAT;
    rle8_ = compression == RLE8_COMPRESSION;
    screen_ = m_.read16(destination) != 0;
    const bool mono = !screen_ && m_.read8(destination + DEVICE_BITS_PIXEL) == 1;
    bits_ = mono ? 1 : d_.format().bpp;
    // The destination row of the first scan in the stream: y = 10, height 100 and start 20 give
    // 89. With 30 scans the rectangle below covers rows 60 to 89.
    const int64_t y0 = int64_t(y) + s->height - start - 1;
    if (screen_) {
        // Builds 2.00 and 2.01 pass a null clip in place of the caller's.
        const bool clips = d_.build() != Build::V2_01 && d_.build() != Build::V2_00;
        clip_ = {x, int32_t(y0 + 1 - s->scans), int32_t(x) + h.width, int32_t(y0 + 1)};
        clip_.intersect(dib_screen_clip(m_, d_.screen_width(), d_.screen_height(), clips ? clip : x86::FarPtr{}));
        // Leaves before BEGIN is sent; after BEGIN each path reaches END.
        if (clip_.empty()) return DibResult::REFUSED;
        PacketLink& link = d_.link();
        DibBeginHeader{uint16_t(clip_.left), uint16_t(clip_.top), uint16_t(clip_.right), uint16_t(clip_.bottom)}
            .encode(link.packet.header);
        link.packet.out_header = DibBeginHeader::SIZE;
        link.host_call_no_reply(HOSTCMD_DIB_BEGIN);
    } else {
        bm_ = bitmap_info(m_, destination);
        // No more pixels than the row's bytes hold: a width of 100 with 96 bytes at 8 bits a pixel
        // becomes 96.
        bm_.width = uint16_t(std::min<uint32_t>(bm_.width, uint32_t(bm_.width_bytes) * 8 / bits_));
    }
    const uint16_t full = rle8_ ? 256 : 16;
    dib_translate_colour_table(m_, h.colour_table(info), dib_colour_count(h.clr_used, full), d_.mode_class(), mono,
                               table_);
    RleSource source(m_, bits, m_.read32(info + DibHeader::SIZE_IMAGE));
    y_ = y0;
    decode(source, x);
    // Counts the scans asked for, even if the stream ended early.
    scans_done = s->scans;
    if (!screen_) return DibResult::DONE;
    rle_send_rows();
    d_.link().host_call_bare(HOSTCMD_DIB_END);
    return DibResult::DONE;
}

} // namespace

DibResult rle_to_device(CardDriver& d, x86::FarPtr destination, int16_t x, int16_t y, uint16_t start,
                        uint16_t scans, x86::FarPtr bits, x86::FarPtr info, x86::FarPtr clip,
                        uint16_t& scans_done) {
    return RleDecoder(d, d.kernel().memory()).run(destination, x, y, start, scans, bits, info, clip, scans_done);
}

} // namespace card
