/*
 * Builds the capability record that GDI gets for one driver build in the host's current mode. A
 * table of 55 words comes first, with the few values that depend on the build taken from a
 * template. The mode's size, depth and palette fields are then written over it, so these patches
 * have to follow the table copy.
 */
#include "display/card/gdiinfo.h"

#include "display/card/host_commands.h"

namespace card {

namespace {

struct Template {
    uint16_t num_colors, caps1, pal_colors, pal_reserved, pal_resolution;
};

// A build not named here gets the 2.17 values through the default.
Template template_of(Build b) {
    switch (b) {
    case Build::V2_16_WIN95: return {256, 0x0080, 256, 0, 18};
    case Build::V2_16_WIN31:
    case Build::V2_01: return {20, 0, 0, 0, 24};
    case Build::V2_00:
    case Build::V1_99:
    case Build::V1_92A:
    case Build::V1_81: return {48, 0, 0, 0, 24};
    case Build::V1_73:
    case Build::V1_69: return {48, 0, 0, 0, 0};
    case Build::V2_17:
    default: return {256, 0x0080, 0, 20, 8};
    }
}

} // namespace

std::array<uint8_t, GDIINFO_SIZE> make_gdiinfo(Build b, uint16_t width, uint16_t height, uint16_t bpp,
                                               ModeClass mode_class) {
    const Template t = template_of(b);
    // Field by field from offset 0; the mapping-mode pairs are (window x, y), (viewport x, y).
    const uint16_t words[GDIINFO_SIZE / 2] = {
        0x0300, 1, 208, 156, 1600, 1200, 4, 1, 0xFFFF, 80, 0, 0, t.num_colors, PDEVICE_SIZE, 0, 0x0022, 0x0008,
        0x2204, 1, 0x06D9, 36, 36, 51, 102,
        3250, 1625, 1000, uint16_t(-500),
        32500, 16250, 10000, uint16_t(-5000),
        325, 325, 254, uint16_t(-254),
        1625, 1625, 127, uint16_t(-127),
        2340, 2340, 127, uint16_t(-127),
        96, 96, 4, t.caps1, 0, 0, 0, 0, t.pal_colors, t.pal_reserved, t.pal_resolution,
    };
    std::array<uint8_t, GDIINFO_SIZE> g{};
    for (size_t i = 0; i < GDIINFO_SIZE / 2; ++i) put16(g, 2 * i, words[i]);

    // The physical size follows the resolution at 13/40 per pixel, rounded down: 640 gives 208,
    // 480 gives 156 and 1024 gives 332.
    put16(g, GDIINFO_HORZ_SIZE, uint16_t(uint32_t(width) * 13 / 40));
    put16(g, GDIINFO_VERT_SIZE, uint16_t(uint32_t(height) * 13 / 40));
    put16(g, GDIINFO_HORZ_RES, width);
    put16(g, GDIINFO_VERT_RES, height);
    put16(g, GDIINFO_BITS_PIXEL, bpp);
    if (mode_class == ModeClass::PALETTISED) {
        // The palette bit joins the table's raster word, 06D9h becoming 07D9h, so the other
        // capability bits stay.
        put16(g, GDIINFO_RASTER, uint16_t(get16(g, GDIINFO_RASTER) | RC_PALETTE));
        put16(g, GDIINFO_PAL_COLORS, 256);
        put16(g, GDIINFO_PAL_RESERVED, 20);
        if (b == Build::V2_17) put16(g, GDIINFO_PAL_RESOLUTION, 8);
    }
    return g;
}

} // namespace card
