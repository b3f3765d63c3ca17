#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <optional>
#include <span>

namespace host {

// The 24-byte header of a text command: one band of 1-bit glyph rows to draw at (x, y).
struct GlyphBandRequest {
    static constexpr uint16_t HEADER_BYTES = 24;
    static constexpr uint16_t TRANSPARENT = 0x16, OPAQUE = 0x05;

    uint16_t operation = 0;
    uint16_t x = 0, y = 0, width = 0, rows = 0, stride = 0;
    uint32_t text = 0, background = 0;

    // None when the header is short.
    static std::optional<GlyphBandRequest> parse(std::span<const uint8_t> header);
    // Pixel of the screen that bit 7 of a row's first data byte stands for: x aligned down to its dword.
    uint32_t first_pixel(uint8_t bpp) const { return x & ~(32u / bpp - 1); }
    // Bytes of band data the header describes: full rows, the last one ending with pixel x + width - 1.
    uint32_t data_bytes(uint8_t bpp) const;
};

// Draws a band on the screen: pixel x + i of row r takes the text colour where its bit is 1, and where it is
// 0 keeps the screen (transparent) or takes the background colour (opaque). Any other operation draws nothing.
void draw_glyph_band(Screen& s, const GlyphBandRequest& r, std::span<const uint8_t> data);

} // namespace host
