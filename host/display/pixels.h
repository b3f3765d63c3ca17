#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <span>

namespace host {

// 0Bh: one pixel combined with the header's colour dword by its operation code.
void set_pixel_command(Screen& s, std::span<const uint8_t> header);
// 0Ch: the pixel at the header's (x, y); 0 off the screen.
uint32_t get_pixel_command(const Screen& s, std::span<const uint8_t> header);
// 0Dh: from (x, y) along the scan (style bit 1: leftwards) to the first pixel that has (style bit 0) or has
// not the header's colour; its x, or FFFFh when the scan's edge comes first or the start is off the screen.
uint16_t scan_command(const Screen& s, std::span<const uint8_t> header);

} // namespace host
