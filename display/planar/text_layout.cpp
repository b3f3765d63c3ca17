/*
 * Lays a string out as glyph columns at most 8 pixels wide and hands them to the renderer in
 * chunks, or measures the string without drawing it. vga_general_text first measures opaque text
 * whose pen may move back; where characters overlap it paints the whole background once and draws
 * the glyphs as transparent text. Layout keeps the character index, pen position, break error and
 * owed blank pixels from one chunk to the next, because a chunk ends when its room runs out or the
 * pen steps back. Characters must be taken in string order, since the break error decides which
 * breaks get an extra pixel.
 */
#include "display/planar/text_call.h"

#include <limits>

namespace planar {

namespace {

// plain advances by the glyph width alone and spacing adds extras; widths also takes the caller's
// widths and negative extras, so it can move the pen back.
enum class Builder { plain, spacing, widths };

Builder builder_of(const VgaTextCall& c) {
    if (c.caller_widths || c.negative) return Builder::widths;
    if (c.has_char_extra || c.has_break_extra || c.has_break_rem) return Builder::spacing;
    return Builder::plain;
}

// The extra pixels of character i's advance: the character extra, the break extra with the remainder spread
// over the breaks, and the caller's width; `clamp` keeps the advance from going negative.
int32_t advance_extra(const VgaTextCall& c, Builder b, uint8_t index, uint16_t w, int16_t& err, int32_t i, bool clamp) {
    if (b == Builder::plain) return 0;
    int32_t extra = c.char_extra;
    if (index == c.font.break_char && (c.break_extra != 0 || c.break_rem != 0)) {
        extra += c.break_extra;
        if (c.break_rem > 0) {
            // With BreakCount 3, BreakRem 2 and an error of 2, three breaks take it to 0 (a pixel,
            // back up to 3), 1, and -1 (a pixel, back up to 2): two extra pixels over three
            // breaks, and the error ends where it began.
            err = int16_t(err - c.break_rem);
            if (err <= 0) {
                err = int16_t(err + c.break_count);
                ++extra;
            }
        } else if (c.break_rem < 0 && b == Builder::widths) {
            err = int16_t(err + c.break_rem);
            if (err <= 0) {
                err = int16_t(err + c.break_count);
                --extra;
            }
        }
    }
    if (b == Builder::widths) {
        // Taking w off makes w + extra the caller's width plus the other extras.
        if (c.caller_widths) extra += int16_t(c.mem().read16(c.char_widths + uint16_t(2 * i))) - int32_t(w);
        if (clamp && int32_t(w) + extra < 0) extra = -int32_t(w);
    }
    return extra;
}

uint8_t code_at(const VgaTextCall& c, int32_t i) {
    return c.mem().read8(c.string + uint16_t(i));
}

struct Walk {
    int64_t width = 0;
    bool overlap = false;  // some character but the last has a negative extra
};

// The caller-widths measure: the furthest glyph edge or advance position from 0.
Walk walk(const VgaTextCall& c, int32_t n, int16_t& err) {
    Walk w;
    int64_t x = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t index = c.font.map(code_at(c, i));
        const uint16_t width = c.font.width_of(index);
        const int32_t extra = advance_extra(c, Builder::widths, index, width, err, i, i + 1 < n);
        if (extra < 0 && i + 1 < n) w.overlap = true;
        // A glyph can reach past the pen: a last one 10 wide with an advance of 6 still counts 10.
        w.width = std::max(w.width, x + width);
        x += width + extra;
        w.width = std::max(w.width, x);
    }
    return w;
}

int16_t saturate(int64_t v) {
    return v > std::numeric_limits<int16_t>::max() || v < std::numeric_limits<int16_t>::min() ? int16_t(32767)
                                                                                              : int16_t(v);
}

// Lays the string out chunk by chunk and hands each chunk to the renderer.
class Layout {
public:
    explicit Layout(VgaTextCall& c)
        : c_(c), b_(builder_of(c)), err_(c.break_err), x_(c.x), clip_left_(c.clip.left), clip_right_(c.clip.right) {
        // Room is counted in pieces of 6 or 4 bytes of free stack after 200 held back: 1400 free
        // bytes give 200 pieces on the 386 path.
        const unsigned free = vga_text_free_stack(c);
        capacity_ = free > 200 ? (free - 200) / (c.path386 ? 6u : 4u) : 0;
    }

    void run() {
        bool left_clip = c_.left_clipped;
        bool more = c_.count > 0;
        while (more) {
            pieces_.clear();
            c_.first_in_left_byte = false;
            int32_t start = left_clip ? clip_left_ : x_;
            if (!left_clip) start = left_pad(start);
            more = place(left_clip);
            int32_t end = x_;
            if (end & 7) {
                pieces_.push_back({blank(), uint8_t(-end & 7), uint8_t(end & 7)});
                end = moved_end(end);
            }
            vga_render_chunk(c_, {pieces_, start, end});
            c_.widen_span(start, end);
            if (!more) break;
            x_ = next_x_;
            // Opaque text goes on with the pen as its left clip edge, so the next chunk gets no
            // left pad and starts its span there.
            left_clip = c_.opaque || x_ < clip_left_;
            if (left_clip) clip_left_ = std::max(clip_left_, x_);
        }
    }

private:
    uint32_t blank() const { return c_.font.blank_offset + uint32_t(c_.rows_skipped); }
    // The + 1 keeps a place for the right pad. The first piece after the left pad gets in whatever
    // the capacity, so a chunk makes progress even when that is 0.
    bool room(size_t pieces) const { return pieces_.size() <= real_from_ || pieces_.size() + pieces + 1 <= capacity_; }

    // Starts the chunk on a byte boundary: a start of 13 gets 5 blank pixels from 8. Opaque text
    // is padded only inside the opaque rectangle, so a left edge of 10 cuts the pad to 3.
    int32_t left_pad(int32_t start) {
        const int32_t phase = start & 7;
        if (phase == 0) return start;
        int32_t width = phase;
        if (c_.opaque) {
            if (!(c_.has_opaque_rect && c_.rows_in_opaque)) return start;
            width = std::min<int32_t>(phase, start - c_.opaque_rect.left);
            if (width <= 0) return start;
        }
        pieces_.push_back({blank(), uint8_t(width), uint8_t((start - width) & 7)});
        return start - width;
    }

    // Where the chunk's writes end once the right pad is on.
    int32_t moved_end(int32_t end) const {
        const int32_t boundary = (end + 7) & ~7;
        if (!c_.opaque) return (!c_.bold || blank_tail_) ? boundary : end;
        if (c_.has_opaque_rect && c_.rows_in_opaque) return std::min<int32_t>(boundary, c_.opaque_rect.right);
        return end;
    }

    void push_glyph(uint32_t offset, int32_t w) {
        // Glyph bits are stored by columns of pix_height bytes, so a 20-pixel glyph gives pieces
        // of 8, 8 and 4 from offsets one height apart.
        for (int32_t col = 0; w > 0; ++col, w -= 8) {
            const int32_t width = std::min<int32_t>(8, w);
            pieces_.push_back({offset + uint32_t(col) * uint32_t(c_.font.pix_height) + uint32_t(c_.rows_skipped),
                               uint8_t(width), uint8_t(x_ & 7)});
            x_ += width;
        }
    }
    // Blank pixels from x_ on while the chunk has room; false when some are left for the next chunk.
    bool push_blank(int32_t& pixels) {
        while (pixels > 0) {
            if (!room(1)) return false;
            const int32_t width = std::min<int32_t>(8, pixels);
            pieces_.push_back({blank(), uint8_t(width), uint8_t(x_ & 7)});
            x_ += width;
            pixels -= width;
        }
        return true;
    }

    // Places characters into the chunk; false when the text ends with this chunk.
    bool place(bool left_clip) {
        real_from_ = pieces_.size();
        blank_tail_ = false;
        if (pending_ > 0) {
            left_clip = false;
            if (!push_blank(pending_)) return next_at(x_);
            blank_tail_ = true;
        }
        while (i_ < c_.count) {
            const int32_t i = i_;
            // advance_extra changes err_; when the character does not fit, both it and the index
            // go back so that the next chunk counts the break once.
            const int16_t err = err_;
            const uint8_t index = c_.font.map(code_at(c_, i));
            const VgaTextFont::Glyph g = c_.font.glyph(index);
            int32_t w = g.width;
            int32_t extra = advance_extra(c_, b_, index, g.width, err_, i, true);
            uint32_t offset = g.offset;
            ++i_;
            if (left_clip) {
                if (x_ + w + extra <= clip_left_) {
                    x_ += w + extra;
                    continue;
                }
                left_clip = false;
                if (x_ + w > clip_left_) {
                    // Drops whole columns left of the edge: 20 pixels from 0 with the edge at 13
                    // become 12 pixels from 8.
                    for (; x_ + 8 <= clip_left_; x_ += 8, w -= 8) offset += uint32_t(c_.font.pix_height);
                    c_.first_in_left_byte = (x_ >> 3) < (clip_left_ >> 3);
                } else {
                    // The edge falls in the extra: width 8 and extra 6 from 0 with the edge at 10
                    // leave 4 blank pixels.
                    extra = x_ + w + extra - clip_left_;
                    x_ = clip_left_;
                    w = 0;
                }
            }
            const int32_t advance_end = x_ + w + extra;
            if (extra > 0 && w > 0) {
                // The unused bits of the last column serve as the first blank pixels, which relies
                // on their being 0 in the font: width 10 and extra 9 become 16 and 3.
                const int32_t absorbed = std::min<int32_t>(extra, -w & 7);
                w += absorbed;
                extra -= absorbed;
            }
            if (!room(size_t((w + 7) / 8))) {
                i_ = i;
                err_ = err;
                return next_at(x_);
            }
            blank_tail_ = false;
            if (x_ + w >= clip_right_) {
                push_glyph(offset, clip_right_ - x_);
                // Beyond the right edge, later characters can show only if the pen comes back, as
                // it can with the widths builder.
                return b_ == Builder::widths && advance_end < clip_right_ && i_ < c_.count && next_at(advance_end);
            }
            push_glyph(offset, w);
            if (extra > 0) {
                if (x_ + extra >= clip_right_) {
                    int32_t cut = clip_right_ - x_;
                    push_blank(cut);
                    blank_tail_ = true;
                    return false;
                }
                pending_ = extra;
                if (!push_blank(pending_)) return next_at(x_);
                blank_tail_ = true;
            } else if (extra < 0) {
                // Pieces of a chunk run left to right, so a step back starts a new chunk.
                return i_ < c_.count && next_at(x_ + extra);
            }
        }
        return false;
    }
    bool next_at(int32_t x) {
        next_x_ = x;
        return true;
    }

    VgaTextCall& c_;
    Builder b_;
    int16_t err_;
    int32_t x_, clip_left_, clip_right_;
    int32_t i_ = 0, next_x_ = 0, pending_ = 0;
    size_t capacity_ = 0, real_from_ = 0;
    bool blank_tail_ = false;
    std::vector<VgaGlyphPiece> pieces_;
};

}  // namespace

uint16_t vga_text_free_stack(const VgaTextCall& c) {
    const uint16_t limit = c.mem().read16({c.stack.ss, TaskStack::STACK_LIMIT});
    return c.stack.sp > limit ? uint16_t(c.stack.sp - limit) : 0;
}

void vga_general_text(VgaTextCall& c) {
    if (builder_of(c) == Builder::widths && c.opaque) {
        // A copy, so that the measure leaves break_err as Layout must find it.
        int16_t err = c.break_err;
        const Walk w = walk(c, c.count, err);
        if (w.overlap) {
            // Overlapping glyphs: the text box is painted once, then the glyphs go over it.
            const VgaRect box{int16_t(std::max<int32_t>(c.x, c.clip.left)), c.row_top,
                              int16_t(std::min<int64_t>(c.x + w.width, c.clip.right)), int16_t(c.row_top + c.rows)};
            if (box.empty()) return;
            vga_text_fill(c, box);
            c.widen_span(box.left, box.right);
            // Transparent from here, or a glyph's background would wipe out its neighbour; set
            // back afterwards because vga_text_draw chooses the rectangle fill by it.
            c.opaque = false;
            Layout(c).run();
            c.opaque = true;
            return;
        }
    }
    Layout(c).run();
}

int16_t vga_text_extent(VgaTextCall& c, int32_t n, bool write_back) {
    int16_t err = c.break_err;
    int64_t width;
    if (c.caller_widths || c.negative) {
        width = walk(c, n, err).width;
    } else {
        if (c.fixed) {
            width = int64_t(n) * (c.font.pix_width + c.char_extra);
        } else {
            width = 0;
            for (int32_t i = 0; i < n; ++i) width += c.font.width_of(c.font.map(code_at(c, i)));
            width += int64_t(n) * c.char_extra + (c.char_extra != 0 ? c.bold : 0);
        }
        if (c.break_extra != 0 || c.break_rem != 0) {
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t code = code_at(c, i);
                const bool outside = uint8_t(code - c.font.first) > c.font.last_index;
                if (code != uint8_t(c.font.break_char + c.font.first) &&
                    !(outside && c.font.default_char == c.font.break_char))
                    continue;
                width += c.break_extra;
                if (c.break_rem != 0) {
                    err = int16_t(err - c.break_rem);
                    if (err <= 0) {
                        err = int16_t(err + c.break_count);
                        ++width;
                    }
                }
            }
        }
    }
    // Offset 16 is BreakErr; storing it lets the next call carry the spread on.
    if (c.break_rem != 0 && write_back) c.mem().write16(c.drawmode + 16, uint16_t(err));
    return saturate(width);
}

}  // namespace planar
