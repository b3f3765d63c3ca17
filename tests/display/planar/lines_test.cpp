#include "display/planar/lines.h"
#include "tests/display/planar/draw_fixture.h"

#include <algorithm>
#include <random>
#include <set>
#include <utility>

namespace p = planar;
using namespace planartest;

namespace {

using Pixel = std::pair<int, int>;  // x, y

// An independent rasteriser: for every column (x-major) or row (y-major) between the end points, the pixel
// nearest the ideal line; a tie goes to the smaller y in x-major lines and towards the x of the upper end
// in y-major ones. The start point is drawn, the end point is not.
std::vector<Pixel> reference_segment(int x0, int y0, int x1, int y1) {
    std::vector<Pixel> out;
    const int64_t dx = x1 - x0, dy = y1 - y0;
    if (dx == 0 && dy == 0) return out;
    auto nearest = [](int64_t numer, int64_t den, bool tie_up) {
        int64_t k = numer >= 0 ? numer / den : -((-numer + den - 1) / den);
        const int64_t rem = numer - k * den;
        if (2 * rem > den || (2 * rem == den && tie_up)) ++k;
        return k;
    };
    if (std::abs(dx) >= std::abs(dy)) {
        const int step = dx > 0 ? 1 : -1;
        // Ordered left to right, so that the denominator is positive.
        const int64_t lx = std::min(x0, x1), ly = dx > 0 ? y0 : y1, ady = dx > 0 ? dy : -dy, adx = std::abs(dx);
        for (int x = x0; x != x1; x += step)
            out.push_back({x, int(nearest(ly * adx + (x - lx) * ady, adx, false))});
    } else {
        const int step = dy > 0 ? 1 : -1;
        const int64_t ty = std::min(y0, y1), tx = dy > 0 ? x0 : x1, adx = dy > 0 ? dx : -dx, ady = std::abs(dy);
        for (int y = y0; y != y1; y += step)
            out.push_back({int(nearest(tx * ady + (y - ty) * adx, ady, adx < 0)), y});
    }
    return out;
}

std::set<Pixel> inside(const std::vector<Pixel>& pixels, int l, int t, int r, int b) {
    std::set<Pixel> out;
    for (auto [x, y] : pixels)
        if (x >= l && x < r && y >= t && y < b) out.insert({x, y});
    return out;
}

// The pixels of a w x h area whose index is not `background`.
std::set<Pixel> changed(const std::vector<uint8_t>& area, int w, uint8_t background = 0) {
    std::set<Pixel> out;
    for (size_t i = 0; i < area.size(); ++i)
        if (area[i] != background) out.insert({int(i % size_t(w)), int(i / size_t(w))});
    return out;
}

// GDI's ROP2 by its definition: pen P, destination D, 4-bit indexes.
uint8_t rop2_reference(int rop2, uint8_t P, uint8_t D) {
    uint8_t r = 0;
    switch (rop2) {
    case 1: r = 0; break;
    case 2: r = uint8_t(~(D | P)); break;
    case 3: r = uint8_t(D & ~P); break;
    case 4: r = uint8_t(~P); break;
    case 5: r = uint8_t(P & ~D); break;
    case 6: r = uint8_t(~D); break;
    case 7: r = uint8_t(D ^ P); break;
    case 8: r = uint8_t(~(D & P)); break;
    case 9: r = uint8_t(D & P); break;
    case 10: r = uint8_t(~(D ^ P)); break;
    case 11: r = D; break;
    case 12: r = uint8_t(D | ~P); break;
    case 13: r = P; break;
    case 14: r = uint8_t(P | ~D); break;
    case 15: r = uint8_t(D | P); break;
    default: r = 0x0F; break;
    }
    return uint8_t(r & 0x0F);
}

uint8_t mixed(int x, int y) { return uint8_t((x * 7 + y * 3) & 15); }

class Lines : public DrawPc {
protected:
    static constexpr int16_t R2_NOT = 6, R2_COPYPEN = 13;

    uint16_t polyline(x86::FarPtr dest, const std::vector<win16::POINT>& pts, x86::FarPtr pen_, x86::FarPtr mode,
                      x86::FarPtr clip = {}) {
        return driver->DO_POLYLINES(dest, 0x12, int16_t(pts.size()), points(pts), pen_, {}, mode, clip);
    }
    uint16_t line(x86::FarPtr dest, int x0, int y0, int x1, int y1, x86::FarPtr pen_, x86::FarPtr mode,
                  x86::FarPtr clip = {}) {
        return polyline(dest, {{int16_t(x0), int16_t(y0)}, {int16_t(x1), int16_t(y1)}}, pen_, mode, clip);
    }
    // Which of the first n pixels along row 0 are lit.
    std::string row_pattern(int n) {
        std::string s;
        for (int x = 0; x < n; ++x) s += screen_pixel(x, 0) ? '#' : '.';
        return s;
    }
};

// Random segments, many of them cut by the clip rectangle in the middle of a run, draw exactly the reference
// pixels inside the rectangle, on the screen and in a 4-plane bitmap.
TEST_F(Lines, ClippedSegmentsDrawTheReferencePixelsInsideTheClip) {
    std::mt19937 rng(20);
    auto coord = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    x86::FarPtr bm = gdi.create_plane_bitmap(160, 120);
    const x86::FarPtr white = pen(15), copy = drawmode(R2_COPYPEN);
    for (int n = 0; n < 300; ++n) {
        const bool screen_case = n % 2 == 0;
        int x0 = coord(-30, 190), y0 = coord(-30, 150), x1 = coord(-30, 190), y1 = coord(-30, 150);
        if (n % 25 == 0) x1 = coord(-32000, 32000), y1 = coord(-32000, 32000);  // a far end: long runs
        const int l = coord(0, 80), t = coord(0, 60), r = coord(l, 160), b = coord(t, 120);
        const std::set<Pixel> want = inside(reference_segment(x0, y0, x1, y1), l, t, r, b);
        if (screen_case) {
            vga.clear_planes();
            ASSERT_EQ(line(screen(), x0, y0, x1, y1, white, copy, rect(int16_t(l), int16_t(t), int16_t(r), int16_t(b))), 1);
            EXPECT_EQ(changed(screen_area(160, 120), 160), want) << x0 << "," << y0 << " to " << x1 << "," << y1;
        } else {
            fill_bitmap(bm, 160, 120, [](int, int) -> uint8_t { return 0; });
            ASSERT_EQ(line(bm, x0, y0, x1, y1, pen(uint8_t(n % 15 + 1)), copy,
                           rect(int16_t(l), int16_t(t), int16_t(r), int16_t(b))), 1);
            EXPECT_EQ(changed(bitmap_area(bm, 160, 120), 160), want) << x0 << "," << y0 << " to " << x1 << "," << y1;
        }
    }
}

// Every short segment against every band of rows and of columns: the clipped pixels are exactly the
// reference's inside the band, ties on the band's edge included.
TEST(LineSegment, EveryBandCutsExactly) {
    for (int dx = -9; dx <= 9; ++dx)
        for (int dy = -9; dy <= 9; ++dy) {
            const std::vector<Pixel> all = reference_segment(0, 0, dx, dy);
            for (int lo = -10; lo <= 10; ++lo)
                for (int hi = lo; hi <= 10; ++hi)
                    for (bool rows : {false, true}) {
                        const p::VgaRect clip = rows ? p::VgaRect{-20, int16_t(lo), 20, int16_t(hi)}
                                                     : p::VgaRect{int16_t(lo), -20, int16_t(hi), 20};
                        uint16_t style = 0;
                        std::set<Pixel> got;
                        for (const p::LinePixel& px : p::vga_line_segment(0, 0, int16_t(dx), int16_t(dy), clip,
                                                                          p::PEN_MASKS[0], style))
                            got.insert({px.x, px.y});
                        ASSERT_EQ(got, inside(all, clip.left, clip.top, clip.right, clip.bottom))
                            << "to " << dx << "," << dy << (rows ? " rows " : " columns ") << lo << ".." << hi;
                    }
        }
}

// Without a clip rectangle a line is held to the destination: a bitmap's pixels are exactly the reference's
// inside it, and nothing wraps onto other rows.
TEST_F(Lines, WithoutAClipLinesStayInsideTheBitmap) {
    x86::FarPtr bm = gdi.create_bitmap(40, 30, 1);
    const x86::FarPtr on = pen(15);
    for (auto [x0, y0, x1, y1] : {std::array{-50, -20, 90, 45}, {39, -5, 39, 100}, {-3000, 29, 3000, 29}, {60, 2, -9, 25}}) {
        fill_bitmap(bm, 40, 30, [](int, int) -> uint8_t { return 0; });
        ASSERT_EQ(line(bm, x0, y0, x1, y1, on, drawmode(R2_COPYPEN)), 1);
        EXPECT_EQ(changed(bitmap_area(bm, 40, 30), 40), inside(reference_segment(x0, y0, x1, y1), 0, 0, 40, 30));
    }
}

// Start point in, end point out, whatever the direction; nothing for a single point or a segment that
// ends where it starts.
TEST_F(Lines, SegmentsDrawTheirStartAndLeaveOutTheirEnd) {
    struct Case {
        std::vector<win16::POINT> pts;
        std::set<Pixel> want;
    };
    const Case cases[] = {
        {{{10, 5}, {3, 5}}, {{4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5}, {10, 5}}},
        {{{0, 0}, {2, 1}}, {{0, 0}, {1, 0}}},
        {{{0, 1}, {2, 0}}, {{0, 1}, {1, 0}}},
        {{{3, 0}, {3, 3}, {0, 3}}, {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {2, 3}, {1, 3}}},
        {{{6, 6}}, {}},
        {{{6, 6}, {6, 6}}, {}},
    };
    for (const Case& c : cases) {
        vga.clear_planes();
        EXPECT_EQ(polyline(screen(), c.pts, pen(15), drawmode(R2_COPYPEN)), 1);
        EXPECT_EQ(changed(screen_area(16, 16), 16), c.want) << c.pts.size() << " points from " << c.pts[0].x;
        expect_resting();
    }
}

// Pen patterns: a pattern bit covers 4 pixels of a shallow line; the pattern runs on across the segments of
// a call and starts again with the next call; a segment drawn leftwards starts its pattern at its right end.
TEST_F(Lines, PenStylesRunAlongTheLine) {
    const x86::FarPtr mode = drawmode(R2_COPYPEN);
    line(screen(), 0, 0, 40, 0, pen(15, 2), mode);
    EXPECT_EQ(row_pattern(40), "####....####....####....####....####....");
    vga.clear_planes();
    line(screen(), 0, 0, 80, 0, pen(15, 1), mode);
    const std::string on12(12, '#'), on24(24, '#'), off8(8, '.');
    EXPECT_EQ(row_pattern(80), on12 + off8 + on24 + off8 + on24 + "....");
    vga.clear_planes();
    polyline(screen(), {{0, 0}, {6, 0}, {6, 0}, {40, 0}}, pen(15, 2), mode);
    EXPECT_EQ(row_pattern(40), "####....####....####....####....####....") << "carried across segments";
    vga.clear_planes();
    line(screen(), 0, 0, 6, 0, pen(15, 2), mode);
    line(screen(), 6, 0, 12, 0, pen(15, 2), mode);
    EXPECT_EQ(row_pattern(12), "####..####..") << "restarted by the next call";
    vga.clear_planes();
    line(screen(), 21, 0, 0, 0, pen(15, 3), mode);  // dash-dot, from the right
    EXPECT_EQ(row_pattern(22), ".#........############");
}

// Steep x-major lines move the pattern on their diagonal steps only: (0,0) to (10,9) with the dot pen has
// the pixels 0-3 on, 4-7 off, 8-9 on. Clipping keeps the pattern of every other line.
TEST_F(Lines, SteepXMajorLinesAndClippedPatterns) {
    line(screen(), 0, 0, 10, 9, pen(15, 2), drawmode(R2_COPYPEN));
    const std::vector<Pixel> all = reference_segment(0, 0, 10, 9);
    std::set<Pixel> on;
    for (size_t i : {0u, 1u, 2u, 3u, 8u, 9u}) on.insert(all[i]);
    EXPECT_EQ(changed(screen_area(16, 16), 16), on);

    std::mt19937 rng(7);
    auto coord = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int n = 0; n < 60; ++n) {
        const int x0 = coord(0, 150), y0 = coord(0, 110), x1 = coord(0, 150), y1 = coord(0, 110);
        const int adx = std::abs(x1 - x0), ady = std::abs(y1 - y0);
        if (ady <= adx && 85 * ady > 64 * adx) continue;
        const uint16_t style = uint16_t(n % 4 + 1);
        const int l = coord(0, 80), t = coord(0, 60), r = coord(l, 160), b = coord(t, 120);
        vga.clear_planes();
        line(screen(), x0, y0, x1, y1, pen(15, style), drawmode(R2_COPYPEN));
        std::set<Pixel> want;
        for (const Pixel& px : changed(screen_area(160, 120), 160))
            if (px.first >= l && px.first < r && px.second >= t && px.second < b) want.insert(px);
        vga.clear_planes();
        line(screen(), x0, y0, x1, y1, pen(15, style), drawmode(R2_COPYPEN),
             rect(int16_t(l), int16_t(t), int16_t(r), int16_t(b)));
        EXPECT_EQ(changed(screen_area(160, 120), 160), want) << x0 << "," << y0 << " to " << x1 << "," << y1;
    }
}

// OPAQUE fills a styled pen's gaps with the background colour; TRANSPARENT leaves them.
TEST_F(Lines, OpaqueModeFillsTheGaps) {
    for (int16_t mode : {1, 2}) {
        fill_screen(64, 4, [](int, int) -> uint8_t { return 3; });
        line(screen(), 0, 1, 40, 1, pen(12, 1), drawmode(R2_COPYPEN, 10, mode));
        std::string s;
        for (int x = 0; x < 40; ++x) s += "0123456789ABCDEF"[screen_pixel(x, 1)];
        EXPECT_EQ(s, mode == 2 ? "CCCCCCCCCCCCAAAAAAAACCCCCCCCCCCCCCCCCCCC" : "CCCCCCCCCCCC33333333CCCCCCCCCCCCCCCCCCCC");
        EXPECT_EQ(screen_pixel(40, 1), 3);
        expect_resting();
    }
}

// Every ROP2 on the screen (one or two passes) gives the colours it gives in a 4-plane bitmap, and both
// give the operation's definition; the same for a styled pen in OPAQUE mode.
TEST_F(Lines, EveryRop2OnTheScreenEqualsTheBitmap) {
    const std::vector<win16::POINT> shape = {{2, 2}, {30, 9}, {12, 28}, {3, 20}, {31, 30}};
    std::set<Pixel> outline;
    for (size_t i = 1; i < shape.size(); ++i)
        for (const Pixel& px : reference_segment(shape[i - 1].x, shape[i - 1].y, shape[i].x, shape[i].y)) outline.insert(px);
    x86::FarPtr bm = gdi.create_plane_bitmap(32, 32);
    for (int16_t rop2 = 1; rop2 <= 16; ++rop2)
        for (uint8_t colour : {0, 5, 10, 9, 15}) {
            for (uint16_t style : {0, 4}) {
                fill_screen(32, 32, mixed);
                fill_bitmap(bm, 32, 32, mixed);
                const x86::FarPtr mode = drawmode(rop2, 6, 2);
                ASSERT_EQ(polyline(screen(), shape, pen(colour, style), mode), 1);
                ASSERT_EQ(polyline(bm, shape, pen(colour, style), mode), 1);
                const std::vector<uint8_t> on_screen = screen_area(32, 32);
                EXPECT_EQ(on_screen, bitmap_area(bm, 32, 32)) << "rop2 " << rop2 << " colour " << int(colour);
                expect_resting();
                if (style != 0) continue;
                for (int y = 0; y < 32; ++y)
                    for (int x = 0; x < 32; ++x) {
                        const uint8_t d = mixed(x, y);
                        const uint8_t want = outline.count({x, y}) ? rop2_reference(rop2, colour, d) : d;
                        ASSERT_EQ(on_screen[size_t(y * 32 + x)], want) << "rop2 " << rop2 << " at " << x << "," << y;
                    }
            }
        }
}

// A closed polyline changes each pixel of its outline once: drawn with NOT D it inverts the outline, drawn
// again it restores the picture.
TEST_F(Lines, AClosedPolylineDrawnTwiceWithNotRestoresThePicture) {
    const std::vector<win16::POINT> closed = {{5, 3}, {50, 10}, {44, 40}, {8, 33}, {5, 3}};
    fill_screen(64, 48, mixed);
    const std::vector<uint8_t> before = screen_area(64, 48);
    ASSERT_EQ(polyline(screen(), closed, pen(9), drawmode(R2_NOT)), 1);
    std::set<Pixel> outline, inverted;
    for (size_t i = 1; i < closed.size(); ++i)
        for (const Pixel& px : reference_segment(closed[i - 1].x, closed[i - 1].y, closed[i].x, closed[i].y)) outline.insert(px);
    const std::vector<uint8_t> once = screen_area(64, 48);
    for (size_t i = 0; i < once.size(); ++i)
        if (once[i] != before[i]) {
            EXPECT_EQ(once[i], before[i] ^ 15);
            inverted.insert({int(i % 64), int(i / 64)});
        }
    EXPECT_EQ(inverted, outline);
    ASSERT_EQ(polyline(screen(), closed, pen(9), drawmode(R2_NOT)), 1);
    EXPECT_EQ(screen_area(64, 48), before);
}

// A vertical line in a huge bitmap goes on from the last scan of one 64 KB segment to the first of the next,
// upwards and downwards, in 4-plane and monochrome bitmaps.
TEST_F(Lines, VerticalLinesCrossHugeBitmapSegments) {
    for (bool mono : {false, true}) {
        x86::FarPtr bm = mono ? gdi.create_bitmap(64, 9000, 1) : gdi.create_plane_bitmap(64, 2100);
        const win16::BITMAP b = gdi.bitmap(bm);
        ASSERT_NE(b.bmSegmentIndex, 0);
        const int boundary = b.bmScanSegment;
        for (bool up : {false, true}) {
            const int from = up ? boundary + 20 : boundary - 20, to = up ? boundary - 20 : boundary + 20;
            ASSERT_EQ(line(bm, 13, from, 13, to, pen(15), drawmode(R2_NOT)), 1);
            for (int y = boundary - 22; y <= boundary + 22; ++y) {
                const bool drawn = up ? (y > to && y <= from) : (y >= from && y < to);
                for (uint8_t plane = 0; plane < b.bmPlanes; ++plane) {
                    const std::vector<uint8_t> row = gdi.read_plane_row(bm, uint16_t(y), plane);
                    EXPECT_EQ(row[1], drawn ? 0x04 : 0x00) << "row " << y << " up " << up << " mono " << mono;
                }
            }
            line(bm, 13, from, 13, to, pen(15), drawmode(R2_NOT));
        }
    }
}

// A monochrome bitmap takes the pen's monochrome bit.
TEST_F(Lines, MonochromeBitmapsTakeThePensMonochromeBit) {
    x86::FarPtr bm = gdi.create_bitmap(16, 2, 1);
    line(bm, 0, 0, 16, 0, pen(15), drawmode(R2_COPYPEN));
    line(bm, 0, 1, 16, 1, pen(15), drawmode(R2_COPYPEN));
    line(bm, 4, 1, 12, 1, pen(9), drawmode(R2_COPYPEN));  // light red: its monochrome value is black
    EXPECT_EQ(gdi.read_plane_row(bm, 0, 0), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(gdi.read_plane_row(bm, 1, 0), (std::vector<uint8_t>{0xF0, 0x0F}));
}

// What the entry returns and leaves: 0 for a pen style above 5, no stack room or the screen in the
// background, with nothing drawn; 1 for the null pen and fewer than 2 points; the cursor excluded from the
// clip rectangle (or the whole screen) and the exclusion undone; the VGA at rest.
TEST_F(Lines, ReturnsAndTheStateLeft) {
    const x86::FarPtr mode = drawmode(R2_COPYPEN);
    struct Case {
        uint16_t style;
        int16_t count;
        uint16_t result;
    };
    for (const Case c : {Case{6, 2, 0}, {5, 2, 1}, {0, 0, 1}, {0, 1, 1}, {0, -4, 1}}) {
        vga.clear_planes();
        EXPECT_EQ(driver->DO_POLYLINES(screen(), 0x12, c.count, points({{1, 1}, {9, 1}}), pen(15, c.style), {}, mode, {}),
                  c.result) << c.style << " " << c.count;
        EXPECT_TRUE(changed(screen_area(16, 4), 16).empty());
        expect_resting();
    }
    line(screen(), 20, 20, 30, 30, pen(15), mode, rect(17, 20, 40, 50));
    const p::VgaCursorState& cs = driver->cursor_state();
    EXPECT_EQ((std::array{cs.exclude_left, cs.exclude_top, cs.exclude_right, cs.exclude_bottom}),
              (std::array<int16_t, 4>{16, 20, 47, 50}));
    line(screen(), 20, 20, 30, 30, pen(15), mode);
    EXPECT_EQ((std::array{cs.exclude_left, cs.exclude_top, cs.exclude_right, cs.exclude_bottom}),
              (std::array<int16_t, 4>{0, 0, 799, 599}));

    vga.clear_planes();
    short_stack(100);
    EXPECT_EQ(line(screen(), 1, 1, 9, 1, pen(15), mode), 0);
    short_stack(0x1000);
    vmm.broadcast(0x4001);
    EXPECT_EQ(line(screen(), 1, 1, 9, 1, pen(15), mode), 0);
    EXPECT_TRUE(changed(screen_area(16, 4), 16).empty());
}

} // namespace
