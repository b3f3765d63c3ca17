#include "host/display/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::Point;
using host::Screen;

std::vector<uint8_t> words(std::initializer_list<uint16_t> list) {
    std::vector<uint8_t> b;
    for (uint16_t w : list) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

// The rows of a small screen as strings, one character a pixel value (in hex).
std::vector<std::string> rows(const Screen& s) {
    std::vector<std::string> out;
    for (int y = 0; y < s.height(); ++y) {
        std::string r;
        for (int x = 0; x < s.width(); ++x) r += "0123456789ABCDEF"[s.pixel(x, y) & 0xF];
        out.push_back(r);
    }
    return out;
}

TEST(HostLines, PixelsInDrawingOrder) {
    struct Case {
        const char* name;
        int x1, y1, x2, y2;
        std::vector<Point> pixels;
    };
    const std::vector<Case> cases = {
        {"a point", 2, 2, 2, 2, {{2, 2}}},
        {"x-major", 0, 0, 3, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
        {"drawn from the left end", 3, 2, 0, 0, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
        {"45 degrees", 0, 0, 2, 2, {{0, 0}, {1, 1}, {2, 2}}},
        {"vertical, upwards as given", 1, 3, 1, 0, {{1, 3}, {1, 2}, {1, 1}, {1, 0}}},
        {"y-major", 0, 0, 2, 4, {{0, 0}, {0, 1}, {1, 2}, {2, 3}, {2, 4}}},
        {"y-major upwards", 0, 4, 1, 0, {{0, 4}, {0, 3}, {1, 2}, {1, 1}, {1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::line_pixels(c.x1, c.y1, c.x2, c.y2), c.pixels);
    }
}

TEST(HostLines, Scanlines) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        std::vector<uint8_t> spans;
        std::vector<std::string> rows;
    };
    std::vector<uint8_t> colour_header{0x08, 0xFF};  // P: the colour
    for (uint8_t b : words({1, 2, 1, 0x7777, 0x7777})) colour_header.push_back(b);
    std::vector<uint8_t> masked = colour_header;
    masked[1] = 0x81;  // only the first and last pixel of each 8
    std::vector<uint8_t> xor_header = colour_header;
    xor_header[0] = 0x0A;  // P xor D
    std::vector<uint8_t> pattern_header{0x08, 0xFF};
    for (uint8_t b : words({2, 1, 1})) pattern_header.push_back(b);
    // Row r of the pattern holds the pixels r, r + 1, ... r + 7.
    for (unsigned row = 0; row < 8; ++row)
        for (unsigned i = 0; i < 4; ++i) pattern_header.push_back(uint8_t(((row + 2 * i) & 0xF) | ((row + 2 * i + 1) & 0xF) << 4));
    const std::vector<Case> cases = {
        {"colour, end exclusive, empty and reversed spans skipped", colour_header, words({1, 4, 6, 6}),
         {"3333333333", "3777333333", "3333333333"}},
        {"reversed span", colour_header, words({6, 2, 8, 10}), {"3333333333", "3333333377", "3333333333"}},
        {"pixel mask", masked, words({0, 10, 0, 0}), {"3333333333", "7333333773", "3333333333"}},
        {"operation applied", xor_header, words({0, 3, 0, 0}), {"3333333333", "4443333333", "3333333333"}},
        {"pattern at x mod 8, y mod 8", pattern_header, words({0, 10}), {"3333333333", "1234567812", "3333333333"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s(10, 3, 4);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 10; ++x) s.set_pixel(x, y, 3);
        host::draw_scanlines(s, c.header, c.spans);
        EXPECT_EQ(rows(s), c.rows);
    }
}

TEST(HostLines, PolylineStyles) {
    struct Case {
        const char* name;
        uint16_t flags, style;
        std::vector<std::string> rows;
    };
    // Two segments, (0,0)-(5,0) and (6,0)-(6,2): the style runs on from the first into the second.
    const std::vector<Case> cases = {
        {"solid", 0, 0xFFFF, {"5555555", "3333335", "3333335"}},
        {"dashed, opaque", 0, 0xEEEE, {"5559555", "3333339", "3333335"}},
        {"dashed, transparent", 8, 0xEEEE, {"5553555", "3333333", "3333335"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s(7, 3, 4);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 7; ++x) s.set_pixel(x, y, 3);
        host::draw_polyline(s, words({0x08, c.flags, 2, c.style, 0x5555, 0x5555, 0x9999, 0x9999}),
                            words({0, 0, 5, 0, 6, 0, 6, 2}));
        EXPECT_EQ(rows(s), c.rows);
    }
}

} // namespace
