#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <span>

namespace host {

// Composes a 32-pixel-wide cursor over a picture of the screen the way the host shows it: each pixel is
// ANDed with its AND bit and then XORed with its XOR bit, a bit standing for all the bits of the pixel. Row
// dwords hold the bytes as they came over the link: byte 0 the leftmost 8 pixels, most significant bit first.
// (x, y) is the cursor's top-left corner; pixels off the screen are left out.
void overlay_cursor(Screen& picture, int x, int y, std::span<const uint32_t> and_rows,
                    std::span<const uint32_t> xor_rows);

} // namespace host
