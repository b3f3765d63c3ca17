/*
 * Decodes RLE8 and RLE4 streams into a drawing target and encodes rows of colour indices into the
 * same format. The decoder walks the stream with a read position and a current column and row,
 * clips each run, and passes the visible pixels to the target as masked or whole bytes. The
 * encoder groups a row into units and chooses between encoded runs and literals with one unit of
 * lookahead; the escapes that end lines and the bitmap are left to its caller.
 */
#include "display/planar/rle_codec.h"

#include <algorithm>
#include <optional>

namespace planar {

VgaRect vga_intersect_rect(const VgaRect& a, const VgaRect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

namespace {

constexpr uint8_t RLE_ESCAPE = 0, RLE_END_OF_LINE = 0, RLE_END_OF_BITMAP = 1, RLE_DELTA = 2;

class Decoder {
public:
    Decoder(std::span<const uint8_t> s, const RleDecode& d, RleTarget& t)
        : s_(s), d_(d), t_(t), x_(d.x), row_(d.first_row) {}

    // Takes two bytes at a time: a count and a value, or a zero escape and its code. Codes 0 to 2
    // are commands, so an absolute run has at least 3 pixels. A stream that breaks off in the
    // middle of a code ends the decoding quietly.
    void run() {
        while (have(2)) {
            const uint8_t n = s_[pos_], v = s_[pos_ + 1];
            pos_ += 2;
            if (n != RLE_ESCAPE) {
                encoded_run(n, v);
                // The column moves by the full count even when clipping hid part or all of the
                // run; otherwise the rest of the row would shift.
                x_ += n;
                continue;
            }
            if (v == RLE_END_OF_BITMAP) return;
            if (v == RLE_END_OF_LINE) {
                x_ = d_.x;
                --row_;
            } else if (v == RLE_DELTA) {
                if (!have(2)) return;
                // A delta moves right and up: 00 02 05 01 skips five columns and one row, and
                // leaves the pixels between untouched.
                x_ += s_[pos_];
                row_ -= s_[pos_ + 1];
                pos_ += 2;
            } else if (!absolute_run(v)) {
                return;
            }
            // Only escapes change the row, so encoded runs can skip this test.
            if (row_ < d_.stop_row) return;
        }
    }

private:
    // The pad byte after an absolute run may lie past the end of the data.
    bool have(size_t n) const { return pos_ <= s_.size() && s_.size() - pos_ >= n; }

    // The visible part [first, end) of n pixels at the current position, or false when none is visible.
    bool vga_rle_clip_run(int64_t n, int64_t& first, int64_t& end) const {
        if (row_ < d_.clip.top || row_ >= d_.clip.bottom) return false;
        first = std::max<int64_t>(x_, d_.clip.left);
        end = std::min<int64_t>(x_ + n, d_.clip.right);
        return first < end;
    }

    // A span of one colour on every pixel (pattern FFh) or on the alternate pixels the pattern selects, the
    // bytes at its ends under edge masks.
    void span(int64_t first, int64_t end, uint8_t colour, uint8_t pattern) {
        const unsigned b0 = unsigned(first / 8), b1 = unsigned((end - 1) / 8);
        // For pixels 10 to 20 the left mask is 3Fh in byte 1 and the right mask is F8h in byte 2.
        // When both ends share a byte, the two masks are combined.
        const uint8_t left = uint8_t(0xFF >> (first & 7)), right = uint8_t(0xFF << (7 - ((end - 1) & 7)));
        if (b0 == b1) {
            t_.masked(row_, b0, left & right & pattern, colour);
            return;
        }
        t_.masked(row_, b0, left & pattern, colour);
        for (unsigned b = b0 + 1; b < b1; ++b) {
            if (pattern == 0xFF)
                t_.whole(row_, b, colour);
            else
                t_.masked(row_, b, pattern, colour);
        }
        t_.masked(row_, b1, right & pattern, colour);
    }

    void encoded_run(uint8_t n, uint8_t v) {
        int64_t first, end;
        if (!vga_rle_clip_run(n, first, end)) return;
        const IndexTable& t = *d_.table;
        if (d_.rle8 || (v >> 4) == (v & 0x0F)) {
            span(first, end, t[d_.rle8 ? v : v >> 4], 0xFF);
            return;
        }
        // Two colours alternate, so the whole run is painted with the first and every other pixel
        // is then overpainted with the second. The phase comes from the unclipped start x_, not
        // from first: at x_ = 4 the second colour falls on columns 5 and 7, pattern 55h.
        span(first, end, t[v >> 4], 0xFF);
        span(first, end, t[v & 0x0F], (x_ & 1) ? 0xAA : 0x55);
    }

    bool absolute_run(uint8_t e) {
        const size_t bytes = d_.rle8 ? e : (e + 1u) / 2;
        if (!have(bytes)) return false;
        int64_t first, end;
        if (vga_rle_clip_run(e, first, end)) {
            for (int64_t px = first; px < end; ++px) {
                // Counted from the start of the run, so pixels cut off at the left still use up
                // their share of the data.
                const size_t i = size_t(px - x_);
                const uint8_t b = s_[pos_ + (d_.rle8 ? i : i / 2)];
                const uint8_t index = d_.rle8 ? b : ((i & 1) ? b & 0x0F : b >> 4);
                t_.masked(row_, unsigned(px / 8), uint8_t(0x80 >> (px & 7)), (*d_.table)[index]);
            }
        }
        pos_ += bytes;
        // Padding follows the parity of the address, not of the position in the stream, which is
        // why the source offset takes part.
        if ((d_.source_offset + pos_) & 1) ++pos_;
        x_ += e;
        return true;
    }

    std::span<const uint8_t> s_;
    const RleDecode& d_;
    RleTarget& t_;
    size_t pos_ = 0;
    int64_t x_;
    int row_;
};

struct Unit {
    uint8_t value, length;
};

// The units of a row: single pixels (RLE8), or pairs packed high nibble first with a last single pixel
// packed with the low nibble Fh (RLE4).
class UnitReader {
public:
    UnitReader(std::span<const uint8_t> px, bool rle8) : px_(px), rle8_(rle8) {}
    size_t remaining() const { return px_.size() - at_; }
    // Needs at least one remaining pixel. Indices 1, 2, 3 give 12h of length 2 and then 3Fh of
    // length 1 in RLE4.
    Unit next() {
        if (rle8_) return {px_[at_++], 1};
        const uint8_t hi = uint8_t(px_[at_++] << 4);
        if (at_ == px_.size()) return {uint8_t(hi | 0x0F), 1};
        return {uint8_t(hi | (px_[at_++] & 0x0F)), 2};
    }

private:
    std::span<const uint8_t> px_;
    bool rle8_;
    size_t at_ = 0;
};

} // namespace

void vga_rle_decode(std::span<const uint8_t> stream, const RleDecode& d, RleTarget& target) {
    Decoder(stream, d, target).run();
}

void vga_rle_encode_row(std::span<const uint8_t> pixels, bool rle8, std::vector<uint8_t>& out) {
    if (pixels.empty()) return;
    const uint8_t full = rle8 ? 1 : 2;
    auto emit_run = [&](unsigned length, const Unit& u) {
        out.push_back(uint8_t(length));
        out.push_back(u.value);
    };
    // Writes a literal's pixel count into its count byte and pads it to a 16-bit boundary.
    auto close_literal = [&](size_t count_at, unsigned count) {
        out[count_at] = uint8_t(count);
        // Encoded runs and escapes take two bytes, so padding each literal by its own data length
        // keeps the whole stream even. Five RLE4 pixels take three bytes and get a pad.
        if ((rle8 ? count : (count + 1) / 2) & 1) out.push_back(0);
    };
    UnitReader r(pixels, rle8);
    Unit v = r.next();
    unsigned length = v.length;
    bool in_run = false;
    std::optional<Unit> held;
    for (;;) {
        if (!held) {
            if (r.remaining() == 0) {
                emit_run(length, v);
                return;
            }
            held = r.next();
        }
        Unit u = *held;
        held.reset();
        // A lone last RLE4 pixel never extends a run, even if its filled-up byte equals the value,
        // as with indices 3, 15, 3.
        if (u.length == full && u.value == v.value) {
            if (length + u.length > 255) {
                emit_run(length, v);
                length = u.length;
            } else {
                length += u.length;
            }
            in_run = true;
            continue;
        }
        // A literal needs at least 3 pixels, since smaller counts are escape codes. With fewer
        // than 3 left unread, the units go out as short encoded runs instead.
        if (in_run || r.remaining() < 3) {
            emit_run(length, v);
            v = u;
            length = u.length;
            in_run = false;
            continue;
        }
        // A literal: the pending unit is written once the next one is known not to start a run or pass the
        // 255-pixel limit.
        out.push_back(RLE_ESCAPE);
        const size_t count_at = out.size();
        out.push_back(0);
        unsigned count = 0;
        Unit pending = v;
        for (;;) {
            // The repeated unit moves out of the literal into a new run. RLE8 indices 1 2 3 4 4 4
            // become 00 03 01 02 03 00, then 03 04. A repeat seen before 3 pixels are written
            // stays in the literal.
            if (u.length == full && u.value == pending.value && count >= 3) {
                close_literal(count_at, count);
                v = pending;
                length = unsigned(pending.length + u.length);
                in_run = true;
                break;
            }
            // Counting u as well keeps room for the final unit, which is written below without
            // another test. Here u is held back, so the outer loop sees it next.
            if (count + pending.length + u.length > 255) {
                close_literal(count_at, count);
                v = pending;
                length = pending.length;
                held = u;
                break;
            }
            out.push_back(pending.value);
            count += pending.length;
            pending = u;
            if (r.remaining() == 0) {
                out.push_back(pending.value);
                close_literal(count_at, count + pending.length);
                return;
            }
            u = r.next();
        }
    }
}

} // namespace planar
