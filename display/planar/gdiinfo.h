#pragma once
#include "display/planar/builds.h"

#include <array>
#include <cstdint>

namespace planar {

constexpr uint16_t GDIINFO_SIZE = 0x6E;
constexpr uint16_t PDEVICE_SIZE = 0x23, PDEVICE_TEMPLATE_BYTES = 32;
// PDEVICE fields (a BITMAP-shaped header, so that the screen and memory bitmaps read alike).
constexpr uint16_t PDEVICE_SELECTOR = 0x00, PDEVICE_WIDTH = 0x02, PDEVICE_HEIGHT = 0x04, PDEVICE_WIDTH_BYTES = 0x06,
                   PDEVICE_PLANES = 0x08, PDEVICE_BITS_PIXEL = 0x09, PDEVICE_BITS = 0x0A, PDEVICE_BITS_SEL = 0x0C,
                   PDEVICE_TEXT_MODE = 0x20;
// GDIINFO fields the driver changes.
constexpr uint16_t GDIINFO_TEXT = 0x22, GDIINFO_RASTER = 0x26;
constexpr uint16_t TC_EA_DOUBLE = 0x0200, RC_SAVEBITMAP = 0x0040, RC_BIGFONT = 0x0400;

// The device capability record as the build describes the screen.
std::array<uint8_t, GDIINFO_SIZE> gdiinfo_template(Build b);
// The first 32 bytes of the PDEVICE before the A000 selector is written in.
std::array<uint8_t, PDEVICE_TEMPLATE_BYTES> pdevice_template(Build b);

} // namespace planar
