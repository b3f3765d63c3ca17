#pragma once
#include "display/card/mode_class.h"
#include "display/card/palette.h"

#include <array>
#include <cstdint>

namespace card {

// A physical colour: the device pixel in the low bits, the mono bit in bit 31 (1 = white in a mono bitmap).
using PhysColour = uint32_t;
constexpr uint32_t MONO_BIT = 0x80000000u;

// The seven conversions every drawing routine calls through the mode class. Row routines work on staged rows
// and may touch whole words beyond the pixel count, as described per routine.
using MonoRowToColour = void (*)(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0,
                                 uint32_t colour1);
using ColourRowToMono = void (*)(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare);
using RgbToPixel = uint32_t (*)(uint8_t red, uint8_t green, uint8_t blue);
using PixelToRgb = uint32_t (*)(uint32_t pixel);
using PixelToMonoBit = uint32_t (*)(uint32_t pixel);
using ReplicatePixel = uint32_t (*)(uint32_t pixel);
using PhysicalToMono = uint32_t (*)(PhysColour colour);

struct ModeRoutines {
    MonoRowToColour mono_to_colour;
    ColourRowToMono colour_to_mono;
    RgbToPixel rgb_to_pixel;
    PixelToRgb pixel_to_rgb;
    PixelToMonoBit pixel_to_mono_bit;
    ReplicatePixel replicate;
    PhysicalToMono physical_to_mono;
};

// The constants of a class and its routines: what drawing code needs to know about the pixel format.
struct PixelFormat {
    ModeClass mode_class;
    uint8_t log2_bpp;
    uint8_t bpp;
    uint8_t log2_pixels_per_dword;
    uint8_t pixels_per_dword;
    uint32_t first_pixel_mask;
    uint32_t last_pixel_mask;
    ModeRoutines routines;

    constexpr uint32_t pixel_in_dword_mask() const { return pixels_per_dword - 1u; }
    // Bytes of one 8-pixel pattern row and of a whole 8x8 colour pattern.
    constexpr uint32_t pattern_row_bytes() const { return bpp; }
    constexpr uint32_t pattern_bytes() const { return 8u * bpp; }
};

// The constants and the seven routines of a mode class, fixed once the driver has chosen the class.
const PixelFormat& pixel_format(ModeClass c);

constexpr uint32_t colorref(const PaletteEntry& e) { return uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16; }

// Row expansion: each pixel takes colour1 where its mono bit is 1, colour0 where it is 0 (both replicated).
void mono_row_to_4bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1);
void mono_row_to_8bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1);
void mono_row_to_16bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1);
void mono_row_to_32bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1);
// Row reduction: 1 where the pixel equals the compare colour.
void row_4bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare);
void row_8bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare);
void row_16bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare);
void row_32bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare);

// Colour matching.
uint32_t rgb_to_4bpp(uint8_t red, uint8_t green, uint8_t blue);
uint32_t rgb_to_8bpp(uint8_t red, uint8_t green, uint8_t blue);
uint32_t rgb_to_15bpp(uint8_t red, uint8_t green, uint8_t blue);
uint32_t rgb_to_32bpp(uint8_t red, uint8_t green, uint8_t blue);
uint32_t rgb_to_static_index(uint8_t red, uint8_t green, uint8_t blue);
uint32_t rgb15_to_4bpp(uint16_t rgb15);
uint32_t rgb15_to_8bpp(uint16_t rgb15);
uint32_t colorref_to_4bpp(uint32_t colorref);
uint32_t colorref_to_8bpp(uint32_t colorref);
uint32_t rgb_to_mono_bit(uint8_t red, uint8_t green, uint8_t blue);

// Pixel to COLORREF (0x00BBGGRR) and to mono bit (MONO_BIT for white, 0 for black).
uint32_t index16_to_rgb(uint32_t pixel);
uint32_t index256_to_rgb(uint32_t pixel);
uint32_t rgb15_to_colorref(uint32_t pixel);
uint32_t colorref_mask_rgb(uint32_t pixel);
uint32_t static_index_to_rgb(uint32_t pixel);
uint32_t index16_to_mono_bit(uint32_t pixel);
uint32_t index256_to_mono_bit(uint32_t pixel);
uint32_t rgb15_to_mono_bit(uint32_t pixel);
uint32_t colorref_to_mono_bit(uint32_t pixel);
uint32_t static_index_to_mono_bit(uint32_t pixel);

uint32_t replicate_4bpp(uint32_t pixel);
uint32_t replicate_8bpp(uint32_t pixel);
uint32_t replicate_16bpp(uint32_t pixel);
uint32_t mask_32bpp(uint32_t pixel);

// Physical colour to all ones (white) or all zeros.
uint32_t physical_to_mono(PhysColour colour);
uint32_t index_to_mono(PhysColour colour);

// The fixed palette's inverse colour cube: (G >> 4) x 256 + (R >> 4) x 16 + (B >> 4) -> palette index.
const std::array<uint8_t, 4096>& inverse_colour_cube();

} // namespace card
