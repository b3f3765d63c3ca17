/*
 * Draws horizontal spans and polylines, as host packets when the destination is the screen and
 * directly into memory when it is a bitmap. SCANLINES settles the pen or brush first, then batches
 * the spans or passes them through the raster engine's row loop. POLYLINES clips its segments,
 * then stages them for the host or gives them to MemoryLines, which cuts them into runs along the
 * longer axis. The row loop selected in the raster engine is shared state, so selection has to
 * come before the rows are combined.
 */
#include "display/card/lines.h"

#include "display/card/driver.h"
#include "display/card/host_commands.h"
#include "display/card/inactive_results.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>

namespace card {

namespace {

constexpr uint16_t DEVICE_WIDTH = 2, DEVICE_HEIGHT = 4, DEVICE_BITS_PIXEL = 9;
constexpr uint16_t SPANS_PER_PACKET = 200, SEGMENTS_PER_PACKET = 100;
constexpr uint16_t SCANLINES_HEADER = 8, POLYLINE_HEADER = 16, SEGMENT_BYTES = 8;
constexpr uint16_t SCANLINES_COLOUR = 0x0001, POLYLINE_TRANSPARENT = 0x0008;
constexpr uint16_t SOLID_STYLE = 0xFFFF;

// b2 + (b1 - b2) * (at - a2) / (a1 - a2): the b of the line's point at a. The product is formed wide
// enough for any pair of 16-bit coordinates; the division truncates towards zero.
int16_t interpolate(int16_t a1, int16_t b1, int16_t a2, int16_t b2, int16_t at) {
    // a1 and a2 must differ. On the line from (0, 0) to (10, 5), the b at 4 is 5 + (-5 * -6) / -10
    // = 2.
    int64_t product = int64_t(b1 - b2) * (at - a2);
    return int16_t(b2 + product / (a1 - a2));
}

// Equal arguments would step down by one; line_clip calls this just for an axis whose ends differ.
int16_t step_towards(int16_t from, int16_t to) { return int16_t(from + (to > from ? 1 : -1)); }

struct DeviceKind {
    bool screen, mono;
};
DeviceKind device_kind(const x86::Memory& m, x86::FarPtr device) {
    if (m.read16(device) != 0) return {true, false};
    return {false, m.read8(device + DEVICE_BITS_PIXEL) == 1};
}

} // namespace

// Clips a to low..high, both inclusive, and moves b along the line; the caller picks the axis by
// the order of the arguments. The ends may come back exchanged. With low <= high, a1 is below a2
// whenever interpolate divides.
bool line_clip_axis(int16_t& a1, int16_t& b1, int16_t& a2, int16_t& b2, int16_t low, int16_t high) {
    if (a1 >= a2) {
        std::swap(a1, a2);
        std::swap(b1, b2);
    }
    if (a2 < low || a1 > high) return false;
    if (a1 < low) {
        b1 = interpolate(a1, b1, a2, b2, low);
        a1 = low;
    }
    if (a2 > high) {
        b2 = interpolate(a1, b1, a2, b2, high);
        a2 = high;
    }
    return true;
}

// Removes the segment's end point before clipping, so the joint of two segments is drawn once, by
// the one that starts there; an XOR pen drawing it twice would erase it. A segment of zero length
// yields nothing.
std::optional<Segment> line_clip(Segment s, const ClipBounds& b) {
    // An empty clip would otherwise let the interpolation place points outside it.
    if (b.left > b.right || b.top > b.bottom) return std::nullopt;
    int32_t adx = std::abs(s.x1 - s.x2), ady = std::abs(s.y1 - s.y2);
    if (adx == 0 && ady == 0) return std::nullopt;
    // The end moves back along the longer axis, or along both on an exact diagonal: (0, 0) to (10,
    // 4) now ends at (9, 4), and (0, 0) to (5, 5) at (4, 4).
    if (adx >= ady) s.x2 = step_towards(s.x2, s.x1);
    if (ady >= adx) s.y2 = step_towards(s.y2, s.y1);
    if (!line_clip_axis(s.y1, s.x1, s.y2, s.x2, b.top, b.bottom)) return std::nullopt;
    // New y values lie between two ends already inside top and bottom, so this pass cannot push y
    // out again.
    if (!line_clip_axis(s.x1, s.y1, s.x2, s.y2, b.left, b.right)) return std::nullopt;
    return s;
}

// Inside the mask the result is (d AND b) XOR a: b = 0 stores a, b all ones XORs it. With d = ABh,
// mask 0Fh, a = 55h and b = 0 the byte becomes A5h.
void line_write_pixel(x86::Memory& m, x86::FarPtr at, uint32_t mask, std::pair<uint32_t, uint32_t> pair, bool mono) {
    uint32_t bytes = mono || (mask >> 8) == 0 ? 1 : (mask >> 16) == 0 ? 2 : 4;
    std::span<uint8_t> d = m.span(at, bytes);
    auto [a, b] = pair;
    for (uint32_t i = 0; i < bytes; ++i) {
        uint8_t mi = uint8_t(mask >> (8 * i)), ai = uint8_t(a >> (8 * i)), bi = uint8_t(b >> (8 * i));
        d[i] = uint8_t((d[i] & (bi | ~mi)) ^ (ai & mi));
    }
}

MemoryLines::MemoryLines(x86::Memory& m, RasterEngine& raster, const BitmapInfo& bm, OpCode code, uint32_t pen,
                         uint32_t background, uint16_t style_mask, bool opaque)
    : m_(m), raster_(raster), bm_(bm), mono_(bm.mono()), bpp_(mono_ ? 1 : raster.format().bpp),
      first_mask_(mono_ ? 0x80 : raster.format().first_pixel_mask), styled_(style_mask != SOLID_STYLE),
      style_(style_mask) {
    // a = 0 with b all ones leaves the destination unchanged, which is how the gaps of a
    // transparent styled line are skipped.
    background_pair_ = {0, 0xFFFFFFFFu};
    if (styled_ && opaque) background_pair_ = raster_.select_pen_combine(code, background);
    // The pen's selection comes last: its row loop is the one the solid runs use.
    pen_pair_ = raster_.select_pen_combine(code, pen);
}

// Colour offsets address whole dwords: x = 5 at 8 bits per pixel is bit 40, so offset 4, bit 8.
MemoryLines::Position MemoryLines::position(uint16_t x) const {
    if (mono_) return {uint16_t(x / 8), uint8_t(x % 8)};
    uint32_t bit = uint32_t(x) * bpp_;
    return {uint16_t(bit / 32 * 4), uint8_t(bit % 32)};
}

void MemoryLines::step_right(Position& p) const {
    // Restarting at bit 0 relies on the pixel size dividing 32, so that no pixel crosses a dword.
    p.bit = uint8_t(p.bit + bpp_);
    if (p.bit >= (mono_ ? 8 : 32)) {
        p.bit = 0;
        p.offset = uint16_t(p.offset + (mono_ ? 1 : 4));
    }
}

// The leftmost mono pixel is the byte's top bit, so its mask moves down; colour pixels fill the
// dword from the low end, so theirs moves up.
uint32_t MemoryLines::mask(const Position& p) const { return mono_ ? first_mask_ >> p.bit : first_mask_ << p.bit; }

// Goes from left to right; a rising line reverses the scan walker instead of exchanging the ends
// again. The segment must already be clipped to the bitmap, as the coordinates are not checked
// here.
void MemoryLines::draw(Segment s) {
    if (s.x1 > s.x2) s = {s.x2, s.y2, s.x1, s.y1};
    uint32_t dx = uint32_t(s.x2 - s.x1);
    int32_t dy = s.y2 - s.y1;
    bool upwards = dy < 0;
    if (upwards) dy = -dy;
    bool y_major = dx <= uint32_t(dy);
    uint32_t n = (y_major ? uint32_t(dy) : dx) + 1, minor = (y_major ? dx : uint32_t(dy)) + 1;

    ScanWalker scan = raster_.scan_address(bm_, uint16_t(s.y1));
    if (upwards) RasterEngine::reverse_scan_direction(scan);
    uint16_t x = uint16_t(s.x1);
    Position p = position(x);
    auto draw_run = [&](uint32_t run) {
        if (styled_)
            run_styled(scan, p, run, y_major);
        else if (y_major)
            line_vrun(scan, p, run);
        else
            run_x_solid(scan, x, run);
    };
    // e spreads the n pixels over the minor steps, starting at half of minor to balance the end
    // runs: (0, 0) to (6, 2) has n = 7 and minor = 3, so e starts at 1 and the runs are 2, 3 and 2
    // pixels long.
    uint32_t e = minor >> 1, run = 0;
    for (uint32_t i = 0; i < n; ++i) {
        ++run;
        e += minor;
        if (e >= n) {
            e -= n;
            draw_run(run);
            run = 0;
        }
    }
    if (run != 0) draw_run(run);
}

// An x-major solid run: the run's pixels as one span through the pen's row loop, then the next scan.
void MemoryLines::run_x_solid(ScanWalker& scan, uint16_t& x, uint32_t run) {
    ScanWalker row = scan;
    uint16_t last = uint16_t(x + run - 1);
    if (mono_)
        raster_.mono_span_masks(x, last, row);
    else
        raster_.colour_span_masks(x, last, row);
    raster_.destination = row;
    // Uses the loop the constructor selected for the pen, so nothing may select another one while
    // lines are being drawn.
    raster_.combine_row(nullptr);
    x = uint16_t(x + run);
    scan.step();
}

// A y-major solid run: one pixel on each of run scans, then one pixel to the right.
void MemoryLines::line_vrun(ScanWalker& scan, Position& p, uint32_t run) {
    uint32_t m = mask(p);
    for (uint32_t i = 0; i < run; ++i) {
        line_write_pixel(m_, scan.pointer + p.offset, m, pen_pair_, mono_);
        scan.step();
    }
    step_right(p);
}

// Pixels inside a run advance along the longer axis; the one step along the shorter axis comes
// after the run.
void MemoryLines::run_styled(ScanWalker& scan, Position& p, uint32_t run, bool y_major) {
    for (uint32_t i = 0; i < run; ++i) {
        line_styled_pixel(scan, p);
        if (y_major)
            scan.step();
        else
            step_right(p);
    }
    if (y_major)
        step_right(p);
    else
        scan.step();
}

// The style word turns left by one before each pixel; the bit leaving the top picks the pen (1) or the gap.
void MemoryLines::line_styled_pixel(const ScanWalker& scan, const Position& p) {
    // The pattern repeats after sixteen pixels: F000h gives four pen pixels, then twelve gaps.
    bool on = (style_ & 0x8000) != 0;
    style_ = uint16_t(style_ << 1 | (on ? 1 : 0));
    line_write_pixel(m_, scan.pointer + p.offset, mask(p), on ? pen_pair_ : background_pair_, mono_);
}

// The first point supplies y; the other count - 1 entries are pairs of x start and exclusive x
// end. A brush takes precedence over the pen. The result is 1 on every path, whether or not
// something was drawn.
uint16_t CardDriver::SCANLINES(x86::FarPtr lpDestDev, x86::FarPtr lpPoints, int16_t count, x86::FarPtr lpPPen,
                               x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode, x86::FarPtr) {
    x86::Memory& mem = kernel_.memory();
    if (lpDestDev.is_null() || lpDrawMode.is_null()) return 1;
    auto dm = mem.read<win16::DRAWMODE>(lpDrawMode);
    std::optional<OpCode> code = rop2_to_op_code(dm.Rop2);
    if (!code || count - 1 <= 0) return 1;
    const uint16_t y = mem.read16(lpPoints + 2), spans = uint16_t(count - 1);
    const bool with_brush = !lpPBrush.is_null();
    uint8_t pixel_mask = 0xFF;
    PhysPen pen{};
    if (with_brush) {
        PhysBrush b = read_phys_brush(mem, lpPBrush, format());
        if (b.flags & BRUSH_HOLLOW) return 1;
        // The hatch row repeats every eight scans. In opaque mode the mask becomes FFh, so the
        // gaps are painted too.
        if (b.flags & BRUSH_HATCHED)
            pixel_mask = uint8_t(b.hatch_mask[y % 8] | (dm.bkMode == win16::OPAQUE ? 0xFF : 0));
    } else {
        if (lpPPen.is_null()) return 1;
        pen = mem.read<PhysPen>(lpPPen);
        if (pen.style_mask == 0) return 1;
    }
    DeviceKind kind = device_kind(mem, lpDestDev);
    if (kind.screen) {
        if (screen_inactive()) return uint16_t(inactive_result(ScreenEntry::SCANLINES));
        // Stays set while the shared packet is filled and sent, so a return added inside the loop
        // would have to clear it.
        link_.link_busy = 1;
        HostPacket& p = link_.packet;
        for (uint16_t done = 0; done < spans;) {
            uint16_t n = std::min<uint16_t>(SPANS_PER_PACKET, uint16_t(spans - done));
            p.header[0] = *code;
            p.header[1] = pixel_mask;
            put16(p.header, 2, 0);
            put16(p.header, 4, n);
            put16(p.header, 6, y);
            p.out_header = SCANLINES_HEADER;
            p.later_batch = done > 0;
            if (with_brush) {
                raster_.append_brush(p, translation_, lpPBrush, dm.TextColor, dm.bkColor);
            } else {
                put32(p.header, SCANLINES_HEADER, translate_colour(format().routines.replicate(pen.colour)));
                p.header[2] |= SCANLINES_COLOUR;
                p.out_header = SCANLINES_HEADER + 4;
            }
            // The spans go out straight from the caller's array, past the first point: of 450
            // spans the third packet carries 50 and starts at entry 401, byte 1604.
            p.data = lpPoints + uint16_t(4 * (1 + done));
            p.out_data = uint16_t(4 * n);
            link_.host_call_send_data(HOSTCMD_SCANLINES);
            done = uint16_t(done + n);
        }
        link_.link_busy = 0;
        return 1;
    }
    BitmapInfo bm = bitmap_info(mem, lpDestDev);
    // Spans are kept inside the bitmap: GDI clips them, but nothing here may write outside it.
    if (y >= bm.height) return 1;
    if (kind.mono) {
        if (with_brush) {
            raster_.setup_mono_pattern(lpPBrush, y, dm.TextColor, dm.bkColor);
            raster_.select_hatch_combine_mono(*code, pixel_mask);
        } else {
            raster_.select_pen_combine(*code, format().routines.physical_to_mono(pen.colour));
        }
    } else {
        if (with_brush) {
            raster_.setup_colour_pattern(lpPBrush, y, dm.TextColor, dm.bkColor);
            raster_.select_hatch_combine_colour(*code, pixel_mask);
        } else {
            raster_.select_pen_combine(*code, format().routines.replicate(pen.colour));
        }
    }
    const ScanWalker scan = raster_.scan_address(bm, y);
    for (uint16_t i = 1; i <= spans; ++i) {
        x86::FarPtr at = lpPoints + uint16_t(4 * i);
        // The end is cut to the bitmap's width: 10 to 20 in a bitmap 16 wide draws pixels 10 to
        // 15. A span starting at or past the width becomes empty and is skipped.
        uint16_t x1 = mem.read16(at), x2 = std::min(mem.read16(at + 2), bm.width);
        if (x2 <= x1) continue;
        ScanWalker row = scan;
        if (kind.mono)
            raster_.mono_span_masks(x1, uint16_t(x2 - 1), row);
        else
            raster_.colour_span_masks(x1, uint16_t(x2 - 1), row);
        raster_.destination = row;
        raster_.combine_row(nullptr);
    }
    return 1;
}

uint16_t CardDriver::POLYLINES(x86::FarPtr lpDestDev, x86::FarPtr lpPoints, int16_t count, x86::FarPtr lpPPen,
                               x86::FarPtr, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect) {
    x86::Memory& mem = kernel_.memory();
    if (lpDestDev.is_null() || lpDrawMode.is_null() || lpPPen.is_null()) return 1;
    DeviceKind kind = device_kind(mem, lpDestDev);
    if (kind.screen && screen_inactive()) return uint16_t(inactive_result(ScreenEntry::POLYLINES));
    int32_t width = mem.read16(lpDestDev + DEVICE_WIDTH), height = mem.read16(lpDestDev + DEVICE_HEIGHT);
    ClipBounds bounds{0, 0, int16_t(width - 1), int16_t(height - 1)};
    if (!lpClipRect.is_null()) {
        auto edge = [&](uint16_t at) { return int16_t(mem.read16(lpClipRect + at)); };
        // Right and bottom are exclusive in the rectangle but inclusive in the bounds: right 100
        // on a device 640 wide gives 99. A rectangle wholly outside the device gives empty bounds,
        // which line_clip rejects.
        bounds = {std::max<int16_t>(edge(0), 0), std::max<int16_t>(edge(2), 0),
                  int16_t(std::min<int32_t>(edge(4), width) - 1), int16_t(std::min<int32_t>(edge(6), height) - 1)};
    }
    auto dm = mem.read<win16::DRAWMODE>(lpDrawMode);
    std::optional<OpCode> code = rop2_to_op_code(dm.Rop2);
    PhysPen pen = mem.read<PhysPen>(lpPPen);
    if (count - 1 <= 0 || pen.style_mask == 0 || !code) return 1;
    const bool opaque = dm.bkMode == win16::OPAQUE;
    auto point = [&](int i) {
        x86::FarPtr at = lpPoints + uint16_t(4 * i);
        return std::pair{int16_t(mem.read16(at)), int16_t(mem.read16(at + 2))};
    };
    auto segment = [&](int i) {
        auto [x1, y1] = point(i);
        auto [x2, y2] = point(i + 1);
        return Segment{x1, y1, x2, y2};
    };
    if (kind.screen) {
        link_.link_busy = 1;
        HostPacket& p = link_.packet;
        uint16_t staged = 0;
        bool sent = false;
        // Rebuilds the whole header for each batch and resets staged, so the next batch fills the
        // staging buffer from its start.
        auto send = [&] {
            put16(p.header, 0, *code);
            put16(p.header, 2, opaque ? 0 : POLYLINE_TRANSPARENT);
            put16(p.header, 4, staged);
            put16(p.header, 6, pen.style_mask);
            put32(p.header, 8, translate_colour(format().routines.replicate(pen.colour)));
            put32(p.header, 12, translate_colour(format().routines.replicate(dm.bkColor)));
            p.out_header = POLYLINE_HEADER;
            p.data = staging_buffer();
            p.out_data = uint16_t(SEGMENT_BYTES * staged);
            link_.host_call_send_data(HOSTCMD_POLYLINE);
            staged = 0;
            sent = true;
        };
        for (int i = 0; i + 1 < count; ++i) {
            std::optional<Segment> s = line_clip(segment(i), bounds);
            if (!s) continue;
            x86::FarPtr at = staging_buffer() + uint16_t(SEGMENT_BYTES * staged);
            for (int k = 0; k < 4; ++k)
                mem.write16(at + uint16_t(2 * k), uint16_t(std::array{s->x1, s->y1, s->x2, s->y2}[size_t(k)]));
            if (++staged == SEGMENTS_PER_PACKET) send();
        }
        if (staged != 0) send();
        // Skipped when clipping left nothing to send.
        if (sent) link_.polylines_done();
        link_.link_busy = 0;
        return 1;
    }
    auto colour = [&](PhysColour c) {
        return kind.mono ? format().routines.physical_to_mono(c) : format().routines.replicate(c);
    };
    // One object serves the whole polyline, so the style pattern runs on through the joints
    // instead of restarting.
    MemoryLines lines(mem, raster_, bitmap_info(mem, lpDestDev), *code, colour(pen.colour), colour(dm.bkColor),
                      pen.style_mask, opaque);
    for (int i = 0; i + 1 < count; ++i)
        if (std::optional<Segment> s = line_clip(segment(i), bounds)) lines.draw(*s);
    return 1;
}

} // namespace card
