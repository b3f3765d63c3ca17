#include "display/planar/dib_convert.h"
#include "tests/display/planar/dib_fixture.h"

#include <random>

namespace {

using planartest::DibPc;
using planartest::default_colours;
using planartest::dib_index;

constexpr win16::RGBQUAD BLACK{0, 0, 0, 0}, WHITE{0xFF, 0xFF, 0xFF, 0}, RED{0, 0, 0x80, 0}, GREEN{0, 0x80, 0, 0};

// Random DIB bits of pixels among the first `colours` indices (24 bits: the default colours' triples).
std::vector<uint8_t> random_dib(std::mt19937& rng, uint16_t bit_count, int width, int height, unsigned colours) {
    const size_t row = size_t((bit_count * width + 31) / 32 * 4);
    std::vector<uint8_t> bits(row * size_t(height));
    std::uniform_int_distribution<unsigned> pick(0, colours - 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t i = uint8_t(pick(rng));
            uint8_t* r = &bits[row * size_t(y)];
            switch (bit_count) {
            case 1:
                r[x / 8] |= uint8_t(i << (7 - x % 8));
                break;
            case 4:
                r[x / 2] |= uint8_t(x % 2 ? i : i << 4);
                break;
            case 8:
                r[x] = i;
                break;
            default: {
                const planar::Rgb& c = planar::COLOUR_TABLE[i];
                r[3 * x] = c.b, r[3 * x + 1] = c.g, r[3 * x + 2] = c.r;
            }
            }
        }
    return bits;
}

// Bytes laid over consecutive selectors __AHINCR apart, as a huge block holds them.
void write_huge(x86::Memory& m, x86::FarPtr p, const std::vector<uint8_t>& bytes) {
    for (uint32_t i = 0; i < bytes.size(); ++i)
        m.write8({uint16_t(p.seg + (i >> 16) * x86::Memory::AHINCR), uint16_t(i)}, bytes[i]);
}
std::vector<uint8_t> read_huge(x86::Memory& m, x86::FarPtr p, uint32_t n) {
    std::vector<uint8_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = m.read8({uint16_t(p.seg + (i >> 16) * x86::Memory::AHINCR), uint16_t(i)});
    return out;
}

// The colour a get writes for a bitmap pixel: its index (mono pixels as the first and last index of the DIB's
// range), or the mono value of a colour pixel in a 1-bit DIB.
uint8_t got_index(uint16_t bit_count, bool mono_bitmap, uint8_t pixel) {
    if (bit_count == 1) return mono_bitmap ? pixel : planar::vga_mono_value(pixel);
    if (!mono_bitmap) return pixel;
    if (bit_count == 8) return pixel ? 0xFF : 0;
    return pixel ? 15 : 0;
}

// Every format against both kinds of bitmap at widths around the byte and word edges: the bitmap gets each
// DIB pixel's colour (its mono value in a mono bitmap), and a get gives every pixel back.
TEST_F(DibPc, SetAndGetMoveEveryPixelOfEveryFormat) {
    std::mt19937 rng(7);
    for (uint16_t bits : {1, 4, 8, 24})
        for (bool mono : {false, true})
            for (int width : {1, 3, 7, 8, 9, 15, 17, 33}) {
                SCOPED_TRACE(testing::Message() << bits << " bpp, mono " << mono << ", width " << width);
                const int height = 3;
                const unsigned colours = bits == 1 ? 2 : 16;
                std::vector<win16::RGBQUAD> table = bits == 1 ? std::vector{BLACK, WHITE} : default_colours();
                const std::vector<uint8_t> dib = random_dib(rng, bits, width, height, colours);
                x86::FarPtr bm = mono ? gdi.create_bitmap(uint16_t(width), height, 1)
                                      : gdi.create_plane_bitmap(uint16_t(width), height);
                x86::FarPtr in = info(width, height, bits, table);
                ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, height, put(dib), in, {}, {}), height);
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        uint8_t want = dib_index(dib, bits, width, x, height - 1 - y);
                        if (bits == 1) want = want ? 15 : 0;
                        if (mono) want = planar::vga_mono_value(want);
                        ASSERT_EQ(pixel(bm, x, y), want) << x << "," << y;
                    }
                x86::FarPtr out = info(width, height, bits);
                x86::FarPtr got = put(std::vector<uint8_t>(dib.size()));
                ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, height, got, out, {}, {}), height);
                const std::vector<uint8_t> back = mem().read_bytes(got, uint32_t(dib.size()));
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        ASSERT_EQ(dib_index(back, bits, width, x, y),
                                  got_index(bits, mono, pixel(bm, x, height - 1 - y)))
                            << x << "," << y;
            }
}

// A 1-bit DIB sets each plane by the two colours' bits in it: copied, inverted, or filled; the whole padded
// plane row is moved, bits past the width included.
TEST_F(DibPc, OneBitDibsSetEachPlaneByItsTwoColours) {
    struct Case {
        win16::RGBQUAD c0, c1;
        bool mono;
        std::vector<uint8_t> planes;  // the first byte of each plane row
    };
    const Case cases[] = {
        {BLACK, WHITE, false, {0xA5, 0xA5, 0xA5, 0xA5}},
        {WHITE, BLACK, false, {0x5A, 0x5A, 0x5A, 0x5A}},
        {RED, GREEN, false, {0x5A, 0xA5, 0x00, 0x00}},
        {WHITE, WHITE, false, {0xFF, 0xFF, 0xFF, 0xFF}},
        {BLACK, WHITE, true, {0xA5}},
        {WHITE, BLACK, true, {0x5A}},
        {RED, GREEN, true, {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.c0.rgbRed) << "/" << int(c.c1.rgbRed) << " mono " << c.mono);
        x86::FarPtr bm = c.mono ? gdi.create_bitmap(9, 1, 1) : gdi.create_plane_bitmap(9, 1);
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, put({0xA5, 0xFF, 0x00, 0x00}), info(9, 1, 1, {c.c0, c.c1}),
                                           {}, {}),
                  1);
        for (uint8_t p = 0; p < c.planes.size(); ++p) {
            const uint8_t first = c.planes[p];
            const uint8_t second = first == 0xA5 ? 0xFF : first == 0x5A ? 0x00 : first;
            EXPECT_EQ(gdi.read_plane_row(bm, 0, p), (std::vector<uint8_t>{first, second})) << int(p);
        }
    }
}

// A partial last byte holds the remaining pixels in its high bits and 0 below them.
TEST_F(DibPc, TheLastPartialByteIsZeroPastTheWidth) {
    for (uint16_t bits : {8, 24}) {
        SCOPED_TRACE(bits);
        const int width = bits == 8 ? 12 : 11;
        x86::FarPtr bm = gdi.create_plane_bitmap(16, 1);
        for (uint8_t p = 0; p < 4; ++p) gdi.write_plane_row(bm, 0, p, std::vector<uint8_t>{0, 0xFF});
        std::vector<uint8_t> dib(size_t((bits * width + 31) / 32 * 4), bits == 8 ? 0 : 0xFF);
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, put(dib), info(width, 1, bits, {WHITE}, 0, 1), {}, {}), 1);
        for (uint8_t p = 0; p < 4; ++p)
            EXPECT_EQ(gdi.read_plane_row(bm, 0, p)[1], bits == 8 ? 0xF0 : 0xE0) << int(p);
    }
}

// Scans past the DIB's top are not moved: the count is cut to biHeight - iStart and returned; the first scan
// moved lands in row biHeight - 1 - iStart.
TEST_F(DibPc, TheScanCountIsCutToTheRowsLeft) {
    x86::FarPtr bm = gdi.create_plane_bitmap(8, 5);
    std::vector<uint8_t> dib(3 * 8, 0);
    for (int s = 0; s < 3; ++s) dib[size_t(8 * s)] = uint8_t(s + 1);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 2, 10, put(dib), info(8, 5, 8, default_colours()), {}, {}), 3);
    EXPECT_EQ(pixel(bm, 0, 2), 1);
    EXPECT_EQ(pixel(bm, 0, 1), 2);
    EXPECT_EQ(pixel(bm, 0, 0), 3);
    EXPECT_EQ(gdi.read_scan(bm, 3), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(gdi.read_scan(bm, 4), std::vector<uint8_t>(8, 0));
}

TEST_F(DibPc, RefusalsReturnZeroAndWriteNothing) {
    x86::FarPtr bm = gdi.create_plane_bitmap(8, 2);
    x86::FarPtr bits = put(std::vector<uint8_t>(8, 0xFF));
    struct Case {
        const char* what;
        uint16_t fGet;
        bool null_bits;
        uint16_t planes, bit_count, start;
    };
    const Case cases[] = {
        {"fGet 2", 2, false, 1, 4, 0},        {"set without bits", 0, true, 1, 4, 0},
        {"2 planes", 0, false, 2, 4, 0},      {"16 bits", 0, false, 1, 16, 0},
        {"start past the top", 0, false, 1, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        x86::FarPtr in = info(8, 2, c.bit_count, default_colours());
        mem().write16(in + 0x0C, c.planes);
        EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, c.fGet, c.start, 2, c.null_bits ? x86::FarPtr{} : bits, in, {}, {}), 0);
        EXPECT_EQ(gdi.read_scan(bm, 0), std::vector<uint8_t>(8, 0));
        EXPECT_EQ(gdi.read_scan(bm, 1), std::vector<uint8_t>(8, 0));
    }
}

// A get zeroes biClrUsed and biSizeImage first; a start past the top still gets biSizeImage but no colour
// table; an unsupported format leaves biSizeImage 0. biSizeImage does not wrap at 16 bits.
TEST_F(DibPc, GetWritesTheImageSizeAndTheColourCount) {
    x86::FarPtr bm = gdi.create_plane_bitmap(16, 10);
    struct Case {
        const char* what;
        int32_t width;
        uint16_t bit_count, start;
        uint16_t result;
        uint32_t size_image;
        bool table_written;
    };
    const Case cases[] = {
        {"4 bits", 16, 4, 0, 10, 8 * 10, true},
        {"start past the top", 16, 4, 10, 0, 8 * 10, false},
        {"16 bits", 16, 16, 0, 0, 0, false},
        {"24 bits 3000 wide", 3000, 24, 0, 10, 9000 * 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        x86::FarPtr in = info(c.width, 10, c.bit_count, std::vector<win16::RGBQUAD>(16, {1, 2, 3, 4}), 0, 7, 99);
        EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, c.start, 10, {}, in, {}, {}), c.result);
        EXPECT_EQ(header(in).biClrUsed, 0u);
        EXPECT_EQ(header(in).biSizeImage, c.size_image);
        EXPECT_EQ(colour(in, 1) == (win16::RGBQUAD{1, 2, 3, 4}), !c.table_written);
    }
}

// Mono bitmaps get tables of black entries with a last white one; colour bitmaps the 16 colours and then
// entries of 0.
TEST_F(DibPc, GetWritesTheColourTableOfTheBitmapsKind) {
    for (bool mono : {true, false})
        for (uint16_t bits : {1, 4, 8}) {
            SCOPED_TRACE(testing::Message() << bits << " bpp, mono " << mono);
            x86::FarPtr bm = mono ? gdi.create_bitmap(8, 1, 1) : gdi.create_plane_bitmap(8, 1);
            x86::FarPtr in = info(8, 1, bits, std::vector<win16::RGBQUAD>(256, {1, 2, 3, 4}));
            ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 1, {}, in, {}, {}), 1);
            const unsigned n = 1u << bits;
            for (unsigned i = 0; i < n; ++i) {
                win16::RGBQUAD want{};
                if (mono && i == n - 1) want = WHITE;
                if (!mono && i < 16) want = default_colours()[i];
                if (!mono && bits == 1) want = i ? WHITE : BLACK;
                ASSERT_EQ(colour(in, i), want) << i;
            }
            if (n < 256) {
                EXPECT_EQ(colour(in, n), (win16::RGBQUAD{1, 2, 3, 4}));
            }
        }
}

// Pixels whose colour lies past biClrUsed become black, whatever the table's memory holds there.
TEST_F(DibPc, ColoursPastTheCountAreBlack) {
    for (uint16_t bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        x86::FarPtr bm = gdi.create_plane_bitmap(8, 1);
        std::vector<win16::RGBQUAD> table(256, WHITE);
        table[0] = RED;
        std::vector<uint8_t> dib(8, 0);
        dib[0] = bits == 1 ? 0x80 : bits == 4 ? 0x50 : 5;  // pixel 0 uses colour 1 or 5
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, put(dib), info(8, 1, bits, table, 0, 1), {}, {}), 1);
        EXPECT_EQ(pixel(bm, 0, 0), 0);
        EXPECT_EQ(pixel(bm, 1, 0), 1);
    }
}

// A bitmap of exactly 64 KB is one segment; a huge one and a DIB whose rows cross 64 KB boundaries convert
// each row as if it lay in one piece.
TEST_F(DibPc, HugeBitmapsAndDibRowsAcrossSegments) {
    struct Case {
        uint16_t width, height, bits;
    };
    std::mt19937 rng(11);
    for (const Case& c : {Case{128, 1024, 4}, Case{100, 1200, 24}, Case{1000, 140, 8}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.bits);
        x86::FarPtr bm = gdi.create_plane_bitmap(c.width, c.height);
        EXPECT_EQ(gdi.bitmap(bm).bmSegmentIndex != 0, uint32_t(c.width + 15) / 16 * 8 * c.height > 0x10000);
        const std::vector<uint8_t> dib = random_dib(rng, c.bits, c.width, c.height, 16);
        x86::FarPtr bits = block(uint32_t(dib.size()));
        write_huge(mem(), bits, dib);
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, c.height, bits, info(c.width, c.height, c.bits, default_colours()),
                                           {}, {}),
                  c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(pixel(bm, x, y), dib_index(dib, c.bits, c.width, x, c.height - 1 - y)) << x << "," << y;
        x86::FarPtr back = block(uint32_t(dib.size()));
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, c.height, back, info(c.width, c.height, c.bits), {}, {}),
                  c.height);
        std::vector<uint8_t> got = read_huge(mem(), back, uint32_t(dib.size()));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(dib_index(got, c.bits, c.width, x, y), dib_index(dib, c.bits, c.width, x, y)) << x << "," << y;
    }
}

// A DIB larger than the bitmap moves only the part that fits; one smaller moves only itself.
TEST_F(DibPc, ADibAndABitmapOfOtherSizesMeetInTheSmaller) {
    std::mt19937 rng(3);
    x86::FarPtr bm = gdi.create_plane_bitmap(16, 4);
    const std::vector<uint8_t> dib = random_dib(rng, 4, 40, 8, 16);
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 8, put(dib), info(40, 8, 4, default_colours()), {}, {}), 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(pixel(bm, x, y), dib_index(dib, 4, 40, x, 7 - y)) << x << "," << y;
    x86::FarPtr back = put(std::vector<uint8_t>(dib.size(), 0x77));
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 8, back, info(40, 8, 4), {}, {}), 8);
    const std::vector<uint8_t> got = mem().read_bytes(back, uint32_t(dib.size()));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(dib_index(got, 4, 40, x, y), y >= 4 && x < 16 ? dib_index(dib, 4, 40, x, y) : 7) << x << "," << y;
    // Smaller: only its own 4x2 corner changes.
    x86::FarPtr other = gdi.create_plane_bitmap(16, 4);
    ASSERT_EQ(driver->DEVICEBITMAPBITS(other, 0, 0, 2, put(std::vector<uint8_t>(8, 0xFF)), info(4, 2, 4, default_colours()),
                                       {}, {}),
              2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(pixel(other, x, y), (y < 2 && x < 8) ? 15 : 0) << x << "," << y;
}

// The DIB rows a transfer reads or writes must lie inside the caller's buffer.
TEST_F(DibPc, AShortDibBufferIsRefused) {
    x86::FarPtr bm = gdi.create_plane_bitmap(8, 4);
    x86::FarPtr in = info(8, 4, 8, default_colours());
    x86::FarPtr bits = put(std::vector<uint8_t>(3 * 8, 0x0F));
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 4, bits, in, {}, {}), 0);
    for (uint16_t y = 0; y < 4; ++y) EXPECT_EQ(gdi.read_scan(bm, y), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 4, bits, in, {}, {}), 0);
    EXPECT_EQ(mem().read_bytes(bits, 24), std::vector<uint8_t>(24, 0x0F));
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 1, 4, bits, in, {}, {}), 3);
}

} // namespace
