#include "display/planar/driver.h"
#include "display/planar/rop2.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>
#include <array>

namespace planar {

namespace {

constexpr uint16_t SCANLINES_STACK = 0x38;
constexpr uint8_t BK_OPAQUE = 2;

// What each ROP2 index allows: 40h it ignores P, 20h the graphics controller does it in one write, 10h it is
// a plain store, 01h a processor-side writer takes P inverted, 80h P is inverted before it goes to the latches.
constexpr uint8_t CLASS_IGNORES_P = 0x40, CLASS_ONE_WRITE = 0x20, CLASS_STORE = 0x10, CLASS_LATCH_INVERT = 0x80;
constexpr uint8_t ROP2_CLASS[16] = {0x70, 0x01, 0x20, 0xB1, 0x00, 0x60, 0x20, 0x00,
                                    0x20, 0x21, 0x70, 0x21, 0x30, 0x01, 0x20, 0x71};

// The operation a uniform pattern plane leaves: black, NOT D, D or white.
constexpr uint8_t reduced(uint8_t rop, bool pen) {
    constexpr uint8_t BY_CODE[4] = {ROP2_BLACK, ROP2_NOT, ROP2_NOP, ROP2_WHITE};
    return BY_CODE[rop >> (pen ? 2 : 0) & 3];
}

// A colour as a monochrome destination sees it: exact black or white by its monochrome bit.
uint8_t mono_reduced(uint8_t index_byte_value) { return index_byte((index_byte_value & INDEX_MONO_WHITE) ? 15 : 0); }

// The pattern of one scan line: a byte for each plane (for a monochrome destination plane 0 only), whether
// it is one colour, and the pixels the span may touch.
struct LinePattern {
    std::array<uint8_t, 4> planes{};
    bool solid = false;
    uint8_t colour = 0;  // of a solid pattern
    uint8_t mask = 0xFF;
};

// One byte's part of a span: the byte and its pixel mask.
struct SpanByte {
    int32_t byte;
    uint8_t mask;
};

// The bytes of pixels x1 to x2 - 1: partial bytes with their masks, whole ones with FFh.
template <class Put>
void for_each_span_byte(int32_t x1, int32_t x2, uint8_t transparency, Put&& put) {
    const int32_t first = x1 >> 3, last = (x2 - 1) >> 3;
    const uint8_t first_mask = uint8_t(0xFF >> (x1 & 7)), last_mask = uint8_t(0xFF << (7 - ((x2 - 1) & 7)));
    for (int32_t b = first; b <= last; ++b) {
        uint8_t mask = 0xFF;
        if (b == first) mask &= first_mask;
        if (b == last) mask &= last_mask;
        mask &= transparency;
        if (mask) put(SpanByte{b, mask}, mask != 0xFF || b == first || b == last);
    }
}

} // namespace

uint16_t PlanarDriver::DO_SCANLINES(x86::FarPtr lpDestDev, int16_t, int16_t count, x86::FarPtr lpPoints,
                                    x86::FarPtr lpPen, x86::FarPtr lpBrush, x86::FarPtr lpDrawMode, x86::FarPtr) {
    x86::Memory& mem = kernel_.memory();
    StackFrame frame(stack_);
    if (!vga_check_stack_room(SCANLINES_STACK).ok) return 0;
    std::optional<DrawTarget> target = draw_target(lpDestDev);
    if (!target) return 0;
    if (count < 2) return 1;
    const int16_t y = mem.read<win16::POINT>(lpPoints).y;
    // The spans, held to the destination.
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (int16_t i = 1; i < count; ++i) {
        const auto s = mem.read<win16::POINT>(lpPoints + uint16_t(4 * i));
        const int32_t x1 = std::max<int32_t>(s.x, target->extent.left), x2 = std::min<int32_t>(s.y, target->extent.right);
        if (x2 > x1) spans.emplace_back(x1, x2);
    }
    if (y < target->extent.top || y >= target->extent.bottom || spans.empty()) return 1;

    if (target->screen) vga_cursor_exclude(spans.front().first, y, int16_t(spans.back().second), y);
    auto done = [&](uint16_t result) {
        if (target->screen) {
            target->rest_registers();
            vga_cursor_unexclude();
        }
        return result;
    };
    const auto mode = mem.read<win16::DRAWMODE>(lpDrawMode);
    uint8_t rop = rop2_index(mode.Rop2);
    if (rop == ROP2_NOP) return done(1);
    bool transparent = mode.bkMode < BK_OPAQUE;
    const unsigned row = unsigned(y) & 7;
    LinePattern pat;
    if (lpBrush.is_null()) {
        const auto pen = mem.read<VgaPhysPen>(lpPen);
        if (pen.style == 5) return done(1);
        pat.solid = true;
        pat.colour = target->colour_of(pen.colour.index);
    } else {
        auto b = mem.read<VgaPhysBrush>(lpBrush);
        if (b.style == BRUSH_HOLLOW || b.style > 5) return done(1);
        if (b.style == BRUSH_MONO_PATTERN) {
            uint8_t text = uint8_t(mode.TextColor >> 24), background = uint8_t(mode.bkColor >> 24);
            if (target->mono()) text = mono_reduced(text), background = mono_reduced(background);
            if (text != b.text_colour || background != b.background_colour) {
                vga_brush_make_mono_pattern(b, text, background);
                mem.write(lpBrush, b);
            }
        }
        for (unsigned p = 0; p < 4; ++p) pat.planes[p] = b.planes[p][row];
        if (target->mono()) pat.planes[0] = b.style == BRUSH_MONO_PATTERN ? b.planes[3][row] : b.mono[row];
        if (!target->mono() && (b.accelerator & ACCEL_EXACT)) {
            pat.solid = true;
            pat.colour = uint8_t(b.accelerator & INDEX_MASK);
        }
        // A transparent hatch draws its hatch pixels only; a row that is all hatch is opaque.
        if (b.style == BRUSH_HATCHED && transparent) {
            pat.mask = uint8_t(~b.background_mask[row]);
            transparent = pat.mask != 0xFF;
        }
    }
    if (ROP2_CLASS[rop] & CLASS_IGNORES_P) pat = {{}, true, 0, pat.mask};
    if (pat.solid)
        for (unsigned p = 0; p < 4; ++p) pat.planes[p] = (pat.colour >> p & 1) ? 0xFF : 0x00;
    const bool opaque = !transparent;

    x86::Machine& m = m_;
    if (target->screen && pat.solid && (pat.colour == 0 || pat.colour == 15)) {
        rop = reduced(rop, pat.colour == 15);
        if (rop == ROP2_NOP) return done(1);
    }
    const uint8_t cls = ROP2_CLASS[rop];
    if (target->screen && pat.solid && (cls & CLASS_ONE_WRITE)) {
        // One write per byte: set/reset and the function do the operation on all planes.
        const Rop2Vga& r = ROP2_VGA[rop];
        vga_.set_gc(GC_SET_RESET, set_reset_colour(r, pat.colour));
        vga_.set_gc(GC_ENABLE_SET_RESET, 0x0F);
        vga_.set_gc(GC_DATA_ROTATE, r.function);
        vga_.set_gc(GC_BIT_MASK, 0xFF);
        const bool stores = (cls & CLASS_STORE) && opaque;
        for (auto [x1, x2] : spans)
            for_each_span_byte(x1, x2, pat.mask, [&](SpanByte b, bool edge) {
                const x86::FarPtr at = target->byte_at(b.byte, y, 0);
                m.ports().out8(GC_DATA, b.mask);
                if (edge || !stores) m.memory().read8(at);
                m.memory().write8(at, 0xFF);
            });
        return done(1);
    }
    if (target->screen && !pat.solid && (cls & CLASS_ONE_WRITE) && (cls & CLASS_STORE) && opaque) {
        // The pattern goes to the latches through the reserved byte; whole bytes come from the latches.
        const uint8_t invert = (cls & CLASS_LATCH_INVERT) ? 0xFF : 0x00;
        vga_.set_gc(GC_ENABLE_SET_RESET, 0);
        vga_.set_gc(GC_DATA_ROTATE, 0);
        vga_.set_gc(GC_BIT_MASK, 0xFF);
        for (unsigned p = 0; p < 4; ++p) {
            vga_.set_map_mask(uint8_t(1 << p));
            vga_.write_reserved(RSV_LATCH_COLOUR, uint8_t(pat.planes[p] ^ invert));
        }
        for (auto [x1, x2] : spans)
            for_each_span_byte(x1, x2, 0xFF, [&](SpanByte b, bool edge) {
                const x86::FarPtr at = target->byte_at(b.byte, y, 0);
                if (edge) {
                    m.ports().out8(GC_DATA, b.mask);
                    for (unsigned p = 0; p < 4; ++p) {
                        vga_.set_map_mask(uint8_t(1 << p));
                        m.memory().read8(at);
                        m.memory().write8(at, uint8_t(pat.planes[p] ^ invert));
                    }
                    return;
                }
                vga_.set_map_mask(0x0F);
                m.ports().out8(GC_DATA, 0x00);
                vga_.read_reserved(RSV_LATCH_COLOUR);
                m.memory().write8(at, 0xFF);
            });
        return done(1);
    }
    // Plane by plane, by the processor.
    if (target->screen) {
        vga_.set_gc(GC_ENABLE_SET_RESET, 0);
        vga_.set_gc(GC_DATA_ROTATE, 0);
        vga_.set_gc(GC_BIT_MASK, 0xFF);
    }
    for (unsigned p = 0; p < target->planes(); ++p) {
        if (target->screen) {
            vga_.set_map_mask(uint8_t(1 << p));
            vga_.set_gc(GC_READ_MAP, uint8_t(p));
            vga_.set_gc(GC_BIT_MASK, 0xFF);
        }
        for (auto [x1, x2] : spans)
            for_each_span_byte(x1, x2, pat.mask, [&](SpanByte b, bool) {
                const x86::FarPtr at = target->byte_at(b.byte, y, p);
                const uint8_t d = m.memory().read8(at);
                const uint8_t result = uint8_t(rop2_apply(rop, pat.planes[p], d));
                m.memory().write8(at, uint8_t((d & ~b.mask) | (result & b.mask)));
            });
    }
    if (target->screen) vga_.set_gc(GC_READ_MAP, 0);
    return done(1);
}

} // namespace planar
