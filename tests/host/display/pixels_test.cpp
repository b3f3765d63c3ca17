/*
 * Checks the commands that set, read and search for single pixels, each given as a header of
 * little-endian words.
 */
#include "host/display/pixels.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> words(std::initializer_list<uint16_t> list) {
    std::vector<uint8_t> b;
    for (uint16_t w : list) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

TEST(HostPixels, SetAndGet) {
    host::Screen s(8, 4, 8);
    s.set_pixel(2, 1, 0x0F);
    // The words are the operation, 0, x, y and the colour dword. At 8 bpp only the low byte 0x33
    // counts, and 0x0F xor 0x33 is 0x3C.
    host::set_pixel_command(s, words({0x0A, 0, 2, 1, 0x3333, 0x3333}));  // P xor D
    EXPECT_EQ(s.pixel(2, 1), 0x3Cu);
    host::set_pixel_command(s, words({0x08, 0, 3, 1, 0x4444, 0x4444}));  // P
    EXPECT_EQ(s.pixel(3, 1), 0x44u);
    host::set_pixel_command(s, words({0x08, 0, 0xFFFF, 1, 0x4444, 0x4444}));  // off the screen: nothing
    EXPECT_EQ(host::get_pixel_command(s, words({2, 1})), 0x3Cu);
    // Column 9 is past the 8-pixel width, and reading there gives 0.
    EXPECT_EQ(host::get_pixel_command(s, words({9, 1})), 0u);
}

TEST(HostPixels, Scan) {
    host::Screen s(10, 2, 32);
    for (int x = 0; x < 10; ++x) s.set_pixel(x, 0, x < 4 ? 0x112233 : 0x445566);
    struct Case {
        const char* name;
        uint16_t style, x, y;
        uint32_t colour;
        uint16_t result;
    };
    // Style bit 0 set looks for the colour, clear for the first pixel that differs from it; bit 1
    // searches to the left. The start pixel is tested too, and 0xFFFF means nothing was found or
    // the start is off the screen. From x = 9 leftwards, the first pixel that is not 0x445566 is
    // 3.
    const Case cases[] = {
        {"right, not the colour", 0, 1, 0, 0x112233, 4},
        {"right, the colour", 1, 0, 0, 0x445566, 4},
        {"the start itself", 1, 5, 0, 0x445566, 5},
        {"left, not the colour", 2, 9, 0, 0x445566, 3},
        {"left, the colour, to the edge", 3, 9, 0, 0x999999, 0xFFFF},
        {"the colour dword's top byte is not compared", 1, 0, 0, 0xFF445566, 4},
        {"off the screen", 0, 12, 0, 0, 0xFFFF},
        {"below the screen", 0, 0, 5, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::scan_command(s, words({c.style, 0, c.x, c.y, uint16_t(c.colour), uint16_t(c.colour >> 16)})),
                  c.result);
    }
}

} // namespace
