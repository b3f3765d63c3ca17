/*
 * Exercises the driver's RLE4 and RLE8 support in both directions: decoding into memory bitmaps
 * and onto the screen, and encoding rows of a memory bitmap. Decoded pixels are checked against
 * the map that reference_decode builds from the same stream, with expected_set turning each DIB
 * index into a pixel value for the current mode. Encoder tests call the driver twice, first with a
 * null output to learn the size and then with a buffer, and compare bytes or decode them back. A
 * mode has to be started before a DIB is built, because rle_dib asks the driver for its mode
 * class.
 */
#include "dib_fixture.h"
#include "display/card/rle.h"

#include <map>

namespace cardtest {
namespace {

using card::ModeClass;
using Pixels = std::map<std::pair<int, int>, uint8_t>;  // (x, scan from the first row) -> DIB index

// The stream decoded pixel by pixel, written for the test: where each index lands, counted from the stream's
// first row (scan 0) upwards; `rows` is the number of rows down to row 0 of the destination.
Pixels reference_decode(const std::vector<uint8_t>& s, bool rle8, int rows) {
    Pixels out;
    int x = 0, scan = 0;
    size_t i = 0;
    // Neither x nor scan is checked against a width or height here. A run past the right edge
    // still records its pixels, and the comparing loops never look those keys up.
    auto put = [&](uint8_t v) { out[{x++, scan}] = v; };
    // Codes are read in pairs, so a single byte left at the end is ignored.
    while (i + 1 < s.size()) {
        uint8_t n = s[i], v = s[i + 1];
        i += 2;
        if (n) {
            // An RLE4 run alternates the two nibbles starting with the high one: {3, 0x12} gives
            // 1, 2, 1. The next run starts at its own high nibble again, whatever the parity of x.
            for (int k = 0; k < n; ++k) put(rle8 ? v : uint8_t(k % 2 ? v & 0xF : v >> 4));
        } else if (v == 0) {
            // Scan rows - 1 is row 0 of the destination, and nothing lies beyond it. An end of
            // line there finishes the decode: with 5 rows, the one met on scan 4 stops it.
            if (scan == rows - 1) break;
            x = 0;
            ++scan;
        } else if (v == 1) {
            break;
        } else if (v == 2) {
            // A delta cut off before both of its bytes moves nothing and ends the decode.
            if (i + 1 >= s.size()) break;
            x += s[i];
            scan += s[i + 1];
            i += 2;
        } else {
            // Absolute data is padded to an even number of bytes. Five RLE4 pixels need 3 bytes
            // and take 4 in the stream; four pixels need 2 and have no padding.
            size_t bytes = rle8 ? v : (v + 1u) / 2;
            // The size check keeps a truncated absolute run to the pixels whose bytes exist.
            // Adding the full length to i afterwards then takes it past the end, which stops the
            // outer loop.
            for (int k = 0; k < v && i + size_t(rle8 ? k : k / 2) < s.size(); ++k)
                put(rle8 ? s[i + size_t(k)] : uint8_t(k % 2 ? s[i + size_t(k / 2)] & 0xF : s[i + size_t(k / 2)] >> 4));
            i += bytes + (bytes & 1);
        }
    }
    return out;
}

// A random stream of runs, absolute runs, deltas and ends of line, with an end of bitmap.
std::vector<uint8_t> random_stream(std::mt19937& rng, bool rle8, int rows) {
    std::vector<uint8_t> s;
    // Each pass emits one end of line and each delta with dy 1 uses up one more row, so ends of
    // line and deltas together advance exactly `rows` scans.
    for (int row = 0; row < rows; ++row) {
        for (int piece = 0; piece < 4; ++piece) {
            switch (rng() % 4) {
            case 0: s.insert(s.end(), {uint8_t(1 + rng() % 9), uint8_t(rng())}); break;
            case 1: {
                // Counts run from 3 to 9, because 0, 1 and 2 after a zero byte mean end of line,
                // end of bitmap and delta.
                uint8_t e = uint8_t(3 + rng() % 7);
                s.insert(s.end(), {0, e});
                size_t bytes = rle8 ? e : (e + 1u) / 2;
                for (size_t k = 0; k < bytes + (bytes & 1); ++k) s.push_back(uint8_t(rng()));
                break;
            }
            case 2:
                // The last row gets no delta, since a dy of 1 there would go past the row budget.
                if (row + 1 < rows) {
                    s.insert(s.end(), {0, 2, uint8_t(rng() % 5), uint8_t(rng() % 2)});
                    // s.back() is the dy just appended. Counting it as a row keeps the total
                    // advance equal to `rows`.
                    if (s.back()) ++row;
                }
                break;
            default: s.insert(s.end(), {uint8_t(1 + rng() % 3), uint8_t(rng())}); break;
            }
        }
        s.insert(s.end(), {0, 0});
    }
    s.insert(s.end(), {0, 1});
    return s;
}

class RleTest : public DibTest {
protected:
    // Hides the start of the base fixture, so a test that needs a particular driver build has to
    // call DrawingTest::start by its qualified name. The default size of 96 by 64 is the one the
    // clip rectangles of the screen tests are written for.
    void start(const Mode& m, uint16_t width = 96, uint16_t height = 64) {
        start_mode(m, width, height);
        gdi_module.palette.clear();
    }
    ModeClass mode_class() const { return driver->mode_class(); }
    Dib rle_dib(bool rle8, int32_t width, int32_t height, std::vector<uint8_t> stream, uint32_t clr_used = 0) {
        // The 1 by 1 DIB serves for its header and colour table; its size and pixel data are
        // replaced below by those of the stream. Width and height are not derived from the stream,
        // so a stream may deliberately overrun them.
        Dib d = random_dib(rle8 ? 8 : 4, 1, 1, clr_used);
        d.compression = rle8 ? card::RLE8_COMPRESSION : card::RLE4_COMPRESSION;
        d.width = width;
        d.height = height;
        d.data = std::move(stream);
        if (mode_class() == ModeClass::PALETTISED) use_palette_indices(d);
        return d;
    }
    // A memory bitmap after the decode against the reference: decoded pixels in their colour, others 0.
    std::string memory_difference(x86::FarPtr bm, const Dib& d, bool mono, int first_row) {
        // first_row is the bitmap row that takes the stream's first scan, so first_row + 1 rows
        // remain down to row 0.
        Pixels want = reference_decode(d.data, d.compression == card::RLE8_COMPRESSION, first_row + 1);
        auto b = gdi.bitmap(bm);
        unsigned bits = mono ? 1 : bpp;
        for (int y = 0; y < b.bmHeight; ++y) {
            auto scan = gdi.read_scan(bm, uint16_t(y));
            for (int x = 0; x < b.bmWidth; ++x) {
                // The stream runs bottom up. With first_row 4, y 4 looks up scan 0 and y 0 looks
                // up scan 4, while y 5 and beyond give negative scans, which are never in the map.
                auto it = want.find({x, first_row - y});
                // Pixels the stream doesn't touch are wanted as 0, so the bitmap must not have
                // been drawn on before the decode.
                uint32_t expect = it == want.end() ? 0 : expected_set(d, it->second, mono, mode_class());
                uint32_t got = card::test::get_pixel(scan, unsigned(x), bits);
                if (got != expect)
                    return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got) +
                           ", wanted " + std::to_string(expect);
            }
        }
        return "";
    }
    uint16_t set_rle(x86::FarPtr bm, const Dib& d, uint16_t start = 0) {
        // The second argument selects the direction: 0 decodes into the bitmap, and the encoder
        // tests pass 1. The scan count is the full DIB height even when start is above 0, which
        // leaves the driver to cut it.
        return driver->DEVICEBITMAPBITS(bm, 0, start, uint16_t(d.height), bits_of(d.data), info_of(d), {}, {});
    }
};

struct Stream {
    const char* name;
    bool rle8;
    std::vector<uint8_t> bytes;
};
// The first stream, traced: 5 at x 0 to 2, then 1, 2, 3 at x 3 to 5 and a padding byte. The delta
// (2, 1) moves to x 8 on scan 1 for two 7s, and an end of line leads to scan 2 with 9, 8, 7, 6, 5,
// padding and a 4 at x 5. The streams are shared by the memory and the screen tests, so they can't
// rely on one destination size.
const Stream STREAMS[] = {
    {"runs, a delta and odd absolute runs", true,
     {3, 5, 0, 3, 1, 2, 3, 0, 0, 2, 2, 1, 2, 7, 0, 0, 0, 5, 9, 8, 7, 6, 5, 0, 1, 4, 0, 1}},
    {"delta with dy 0 skips pixels on the row", true, {2, 9, 0, 2, 5, 0, 2, 8, 0, 1}},
    {"end of line on row 0 ends the decode", true, {2, 1, 0, 0, 2, 2, 0, 0, 2, 3, 0, 0, 2, 4, 0, 0, 9, 9, 0, 1}},
    {"runs and deltas past the bitmap are cut", true, {200, 7, 0, 0, 0, 2, 250, 1, 3, 3, 0, 2, 1, 250, 4, 4, 0, 1}},
    {"no end of line or of bitmap", true, {255, 1, 255, 2, 255, 3, 255, 4, 255, 5, 255, 6}},
    {"RLE4 runs of odd length continue in the next nibble", false, {3, 0x12, 1, 0x30, 2, 0x45, 0, 0, 5, 0x67, 0, 1}},
    {"RLE4 absolute runs of 3 to 7 pixels", false,
     {0, 3, 0x12, 0x30, 0, 4, 0x45, 0x67, 0, 5, 0x89, 0xAB, 0xC0, 0, 0, 0, 0, 6, 0x12, 0x34, 0x56, 0, 0, 7, 0x9A,
      0xBC, 0xDE, 0xF0, 1, 0x11, 0, 1}},
};

TEST_F(RleTest, DecodesIntoMemoryBitmapsPixelByPixel) {
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        for (bool mono : {true, false}) {
            std::vector<Stream> streams(std::begin(STREAMS), std::end(STREAMS));
            for (int i = 0; i < 6; ++i) {
                bool rle8 = i % 2;
                streams.push_back({"random stream", rle8, random_stream(rng, rle8, 6)});
            }
            for (const Stream& s : streams) {
                SCOPED_TRACE(std::string(m.name) + (mono ? " mono: " : " colour: ") + s.name);
                // The 4-bit DIBs are made with a clr_used of 13, so the indices 13 to 15 that the
                // streams contain lie past that count.
                Dib d = rle_dib(s.rle8, 40, 6, s.bytes, s.rle8 ? 0 : 13);
                x86::FarPtr bm = gdi.create_bitmap(40, 8, uint8_t(mono ? 1 : bpp));
                // Six scans from start 1 leave five, so the stream's first row lands on bitmap row
                // 6 - 1 - 1 = 4. Rows 5 to 7 of the 8-row bitmap must stay untouched.
                EXPECT_EQ(set_rle(bm, d, 1), 5);
                EXPECT_EQ(memory_difference(bm, d, mono, 4), "");
            }
        }
    }
}

TEST_F(RleTest, DecodeReadsNoFurtherThanBiSizeImage) {
    start(DRAWING_MODES[1]);
    Dib d = rle_dib(true, 8, 2, {3, 1, 0, 0, 3, 2, 0, 1});
    x86::FarPtr bm = gdi.create_bitmap(8, 2, 8);
    x86::FarPtr info = info_of(d);
    // Offset 0x14 of the header is biSizeImage. A value of 2 covers just the first run, {3, 1},
    // although the rest of the stream follows it in memory.
    mem().write32(info + 0x14, 2);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 2, bits_of(d.data), info, {}, {}), 2);
    // Cuts the reference's stream to the same two bytes, so both decoders see the same input. The
    // second run would have landed on bitmap row 0, which is checked to be all zero.
    d.data.resize(2);
    EXPECT_EQ(memory_difference(bm, d, false, 1), "");
    EXPECT_EQ(gdi.read_scan(bm, 0), std::vector<uint8_t>(8, 0));
}

TEST_F(RleTest, StreamRunningOffTheEndOfItsMemoryStops) {
    start(DRAWING_MODES[1]);
    std::vector<uint8_t> s;
    // A delta of (0, 0) moves neither x nor the row, and the stream has no end of bitmap. Nothing
    // in the 400 bytes can therefore finish the decode.
    for (int i = 0; i < 100; ++i) s.insert(s.end(), {0, 2, 0, 0});
    Dib d = rle_dib(true, 8, 2, s);
    x86::FarPtr info = info_of(d);
    // With biSizeImage 0 the header gives no length to stop at, so the limit has to come from the
    // memory block that holds the stream.
    mem().write32(info + 0x14, 0);
    uint16_t handle = kernel.GlobalAlloc(0, uint32_t(s.size()));
    mem().write_bytes({handle, 0}, s);
    x86::FarPtr bm = gdi.create_bitmap(8, 2, 8);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 2, {handle, 0}, info, {}, {}), 2);
}

class RleScreenTest : public RleTest {
protected:
    // Pixels are stored row by row, which is why expect_screen indexes the snapshot with y * w +
    // x.
    std::vector<uint32_t> screen_pixels() {
        std::vector<uint32_t> v;
        for (int y = 0; y < host.screen().height(); ++y)
            for (int x = 0; x < host.screen().width(); ++x) v.push_back(host.screen().pixel(x, y));
        return v;
    }
    void expect_screen(const Dib& d, int x0, int y0, uint16_t start, uint16_t scans, card::DibRect clip,
                       const std::vector<uint32_t>& before) {
        // The stream's first row is the lowest one on the screen. For y0 3, height 8 and start 0
        // it is row 10, and eight scans cover rows 3 to 10.
        const int first_row = y0 + d.height - start - 1;
        Pixels want = reference_decode(d.data, d.compression == card::RLE8_COMPRESSION, first_row + 1);
        // Limits the clip to the area the call addresses: the full DIB width and `scans` rows
        // ending at first_row. Right and bottom are exclusive, hence the + 1.
        clip.intersect({x0, first_row + 1 - scans, x0 + d.width, first_row + 1});
        const int w = host.screen().width();
        for (int y = 0; y < host.screen().height(); ++y)
            for (int x = 0; x < w; ++x) {
                auto it = want.find({x - x0, first_row - y});
                bool inside = it != want.end() && x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom;
                // A pixel that is skipped, clipped or outside the DIB must keep its earlier value.
                // The snapshot is therefore taken just before the call; the screen isn't cleared
                // between cases.
                uint32_t expect = inside ? expected_set(d, it->second, false, mode_class()) : before[size_t(y * w + x)];
                ASSERT_EQ(host.screen().pixel(x, y), expect) << "screen pixel " << x << "," << y;
            }
    }
};

TEST_F(RleScreenTest, ShowsTheDecodedPixelsInsideTheClipOnly) {
    struct Place {
        int16_t x, y;
        card::DibRect clip;
    };
    // The places cover a DIB that fits, one cut by the left edge, a clip inside the DIB, one
    // running over the right and bottom edges (60 + 40 > 96 and 58 + 8 > 64), and a clip one pixel
    // wide.
    const Place places[] = {{0, 0, {0, 0, 96, 64}}, {-13, 5, {0, 0, 96, 64}}, {7, 3, {9, 4, 30, 8}},
                            {60, 58, {0, 0, 96, 64}}, {3, 1, {5, 0, 6, 64}}};
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        std::vector<Stream> streams(std::begin(STREAMS), std::end(STREAMS));
        for (int i = 0; i < 4; ++i) streams.push_back({"random stream", bool(i % 2), random_stream(rng, i % 2, 8)});
        for (const Stream& s : streams)
            for (const Place& p : places) {
                SCOPED_TRACE(std::string(m.name) + ": " + s.name + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
                Dib d = rle_dib(s.rle8, 40, 8, s.bytes);
                // Both the snapshot and the emptied packet list must come right before the call,
                // or pixels and packets of the previous place would be counted in this one.
                auto before = screen_pixels();
                host.clear_packets();
                EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), p.x, p.y, 0, 8,
                                                    rect(int16_t(p.clip.left), int16_t(p.clip.top),
                                                         int16_t(p.clip.right), int16_t(p.clip.bottom)),
                                                    {}, bits_of(d.data), info_of(d), {}),
                          8);
                expect_screen(d, p.x, p.y, 0, 8, p.clip, before);
                auto cmds = commands();
                // Begin and end are expected even when the clip leaves no rows to send. The check
                // also guards front() and back() against an empty list.
                ASSERT_GE(cmds.size(), 2u);
                EXPECT_EQ(cmds.front(), card::HOSTCMD_DIB_BEGIN);
                EXPECT_EQ(cmds.back(), card::HOSTCMD_DIB_END);
                for (const auto* r : packets_of(card::HOSTCMD_DIB_ROWS)) {
                    // Bytes 2 and 3 of a rows header hold the screen row, low byte first.
                    int y = r->header[2] | r->header[3] << 8;
                    EXPECT_TRUE(y >= p.clip.top && y < p.clip.bottom) << "row " << y << " outside the clip was sent";
                }
            }
    }
}

TEST_F(RleScreenTest, PacketsAsTheHostReadsThem) {
    start(DRAWING_MODES[1]);  // 8 bpp: four pixels a dword
    // Row 0: 3 pixels from x 5, then a delta of 4 on the same row: two segments. Row 1: one run of 2.
    Dib d = rle_dib(true, 40, 2, {3, 7, 0, 2, 4, 0, 2, 9, 0, 0, 2, 4, 0, 1});
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 5, 10, 0, 2, {}, {}, bits_of(d.data), info_of(d), {}), 2);
    auto cmds = commands();
    ASSERT_EQ(cmds, (std::vector<uint8_t>{card::HOSTCMD_DIB_BEGIN, card::HOSTCMD_DIB_ROWS, card::HOSTCMD_DIB_ROWS,
                                          card::HOSTCMD_DIB_ROWS, card::HOSTCMD_DIB_END}));
    const auto& p = host.packets();
    // The begin packet carries left, top, right and bottom of the whole DIB: 5 + 40 = 45 and 10 +
    // 2 = 12.
    EXPECT_EQ(p[0].header, le_words({5, 10, 45, 12}));
    // A rows header starts with x, y and the pixel count. The lower row 11 comes first as the
    // stream is bottom up, and its second segment starts at 5 + 3 + 4 = 12.
    EXPECT_EQ(std::vector<uint8_t>(p[1].header.begin(), p[1].header.begin() + 6), le_words({5, 11, 3}));
    EXPECT_EQ(std::vector<uint8_t>(p[2].header.begin(), p[2].header.begin() + 6), le_words({12, 11, 2}));
    EXPECT_EQ(std::vector<uint8_t>(p[3].header.begin(), p[3].header.begin() + 6), le_words({5, 10, 2}));
    // The data begins at the dword holding x: pixel 12 is byte 0 of the dword at 12, pixel 5 byte 1 of 4.
    uint8_t nine = uint8_t(expected_set(d, 9, false, mode_class())), seven = uint8_t(expected_set(d, 7, false, mode_class()));
    // The data length is x % 4 plus the count: 0 + 2 = 2 bytes here, and 1 + 3 = 4 for the segment
    // at x 5, whose leading byte is filler and is not compared.
    EXPECT_EQ(p[2].data.size(), 2u);
    EXPECT_EQ(p[2].data[0], nine);
    EXPECT_EQ(p[1].data.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(p[1].data.begin() + 1, p[1].data.end()), (std::vector<uint8_t>(3, seven)));
    EXPECT_EQ(host.screen().pixel(8, 11), 0u);  // skipped by the delta
    EXPECT_EQ(host.screen().pixel(12, 11), nine);
}

TEST_F(RleScreenTest, RefusedCompressionSendsNothing) {
    start(DRAWING_MODES[1]);
    Dib d = rle_dib(true, 8, 2, {2, 1, 0, 1});
    d.compression = 3;
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 2, {}, {}, bits_of(d.data), info_of(d), {}), 0);
    EXPECT_TRUE(host.packets().empty());
    d.compression = card::RLE8_COMPRESSION;
    // A negative height, meaning a top-down DIB, is refused together with RLE even though the
    // compression itself is accepted.
    d.height = -2;
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 2, {}, {}, bits_of(d.data), info_of(d), {}), 0);
    EXPECT_TRUE(host.packets().empty());
    // The refusals must also leave the link free, or later drawing would find it still marked
    // busy.
    EXPECT_EQ(driver->link().link_busy.load(), 0);
}

// The clip passed is two pixels wide, yet on this build the begin packet spans all eight and pixel
// 7 is drawn.
TEST_F(RleScreenTest, BuildsBefore216ClipToTheScreenOnly) {
    // The host's size, depth and version have to be set before the driver starts and reads them.
    host.info.width = 96;
    host.info.height = 64;
    host.info.bpp = 8;
    host.info.version = 0x020D;
    ASSERT_EQ(DrawingTest::start(card::Build::V2_01), 1);
    host.clear_packets();
    Dib d = rle_dib(true, 8, 1, {8, 3, 0, 1});
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 1, rect(0, 0, 2, 1), {}, bits_of(d.data), info_of(d), {}), 1);
    EXPECT_EQ(host.packets()[0].header, le_words({0, 0, 8, 1}));
    EXPECT_EQ(host.screen().pixel(7, 0), expected_set(d, 3, false, mode_class()));
}

// The encoder.
class RleEncodeTest : public RleTest {
protected:
    // Encodes row 0 of a one-row bitmap holding `values` and returns the stream.
    std::vector<uint8_t> encode(const std::vector<uint8_t>& values, bool rle8) {
        x86::FarPtr bm = gdi.create_bitmap(uint16_t(values.size()), 1, 8);
        gdi.write_scan(bm, 0, values);
        Dib d = rle_dib(rle8, int32_t(values.size()), 1, {});
        x86::FarPtr info = info_of(d);
        // With a null output the encoder writes no stream and just stores the size it needs in
        // biSizeImage.
        EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 1, {}, info, {}, {}), 1);
        uint32_t size = dword_at(info + 0x14);
        // Sixteen guard bytes of 0xEE follow the counted size. They must survive the second call,
        // which shows that the encoder stops exactly where it said it would.
        x86::FarPtr out = bits_of(std::vector<uint8_t>(size + 16, 0xEE));
        EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 1, out, info, {}, {}), 1);
        EXPECT_EQ(dword_at(info + 0x14), size);
        auto bytes = read_huge(out, size + 16);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + size, bytes.end()), std::vector<uint8_t>(16, 0xEE));
        bytes.resize(size);
        return bytes;
    }
};

// Counts are a single byte, so 300 equal pixels split into runs of 255 and 45. Literals of one or
// two values can't be absolute runs, because counts 1 and 2 after a zero byte are escapes; they
// are written as runs of one.
TEST_F(RleEncodeTest, GroupsRunsAndLiteralsByteForByte) {
    start(DRAWING_MODES[1]);  // 8 bpp fixed palette: RLE8 takes the pixels as they are
    std::vector<uint8_t> same(300, 0x42), distinct(300);
    // Odd positions hold 9 and even ones 200 to 206, so no two neighbours are equal and no run can
    // form.
    for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i % 2 ? 9 : 200 + i % 7);
    EXPECT_EQ(encode(same, true), (std::vector<uint8_t>{255, 0x42, 45, 0x42, 0, 1}));
    std::vector<uint8_t> want{0, 255};
    want.insert(want.end(), distinct.begin(), distinct.begin() + 255);
    // The first 0 pads the 255 literal bytes to an even length, and {0, 45} opens the next
    // absolute run. The same holds below: one padding byte for the 45, then the end of bitmap {0,
    // 1}.
    want.insert(want.end(), {0, 0, 45});
    want.insert(want.end(), distinct.begin() + 255, distinct.end());
    want.insert(want.end(), {0, 0, 1});
    EXPECT_EQ(encode(distinct, true), want);
    // A literal prefix before a run; literals of one and two values; a run of two.
    EXPECT_EQ(encode({1, 2, 3, 3, 3, 4, 5, 5, 6, 7, 8, 9}, true),
              (std::vector<uint8_t>{1, 1, 1, 2, 3, 3, 1, 4, 2, 5, 0, 4, 6, 7, 8, 9, 0, 1}));
}

TEST_F(RleEncodeTest, FourBitLiteralsOfOneOrTwoValuesAreRunsAndLongerOnesFillWholeWords) {
    start(DRAWING_MODES[0]);  // 4 bpp: the pixels are the values
    auto pixels = [](std::vector<uint8_t> v) {
        std::vector<uint8_t> row((v.size() + 1) / 2);
        // Bitmap pixels are packed here with the first one in the low nibble, so {1, 2} becomes
        // 0x21. The RLE4 stream has the first pixel in the high nibble and shows the same pair as
        // 0x12.
        for (size_t i = 0; i < v.size(); ++i) row[i / 2] = uint8_t(row[i / 2] | v[i] << (i % 2 ? 4 : 0));
        return row;
    };
    auto encode4 = [&](std::vector<uint8_t> v) {
        x86::FarPtr bm = gdi.create_bitmap(uint16_t(v.size()), 1, 4);
        gdi.write_scan(bm, 0, pixels(v));
        Dib d = rle_dib(false, int32_t(v.size()), 1, {});
        x86::FarPtr info = info_of(d), out = bits_of(std::vector<uint8_t>(64));
        EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 1, out, info, {}, {}), 1);
        // Offset 0x20 is biClrUsed, which the encoder is expected to leave at 16 for a 4-bit DIB.
        EXPECT_EQ(dword_at(info + 0x20), 16u);
        return mem().read_bytes(out, dword_at(info + 0x14));
    };
    EXPECT_EQ(encode4({1, 2, 2, 2}), (std::vector<uint8_t>{1, 0x10, 3, 0x22, 0, 1}));
    // An RLE4 run alternates two nibbles, so two different literals fit in one run: {2, 0x12}
    // gives 1, 2.
    EXPECT_EQ(encode4({1, 2, 3, 3}), (std::vector<uint8_t>{2, 0x12, 2, 0x33, 0, 1}));
    auto five = encode4({1, 2, 3, 4, 5});
    // Five values take 3 data bytes, with the fifth in a high nibble. Just the first five bytes
    // are compared, which leaves the padding byte's value open.
    EXPECT_EQ(std::vector<uint8_t>(five.begin(), five.begin() + 5), (std::vector<uint8_t>{0, 5, 0x12, 0x34, 0x50}));
    EXPECT_EQ(five.size(), 2u + 4u + 2u);
    EXPECT_EQ(encode4({1, 2, 3, 4, 5, 6, 7, 8}).size(), 2u + 4u + 2u);
    // Nine values need 5 data bytes, padded to 6. With the 2-byte header and the end of bitmap
    // that makes 10.
    EXPECT_EQ(encode4({1, 2, 3, 4, 5, 6, 7, 8, 9}).size(), 2u + 6u + 2u + 0u);
}

TEST_F(RleEncodeTest, CountedSizeEqualsTheBytesWrittenAndTheStreamDecodesBack) {
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        for (bool mono : {true, false})
            for (bool rle8 : {true, false}) {
                SCOPED_TRACE(std::string(m.name) + (mono ? " mono" : " colour") + (rle8 ? " RLE8" : " RLE4"));
                const unsigned bits = mono ? 1 : bpp;
                // Rows with runs, literals and single pixels.
                x86::FarPtr bm = gdi.create_bitmap(300, 5, uint8_t(bits));
                for (uint16_t y = 0; y < 5; ++y) {
                    auto scan = gdi.read_scan(bm, y);
                    uint32_t v = 0;
                    for (unsigned x = 0; x < 300; ++x) {
                        // A new value is drawn for about one pixel in four and otherwise the last
                        // one repeats, which mixes runs with short literals.
                        if (rng() % 4 == 0) v = uint32_t(rng());
                        card::test::set_pixel(scan, x, bits, v & (bits == 32 ? 0xFFFFFF : (1ull << bits) - 1));
                    }
                    gdi.write_scan(bm, y, scan);
                }
                std::vector<uint8_t> translate(256);
                // The table maps each index to itself, so it leaves the pixel values unchanged and
                // the round trip can be compared directly.
                for (unsigned i = 0; i < 256; ++i) translate[i] = uint8_t(i);
                x86::FarPtr lp_translate = block(256);
                mem().write_bytes(lp_translate, translate);
                Dib d = rle_dib(rle8, 300, 5, {});
                x86::FarPtr info = info_of(d);
                EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 5, {}, info, {}, lp_translate), 5);
                const uint32_t counted = dword_at(info + 0x14);
                // The buffer is exactly as large as the counted size, with no slack, and the
                // second call must report that size again.
                x86::FarPtr out = bits_of(std::vector<uint8_t>(counted));
                EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 5, out, info, {}, lp_translate), 5);
                EXPECT_EQ(dword_at(info + 0x14), counted);
                // Decoded into a fresh bitmap, the lossless cases give the pixels back.
                const bool lossless = mono || (rle8 ? bpp == 8 : bpp == 4);
                if (!lossless) continue;
                if (mode_class() == ModeClass::PALETTISED) {
                    std::vector<uint8_t> indices(512);
                    // In palettised modes the table after the 40-byte header is overwritten with
                    // 16-bit palette indices, low byte first. Entry i is i, so the decode puts
                    // back the values the encoder read.
                    for (unsigned i = 0; i < 256; ++i) indices[2 * i] = uint8_t(i);
                    mem().write_bytes(info + 40, indices);
                }
                x86::FarPtr back = gdi.create_bitmap(300, 5, uint8_t(bits));
                EXPECT_EQ(driver->DEVICEBITMAPBITS(back, 0, 0, 5, out, info, {}, {}), 5);
                for (uint16_t y = 0; y < 5; ++y) ASSERT_EQ(gdi.read_scan(back, y), gdi.read_scan(bm, y)) << "row " << y;
            }
    }
}

TEST_F(RleEncodeTest, StartsNoLowerThanTheBitmapAndRefusesWhatItCannotEncode) {
    start(DRAWING_MODES[1]);
    x86::FarPtr bm = random_bitmap(16, 8, 8);
    Dib d = rle_dib(true, 16, 20, {});
    x86::FarPtr info = info_of(d);
    // Eight rows: seven ends of line and an end of bitmap.
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 20, {}, info, {}, {}), 8);
    x86::FarPtr out = bits_of(std::vector<uint8_t>(dword_at(info + 0x14)));
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 20, out, info, {}, {}), 8);
    d.compression = 3;
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 8, out, info_of(d), {}, {}), 0);
    d.compression = card::RLE8_COMPRESSION;
    // Encoding reads from memory bitmaps; the screen as the source gives 0. So does a start scan
    // of 20 below, which lies past the bitmap's eight rows.
    EXPECT_EQ(driver->DEVICEBITMAPBITS(screen(), 1, 0, 8, out, info_of(d), {}, {}), 0);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 20, 8, out, info_of(d), {}, {}), 0);
}

} // namespace
} // namespace cardtest
