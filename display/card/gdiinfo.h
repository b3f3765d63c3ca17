#pragma once
#include "display/card/builds.h"
#include "display/card/mode_class.h"

#include <array>
#include <cstdint>

namespace card {

// GDI's capability record as ENABLE (style 1) hands it over.
constexpr uint16_t GDIINFO_SIZE = 110;
constexpr uint16_t GDIINFO_HORZ_SIZE = 4, GDIINFO_VERT_SIZE = 6, GDIINFO_HORZ_RES = 8, GDIINFO_VERT_RES = 10,
                   GDIINFO_BITS_PIXEL = 12, GDIINFO_NUM_COLORS = 24, GDIINFO_RASTER = 38, GDIINFO_CAPS1 = 94,
                   GDIINFO_PAL_COLORS = 104, GDIINFO_PAL_RESERVED = 106, GDIINFO_PAL_RESOLUTION = 108;
constexpr uint16_t RC_PALETTE = 0x0100;

// The build's template patched for the host's mode.
std::array<uint8_t, GDIINFO_SIZE> make_gdiinfo(Build b, uint16_t width, uint16_t height, uint16_t bpp,
                                               ModeClass mode_class);

// The device record (PDEVICE) ENABLE fills for the screen; the other bytes are GDI's.
constexpr uint16_t PDEVICE_SIZE = 34;
constexpr uint16_t PDEVICE_TYPE = 0, PDEVICE_WIDTH = 2, PDEVICE_HEIGHT = 4, PDEVICE_PLANES = 8, PDEVICE_BPP = 9,
                   PDEVICE_VIDEO_MODE = 32, PDEVICE_TEXT_ROWS = 33;

} // namespace card
