/*
 * Draws polylines and scanline spans through the driver and checks the pixels they set in memory
 * bitmaps and the packets they send for the screen. Tests start a mode, build pens, draw modes and
 * coordinate lists in emulated memory, snapshot a bitmap, draw, and compare the changed pixels
 * with a table. Line clipping is also tested by itself. The screen tests at the end compare the
 * screen with a memory bitmap given the same calls, so they lean on the memory results checked
 * before them.
 */
#include "display/card/lines.h"

#include "drawing_fixture.h"

#include <functional>

namespace {

using namespace card;
using cardtest::DRAWING_MODES;
using Pixels = std::vector<std::pair<int, int>>;

constexpr int16_t R2_COPYPEN = 13, R2_XORPEN = 7;

class LinesTest : public cardtest::DrawingTest {
protected:
    // The count passed on is the number of points, so n points make n - 1 joined segments. Leaving
    // out clip passes a null pointer, which limits drawing to the bitmap itself.
    uint16_t polyline(x86::FarPtr dev, const std::vector<std::pair<int, int>>& pts, x86::FarPtr pen,
                      x86::FarPtr dm, x86::FarPtr clip = {}) {
        return driver->POLYLINES(dev, points(pts), int16_t(pts.size()), pen, {}, dm, clip);
    }
    // Spans on scan y: the points hold y first, then the (start, end) pairs.
    x86::FarPtr spans(int y, const std::vector<std::pair<int, int>>& list) {
        // One extra point in front carries the scan, so callers pass list.size() + 1 as the count.
        x86::FarPtr p = gdi.allocate(uint32_t(4 * (list.size() + 1)));
        // Only the second word of the first point is filled in, because the scan number is a y;
        // the x beside it is left unwritten.
        mem().write16(p + 2, uint16_t(y));
        for (size_t i = 0; i < list.size(); ++i) {
            mem().write16(p + uint16_t(4 * (i + 1)), uint16_t(list[i].first));
            mem().write16(p + uint16_t(4 * (i + 1) + 2), uint16_t(list[i].second));
        }
        return p;
    }
};

struct LineCase {
    const char* name;
    std::vector<std::pair<int, int>> points;
    Pixels pixels;  // in scan order
};

// The end pixel is taken off first and the line then runs to the shortened end. (0,0) to (4,2) is
// drawn as (0,0) to (3,2), so y at x = 1 is 2/3, rounded to 1, and at x = 2 is 4/3, rounded to 1.
// Drawn from the right, the same line loses (0,0) instead and runs from (1,0) to (4,2). Expected
// pixels are listed top to bottom and left to right, whatever the drawing direction.
const LineCase LINE_CASES[] = {
    {"horizontal, the end excluded", {{0, 0}, {4, 0}}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
    {"x-major", {{0, 0}, {4, 2}}, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
    {"x-major drawn from its right end", {{4, 2}, {0, 0}}, {{1, 0}, {2, 1}, {3, 1}, {4, 2}}},
    {"45 degrees", {{0, 0}, {3, 3}}, {{0, 0}, {1, 1}, {2, 2}}},
    {"two identical points", {{5, 5}, {5, 5}}, {}},
    {"vertical upwards", {{3, 5}, {3, 1}}, {{3, 2}, {3, 3}, {3, 4}, {3, 5}}},
    {"y-major", {{0, 0}, {2, 5}}, {{0, 0}, {0, 1}, {1, 2}, {2, 3}, {2, 4}}},
    {"y-major upwards to the right", {{1, 6}, {3, 1}}, {{3, 2}, {3, 3}, {2, 4}, {1, 5}, {1, 6}}},
    {"long x-major runs over several dwords",
     {{1, 3}, {30, 4}},
     {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {8, 3}, {9, 3}, {10, 3}, {11, 3}, {12, 3}, {13, 3},
      {14, 3}, {15, 4}, {16, 4}, {17, 4}, {18, 4}, {19, 4}, {20, 4}, {21, 4}, {22, 4}, {23, 4}, {24, 4}, {25, 4},
      {26, 4}, {27, 4}, {28, 4}, {29, 4}}},
};

// Which pixels a line sets, in every kind of memory bitmap: colour in each mode class, and mono.
TEST_F(LinesTest, PixelSetsInMemoryBitmaps) {
    for (const cardtest::Mode& m : DRAWING_MODES) {
        SCOPED_TRACE(m.name);
        start_mode(m, 64, 48);
        // bpp belongs to the mode just started, so this list has to be built after start_mode.
        for (unsigned bits : {bpp, 1u}) {
            SCOPED_TRACE(bits);
            // One pen serves both depths: its colour has all pixel bits set plus the mono bit, so
            // a drawn pixel differs from the zeros of a new bitmap in either format.
            x86::FarPtr pen = phys_pen(pixel_mask | MONO_BIT, 0xFFFF), dm = draw_mode(R2_COPYPEN, 0, 0);
            for (const LineCase& c : LINE_CASES) {
                SCOPED_TRACE(c.name);
                // A new bitmap for each case keeps one line's pixels from hiding changes made by
                // the next.
                x86::FarPtr bm = gdi.create_bitmap(40, 12, uint8_t(bits));
                auto before = test::snapshot(gdi, bm);
                EXPECT_EQ(polyline(bm, c.points, pen, dm), 1);
                EXPECT_EQ(changed(bm, before, bits), c.pixels);
                gdi.delete_bitmap(bm);
            }
        }
    }
}

// A styled pen: the style word turns once a pixel, its gaps keep the pixel (transparent) or take the
// background colour (opaque), it runs on across the joints of one call and starts afresh with the next.
TEST_F(LinesTest, StyledPens) {
    start_mode(DRAWING_MODES[1], 64, 48);
    // 0xEEEE is 1110 repeated and is read from the top bit: three pixels drawn, then a gap of one.
    x86::FarPtr dash = phys_pen(5, 0xEEEE);
    for (int16_t mode : {win16::TRANSPARENT, win16::OPAQUE}) {
        SCOPED_TRACE(mode);
        x86::FarPtr bm = gdi.create_bitmap(16, 4, 8), dm = draw_mode(R2_COPYPEN, 0, 9, mode);
        // The two segments cover pixels 0 to 5 and 6 to 11. Gaps at 3, 7 and 11 show that the
        // style runs on at the joint; starting afresh at pixel 6 would move the next gap to 9.
        EXPECT_EQ(polyline(bm, {{0, 0}, {6, 0}, {12, 0}}, dash, dm), 1);
        EXPECT_EQ(polyline(bm, {{0, 2}, {4, 2}}, dash, dm), 1);
        // In transparent mode a gap shows the zero the new bitmap began with; in opaque mode it
        // takes background colour 9.
        uint32_t gap = mode == win16::OPAQUE ? 9 : 0;
        std::vector<uint32_t> want0{5, 5, 5, gap, 5, 5, 5, gap, 5, 5, 5, gap, 0, 0, 0, 0}, row0, row2;
        std::vector<uint32_t> want2{5, 5, 5, gap, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (unsigned x = 0; x < 16; ++x) {
            row0.push_back(pixel_of(bm, x, 0, 8));
            row2.push_back(pixel_of(bm, x, 2, 8));
        }
        EXPECT_EQ(row0, want0);
        EXPECT_EQ(row2, want2);
    }
}

// bounds are left, top, right and bottom, with right and bottom inclusive, unlike the rectangles
// passed to the driver. The resulting segment also includes both of its ends, and no value means
// that nothing is left to draw.
struct ClipCase {
    const char* name;
    Segment in;
    ClipBounds bounds;
    std::optional<Segment> out;
};

// Cut at the top: (0,0) to (10,4) first loses its end pixel and becomes (9,4). Moving the start to
// scan 1 gives x = 9 - 27/4, where 27/4 is truncated to 6, so x is 3. In the case ordered by y,
// (9,8) to (2,1) loses (2,1), ends at (3,2), and is then turned round so that the upper point
// comes first.
const ClipCase CLIP_CASES[] = {
    {"inside", {2, 3, 10, 3}, {0, 0, 99, 99}, Segment{2, 3, 9, 3}},
    {"cut at the left", {-10, 5, 10, 5}, {0, 0, 99, 99}, Segment{0, 5, 9, 5}},
    {"wholly above", {5, -20, 30, -3}, {0, 0, 99, 99}, std::nullopt},
    {"wholly right", {120, 5, 130, 9}, {0, 0, 99, 99}, std::nullopt},
    {"cut at the top, truncating towards zero", {0, 0, 10, 4}, {0, 1, 99, 99}, Segment{3, 1, 9, 4}},
    {"cut at the right and the bottom", {0, 0, 20, 20}, {0, 0, 9, 99}, Segment{0, 0, 9, 9}},
    {"ordered by y, then by x", {9, 8, 2, 1}, {0, 0, 99, 99}, Segment{3, 2, 9, 8}},
    {"zero length", {4, 4, 4, 4}, {0, 0, 99, 99}, std::nullopt},
    {"a point after end exclusion is kept", {4, 4, 5, 4}, {0, 0, 99, 99}, Segment{4, 4, 4, 4}},
    // An empty clip draws nothing rather than a pixel outside it.
    {"clip with no rows", {5, -5, 5, 5}, {0, 0, 99, -1}, std::nullopt},
    {"clip with no columns", {-5, 5, 5, 5}, {120, 0, 99, 99}, std::nullopt},
};

TEST(LineClip, Cases) {
    for (const ClipCase& c : CLIP_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_clip(c.in, c.bounds), c.out);
    }
}

TEST_F(LinesTest, ClipRectangleAndBitmapEdges) {
    start_mode(DRAWING_MODES[1], 64, 48);
    x86::FarPtr pen = phys_pen(7, 0xFFFF), dm = draw_mode(R2_COPYPEN, 0, 0);
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> points;
        x86::FarPtr clip;
        Pixels pixels;
    };
    // The right and bottom edges of a clip rectangle are exclusive, so 3 to 6 leaves pixels 3, 4
    // and 5. A clip larger than the 8 by 4 bitmap is itself cut to the bitmap: the vertical line
    // at x = 6 keeps scans 0 to 3.
    const Case cases[] = {
        {"clip rectangle", {{0, 1}, {10, 1}}, rect(3, 0, 6, 4), {{3, 1}, {4, 1}, {5, 1}}},
        {"no clip rectangle: the bitmap", {{-3, 2}, {30, 2}}, {}, {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}}},
        {"clip beyond the bitmap", {{6, -2}, {6, 9}}, rect(-5, -5, 50, 50), {{6, 0}, {6, 1}, {6, 2}, {6, 3}}},
        {"empty clip rectangle", {{0, 0}, {7, 3}}, rect(2, 2, 2, 9), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x86::FarPtr bm = gdi.create_bitmap(8, 4, 8);
        auto before = test::snapshot(gdi, bm);
        EXPECT_EQ(polyline(bm, c.points, pen, dm, c.clip), 1);
        EXPECT_EQ(changed(bm, before, 8), c.pixels);
    }
}

TEST_F(LinesTest, SpansInMemoryBitmaps) {
    start_mode(DRAWING_MODES[1], 64, 48);
    // The pen's style has gaps on purpose. If it ran on over the spans of the first case, the
    // fourth pixel, at x = 7, would be missing.
    x86::FarPtr pen = phys_pen(7, 0xEEEE), dm = draw_mode(R2_COPYPEN, 0, 0);
    struct Case {
        const char* name;
        int y;
        std::vector<std::pair<int, int>> list;
        Pixels pixels;
    };
    // The right edge comes from the bitmap width of 12: a span from 9 to 40 sets 9, 10 and 11.
    // Scan 4 is the first one below a bitmap 4 high, and the call still answers 1.
    const Case cases[] = {
        {"spans, the end exclusive; the pen's style is not used", 1, {{1, 3}, {6, 8}}, {{1, 1}, {2, 1}, {6, 1}, {7, 1}}},
        {"empty and reversed spans are skipped", 2, {{5, 5}, {9, 3}, {2, 4}}, {{2, 2}, {3, 2}}},
        {"a span past the bitmap's right edge stops there", 0, {{9, 40}}, {{9, 0}, {10, 0}, {11, 0}}},
        {"a scan below the bitmap", 4, {{0, 8}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x86::FarPtr bm = gdi.create_bitmap(12, 4, 8);
        auto before = test::snapshot(gdi, bm);
        EXPECT_EQ(driver->SCANLINES(bm, spans(c.y, c.list), int16_t(c.list.size() + 1), pen, {}, dm, {}), 1);
        EXPECT_EQ(changed(bm, before, 8), c.pixels);
    }
}

// A hatched brush in transparent mode changes only the hatch's pixels; in opaque mode the whole span. Drawn
// over two fills that differ in every bit, a pixel the span replaces comes out the same in both.
TEST_F(LinesTest, HatchedBrushSpans) {
    for (const cardtest::Mode& m : {DRAWING_MODES[1], DRAWING_MODES[0]}) {
        SCOPED_TRACE(m.name);
        start_mode(m, 64, 48);
        x86::FarPtr brush =
            realize(win16::OBJ_BRUSH, gdi.create_brush(win16::BS_HATCHED, 0x00FFFFFF, win16::HS_VERTICAL, 0));
        // Reads the realized brush's hatch byte for row 2, the scan the spans are drawn on. It has
        // to be the same row, or the expected pixels would belong to another line of the hatch.
        uint8_t hatch = mem().read8(brush + uint16_t(offsetof(PhysBrush, hatch_mask) + 2));
        // The row needs both set and clear bits; otherwise transparent mode would look the same as
        // opaque mode, or as no drawing at all.
        ASSERT_NE(hatch, 0);
        ASSERT_NE(hatch, 0xFF);
        for (unsigned bits : {bpp, 1u}) {
            SCOPED_TRACE(bits);
            for (int16_t mode : {win16::TRANSPARENT, win16::OPAQUE}) {
                SCOPED_TRACE(mode);
                x86::FarPtr dm = draw_mode(R2_COPYPEN, 0, MONO_BIT | pixel_mask, mode);
                x86::FarPtr fills[2];
                for (unsigned k = 0; k < 2; ++k) {
                    // One bitmap starts as all zeros and the other as all ones, so an untouched
                    // pixel differs between them and a replaced one agrees.
                    fills[k] = gdi.create_bitmap(24, 4, uint8_t(bits));
                    std::vector<uint8_t> scan(gdi.read_scan(fills[k], 2).size(), k ? 0xFF : 0x00);
                    gdi.write_scan(fills[k], 2, scan);
                    EXPECT_EQ(driver->SCANLINES(fills[k], spans(2, {{0, 16}}), 2, {}, brush, dm, {}), 1);
                }
                for (unsigned x = 0; x < 24; ++x) {
                    SCOPED_TRACE(x);
                    // The leftmost pixel is the top bit of the hatch byte: x = 0 tests bit 7 and x
                    // = 9 tests bit 6. Pixels 16 to 23 lie past the span and must keep their fills
                    // in both modes.
                    bool replaced = x < 16 && (mode == win16::OPAQUE || ((hatch >> (7 - x % 8)) & 1));
                    EXPECT_EQ(pixel_of(fills[0], x, 2, bits) == pixel_of(fills[1], x, 2, bits), replaced);
                }
            }
        }
    }
}

// Huge bitmaps: an upward y-major line that crosses from one 64 KB segment into the one before.
TEST_F(LinesTest, UpwardLineAcrossASegmentBoundary) {
    start_mode(DRAWING_MODES[1], 64, 48);
    x86::FarPtr pen = phys_pen(9, 0xFFFF), dm = draw_mode(R2_COPYPEN, 0, 0);
    x86::FarPtr huge = gdi.create_bitmap(1000, 100, 8), small = gdi.create_bitmap(40, 100, 8);
    // A nonzero segment index means the bitmap spans several segments. At 1000 bytes a scan, at
    // most 65 scans fit in 64 KB, so the line starts at scan 90 in the second segment and ends in
    // the first.
    ASSERT_NE(gdi.bitmap(huge).bmSegmentIndex, 0);
    ASSERT_LT(gdi.bitmap(huge).bmScanSegment, 90);
    auto huge_before = test::snapshot(gdi, huge), small_before = test::snapshot(gdi, small);
    // The 40-pixel-wide bitmap takes 4000 bytes and fits in one segment, so its line serves as the
    // reference for the one that crosses.
    for (x86::FarPtr bm : {huge, small}) EXPECT_EQ(polyline(bm, {{10, 90}, {13, 40}}, pen, dm), 1);
    Pixels drawn = changed(huge, huge_before, 8);
    // Scans 90 down to 41 give 50 pixels; the end at scan 40 is excluded.
    EXPECT_EQ(drawn.size(), 50u);
    EXPECT_EQ(drawn, changed(small, small_before, 8));
}

TEST_F(LinesTest, CallsThatDrawNothing) {
    start_mode(DRAWING_MODES[1], 64, 48);
    // With XOR and a pen of 7, a drawn pixel changes whatever value it held, so random contents
    // cannot hide it.
    x86::FarPtr bm = random_bitmap(16, 8, 8);
    x86::FarPtr pen = phys_pen(7, 0xFFFF), null_pen = phys_pen(7, 0);
    x86::FarPtr hollow = realize(win16::OBJ_BRUSH, gdi.create_brush(win16::BS_HOLLOW, 0));
    // 0 and 17 lie just outside the valid ROP2 range of 1 to 16.
    x86::FarPtr dm = draw_mode(R2_XORPEN, 0, 0), bad_low = draw_mode(0, 0, 0), bad_high = draw_mode(17, 0, 0);
    x86::FarPtr line = points({{0, 0}, {9, 5}, {2, 7}});
    x86::FarPtr span = spans(3, {{0, 12}});
    struct Case {
        const char* name;
        std::function<uint16_t(x86::FarPtr dev)> call;
    };
    // The calls answer 1 although nothing is drawn. The hollow brush case also passes a visible
    // pen, which shows that a given brush takes the pen's place instead of falling back to it.
    const Case cases[] = {
        {"POLYLINES with ROP2 0", [&](x86::FarPtr d) { return driver->POLYLINES(d, line, 3, pen, {}, bad_low, {}); }},
        {"POLYLINES with ROP2 17", [&](x86::FarPtr d) { return driver->POLYLINES(d, line, 3, pen, {}, bad_high, {}); }},
        {"POLYLINES with a null pen", [&](x86::FarPtr d) { return driver->POLYLINES(d, line, 3, null_pen, {}, dm, {}); }},
        {"POLYLINES with one point", [&](x86::FarPtr d) { return driver->POLYLINES(d, line, 1, pen, {}, dm, {}); }},
        {"POLYLINES all clipped away", [&](x86::FarPtr d) { return driver->POLYLINES(d, line, 3, pen, {}, dm, rect(13, 0, 16, 8)); }},
        {"SCANLINES with ROP2 0", [&](x86::FarPtr d) { return driver->SCANLINES(d, span, 2, pen, {}, bad_low, {}); }},
        {"SCANLINES with a null pen", [&](x86::FarPtr d) { return driver->SCANLINES(d, span, 2, null_pen, {}, dm, {}); }},
        {"SCANLINES with a hollow brush", [&](x86::FarPtr d) { return driver->SCANLINES(d, span, 2, pen, hollow, dm, {}); }},
        {"SCANLINES with only the scan", [&](x86::FarPtr d) { return driver->SCANLINES(d, span, 1, pen, {}, dm, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = test::snapshot(gdi, bm);
        EXPECT_EQ(c.call(bm), 1);
        EXPECT_EQ(test::snapshot(gdi, bm), before);
        // Each call runs a second time on the screen, where drawing nothing means that no packet
        // goes out and the link is not left held.
        host.clear_packets();
        EXPECT_EQ(c.call(screen()), 1);
        EXPECT_TRUE(host.packets().empty());
        EXPECT_EQ(driver->link().link_busy, 0);
    }
}

// Spans go 200 to a packet and segments 100, each packet with its full header and attachment, the link held
// from the first packet to the last.
TEST_F(LinesTest, ScreenPacketsAndBatching) {
    start_mode(DRAWING_MODES[2], 640, 480);
    unsigned accesses = 0, unheld = 0;
    // Watches port 0x308 during the calls and counts accesses made while link_busy is zero. The
    // callback refers to local counters, so it has to be removed before the test returns.
    int tap = machine.ports().add_tap([&](const x86::PortAccess& a) {
        if (a.port != 0x308) return;
        ++accesses;
        if (driver->link().link_busy == 0) ++unheld;
    });
    x86::FarPtr pen = phys_pen(0x1234, 0xF0F0), dm = draw_mode(R2_XORPEN, 0x0111, 0x7C00, win16::TRANSPARENT);
    std::vector<std::pair<int, int>> list;
    // Spans 0, 7, 14 and so on are empty. Memory drawing skips such spans, but the packets below
    // must carry them, so they count towards the 200.
    for (int i = 0; i < 450; ++i) list.push_back({i, i % 7 == 0 ? i : i + 3});  // some of them empty
    ASSERT_EQ(driver->SCANLINES(screen(), spans(17, list), 451, pen, {}, dm, {}), 1);
    auto scan_packets = packets_of(HOSTCMD_SCANLINES);
    ASSERT_EQ(scan_packets.size(), 3u);
    size_t first = 0;
    for (size_t k = 0; k < 3; ++k) {
        // 450 spans split into 200, 200 and 50.
        uint16_t n = k < 2 ? 200 : 50;
        // 0x0A is the operation code for XOR: bit 1 for the destination and bit 3 for the pen. The
        // words after it repeat the scan and colour in all three packets, while the span count
        // changes with the batch.
        std::vector<uint8_t> header{0x0A, 0xFF};
        for (uint8_t b : cardtest::le_words({1, n, 17, 0x1234, 0x1234})) header.push_back(b);
        EXPECT_EQ(scan_packets[k]->header, header);
        std::vector<uint8_t> data;
        for (size_t i = first; i < first + n; ++i)
            for (uint8_t b : cardtest::le_words({uint16_t(list[i].first), uint16_t(list[i].second)})) data.push_back(b);
        EXPECT_EQ(scan_packets[k]->data, data);
        // Carries the position over, so a span lost or sent twice at a packet boundary shows up as
        // different data.
        first += n;
    }

    host.clear_packets();
    // 251 points zigzag between x = 10 and x = 300, one scan lower each time, and give 250
    // segments: 100, 100 and 50.
    x86::FarPtr many = gdi.allocate(4 * 251);
    for (int i = 0; i <= 250; ++i) {
        mem().write16(many + uint16_t(4 * i), uint16_t(i % 2 ? 300 : 10));
        mem().write16(many + uint16_t(4 * i + 2), uint16_t(i));
    }
    ASSERT_EQ(driver->POLYLINES(screen(), many, 251, pen, {}, dm, {}), 1);
    auto line_packets = packets_of(HOSTCMD_POLYLINE);
    ASSERT_EQ(line_packets.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        uint16_t n = k < 2 ? 100 : 50;
        EXPECT_EQ(line_packets[k]->header, cardtest::le_words({0x0A, 8, n, 0xF0F0, 0x1234, 0x1234, 0x7C00, 0x7C00}));
        // A segment takes 8 bytes: four words for its two end points.
        EXPECT_EQ(line_packets[k]->data.size(), 8u * n);
    }
    // The first segment, (10, 0) to (300, 1) without its end pixel.
    EXPECT_EQ(std::vector<uint8_t>(line_packets[0]->data.begin(), line_packets[0]->data.begin() + 8),
              cardtest::le_words({10, 0, 299, 1}));

    // With a clip that drops every other segment, the survivors are packed: 100 and 25.
    host.clear_packets();
    // The clip ends at scan 125. Segment i starts on scan i, so segments 0 to 124 keep at least a
    // part and the rest vanish. The 125 left fill one packet of 100 and one of 25, so counting
    // takes place after clipping.
    ASSERT_EQ(driver->POLYLINES(screen(), many, 251, pen, {}, dm, rect(0, 0, 640, 125)), 1);
    line_packets = packets_of(HOSTCMD_POLYLINE);
    ASSERT_EQ(line_packets.size(), 2u);
    EXPECT_EQ(line_packets[0]->data.size(), 800u);
    EXPECT_EQ(line_packets[1]->data.size(), 8u * 25);

    machine.ports().remove_tap(tap);
    // Proves that the tap saw traffic; without it, zero unheld accesses could simply mean that
    // nothing was observed.
    EXPECT_GT(accesses, 10u);
    EXPECT_EQ(unheld, 0u);
    EXPECT_EQ(driver->link().link_busy, 0);
}

// The host's drawing of scanlines and polylines, with every kind of pen and brush, leaves the same pixels as
// the same calls drawn into a memory bitmap.
class ScreenLines : public LinesTest {
protected:
    // kind picks one of five brushes in turn: two solid colours, a hatch with a random style and
    // background, a mono pattern and a pattern in the mode's own depth. Passing successive numbers
    // covers them all.
    x86::FarPtr random_brush(unsigned kind) {
        x86::FarPtr logical;
        switch (kind % 5) {
        case 0: logical = gdi.create_brush(win16::BS_SOLID, 0x000000FF); break;
        case 1: logical = gdi.create_brush(win16::BS_SOLID, 0x00608CA0); break;
        case 2: logical = gdi.create_brush(win16::BS_HATCHED, 0x0000C000, uint16_t(rng() % 6), random_colour()); break;
        case 3: logical = gdi.create_pattern_brush(random_bitmap(8, 8, 1)); break;
        default: logical = gdi.create_pattern_brush(random_bitmap(8, 8, bpp)); break;
        }
        return realize(win16::OBJ_BRUSH, logical);
    }
    // Gives values from -20 to size + 19, so lines start and end on both sides of the edges and
    // clipping gets its share of the work.
    int coordinate(int size) { return int(rng() % unsigned(size + 40)) - 20; }

    void expect_screen_matches_memory(const cardtest::Mode& m, bool translated) {
        start_mode(m, 96, 64);
        if (translated) translate_palette();
        // Screen and reference start from the same random picture, so differences found later come
        // from the drawing, and operations that read the destination meet varied pixels.
        x86::FarPtr reference = random_bitmap(96, 64, bpp);
        copy_to_screen(reference);
        const uint16_t styles[] = {0xFFFF, 0xEEEE, 0xAAAA, 0xF6F6, 0x1234};
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(round);
            // Translated indices combine differently from logical ones: only copies can be compared.
            int16_t rop2 = translated ? R2_COPYPEN : int16_t(1 + rng() % 16), bk_mode = rng() % 2 ? win16::OPAQUE : win16::TRANSPARENT;
            x86::FarPtr dm = draw_mode(rop2, random_colour(), random_colour(), bk_mode);
            x86::FarPtr pen = phys_pen(random_colour(), styles[rng() % 5]);
            if (round % 2 == 0) {
                int y = int(rng() % 64);
                std::vector<std::pair<int, int>> list;
                for (unsigned i = 0, n = 1 + rng() % 6; i < n; ++i) {
                    // The two ends are drawn independently, so empty and reversed spans occur too;
                    // b can reach 96, the exclusive right edge.
                    int a = int(rng() % 96), b = int(rng() % 97);
                    list.push_back({a, b});
                }
                // Rounds 0, 4, 8 and so on draw with the pen. Rounds 2, 6, 10 and so on pass 0, 1,
                // 2 onwards to random_brush, so its five kinds come up three times each in 60
                // rounds.
                x86::FarPtr brush = round % 4 == 0 ? x86::FarPtr{} : random_brush(unsigned(round / 4));
                x86::FarPtr sp = spans(y, list);
                for (x86::FarPtr dev : {screen(), reference})
                    EXPECT_EQ(driver->SCANLINES(dev, sp, int16_t(list.size() + 1), pen, brush, dm, {}), 1);
            } else {
                // Six points make five joined segments, which also tests the style running on
                // across joints.
                x86::FarPtr pts = gdi.allocate(4 * 6);
                for (int i = 0; i < 6; ++i) {
                    mem().write16(pts + uint16_t(4 * i), uint16_t(coordinate(96)));
                    mem().write16(pts + uint16_t(4 * i + 2), uint16_t(coordinate(64)));
                }
                // Odd rounds divisible by 3 use a clip rectangle with a random corner; the other
                // polylines are limited by the device's edges.
                x86::FarPtr clip = round % 3 == 0 ? rect(int16_t(rng() % 30), int16_t(rng() % 20), 70, 50) : x86::FarPtr{};
                for (x86::FarPtr dev : {screen(), reference})
                    EXPECT_EQ(driver->POLYLINES(dev, pts, 6, pen, {}, dm, clip), 1);
            }
            // Stops this mode at the first difference, since later rounds would draw over pictures
            // that no longer agree. The caller's loop still goes on to the next mode.
            ASSERT_EQ(screen_difference(reference), "");
        }
    }
};

TEST_F(ScreenLines, MatchMemoryInEveryModeClass) {
    for (const cardtest::Mode& m : DRAWING_MODES) {
        SCOPED_TRACE(m.name);
        expect_screen_matches_memory(m, false);
    }
    SCOPED_TRACE("palettised, translated");
    expect_screen_matches_memory(DRAWING_MODES[4], true);
}

TEST_F(ScreenLines, MatchMemoryThroughTheDataPort) {
    // Has to be set before the helper starts the mode. With no window segment, the packets must
    // travel through the data port, which the last check confirms.
    host.info.window_segment = 0;
    expect_screen_matches_memory(DRAWING_MODES[0], false);
    ASSERT_FALSE(host.packets().empty());
    EXPECT_FALSE(host.packets().back().through_window);
}

} // namespace
