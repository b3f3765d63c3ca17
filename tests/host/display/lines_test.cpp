/*
 * Checks how lines, scan-line spans and styled polylines are drawn on a Screen. Small cases
 * compare a 4 bpp screen with rows of hex digits written out by hand. The larger sweeps start from
 * a Scene of repeatable random bytes, draw the expected result on a copy with Blitter::put one
 * pixel at a time, and then compare the two screens byte for byte. The commands arrive as the byte
 * headers and data that words and Scene::brush build.
 */
#include "host/display/lines.h"

#include "host/display/blitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using host::Point;
using host::Screen;

// Each word goes in low byte first, so a dword colour is given as its low word and then its high
// word.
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
    // Only the low four bits of a pixel become a digit, so this shows whole values only on 4 bpp
    // screens, which is what the tests with written-out rows use.
    std::vector<std::string> out;
    for (int y = 0; y < s.height(); ++y) {
        std::string r;
        for (int x = 0; x < s.width(); ++x) r += "0123456789ABCDEF"[s.pixel(x, y) & 0xF];
        out.push_back(r);
    }
    return out;
}

// The order matters as well as the set of pixels, because a polyline style uses up one bit for
// each pixel in this order. A line that is wider than tall runs from its left end whichever end is
// given first; a taller one runs from the given start. Halfway points are pinned too: (0,0)-(2,4)
// passes x = 0.5 at y = 1 and x = 1.5 at y = 3, and must give 0 and 2.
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
    // Mask bits belong to screen columns, the top bit to x mod 8 = 0. A span 0..9 therefore draws
    // pixels 0, 7 and 8.
    masked[1] = 0x81;  // only the first and last pixel of each 8
    std::vector<uint8_t> xor_header = colour_header;
    xor_header[0] = 0x0A;  // P xor D
    std::vector<uint8_t> pattern_header{0x08, 0xFF};
    for (uint8_t b : words({2, 1, 1})) pattern_header.push_back(b);
    // Row r of the pattern holds the pixels r, r + 1, ... r + 7.
    for (unsigned row = 0; row < 8; ++row)
        for (unsigned i = 0; i < 4; ++i) pattern_header.push_back(uint8_t(((row + 2 * i) & 0xF) | ((row + 2 * i + 1) & 0xF) << 4));
    // Each span is a start and an exclusive end, so {1, 4} draws pixels 1 to 3. Headers that
    // announce two spans get an empty 0, 0 or 6, 6 pair where one span is enough. Under P xor D, 7
    // over 3 gives 4.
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
        // After the operation come the flags, the segment count, the style, the pen dword (5s) and
        // the background dword (9s). The data holds four words for each segment, x1, y1, x2, y2.
        host::draw_polyline(s, words({0x08, c.flags, 2, c.style, 0x5555, 0x5555, 0x9999, 0x9999}),
                            words({0, 0, 5, 0, 6, 0, 6, 2}));
        EXPECT_EQ(rows(s), c.rows);
    }
}

// A screen of random pixels (at 32 bpp the unused bytes too) and a brush request as the commands carry them.
struct Scene {
    // The screen bytes are drawn from rng first, and later calls to brush carry on the same
    // sequence. A fixed seed and an unchanged order of calls therefore give the same scene on each
    // run, so a failing combination can be repeated.
    Screen screen;
    std::mt19937 rng;
    Scene(uint8_t bpp, unsigned seed) : screen(90, 4, bpp), rng(seed) {
        for (auto& b : screen.bytes()) b = uint8_t(rng());
    }
    std::vector<uint8_t> brush(bool solid) {
        std::vector<uint8_t> b(host::BltRequest::brush_bytes(solid ? host::BltRequest::SOLID : host::BltRequest::PATTERN,
                                                            screen.bpp()));
        for (auto& v : b) v = uint8_t(rng());
        return b;
    }
};

const uint8_t DEPTHS[] = {4, 8, 16, 32};

// Spans at every width from 1 to 70 and every start within the pixel mask's and the pattern's 8 pixels, against
// the same pixels drawn one at a time; the operations read the destination or not, and one names a source,
// which scan lines draw as 0.
TEST(HostLines, ScanlineSpansMatchPixelByPixel) {
    struct Case {
        uint8_t opcode, pixel_mask;
        bool solid;
    };
    const Case cases[] = {{0x08, 0xFF, false}, {0x08, 0xFF, true},  {0x0A, 0xFF, false},
                          {0x08, 0x81, true},  {0x58, 0x5C, false}, {0x01, 0x3E, false}};
    for (uint8_t bpp : DEPTHS)
        for (const Case& c : cases)
            for (int width = 1; width <= 70; ++width)
                for (int start = 3; start < 11; ++start) {
                    // The eight starts 3..10 give each width its own block of eight seeds, so no
                    // two pairs of width and start share a scene.
                    Scene scene(bpp, unsigned(width * 8 + start));
                    uint16_t flags = c.solid ? host::BltRequest::SOLID : host::BltRequest::PATTERN;
                    std::vector<uint8_t> header = words({0, flags, 2, 2});
                    header[0] = c.opcode;
                    header[1] = c.pixel_mask;
                    host::BltRequest r;
                    r.opcode = c.opcode;
                    r.flags = flags;
                    r.brush = scene.brush(c.solid);
                    header.insert(header.end(), r.brush.begin(), r.brush.end());
                    // A second span on the same scan, off the right edge.
                    std::vector<uint8_t> spans = words({uint16_t(start), uint16_t(start + width), 80, 200});
                    // The copy must be taken before draw_scanlines runs, since both drawings have
                    // to start from the same pixels. The first span ends at 80 at the latest,
                    // where the second begins, so the two never overlap and their order cannot
                    // matter.
                    Screen expected = scene.screen;
                    host::Blitter b(expected);
                    for (int x = start; x < start + width; ++x)
                        if ((c.pixel_mask >> (7 - x % 8)) & 1) b.put(r, host::truth_table(c.opcode), x, 2, 0);
                    for (int x = 80; x < 90; ++x)
                        if ((c.pixel_mask >> (7 - x % 8)) & 1) b.put(r, host::truth_table(c.opcode), x, 2, 0);
                    host::draw_scanlines(scene.screen, header, spans);
                    // The whole buffer is compared, so a stray write outside the spans, on another
                    // line, or in the unused bytes at 32 bpp fails the test too.
                    ASSERT_TRUE(std::ranges::equal(scene.screen.bytes(), expected.bytes()))
                        << int(bpp) << " bpp, opcode " << int(c.opcode) << ", mask " << int(c.pixel_mask) << ", width "
                        << width << " from " << start;
                }
}

// Polylines drawn run by run against the same pixels drawn one at a time in order: lines of every slope,
// off the screen's edges, sharing end points under an operation that reads the destination, with styles that
// change brush within a run.
TEST(HostLines, PolylineRunsMatchPixelByPixel) {
    const std::vector<int> segments = {-5, 1, 40, 1,  40, 1,  80, 3,   80, 3, 80, 0,  3,  3,   9, 3,
                                       9,  3, 10, 3,  70, 0,  100, 2,  20, 0, 23, 3,  60, -2,  50, 3};
    std::vector<uint8_t> data;
    for (int v : segments) {
        data.push_back(uint8_t(v));
        // The cast to 16 bits keeps the two's complement form, so -5 goes out as FB FF.
        data.push_back(uint8_t(uint16_t(v) >> 8));
    }
    const uint16_t styles[] = {0xFFFF, 0xEEEE, 0xF0F0, 0xAAAA, 0x8001};
    for (uint8_t bpp : DEPTHS)
        for (uint8_t opcode : {uint8_t(0x08), uint8_t(0x0A), uint8_t(0x03)})
            for (uint16_t style : styles)
                for (uint16_t flags : {uint16_t(0), uint16_t(8)}) {
                    Scene scene(bpp, style + opcode);
                    uint32_t pen = uint32_t(scene.rng()), background = uint32_t(scene.rng());
                    std::vector<uint8_t> header = words({opcode, flags, uint16_t(segments.size() / 4), style,
                                                         uint16_t(pen), uint16_t(pen >> 16), uint16_t(background),
                                                         uint16_t(background >> 16)});
                    Screen expected = scene.screen;
                    host::Blitter b(expected);
                    host::BltRequest on, off;
                    on.opcode = off.opcode = opcode;
                    on.flags = off.flags = host::BltRequest::SOLID;
                    // The pen is bytes 8..11 of the header and the background bytes 12..15, after
                    // the four words for operation, flags, count and style.
                    on.brush.assign(header.begin() + 8, header.begin() + 12);
                    off.brush.assign(header.begin() + 12, header.begin() + 16);
                    // Set once, outside the segment loop, so the style carries on from one segment
                    // into the next.
                    uint16_t bits = style;
                    for (size_t i = 0; i < segments.size(); i += 4)
                        for (Point p : host::line_pixels(segments[i], segments[i + 1], segments[i + 2], segments[i + 3])) {
                            bool pen_on = style == 0xFFFF || (bits & 0x8000);
                            // A rotation to the left: the bit just used comes back at the bottom,
                            // so the style repeats every 16 pixels. It happens for pixels off the
                            // screen and for gaps that are not drawn as well, otherwise the
                            // pattern would shift along the rest of the line.
                            if (style != 0xFFFF) bits = uint16_t(bits << 1 | (pen_on ? 1 : 0));
                            if (pen_on || flags == 0)
                                b.put(pen_on ? on : off, host::truth_table(opcode), p.x, p.y, 0);
                        }
                    host::draw_polyline(scene.screen, header, data);
                    ASSERT_TRUE(std::ranges::equal(scene.screen.bytes(), expected.bytes()))
                        << int(bpp) << " bpp, opcode " << int(opcode) << ", style " << style << ", flags " << flags;
                }
}

} // namespace
