/*
 * Draws and measures text for the screen and for memory bitmaps, and gives character widths.
 * EXTTEXTOUT and STRBLT hand their arguments to driver entries through pascal_call; the work is in
 * vga_text_out, which takes stack room, reads font and DRAWMODE, clips, and fills a VgaTextCall
 * that the later steps share. vga_text_draw sets up the destination, then orders the rectangle
 * fill and the text by background mode. A bitmap call that spans several segments goes back
 * through vga_text_out once per segment. On the screen, vga_text_finish has to end the drawing,
 * since it lifts the cursor exclusion and resets the VGA registers.
 */
#include "display/planar/driver.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_records.h"
#include "platform/win16/pascal.h"

#include <algorithm>
#include <map>

namespace planar {

namespace {

constexpr uint16_t STACK_386 = 164, STACK_286 = 160;
constexpr uint16_t TEXTXFORM_WEIGHT = 8;
constexpr uint16_t TASK_HEADER_BYTES = 16;

bool bold_simulated(x86::Memory& mem, x86::FarPtr xform, const VgaTextFont& f) {
    // Bold is simulated when the transform asks for a bold weight that the font itself lacks.
    return int16_t(mem.read16(xform + TEXTXFORM_WEIGHT)) >= win16::FW_BOLD && f.weight < win16::FW_BOLD;
}

VgaRect rect_union(const VgaRect& a, const VgaRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// The background into the masked bytes of rows [top, bottom): each byte written once.
void fill_bytes(VgaTextCall& c, int32_t top, int32_t bottom, const std::map<int32_t, uint8_t>& bytes) {
    if (bottom <= top || bytes.empty()) return;
    x86::Memory& mem = c.mem();
    if (c.screen) {
        c.vga->set_map_mask(0x0F);
        c.vga->set_gc(GC_SET_RESET, c.background);
        c.vga->set_gc(GC_ENABLE_SET_RESET, 0x0F);
        c.vga->set_gc(GC_DATA_ROTATE, 0);
        // The loop writes the data port alone, so the bit mask must be the register selected last.
        c.vga->set_gc(GC_BIT_MASK, 0xFF);
    }
    for (int32_t y = top; y < bottom; ++y) {
        const uint16_t row = uint16_t(c.dest_off + uint32_t(y) * c.stride);
        for (const auto& [byte, mask] : bytes) {
            const uint16_t off = uint16_t(row + uint16_t(byte));
            if (c.screen) {
                c.m->ports().out8(GC_DATA, mask);
                // The read loads the latches, from which the pixels outside the mask are written
                // back; set/reset gives the others, whatever byte is written.
                mem.read8({c.dest_sel, off});
                mem.write8({c.dest_sel, off}, 0xFF);
                continue;
            }
            for (uint8_t p = 0; p < c.planes; ++p) {
                const x86::FarPtr at{c.dest_sel, uint16_t(off + p * c.plane_bytes)};
                const uint8_t old = mem.read8(at);
                mem.write8(at, (c.background >> p) & 1 ? uint8_t(old | mask) : uint8_t(old & ~mask));
            }
        }
    }
}

void add_span(std::map<int32_t, uint8_t>& bytes, int32_t s, int32_t e) {
    const VgaEdgeMasks m = vga_edge_masks(s, e);
    if (m.empty) return;
    int32_t b = m.first_byte;
    // ORed in, as two spans can share a byte: [0, 3) and [6, 8) give E0h | 03h = E3h, leaving
    // pixels 3 to 5 alone.
    if (m.left) bytes[b++] |= m.left;
    for (unsigned i = 0; i < m.whole; ++i) bytes[b++] = 0xFF;
    if (m.right) bytes[b] |= m.right;
}

}  // namespace

void vga_text_fill(VgaTextCall& c, const VgaRect& r) {
    std::map<int32_t, uint8_t> bytes;
    add_span(bytes, r.left, r.right);
    fill_bytes(c, r.top, r.bottom, bytes);
}

void vga_text_fill_around(VgaTextCall& c, const VgaRect& r, int32_t skip_start, int32_t skip_end) {
    if (skip_end <= skip_start) return vga_text_fill(c, r);
    // The rectangle is cut into rows above, beside and below the text, so no row is filled twice.
    const int32_t text_top = std::max<int32_t>(r.top, c.row_top);
    const int32_t text_bottom = std::min<int32_t>(r.bottom, c.row_top + c.rows);
    std::map<int32_t, uint8_t> whole, sides;
    add_span(whole, r.left, r.right);
    add_span(sides, r.left, std::min<int32_t>(skip_start, r.right));
    add_span(sides, std::max<int32_t>(skip_end, r.left), r.right);
    if (text_bottom <= text_top) return fill_bytes(c, r.top, r.bottom, whole);
    fill_bytes(c, r.top, text_top, whole);
    fill_bytes(c, text_top, text_bottom, sides);
    fill_bytes(c, text_bottom, r.bottom, whole);
}

uint16_t PlanarDriver::GETCHARWIDTH(x86::FarPtr, x86::FarPtr lpBuffer, uint16_t wFirstChar, uint16_t wLastChar,
                                    x86::FarPtr lpFont, x86::FarPtr, x86::FarPtr lpFontTrans) {
    x86::Memory& mem = kernel_.memory();
    const bool both = path386();
    VgaTextFont f;
    if (!f.read(mem, lpFont.seg, both)) return 0;
    const uint16_t add = both && bold_simulated(mem, lpFontTrans, f) ? 2 : 0;
    if (wLastChar < wFirstChar) return 0;
    const uint16_t fallback = uint16_t(f.width_of(f.default_char) + add);
    // The counter is 32 bits wide so that a last code of FFFFh ends the loop.
    for (uint32_t code = wFirstChar; code <= wLastChar; ++code) {
        uint16_t w;
        if (f.pix_width != 0)
            w = uint16_t(f.pix_width + add);
        else if (code < f.first || code > unsigned(f.first) + f.last_index)
            w = fallback;
        else
            w = uint16_t(f.width_of(code - f.first) + add);
        mem.write16(lpBuffer + uint16_t(2 * (code - wFirstChar)), w);
    }
    return 1;
}

uint32_t PlanarDriver::EXTTEXTOUT(const VgaTextArgs& a) {
    using A = win16::PascalArg;
    return win16::pascal_call(
        m_, text_entry(0), stack_.ss, stack_.sp,
        {A::p(a.dest), A::w(uint16_t(a.x)), A::w(uint16_t(a.y)), A::p(a.clip), A::p(a.string), A::w(uint16_t(a.count)),
         A::p(a.font), A::p(a.drawmode), A::p(a.xform), A::p(a.widths), A::p(a.opaque), A::w(a.options)});
}

uint32_t PlanarDriver::STRBLT(const VgaTextArgs& a) {
    using A = win16::PascalArg;
    return win16::pascal_call(m_, text_entry(1), stack_.ss, stack_.sp,
                              {A::p(a.dest), A::w(uint16_t(a.x)), A::w(uint16_t(a.y)), A::p(a.clip), A::p(a.string),
                               A::w(uint16_t(a.count)), A::p(a.font), A::p(a.drawmode), A::p(a.xform)});
}

// Returns 80000000h on failure. A negative count asks for the extent, height in the high word and
// width in the low, and draws nothing.
uint32_t PlanarDriver::vga_text_out(bool path386, const VgaTextArgs& a) {
    x86::Memory& mem = kernel_.memory();
    // Set up before the room is taken, so that every return below gives it back.
    StackFrame frame(stack_);
    if (!vga_check_stack_room(path386 ? STACK_386 : STACK_286).ok) return TEXT_FAILED;
    const bool enabled = vga_screen_enabled();

    VgaTextCall c;
    c.m = &m_;
    c.vga = &vga_;
    // Copied after the room is taken, so vga_text_free_stack measures from below this frame.
    c.stack = stack_;
    c.path386 = path386;
    c.string = a.string;
    c.count = a.count;
    c.char_widths = a.widths;
    c.drawmode = a.drawmode;
    c.x = a.x;
    // The order matters: font_base is known only once read has succeeded. The version must match
    // the table format read was told to use.
    if (a.font.off != VgaTextFont::FONTINFO_OFFSET || !c.font.read(mem, a.font.seg, path386) ||
        mem.read16_phys(c.font.font_base) != (path386 ? win16::FONT_VERSION_30 : win16::FONT_VERSION_20))
        return TEXT_FAILED;
    if (path386 && bold_simulated(mem, a.xform, c.font)) c.bold = 1;

    const win16::DRAWMODE dm = mem.read<win16::DRAWMODE>(a.drawmode);
    c.text = uint8_t(dm.TextColor >> 24);
    c.background = uint8_t(dm.bkColor >> 24);
    c.tbreak_extra = dm.TBreakExtra;
    // With TBreakExtra 0 the other break fields are ignored and stay 0.
    if (dm.TBreakExtra != 0) {
        c.break_extra = dm.BreakExtra;
        c.has_break_extra = dm.BreakExtra != 0;
        if (dm.BreakRem != 0) {
            c.break_rem = dm.BreakRem;
            c.break_err = dm.BreakErr;
            c.break_count = dm.BreakCount;
            c.has_break_rem = true;
        }
    }
    c.caller_widths = !a.widths.is_null();
    // The simulated bold pixel widens each advance, but not widths the caller has fixed.
    c.char_extra = int16_t(dm.CharacterExtra + (c.caller_widths ? 0 : c.bold));
    c.has_char_extra = c.char_extra != 0;
    c.negative = dm.TBreakExtra < 0 || c.char_extra < 0;
    c.opaque = dm.bkMode >= win16::OPAQUE;
    c.fixed = c.font.pix_width != 0 && !c.bold;
    c.fixed8 = c.font.pix_width == 8 && !c.bold;

    if (a.count < 0) {
        // Widened before the sign change, as -(-32768) does not fit 16 bits.
        const int16_t w = vga_text_extent(c, -int32_t(a.count));
        return uint32_t(uint16_t(c.font.pix_height)) << 16 | uint16_t(w);
    }

    // Rectangles.
    c.clip = mem.read<VgaRect>(a.clip);
    if (a.options & (win16::ETO_OPAQUE | win16::ETO_CLIPPED)) {
        if (a.opaque.seg == 0) return 0;
        const VgaRect both = vga_intersect_rect(c.clip, mem.read<VgaRect>(a.opaque));
        if (a.options & win16::ETO_CLIPPED) {
            if (both.empty()) return 0;
            c.clip = both;
        }
        if ((a.options & win16::ETO_OPAQUE) && !both.empty()) {
            c.opaque_rect = both;
            c.has_opaque_rect = true;
        }
    }

    // Visibility.
    if (a.count > 0) {
        const int32_t top = std::max<int32_t>(a.y, c.clip.top);
        const int32_t bottom = std::min<int32_t>(int32_t(a.y) + c.font.pix_height, c.clip.bottom);
        if (top < bottom && a.x < c.clip.right) {
            // For y 10, height 16 and clip rows 14 to 20 (exclusive): row_top 14, 4 rows skipped,
            // 6 rows drawn.
            c.row_top = int16_t(top);
            c.rows_skipped = int16_t(top - a.y);
            c.rows = int16_t(bottom - top);
            c.rows_in_opaque = c.has_opaque_rect && top >= c.opaque_rect.top && bottom <= c.opaque_rect.bottom;
            // The right bound takes the widest glyph for every character: x 100 and 10 characters
            // of at most 8 give 180. Caller widths and negative extras allow no such bound, so it
            // stays at 32767.
            int64_t end = 32767;
            if (!c.caller_widths && !c.negative) {
                end = int64_t(a.x) + int64_t(a.count) * (c.font.max_width + c.char_extra) + c.tbreak_extra;
                if (end > 32767 || end < -32768) end = 32767;
            }
            c.end_bound = int16_t(end);
            c.start_x = a.x;
            c.visible = true;
            if (a.x < c.clip.left) {
                if (end < c.clip.left) c.visible = false;
                c.left_clipped = true;
                c.start_x = c.clip.left;
            }
        }
    }
    if (!c.visible && !c.has_opaque_rect) return 0;
    return vga_text_draw(c, a, enabled);
}

// The destination set-up, the opaque rectangle and the text.
uint32_t PlanarDriver::vga_text_draw(VgaTextCall& c, const VgaTextArgs& a, bool enabled) {
    x86::Memory& mem = kernel_.memory();
    // The first word of the destination tells the screen (not 0) from a memory bitmap (0).
    if (mem.read16(a.dest) != 0) {
        if (!enabled) return TEXT_FAILED;
        c.screen = true;
        const VgaRect box{std::max<int16_t>(c.start_x, 0), c.row_top,
                          std::min<int16_t>(c.end_bound, int16_t(traits_.width)), int16_t(c.row_top + c.rows)};
        VgaRect ex = box;
        // The excluded area has to hold all that is painted: the text box, the rectangle, or the
        // clip that bounds both.
        if (!c.visible)
            ex = c.opaque_rect;
        else if (a.options & win16::ETO_CLIPPED)
            ex = c.clip;
        else if (c.has_opaque_rect)
            ex = rect_union(box, c.opaque_rect);
        vga_cursor_exclude(ex.left, ex.top, int16_t(ex.right - 1), int16_t(ex.bottom - 1));
        c.dest_sel = kernel_.A000H();
        c.dest_off = 0;
        c.stride = traits_.bytes_per_line;
        c.planes = 4;
        c.text &= 0x0F;
        c.background &= 0x0F;
        // Write mode 2 spreads the colour's four bits over the planes, so one byte write stores
        // it; interrupts stay off so that no handler meets the changed mode.
        m_.cli();
        vga_.set_mode(2);
        vga_.write_reserved(RSV_TEXT_BACKGROUND, c.background);
        vga_.set_mode(0);
        m_.sti();
    } else {
        const win16::BITMAP bm = mem.read<win16::BITMAP>(a.dest);
        const x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
        const bool colour = (bm.bmPlanes | bm.bmBitsPixel << 8) == 0x0104;
        c.planes = colour ? 4 : 1;
        c.plane_bytes = bm.bmWidthBytes;
        // The planes of a line follow one another, so a line takes all of their bytes.
        c.stride = uint16_t(bm.bmWidthBytes * c.planes);
        c.dest_sel = bits.seg;
        c.dest_off = bits.off;
        if (colour) {
            // Text 15 on background 5 gives the pairs 2, 1, 2, 1 from plane 0 up, so 66h.
            for (unsigned p = 0; p < 4; ++p)
                c.colour_pairs |=
                    uint8_t((((c.text ^ c.background) >> p) & 1) << (2 * p) | ((c.background >> p) & 1) << (2 * p + 1));
        } else {
            // Brings bit 4, the monochrome value, down to bit 0, where the one-plane fill looks
            // for it.
            c.text >>= 4;
            c.background >>= 4;
        }
        if (bm.bmSegmentIndex != 0) {
            const uint32_t r = vga_text_huge(c, a, bm);
            if (r != 1) return r;
        }
    }

    if (!c.visible) {
        vga_text_fill(c, c.opaque_rect);
        vga_text_finish(c);
        return 0;
    }
    // Transparent text needs the rectangle under it first; opaque text paints its own background,
    // and the rest is filled around it at the end from the recorded span.
    if (!c.opaque && c.has_opaque_rect) vga_text_fill(c, c.opaque_rect);

    // The renderer's scratch covers the task's stack header while the text is drawn.
    const std::vector<uint8_t> header = mem.read_bytes({stack_.ss, 0}, TASK_HEADER_BYTES);
    const bool fast = c.fixed8 && !c.has_char_extra && !c.has_break_extra && !c.has_break_rem && !c.negative &&
                      !c.caller_widths && !c.bold;
    if (fast && vga_fixed_pitch_text(c))
        c.widen_span(c.start_x, c.end_bound);
    else
        vga_general_text(c);
    mem.write_bytes({stack_.ss, 0}, header);

    if (c.opaque && c.has_opaque_rect) vga_text_fill_around(c, c.opaque_rect, c.span_start, c.span_end);
    vga_text_finish(c);
    return 0;
}

// A huge bitmap: the rows the call touches, placed in their 64 KB segments. Within one segment the call goes
// on there (1); across segments it is made once per segment with the clip narrowed to that segment's rows,
// and the last one's result is returned.
uint32_t PlanarDriver::vga_text_huge(VgaTextCall& c, const VgaTextArgs& a, const win16::BITMAP& bm) {
    int32_t top = c.opaque_rect.top, bottom = c.opaque_rect.bottom;
    if (c.visible) {
        top = c.has_opaque_rect ? std::min<int32_t>(top, c.row_top) : c.row_top;
        bottom = c.has_opaque_rect ? std::max<int32_t>(bottom, c.row_top + c.rows) : c.row_top + c.rows;
    }
    // At least 1, so that the divisions below cannot divide by 0.
    const int32_t per = std::max<uint16_t>(bm.bmScanSegment, 1);
    const int32_t first = top / per, last = (bottom - 1) / per;
    if (first == last) {
        // Rows become relative to the segment: with 100 rows a segment, row 250 is row 50 in the
        // segment 2 selector steps on.
        const int16_t dy = int16_t(first * per);
        c.row_top = int16_t(c.row_top - dy);
        c.opaque_rect.top = int16_t(c.opaque_rect.top - dy);
        c.opaque_rect.bottom = int16_t(c.opaque_rect.bottom - dy);
        c.clip.top = int16_t(c.clip.top - dy);
        c.clip.bottom = int16_t(c.clip.bottom - dy);
        c.dest_sel = uint16_t(c.dest_sel + first * bm.bmSegmentIndex);
        return 1;
    }
    x86::Memory& mem = kernel_.memory();
    // The narrowed clip sits at SP, in the room this call took; the nested calls take theirs below
    // it, so it stays whole while they read it.
    const x86::FarPtr local{stack_.ss, stack_.sp};
    VgaRect clip = mem.read<VgaRect>(a.clip);
    uint32_t result = 0;
    for (int32_t seg = first; seg <= last; ++seg) {
        // Rows 90 to 209 with 100 a segment give clips [90, 100), [100, 200) and [200, 210), each
        // inside one segment, so a nested call does not split again.
        clip.top = int16_t(std::max<int32_t>(top, seg * per));
        clip.bottom = int16_t(std::min<int32_t>(bottom, (seg + 1) * per));
        mem.write(local, clip);
        VgaTextArgs part = a;
        part.clip = local;
        result = vga_text_out(c.path386, part);
    }
    return result;
}

void PlanarDriver::vga_text_finish(const VgaTextCall& c) {
    if (!c.screen) return;
    vga_cursor_unexclude();
    // Back to plain writes: all planes, data from the CPU, no rotation, all bits.
    vga_.set_map_mask(0x0F);
    vga_.set_gc(GC_ENABLE_SET_RESET, 0);
    vga_.set_gc(GC_DATA_ROTATE, 0);
    vga_.set_gc(GC_BIT_MASK, 0xFF);
}

}  // namespace planar
