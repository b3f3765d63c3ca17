// cardsim planar-demo run as a user runs it: its picture against the scene worked out pixel by pixel here.
#include "display/planar/colours.h"
#include "tests/tools/cardsim/scenario.h"

#include <functional>

namespace {

using namespace cardsimtest;

// The colour index of a picture pixel, through the driver's 16 colours; -1 for a colour not among them.
int index_of(Rgb c) {
    for (int i = 0; i < 16; ++i) {
        const planar::Rgb t = planar::COLOUR_TABLE[size_t(i)];
        if (c == Rgb{t.r, t.g, t.b}) return i;
    }
    return -1;
}

bool in(int x, int y, int left, int top, int w, int h) { return x >= left && x < left + w && y >= top && y < top + h; }

// The lines scene over `under`, 240 rows below where these figures are written (the hatch's phase is the
// same, 240 being a multiple of 8): the octagon (rows 20 to 180, from 320 + d to 480 - d) yellow with the red
// diagonal cross-hatch and a black outline; the white XOR zigzag of 45-degree segments from (300, 100) up and
// down by 40 to (500, 60), its last point left out; black lines from 320 to 599 on rows 200, 206, 212 and 218
// in the dash, dot, dash-dot and dash-dot-dot patterns (4 pixels a pattern bit), the dot and dash-dot-dot
// gaps white.
int lines_scene(int x, int screen_y, int under) {
    const int y = screen_y - 240;
    int c = under;
    if (y >= 20 && y <= 180) {
        const int d = y < 60 ? 60 - y : y > 140 ? y - 140 : 0;
        if (x >= 320 + d && x <= 480 - d) {
            const bool hatch = (x & 7) == (y & 7) || (x & 7) == 7 - (y & 7);
            c = hatch ? 9 : 11;
            if (x == 320 + d || x == 480 - d || y == 20 || y == 180) c = 0;
        }
    }
    if (x >= 300 && x < 500) {
        const int k = (x - 300) / 40, i = (x - 300) % 40;
        if (y == (k % 2 == 0 ? 100 - i : 60 + i)) c ^= 15;
    }
    static constexpr uint8_t masks[4] = {0xE7, 0xAA, 0xE4, 0xEA};
    if (x >= 320 && x < 600 && y >= 200 && y <= 218 && (y - 200) % 6 == 0) {
        const int style = (y - 200) / 6;
        if (masks[style] >> (7 - (x - 320) / 4 % 8) & 1) c = 0;
        else if (style % 2 == 1) c = 15;
    }
    return c;
}

// The text scene's window, checked on its own.
constexpr int TEXT_WINDOW = -2;

// The demo's scene: a patterned desktop (background 6 on the 1 bits, text 2), a white ring on black, the 16
// colours in a grid, the ring in red over the desktop, the menu area back as it was, the first row of icons
// copied 48 lines down, the grid's colour-5 square as yellow on dark blue, and the lines scene.
int scene(int x, int y) {
    static constexpr uint8_t desk_rows[8] = {0x88, 0x54, 0x22, 0x45, 0x88, 0x15, 0x22, 0x51};
    auto ring = [](int u, int v) {
        const int r2 = (2 * u - 31) * (2 * u - 31) + (2 * v - 31) * (2 * v - 31);
        return r2 < 30 * 30 && r2 >= 16 * 16;
    };
    auto grid = [](int u, int v) { return u / 8 + 4 * (v / 8); };
    const int desk = (desk_rows[y & 7] >> (7 - (x & 7)) & 1) ? 6 : 2;
    if (in(x, y, 280, 16, 320, 216)) return TEXT_WINDOW;
    if (in(x, y, 16, 16, 32, 32)) return ring(x - 16, y - 16) ? 15 : 0;
    if (in(x, y, 64, 16, 32, 32)) return grid(x - 64, y - 16);
    if (in(x, y, 115, 16, 32, 32)) return ring(x - 115, y - 16) ? 9 : desk;
    if (in(x, y, 16, 64, 136, 32)) return scene(x, y - 48);
    if (in(x, y, 200, 64, 32, 32)) return grid(x - 200, y - 64) == 5 ? 11 : 4;
    return lines_scene(x, y, desk);
}

class PlanarDemoTest : public ScenarioTest {};

TEST_F(PlanarDemoTest, ThePictureIsTheScene) {
    for (auto [build, width, height] : {std::tuple{"800x600", 800, 600}, std::tuple{"640x480", 640, 480}}) {
        SCOPED_TRACE(build);
        const fs::path png = dir / "desk.png";
        ASSERT_EQ(run("planar-demo --build " + std::string(build) + " --out " + png.string()), 0);
        const Png pic = read_png(png);
        ASSERT_EQ(pic.width, width);
        ASSERT_EQ(pic.height, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (scene(x, y) != TEXT_WINDOW && index_of(pic.at(x, y)) != scene(x, y)) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << index_of(pic.at(x, y)) << ", want "
                                  << scene(x, y);
                    return;
                }
    }
}

// The text window: silver frame, white body, a navy caption bar with white letters; each line's rows hold its
// text colour (and an opaque line its background) and nothing of it outside its clip; the bitmap's strip is
// yellow with purple letters.
TEST_F(PlanarDemoTest, TheTextWindowHoldsItsLines) {
    const fs::path png = dir / "text.png";
    ASSERT_EQ(run("planar-demo --out " + png.string()), 0);
    const Png pic = read_png(png);
    auto count = [&](int left, int top, int w, int h, int colour) {
        int n = 0;
        for (int y = top; y < top + h; ++y)
            for (int x = left; x < left + w; ++x) n += index_of(pic.at(x, y)) == colour;
        return n;
    };
    EXPECT_EQ(count(280, 16, 320, 2, 8), 640);
    EXPECT_EQ(count(282, 18, 316, 20, 4) + count(282, 18, 316, 20, 15), 316 * 20);
    EXPECT_GT(count(282, 18, 316, 20, 15), 200);
    struct Line {
        const char* what;
        int top, height, colour, left, right;
    };
    const Line lines[] = {
        {"transparent", 46, 16, 0, 290, 592}, {"opaque", 66, 16, 11, 290, 592}, {"bold", 86, 16, 1, 290, 592},
        {"fixed", 108, 9, 0, 290, 592},       {"justified", 126, 16, 4, 290, 593}, {"clipped", 146, 14, 0, 296, 471},
    };
    for (const Line& l : lines) {
        EXPECT_GT(count(l.left, l.top, l.right - l.left, l.height, l.colour), 100) << l.what;
        EXPECT_EQ(count(284, l.top, l.left - 284, l.height, 15), (l.left - 284) * l.height) << l.what;
        EXPECT_EQ(count(l.right, l.top, 596 - l.right, l.height, 15), (596 - l.right) * l.height) << l.what;
    }
    // The justified line reaches the window's right margin.
    EXPECT_GT(count(585, 126, 7, 16, 4), 0);
    EXPECT_GT(count(288, 196, 304, 24, 5), 300);
    EXPECT_EQ(count(288, 196, 304, 24, 5) + count(288, 196, 304, 24, 11), 304 * 24);
}

TEST_F(PlanarDemoTest, RefusesAnUnknownBuild) { EXPECT_NE(run("planar-demo --build 1024x768"), 0); }

} // namespace
