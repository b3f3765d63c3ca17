/*
 * Hands a border to the host: the rectangle, thicknesses and clip go over the port link as one
 * parameter block, the brush as a pattern block, and one operation byte then starts the drawing.
 * The result is 1 once that byte is sent and 0 when the request is declined, which happens before
 * the cursor or the link is touched. Only pattern operations aimed at the screen are taken.
 */
#include "display/planar/driver.h"
#include "display/planar/host_link.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_records.h"

#include <array>

namespace planar {

namespace {

// The indexes follow from pattern 0xF0 and screen 0xAA: their XOR is 0x5A, their OR 0xFA, their
// AND 0xA0, and 0xA5 is the complement of 0x5A.
std::optional<VgaRopClass> border_class(uint8_t rop3) {
    switch (rop3) {
    case 0xF0: return VgaRopClass::COPY;
    case 0x5A: return VgaRopClass::XOR;
    case 0xFA: return VgaRopClass::OR;
    case 0xA0: return VgaRopClass::AND;
    case 0xA5: return VgaRopClass::XNOR;
    default: return std::nullopt;
    }
}

} // namespace

// The host draws the border. A null or hollow brush is left to GDI, so that no unset pattern bytes go out;
// a monochrome-pattern brush takes the draw mode's colours first, as in a blit.
uint16_t PlanarDriver::FASTBORDER(x86::FarPtr lpRect, int16_t hThickness, int16_t vThickness, uint32_t Rop3,
                                  x86::FarPtr lpDestDev, x86::FarPtr lpBrush, x86::FarPtr lpDrawMode,
                                  x86::FarPtr lpClipRect) {
    x86::Memory& mem = kernel_.memory();
    const std::optional<VgaRopClass> cls = border_class(uint8_t(Rop3 >> 16));
    if (!cls || lpDestDev.is_null() || mem.read16(lpDestDev) == 0 || !vga_screen_enabled()) return 0;
    if (lpBrush.is_null()) return 0;
    auto brush = mem.read<VgaPhysBrush>(lpBrush);
    if (brush.style == BRUSH_HOLLOW) return 0;
    if (brush.style == BRUSH_MONO_PATTERN && !lpDrawMode.is_null()) {
        const auto dm = mem.read<win16::DRAWMODE>(lpDrawMode);
        const uint8_t text = uint8_t(dm.TextColor >> 24), background = uint8_t(dm.bkColor >> 24);
        if (text != brush.text_colour || background != brush.background_colour) {
            vga_brush_make_mono_pattern(brush, text, background);
            // Written back because vga_host_brush_pattern below reads the pattern through lpBrush,
            // not from this copy.
            mem.write(lpBrush, brush);
        }
    }
    const auto rect = mem.read<win16::RECT>(lpRect);
    const auto clip = mem.read<win16::RECT>(lpClipRect);
    // Right and bottom are exclusive: left 10 and right 20 cover pixels 10 to 19.
    vga_cursor_exclude(rect.left, rect.top, int16_t(rect.right - 1), int16_t(rect.bottom - 1));
    const std::array<uint16_t, BORDER_PARAM_WORDS> block{
        uint16_t(*cls),          uint16_t(rect.left),  uint16_t(rect.top),   uint16_t(rect.right),
        uint16_t(rect.bottom),   uint16_t(hThickness), uint16_t(vThickness), uint16_t(clip.left),
        uint16_t(clip.top),      uint16_t(clip.right), uint16_t(clip.bottom)};
    // Both blocks must be in place before the operation byte, which draws with the latest ones.
    link_.write_block(PORTLINK_PARAMS, block);
    link_.write_block(PORTLINK_PATTERN, vga_host_brush_pattern(mem, lpBrush));
    link_.write_byte(PORTLINK_FAST_BORDER);
    vga_cursor_unexclude();
    return 1;
}

} // namespace planar
