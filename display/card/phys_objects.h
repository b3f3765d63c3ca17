#pragma once
#include "display/card/pixel_formats.h"
#include "platform/win16/gdi_records.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>

namespace card {

#pragma pack(push, 1)
// The 6-byte physical pen.
struct PhysPen {
    PhysColour colour;
    uint16_t style_mask;  // one bit per pixel step of a styled line: 1 = pen colour, 0 = gap
};
static_assert(sizeof(PhysPen) == 6);

// The physical brush. Only the first 26 + pattern bytes of the mode class are stored in GDI's copy.
struct PhysBrush {
    uint16_t flags;
    PhysColour colour1;  // cached pair: the colour for 1 bits
    PhysColour colour0;  // and for 0 bits
    uint8_t mono_pattern[8];
    uint8_t hatch_mask[8];
    uint8_t colour_pattern[256];
};
#pragma pack(pop)

constexpr uint16_t BRUSH_MONO_GIVEN = 0x01, BRUSH_FROM_MONO_BITMAP = 0x02, BRUSH_FROM_COLOUR_BITMAP = 0x04,
                   BRUSH_MONO_UNIFORM = 0x08, BRUSH_COLOUR_UNIFORM = 0x10, BRUSH_HOLLOW = 0x20,
                   BRUSH_HATCHED = 0x40, BRUSH_DERIVED_VALID = 0x80;
constexpr uint32_t PHYS_BRUSH_HEADER_BYTES = 26;

// Bytes of a physical brush in a mode class: 58, 90, 154, 282 or 90.
constexpr uint32_t phys_brush_size(const PixelFormat& f) { return PHYS_BRUSH_HEADER_BYTES + f.pattern_bytes(); }

PhysBrush read_phys_brush(const x86::Memory& m, x86::FarPtr at, const PixelFormat& f);
void write_phys_brush(x86::Memory& m, x86::FarPtr at, const PhysBrush& b, const PixelFormat& f);

// A logical colour to a physical one: palette-index form (top byte FFh) keeps its low word; any other is the
// class's match, with the mono bit when a component is C0h or more.
PhysColour rgb_to_physical(const PixelFormat& f, uint32_t colour);

// Whether the brush's derived pattern already matches the colour pair, or it has none to derive: read from
// the record's header alone.
bool colour_pattern_current(const PhysBrush& b, PhysColour colour0, PhysColour colour1);
bool mono_pattern_current(const PhysBrush& b, PhysColour colour0, PhysColour colour1);
// Make the brush's derived pattern match the colour pair (cached in the brush).
void brush_colour_pattern(const PixelFormat& f, PhysBrush& b, PhysColour colour0, PhysColour colour1);
void brush_build_mono_pattern(const PixelFormat& f, PhysBrush& b, PhysColour colour0, PhysColour colour1);

PhysPen realize_pen(const PixelFormat& f, const win16::LOGPEN& pen);
// bk is the physical background colour GDI passes behind the LOGBRUSH; origin is the brush origin.
PhysBrush realize_brush(const PixelFormat& f, const x86::Memory& m, const win16::LOGBRUSH& lb, PhysColour bk,
                        int16_t origin_x, int16_t origin_y);

// Mono dither of an RGB into 8 pattern bytes; returns whether the pattern is uniform.
bool dither_mono_pattern(uint32_t colour, uint8_t pattern[8]);

// The colour split shared by the 4-bpp and palettised dithers: four (count, 16-colour index) slots in the
// order primary, secondary, white, black, the counts summing to 64.
struct DitherSlot {
    unsigned count;
    uint8_t colour;
};
std::array<DitherSlot, 4> dither_split_colour(uint8_t red, uint8_t green, uint8_t blue);

// The DDI entries of this module, over the machine's memory. lpDestDev is a PDEVICE or a BITMAP record.
class PhysicalObjects {
public:
    PhysicalObjects(x86::Memory& m, const PixelFormat& f) : m_(m), f_(f) {}

    uint32_t COLORINFO(x86::FarPtr lpDestDev, uint32_t dwColorIn, x86::FarPtr lpPhysColour);
    uint32_t REALIZEOBJECT(x86::FarPtr lpDestDev, int16_t style, x86::FarPtr lpInObj, x86::FarPtr lpOutObj,
                           x86::FarPtr lpTextXForm);
    // The callback gets a far pointer to the logical object (valid only during the call) and the client data.
    using EnumCallback = std::function<int16_t(x86::FarPtr logical_object, uint32_t client_data)>;
    // scratch: where the logical object is placed for the callback, in place of the caller's stack.
    int16_t ENUMOBJ(x86::FarPtr lpDestDev, int16_t style, const EnumCallback& callback, uint32_t lpClientData,
                    x86::FarPtr scratch);

private:
    x86::Memory& m_;
    const PixelFormat& f_;
};

} // namespace card
