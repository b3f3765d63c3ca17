#pragma once
#include <array>
#include <cstdint>

namespace card {

// A built-in palette entry as the host receives it: red, green, blue, flags (LIGHT = white in mono).
struct PaletteEntry {
    uint8_t red, green, blue, flags;
};
constexpr uint8_t PALETTE_LIGHT = 0x80;

// The 16 fixed colours of the 4-bpp class: bit 0 red, bit 1 green, bit 2 blue, bit 3 bright; index 7 is the
// dark grey and 8 the light grey.
extern const std::array<PaletteEntry, 16> COLOUR_TABLE_16;

// The fixed 256-colour palette of the 8-bpp class, generated from the bits of the index.
const std::array<PaletteEntry, 256>& fixed_palette();

// The 20 static colours of the palettised class in their stored and search order: palette indexes 246-255,
// then 0-9 (position k is index (k - 10) mod 256).
extern const std::array<PaletteEntry, 20> STATIC_COLOURS;

constexpr uint32_t colorref(const PaletteEntry& e) { return uint32_t(e.red) | uint32_t(e.green) << 8 | uint32_t(e.blue) << 16; }

} // namespace card
