/*
 * Checks how requested colours, pens and brushes turn into the planar driver's physical forms: a
 * matched colour with its index byte, four 8x8 colour planes, a monochrome pattern and an
 * accelerator byte. The plain tests call the realizing functions directly on host structures. The
 * fixture tests start the driver first, then go through COLORINFO and REALIZEOBJECT, with inputs
 * and results passing through emulated memory. Brush results are mostly judged either plane by
 * plane or by joining the planes back into colour indices, which are compared with an
 * ordered-dither matrix or averaged through the colour table.
 */
#include "display/planar/colours.h"
#include "display/planar/phys_objects.h"
#include "platform/win16/gdi_records.h"
#include "tests/display/planar/fixture.h"

#include <bit>
#include <cstring>

namespace {

using planar::VgaPhysBrush;
using planartest::PlanarPc;

// Thresholds for the expected dithers, indexed by row and column. Each value from 0 to 63 occurs
// once, so a test of "below N" selects exactly N of the 64 pixels.
constexpr uint8_t BAYER[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

// Red sits in the low byte and the top byte stays zero: rgb(200, 30, 10) is 0x000A1EC8. Tests that
// need a nonzero top byte write the number out instead.
uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }

// Joins one pixel's bit from each plane into a colour index, plane p giving bit p. Column 0 is the
// leftmost pixel, held in bit 7, so a pixel set in planes 0 and 3 only gives index 9.
uint8_t brush_pixel(const VgaPhysBrush& b, unsigned row, unsigned col) {
    uint8_t index = 0;
    for (unsigned p = 0; p < 4; ++p)
        if (b.planes[p][row] & (0x80 >> col)) index |= uint8_t(1 << p);
    return index;
}

// The brush starts zeroed, so a field the realizer leaves alone reads as zero and not as stack
// contents.
VgaPhysBrush solid(uint32_t colour) {
    VgaPhysBrush b{};
    planar::vga_realize_solid_brush(b, colour);
    return b;
}

TEST(ColourMatch, TheNearestOfTheSixteenByTheSortedComponents) {
    struct Case {
        uint8_t r, g, b;
        // The low four bits pick the COLOUR_TABLE entry; the bits above them are flags and are
        // compared too. Black, for example, is index 0 but its byte is 0x20.
        uint8_t index_byte;
    };
    // 64 and 65 red straddle the midpoint between black and 0x80 red: the tie at 64 goes to black,
    // and 65 goes to index 1.
    const Case cases[] = {
        {200, 30, 10, 0x09},   {100, 100, 100, 0x07}, {0xC0, 0xC0, 0xC0, 0x18}, {1, 1, 1, 0x20},
        {64, 0, 0, 0x20},      {65, 0, 0, 0x01},      {128, 128, 0, 0x03},      {0, 255, 200, 0x1E},
        {255, 255, 255, 0x3F}, {0, 0, 0, 0x20},       {200, 100, 0, 0x09},      {20, 20, 200, 0x0C},
        {0, 90, 0, 0x02},      {161, 161, 161, 0x18}, {230, 230, 230, 0x3F},    {40, 130, 130, 0x06},
        {150, 100, 50, 0x01},  {160, 150, 75, 0x07},  // ties: d1 first, then d3 over d2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
        // Red and green travel together in one word, green in the high byte, and blue is passed
        // separately.
        planar::VgaPhysColour p = planar::vga_match_colour(uint16_t(c.g << 8 | c.r), c.b);
        EXPECT_EQ(p.index, c.index_byte);
        const planar::Rgb& t = planar::COLOUR_TABLE[c.index_byte & 0x0F];
        EXPECT_EQ(p.red, t.r);
        EXPECT_EQ(p.green, t.g);
        EXPECT_EQ(p.blue, t.b);
    }
}

TEST_F(PlanarPc, ColorInfoStoresThePhysicalColourAndAnswersByDevice) {
    ASSERT_EQ(start(), 1);
    x86::FarPtr phys = block(4);
    x86::FarPtr mono_bitmap = block(32);
    // Offset 8 of a Win16 BITMAP is its plane count; one plane makes this destination monochrome.
    mem().write8(mono_bitmap + 8, 1);
    struct Case {
        uint32_t in;
        std::vector<uint8_t> phys;
        // Expected answers for the two destinations: the screen gives the matched colour itself,
        // the monochrome bitmap only black or white. Light grey 0xC0C0C0 counts as white there,
        // while 0x808080 counts as black.
        uint32_t screen, mono;
    };
    const Case cases[] = {
        {rgb(200, 30, 10), {0xFF, 0x00, 0x00, 0x09}, 0x0000FF, 0},
        {rgb(100, 100, 100), {0x80, 0x80, 0x80, 0x07}, 0x808080, 0},
        {rgb(0xC0, 0xC0, 0xC0), {0xC0, 0xC0, 0xC0, 0x18}, 0xC0C0C0, 0xFFFFFF},
        {rgb(1, 1, 1), {0x00, 0x00, 0x00, 0x20}, 0x000000, 0},
        {rgb(255, 255, 255), {0xFF, 0xFF, 0xFF, 0x3F}, 0xFFFFFF, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(driver->COLORINFO({pdevice, 0}, c.in, phys), c.screen);
        EXPECT_EQ(mem().read_bytes(phys, 4), c.phys);
        // Read little-endian, the four stored bytes put the index byte on top: FF 00 00 09 becomes
        // 0x090000FF. Black becomes 0x20000000, so its flag bits still tell it apart from a plain
        // RGB zero.
        EXPECT_EQ(driver->COLORINFO(mono_bitmap, c.in, phys), c.mono);
        // A physical colour given back is answered from its own bytes.
        uint32_t physical = mem().read32(phys);
        EXPECT_EQ(driver->COLORINFO({pdevice, 0}, physical, {}), c.screen);
        EXPECT_EQ(driver->COLORINFO(mono_bitmap, physical, {}), c.mono);
    }
}

TEST(SolidBrush, ExactColoursFillPlanesAndOthersDitherByTheMatrix) {
    VgaPhysBrush b = solid(rgb(0x80, 0, 0));
    // Bit 7 marks a brush filled with one exact colour and the low bits hold its index, here 1, so
    // only plane 0 is set.
    EXPECT_EQ(b.accelerator, 0x81);
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(b.planes[0][r], 0xFF);
        EXPECT_EQ(b.planes[1][r] | b.planes[2][r] | b.planes[3][r], 0);
    }
    struct Band {
        unsigned below;  // matrix values below this take `index`
        uint8_t index;
    };
    struct Case {
        uint32_t colour;
        uint8_t accelerator;
        std::vector<Band> bands;
    };
    // Bands are cumulative and in rising order. For rgb(200, 100, 0), 28 pixels take index 3, the
    // next 25 take index 9 and the last 11 take index 11. For rgb(64, 0, 0), 32 black pixels and
    // 32 of 0x80 red average to 64. The accelerator of a dithered brush is the nearest colour's
    // index byte without bit 7.
    const Case cases[] = {
        {rgb(64, 0, 0), 0x20, {{32, 0}, {64, 1}}},
        {rgb(200, 100, 0), 0x09, {{28, 3}, {53, 9}, {64, 11}}},
        {rgb(0, 100, 200), 0x0C, {{28, 6}, {53, 12}, {64, 14}}},  // the same split with blue and green
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        VgaPhysBrush d = solid(c.colour);
        EXPECT_EQ(d.accelerator, c.accelerator);
        EXPECT_EQ(d.style, planar::BRUSH_SOLID);
        for (unsigned r = 0; r < 8; ++r)
            for (unsigned k = 0; k < 8; ++k) {
                uint8_t want = 0;
                // The first band whose limit exceeds the threshold wins, so the break is needed.
                // With limits 28, 53 and 64, threshold 27 falls in the first band, 28 in the
                // second and 53 in the third. A final limit of 64 catches the largest threshold,
                // 63.
                for (const Band& band : c.bands)
                    if (BAYER[r][k] < band.below) {
                        want = band.index;
                        break;
                    }
                EXPECT_EQ(brush_pixel(d, r, k), want) << r << "," << k;
            }
    }
}

// Over the whole colour cube the dither mixes its vertex colours to within a few levels of the request and
// never uses light grey.
TEST(SolidBrush, TheDitherAveragesToTheRequestedColour) {
    // The steps differ by component so the samples do not just follow the grey diagonal. Red and
    // green reach 255, while blue stops at 247.
    for (unsigned r = 0; r < 256; r += 15)
        for (unsigned g = 0; g < 256; g += 17)
            for (unsigned b = 0; b < 256; b += 13) {
                VgaPhysBrush d = solid(rgb(uint8_t(r), uint8_t(g), uint8_t(b)));
                // Bit 7 means the brush was filled with a single colour and not mixed, so there is
                // no dither to average.
                if (d.accelerator & 0x80) continue;
                unsigned sum[3] = {};
                for (unsigned y = 0; y < 8; ++y)
                    for (unsigned x = 0; x < 8; ++x) {
                        uint8_t i = brush_pixel(d, y, x);
                        // Index 8 is light grey. ASSERT leaves the whole test at the first hit,
                        // while the averages below use EXPECT and let the sweep go on.
                        ASSERT_NE(i, 8) << r << "," << g << "," << b;
                        const planar::Rgb& c = planar::COLOUR_TABLE[i];
                        sum[0] += c.r, sum[1] += c.g, sum[2] += c.b;
                    }
                // The sums cover 64 pixels, so dividing by 64 gives the mean component; a
                // difference of up to 8 levels is accepted.
                EXPECT_NEAR(sum[0] / 64.0, r, 8.0) << r << "," << g << "," << b;
                EXPECT_NEAR(sum[1] / 64.0, g, 8.0) << r << "," << g << "," << b;
                EXPECT_NEAR(sum[2] / 64.0, b, 8.0) << r << "," << g << "," << b;
            }
}

TEST(SolidBrush, BlackWhiteAndTheCheckerboard) {
    VgaPhysBrush white = solid(rgb(255, 255, 255)), black = solid(0);
    // Black and white carry 0xC0 on top of their index bytes 0x20 and 0x3F, whereas other exact
    // colours add only 0x80.
    EXPECT_EQ(white.accelerator, 0xFF);
    EXPECT_EQ(black.accelerator, 0xE0);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(white.mono[i], 0xFF);
        EXPECT_EQ(black.mono[i], 0x00);
        for (unsigned p = 0; p < 4; ++p) {
            EXPECT_EQ(white.planes[p][i], 0xFF);
            EXPECT_EQ(black.planes[p][i], 0x00);
        }
    }
    // The top byte 0x10 asks for the checkerboard. Planes 0 to 2 alternate while plane 3 is full,
    // so pixels alternate between index 8 and index 15: 0xC0 and 0xFF average to about 0xE0.
    VgaPhysBrush check = solid(0x10E0E0E0u);
    EXPECT_EQ(check.accelerator, 0x3F);
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(check.planes[p][r], r % 2 ? 0xAA : 0x55);
        EXPECT_EQ(check.planes[3][r], 0xFF);
    }
    // Without the flag the same grey is dithered (its nearest colour, white, has the same accelerator byte).
    VgaPhysBrush grey = solid(0x00E0E0E0u);
    EXPECT_NE(std::memcmp(grey.planes, check.planes, sizeof grey.planes), 0);
}

// Every grey level L of 64 sets exactly L pixels, and each level's pixels include the previous level's.
TEST(MonoPattern, GreyLevelsGrowOnePixelAtATime) {
    std::array<uint8_t, 8> previous{};
    for (unsigned level = 0; level <= 64; ++level) {
        // Levels are four grey steps apart. Level 64 would be 256, which wraps to 0 in a byte, so
        // 255 stands for the full pattern.
        planar::MonoPattern m = planar::vga_dither_mono_pattern(uint8_t(level == 64 ? 255 : level * 4));
        unsigned count = 0;
        for (unsigned r = 0; r < 8; ++r) {
            count += unsigned(std::popcount(m.rows[r]));
            // Masking with the previous rows must give them back unchanged, which proves that no
            // pixel set at a lower level is cleared at a higher one.
            EXPECT_EQ(m.rows[r] & previous[r], previous[r]) << "level " << level << " row " << r;
        }
        EXPECT_EQ(count, level);
        // The code is nonzero only at the five levels that have a regular pattern: 4 for empty, 1,
        // 2 and 3 for the quarter, half and three-quarter levels, and 5 for full.
        EXPECT_EQ(m.exact, level == 0 ? 4u : level == 16 ? 1u : level == 32 ? 2u : level == 48 ? 3u : level == 64 ? 5u : 0u);
        previous = m.rows;
    }
}

TEST(MonoPattern, SolidBrushesUseTheHalftonesAtTheExactLevels) {
    struct Case {
        uint32_t colour;
        std::array<uint8_t, 2> rows;
    };
    // Grey (2R + 5G + B + 4) / 8: 64, 128 and 192 are levels 16, 32 and 48.
    for (Case c : {Case{rgb(64, 64, 64), {0x88, 0x22}}, Case{rgb(128, 128, 128), {0xAA, 0x55}},
                   Case{rgb(192, 192, 192), {0xDD, 0x77}}}) {
        VgaPhysBrush b = solid(c.colour);
        // The two row bytes alternate down the pattern. 0x88 and 0x22 set two pixels a row, 16 in
        // all, so the halftone keeps the pixel count of its level.
        for (unsigned r = 0; r < 8; ++r) EXPECT_EQ(b.mono[r], c.rows[r & 1]) << c.colour << " row " << r;
    }
    VgaPhysBrush b = solid(rgb(100, 100, 100));
    unsigned count = 0;
    for (uint8_t row : b.mono) count += unsigned(std::popcount(row));
    EXPECT_EQ(count, 25u);  // grey 100 is level 25
}

TEST(Pens, WideOrUnknownStylesBecomeSolidAndNullPensKeepTheirBytes) {
    struct Case {
        uint16_t style;
        int16_t width;
        uint16_t expect_style;
    };
    // Style 2 survives at width 1 but turns solid at width 3, and the unknown style 7 turns solid
    // even at width 1. Style 5, the null pen, stays as it is whatever its width.
    for (Case c : {Case{2, 3, 0}, Case{2, 1, 2}, Case{4, 0, 4}, Case{7, 1, 0}, Case{5, 3, 5}}) {
        planar::VgaPhysPen p = planar::vga_realize_pen(c.style, c.width, 0x12C81E0Au);
        EXPECT_EQ(p.style, c.expect_style) << c.style << " width " << c.width;
        if (c.style == 5)
            EXPECT_EQ(p.colour, (planar::VgaPhysColour{0x0A, 0x1E, 0xC8, 0x12}));
        else
            EXPECT_EQ(p.colour, (planar::VgaPhysColour{0x00, 0x00, 0xFF, 0x0C}));
    }
}

TEST(HatchedBrush, HatchPixelsTakeTheBrushColourAndTheRestTheBackground) {
    VgaPhysBrush b{};
    // Red on white, cross hatch: red and white share planes 0 and 3; the hatch shows in planes 1 and 2.
    planar::vga_realize_hatched_brush(b, rgb(255, 0, 0), win16::HS_CROSS, rgb(255, 255, 255));
    const uint8_t cross[8] = {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08};
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(b.planes[0][r], 0xFF);
        EXPECT_EQ(b.planes[1][r], uint8_t(~cross[r]));
        EXPECT_EQ(b.planes[2][r], uint8_t(~cross[r]));
        EXPECT_EQ(b.planes[3][r], 0xFF);
        // In both the monochrome pattern and the background mask a set bit is a background pixel,
        // so each is the inverse of the hatch.
        EXPECT_EQ(b.mono[r], uint8_t(~cross[r]));
        EXPECT_EQ(b.background_mask[r], uint8_t(~cross[r]));
    }
    EXPECT_EQ(b.style, planar::BRUSH_HATCHED);
    EXPECT_EQ(b.accelerator, 0);
    // With the same colour for hatch and background, index 4, the hatch vanishes and plane 2 alone
    // is full.
    planar::vga_realize_hatched_brush(b, rgb(0, 0, 128), win16::HS_FDIAGONAL, rgb(0, 0, 128));
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(b.planes[p][r], p == 2 ? 0xFF : 0x00);
    // Hatch styles run from 0 to 5, so 6 falls back to a solid brush; 0x84 is the exact-colour bit
    // with index 4.
    planar::vga_realize_hatched_brush(b, rgb(0, 0, 128), 6, rgb(255, 255, 255));
    EXPECT_EQ(b.style, planar::BRUSH_SOLID);
    EXPECT_EQ(b.accelerator, 0x84);
}

// Runs REALIZEOBJECT on brushes through emulated memory. The helper writes the logical brush to
// `in`, checks the returned size of 54 bytes and reads the physical brush back from `out`. Each
// call overwrites both blocks, so callers keep results by value.
class Realize : public PlanarPc {
protected:
    void SetUp() override { ASSERT_EQ(start(), 1); }
    x86::FarPtr in = block(16), out = block(64);
    VgaPhysBrush brush(const win16::LOGBRUSH& lb, uint32_t background = 0, x86::FarPtr origin = {}) {
        mem().write(in, lb);
        // The background colour follows the 8-byte Win16 LOGBRUSH directly.
        mem().write32(in + 8, background);
        EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_BRUSH, in, out, origin), 54u);
        return mem().read<VgaPhysBrush>(out);
    }
};

TEST_F(Realize, SizesAndStyles) {
    // A null output pointer asks only for the size of the physical object, so the contents of `in`
    // do not matter yet.
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_PEN, in, {}, {}), 6u);
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_BRUSH, in, {}, {}), 54u);
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_FONT, in, out, {}), 0u);
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, 4, in, out, {}), 0u);
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, -2, in, out, {}), 1u);
    mem().write(in, win16::LOGPEN{2, {3, 0}, rgb(0, 0, 255)});
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_PEN, in, out, {}), 6u);
    // The four colour bytes come first, then the 16-bit style, which is 0 because a dashed pen
    // three pixels wide becomes solid.
    EXPECT_EQ(mem().read_bytes(out, 6), (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x0C, 0x00, 0x00}));
    // A hollow brush writes only its style and accelerator; an unknown style is solid.
    mem().write_bytes(out, std::vector<uint8_t>(54, 0x5A));
    VgaPhysBrush h = brush({win16::BS_HOLLOW, 0, 0});
    EXPECT_EQ(h.style, planar::BRUSH_HOLLOW);
    EXPECT_EQ(h.accelerator, 0xE0);
    EXPECT_EQ(h.planes[0][0], 0x5A);
    EXPECT_EQ(brush({9, rgb(0x80, 0, 0), 0}).accelerator, 0x81);
}

// Origin (3, 5): each row rotated right by 3 and row r moved to row r + 5.
TEST_F(Realize, PatternsAreAlignedToTheBrushOriginUnlessUniform) {
    // A rotation to the right within the byte: the pixel at column 6 wraps round to column 1.
    auto rot = [](uint8_t v) { return uint8_t(v >> 3 | v << 5); };
    VgaPhysBrush plain = brush({win16::BS_HATCHED, rgb(255, 0, 0), win16::HS_FDIAGONAL}, rgb(0, 0, 255));
    // The origin travels as a far pointer, y in the segment half and x in the offset half, so {5,
    // 3} means x = 3 and y = 5.
    VgaPhysBrush moved = brush({win16::BS_HATCHED, rgb(255, 0, 0), win16::HS_FDIAGONAL}, rgb(0, 0, 255), {5, 3});
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(moved.planes[p][(r + 5) & 7], rot(plain.planes[p][r]));
        EXPECT_EQ(moved.mono[(r + 5) & 7], rot(plain.mono[r]));
        EXPECT_EQ(moved.background_mask[(r + 5) & 7], rot(plain.background_mask[r]));
    }
    // An exact colour has uniform planes: only its monochrome pattern moves. White moves nothing.
    VgaPhysBrush exact = brush({win16::BS_SOLID, rgb(0x80, 0, 0), 0});
    VgaPhysBrush exact_moved = brush({win16::BS_SOLID, rgb(0x80, 0, 0), 0}, 0, {5, 3});
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(exact_moved.planes[0][r], 0xFF);
        // 0x80 red has grey 32, which is level 8, so its monochrome pattern is a sparse dither
        // where a shift is visible.
        EXPECT_EQ(exact_moved.mono[(r + 5) & 7], rot(exact.mono[r]));
    }
    VgaPhysBrush dither = brush({win16::BS_SOLID, rgb(200, 100, 0), 0});
    VgaPhysBrush dither_moved = brush({win16::BS_SOLID, rgb(200, 100, 0), 0}, 0, {5, 3});
    // Plane 1 is checked because it varies: indices 3 and 11 have that bit and 9 does not. Plane 0
    // is set in all three and would look the same without the move.
    for (unsigned r = 0; r < 8; ++r) EXPECT_EQ(dither_moved.planes[1][(r + 5) & 7], rot(dither.planes[1][r]));
}

TEST_F(Realize, PatternBrushesCopyTheBitmapsTopLeftByteColumn) {
    // A 16x8 four-plane bitmap: 2 bytes a plane row, planes a row apart inside each group of four.
    x86::FarPtr bits = block(2 * 4 * 8);
    for (unsigned r = 0; r < 8; ++r) {
        // Only the first byte of each two-byte plane row is written, since the brush takes just
        // the leftmost eight pixels.
        mem().write8(bits + uint16_t(8 * r + 0), uint8_t(0xF0 ^ r));  // plane 0
        mem().write8(bits + uint16_t(8 * r + 2), 0x00);                // plane 1
        mem().write8(bits + uint16_t(8 * r + 4), 0x00);                // plane 2
        mem().write8(bits + uint16_t(8 * r + 6), 0xCC);                // plane 3
    }
    x86::FarPtr bm = block(32);
    win16::BITMAP colour{};
    colour.bmWidth = 16;
    colour.bmHeight = 8;
    colour.bmWidthBytes = 2;
    colour.bmPlanes = 4;
    colour.bmBitsPixel = 1;
    colour.bmBits = bits.to_dword();
    mem().write(bm, colour);
    // For a pattern brush the colour field carries the far pointer to the bitmap header.
    VgaPhysBrush b = brush({win16::BS_PATTERN, bm.to_dword(), 0});
    EXPECT_EQ(b.style, planar::BRUSH_COLOUR_PATTERN);
    EXPECT_EQ(b.accelerator, 0);
    EXPECT_EQ(b.text_colour, 0xFF);
    EXPECT_EQ(b.background_colour, 0xFF);
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(b.planes[0][r], uint8_t(0xF0 ^ r));
        EXPECT_EQ(b.planes[3][r], 0xCC);
        // Only index 8 (plane 3 alone) counts as white here; 9 (planes 0 and 3) does not.
        EXPECT_EQ(b.mono[r], uint8_t(0xCC & ~(0xF0 ^ r)));
    }
    // The same bits are now read as one plane, two bytes a row, so successive rows pick up what
    // were planes 0 to 3: row 0 is 0xF0, rows 1 and 2 are 0 and row 3 is 0xCC.
    win16::BITMAP mono = colour;
    mono.bmPlanes = 1;
    mono.bmWidthBytes = 2;
    mem().write(bm, mono);
    b = brush({win16::BS_PATTERN, bm.to_dword(), 0});
    EXPECT_EQ(b.style, planar::BRUSH_MONO_PATTERN);
    for (unsigned r = 0; r < 8; ++r) {
        uint8_t row = mem().read8(bits + uint16_t(2 * r));
        // A monochrome pattern is copied alike into all four planes and the mono rows.
        for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(b.planes[p][r], row);
        EXPECT_EQ(b.mono[r], row);
    }
}

} // namespace
