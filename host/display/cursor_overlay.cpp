/*
 * Draws the cursor by rewriting picture pixels in place, for as many rows as the shorter mask list
 * has.
 */
#include "host/display/cursor_overlay.h"

#include <algorithm>

namespace host {

void overlay_cursor(Screen& picture, int x, int y, std::span<const uint32_t> and_rows,
                    std::span<const uint32_t> xor_rows) {
    const uint32_t all = picture.pixel_mask();
    size_t rows = std::min(and_rows.size(), xor_rows.size());
    for (size_t r = 0; r < rows; ++r)
        for (int i = 0; i < 32; ++i) {
            int px = x + i, py = y + int(r);
            if (!picture.contains(px, py)) continue;
            // Bytes run left to right but bits high to low: i = 0 reads bit 7, i = 9 reads bit 14.
            unsigned bit = unsigned(i / 8 * 8 + 7 - i % 8);
            uint32_t and_bits = (and_rows[r] >> bit) & 1 ? all : 0, xor_bits = (xor_rows[r] >> bit) & 1 ? all : 0;
            picture.set_pixel(px, py, (picture.pixel(px, py) & and_bits) ^ xor_bits);
        }
}

} // namespace host
