/*
 * Draws rows of glyph bits to the VGA screen or a memory bitmap. A pixel span is first cut into
 * edge masks and whole bytes, then into columns; for each column the glyph bits of all rows are
 * shifted into place and passed to a writer, which applies colours, opacity and edge mask. One
 * entry point takes pieces of varying width, the other 8-pixel characters. Columns must go left to
 * right, since glyph bits and VGA register state carry over from one to the next.
 */
#include "display/planar/text_call.h"
#include "display/planar/vga_state.h"

namespace planar {

// Splits the pixels from s up to, but not including, e. For s = 3 and e = 21 the left mask is 0x1F
// (pixels 3 to 7), one byte is whole, and the right mask is 0xF8 (pixels 16 to 20).
VgaEdgeMasks vga_edge_masks(int32_t s, int32_t e) {
    VgaEdgeMasks r;
    if (e <= s) return r;
    r.empty = false;
    r.first_byte = int16_t(s >> 3);
    uint8_t left = uint8_t(0xFF >> (s & 7));
    uint8_t right = uint8_t(0xFF << (7 - ((e - 1) & 7)));
    int32_t whole = ((e - 1) >> 3) - (s >> 3) - 1;
    // A span inside one byte needs both limits in one mask, or neighbouring pixels would be hit: s
    // = 2, e = 5 gives 0x3F & 0xF8 = 0x38. The whole count came out as -1 here, so it is reset.
    if ((s >> 3) == ((e - 1) >> 3)) {
        left &= right;
        right = 0;
        whole = 0;
    }
    // A full edge byte is counted as whole, so a zero mask means that there is no partial byte on
    // that side. first_byte still holds, as the whole bytes then start there.
    if (left == 0xFF) {
        left = 0;
        ++whole;
    }
    if (right == 0xFF) {
        right = 0;
        ++whole;
    }
    r.left = left;
    r.right = right;
    r.whole = uint16_t(whole);
    return r;
}

namespace {

// The render scratch at offset 0 of the task's stack segment (the text call saves the header it covers).
#pragma pack(push, 1)
struct VgaTextScratch {
    uint16_t rows;
    uint16_t stride;
    uint16_t primary, secondary;  // the writers, by render mode
    uint8_t edge_mask;
    uint8_t bold;
    uint8_t text, background;
    uint16_t frame;
    uint8_t unused[2];
};
#pragma pack(pop)
static_assert(sizeof(VgaTextScratch) == 16);

// Bit 3 is the screen, bit 2 opaque, bits 1 and 0 the low bits of the text and background colours:
// opaque screen text of colour 15 on 0 gives 14.
uint8_t render_mode(const VgaTextCall& c) {
    return uint8_t((c.screen ? 8 : 0) | (c.opaque ? 4 : 0) | (c.text & 1) << 1 | (c.background & 1));
}

// A column of values (one a row) written through the writer of the destination and render mode.
class TextWriter {
public:
    explicit TextWriter(VgaTextCall& c) : c_(c), mem_(c.mem()), vga_(*c.vga) {
        VgaTextScratch s{};
        s.rows = uint16_t(c.rows);
        s.stride = c.stride;
        s.primary = s.secondary = render_mode(c);
        s.bold = c.bold;
        s.text = c.text;
        s.background = c.background;
        s.frame = c.stack.sp;
        mem_.write<VgaTextScratch>({c.stack.ss, 0}, s);
        stride_ = mem_.read<VgaTextScratch>({c.stack.ss, 0}).stride;
        if (c.screen && !c.opaque) {
            // For transparent text set/reset supplies the text colour on all four planes, so only
            // the bit mask changes from byte to byte.
            vga_.set_gc(GC_SET_RESET, c.text);
            vga_.set_gc(GC_ENABLE_SET_RESET, 0x0F);
            vga_.set_gc(GC_DATA_ROTATE, 0);
            vga_.set_map_mask(0x0F);
            // Comes last: bit_mask_write sends just the data byte and relies on the index still
            // selecting the bit mask.
            c.m->ports().out8(GC_INDEX, GC_BIT_MASK);
        }
    }

    // values: 8 or 16 bits a row (bits 15-8 the left byte); mask: the edge mask of a byte column.
    void column(uint16_t at, const std::vector<uint16_t>& values, unsigned width, uint8_t mask, bool primary) {
        if (c_.screen) {
            if (c_.opaque)
                screen_opaque(at, values, width, mask, primary);
            else
                screen_transparent(at, values, width, mask);
            return;
        }
        for (size_t r = 0; r < values.size(); ++r) {
            const uint16_t row = uint16_t(at + r * stride_);
            if (width == 16) {
                // Word columns lie wholly inside the span, so the mask argument plays no part
                // here.
                bitmap_byte(row, uint8_t(values[r] >> 8), 0xFF);
                bitmap_byte(uint16_t(row + 1), uint8_t(values[r]), 0xFF);
            } else {
                bitmap_byte(row, uint8_t(values[r]), mask);
            }
        }
    }

private:
    // Tells whether the registers and latches are still set for one-pass opaque writes, so that
    // the setup is repeated only after an edge pass has changed them.
    enum class Screen { other, one_pass };

    x86::FarPtr at(uint16_t off) const { return {c_.dest_sel, off}; }
    // The bit mask is set; a read loads the latches and the write stores through them.
    void exchange(uint16_t off, uint8_t v) {
        mem_.read8(at(off));
        mem_.write8(at(off), v);
    }
    // The glyph bits act as the mask: pixels at 1 take the text colour from set/reset, pixels at 0
    // come back from the latches. The 0xFF written has no effect, as set/reset is enabled on all
    // planes.
    void bit_mask_write(uint16_t off, uint8_t bits) {
        c_.m->ports().out8(GC_DATA, bits);
        exchange(off, 0xFF);
    }
    void screen_transparent(uint16_t at0, const std::vector<uint16_t>& values, unsigned width, uint8_t mask) {
        for (size_t r = 0; r < values.size(); ++r) {
            const uint16_t row = uint16_t(at0 + r * stride_);
            if (width == 16) {
                bit_mask_write(row, uint8_t(values[r] >> 8));
                bit_mask_write(uint16_t(row + 1), uint8_t(values[r]));
            } else {
                bit_mask_write(row, uint8_t(values[r] & mask));
            }
        }
    }
    // Sets up pixel = background xor (glyph and diff), which gives both colours in one write. Text
    // 0x0C on 0x0A has diff 6: a glyph bit of 1 yields 0x0A ^ 6 = 0x0C, a 0 leaves 0x0A. Planes
    // that agree get 0 from set/reset, the others the glyph byte, and 0x18 selects XOR with the
    // latches.
    void one_pass_state() {
        const uint8_t diff = uint8_t((c_.text ^ c_.background) & 0x0F);
        vga_.set_map_mask(0x0F);
        vga_.set_gc(GC_BIT_MASK, 0xFF);
        vga_.set_gc(GC_SET_RESET, diff);
        vga_.set_gc(GC_ENABLE_SET_RESET, uint8_t(~diff & 0x0F));
        vga_.set_gc(GC_DATA_ROTATE, 0x18);
        // The XOR needs the background colour in the latches. The primary loop only writes, so
        // they last until an edge pass reads the screen.
        vga_.read_reserved(RSV_TEXT_BACKGROUND);
        state_ = Screen::one_pass;
    }
    void screen_opaque(uint16_t at0, const std::vector<uint16_t>& values, unsigned width, uint8_t mask, bool primary) {
        if (primary) {
            if (state_ != Screen::one_pass) one_pass_state();
            for (size_t r = 0; r < values.size(); ++r) {
                const uint16_t row = uint16_t(at0 + r * stride_);
                if (width == 16) {
                    mem_.write8(at(row), uint8_t(values[r] >> 8));
                    mem_.write8(at(uint16_t(row + 1)), uint8_t(values[r]));
                } else {
                    // The mask is not applied: primary columns are whole bytes.
                    mem_.write8(at(row), uint8_t(values[r]));
                }
            }
            return;
        }
        // Two edge passes: planes where the colours agree take set/reset, the others the glyph bits (pass 1,
        // text 1) or their inverse (pass 2, background 1 and text 0).
        const uint8_t t = c_.text & 0x0F, b = c_.background & 0x0F, same = uint8_t(~(t ^ b) & 0x0F);
        // The reads in exchange replace the latched background, so a later primary column must set
        // up again.
        state_ = Screen::other;
        vga_.set_gc(GC_DATA_ROTATE, 0);
        vga_.set_gc(GC_BIT_MASK, mask);
        vga_.set_gc(GC_SET_RESET, t);
        vga_.set_gc(GC_ENABLE_SET_RESET, same);
        // Text 0x0C on 0x0A: same is 9, so pass 1 writes planes 0, 2 and 3 (mask 0x0D), and plane
        // 1, with background 1 and text 0, waits for pass 2.
        vga_.set_map_mask(uint8_t((same | t) & 0x0F));
        for (size_t r = 0; r < values.size(); ++r) exchange(uint16_t(at0 + r * stride_), uint8_t(values[r]));
        if (b & ~t & 0x0F) {
            // Planes in b that agree with the text get the same set/reset value a second time,
            // which changes nothing.
            vga_.set_map_mask(b);
            for (size_t r = 0; r < values.size(); ++r) exchange(uint16_t(at0 + r * stride_), uint8_t(~values[r]));
        }
    }
    // Works plane by plane, the planes lying plane_bytes apart. With several planes, colour_pairs
    // holds two bits for each: the upper is the background, the lower tells whether the text
    // differs from it, so 11 means background 1 and text 0.
    void bitmap_byte(uint16_t off, uint8_t g, uint8_t m) {
        for (uint8_t p = 0; p < c_.planes; ++p) {
            const x86::FarPtr a = at(uint16_t(off + p * c_.plane_bytes));
            const uint8_t old = mem_.read8(a);
            bool text_bit, background_bit;
            if (c_.planes == 1) {
                text_bit = c_.text & 1;
                background_bit = c_.background & 1;
            } else {
                background_bit = (c_.colour_pairs >> (2 * p + 1)) & 1;
                text_bit = (((c_.colour_pairs >> (2 * p)) & 1) != 0) != background_bit;
            }
            const uint8_t gm = uint8_t(g & m);
            uint8_t v;
            if (!c_.opaque) {
                v = text_bit ? uint8_t(old | gm) : uint8_t(old & ~gm);
            } else {
                const uint8_t fresh = uint8_t((text_bit != background_bit ? g : 0) ^ (background_bit ? 0xFF : 0));
                // Takes fresh where m is 1 and keeps old elsewhere: old 0xAA, fresh 0x0F, m 0xF0
                // gives 0x0A.
                v = uint8_t(old ^ ((old ^ fresh) & m));
            }
            mem_.write8(a, v);
        }
    }

    VgaTextCall& c_;
    x86::Memory& mem_;
    VgaState& vga_;
    uint16_t stride_ = 0;
    Screen state_ = Screen::other;
};

struct Column {
    unsigned width;  // 8 or 16
    uint8_t mask;    // byte columns
    bool primary;
};

// The columns of a span: a left edge byte, word columns inside (byte columns on the 286 form), an odd whole
// byte, a right edge byte.
std::vector<Column> columns_of(const VgaEdgeMasks& e, bool words) {
    // With words, a left edge, five whole bytes and a right edge become byte, word, word, byte,
    // byte. The odd whole byte is then not primary and goes through the edge passes with mask
    // 0xFF.
    std::vector<Column> cols;
    if (e.left) cols.push_back({8, e.left, false});
    unsigned whole = e.whole;
    if (words)
        for (; whole >= 2; whole -= 2) cols.push_back({16, 0xFF, true});
    for (; whole > 0; --whole) cols.push_back({8, 0xFF, !words});
    if (e.right) cols.push_back({8, e.right, false});
    return cols;
}

}  // namespace

// Packs pieces into columns. Two 8-pixel pieces A and B at phase 3 give A >> 3 in the first byte
// and the low byte of (A << 8 | B) >> 3 in the second, so a piece that crosses a column boundary
// is kept as the head for the next one.
void vga_render_chunk(VgaTextCall& c, const VgaTextChunk& chunk) {
    const VgaEdgeMasks e = vga_edge_masks(chunk.start, chunk.end);
    if (e.empty || chunk.pieces.empty()) return;
    TextWriter writer(c);
    const auto& pieces = chunk.pieces;
    const size_t n = pieces.size();
    const bool bold = c.bold != 0;
    uint16_t at = uint16_t(c.dest_off + uint32_t(c.row_top) * c.stride + uint16_t(e.first_byte));
    size_t head = 0;
    bool spill = c.first_in_left_byte;
    std::vector<uint16_t> values(size_t(c.rows));
    for (const Column& col : columns_of(e, c.path386)) {
        // A spilled head began in the byte before this column and its phase counts from there,
        // hence 8 more pixels to fill.
        const unsigned limit = col.width + (spill ? 8 : 0);
        // Columns past the last piece are still written, as blanks, so opaque text fills its
        // background there.
        std::fill(values.begin(), values.end(), 0);
        if (head < n) {
            // The pieces from the head whose widths fill the column's pixel limit.
            size_t last = head;
            unsigned sum = pieces[head].phase + pieces[head].width;
            while (sum < limit && last + 1 < n) sum += pieces[++last].width;
            for (int16_t r = 0; r < c.rows; ++r) {
                uint64_t acc = 0;
                for (size_t k = head; k < last; ++k)
                    acc = ((acc & ~uint64_t(0xFF)) | c.font.bits(pieces[k].source + uint32_t(r))) << pieces[k].width;
                acc = (acc & ~uint64_t(0xFF)) | c.font.bits(pieces[last].source + uint32_t(r));
                // Thickening moves ink one pixel right, even across a column boundary, so with
                // bold the last piece is always carried over.
                if (bold) acc |= acc >> 1;
                acc >>= pieces[last].phase;
                values[size_t(r)] = uint16_t(col.width == 16 ? acc & 0xFFFF : acc & 0xFF);
            }
            if (sum > limit || bold) {
                head = last;  // it spills (or its thickening does) into the next column
                spill = true;
            } else {
                head = last + 1;
                spill = false;
            }
        }
        writer.column(at, values, col.width, col.mask, col.primary);
        at = uint16_t(at + col.width / 8);
    }
}

// Returns false, before anything is drawn, when the string is too large for this path or the stack
// too short; true also covers a span that is clipped away entirely.
bool vga_fixed_pitch_text(VgaTextCall& c) {
    const int32_t x = c.x, count = c.count;
    const int32_t left = std::max<int32_t>(x, c.clip.left), right = std::min<int32_t>(x + 8 * count, c.clip.right);
    // Whole characters left of the clip are skipped and a partly visible one at the right is kept:
    // x = 5 with visible pixels 21 to 29 gives skip 2 and end_char 4.
    const int32_t skip = std::max<int32_t>(0, (left - x) >> 3);
    const int32_t end_char = std::min<int32_t>(count, (right - x + 7) >> 3);
    const int32_t visible = std::max<int32_t>(0, end_char - skip);
    if (c.rows > 255 || count >= 8192 || uint32_t(vga_text_free_stack(c)) < uint32_t(4 * visible + 200)) return false;
    const VgaEdgeMasks e = vga_edge_masks(left, right);
    if (e.empty) return true;
    // The glyphs of the visible characters, led by the blank glyph.
    std::vector<uint32_t> list{c.font.blank_offset + uint32_t(c.rows_skipped)};
    for (int32_t i = skip; i < end_char; ++i) {
        const uint8_t code = c.mem().read8(c.string + uint16_t(i));
        list.push_back(c.font.glyph(c.font.map(code)).offset + uint32_t(c.rows_skipped));
    }
    // Characters outside the visible range read as the blank at index 0, so the first and last
    // bytes can ask for a neighbour that does not exist.
    auto glyph_at = [&](int32_t ch) { return ch >= skip && ch < end_char ? list[size_t(ch - skip + 1)] : list[0]; };
    TextWriter writer(c);
    const unsigned phase = unsigned(x & 7);
    std::vector<uint16_t> values(size_t(c.rows));
    uint16_t at = uint16_t(c.dest_off + uint32_t(c.row_top) * c.stride + uint16_t(e.first_byte));
    int32_t byte_x = 8 * int32_t(e.first_byte);
    for (const Column& col : columns_of(e, false)) {
        const int32_t ch = (byte_x - x) >> 3;  // the character whose glyph covers the byte's first pixel
        for (int16_t r = 0; r < c.rows; ++r) {
            if (phase == 0) {
                values[size_t(r)] = c.font.bits(glyph_at(ch) + uint32_t(r));
            } else {
                // A byte straddles two characters when x is not a multiple of 8. With x = 3 the
                // first byte has ch = -1, so the pair is blank and glyph 0, and the shift by 3
                // leaves three blank pixels before the glyph.
                const uint16_t pair = uint16_t(c.font.bits(glyph_at(ch) + uint32_t(r)) << 8 |
                                               c.font.bits(glyph_at(ch + 1) + uint32_t(r)));
                values[size_t(r)] = uint8_t(pair >> phase);
            }
        }
        writer.column(at, values, 8, col.mask, col.primary);
        ++at;
        byte_x += 8;
    }
    return true;
}

}  // namespace planar
