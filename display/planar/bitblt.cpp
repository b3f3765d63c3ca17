/*
 * Carries out BITBLT between monochrome bitmaps, four-plane bitmaps and the VGA screen. The device
 * records and the raster operation become flags, the brush becomes an 8-byte pattern per plane,
 * and the clipped rectangle gives copy direction, edge masks, shift and start addresses, all
 * gathered in one plan. A screen destination is offered to the host first; otherwise the plan is
 * compiled to a program and run. Clipping has to come before the cursor exclusion and the address
 * work, and each exit after the exclusion has to let the cursor back.
 */
#include "display/planar/blt_setup.h"
#include "display/planar/driver.h"
#include "display/planar/phys_objects.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>

namespace planar {

namespace {

constexpr uint16_t ENTRY_STACK = 0x60, CODE_STACK = 0x1E4;
constexpr uint8_t GC_COLOUR_COMPARE = 2, GC_COLOUR_DONT_CARE = 7, MODE_READ_COMPARE = 8;
// The four colour planes take 8 bytes each, so the monochrome form of the pattern follows at 32.
constexpr uint16_t PATTERN_PLANES = 0, PATTERN_MONO = 32;

uint8_t colour_index(uint32_t physical) { return uint8_t(physical >> 24) & INDEX_MASK; }

// A colour as a monochrome destination sees it: exact black or white by its mono bit.
uint8_t mono_reduced(uint8_t index_byte_value) {
    return index_byte((index_byte_value & INDEX_MONO_WHITE) ? 15 : 0);
}

// Counts the bytes touched by ext pixels from x: pixels 6 to 9 touch bytes 0 and 1, so x = 6 with
// ext = 4 gives 2. Needs ext of at least 1.
int16_t bytes_spanned(int16_t x, int16_t ext) { return int16_t(((x + ext - 1) >> 3) - (x >> 3) + 1); }

// Keeps (x, y) and the extent inside the operand; (other_x, other_y), the other operand's corner, moves with
// a cut at the left or top. False when nothing is left.
bool clip_to(const VgaBltOperand& op, int16_t& other_x, int16_t& other_y, int16_t& x, int16_t& y, int16_t& w,
             int16_t& h) {
    // With x = -3, w = 10 and other_x = 20, three columns go: w becomes 7, other_x 23 and x 0, so
    // the two corners still match.
    if (x < 0) {
        w = int16_t(w + x);
        other_x = int16_t(other_x - x);
        x = 0;
    }
    if (y < 0) {
        h = int16_t(h + y);
        other_y = int16_t(other_y - y);
        y = 0;
    }
    // A corner beyond the far edge makes this zero or negative, which the final test turns into
    // false.
    w = int16_t(std::min<int>(w, op.width - x));
    h = int16_t(std::min<int>(h, op.height - y));
    return w > 0 && h > 0;
}

struct Rect {
    int16_t left, top, right, bottom;  // inclusive
};

// The cursor is kept off the destination and a screen source; screen to screen, off the rectangle covering
// both, where a rectangle in the lines below the visible screen takes no part.
std::optional<Rect> blt_exclusion(VgaBltFlags f, int16_t dx, int16_t dy, int16_t sx, int16_t sy, int16_t w,
                                  int16_t h, uint16_t visible_lines) {
    const Rect dest{dx, dy, int16_t(dx + w - 1), int16_t(dy + h - 1)};
    const Rect src{sx, sy, int16_t(sx + w - 1), int16_t(sy + h - 1)};
    const bool dest_screen = f & BLT_DEST_SCREEN, src_screen = f & BLT_SOURCE_SCREEN;
    // The caller asks only when at least one side is the screen, so a source elsewhere means the
    // destination is on it.
    if (!src_screen) return dest;
    if (!dest_screen) return src;
    // Only the top lines are compared, so a rectangle that begins in the visible part and runs
    // below it still counts.
    const bool dest_in = dest.top < int16_t(visible_lines), src_in = src.top < int16_t(visible_lines);
    if (dest_in && src_in)
        return Rect{std::min(dest.left, src.left), std::min(dest.top, src.top), std::max(dest.right, src.right),
                    std::max(dest.bottom, src.bottom)};
    if (dest_in) return dest;
    if (src_in) return src;
    return std::nullopt;
}

} // namespace

std::optional<VgaBltOperand> vga_blt_copy_device_info(x86::Memory& mem, x86::FarPtr device) {
    const auto bm = mem.read<win16::BITMAP>(device);
    // Other plane and pixel layouts are turned away here, and BITBLT then returns 0.
    const bool mono = bm.bmPlanes == 1 && bm.bmBitsPixel == 1, colour = bm.bmPlanes == 4 && bm.bmBitsPixel == 1;
    if (!mono && !colour) return std::nullopt;
    VgaBltOperand op;
    op.width = bm.bmWidth;
    op.height = bm.bmHeight;
    op.bytes_per_line = bm.bmWidthBytes;
    op.plane_stride = bm.bmWidthBytes;
    const x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    op.bits_offset = bits.off;
    op.bits_selector = bits.seg;
    op.segment_index = bm.bmSegmentIndex;
    op.lines_per_segment = bm.bmScanSegment;
    op.fill_bytes = bm.bmFillBytes;
    op.flags = uint8_t((colour ? OPERAND_COLOUR : 0) | (bm.bmType != 0 ? OPERAND_DEVICE : 0));
    return op;
}

bool vga_blt_get_devices(x86::Memory& mem, x86::FarPtr dest, x86::FarPtr source, const VgaRopEntry& rop,
                         x86::FarPtr drawmode, VgaBltDevices& out) {
    VgaBltFlags f = 0;
    // The source is looked at only when the operation reads it, so a null or unsupported one does
    // no harm to a pattern fill.
    if (rop.uses_source) {
        if (source.is_null()) return false;
        const auto s = vga_blt_copy_device_info(mem, source);
        if (!s) return false;
        out.source = *s;
        f |= BLT_SOURCE_USED;
        if (s->flags & OPERAND_COLOUR) f |= BLT_SOURCE_COLOUR;
        if (s->flags & OPERAND_DEVICE) f |= BLT_SOURCE_SCREEN;
    }
    if (dest.is_null()) return false;
    const auto d = vga_blt_copy_device_info(mem, dest);
    if (!d) return false;
    out.dest = *d;
    if (d->flags & OPERAND_COLOUR) f |= BLT_DEST_COLOUR | BLT_DEST_COLOUR_COPY;
    if (d->flags & OPERAND_DEVICE) f |= BLT_DEST_SCREEN;
    if (rop.uses_pattern) f |= BLT_PATTERN_USED;
    // The two colour flags are different bits, so they are compared as truth values. Conversion is
    // needed when exactly one side is in colour.
    if ((f & BLT_SOURCE_USED) && bool(f & BLT_SOURCE_COLOUR) != bool(f & BLT_DEST_COLOUR)) {
        f |= BLT_CONVERT;
        if (drawmode.is_null()) return false;  // the conversion takes its two colours from the draw mode
        const auto dm = mem.read<win16::DRAWMODE>(drawmode);
        // Text index in the high byte and background in the low one: 7 on 15 gives 0x070F.
        out.colour_word = uint16_t(colour_index(dm.TextColor) << 8 | colour_index(dm.bkColor));
    }
    const bool colour_blit = (f & BLT_DEST_COLOUR) != 0;
    if ((f & BLT_SOURCE_USED) && colour_blit && (f & BLT_SOURCE_COLOUR) && !(f & BLT_SOURCE_SCREEN))
        out.source.flags |= OPERAND_COLOUR_MEMORY;
    if (colour_blit && !(f & BLT_DEST_SCREEN)) out.dest.flags |= OPERAND_COLOUR_MEMORY;
    out.flags = f;
    return true;
}

std::optional<x86::FarPtr> vga_blt_prepare_brush(x86::Memory& mem, x86::FarPtr brush, x86::FarPtr drawmode,
                                                 VgaBltFlags flags, x86::FarPtr scratch) {
    if (brush.is_null()) return std::nullopt;
    auto b = mem.read<VgaPhysBrush>(brush);
    if (b.style == BRUSH_HOLLOW) return std::nullopt;
    // The pattern bits depend on the colours they were built with. They are rebuilt when the draw
    // mode's colours differ and written back to the brush, so the next blit with the same colours
    // can use them directly.
    if (b.style == BRUSH_MONO_PATTERN && !drawmode.is_null()) {
        const auto dm = mem.read<win16::DRAWMODE>(drawmode);
        uint8_t text = uint8_t(dm.TextColor >> 24), background = uint8_t(dm.bkColor >> 24);
        if (!(flags & BLT_DEST_COLOUR)) {
            text = mono_reduced(text);
            background = mono_reduced(background);
        }
        if (text != b.text_colour || background != b.background_colour) {
            vga_brush_make_mono_pattern(b, text, background);
            mem.write(brush, b);
        }
    }
    if (flags & BLT_DEST_COLOUR) return brush + PATTERN_PLANES;
    if (!(flags & BLT_CONVERT)) return brush + PATTERN_MONO;
    // A monochrome destination with a colour source: 1 where the colour pattern has the background colour.
    const uint8_t background = colour_index(mem.read<win16::DRAWMODE>(drawmode).bkColor);
    for (unsigned r = 0; r < 8; ++r) {
        uint8_t differs = 0;
        // Each plane is XORed with the value the background has there, so a difference in any
        // plane leaves a 1. For background 5, planes 0 and 2 must hold 1 and planes 1 and 3 must
        // hold 0; the inversion then gives 1 for a full match.
        for (unsigned n = 0; n < 4; ++n) differs |= uint8_t(b.planes[n][r] ^ ((background >> n & 1) ? 0xFF : 0));
        mem.write8(scratch + uint16_t(r), uint8_t(~differs));
    }
    return scratch;
}

x86::FarPtr vga_blt_compute_address(VgaBltOperand& op, int16_t x, int16_t y, bool bottom_to_top) {
    // A colour bitmap in memory keeps the four plane rows of a line together, so its lines are
    // four times bytes_per_line apart.
    const bool plane_rows = (op.flags & OPERAND_COLOUR) && !(op.flags & OPERAND_DEVICE);
    const uint16_t stride = uint16_t(plane_rows ? 4 * op.bytes_per_line : op.bytes_per_line);
    // These increments suit a pointer that has already passed the line's four plane rows. At 10
    // bytes a row, the line at 80 leaves it at 120: adding 0 reaches the next line, and adding -80
    // reaches the one before, at 40.
    if (op.flags & OPERAND_COLOUR_MEMORY)
        op.line_increment = bottom_to_top ? int16_t(-8 * op.bytes_per_line) : 0;
    else
        op.line_increment = bottom_to_top ? int16_t(-stride) : int16_t(stride);
    const uint16_t byte_x = uint16_t(uint16_t(x) >> 3);
    if (op.segment_index == 0 || op.lines_per_segment == 0)
        return {op.bits_selector, uint16_t(op.bits_offset + uint16_t(y) * stride + byte_x)};
    op.flags |= OPERAND_HUGE;
    const uint16_t segment = uint16_t(uint16_t(y) / op.lines_per_segment),
                   within = uint16_t(uint16_t(y) % op.lines_per_segment);
    const uint32_t line_start = uint32_t(op.bits_offset) + byte_x;
    // The offset that marks the segment's edge: its first line going up, one past its last line
    // going down.
    op.crossing = bottom_to_top ? line_start : line_start + uint32_t(op.lines_per_segment) * stride;
    return {uint16_t(op.bits_selector + segment * op.segment_index), uint16_t(line_start + within * stride)};
}

void vga_blt_horizontal(VgaBltPlan& plan, int16_t src_x, int16_t dest_x, int16_t x_ext) {
    const bool source = (plan.flags & BLT_SOURCE_USED) != 0;
    const unsigned d_first = unsigned(dest_x & 7), d_last = unsigned((dest_x + x_ext - 1) & 7);
    const unsigned s_first = unsigned(src_x & 7), s_last = unsigned((src_x + x_ext - 1) & 7);
    // When the source lies to the left, copying from the right reads overlapping pixels before
    // they are overwritten.
    plan.right_to_left = source && src_x < dest_x;
    if (!plan.right_to_left) {
        plan.shift = source ? uint8_t((s_first - d_first) & 7) : 0;
        plan.first_mask = VGA_LEFT_MASKS[d_first];
        plan.last_mask = VGA_RIGHT_MASKS[d_last];
        plan.combine = VGA_COMBINE_MASKS[plan.shift];
        // The first destination byte then needs bits from two source bytes. From 5 to 2, 8 pixels
        // lie in source bytes 0 and 1, so one is read ahead; 2 pixels lie in byte 0 alone and
        // there is no second one to read.
        if (source && s_first > d_first) {
            if (bytes_spanned(src_x, x_ext) > 1) plan.prime = true;
            else plan.one_source_byte = true;
        }
        // With d_last = 3 and shift 3, the last source bit needed is 6, still in the byte already
        // held, so no further fetch is made.
        plan.last_no_fetch = d_last + plan.shift <= 7;
    } else {
        plan.shift = uint8_t((s_last - d_last) & 7);
        plan.first_mask = VGA_RIGHT_MASKS[d_last];
        plan.last_mask = VGA_LEFT_MASKS[d_first];
        plan.combine = uint16_t(0x00FF << plan.shift);
        // The mirror of the case above: the source ends earlier in its byte than the destination,
        // and x_ext tells whether it reaches back into the byte before.
        if (s_last < d_last) {
            if (int(s_last) < x_ext - 1) plan.prime = true;
            else plan.one_source_byte = true;
        }
        plan.last_no_fetch = d_first + plan.shift >= 8;
    }
    const int16_t spanned = bytes_spanned(dest_x, x_ext);
    // Both edges fall in the same byte, so the masks are combined and the separate last step is
    // dropped.
    if (spanned == 1) {
        plan.first_mask &= plan.last_mask;
        plan.has_last = false;
    } else {
        plan.has_last = true;
    }
    plan.inner_count = uint16_t(std::max(spanned - 2, 0));
}

uint16_t PlanarDriver::BITBLT(x86::FarPtr lpDestDev, int16_t DestX, int16_t DestY, x86::FarPtr lpSrcDev,
                              int16_t SrcX, int16_t SrcY, int16_t xExt, int16_t yExt, uint32_t Rop3,
                              x86::FarPtr lpBrush, x86::FarPtr lpDrawMode) {
    x86::Memory& mem = kernel_.memory();
    StackFrame frame(stack_);
    if (!vga_check_stack_room(ENTRY_STACK).ok) return 0;
    const x86::FarPtr scratch{stack_.ss, stack_.sp};
    // The operation index is in bits 16 to 23, so SRCCOPY, 0x00CC0020, gives 0xCC. A value with
    // any higher bit set is refused.
    if (Rop3 >> 24) return 0;
    VgaBltPlan plan;
    plan.rop3 = uint8_t(Rop3 >> 16);
    const VgaRopEntry rop = vga_rop_entry(plan.rop3);
    VgaBltDevices dev;
    if (!vga_blt_get_devices(mem, lpDestDev, lpSrcDev, rop, lpDrawMode, dev)) return 0;
    plan.flags = dev.flags;
    plan.colour_word = dev.colour_word;
    const bool screen = (plan.flags & (BLT_DEST_SCREEN | BLT_SOURCE_SCREEN)) != 0;
    // Tested before the brush is prepared, so a refused call leaves the brush as it was.
    if (screen && !vga_screen_enabled()) return 0;
    if (plan.flags & BLT_PATTERN_USED) {
        const auto pattern = vga_blt_prepare_brush(mem, lpBrush, lpDrawMode, plan.flags, scratch);
        if (!pattern) return 0;
        plan.pattern_bytes = *pattern;
    }
    const bool source = (plan.flags & BLT_SOURCE_USED) != 0;
    // Without a source its corner follows the destination's, so the later steps work on defined,
    // matching coordinates.
    if (!source) {
        SrcX = DestX;
        SrcY = DestY;
    }
    // The source is clipped first and moves the destination corner, which is then clipped in turn.
    // An empty result returns 1, since having nothing to draw counts as done.
    if (source && !clip_to(dev.source, DestX, DestY, SrcX, SrcY, xExt, yExt)) return 1;
    // A memory destination is held to its own extent; the host clips on the screen.
    if (!(plan.flags & BLT_DEST_SCREEN) && !clip_to(dev.dest, SrcX, SrcY, DestX, DestY, xExt, yExt)) return 1;
    if (xExt <= 0 || yExt <= 0) return 1;

    const std::optional<Rect> exclusion =
        screen ? blt_exclusion(plan.flags, DestX, DestY, SrcX, SrcY, xExt, yExt, traits_.height) : std::nullopt;
    const bool excluded = exclusion.has_value();
    if (excluded) vga_cursor_exclude(exclusion->left, exclusion->top, exclusion->right, exclusion->bottom);
    // The registers are reset before the cursor is let back, so it is not drawn under the blit's
    // settings.
    auto done = [&](uint16_t result) {
        if (screen) vga_.vga_blt_reset_registers();
        if (excluded) vga_cursor_unexclude();
        return result;
    };
    vga_blt_horizontal(plan, SrcX, DestX, xExt);
    // Going upwards protects source lines that overlap a destination below them. On equal lines,
    // right_to_left does the same within the row.
    plan.bottom_to_top = source && SrcY < DestY;
    const int16_t last = int16_t(yExt - 1);
    const int16_t first_dest_y = plan.bottom_to_top ? int16_t(DestY + last) : DestY;
    const int16_t first_src_y = plan.bottom_to_top ? int16_t(SrcY + last) : SrcY;
    const int16_t dest_byte_x = plan.right_to_left ? int16_t(DestX + xExt - 1) : DestX;
    const int16_t src_byte_x = plan.right_to_left ? int16_t(SrcX + xExt - 1) : SrcX;
    VgaBltStart start{};
    if (source) start.source = vga_blt_compute_address(dev.source, src_byte_x, first_src_y, plan.bottom_to_top);
    start.dest = vga_blt_compute_address(dev.dest, dest_byte_x, first_dest_y, plan.bottom_to_top);
    start.lines = uint16_t(yExt);
    // Copied only now because vga_blt_compute_address also fills in the operands' line increment,
    // huge flag and crossing offset.
    plan.source = dev.source;
    plan.dest = dev.dest;
    plan.pattern_row = uint8_t(first_dest_y & 7);

    if ((plan.flags & BLT_DEST_SCREEN) &&
        vga_host_blt({lpDestDev, DestX, DestY, source ? lpSrcDev : x86::FarPtr{}, SrcX, SrcY, xExt, yExt, Rop3,
                      lpBrush, plan.colour_word}))
        return done(1);
    // The larger stack need is tested only once the program is really going to be built, so a blit
    // the host takes does not depend on it.
    if (!vga_check_stack_room(CODE_STACK).ok) {
        if (excluded) vga_cursor_unexclude();
        return 0;
    }
    plan.screen_compare = (plan.flags & BLT_SOURCE_SCREEN) && !(plan.flags & BLT_DEST_COLOUR);
    const VgaBltProgram program = vga_blt_compile(plan);
    // In this VGA read mode a read returns a 1 for each pixel that matches the compare colour.
    // Comparing all four planes with the background index turns colour pixels straight into
    // monochrome bits, with background as 1.
    if (plan.screen_compare) {
        vga_.set_gc(GC_COLOUR_COMPARE, uint8_t(plan.colour_word & 0x0F));
        vga_.set_gc(GC_COLOUR_DONT_CARE, 0x0F);
        vga_.set_mode(MODE_READ_COMPARE);
    }
    vga_blt_run(mem, vga_, program, start);
    return done(1);
}

} // namespace planar
