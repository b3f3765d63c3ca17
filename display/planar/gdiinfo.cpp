/*
 * Builds two byte images that describe the display: the capability record and the start of the
 * device record. Both begin zeroed, take the screen's sizes from the build's traits and store
 * their words at fixed offsets through one helper, so a field that no line sets reads as zero.
 */
#include "display/planar/gdiinfo.h"

#include <cstddef>

namespace planar {

namespace {

// Low byte first; a negative value goes out in two's complement, so -480 is 0xFE20, stored as 20
// FE.
template <std::size_t N> void put16(std::array<uint8_t, N>& a, std::size_t at, int v) {
    a[at] = uint8_t(v);
    a[at + 1] = uint8_t(unsigned(v) >> 8);
}

} // namespace

std::array<uint8_t, GDIINFO_SIZE> gdiinfo_template(Build b) {
    const BuildTraits t = traits(b);
    std::array<uint8_t, GDIINFO_SIZE> g{};
    put16(g, 0x00, 0x0300);  // dpVersion
    put16(g, 0x02, 1);       // raster display
    put16(g, 0x04, t.horz_mm);
    put16(g, 0x06, t.vert_mm);
    put16(g, 0x08, t.width);
    put16(g, 0x0A, t.height);
    put16(g, 0x0C, 1);  // bits a pixel
    put16(g, 0x0E, 4);  // planes
    put16(g, 0x10, 0xFFFF);
    put16(g, 0x12, 80);  // pens
    put16(g, 0x18, 16);  // colours
    put16(g, 0x1A, PDEVICE_SIZE);
    put16(g, 0x1E, 0x22);    // polyline, styled
    put16(g, 0x20, 0x08);    // scan lines
    put16(g, GDIINFO_TEXT, 0x2204);
    put16(g, 0x24, 1);       // rectangle clipping
    put16(g, GDIINFO_RASTER, 0x06D9);
    put16(g, 0x28, 36);
    put16(g, 0x2A, 36);
    put16(g, 0x2C, 51);
    put16(g, 0x2E, 102);  // style length
    // Each row is window x and y, then viewport x and y. The viewport y is negative because y
    // grows upward in these mapping modes and downward on the device.
    const int metric[][4] = {{t.mlo_win_x, t.mlo_win_y, t.width, -int(t.height)},
                             {t.mhi_win_x, t.mhi_win_y, t.width, -int(t.height)},
                             {325, 325, 254, -254},
                             {1625, 1625, 127, -127},
                             {2340, 2340, 127, -127}};
    // Eight bytes a row: row 2, entry 3 lands at 0x46, and the last word at 0x56, just below the
    // next field.
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t k = 0; k < 4; ++k) put16(g, 0x30 + 8 * i + 2 * k, metric[i][k]);
    put16(g, 0x58, 96);
    put16(g, 0x5A, 96);
    put16(g, 0x5C, 4);  // dpDCManage
    return g;
}

std::array<uint8_t, PDEVICE_TEMPLATE_BYTES> pdevice_template(Build b) {
    const BuildTraits t = traits(b);
    std::array<uint8_t, PDEVICE_TEMPLATE_BYTES> p{};
    put16(p, PDEVICE_WIDTH, t.width);
    put16(p, PDEVICE_HEIGHT, t.height);
    put16(p, PDEVICE_WIDTH_BYTES, t.bytes_per_line);
    p[PDEVICE_PLANES] = 4;
    p[PDEVICE_BITS_PIXEL] = 1;
    return p;
}

} // namespace planar
