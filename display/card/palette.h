#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace card {

// A palette entry as the host takes it: red, green, blue, flags (80h = light, used by the mono conversions).
using PaletteEntry = std::array<uint8_t, 4>;
constexpr uint8_t PALETTE_LIGHT = 0x80;

// The built-in palettes: 16 colours at 4 bpp, the fixed 256 at 8 bpp, and the 20 static colours of the
// palettised mode stored as indices 246-255 followed by indices 0-9.
const std::array<PaletteEntry, 16>& palette_16();
const std::array<PaletteEntry, 256>& palette_fixed_256();
const std::array<PaletteEntry, 20>& static_colours();

// GDI's palette translation in the palettised mode: logical index to host index and back.
struct PaletteTranslation {
    std::array<uint8_t, 256> forward{}, inverse{};
    uint8_t on = 0;

    // Installs GDI's 256 translation words (their low bytes); the higher logical index wins the inverse.
    void install(std::span<const uint16_t, 256> words);
    void make_identity();

    uint32_t translate_colour(uint32_t colour) const;
    void translate_pixels(std::span<uint8_t> pixels) const;
    void untranslate_pixels(std::span<uint8_t> pixels) const;
};

} // namespace card
