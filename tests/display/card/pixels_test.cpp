/*
 * Exercises the driver's PIXEL and SCANLR calls on memory bitmaps and on the screen. A null draw
 * mode makes PIXEL read, and a real one makes it write with that raster operation. Bitmap results
 * are checked against the raw scans, screen results against the packets sent and the host's own
 * picture, and the last test plays the same random calls on both and expects equal answers. The
 * tests call start_mode before they create bitmaps, because the pixel size and the format in use
 * belong to the mode.
 */
#include "display/card/inactive_results.h"
#include "display/card/pixels.h"

#include "drawing_fixture.h"

#include <functional>

namespace {

using namespace card;
using cardtest::DRAWING_MODES;

constexpr int16_t R2_COPYPEN = 13, R2_XORPEN = 7, R2_NOP = 11;

class PixelsTest : public cardtest::DrawingTest {};

TEST_F(PixelsTest, CoordinatesOutsideTheDevice) {
    start_mode(DRAWING_MODES[1], 64, 48);
    x86::FarPtr bm = gdi.create_bitmap(20, 10, 8), dm = draw_mode(R2_COPYPEN, 0, 0);
    struct Case {
        int16_t x, y;
        bool inside;
    };
    const Case cases[] = {{-1, 0, false}, {20, 0, false}, {0, -1, false}, {0, 10, false}, {19, 9, true}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        auto before = test::snapshot(gdi, bm);
        EXPECT_EQ(driver->PIXEL(bm, c.x, c.y, 0x42, dm), c.inside ? 1u : PIXEL_FAILED);
        EXPECT_EQ(test::snapshot(gdi, bm) != before, c.inside);
        EXPECT_EQ(driver->PIXEL(bm, c.x, c.y, 0, {}), c.inside ? 0x42u : PIXEL_FAILED);
        // These three calls depend on their order: the write leaves 0x42, the read returns it, and
        // the search with style 1 then stops on its own starting pixel, so it answers x. Outside
        // the bitmap all three report failure and the snapshot stays the same.
        EXPECT_EQ(driver->SCANLR(bm, c.x, c.y, 0x42, 1), c.inside ? uint16_t(c.x) : SCAN_FAILED);
    }
    // The screen's extent is the device's: 64 x 48.
    host.clear_packets();
    // PIXEL checks the screen's bounds itself, so a rejected point must not cause a packet,
    // neither for a write nor for a read.
    EXPECT_EQ(driver->PIXEL(screen(), 64, 0, 0x42, dm), PIXEL_FAILED);
    EXPECT_EQ(driver->PIXEL(screen(), 3, 48, 0, {}), PIXEL_FAILED);
    EXPECT_TRUE(host.packets().empty());
    EXPECT_EQ(driver->PIXEL(screen(), 63, 47, 0x42, dm), 1u);
    EXPECT_EQ(host.screen().pixel(63, 47), 0x42u);
    // Raster operations run from 1 to 16, so 17 is refused even at a valid point; the read after
    // it shows that the pixel kept its 0.
    EXPECT_EQ(driver->PIXEL(bm, 3, 3, 0x42, draw_mode(17, 0, 0)), PIXEL_FAILED);
    EXPECT_EQ(driver->PIXEL(bm, 3, 3, 0, {}), 0u);
}

TEST_F(PixelsTest, ReadingAndWritingInMemoryBitmaps) {
    for (const cardtest::Mode& m : DRAWING_MODES) {
        SCOPED_TRACE(m.name);
        start_mode(m, 64, 48);
        const PixelFormat& f = driver->format();
        x86::FarPtr bm = random_bitmap(37, 5, bpp), mono = random_bitmap(37, 5, 1);
        for (unsigned x = 0; x < 37; ++x) {
            SCOPED_TRACE(x);
            uint32_t p = pixel_of(bm, x, 2, bpp);
            // A read returns the stored pixel with its mono bit added on top, so the value can be
            // used again as a physical colour for a mono bitmap.
            EXPECT_EQ(driver->PIXEL(bm, int16_t(x), 2, 0, {}), p | f.routines.pixel_to_mono_bit(p));
            EXPECT_EQ(driver->PIXEL(mono, int16_t(x), 2, 0, {}), pixel_of(mono, x, 2, 1) ? MONO_PIXEL_SET : 0u);
        }
        // XOR twice restores; NOP leaves the pixel; COPYPEN puts the colour (the mono bit in mono bitmaps).
        for (unsigned x : {0u, 1u, 7u, 8u, 36u}) {
            SCOPED_TRACE(x);
            auto before = test::snapshot(gdi, bm), mono_before = test::snapshot(gdi, mono);
            // Bit 0 is forced on so that the colour is never zero within the pixel, where XOR
            // would change nothing in the colour bitmap.
            PhysColour c = random_colour() | 1;
            for (int i = 0; i < 2; ++i)
                for (x86::FarPtr b : {bm, mono}) EXPECT_EQ(driver->PIXEL(b, int16_t(x), 1, c, draw_mode(R2_XORPEN, 0, 0)), 1u);
            for (x86::FarPtr b : {bm, mono}) EXPECT_EQ(driver->PIXEL(b, int16_t(x), 1, c, draw_mode(R2_NOP, 0, 0)), 1u);
            EXPECT_EQ(test::snapshot(gdi, bm), before);
            EXPECT_EQ(test::snapshot(gdi, mono), mono_before);
            for (x86::FarPtr b : {bm, mono}) EXPECT_EQ(driver->PIXEL(b, int16_t(x), 1, c, draw_mode(R2_COPYPEN, 0, 0)), 1u);
            EXPECT_EQ(pixel_of(bm, x, 1, bpp), c & pixel_mask);
            EXPECT_EQ(pixel_of(mono, x, 1, 1), f.routines.physical_to_mono(c) & 1);
            // The snapshots still serve as the reference after the COPYPEN write, because the XOR
            // pair and the NOP put the scan back. Neighbours that share a byte or dword with the
            // pixel must keep their bits.
            for (unsigned other = 0; other < 37; ++other)
                if (other != x) {
                    EXPECT_EQ(pixel_of(bm, other, 1, bpp), test::get_pixel(before[1], other, bpp));
                    EXPECT_EQ(pixel_of(mono, other, 1, 1), test::get_pixel(mono_before[1], other, 1));
                }
        }
    }
}

// The last scan of a bitmap ends on a word: a pixel in the low half of its dword is read and written
// through that word alone, so nothing past the bitmap is touched.
TEST_F(PixelsTest, ThePixelsWordAtTheEndOfTheBitmap) {
    start_mode(DRAWING_MODES[1], 64, 48);
    // The last scan covers bytes 14 and 15, so a dword access at 14 would run on to byte 17, two
    // bytes past the bitmap.
    x86::FarPtr bm = gdi.create_bitmap(2, 8, 8);  // 16 bytes, the last scan at offset 14
    EXPECT_EQ(driver->PIXEL(bm, 1, 7, 0x5A, draw_mode(R2_COPYPEN, 0, 0)), 1u);
    EXPECT_EQ(driver->PIXEL(bm, 1, 7, 0, {}) & 0xFF, 0x5Au);
    EXPECT_EQ(driver->PIXEL(bm, 0, 7, 0, {}) & 0xFF, 0u);
    EXPECT_EQ(driver->SCANLR(bm, 0, 7, 0, 0), 1);
    EXPECT_EQ(driver->SCANLR(bm, 1, 7, 0x5A, 2), 0);
}

struct ScanCase {
    const char* name;
    unsigned mode;  // index in DRAWING_MODES; mono bitmaps when `mono`
    bool mono;
    std::vector<uint32_t> pixels;
    int16_t x;
    PhysColour colour;
    // Bit 0 chooses what stops the search: set, a pixel of the given colour; clear, a pixel of
    // another colour. Bit 1 set searches leftwards.
    uint16_t style;
    uint16_t result;
};

// The starting pixel is examined too: in the first case pixel 0 is 3, not 5, so the answer is 0 at
// once. At 4 bpp a dword holds eight pixels, so a search from 3 to 10 crosses from the first dword
// into the second. In mono bitmaps the colour is reduced to one bit first, by MONO_BIT or, in the
// palettised mode, by bit 0: 0x03 looks for a 1 and finds it at 2.
const ScanCase SCAN_CASES[] = {
    {"right, not the colour, from a pixel that differs", 1, false, {3, 3, 5, 3}, 0, 5, 0, 0},
    {"right, not the colour", 1, false, {5, 5, 5, 3}, 0, 5, 0, 3},
    {"right, the colour", 1, false, {3, 3, 5, 5}, 0, 5, 1, 2},
    {"right to the edge", 1, false, {5, 5, 5, 5}, 1, 5, 0, SCAN_NOT_FOUND},
    {"left, the colour", 1, false, {5, 3, 3, 3}, 3, 5, 3, 0},
    {"left, not the colour", 1, false, {3, 5, 5, 5}, 3, 5, 2, 0},
    {"left from x 0 examines one pixel", 1, false, {3, 5, 5, 5}, 0, 5, 3, SCAN_NOT_FOUND},
    {"left from x 0, the pixel matches", 1, false, {5, 3}, 0, 5, 3, 0},
    {"other style bits are ignored", 1, false, {3, 3, 5, 5}, 0, 5, 0x0011, 2},
    {"4 bpp across a dword, rightwards", 0, false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1}, 3, 2, 1, 10},
    {"4 bpp across a dword, leftwards", 0, false, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 10, 1, 2, 1},
    {"16 bpp", 2, false, {0x7FFF, 0x7FFF, 0x1234}, 0, 0x7FFF, 0, 2},
    {"32 bpp, the top byte is not compared", 3, false, {0xAA123456, 0x00123456, 0x00654321}, 0, 0x123456, 0, 2},
    {"mono, style 1 with white stops at the first set bit", 1, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, MONO_BIT, 1, 9},
    {"mono, style 0 with black", 1, true, {0, 0, 0, 0, 1}, 0, 0, 0, 4},
    {"mono, style 2 with white", 1, true, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, MONO_BIT, 2, 0},
    {"mono, style 3 with black", 1, true, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0, 3, 0},
    {"mono to the edge", 1, true, {1, 1, 1}, 2, 0, 3, SCAN_NOT_FOUND},
    {"palettised mono value is bit 0 of the index", 4, true, {0, 0, 1}, 0, 0x03, 1, 2},
};

TEST_F(PixelsTest, ScanningMemoryBitmaps) {
    for (const ScanCase& c : SCAN_CASES) {
        SCOPED_TRACE(c.name);
        start_mode(DRAWING_MODES[c.mode], 64, 48);
        unsigned bits = c.mono ? 1 : bpp;
        uint16_t width = uint16_t(c.pixels.size());
        // The pixels go into the middle of three scans, so the search also has to find the right
        // scan offset.
        x86::FarPtr bm = gdi.create_bitmap(width, 3, uint8_t(bits));
        std::vector<uint8_t> scan = gdi.read_scan(bm, 1);
        for (unsigned x = 0; x < width; ++x) test::set_pixel(scan, x, bits, c.pixels[x]);
        gdi.write_scan(bm, 1, scan);
        if (bits == 32)  // the top byte, which set_pixel does not reach
            mem().write8(gdi.scan(bm, 1) + 3, uint8_t(c.pixels[0] >> 24));
        EXPECT_EQ(driver->SCANLR(bm, c.x, 1, c.colour, c.style), c.result);
    }
}

// On the screen: the exact packets, colours replicated but never palette-translated, the host's answers
// returned as they come, and no range check for SCANLR.
TEST_F(PixelsTest, ScreenPackets) {
    start_mode(DRAWING_MODES[4], 64, 48);
    translate_palette();
    host.clear_packets();
    EXPECT_EQ(driver->PIXEL(screen(), 5, 6, 0x2A, draw_mode(R2_XORPEN, 0, 0)), 1u);
    EXPECT_EQ(last_packet().command, HOSTCMD_PIXEL_SET);
    // The coordinates follow the first dword, then the colour: 0x2A fills a dword, which appears
    // here as two equal words.
    EXPECT_EQ(last_packet().header, cardtest::le_words({0x0A, 0, 5, 6, 0x2A2A, 0x2A2A}));
    EXPECT_EQ(host.screen().pixel(5, 6), 0x2Au);

    host.screen().set_pixel(7, 8, 0xF6);
    // The host stores the index alone; the driver adds the mono bit to the answer.
    EXPECT_EQ(driver->PIXEL(screen(), 7, 8, 0, {}), 0xF6u | driver->format().routines.pixel_to_mono_bit(0xF6));
    EXPECT_EQ(last_packet().command, HOSTCMD_PIXEL_GET);
    EXPECT_EQ(last_packet().header, cardtest::le_words({7, 8}));

    for (int x = 0; x < 64; ++x) host.screen().set_pixel(x, 9, x < 20 ? 0x31 : 0x00);
    // Only the low two bits of the style count: 0x0104 becomes 0, rightwards to a pixel that is
    // not 0x31, so the run from 0 to 19 ends the search at 20. The packet carries the reduced
    // style as well.
    EXPECT_EQ(driver->SCANLR(screen(), 3, 9, 0x31, 0x0104), 20);
    EXPECT_EQ(last_packet().command, HOSTCMD_SCANLR);
    EXPECT_EQ(last_packet().header, cardtest::le_words({0, 0, 3, 9, 0x3131, 0x3131}));
    // Off the screen the driver asks all the same; this host answers FFFFh.
    EXPECT_EQ(driver->SCANLR(screen(), 100, 9, 0x31, 0), SCAN_NOT_FOUND);
    EXPECT_EQ(last_packet().command, HOSTCMD_SCANLR);
    EXPECT_EQ(driver->link().link_busy, 0);
}

// A read the host does not answer reports the failure value instead of the request's bytes.
TEST_F(PixelsTest, UnansweredReads) {
    start_mode(DRAWING_MODES[1], 64, 48);
    host.screen().set_pixel(1, 1, 0x77);
    host.faults.refuse = HOSTCMD_PIXEL_GET;
    EXPECT_EQ(driver->PIXEL(screen(), 1, 1, 0, {}), PIXEL_FAILED);
    host.faults.refuse = HOSTCMD_SCANLR;
    EXPECT_EQ(driver->SCANLR(screen(), 1, 1, 0x77, 0), SCAN_FAILED);
    // The link must be released after a refused request just as after an answered one.
    EXPECT_EQ(driver->link().link_busy, 0);
}

// The same pixel writes, reads and searches on the screen and in a memory bitmap holding the same picture.
TEST_F(PixelsTest, ScreenMatchesMemoryInEveryModeClass) {
    for (const cardtest::Mode& m : DRAWING_MODES) {
        SCOPED_TRACE(m.name);
        start_mode(m, 48, 16);
        x86::FarPtr reference = random_bitmap(48, 16, bpp);
        // Few colours, so that searches find something.
        for (uint16_t y = 0; y < 16; ++y) {
            std::vector<uint8_t> scan = gdi.read_scan(reference, y);
            for (unsigned x = 0; x < 48; ++x) test::set_pixel(scan, x, bpp, rng() % 4 ? 1 : 2);
            gdi.write_scan(reference, y, scan);
        }
        // The copy has to come after the bitmap is filled, since the comparisons need both
        // pictures to start equal.
        copy_to_screen(reference);
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE(round);
            int16_t x = int16_t(rng() % 48), y = int16_t(rng() % 16);
            // Half of the rounds use 1 or 2, the colours in the picture, so that searches can
            // match; the rest use a random colour. Colour and position are drawn once per round,
            // so both devices get the same arguments.
            PhysColour c = rng() % 2 ? 1 + rng() % 2 : random_colour();
            switch (rng() % 3) {
            case 0: {
                x86::FarPtr dm = draw_mode(int16_t(1 + rng() % 16), 0, 0);
                for (x86::FarPtr dev : {screen(), reference}) EXPECT_EQ(driver->PIXEL(dev, x, y, c, dm), 1u);
                break;
            }
            case 1: EXPECT_EQ(driver->PIXEL(screen(), x, y, 0, {}), driver->PIXEL(reference, x, y, 0, {})); break;
            default: {
                uint16_t style = uint16_t(rng() % 4);
                // The position must lie inside the picture: outside it the bitmap search fails in
                // the driver, while the screen search is passed to the host, and the answers need
                // not agree.
                EXPECT_EQ(driver->SCANLR(screen(), x, y, c, style), driver->SCANLR(reference, x, y, c, style));
            }
            }
        }
        // Comparing the whole picture at the end also finds writes that hit a wrong pixel and were
        // never read back.
        EXPECT_EQ(screen_difference(reference), "");
    }
}

} // namespace
