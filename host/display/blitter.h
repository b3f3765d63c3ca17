#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host {

// The 24-byte header of a blt command as the host reads it, with the brush that follows it.
struct BltRequest {
    static constexpr uint16_t HEADER_BYTES = 24;
    static constexpr uint16_t SOLID = 0x0001, PATTERN = 0x0002, DIB = 0x0004;  // DIB: rows come bottom-up

    uint8_t opcode = 0;
    uint16_t flags = 0;
    uint16_t dx = 0, dy = 0, width = 0, height = 0, sx = 0, sy = 0;
    uint32_t text = 0, background = 0;
    std::vector<uint8_t> brush;  // a colour dword, or 8 rows of 8 pixels in the screen's format

    // Bytes of the brush the flags announce for a screen of `bpp` bits.
    static uint32_t brush_bytes(uint16_t flags, uint8_t bpp);
    // None when the header is short.
    static std::optional<BltRequest> parse(std::span<const uint8_t> header, uint8_t bpp);
};

// The truth table of an operation code: bit 4P + 2S + D is the result for that combination of pattern,
// source and destination. The code is the XOR of monomials 1, D, S, P, SD, PD, PS, PSD (bit 0 to bit 7).
uint8_t truth_table(uint8_t opcode);
bool table_uses_source(uint8_t table);

// A truth table evaluated on whole words: for each combination of S and D, the result when P is 0 and which
// results P flips, so that every bit of a word goes through the same few operations.
struct Rop3 {
    explicit Rop3(uint8_t table);
    uint64_t operator()(uint64_t p, uint64_t s, uint64_t d) const {
        uint64_t g[4];
        for (unsigned i = 0; i < 4; ++i) g[i] = when_p0[i] ^ (p_flips[i] & p);
        uint64_t d0 = g[0] ^ ((g[0] ^ g[2]) & s), d1 = g[1] ^ ((g[1] ^ g[3]) & s);
        return d0 ^ ((d0 ^ d1) & d);
    }
    uint64_t when_p0[4], p_flips[4];  // index 2S + D
    bool uses_dest;                   // whether D changes any result
};

// 32 bytes of pattern laid out as the screen row's bytes from a span's first byte.
struct PatternPeriod {
    uint64_t words[4];
};

// Draws blt commands on the screen a row at a time through the truth table.
class Blitter {
public:
    explicit Blitter(Screen& s) : s_(s) {}

    // 04h: pattern and destination, or a copy within the screen (read completely before anything is written).
    void blt(const BltRequest& r);
    // One row of a 05h transfer: `row` counts from the header's destination y; the slot holds the source
    // pixels from position (destination x MOD pixels per dword), colour in the screen's format or mono bits.
    void source_row(const BltRequest& r, uint16_t row, std::span<const uint8_t> slot, bool mono);
    // One row of a 06h read-back, laid out the same way; mono bits are 1 where the pixel equals the
    // header's background colour.
    std::vector<uint8_t> read_row(const BltRequest& r, uint16_t row, bool mono) const;

    // One pixel of the screen combined by `table` with the request's pattern at (x, y) and `source`.
    void put(const BltRequest& r, uint8_t table, int x, int y, uint32_t source);
    // Pixels x..x+width-1 of row y, the part on the screen, combined by `table` with the request's pattern
    // and a source of 0; only the pixels whose bit 7 - x MOD 8 of `pixel_mask` is set.
    void span(const BltRequest& r, uint8_t table, int x, int y, int width, uint8_t pixel_mask = 0xFF);

private:
    uint32_t pixels_per_dword() const { return 32u / s_.bpp(); }
    uint32_t dword_pixel(uint32_t colour_dword) const { return colour_dword & s_.pixel_mask(); }
    uint32_t pattern_pixel(const BltRequest& r, int x, int y) const;

    Screen& s_;
};

} // namespace host
