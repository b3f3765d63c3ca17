#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <optional>
#include <span>

namespace host {

// The rectangle a DIB_BEGIN (0Fh) opens: left, top, right, bottom, right and bottom exclusive.
struct DibArea {
    static constexpr uint16_t HEADER_BYTES = 8;
    uint16_t left = 0, top = 0, right = 0, bottom = 0;
    static std::optional<DibArea> parse(std::span<const uint8_t> header);
};

// One DIB_ROWS (0Eh) segment: `width` pixels from (x, y), the data starting at the dword that holds pixel x.
struct DibRowSegment {
    static constexpr uint16_t HEADER_BYTES = 8;
    uint16_t x = 0, y = 0, width = 0;
    static std::optional<DibRowSegment> parse(std::span<const uint8_t> header);
    // Bytes of data: up to and including the last byte of the last pixel.
    uint32_t data_bytes(uint8_t bpp) const;
};

// Copies the segment's pixels onto the screen, inside the open area only.
void draw_dib_row_segment(Screen& s, const DibArea& area, const DibRowSegment& seg, std::span<const uint8_t> data);

} // namespace host
