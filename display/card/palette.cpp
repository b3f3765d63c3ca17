/*
 * Supplies three constant colour tables, built at compile time and handed out by reference, and
 * the two-way index translation of the palettised mode. The 256-entry table is computed from the
 * bits of its index, a layout the inverse matching has to share. PaletteTranslation changes
 * colours and pixels only while `on` is set, which install() does; make_identity() fills both
 * tables but leaves `on` alone.
 */
#include "display/card/palette.h"

namespace card {

namespace {

constexpr uint8_t L = PALETTE_LIGHT;

// Component of the fixed palette: 40h per level plus 10h per tint, F0h standing for full intensity.
constexpr uint8_t fixed_component(unsigned level, unsigned tint) {
    // Level and tint both run 0-3: level 2 with tint 1 gives 90h, and only level 3 with tint 3
    // reaches F0h.
    unsigned v = 0x40 * level + 0x10 * tint;
    return uint8_t(v == 0xF0 ? 0xFF : v);
}

constexpr std::array<PaletteEntry, 256> make_fixed_256() {
    std::array<PaletteEntry, 256> p{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned bit[8];
        for (unsigned b = 0; b < 8; ++b) bit[b] = (i >> b) & 1;
        unsigned tint = i & 3;
        // The tint is common to all three components. Index 14h has bits 2 and 4 set, so red is
        // level 3 and the others 0: C0h, 0, 0, whose sum of 192 is not light.
        uint8_t r = fixed_component(bit[2] + 2 * bit[4], tint);
        uint8_t g = fixed_component(bit[5] + 2 * bit[6], tint);
        uint8_t b = fixed_component(bit[3] + 2 * bit[7], tint);
        p[i] = {r, g, b, uint8_t(unsigned(r) + g + b >= 384 ? L : 0)};
    }
    return p;
}

} // namespace

const std::array<PaletteEntry, 16>& palette_16() {
    static constexpr std::array<PaletteEntry, 16> p{{
        {0x00, 0x00, 0x00, 0}, {0x80, 0x00, 0x00, 0}, {0x00, 0x80, 0x00, 0}, {0x80, 0x80, 0x00, 0},
        {0x00, 0x00, 0x80, 0}, {0x80, 0x00, 0x80, 0}, {0x00, 0x80, 0x80, 0}, {0x80, 0x80, 0x80, 0},
        {0xC0, 0xC0, 0xC0, L}, {0xFF, 0x00, 0x00, L}, {0x00, 0xFF, 0x00, L}, {0xFF, 0xFF, 0x00, L},
        {0x00, 0x00, 0xFF, L}, {0xFF, 0x00, 0xFF, L}, {0x00, 0xFF, 0xFF, L}, {0xFF, 0xFF, 0xFF, L},
    }};
    return p;
}

const std::array<PaletteEntry, 256>& palette_fixed_256() {
    static constexpr std::array<PaletteEntry, 256> p = make_fixed_256();
    return p;
}

const std::array<PaletteEntry, 20>& static_colours() {
    static constexpr std::array<PaletteEntry, 20> p{{
        {0xFF, 0xFB, 0xF0, L}, {0xA0, 0xA0, 0xA4, L}, {0x80, 0x80, 0x80, 0}, {0xFF, 0x00, 0x00, 0},
        {0x00, 0xFF, 0x00, L}, {0xFF, 0xFF, 0x00, L}, {0x00, 0x00, 0xFF, 0}, {0xFF, 0x00, 0xFF, L},
        {0x00, 0xFF, 0xFF, L}, {0xFF, 0xFF, 0xFF, L}, {0x00, 0x00, 0x00, 0}, {0x80, 0x00, 0x00, 0},
        {0x00, 0x80, 0x00, 0}, {0x80, 0x80, 0x00, 0}, {0x00, 0x00, 0x80, 0}, {0x80, 0x00, 0x80, 0},
        {0x00, 0x80, 0x80, 0}, {0xC0, 0xC0, 0xC0, L}, {0xC0, 0xDC, 0xC0, L}, {0xA4, 0xC8, 0xF0, L},
    }};
    return p;
}

void PaletteTranslation::install(std::span<const uint16_t, 256> words) {
    on = 1;
    // Host indices that no word maps to must read back as 0 and not keep an entry of the previous
    // table.
    inverse.fill(0);
    for (unsigned i = 0; i < 256; ++i) {
        forward[i] = uint8_t(words[i]);
        inverse[forward[i]] = uint8_t(i);
    }
}

void PaletteTranslation::make_identity() {
    for (unsigned i = 0; i < 256; ++i) forward[i] = inverse[i] = uint8_t(i);
}

uint32_t PaletteTranslation::translate_colour(uint32_t colour) const {
    // Only the low byte is looked up, then copied to all four: if forward[12h] is 34h, the result
    // is 34343434h.
    return on ? forward[colour & 0xFF] * 0x01010101u : colour;
}

void PaletteTranslation::translate_pixels(std::span<uint8_t> pixels) const {
    if (on)
        for (uint8_t& b : pixels) b = forward[b];
}

void PaletteTranslation::untranslate_pixels(std::span<uint8_t> pixels) const {
    if (on)
        for (uint8_t& b : pixels) b = inverse[b];
}

} // namespace card
