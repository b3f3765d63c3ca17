#pragma once
#include "display/planar/rle_codec.h"

#include <cstdint>
#include <vector>

namespace planar {

// Pen styles 0 to 4 (solid, dash, dot, dash-dot, dash-dot-dot) as 8-bit masks, bit 7 first, and the same
// read backwards for segments drawn from their end point; style 5 draws nothing.
constexpr uint16_t PEN_NULL = 5;
struct PenMasks {
    uint8_t forward, backward;
};
constexpr PenMasks PEN_MASKS[5] = {{0xFF, 0xFF}, {0xE7, 0xE7}, {0xAA, 0x55}, {0xE4, 0x27}, {0xEA, 0x57}};

struct LinePixel {
    int32_t x, y;
    bool on;  // the pen's pattern is on here (else a gap)
};

// The pixels segment a to b draws, in drawing order, inside `clip` (right and bottom exclusive): its start
// point in, its end point out. `style` is the call's style position, advanced by the segment; `masks` the pen
// style's masks.
std::vector<LinePixel> vga_line_segment(int16_t x0, int16_t y0, int16_t x1, int16_t y1, const VgaRect& clip,
                                        PenMasks masks, uint16_t& style);

} // namespace planar
