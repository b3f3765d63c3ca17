/*
 * Draws polylines in two stages: each segment is turned into a list of clipped pixels marked as
 * pattern or gap, and the list is then plotted on the destination. vga_line_segment does the
 * geometry in 64-bit integers and touches no device state. DO_POLYLINES sets up the target, hides
 * the cursor on the screen, and carries one style position through the segments so that a dashed
 * pattern runs on around corners.
 */
#include "display/planar/lines.h"

#include "display/planar/draw_target.h"
#include "display/planar/driver.h"
#include "display/planar/rop2.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>

namespace planar {

namespace {

constexpr uint16_t POLYLINE_STACK = 138;
constexpr uint8_t BK_OPAQUE = 2;

// Rounds toward minus infinity, where plain division rounds toward zero: -1 over 4 gives -1. `b`
// must be positive.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

} // namespace

std::vector<LinePixel> vga_line_segment(int16_t x0, int16_t y0, int16_t x1, int16_t y1, const VgaRect& clip,
                                        PenMasks masks, uint16_t& style) {
    // Ordered by x; a segment drawn from its end point draws that end and leaves out its start.
    const bool backward = x0 > x1;
    // From here on, offset 0 is the left end point `a`, and the segment is described by a major
    // axis of length M and a minor one of length m, with m <= M.
    const int64_t ax = backward ? x1 : x0, ay = backward ? y1 : y0;
    const int64_t bx = backward ? x0 : x1, by = backward ? y0 : y1;
    const int64_t dx = bx - ax, dy = by >= ay ? by - ay : ay - by;
    const bool y_decreasing = by < ay, y_major = dy > dx;
    const int64_t M = y_major ? dy : dx, m = y_major ? dx : dy;
    const int64_t t = y_decreasing ? 1 : 0;
    // The style position counts mask bits in 1/256ths. 0x40 spends 4 pixels on each mask bit, and
    // 0x55 about 3 when dy / dx is above 64/85.
    const uint16_t step = 85 * dy <= 64 * dx ? 0x40 : 0x55;

    const uint16_t position = style;
    // Advanced before the early returns, so a segment that is clipped away still moves the pattern
    // on for the next one.
    style = uint16_t(position + step * M);
    // A backward segment starts from the complement of the end position. With a constant step,
    // complementing turns mask bit k into 7 - k, and the reversed mask undoes that, so each pixel
    // gets the same pattern bit as if drawn forward.
    const uint16_t start = backward ? uint16_t(~style) : position;
    const uint8_t mask = backward ? masks.backward : masks.forward;
    if (M == 0 || clip.empty()) return {};

    // The clip rectangle as offsets from the start point in the segment's direction: the major range
    // inclusive, the minor range [lower, upper).
    int64_t major_lo, major_hi, lower, upper;
    // When y decreases, offset i lies in row ay - i, so the bounds swap: ay = 10 with rows 2 to 7
    // visible gives offsets 3 to 8.
    const int64_t rows_lo = y_decreasing ? ay - (clip.bottom - 1) : clip.top - ay;
    const int64_t rows_hi = y_decreasing ? ay - clip.top : clip.bottom - 1 - ay;
    if (y_major) {
        major_lo = rows_lo, major_hi = rows_hi;
        lower = clip.left - ax, upper = clip.right - ax;
    } else {
        major_lo = clip.left - ax, major_hi = clip.right - 1 - ax;
        lower = rows_lo, upper = rows_hi + 1;
    }
    // Leaves out the segment's end point: that is offset M going forward, but offset 0 when the
    // ends were swapped.
    int64_t first = std::max<int64_t>(backward ? 1 : 0, major_lo);
    int64_t last = std::min<int64_t>(backward ? M : M - 1, major_hi);
    const int64_t half = (M + t + 1) / 2;
    // The minor offset stays within 0 to m. These exits also guarantee that m is at least 1
    // wherever it divides below.
    if (lower > m || upper <= 0) return {};
    // Solves minor(i) >= lower for the first i, and in the next line minor(i) < upper for the
    // last. With M = 8, m = 3, t = 0 and lower = 1, half is 4 and first is 4 / 3 + 1 = 2; minor(1)
    // is 0 and minor(2) is 1.
    if (lower >= 1) first = std::max(first, floor_div(lower * M - half, m) + 1);
    if (upper <= m) last = std::min(last, floor_div(upper * M - half, m));
    if (first > last) return {};

    // Rounds i * m / M to the nearest integer. An exact half goes down when t is 0 and up when t
    // is 1, so x-major lines choose the smaller y on a tie in both directions. The clip solution
    // above depends on this rounding, so the two must change together.
    auto minor = [&](int64_t i) { return (2 * i * m + M - 1 + t) / (2 * M); };
    // Steep x-major segments move the pattern on their diagonal steps only.
    const bool steep_x_major = !y_major && step == 0x55;
    std::vector<LinePixel> pixels;
    pixels.reserve(size_t(last - first + 1));
    uint16_t at = uint16_t(start + first * step);
    for (int64_t i = first; i <= last; ++i) {
        const int64_t n = minor(i);
        const int64_t major = y_decreasing && y_major ? -i : i, side = y_decreasing && !y_major ? -n : n;
        const bool on = (mask >> (7 - (at >> 8 & 7)) & 1) != 0;
        pixels.push_back(y_major ? LinePixel{int32_t(ax + side), int32_t(ay + major), on}
                                 : LinePixel{int32_t(ax + major), int32_t(ay + side), on});
        if (!steep_x_major) at = uint16_t(at + step);
        else if (i < last && minor(i + 1) != n) at = uint16_t(at + 0x55);
    }
    return pixels;
}

uint16_t PlanarDriver::DO_POLYLINES(x86::FarPtr lpDestDev, int16_t, int16_t count, x86::FarPtr lpPoints,
                                    x86::FarPtr lpPen, x86::FarPtr, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect) {
    x86::Memory& mem = kernel_.memory();
    StackFrame frame(stack_);
    if (!vga_check_stack_room(POLYLINE_STACK).ok) return 0;
    std::optional<DrawTarget> target = draw_target(lpDestDev);
    if (!target) return 0;
    // Lines clip to the destination, and to the clip rectangle when there is one.
    VgaRect clip = target->extent;
    if (!lpClipRect.is_null()) clip = vga_intersect_rect(clip, mem.read<VgaRect>(lpClipRect));
    if (target->screen) {
        if (lpClipRect.is_null()) vga_cursor_exclude(0, 0, int16_t(clip.right - 1), int16_t(clip.bottom - 1));
        else {
            const VgaRect r = mem.read<VgaRect>(lpClipRect);
            vga_cursor_exclude(r.left, r.top, r.right, r.bottom);
        }
    }
    // Every return from here on goes through this, so that a screen target gets its registers put
    // back and the cursor exclusion ended.
    auto done = [&](uint16_t result) {
        if (target->screen) {
            target->rest_registers();
            vga_cursor_unexclude();
        }
        return result;
    };
    const auto pen = mem.read<VgaPhysPen>(lpPen);
    // Checked before PEN_MASKS is indexed, which has entries for styles 0 to 4 only. A null pen
    // succeeds without drawing.
    if (pen.style > PEN_NULL) return done(0);
    if (pen.style == PEN_NULL) return done(1);

    const auto mode = mem.read<win16::DRAWMODE>(lpDrawMode);
    const uint8_t rop = rop2_index(mode.Rop2);
    const bool opaque_gaps = pen.style != 0 && mode.bkMode == BK_OPAQUE;
    const uint8_t colour = target->colour_of(pen.colour.index);
    // The colour index is the top byte of the physical background colour.
    const uint8_t background = target->colour_of(uint8_t(mode.bkColor >> 24));
    const PenMasks masks = PEN_MASKS[pen.style];
    target->begin(rop, colour);
    // Starts at zero for each call and is shared by all its segments. With fewer than two points
    // the loop does not run and the call still succeeds.
    uint16_t style = 0;
    for (int16_t i = 1; i < count; ++i) {
        const auto a = mem.read<win16::POINT>(lpPoints + uint16_t(4 * (i - 1)));
        const auto b = mem.read<win16::POINT>(lpPoints + uint16_t(4 * i));
        const std::vector<LinePixel> pixels = vga_line_segment(a.x, a.y, b.x, b.y, clip, masks, style);
        if (pixels.empty()) continue;
        auto draw = [&](uint8_t with, bool on) {
            target->draw(rop, with, [&](auto&& put) {
                for (const LinePixel& p : pixels)
                    if (p.on == on) put(p.x, p.y, uint8_t(0x80 >> (p.x & 7)));
            });
        };
        draw(colour, true);
        if (opaque_gaps) {
            // Gaps are a second pass over the same pixels in the background colour. The target is
            // then set up for the pen again, as the next segment's first pass expects.
            target->begin(rop, background);
            draw(background, false);
            target->begin(rop, colour);
        }
    }
    return done(1);
}

} // namespace planar
