/*
 * Checks the card's pixel layouts and colour conversions against literal values, with no driver or
 * device set up. Colours go from RGB to a pixel, back again, and to mono and back, the last also
 * for whole rows. Several inputs carry MONO_BIT or other bits above the pixel, to show which
 * functions use them and which drop them. The last test compares function pointers to check that
 * the format table gives the mode classes these same functions.
 */
#include "display/card/pixel_formats.h"

#include <gtest/gtest.h>

#include <vector>

namespace card {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

TEST(ColourMatching, FourBppMatchesByPresentComponentsAndBrightness) {
    struct Case {
        Rgb in;
        uint32_t index;
    };
    // Red, green and blue count as 1, 2 and 4, and 8 marks the bright version. A weak component is
    // left out: 80,60,00 gives red plus green, 3, but 80,3F,00 gives red alone, 1. The greys break
    // the pattern: 7 is the dark one and 8 the light one.
    for (Case c : {Case{{0x3F, 0x3F, 0x3F}, 0}, {{0x40, 0x40, 0x40}, 7}, {{0xA0, 0xA0, 0xA0}, 8},
                   {{0xE0, 0xE0, 0xE0}, 15}, {{0xFF, 0x00, 0x00}, 9}, {{0x80, 0x00, 0x00}, 1}, {{0xC0, 0x80, 0x00}, 11},
                   {{0x80, 0x60, 0x00}, 3}, {{0x80, 0x3F, 0x00}, 1}})
        EXPECT_EQ(rgb_to_4bpp(c.in.r, c.in.g, c.in.b), c.index)
            << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
}

TEST(ColourMatching, StaticIndexIsTheNearestStaticColourEarlierOnTies) {
    struct Case {
        Rgb in;
        uint32_t index;
    };
    // Positions are places in the search order, not results: black is at position 10 but returns
    // 0. 40,00,00 lies 0x40 from black and 0x40 from dark red at 80,00,00, so only the order
    // decides.
    for (Case c : {Case{{0xC0, 0xC0, 0xC0}, 7}, {{0x80, 0x80, 0x80}, 248}, {{0xFF, 0xFF, 0xFF}, 255}, {{0, 0, 0}, 0},
                   {{0xFF, 0xFB, 0xF0}, 246}, {{0xFE, 0x01, 0x01}, 249},
                   // Equally far from black (position 10) and dark red (position 11): the earlier one wins.
                   {{0x40, 0x00, 0x00}, 0}})
        EXPECT_EQ(rgb_to_static_index(c.in.r, c.in.g, c.in.b), c.index)
            << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
}

TEST(ColourMatching, DirectFormatsPackTheComponents) {
    // Red takes the low five bits, then green, then blue, and a component keeps its top five bits:
    // 0x80 becomes 0x10 and 0x08 becomes 1. Red is also the lowest byte of a colorref, so FF0000
    // below is blue, 12.
    EXPECT_EQ(rgb_to_15bpp(0xFF, 0x80, 0x08), 0x1Fu | 0x10u << 5 | 0x01u << 10);
    EXPECT_EQ(rgb_to_32bpp(0x12, 0x34, 0x56), 0x563412u);
    EXPECT_EQ(rgb15_to_4bpp(0x1F), 9u);  // pure red at full scale
    EXPECT_EQ(colorref_to_4bpp(0xFF0000), 12u);
    EXPECT_EQ(colorref_to_8bpp(0xFFFFFF), 255u);
    EXPECT_EQ(rgb15_to_8bpp(0), 0u);
}

TEST(InverseColourCube, EveryFixedPaletteColourMapsToItself) {
    const auto& palette = palette_fixed_256();
    std::vector<bool> seen(256);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ(rgb_to_8bpp(palette[i][0], palette[i][1], palette[i][2]), i) << i;
    }
    for (uint8_t v : inverse_colour_cube()) seen[v] = true;
    for (unsigned i = 0; i < 256; ++i) EXPECT_TRUE(seen[i]) << i;
}

TEST(InverseColourCube, GivenRows) {
    const uint8_t row0[16] = {0x00, 0x00, 0x08, 0x08, 0x08, 0x08, 0x80, 0x80,
                              0x80, 0x80, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88};
    const uint8_t row1[16] = {0x01, 0x01, 0x01, 0x09, 0x09, 0x09, 0x09, 0x81,
                              0x81, 0x81, 0x81, 0x89, 0x89, 0x89, 0x89, 0x89};
    // A cube index is three hexadecimal digits with b as the lowest, so row1 covers entries 272 to
    // 287, where both other digits are 1.
    for (unsigned b = 0; b < 16; ++b) {
        EXPECT_EQ(inverse_colour_cube()[b], row0[b]) << b;
        EXPECT_EQ(inverse_colour_cube()[1 * 256 + 1 * 16 + b], row1[b]) << b;
    }
}

TEST(PixelToRgb, PerClass) {
    EXPECT_EQ(index16_to_rgb(8), 0xC0C0C0u);
    EXPECT_EQ(index16_to_rgb(7 | MONO_BIT), 0x808080u);
    EXPECT_EQ(index256_to_rgb(31), 0x7030FFu);
    EXPECT_EQ(rgb15_to_colorref(0x7FFF), 0xF8F8F8u);
    EXPECT_EQ(colorref_mask_rgb(0x81123456), 0x123456u);
    EXPECT_EQ(static_index_to_rgb(9), 0xF0C8A4u);
    EXPECT_EQ(static_index_to_rgb(246), 0xF0FBFFu);
    // Indexes 10 to 245 have no static colour; both ends of that range return the index itself
    // with 0xFFFF in the high word.
    EXPECT_EQ(static_index_to_rgb(10), 0xFFFF000Au);
    EXPECT_EQ(static_index_to_rgb(245), 0xFFFF00F5u);
}

TEST(MonoBit, Thresholds) {
    auto rgb15 = [](unsigned r, unsigned g, unsigned b) { return r | g << 5 | b << 10; };
    // Brightness here is the sum of the components: 16+16+16 = 48 sets the bit and 47 does not.
    EXPECT_EQ(rgb15_to_mono_bit(rgb15(16, 16, 16)), MONO_BIT);
    EXPECT_EQ(rgb15_to_mono_bit(rgb15(16, 16, 15)), 0u);
    EXPECT_EQ(colorref_to_mono_bit(0x008080), 0u);  // sum 256
    EXPECT_EQ(colorref_to_mono_bit(0x808080), MONO_BIT);
    EXPECT_EQ(index16_to_mono_bit(7), 0u);  // dark grey
    EXPECT_EQ(index16_to_mono_bit(8), MONO_BIT);
    EXPECT_EQ(index256_to_mono_bit(208), MONO_BIT);
    EXPECT_EQ(static_index_to_mono_bit(249), 0u);  // red is flagged dark
    EXPECT_EQ(static_index_to_mono_bit(250), MONO_BIT);
    EXPECT_EQ(static_index_to_mono_bit(100), 0u);
    // No sum is taken here: three components of 0xBF leave the bit clear, yet a single 0xC0 sets
    // it.
    EXPECT_EQ(rgb_to_mono_bit(0xBF, 0xBF, 0xBF), 0u);
    EXPECT_EQ(rgb_to_mono_bit(0, 0, 0xC0), MONO_BIT);
}

TEST(PhysicalToMono, PalettisedClassTakesBitZeroOfTheIndex) {
    // The result is a whole dword of ones or zeros. physical_to_mono goes by MONO_BIT, while
    // index_to_mono ignores it and takes bit 0, so 254 with MONO_BIT set still gives 0.
    EXPECT_EQ(physical_to_mono(MONO_BIT | 0), 0xFFFFFFFFu);
    EXPECT_EQ(physical_to_mono(0x7FFFFFFF), 0u);
    EXPECT_EQ(index_to_mono(255), 0xFFFFFFFFu);
    EXPECT_EQ(index_to_mono(254 | MONO_BIT), 0u);
}

TEST(Replicate, FillsTheDword) {
    // Bits above the pixel are dropped before copying: 0x1A5 keeps 0xA5, which then fills four
    // bytes.
    EXPECT_EQ(replicate_4bpp(0xA5), 0x55555555u);
    EXPECT_EQ(replicate_8bpp(0x1A5), 0xA5A5A5A5u);
    EXPECT_EQ(replicate_16bpp(0x81234), 0x12341234u);
    EXPECT_EQ(mask_32bpp(0xFF123456), 0x123456u);
}

TEST(RowRoutines, ExpansionWritesWholeUnits) {
    // Five mono pixels at 4 bpp: two whole words (8 pixels); the byte after them is untouched.
    std::vector<uint8_t> out(8, 0xEE);
    const uint8_t mono[2] = {0b10110000, 0};
    // The first mono pixel is the top bit, and a set bit takes the second colour. At 4 bpp the
    // left pixel is the low nibble, so 1,0,1,1 becomes 2,1,2,2, stored as 0x12, 0x22.
    mono_row_to_4bpp(mono, out.data(), 5, 0x11111111, 0x22222222);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x22, 0x11, 0x11, 0xEE, 0xEE, 0xEE, 0xEE}));

    std::vector<uint8_t> out8(12, 0xEE);
    mono_row_to_8bpp(mono, out8.data(), 3, 0x01010101, 0x02020202);
    EXPECT_EQ(out8, (std::vector<uint8_t>{2, 1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    const uint8_t byte_full[2] = {0b10000001, 0b01000000};
    mono_row_to_8bpp(byte_full, out8.data(), 10, 0x01010101, 0x02020202);
    EXPECT_EQ(out8, (std::vector<uint8_t>{2, 1, 1, 1, 1, 1, 1, 2, 1, 2, 0xEE, 0xEE}));

    std::vector<uint8_t> out16(8, 0xEE);
    mono_row_to_16bpp(mono, out16.data(), 3, 0x00010001, 0x00020002);
    EXPECT_EQ(out16, (std::vector<uint8_t>{2, 0, 1, 0, 2, 0, 0xEE, 0xEE}));

    std::vector<uint8_t> out32(12, 0xEE);
    mono_row_to_32bpp(mono, out32.data(), 2, 0x00000001, 0x00000002);
    EXPECT_EQ(out32, (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(RowRoutines, ReductionComparesWholeUnitsAndZeroesTheTail) {
    // Three 8-bpp pixels are reduced as four; the fourth pixel's bit shows it was read.
    const uint8_t colour8[4] = {7, 3, 7, 7};
    // Starting from all ones makes the cleared tail bits visible. A set bit in the result means
    // the pixel equals the given colour.
    uint8_t mono = 0xFF;
    row_8bpp_to_mono(colour8, &mono, 3, 0x07070707);
    EXPECT_EQ(mono, 0b10110000);

    const uint8_t colour4[4] = {0x55, 0x05, 0x50, 0x55};  // pixels 5 5 5 0 0 5 5 5
    uint8_t mono4[2] = {0xFF, 0xFF};
    row_4bpp_to_mono(colour4, mono4, 5, 0x55555555);
    EXPECT_EQ(mono4[0], 0b11100111);  // five pixels are reduced as eight
    EXPECT_EQ(mono4[1], 0xFF);

    const uint8_t colour16[6] = {0x34, 0x12, 0x34, 0x13, 0x34, 0x12};
    uint8_t mono16 = 0xFF;
    row_16bpp_to_mono(colour16, &mono16, 3, 0x12341234);
    EXPECT_EQ(mono16, 0b10100000);

    // 32 bpp compares the low 24 bits only.
    const uint8_t colour32[8] = {1, 2, 3, 0xFF, 1, 2, 4, 0};
    uint8_t mono32 = 0xFF;
    row_32bpp_to_mono(colour32, &mono32, 2, 0x00030201);
    EXPECT_EQ(mono32, 0b10000000);
}

TEST(PixelFormatTable, ClassConstants) {
    struct Case {
        ModeClass cls;
        uint8_t bpp, ppd;
        uint32_t first, last;
        RgbToPixel match;
    };
    // Pixels fill a dword from its low end, so the first pixel's mask is in the low bits and the
    // last one's in the high bits. At 32 bpp the dword holds one pixel and both masks coincide.
    for (Case c : {Case{ModeClass::BPP4, 4, 8, 0xF, 0xF0000000, rgb_to_4bpp},
                   {ModeClass::BPP8, 8, 4, 0xFF, 0xFF000000, rgb_to_8bpp},
                   {ModeClass::BPP16, 16, 2, 0xFFFF, 0xFFFF0000, rgb_to_15bpp},
                   {ModeClass::BPP32, 32, 1, 0xFFFFFF, 0xFFFFFF, rgb_to_32bpp},
                   {ModeClass::PALETTISED, 8, 4, 0xFF, 0xFF000000, rgb_to_static_index}}) {
        const PixelFormat& f = pixel_format(c.cls);
        EXPECT_EQ(f.bpp, c.bpp);
        EXPECT_EQ(1u << f.log2_bpp, c.bpp);
        EXPECT_EQ(f.pixels_per_dword, c.ppd);
        EXPECT_EQ(1u << f.log2_pixels_per_dword, c.ppd);
        EXPECT_EQ(f.first_pixel_mask, c.first);
        EXPECT_EQ(f.last_pixel_mask, c.last);
        EXPECT_EQ(f.routines.rgb_to_pixel, c.match);
    }
    // PALETTISED has the pixel layout of BPP8 and so shares its row expansion, but it needs its
    // own colour match and mono rule.
    EXPECT_EQ(pixel_format(ModeClass::PALETTISED).routines.physical_to_mono, index_to_mono);
    EXPECT_EQ(pixel_format(ModeClass::BPP8).routines.physical_to_mono, physical_to_mono);
    EXPECT_EQ(pixel_format(ModeClass::PALETTISED).routines.mono_to_colour, mono_row_to_8bpp);
}

} // namespace
} // namespace card
