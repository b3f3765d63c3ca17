/*
 * Tests RLE4 and RLE8 in both directions: the row encoder on its own, the driver's decoder with
 * clipping and cut-off streams, and whole bitmaps sent through the driver and back. Expected
 * streams and rows are written out by hand where they are short; for random bitmaps an independent
 * decoder reads the driver's stream, so that an error shared by its encoder and decoder cannot
 * hide. Encoding takes two calls: one without a buffer puts the size in the header, and the next
 * writes the stream. DIB rows count from the bottom and bitmap rows from the top, so the
 * comparisons flip between them.
 */
#include "display/planar/rle_codec.h"
#include "tests/display/planar/dib_fixture.h"

#include <random>

namespace {

using planartest::DibPc;
using planartest::default_colours;
using Bytes = std::vector<uint8_t>;
using Grid = std::vector<std::vector<int>>;  // [DIB row from the bottom][x], -1 where nothing is drawn

// An RLE decoder of the test's own, without clipping: the pixels a stream that starts at an even offset
// draws into a width x height DIB.
Grid decode_rle(const Bytes& s, bool rle8, int width, int height) {
    Grid g(size_t(height), std::vector<int>(size_t(width), -1));
    int x = 0, y = 0;
    // Pixels outside the grid are dropped here, while the position still moves on as the stream
    // says.
    auto put = [&](int px, int v) {
        if (y >= 0 && y < height && px >= 0 && px < width) g[size_t(y)][size_t(px)] = v;
    };
    // The first pixel of a pair is in the high nibble, counted from the start of the run and not
    // from an even x.
    auto nibble = [](uint8_t b, int k) { return k % 2 ? b & 15 : b >> 4; };
    for (size_t i = 0; i + 1 < s.size();) {
        const int n = s[i], v = s[i + 1];
        i += 2;
        if (n) {
            for (int k = 0; k < n; ++k) put(x + k, rle8 ? v : nibble(uint8_t(v), k));
            x += n;
        } else if (v == 0) {
            x = 0, ++y;
        } else if (v == 1) {
            break;
        } else if (v == 2) {
            // The two bytes after the escape move the position right and up; both are read before
            // the offset passes them.
            x += s.at(i), y += s.at(i + 1), i += 2;
        } else {
            for (int k = 0; k < v; ++k) put(x + k, rle8 ? s.at(i + size_t(k)) : nibble(s.at(i + size_t(k / 2)), k));
            // An RLE4 literal packs two pixels a byte, rounded up: 5 pixels take 3 bytes.
            i += size_t(rle8 ? v : (v + 1) / 2);
            // Literals are padded to a 16-bit boundary. Testing the offset itself works only
            // because the stream starts at an even one.
            i += i & 1;
            x += v;
        }
    }
    return g;
}

// The expected streams hold pixels only; the line end is not the row encoder's work. A literal
// needs at least 3 pixels, because 0 followed by 0, 1 or 2 means line end, end of bitmap or delta.
// That is why two lone pixels become two runs of one.
TEST(RleEncodeRow, RunsLiteralsAndTheirLimits) {
    struct Case {
        const char* what;
        bool rle8;
        Bytes pixels, stream;
    };
    const Case cases[] = {
        {"six equal", true, {7, 7, 7, 7, 7, 7}, {6, 7}},
        {"five different: a literal padded to a word", true, {1, 2, 3, 4, 5}, {0, 5, 1, 2, 3, 4, 5, 0}},
        {"four different: fewer than 3 unread at the second unit", true, {1, 2, 3, 4}, {1, 1, 1, 2, 1, 3, 1, 4}},
        {"a literal of 3 closes into a run", true, {1, 2, 3, 4, 4, 4}, {0, 3, 1, 2, 3, 0, 3, 4}},
        {"a literal of 2 does not", true, {1, 2, 4, 4}, {1, 1, 1, 2, 2, 4}},
        {"a short run after a single", true, {1, 2, 2, 2}, {1, 1, 3, 2}},
        {"one pixel", true, {9}, {1, 9}},
        {"RLE4 pairs, then a single with low nibble F", false, {1, 2, 1, 2, 1}, {4, 0x12, 1, 0x1F}},
        {"RLE4 literal of an even byte count", false, {1, 2, 3, 4, 5, 6, 7}, {0, 7, 0x12, 0x34, 0x56, 0x7F}},
        {"RLE4 literal of an odd byte count", false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {0, 10, 0x12, 0x34, 0x56, 0x78, 0x9A, 0}},
        {"RLE4 short row", false, {1, 2, 3, 4, 5, 6}, {2, 0x12, 2, 0x34, 2, 0x56}},
        {"RLE4 one pixel", false, {3}, {1, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        planar::vga_rle_encode_row(c.pixels, c.rle8, out);
        EXPECT_EQ(out, c.stream);
    }
}

TEST(RleEncodeRow, RunsAndLiteralsStopAt255Pixels) {
    Bytes run;
    planar::vga_rle_encode_row(Bytes(300, 2), true, run);
    // The count is one byte, so 300 equal pixels split into 255 + 45.
    EXPECT_EQ(run, (Bytes{255, 2, 45, 2}));
    Bytes run4;
    planar::vga_rle_encode_row(Bytes(300, 2), false, run4);
    // RLE4 stops at 254, an even number, so the next run begins on a whole pair again.
    EXPECT_EQ(run4, (Bytes{254, 0x22, 46, 0x22}));
    Bytes px(300);
    // Neighbours always differ, also where 6 wraps to 0, so no run can form and the whole row is
    // literals.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i % 7);
    Bytes lit;
    planar::vga_rle_encode_row(px, true, lit);
    // The first literal stops at 254 and not 255, an even length that needs no pad byte. The total
    // is 2 + 254 + 2 + 46 = 304.
    ASSERT_EQ(lit.size(), 2u + 254 + 2 + 46);
    EXPECT_EQ(lit[0], 0);
    EXPECT_EQ(lit[1], 254);
    EXPECT_EQ(Bytes(lit.begin() + 2, lit.begin() + 256), Bytes(px.begin(), px.begin() + 254));
    EXPECT_EQ(lit[256], 0);
    EXPECT_EQ(lit[257], 46);
    EXPECT_EQ(Bytes(lit.begin() + 258, lit.end()), Bytes(px.begin() + 254, px.end()));
}

class RleDecodePc : public DibPc {
protected:
    // Decodes `stream` into a 16x4 colour bitmap through the transfer, the DIB covering rows y..y+h-1.
    Grid decode(const Bytes& stream, bool rle8, planar::VgaRect clip, int16_t y = 0, uint16_t h = 4,
                uint32_t clr_used = 0, uint32_t size_image = 0) {
        bm = gdi.create_plane_bitmap(16, 4);
        x86::FarPtr in = info(16, h, rle8 ? 8 : 4, default_colours(), rle8 ? win16::BI_RLE8 : win16::BI_RLE4,
                              clr_used, size_image);
        for (unsigned i = clr_used ? clr_used : 256; i < 256; ++i)
            mem().write(in + uint16_t(40 + 4 * i), win16::RGBQUAD{0xFF, 0xFF, 0xFF, 0});
        EXPECT_EQ(driver->vga_rle_transfer(bm, 0, y, 16, h, 0, h, 0, clip, {}, in, put(stream)), 1);
        Grid g(4, std::vector<int>(16));
        // These rows count from the top, so the first row of a stream covering the whole bitmap
        // lands in g[3].
        for (int row = 0; row < 4; ++row)
            for (int x = 0; x < 16; ++x) g[size_t(row)][size_t(x)] = pixel(bm, x, row);
        return g;
    }
    // Fills the row up to 16 pixels with 0, the value expected where nothing was drawn.
    static std::vector<int> row(std::initializer_list<int> px) {
        std::vector<int> r(px);
        r.resize(16);
        return r;
    }
    x86::FarPtr bm;
};

// The right and bottom edges are exclusive, so this clip covers the whole 16x4 bitmap.
constexpr planar::VgaRect ALL{0, 0, 16, 4};

TEST_F(RleDecodePc, Rle4RunsOfTwoColoursAlternateFromTheirFirstPixel) {
    // The delta moves to x 1, yet the run starts with the high nibble's 1: the alternation follows
    // the run, not the parity of x.
    EXPECT_EQ(decode({0, 2, 1, 0, 5, 0x12, 0, 1}, false, ALL)[3], row({0, 1, 2, 1, 2, 1}));
    EXPECT_EQ(decode({0, 2, 2, 0, 5, 0x12, 0, 1}, false, ALL)[3], row({0, 0, 1, 2, 1, 2, 1}));
    EXPECT_EQ(decode({13, 0x34, 0, 1}, false, ALL)[3], row({3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3, 4, 3}));
    EXPECT_EQ(decode({11, 0x55, 0, 1}, false, ALL)[3], row({5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));
}

// Runs and absolute runs are cut at both clip edges; an absolute run consumes all its bytes and its pad.
TEST_F(RleDecodePc, RunsAreCutAtTheClipEdges) {
    EXPECT_EQ(decode({12, 5, 0, 1}, true, {3, 0, 9, 4})[3], row({0, 0, 0, 5, 5, 5, 5, 5, 5}));
    // The run's pixel 3 is the first inside the clip. It is an odd one, so the visible part starts
    // with 6: clipping must not restart the alternation.
    EXPECT_EQ(decode({15, 0x56, 0, 1}, false, {3, 0, 10, 4})[3], row({0, 0, 0, 6, 5, 6, 5, 6, 5, 6}));
    // The literal shows 3, 4 and 5 at x 2 to 4. The following run starts at 5 and is cut at 6, so
    // a single 7 appears. Had the hidden pixels or the pad byte not been consumed, the run would
    // be misread.
    EXPECT_EQ(decode({0, 5, 1, 2, 3, 4, 5, 0, 3, 7, 0, 1}, true, {2, 0, 6, 4})[3], row({0, 0, 3, 4, 5, 7}));
    EXPECT_EQ(decode({0, 5, 0x12, 0x34, 0x50, 0, 3, 0x77, 0, 1}, false, {2, 0, 6, 4})[3], row({0, 0, 3, 4, 5, 7}));
    // The first row lies wholly below the clip, but its literal must still be stepped over for the
    // 9s to land in the next row.
    EXPECT_EQ(decode({0, 3, 1, 2, 3, 0, 0, 0, 2, 9, 0, 1}, true, {0, 0, 16, 3})[2], row({9, 9}));
}

TEST_F(RleDecodePc, DeltasAndLineEndsMoveThroughAndOutOfTheClip) {
    // The hidden run still moves x to 4, so the delta of 2 and 1 leads to x 6 one row up, where
    // the 10s appear. The line end then returns x to 0 before the delta of 3.
    const Grid g = decode({4, 9, 0, 2, 2, 1, 2, 10, 0, 0, 0, 2, 3, 0, 1, 11, 0, 1}, true, {0, 0, 16, 3});
    EXPECT_EQ(g[3], row({}));
    EXPECT_EQ(g[2], row({0, 0, 0, 0, 0, 0, 10, 10}));
    EXPECT_EQ(g[1], row({0, 0, 0, 11}));
}

// Decoding ends when the row leaves the DIB, at the end of the data (the stream's selector, or biSizeImage),
// and at a run whose bytes are not all there.
TEST_F(RleDecodePc, DecodingStaysInsideTheDibAndTheData) {
    // The DIB covers only bitmap rows 1 and 2. Its second line end leaves it, so the 5s must not
    // reach row 0.
    Grid g = decode({2, 3, 0, 0, 2, 4, 0, 0, 2, 5, 0, 1}, true, ALL, 1, 2);
    EXPECT_EQ(g[2], row({3, 3}));
    EXPECT_EQ(g[1], row({4, 4}));
    EXPECT_EQ(g[0], row({}));
    EXPECT_EQ(decode({2, 3, 0, 0, 2, 4}, true, ALL)[2], row({4, 4}));
    // A biSizeImage of 4 ends the data after the first line end, although more bytes follow in
    // memory.
    g = decode({4, 9, 0, 0, 4, 10, 0, 1}, true, ALL, 0, 4, 0, 4);
    EXPECT_EQ(g[3], row({9, 9, 9, 9}));
    EXPECT_EQ(g[2], row({}));
    // The literal promises 6 pixels but only two bytes follow, and not even those two are drawn.
    EXPECT_EQ(decode({2, 3, 0, 6, 1, 2}, true, ALL)[3], row({3, 3}));
    EXPECT_EQ(decode({2, 3, 0, 2, 5}, true, ALL)[3], row({3, 3}));
    EXPECT_EQ(decode({0, 3, 1, 2, 3}, true, ALL)[3], row({1, 2, 3})) << "the data ends before the pad byte";
}

TEST_F(RleDecodePc, ColoursPastTheCountAreBlack) {
    bm = gdi.create_plane_bitmap(16, 1);
    // Starts from all ones, so that black pixels prove they were written.
    for (uint8_t p = 0; p < 4; ++p) gdi.write_plane_row(bm, 0, p, Bytes{0xFF, 0xFF});
    // The header counts two colours. The third entry is white, so pixels of value 2 would come out
    // as 15 if the count were ignored.
    x86::FarPtr in = info(16, 1, 8, {{0, 0, 0x80, 0}, {0, 0x80, 0, 0}, {0xFF, 0xFF, 0xFF, 0}}, win16::BI_RLE8, 2);
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, put({2, 1, 2, 2, 0, 1}), in, {}, {}), 1);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(bm, x, 0), x < 2 ? 2 : 0) << x;
}

// A mono bitmap takes each colour's mono bit.
TEST_F(RleDecodePc, MonoBitmapsTakeTheMonoBit) {
    bm = gdi.create_bitmap(16, 1, 1);
    x86::FarPtr in = info(16, 1, 4, default_colours(), win16::BI_RLE4);
    // The pixels 15, 1, 15, 1, 10, 10, 10 give the bits 1, 0, 1, 0, 1, 1, 1. With the untouched
    // eighth pixel that is 0xAE.
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, put({4, 0xF1, 3, 0xAA, 0, 1}), in, {}, {}), 1);
    EXPECT_EQ(gdi.read_scan(bm, 0), (Bytes{0xAE, 0x00}));
}

class RleRoundTrip : public DibPc {
protected:
    // Pixels in runs of random lengths, so that rows hold runs, literals and the limits between them.
    void fill(x86::FarPtr bm, int width, int height, bool mono, std::mt19937& rng) {
        std::uniform_int_distribution<int> colour(0, mono ? 1 : 15), length(1, 6), long_run(0, 9);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width;) {
                // About one run in ten asks for 300 pixels, to pass the 255-pixel limit where the
                // row is wide enough; elsewhere it is cut at the row's end.
                const int n = long_run(rng) == 0 ? 300 : length(rng), v = colour(rng);
                for (int k = 0; k < n && x < width; ++k, ++x) set_pixel(bm, x, y, uint8_t(v));
            }
    }
};

// Random bitmaps encoded and decoded: the stream has one line end a row and one end of bitmap, its size is
// what counting alone gives, the test's decoder finds every pixel, and the driver decodes it back.
TEST_F(RleRoundTrip, EncodeThenDecodeGivesTheBitmapBack) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> wide(1, 40), high(1, 5);
    for (int i = 0; i < 60; ++i) {
        // The remainders by 2 and 3 combine both formats with both kinds of bitmap over every six
        // rounds.
        const bool rle8 = i % 2 == 0, mono = i % 3 == 0;
        // Every tenth round is 600 wide, so that long runs fit. Those rounds have odd numbers and
        // therefore use RLE4.
        const int width = i % 10 == 9 ? 600 : wide(rng), height = high(rng);
        SCOPED_TRACE(testing::Message() << "rle8 " << rle8 << " mono " << mono << " " << width << "x" << height);
        const uint32_t compression = rle8 ? win16::BI_RLE8 : win16::BI_RLE4;
        x86::FarPtr bm = mono ? gdi.create_bitmap(uint16_t(width), uint16_t(height), 1)
                              : gdi.create_plane_bitmap(uint16_t(width), uint16_t(height));
        fill(bm, width, height, mono, rng);
        x86::FarPtr count = info(width, height, rle8 ? 8 : 4, {}, compression);
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, uint16_t(height), {}, count, {}, {}), 1);
        const uint32_t size = header(count).biSizeImage;
        x86::FarPtr out = info(width, height, rle8 ? 8 : 4, {}, compression);
        // The buffer has exactly the counted size, so the second call must produce the same length
        // as the first.
        x86::FarPtr bits = put(Bytes(size));
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, uint16_t(height), bits, out, {}, {}), 1);
        EXPECT_EQ(header(out).biSizeImage, size);
        EXPECT_EQ(header(out).biClrUsed, mono ? 2u : 16u);
        const Bytes stream = mem().read_bytes(bits, size);
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(Bytes(stream.end() - 2, stream.end()), (Bytes{0, 1}));
        // One column and one row more than the bitmap, so that a run going too far shows up as
        // something other than -1.
        const Grid g = decode_rle(stream, rle8, width + 1, height + 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) ASSERT_EQ(g[size_t(y)][size_t(x)], pixel(bm, x, height - 1 - y)) << x << "," << y;
        EXPECT_EQ(g[size_t(height)], std::vector<int>(size_t(width + 1), -1));
        for (int y = 0; y < height; ++y) EXPECT_EQ(g[size_t(y)][size_t(width)], -1);

        x86::FarPtr again = mono ? gdi.create_bitmap(uint16_t(width), uint16_t(height), 1)
                                 : gdi.create_plane_bitmap(uint16_t(width), uint16_t(height));
        // Decodes with the header the encoder filled in, which tests its colour table and size
        // along with the stream.
        ASSERT_EQ(driver->DEVICEBITMAPBITS(again, 0, 0, uint16_t(height), bits, out, {}, {}), 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) ASSERT_EQ(pixel(again, x, y), pixel(bm, x, y)) << x << "," << y;
    }
}

// Each row ends with a line end, the stream with the end of bitmap; the colour table is the default one.
TEST_F(DibPc, EncodingWritesRowsBottomUpAndTheDefaultColours) {
    x86::FarPtr bm = gdi.create_plane_bitmap(5, 2);
    for (int x = 0; x < 5; ++x) {
        set_pixel(bm, x, 1, uint8_t(x + 1));
        set_pixel(bm, x, 0, 6);
    }
    for (bool with_bits : {false, true}) {
        SCOPED_TRACE(with_bits);
        // The size of 1234 is a wrong value on purpose: the encoder must replace it with 16 in
        // either pass.
        x86::FarPtr in = info(5, 2, 8, {}, win16::BI_RLE8, 0, 1234);
        x86::FarPtr bits = put(Bytes(16));
        ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 2, with_bits ? bits : x86::FarPtr{}, in, {}, {}), 1);
        EXPECT_EQ(header(in).biSizeImage, 16u);
        EXPECT_EQ(header(in).biClrUsed, 16u);
        for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(colour(in, i), default_colours()[i]) << i;
        // The bottom row comes first, as a padded literal of 8 bytes, then the top row as a run of
        // five 6s. Two line ends and the end of bitmap bring it to 16.
        const Bytes stream{0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 5, 6, 0, 0, 0, 1};
        EXPECT_EQ(mem().read_bytes(bits, 16), with_bits ? stream : Bytes(16, 0));
    }
}

} // namespace

namespace {

// A stream longer than 64 KB is written over the buffer's selectors and read back across them.
TEST_F(DibPc, StreamsLongerThanASegmentCrossSelectors) {
    std::mt19937 rng(1);
    const uint16_t width = 1000, height = 150;
    x86::FarPtr bm = gdi.create_plane_bitmap(width, height);
    for (uint16_t y = 0; y < height; ++y) {
        for (uint8_t p = 0; p < 4; ++p) {
            Bytes row(width / 8);
            for (uint8_t& b : row) b = uint8_t(rng());
            // Random bits in four planes give random colours, which rarely repeat, so the 150,000
            // pixels compress badly and the stream passes 64 KB.
            gdi.write_plane_row(bm, y, p, row);
        }
    }
    x86::FarPtr in = info(width, height, 8, {}, win16::BI_RLE8);
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, height, {}, in, {}, {}), 1);
    const uint32_t size = header(in).biSizeImage;
    // Without this, the rest could pass with a stream that never leaves the first selector.
    ASSERT_GT(size, 0x10000u);
    x86::FarPtr bits = block(size);
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, height, bits, in, {}, {}), 1);
    x86::FarPtr again = gdi.create_plane_bitmap(width, height);
    ASSERT_EQ(driver->DEVICEBITMAPBITS(again, 0, 0, height, bits, in, {}, {}), 1);
    for (uint16_t y = 0; y < height; ++y)
        for (uint8_t p = 0; p < 4; ++p) {
            ASSERT_EQ(gdi.read_plane_row(again, y, p), gdi.read_plane_row(bm, y, p)) << y;
        }
}

} // namespace

namespace {

// A clip or a header larger than the bitmap reaches no byte outside it: a decoded run stops at the bitmap's
// edge, and the encoder reads only the bitmap's pixels (rows outside it are empty).
TEST_F(DibPc, RleTransfersStayInsideASmallerBitmap) {
    x86::FarPtr bm = gdi.create_plane_bitmap(16, 2);
    x86::FarPtr in = info(40, 3, 8, default_colours(), win16::BI_RLE8);
    ASSERT_EQ(driver->vga_rle_transfer(bm, 0, 0, 40, 3, 0, 3, 0, {0, 0, 100, 100}, {}, in, put({40, 9, 0, 1})), 1);
    EXPECT_EQ(gdi.read_scan(bm, 1), Bytes(8, 0)) << "the DIB's bottom row lies below the bitmap";
    // Starting at row -1 puts the DIB's bottom row on bitmap row 1, so this time the run is
    // visible and has to stop at pixel 16 of its 40.
    ASSERT_EQ(driver->vga_rle_transfer(bm, 0, -1, 40, 3, 0, 3, 0, {0, 0, 100, 100}, {}, in, put({40, 9, 0, 1})), 1);
    // Two bytes for each of the four planes: colour 9 is binary 1001, so planes 0 and 3 are set.
    EXPECT_EQ(gdi.read_scan(bm, 1), (Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(gdi.read_scan(bm, 0), Bytes(8, 0));

    x86::FarPtr out = info(40, 3, 8, {}, win16::BI_RLE8);
    x86::FarPtr bits = put(Bytes(32));
    ASSERT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 3, bits, out, {}, {}), 1);
    EXPECT_EQ(header(out).biSizeImage, 12u);
    // The first DIB row lies below the bitmap and leaves just a line end. The other two are runs
    // of 16, not 40: first the 9s, then the empty top row.
    EXPECT_EQ(mem().read_bytes(bits, 12), (Bytes{0, 0, 16, 9, 0, 0, 16, 0, 0, 0, 0, 1}));
}

} // namespace
