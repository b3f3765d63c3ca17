/*
 * Draws DIBs on the emulated VGA through DIBSCREENBLT and compares the result pixel by pixel with
 * values worked out apart from the driver. A typical test paints the screen in colour 6, builds
 * the header, bits and clip in emulated memory, makes the call, then reads the planes back, so a
 * pixel that should be untouched must still be 6. Further tests watch the cursor traffic, turn
 * screen pixels into an RLE stream and back, and call the entries by ordinal with stack arguments.
 * Several end by checking that the VGA registers are back in their resting state.
 */
#include "display/planar/vga_state.h"
#include "tests/display/planar/dib_fixture.h"
#include "platform/win16/pascal.h"
#include "tests/display/planar/link_log.h"

#include <random>

namespace {

using namespace planartest;
using Bytes = std::vector<uint8_t>;

class DibScreen : public DibPc {
protected:
    // The right and bottom edges are exclusive, as the tests use them: whole_screen passes 800 and
    // 600 for a last pixel at (799, 599).
    x86::FarPtr rect(int16_t l, int16_t t, int16_t r, int16_t b) {
        x86::FarPtr p = block(8);
        mem().write(p, planar::VgaRect{l, t, r, b});
        return p;
    }
    x86::FarPtr whole_screen() { return rect(0, 0, 800, 600); }
    // Every screen pixel set to 6, to see what a call leaves alone.
    void paint_screen() {
        // 60000 bytes are 600 lines of 100 bytes. Colour 6 is binary 0110, so planes 1 and 2 are
        // filled with FFh and planes 0 and 3 with zero.
        for (unsigned p = 0; p < 4; ++p) std::fill(vga.plane(p).begin(), vga.plane(p).begin() + 60000, (6 >> p & 1) ? 0xFF : 0);
    }
    // The registers a screen entry leaves: the driver's resting state.
    void expect_resting_vga() {
        EXPECT_EQ(vga.gc(hw::Vga::GC_MODE), 0);
        EXPECT_EQ(reserved(planar::RSV_MODE_SHADOW), (std::array<uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(vga.gc(hw::Vga::GC_BIT_MASK), 0xFF);
        EXPECT_EQ(vga.gc(hw::Vga::GC_DATA_ROTATE), 0);
        EXPECT_EQ(vga.gc(hw::Vga::GC_ENABLE_SET_RESET), 0);
        EXPECT_EQ(vga.seq(hw::Vga::SEQ_MAP_MASK), 0x0F);
        // The index register counts as state too: bit mask must be the selected register, not just
        // hold FFh.
        EXPECT_EQ(vga.gc_index(), hw::Vga::GC_BIT_MASK);
    }
};

// The generator is passed in by reference, so successive calls give different bytes while a fixed
// seed keeps a failing run repeatable.
Bytes random_bits(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t(rng());
    return b;
}

// Each format drawn at an unaligned place, clipped on every side: each visible pixel is the DIB's colour,
// everything else keeps what it was; the 1-bit and 4-bit sources start inside their first byte.
TEST_F(DibScreen, DrawsEveryFormatPixelByPixelInsideTheClip) {
    std::mt19937 rng(9);
    for (uint16_t bits : {1, 4, 8, 24})
        for (int16_t cut : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << bits << " bpp, cut " << cut);
            paint_screen();
            // An odd width leaves padding in the rows of each format: 21 pixels take 4 bytes at 1
            // bit, 12 at 4 bits, 24 at 8 bits and 64 at 24 bits.
            const int width = 21, height = 7;
            Bytes dib = random_bits(rng, size_t((bits * width + 31) / 32 * 4) * height);
            // The colour table has only 16 entries, so 8-bit values are kept within 0 to 15.
            if (bits == 8)
                for (uint8_t& v : dib) v &= 0x0F;
            // Pixels are replaced with exact table colours, because dib_index gives FFh for any
            // other colour. The 64 is the row size: 63 bytes of pixels and one of padding, which
            // stays random.
            if (bits == 24)
                for (size_t y = 0; y < height; ++y)
                    for (size_t i = y * 64; i < y * 64 + 3 * width; i += 3) {
                        const planar::Rgb& c = planar::COLOUR_TABLE[rng() % 16];
                        dib[i] = c.b, dib[i + 1] = c.g, dib[i + 2] = c.r;
                    }
            // Column 37 is bit 5 of its screen byte, so source and destination bytes do not line
            // up.
            const int16_t x0 = 37, y0 = 50;
            x86::FarPtr clip = rect(int16_t(x0 + cut), int16_t(y0 + cut), int16_t(x0 + width - cut), int16_t(y0 + height - cut));
            std::vector<win16::RGBQUAD> colours = default_colours();
            // Two non-adjacent colours make a 1-bit DIB show whether its own table is used: bit 0
            // must become 4 and bit 1 must become 14.
            if (bits == 1) colours = {colours[4], colours[14]};
            ASSERT_EQ(driver->DIBSCREENBLT(screen(), x0, y0, 0, height, clip, {}, put(dib), info(width, height, bits, colours), {}), 1);
            // The loops go one pixel beyond the rectangle on each side, so drawing outside it is
            // noticed even when cut is 0.
            for (int y = y0 - 1; y <= y0 + height; ++y)
                for (int x = x0 - 1; x <= x0 + width; ++x) {
                    const bool inside = x >= x0 + cut && x < x0 + width - cut && y >= y0 + cut && y < y0 + height - cut;
                    uint8_t want = 6;
                    if (inside) {
                        // DIB rows count from the bottom: with y0 = 50 and height 7, screen row 56
                        // is DIB row 0 and screen row 50 is DIB row 6.
                        want = dib_index(dib, bits, width, x - x0, y0 + height - 1 - y);
                        if (bits == 1) want = want ? 14 : 4;
                    }
                    ASSERT_EQ(screen_pixel(x, y), want) << x << "," << y;
                }
            expect_resting_vga();
        }
}

// 24-bit pixels are matched one by one: the same colour always gives the same index.
TEST_F(DibScreen, TwentyFourBitPixelsAreMatched) {
    // Five pixels of three bytes, blue first, plus one byte that pads the row to 16. Pixels 0 and
    // 2 are equal with another colour between them, and 1, 1, 1 is no table colour but must still
    // come out as 0.
    const Bytes dib{10, 30, 200, 100, 100, 100, 10, 30, 200, 1, 1, 1, 0, 0, 0, 0};
    ASSERT_EQ(driver->DIBSCREENBLT(screen(), 0, 0, 0, 1, whole_screen(), {}, put(dib), info(5, 1, 24), {}), 1);
    for (auto [x, index] : {std::pair{0, 9}, {1, 7}, {2, 9}, {3, 0}, {4, 0}}) EXPECT_EQ(screen_pixel(x, 0), index) << x;
}

// A band of scans lands in its place in the DIB's rectangle: scans iScan up to iScan + cScans - 1.
TEST_F(DibScreen, ABandOfScansLandsInItsRows) {
    paint_screen();
    const Bytes band{0x11, 0x11, 0, 0, 0x22, 0x22, 0, 0};  // scans 2 and 3 of a 4x6 DIB
    // The y argument is the top of the whole 6-row DIB, not of the band. Scan s lands on row 10 +
    // 6 - 1 - s, so scan 2 goes to row 13 and scan 3 to row 12.
    ASSERT_EQ(driver->DIBSCREENBLT(screen(), 8, 10, 2, 2, whole_screen(), {}, put(band), info(4, 6, 4, default_colours()), {}), 1);
    for (int y = 9; y <= 16; ++y)
        EXPECT_EQ(screen_pixel(8, y), y == 13 ? 1 : y == 12 ? 2 : 6) << y;
}

TEST_F(DibScreen, RefusalsDrawNothing) {
    // 16 bytes are exactly four 4-byte rows of 8 pixels at 4 bits. put ends the selector's limit
    // there, so the case with five scans asks for 20 bytes and runs past it.
    const Bytes dib(4 * 4, 0xFF);
    struct Case {
        const char* what;
        bool memory_destination = false, null_bits = false, disabled = false;
        uint16_t planes = 1, bit_count = 4, scans = 4;
        planar::VgaRect clip{0, 0, 800, 600};
    };
    // Each case changes one thing from the defaults in Case, which describe a call that could
    // draw.
    const Case cases[] = {
        {"screen disabled", false, false, true},
        {"no bits", false, true},
        {"memory bitmap", true},
        {"2 planes", false, false, false, 2},
        {"16 bits", false, false, false, 1, 16},
        {"clipped away", false, false, false, 1, 4, 4, {100, 0, 800, 600}},
        {"more scans than the bits hold", false, false, false, 1, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        paint_screen();
        if (c.disabled) vmm.broadcast(0x4001);
        x86::FarPtr in = info(8, c.scans, c.bit_count, default_colours());
        // Offset 0Ch is biPlanes, which info always sets to 1, so the case's value is written over
        // it afterwards.
        mem().write16(in + 0x0C, c.planes);
        x86::FarPtr dest = c.memory_destination ? gdi.create_plane_bitmap(8, 4) : screen();
        x86::FarPtr clip = rect(c.clip.left, c.clip.top, c.clip.right, c.clip.bottom);
        EXPECT_EQ(driver->DIBSCREENBLT(dest, 0, 0, 0, c.scans, clip, {}, c.null_bits ? x86::FarPtr{} : put(dib), in, {}), 0);
        // Row 0 lies inside the destination rectangle of each case, and the bits are all ones, so
        // a DIB drawn there would not leave 6.
        for (int x = 0; x < 8; ++x) EXPECT_EQ(screen_pixel(x, 0), 6) << x;
        // Undo the 4001h broadcast, or the following cases would be refused for the disabled
        // screen and not for their own reason.
        if (c.disabled) vmm.broadcast(0x4002);
    }
}

// The cursor is off while the DIB is drawn under it and comes back after; away from it, nothing is sent.
TEST_F(DibScreen, TheCursorIsExcludedWhileDrawing) {
    std::vector<uint8_t> masks(4 * 32, 0);
    driver->SETCURSOR(gdi.create_cursor_shape(0, 0, 32, 32, masks, masks));
    driver->MOVECURSOR(100, 100);
    LinkLog log(machine.ports());
    const Bytes dib(4 * 4, 0x12);
    ASSERT_EQ(driver->DIBSCREENBLT(screen(), 90, 98, 0, 4, whole_screen(), {}, put(dib), info(8, 4, 4, default_colours()), {}), 1);
    EXPECT_EQ(log.take(), cat({cursor_hide(), cursor_move(100, 100)}));
    ASSERT_EQ(driver->DIBSCREENBLT(screen(), 0, 0, 0, 4, whole_screen(), {}, put(dib), info(8, 4, 4, default_colours()), {}), 1);
    EXPECT_TRUE(log.take().empty());
    // The RLE path needs the same exclusion. The stream is a run of four pixels of colour 9
    // followed by the end-of-bitmap mark.
    ASSERT_EQ(driver->DIBSCREENBLT(screen(), 90, 98, 0, 4, whole_screen(), {}, put({4, 9, 0, 1}),
                                   info(8, 4, 8, default_colours(), win16::BI_RLE8), {}),
              1);
    EXPECT_EQ(log.take(), cat({cursor_hide(), cursor_move(100, 100)}));
}

// RLE DIBs go to the RLE transfer: decoded onto the screen inside the clip, and refused while the screen is
// in the background.
TEST_F(DibScreen, RleDibsAreDecodedOntoTheScreen) {
    paint_screen();
    x86::FarPtr in = info(8, 2, 4, default_colours(), win16::BI_RLE4);
    // The bottom row is a run of 8 pixels alternating 1 and 2, then end of line. The top row is a
    // literal group of four pixels, 3, 4, 5, 6, then end of bitmap.
    x86::FarPtr bits = put({8, 0x12, 0, 0, 0, 4, 0x34, 0x56, 0, 1});
    ASSERT_EQ(driver->DIBSCREENBLT(screen(), 20, 30, 0, 2, rect(21, 0, 800, 600), {}, bits, in, {}), 1);
    // The clip starts at column 21, so the first pixel of both rows stays 6. The top row's stream
    // stops after four pixels, and the columns beyond keep the background.
    const std::vector<int> bottom{6, 2, 1, 2, 1, 2, 1, 2, 6}, top{6, 4, 5, 6, 6, 6};
    for (int x = 0; x < 9; ++x) EXPECT_EQ(screen_pixel(20 + x, 31), bottom[size_t(x)]) << x;
    for (int x = 0; x < 6; ++x) EXPECT_EQ(screen_pixel(20 + x, 30), top[size_t(x)]) << x;
    expect_resting_vga();
    vmm.broadcast(0x4001);
    EXPECT_EQ(driver->DIBSCREENBLT(screen(), 0, 0, 0, 2, whole_screen(), {}, bits, in, {}), 0);
}

// The screen encodes like a bitmap: its planes read through the read map, the stream decodes to its pixels.
TEST_F(DibScreen, TheScreenEncodesToRle) {
    std::mt19937 rng(2);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 30; ++x) {
            const uint8_t v = uint8_t(x < 10 ? 3 : rng() % 16);
            for (unsigned p = 0; p < 4; ++p) {
                // The planes are written directly, 100 bytes a line and shifted by 5 pixels, so
                // that the encoder has to read from inside a byte.
                uint8_t& b = vga.plane(p)[size_t(y * 100 + (x + 5) / 8)];
                const uint8_t bit = uint8_t(0x80 >> ((x + 5) % 8));
                b = (v >> p & 1) ? uint8_t(b | bit) : uint8_t(b & ~bit);
            }
        }
    x86::FarPtr in = info(30, 3, 8, {}, win16::BI_RLE8);
    x86::FarPtr bits = block(400);
    ASSERT_EQ(driver->vga_rle_transfer(screen(), 5, 0, 30, 3, 0, 3, 1, {0, 0, 800, 600}, {}, in, bits), 1);
    // info left biSizeImage at zero; the encoder stores the stream's length there, and the test
    // relies on it to know how much to read.
    const Bytes stream = mem().read_bytes(bits, header(in).biSizeImage);
    // The stream begins with the bottom row, whose first ten pixels are 3. The fixed seed matters
    // here, since a random 3 at column 10 could lengthen the run.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 2), (Bytes{10, 3}));
    x86::FarPtr again = gdi.create_plane_bitmap(30, 3);
    // A decoded RLE stream returns 1, whereas the uncompressed set in the stack test returns its
    // scan count, 2.
    ASSERT_EQ(driver->DEVICEBITMAPBITS(again, 0, 0, 3, bits, in, {}, {}), 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(pixel(again, x, y), screen_pixel(x + 5, y)) << x << "," << y;
    expect_resting_vga();
}

} // namespace

namespace {

// GDI reaches the three entries by ordinal with their arguments on the stack: a DIB set into a bitmap, the
// bitmap encoded through the RLE entry, and the stream drawn with DIBSCREENBLT.
TEST_F(DibScreen, TheEntriesTakeTheirArgumentsFromTheStack) {
    using A = win16::PascalArg;
    const uint16_t stack = kernel.GlobalAlloc(0, 0x1000);
    auto call = [&](uint16_t ordinal, std::initializer_list<A> args) {
        return win16::pascal_call(machine, kernel.GetProcAddress(driver->module(), ordinal), stack, 0x0F00, args);
    };
    // Looking an entry up by name and by ordinal must give the same address.
    EXPECT_EQ(kernel.GetProcAddress(driver->module(), "DEVICEBITMAPBITS"), kernel.GetProcAddress(driver->module(), 19));
    EXPECT_EQ(kernel.GetProcAddress(driver->module(), "DIBSCREENBLT"), kernel.GetProcAddress(driver->module(), 21));
    x86::FarPtr bm = gdi.create_plane_bitmap(8, 2);
    ASSERT_EQ(call(19, {A::p(bm), A::w(0), A::w(0), A::w(2), A::p(put({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0})),
                        A::p(info(8, 2, 4, default_colours())), A::p({}), A::p({})}),
              2u);
    // The first nibble of the bits belongs to the bottom-left pixel and the last nibble to the
    // top-right one.
    EXPECT_EQ(pixel(bm, 0, 1), 1);
    EXPECT_EQ(pixel(bm, 7, 0), 0);
    x86::FarPtr rle = info(8, 2, 4, {}, win16::BI_RLE4);
    x86::FarPtr bits = block(64);
    ASSERT_EQ(call(planar::PlanarDriver::ORD_RLE_TRANSFER, {A::p(bm), A::w(0), A::w(0), A::w(8), A::w(2), A::w(0),
                                                            A::w(2), A::w(1), A::p(rect(0, 0, 8, 2)), A::p({}),
                                                            A::p(rle), A::p(bits)}),
              1u);
    paint_screen();
    // x is -1 passed as a 16-bit word, so bitmap column 0 falls off the left edge and column x
    // shows at screen column x - 1. Screen column 7 lies past the bitmap and keeps 6.
    ASSERT_EQ(call(21, {A::p(screen()), A::w(uint16_t(-1)), A::w(3), A::w(0), A::w(2), A::p(whole_screen()),
                        A::p({}), A::p(bits), A::p(rle), A::p({})}),
              1u);
    for (int y = 0; y < 2; ++y)
        for (int x = 1; x <= 8; ++x)
            EXPECT_EQ(screen_pixel(x - 1, y + 3), x == 8 ? 6 : pixel(bm, x, y)) << x << "," << y;
}

} // namespace
