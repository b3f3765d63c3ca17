/*
 * Checks how logical pens, brushes and colours become physical records in all five mode classes.
 * The fixture makes GDI objects, runs REALIZEOBJECT on them and reads the record back from
 * simulated memory; the dither and pattern functions are also called directly. A brush record
 * holds a colour pattern and a mono pattern of 8 by 8 pixels, and for a brush made from a bitmap
 * the missing one is derived later. The last test goes through the driver, where the class comes
 * from the enabled mode.
 */
#include "display/card/phys_objects.h"
#include "fixture.h"
#include "platform/win16/gdi_objects.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace card {
namespace {

const ModeClass CLASSES[] = {ModeClass::BPP4, ModeClass::BPP8, ModeClass::BPP16, ModeClass::BPP32,
                             ModeClass::PALETTISED};

class PhysObjectsTest : public ::testing::Test {
protected:
    // Two device bitmaps, 8 bpp and mono: COLORINFO answers differently for the mono one. The mode
    // class does not come from them but from the format passed on by objects().
    PhysObjectsTest() : kernel(machine, "/nonexistent"), gdi(kernel) {
        device = gdi.create_bitmap(8, 8, 8);
        mono_device = gdi.create_bitmap(8, 8, 1);
    }

    PhysicalObjects objects(ModeClass c) { return PhysicalObjects(machine.memory(), pixel_format(c)); }

    PhysPen pen(ModeClass c, uint16_t style, int16_t width, uint32_t colour) {
        x86::FarPtr out = gdi.allocate(6);
        EXPECT_EQ(objects(c).REALIZEOBJECT(device, win16::OBJ_PEN, gdi.create_pen(style, width, colour), out, {}), 1u);
        return machine.memory().read<PhysPen>(out);
    }

    // The origin travels as a far pointer with y in the selector half and x in the offset half, so
    // the two are swapped in the call.
    PhysBrush brush(ModeClass c, x86::FarPtr logical, int16_t x = 0, int16_t y = 0) {
        const PixelFormat& f = pixel_format(c);
        x86::FarPtr out = gdi.allocate(phys_brush_size(f));
        EXPECT_EQ(objects(c).REALIZEOBJECT(device, win16::OBJ_BRUSH, logical, out, {uint16_t(y), uint16_t(x)}), 1u);
        return read_phys_brush(machine.memory(), out, f);
    }

    // Pixel (j, i) of a brush's colour pattern.
    static uint32_t pattern_pixel(const PixelFormat& f, const PhysBrush& b, unsigned j, unsigned i) {
        // Eight pixels of f.bpp bits fill f.bpp bytes, hence the row stride. At 4 bpp the even
        // pixel is in the low nibble, so pixel 1 is the high nibble of byte 0. The wider formats
        // copy 1, 2 or 4 bytes into a zeroed value, low byte first.
        const uint8_t* row = b.colour_pattern + i * f.bpp;
        if (f.bpp == 4) return (row[j / 2] >> (4 * (j % 2))) & 0xF;
        uint32_t v = 0;
        std::memcpy(&v, row + j * f.bpp / 8, f.bpp / 8);
        return v;
    }
    static bool mono_pixel(const PhysBrush& b, unsigned j, unsigned i) { return (b.mono_pattern[i] >> (7 - j)) & 1; }

    // The order matters: members are built as declared, and the kernel needs the machine and the
    // GDI the kernel.
    x86::Machine machine;
    win16::Kernel kernel;
    win16::GdiObjects gdi;
    x86::FarPtr device, mono_device;
};

TEST_F(PhysObjectsTest, PenStyleMasks) {
    struct Case {
        uint16_t style;
        int16_t width;
        uint16_t mask;
    };
    // The style counts at widths 0 and 1. The other widths tried, 2, 3 and -1, give a solid mask,
    // even for style 5, whose mask is 0 at width 1. The out-of-range style 6 is solid too.
    for (Case c : {Case{0, 1, 0xFFFF}, {1, 0, 0xEEEE}, {2, 1, 0xAAAA}, {3, 1, 0xF6F6}, {4, 0, 0xEAEA}, {5, 1, 0x0000},
                   {6, 1, 0xFFFF}, {1, 2, 0xFFFF}, {5, 3, 0xFFFF}, {2, -1, 0xFFFF}})
        EXPECT_EQ(uint16_t(pen(ModeClass::BPP8, c.style, c.width, 0).style_mask), c.mask) << c.style << " width " << c.width;
}

TEST_F(PhysObjectsTest, LogicalColoursBecomePhysicalPerClass) {
    struct Case {
        ModeClass c;
        uint32_t rgb;
        PhysColour phys;
    };
    // RGB has red in the low byte, so 0000FFh is red and lands in the low five bits at 16 bpp
    // (1Fh). MONO_BIT marks a colour that counts as white on a mono surface. With FF00h in the
    // upper half the value is physical already: 012Ah passes through unmatched and without
    // MONO_BIT.
    for (Case c : {Case{ModeClass::BPP4, 0x808080, 7}, {ModeClass::BPP4, 0xC0C0C0, 8 | MONO_BIT},
                   {ModeClass::BPP4, 0xFF0000, 12 | MONO_BIT}, {ModeClass::BPP8, 0xFFFFFF, 255 | MONO_BIT},
                   {ModeClass::BPP16, 0x0000FF, 0x1F | MONO_BIT}, {ModeClass::BPP32, 0xC01020, 0xC01020 | MONO_BIT},
                   {ModeClass::PALETTISED, 0x808080, 248}, {ModeClass::PALETTISED, 0xFF00012A, 0x012A},
                   {ModeClass::BPP32, 0xFF00FFFF, 0xFFFF}})
        EXPECT_EQ(uint32_t(pen(c.c, 0, 1, c.rgb).colour), c.phys) << int(c.c) << " " << std::hex << c.rgb;
}

TEST_F(PhysObjectsTest, RealizeObjectSizesAndKinds) {
    // A brush is 26 bytes of flags, colours, mono pattern and hatch mask, followed by 8 * bpp
    // bytes of colour pattern: 26 + 8 * 16 = 154 at 16 bpp.
    const uint32_t brush_sizes[] = {58, 90, 154, 282, 90};
    for (unsigned i = 0; i < 5; ++i) {
        auto o = objects(CLASSES[i]);
        EXPECT_EQ(o.REALIZEOBJECT(device, win16::OBJ_PEN, {}, {}, {}), 6u);
        EXPECT_EQ(o.REALIZEOBJECT(device, win16::OBJ_BRUSH, {}, {}, {}), brush_sizes[i]);
        EXPECT_EQ(o.REALIZEOBJECT(device, win16::OBJ_FONT, {}, {}, {}), 0u);
    }
    x86::FarPtr out = gdi.allocate(16);
    machine.memory().write32(out, 0xA5A5A5A5);
    auto o = objects(ModeClass::BPP8);
    EXPECT_EQ(o.REALIZEOBJECT(device, -win16::OBJ_BRUSH, gdi.create_brush(0, 0), out, {}), 1u);  // being deleted
    EXPECT_EQ(o.REALIZEOBJECT(device, win16::OBJ_FONT, gdi.create_brush(0, 0), out, {}), 0u);
    EXPECT_EQ(machine.memory().read32(out), 0xA5A5A5A5u);  // neither wrote anything
}

TEST_F(PhysObjectsTest, SolidBrushDither) {
    const PixelFormat& f4 = pixel_format(ModeClass::BPP4);
    // Black: both patterns uniform, so no origin rotates it.
    PhysBrush black = brush(ModeClass::BPP4, gdi.create_brush(win16::BS_SOLID, 0), 5, 3);
    // Bit 3 stands for a uniform mono pattern and bit 4 for a uniform colour pattern: 19h has
    // both, grey's 11h the colour one, the 09h below the mono one.
    EXPECT_EQ(uint16_t(black.flags), 0x19);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(black.mono_pattern[i], 0);
    // Mid grey: a uniform dark grey colour pattern, half of the mono pixels white.
    PhysBrush grey = brush(ModeClass::BPP4, gdi.create_brush(win16::BS_SOLID, 0x808080));
    EXPECT_EQ(uint16_t(grey.flags), 0x11);
    unsigned white = 0;
    for (unsigned i = 0; i < 8; ++i) white += unsigned(std::popcount(grey.mono_pattern[i]));
    // The level is (3 * 128 * 43) >> 9 = 32, so 32 of the 64 pixels are white.
    EXPECT_EQ(white, 32u);
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(grey.colour_pattern[i], 0x77) << i;
    // Nearly white: mono uniform white, one yellow pixel where the Bayer index is 0, moved by the origin.
    for (int16_t x : {0, 3, 11}) {
        // Blue FDh gives (253 + 1) >> 2 = 63 of 64 levels, so one pixel lacks blue and turns
        // yellow. The mono level is (763 * 43) >> 9 = 64, which is uniform white. An origin of 11
        // acts as 3, since the pattern repeats every 8 pixels.
        PhysBrush b = brush(ModeClass::BPP4, gdi.create_brush(win16::BS_SOLID, 0xFDFFFF), x, 0);
        EXPECT_EQ(uint16_t(b.flags), 0x09) << x;
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned j = 0; j < 8; ++j)
                EXPECT_EQ(pattern_pixel(f4, b, j, i), (i == 0 && j == unsigned(x % 8)) ? 11u : 15u) << x << " " << j << "," << i;
    }
}

TEST_F(PhysObjectsTest, MonoDitherWhitensExactlyLevelPixels) {
    for (uint32_t r = 0; r < 256; r += 17)
        for (uint32_t g = 0; g < 256; g += 51)
            for (uint32_t b = 0; b < 256; b += 85) {
                uint8_t pattern[8];
                bool uniform = dither_mono_pattern(r | g << 8 | b << 16, pattern);
                // Scales the component sum from 0 to 765 to a level of 0 to 64: 765 * 43 = 32895,
                // shifted right by 9, is 64. The steps of 17, 51 and 85 all reach 255, so both
                // ends are covered.
                unsigned level = ((r + g + b) * 43) >> 9;
                unsigned white = 0;
                for (uint8_t row : pattern) white += unsigned(std::popcount(row));
                EXPECT_EQ(white, std::min(level, 64u)) << r << "," << g << "," << b;
                EXPECT_EQ(uniform, level == 0 || level >= 64);
            }
    // Palette-index colours: white only for index FFh.
    uint8_t pattern[8];
    EXPECT_TRUE(dither_mono_pattern(0xFF0000FF, pattern));
    EXPECT_EQ(pattern[3], 0xFF);
    EXPECT_TRUE(dither_mono_pattern(0xFF0000FE, pattern));
    EXPECT_EQ(pattern[3], 0x00);
}

TEST_F(PhysObjectsTest, ColourSplitAlwaysSumsTo64) {
    for (unsigned r = 0; r < 256; r += 5)
        for (unsigned g = 0; g < 256; g += 15)
            for (unsigned b = 0; b < 256; b += 35) {
                auto slots = dither_split_colour(uint8_t(r), uint8_t(g), uint8_t(b));
                unsigned sum = 0;
                for (auto s : slots) sum += s.count;
                ASSERT_EQ(sum, 64u) << r << "," << g << "," << b;
            }
    struct Case {
        uint32_t rgb;
        std::array<DitherSlot, 4> slots;
    };
    auto eq = [](const std::array<DitherSlot, 4>& a, const std::array<DitherSlot, 4>& b) {
        for (unsigned i = 0; i < 4; ++i)
            if (a[i].count != b[i].count || a[i].colour != b[i].colour) return false;
        return true;
    };
    // Levels (c + 1) >> 2; one case of each row of the split.
    for (Case c : {Case{0xFFFFFF, {{{0, 9}, {0, 11}, {64, 15}, {0, 8}}}},        // w >= 3k
                   Case{0x808080, {{{0, 9}, {0, 11}, {0, 8}, {64, 7}}}},         // k <= w < 3k
                   Case{0x00FFFF, {{{0, 9}, {64, 11}, {0, 15}, {0, 8}}}},        // yellow
                   Case{0x000080, {{{0, 9}, {0, 3}, {0, 7}, {64, 1}}}},          // dark red: p >= k - w - s
                   Case{0x0080C0, {{{16, 9}, {16, 11}, {0, 7}, {32, 3}}}},       // w < k, s >= k - w
                   Case{0x004080, {{{0, 9}, {32, 3}, {0, 7}, {32, 1}}}},
                   Case{0x000040, {{{32, 1}, {0, 3}, {0, 7}, {32, 0}}}}})        // the rest black
        EXPECT_TRUE(eq(dither_split_colour(uint8_t(c.rgb), uint8_t(c.rgb >> 8), uint8_t(c.rgb >> 16)), c.slots))
            << std::hex << c.rgb;
}

TEST_F(PhysObjectsTest, PalettisedDitherUsesPaletteIndexes) {
    const PixelFormat& f = pixel_format(ModeClass::PALETTISED);
    struct Case {
        uint32_t colour;
        uint32_t index;
    };
    for (Case c : {Case{0xFF00002A, 0x2A}, {0xC0DCC0, 8}, {0xF0C8A4, 9}, {0xF0FBFF, 246}, {0xA4A0A0, 247},
                   {0x808080, 248}, {0xC0C0C0, 7}, {0xFF0000, 252}, {0x000080, 1}}) {
        PhysBrush b = brush(ModeClass::PALETTISED, gdi.create_brush(win16::BS_SOLID, c.colour), 3, 3);
        EXPECT_TRUE(b.flags & BRUSH_COLOUR_UNIFORM) << std::hex << c.colour;
        for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(b.colour_pattern[i], c.index) << std::hex << c.colour;
    }
    // A split colour: dark grey mapped to 248 and light grey to 7.
    PhysBrush b = brush(ModeClass::PALETTISED, gdi.create_brush(win16::BS_SOLID, 0xA0A0A0));
    EXPECT_FALSE(b.flags & BRUSH_COLOUR_UNIFORM);
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 8; ++j) {
            uint32_t p = pattern_pixel(f, b, j, i);
            EXPECT_TRUE(p == 7 || p == 248) << p;
        }
}

TEST_F(PhysObjectsTest, SolidBrushOfTheDirectClassesIsTheMatch) {
    struct Case {
        ModeClass c;
        uint32_t rgb, pixel;
    };
    for (Case c : {Case{ModeClass::BPP8, 0x808080, 208}, {ModeClass::BPP16, 0x0000FF, 0x1F}, {ModeClass::BPP32, 0x123456, 0x123456}}) {
        const PixelFormat& f = pixel_format(c.c);
        PhysBrush b = brush(c.c, gdi.create_brush(win16::BS_SOLID, c.rgb), 1, 1);
        EXPECT_TRUE(b.flags & BRUSH_COLOUR_UNIFORM);
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(pattern_pixel(f, b, j, i), c.pixel) << int(c.c);
    }
}

TEST_F(PhysObjectsTest, HollowAndOutOfRangeStyles) {
    PhysBrush hollow = brush(ModeClass::BPP16, gdi.create_brush(win16::BS_HOLLOW, 0xFFFFFF));
    // Solid black's 19h plus bit 5 for hollow; the white lbColor is ignored and the pattern is all
    // zero.
    EXPECT_EQ(uint16_t(hollow.flags), 0x39);
    for (uint8_t v : hollow.colour_pattern) EXPECT_EQ(v, 0);
    // Brush style 4 and hatch style 6 are realised as solid brushes of lbColor.
    for (x86::FarPtr lb : {gdi.create_brush(4, 0xFFFFFF), gdi.create_brush(win16::BS_HATCHED, 0xFFFFFF, 6)}) {
        PhysBrush b = brush(ModeClass::BPP8, lb);
        EXPECT_EQ(uint16_t(b.flags), 0x19);
        EXPECT_EQ(b.colour_pattern[17], 255);
    }
}

TEST_F(PhysObjectsTest, HatchedBrushes) {
    const PixelFormat& f = pixel_format(ModeClass::BPP16);
    PhysColour bk = 0x0010;  // dark: mono black
    // The background arrives as a physical colour and is stored unmatched; the line colour is a
    // logical one and becomes 7FFFh with MONO_BIT.
    PhysBrush b = brush(ModeClass::BPP16, gdi.create_brush(win16::BS_HATCHED, 0xFFFFFF, win16::HS_FDIAGONAL, bk));
    EXPECT_EQ(uint16_t(b.flags), 0xC1);
    EXPECT_EQ(uint32_t(b.colour1), 0x7FFF | MONO_BIT);
    EXPECT_EQ(uint32_t(b.colour0), bk);
    const uint8_t fdiag[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(b.hatch_mask[i], fdiag[i]);
        EXPECT_EQ(b.mono_pattern[i], fdiag[i]);  // white hatch lines on black
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(pattern_pixel(f, b, j, i), (fdiag[i] >> (7 - j)) & 1 ? 0x7FFFu : 0x10u);
    }
    // The record byte by byte: flags, colour for 1 bits, colour for 0 bits, mono pattern, hatch mask, pattern.
    x86::FarPtr out = gdi.allocate(154);
    objects(ModeClass::BPP16).REALIZEOBJECT(device, win16::OBJ_BRUSH,
                                            gdi.create_brush(win16::BS_HATCHED, 0xFFFFFF, win16::HS_FDIAGONAL, bk), out, {});
    auto raw = machine.memory().read_bytes(out, 30);
    // Fields are little-endian: flags at 0, colour1 at 2 with MONO_BIT as its top bit (80h at byte
    // 5), colour0 at 6, mono pattern at 10, hatch mask at 18, colour pattern from 26.
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 10),
              (std::vector<uint8_t>{0xC1, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(raw[10], 0x80);
    EXPECT_EQ(raw[17], 0x01);
    EXPECT_EQ(raw[18], 0x80);
    EXPECT_EQ(raw[25], 0x01);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 26, raw.end()), (std::vector<uint8_t>{0xFF, 0x7F, 0x10, 0x00}));
    // Same mono value on both sides: the mono pattern becomes uniform.
    PhysBrush same = brush(ModeClass::BPP16, gdi.create_brush(win16::BS_HATCHED, 0x000040, win16::HS_CROSS, 0x0001));
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(same.mono_pattern[i], 0x00);
    // Dark lines on a light background invert the hatch: the full line in row 4 becomes 00h, and
    // the single line pixel 08h in row 0 becomes F7h.
    PhysBrush inverse = brush(ModeClass::BPP16, gdi.create_brush(win16::BS_HATCHED, 0x000040, win16::HS_CROSS, MONO_BIT));
    EXPECT_EQ(inverse.mono_pattern[4], 0x00);
    EXPECT_EQ(inverse.mono_pattern[0], 0xF7);
    // The origin rotates the mono pattern, the hatch mask and the colour rows alike.
    PhysBrush moved = brush(ModeClass::BPP16, gdi.create_brush(win16::BS_HATCHED, 0xFFFFFF, win16::HS_FDIAGONAL, bk), 2, 1);
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 8; ++j) {
            // Origin (2, 1) moves source pixel (0, 0) to (2, 1). Going back is minus 1 row and
            // minus 2 columns, written as + 7 and + 6 to stay positive before % 8.
            bool line = (fdiag[(i + 7) % 8] >> (7 - (j + 6) % 8)) & 1;
            EXPECT_EQ(mono_pixel(moved, j, i), line);
            EXPECT_EQ((moved.hatch_mask[i] >> (7 - j)) & 1, line ? 1 : 0);
            EXPECT_EQ(pattern_pixel(f, moved, j, i), line ? 0x7FFFu : 0x10u);
        }
}

TEST_F(PhysObjectsTest, PatternBrushesRotateToTheOrigin) {
    for (ModeClass c : CLASSES) {
        const PixelFormat& f = pixel_format(c);
        x86::FarPtr bm = gdi.create_bitmap(8, 8, f.bpp);
        std::vector<uint8_t> scan(gdi.bitmap(bm).bmWidthBytes);
        for (uint16_t y = 0; y < 8; ++y) {
            for (size_t i = 0; i < scan.size(); ++i) scan[i] = uint8_t(y * 37 + i * 11 + 1);
            gdi.write_scan(bm, y, scan);
        }
        PhysBrush logical = brush(c, gdi.create_pattern_brush(bm));
        EXPECT_EQ(uint16_t(logical.flags), BRUSH_FROM_COLOUR_BITMAP);
        // Origins 8 and 9 check that the rotation wraps. For x = 9 and j = 0, j + 8 - x wraps to
        // FFFFFFFFh, whose remainder by 8 is still the right 7, because 2^32 is a multiple of 8.
        for (int16_t x = 0; x < 10; ++x)
            for (int16_t y = 0; y < 10; ++y) {
                PhysBrush b = brush(c, gdi.create_pattern_brush(bm), x, y);
                for (unsigned i = 0; i < 8; ++i)
                    for (unsigned j = 0; j < 8; ++j)
                        ASSERT_EQ(pattern_pixel(f, b, j, i), pattern_pixel(f, logical, (j + 8 - unsigned(x)) % 8, (i + 8 - unsigned(y)) % 8))
                            << int(c) << " origin " << x << "," << y << " pixel " << j << "," << i;
            }
    }
    // A mono pattern bitmap gives the first byte of each scan, rotated the same way.
    x86::FarPtr mono = gdi.create_bitmap(8, 8, 1);
    for (uint16_t y = 0; y < 8; ++y) gdi.write_scan(mono, y, std::vector<uint8_t>{uint8_t(1u << y), 0xEE});
    PhysBrush b = brush(ModeClass::BPP8, gdi.create_pattern_brush(mono), 1, 2);
    EXPECT_EQ(uint16_t(b.flags), BRUSH_FROM_MONO_BITMAP);
    // y = 2 moves row i down two, and x = 1 moves its bits right one with wrap: row 0, 01h,
    // becomes 80h in row 2.
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(b.mono_pattern[(i + 2) % 8], uint8_t(std::rotr(uint8_t(1u << i), 1)));
}

TEST_F(PhysObjectsTest, SmallPatternBitmapsRepeatAndStayInside) {
    // 3x2 pixels at 32 bpp: 12-byte scans in a 32-byte block; the pattern repeats its pixels and scans.
    const PixelFormat& f = pixel_format(ModeClass::BPP32);
    x86::FarPtr bm = gdi.create_bitmap(3, 2, 32);
    for (uint16_t y = 0; y < 2; ++y) {
        std::vector<uint8_t> scan;
        for (uint32_t x = 0; x < 3; ++x)
            for (unsigned k = 0; k < 4; ++k) scan.push_back(uint8_t(k == 0 ? 10 * y + x : 0));
        gdi.write_scan(bm, y, scan);
    }
    PhysBrush b = brush(ModeClass::BPP32, gdi.create_pattern_brush(bm));
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(pattern_pixel(f, b, j, i), 10 * (i % 2) + j % 3) << j << "," << i;
    // A mono bitmap of 5x3: bits beyond the width repeat the first five.
    x86::FarPtr mono = gdi.create_bitmap(5, 3, 1);
    for (uint16_t y = 0; y < 3; ++y) gdi.write_scan(mono, y, std::vector<uint8_t>{uint8_t(0b10110000 >> y)});
    PhysBrush m = brush(ModeClass::BPP32, gdi.create_pattern_brush(mono));
    // The first five bits 10110 are followed by their own first three, 101. Row 3 is row 0 again;
    // row 1 is 01011 and then 010.
    EXPECT_EQ(m.mono_pattern[0], 0b10110101);
    EXPECT_EQ(m.mono_pattern[3], 0b10110101);
    EXPECT_EQ(m.mono_pattern[1], 0b01011010);
}

TEST_F(PhysObjectsTest, DerivedPatternsAreCachedPerColourPair) {
    const PixelFormat& f = pixel_format(ModeClass::BPP8);
    x86::FarPtr mono = gdi.create_bitmap(8, 8, 1);
    for (uint16_t y = 0; y < 8; ++y) gdi.write_scan(mono, y, std::vector<uint8_t>{0xF0, 0});
    PhysBrush b = brush(ModeClass::BPP8, gdi.create_pattern_brush(mono));
    // The third argument colours 0 bits and the fourth 1 bits. The result stays in the brush and
    // is derived anew when the pair changes, so a change to the pattern itself goes unnoticed; the
    // test uses that to detect a second derivation.
    brush_colour_pattern(f, b, 0x11, 0x22);
    EXPECT_EQ(uint16_t(b.flags), BRUSH_FROM_MONO_BITMAP | BRUSH_DERIVED_VALID);
    EXPECT_EQ(b.colour_pattern[0], 0x22);  // 1 bits take the colour for 1 bits
    EXPECT_EQ(b.colour_pattern[7], 0x11);
    b.colour_pattern[0] = 0x99;  // a second call with the same pair does not derive again
    brush_colour_pattern(f, b, 0x11, 0x22);
    EXPECT_EQ(b.colour_pattern[0], 0x99);
    brush_colour_pattern(f, b, 0x11, 0x33);
    EXPECT_EQ(b.colour_pattern[0], 0x33);
    brush_build_mono_pattern(f, b, 0x11, 0x33);  // not a colour-bitmap brush: nothing
    EXPECT_EQ(b.mono_pattern[0], 0xF0);

    x86::FarPtr colour = gdi.create_bitmap(8, 8, 8);
    for (uint16_t y = 0; y < 8; ++y) gdi.write_scan(colour, y, std::vector<uint8_t>{5, 5, 6, 5, 6, 6, 6, 5});
    PhysBrush c = brush(ModeClass::BPP8, gdi.create_pattern_brush(colour));
    // The opposite direction: the row 5 5 6 5 6 6 6 5 compared with 5 gives 11010001. It is cached
    // for the pair as well, which the zeroed byte below shows.
    brush_build_mono_pattern(f, c, 0x00, 0x05);  // pixels of the colour for 1 bits become 1
    EXPECT_EQ(c.mono_pattern[4], 0b11010001);
    c.mono_pattern[4] = 0;
    brush_build_mono_pattern(f, c, 0x00, 0x05);
    EXPECT_EQ(c.mono_pattern[4], 0);
}

TEST_F(PhysObjectsTest, ColorInfo) {
    x86::FarPtr phys = gdi.allocate(4);
    struct Case {
        ModeClass c;
        uint32_t in;
        PhysColour phys;
        uint32_t rgb;
    };
    // With an output pointer the physical colour is stored there, and the RGB it really shows is
    // returned. At 16 bpp 0Fh >> 3 = 1 per component makes 0421h, and back again 1 << 3 = 8 gives
    // 080808h.
    for (Case k : {Case{ModeClass::BPP4, 0x2040F0, 9 | MONO_BIT, 0x0000FF}, {ModeClass::BPP16, 0x0F0F0F, 0x0421, 0x080808},
                   {ModeClass::PALETTISED, 0xF0C8A4, 9 | MONO_BIT, 0xF0C8A4}, {ModeClass::BPP32, 0xFF000010, 0x10, 0x10}}) {
        EXPECT_EQ(objects(k.c).COLORINFO(device, k.in, phys), k.rgb) << int(k.c);
        EXPECT_EQ(machine.memory().read32(phys), k.phys) << int(k.c);
    }
    // A physical colour in, its RGB out.
    EXPECT_EQ(objects(ModeClass::BPP8).COLORINFO(device, 31, {}), 0x7030FFu);
    EXPECT_EQ(objects(ModeClass::PALETTISED).COLORINFO(device, 100, {}), 0xFFFF0064u);
    // A mono device answers white or black by the class's mono value: bit 0 of a palettised index.
    EXPECT_EQ(objects(ModeClass::BPP8).COLORINFO(mono_device, 3 | MONO_BIT, {}), 0xFFFFFFu);
    EXPECT_EQ(objects(ModeClass::BPP8).COLORINFO(mono_device, 255, {}), 0u);
    EXPECT_EQ(objects(ModeClass::PALETTISED).COLORINFO(mono_device, 7, {}), 0xFFFFFFu);
    EXPECT_EQ(objects(ModeClass::PALETTISED).COLORINFO(mono_device, 0xC0C0C0, phys), 0xFFFFFFu);  // index 7
}

TEST_F(PhysObjectsTest, EnumerationOffersPensThenBrushesInOrder) {
    x86::FarPtr scratch = gdi.allocate(16);
    std::vector<std::vector<uint8_t>> seen;
    // Each call empties seen and returns a callback that logs one object. bytes and stop_at are
    // captured by value because they end with this outer call, while seen outlives it. The
    // callback returns 7 to go on and 0 at object stop_at; -1 is never reached.
    auto record = [&](size_t bytes, int16_t stop_at) {
        seen.clear();
        return [&, bytes, stop_at](x86::FarPtr obj, uint32_t data) -> int16_t {
            EXPECT_EQ(data, 0x12345678u);
            seen.push_back(machine.memory().read_bytes(obj, uint32_t(bytes)));
            return int16_t(seen.size() == size_t(stop_at) ? 0 : 7);
        };
    };
    auto o = objects(ModeClass::BPP8);
    // The result is what the callback returned last. The 80 pens are 5 styles times 16 colours,
    // from white (15) down to black. A record is style, width x and y, then colour, so element 8
    // has colour 15 - 8 = 7.
    EXPECT_EQ(o.ENUMOBJ(device, win16::OBJ_PEN, record(10, -1), 0x12345678, scratch), 7);
    ASSERT_EQ(seen.size(), 80u);
    EXPECT_EQ(seen.front(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(seen[16], (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(seen[8], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0}));  // index 7
    EXPECT_EQ(seen.back(), (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(o.ENUMOBJ(device, win16::OBJ_BRUSH, record(8, -1), 0x12345678, scratch), 7);
    // 125 solid brushes come from five levels for each of three components, then 96 hatched ones
    // from 6 hatches times 16 colours.
    ASSERT_EQ(seen.size(), 221u);
    EXPECT_EQ(seen[0], (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
    EXPECT_EQ(seen[1], (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0xC0, 0, 0, 0}));  // blue innermost
    EXPECT_EQ(seen[124], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seen[125], (std::vector<uint8_t>{2, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
    EXPECT_EQ(seen[220], (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 5, 0}));

    EXPECT_EQ(o.ENUMOBJ(device, win16::OBJ_BRUSH, record(8, 3), 0x12345678, scratch), 0);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(o.ENUMOBJ(device, win16::OBJ_FONT, record(8, -1), 0x12345678, scratch), 1);
    EXPECT_TRUE(seen.empty());
}

// The driver's entries work in the class ENABLE chose.
class DriverObjectsTest : public cardtest::CardPc {};

TEST_F(DriverObjectsTest, EntriesUseTheEnabledModeClass) {
    host.info.bpp = 16;
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_BRUSH, {}, {}, {}), 154u);
    EXPECT_EQ(driver->COLORINFO({pdevice, 0}, 0x03E0, {}), 0xF800u);  // a physical 5-5-5 pixel in
    unsigned pens = 0;
    EXPECT_EQ(driver->ENUMOBJ({pdevice, 0}, win16::OBJ_PEN, [&](x86::FarPtr, uint32_t) -> int16_t { return int16_t(++pens); }, 0), 80);
    EXPECT_EQ(pens, 80u);
    // Compares addresses: the raster must use the shared format object of the class and not a
    // copy.
    EXPECT_TRUE(&driver->raster().format() == &pixel_format(ModeClass::BPP16));
}

} // namespace
} // namespace card
