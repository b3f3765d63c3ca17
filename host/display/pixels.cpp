/*
 * Carries out three packet commands on single pixels: each decodes little-endian header fields,
 * then draws through a Blitter or reads the Screen. The length checks come first because word()
 * and dword() index without one.
 */
#include "host/display/pixels.h"

#include "host/display/blitter.h"

namespace host {

namespace {
uint16_t word(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t dword(std::span<const uint8_t> b, size_t at) { return word(b, at) | uint32_t(word(b, at + 2)) << 16; }
constexpr size_t PIXEL_HEADER = 12, GET_HEADER = 4, SCAN_HEADER = 12;
constexpr uint16_t NOT_FOUND = 0xFFFF;
} // namespace

void set_pixel_command(Screen& s, std::span<const uint8_t> h) {
    if (h.size() < PIXEL_HEADER) return;
    BltRequest r;
    r.opcode = uint8_t(word(h, 0));
    r.flags = BltRequest::SOLID;
    r.brush.assign(h.begin() + 8, h.begin() + 12);
    Blitter(s).put(r, truth_table(r.opcode), int16_t(word(h, 4)), int16_t(word(h, 6)), 0);
}

uint32_t get_pixel_command(const Screen& s, std::span<const uint8_t> h) {
    if (h.size() < GET_HEADER) return 0;
    return s.pixel(int16_t(word(h, 0)), int16_t(word(h, 2)));
}

uint16_t scan_command(const Screen& s, std::span<const uint8_t> h) {
    if (h.size() < SCAN_HEADER) return NOT_FOUND;
    uint32_t style = dword(h, 0);
    int x = int16_t(word(h, 4)), y = int16_t(word(h, 6));
    // Bits outside the pixel mask are dropped, or they could keep the comparison below from
    // matching.
    uint32_t colour = dword(h, 8) & s.pixel_mask();
    bool want_equal = style & 1;
    int step = (style & 2) ? -1 : 1;
    if (!s.contains(x, y)) return NOT_FOUND;
    // The start pixel is tested too. Style 3 seeks leftwards for an equal pixel, style 0
    // rightwards for a different one.
    for (; s.contains(x, y); x += step)
        if ((s.pixel(x, y) == colour) == want_equal) return uint16_t(x);
    return NOT_FOUND;
}

} // namespace host
