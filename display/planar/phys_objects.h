#pragma once
#include <array>
#include <cstdint>

namespace planar {

// Bits of a physical colour's index byte besides the colour index.
constexpr uint8_t INDEX_MASK = 0x0F, INDEX_MONO_WHITE = 0x10, INDEX_BLACK_OR_WHITE = 0x20;
// Brush accelerator: bit 7 with a colour's index byte marks an exact solid colour (uniform planes); bits 5 to 7
// all set mark a uniform brush, which is not aligned to the brush origin.
constexpr uint8_t ACCEL_EXACT = 0x80, ACCEL_UNIFORM = 0xE0, ACCEL_WHITE = 0xFF, ACCEL_BLACK = 0xE0,
                  ACCEL_HOLLOW = 0xE0, ACCEL_CHECKERBOARD = 0x3F;

enum BrushStyle : uint16_t { BRUSH_SOLID = 0, BRUSH_HOLLOW = 1, BRUSH_HATCHED = 2, BRUSH_COLOUR_PATTERN = 3,
                             BRUSH_MONO_PATTERN = 4 };

#pragma pack(push, 1)
struct VgaPhysColour {
    uint8_t red, green, blue;
    uint8_t index;  // colour index and the bits above
    friend bool operator==(const VgaPhysColour&, const VgaPhysColour&) = default;
};
static_assert(sizeof(VgaPhysColour) == 4);

struct VgaPhysPen {
    VgaPhysColour colour;
    uint16_t style;  // 0 solid, 1 dash, 2 dot, 3 dash-dot, 4 dash-dot-dot, 5 null
};
static_assert(sizeof(VgaPhysPen) == 6);

// The first 32 bytes (the four plane patterns) are also the pattern block the host gets. GDI is told 54
// bytes; the fields take 53, the last byte is spare.
struct VgaPhysBrush {
    uint8_t planes[4][8];   // rows 0 to 7 of each plane, bit 7 the leftmost pixel
    uint8_t mono[8];        // 1 = white
    uint16_t style;
    uint8_t accelerator;
    uint8_t text_colour;    // index byte last used to colour a monochrome-pattern brush, FFh = none
    uint8_t background_colour;
    uint8_t background_mask[8];  // hatched brushes: 1 where the background shows
    uint8_t spare;
};
static_assert(sizeof(VgaPhysBrush) == 54);
#pragma pack(pop)

// A matched colour with what the dither needs of the request: its components sorted, and which component
// (0 red, 1 green, 2 blue) is the largest, the middle and the smallest.
struct ColourMatch {
    VgaPhysColour colour;
    std::array<uint8_t, 3> sorted;  // max, mid, min
    std::array<uint8_t, 3> component;
};

uint8_t index_byte(uint8_t index);
// The nearest of the 16 colours by the structured rule on the sorted components.
ColourMatch vga_rgb_to_physical(uint8_t red, uint8_t green, uint8_t blue);
// Red in the low byte of `red_green` and green in the high byte, blue apart.
VgaPhysColour vga_match_colour(uint16_t red_green, uint8_t blue);
// The four plane patterns of an 8x8 ordered dither of a colour that is not one of the 16.
std::array<std::array<uint8_t, 8>, 4> vga_dither_colour(const ColourMatch& m);
// The 8-row monochrome pattern of a grey level; `exact` is 4, 1, 2, 3 or 5 for 0, 25, 50, 75 or 100 per
// cent, 0 otherwise.
struct MonoPattern {
    std::array<uint8_t, 8> rows;
    unsigned exact;
};
MonoPattern vga_dither_mono_pattern(uint8_t grey);

// Realisation from GDI's logical objects (a logical colour is 0x00BBGGRR with a flags byte on top).
VgaPhysPen vga_realize_pen(uint16_t style, int16_t width, uint32_t colour);
void vga_realize_solid_brush(VgaPhysBrush& b, uint32_t colour);
void vga_realize_hatched_brush(VgaPhysBrush& b, uint32_t colour, uint16_t hatch, uint32_t background);
void vga_realize_hollow_brush(VgaPhysBrush& b);
// Recolours a brush realised from a monochrome bitmap: a 1 bit of its monochrome pattern becomes the
// background colour and a 0 bit the text colour (index bytes). Records both, and sets accelerator bit 40h
// when both are exact black or white.
constexpr uint8_t ACCEL_MONO_BLACK_WHITE = 0x40;
void vga_brush_make_mono_pattern(VgaPhysBrush& b, uint8_t text, uint8_t background);
// Rotates the patterns so that pattern pixel (0, 0) lies at the brush origin.
void vga_align_brush(VgaPhysBrush& b, uint16_t origin_x, uint16_t origin_y);

} // namespace planar
