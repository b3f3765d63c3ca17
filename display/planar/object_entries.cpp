#include "display/planar/driver.h"
#include "display/planar/phys_objects.h"
#include "platform/win16/gdi_records.h"

#include <cstring>

namespace planar {

namespace {

constexpr uint16_t BITMAP_PLANES = 8;
constexpr uint32_t PEN_SIZE = sizeof(VgaPhysPen), BRUSH_SIZE = sizeof(VgaPhysBrush);

uint32_t rgb_of(const VgaPhysColour& c) { return uint32_t(c.red) | uint32_t(c.green) << 8 | uint32_t(c.blue) << 16; }

} // namespace

// With lpPhysBits the logical colour is matched and its physical colour stored there; without, dwColorIn is
// a physical colour already. A monochrome device sees only black and white.
uint32_t PlanarDriver::COLORINFO(x86::FarPtr lpDestDev, uint32_t dwColorIn, x86::FarPtr lpPhysBits) {
    x86::Memory& mem = kernel_.memory();
    VgaPhysColour c;
    if (!lpPhysBits.is_null()) {
        c = vga_rgb_to_physical(uint8_t(dwColorIn), uint8_t(dwColorIn >> 8), uint8_t(dwColorIn >> 16)).colour;
        mem.write(lpPhysBits, c);
    } else {
        std::memcpy(&c, &dwColorIn, sizeof c);
    }
    if (mem.read8(lpDestDev + BITMAP_PLANES) == 4) return rgb_of(c);
    return (c.index & INDEX_MONO_WHITE) ? 0x00FFFFFFu : 0;
}

uint32_t PlanarDriver::REALIZEOBJECT(x86::FarPtr, int16_t style, x86::FarPtr lpInObj, x86::FarPtr lpOutObj,
                                     x86::FarPtr lpTextXForm) {
    if (style < 0) return 1;
    x86::Memory& mem = kernel_.memory();
    switch (style) {
    case win16::OBJ_PEN:
        if (!lpOutObj.is_null()) {
            auto pen = mem.read<win16::LOGPEN>(lpInObj);
            mem.write(lpOutObj, vga_realize_pen(pen.lopnStyle, pen.lopnWidth.x, pen.lopnColor));
        }
        return PEN_SIZE;
    case win16::OBJ_BRUSH:
        if (!lpOutObj.is_null()) vga_realize_brush(lpInObj, lpOutObj, lpTextXForm);
        return BRUSH_SIZE;
    default:
        return 0;  // fonts are not realised
    }
}

// The brush origin travels in lpTextXForm: x in its offset word, y in its segment word.
void PlanarDriver::vga_realize_brush(x86::FarPtr lpInObj, x86::FarPtr lpOutObj, x86::FarPtr origin) {
    x86::Memory& mem = kernel_.memory();
    auto logical = mem.read<win16::LOGBRUSH>(lpInObj);
    VgaPhysBrush b = mem.read<VgaPhysBrush>(lpOutObj);
    switch (logical.lbStyle) {
    case win16::BS_HOLLOW:
        vga_realize_hollow_brush(b);
        break;
    case win16::BS_HATCHED:
        vga_realize_hatched_brush(b, logical.lbColor, logical.lbHatch,
                                  mem.read32(lpInObj + uint16_t(sizeof(win16::LOGBRUSH))));
        break;
    case win16::BS_PATTERN:
        vga_brush_from_bitmap(b, x86::FarPtr::from_dword(logical.lbColor));
        break;
    default:
        vga_realize_solid_brush(b, logical.lbColor);
        break;
    }
    if (logical.lbStyle != win16::BS_HOLLOW) vga_align_brush(b, origin.off, origin.seg);
    mem.write(lpOutObj, b);
}

// The top 8 rows of the bitmap's first byte column. A 4-plane bitmap keeps its planes one scan width apart
// inside each row of four; its monochrome pattern is white where a pixel's colour counts as white.
void PlanarDriver::vga_brush_from_bitmap(VgaPhysBrush& b, x86::FarPtr bitmap) {
    x86::Memory& mem = kernel_.memory();
    auto bm = mem.read<win16::BITMAP>(bitmap);
    x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    const uint16_t wb = bm.bmWidthBytes;
    if (bm.bmPlanes == 4) {
        for (unsigned r = 0; r < 8; ++r) {
            uint8_t mono = 0;
            for (unsigned p = 0; p < 4; ++p) b.planes[p][r] = mem.read8(bits + uint16_t((4 * r + p) * wb));
            for (unsigned k = 0; k < 8; ++k) {
                uint8_t index = 0;
                for (unsigned p = 0; p < 4; ++p)
                    if (b.planes[p][r] & (0x80 >> k)) index |= uint8_t(1 << p);
                if (index_byte(index) & INDEX_MONO_WHITE) mono |= uint8_t(0x80 >> k);
            }
            b.mono[r] = mono;
        }
        b.style = BRUSH_COLOUR_PATTERN;
    } else {
        for (unsigned r = 0; r < 8; ++r) {
            uint8_t row = mem.read8(bits + uint16_t(r * wb));
            for (auto& plane : b.planes) plane[r] = row;
            b.mono[r] = row;
        }
        b.style = BRUSH_MONO_PATTERN;
    }
    b.text_colour = 0xFF;
    b.background_colour = 0xFF;
    b.accelerator = 0;
}

} // namespace planar
