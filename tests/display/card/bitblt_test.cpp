/*
 * Checks the display driver's BITBLT by drawing each operation twice, once on the screen through
 * packets to the host and once into a memory bitmap through the driver's own engine, and comparing
 * the pixels. A test first calls start_mode, which sets the depth that bitmaps and brushes depend
 * on, and then gives screen and reference the same picture. The host's packet log is cleared
 * before a call whose packets are examined. Golden tests fix the bytes of those packets, because
 * matching pixels alone would not show a change in the protocol. The rest cover clipping, refused
 * calls, failed reads, the hold on the link and the inactive display.
 */
#include "display/card/host_commands.h"
#include "display/card/inactive_results.h"
#include "drawing_fixture.h"
#include "fixture.h"
#include "platform/win16/gdi_objects.h"
#include "tests/platform/win16/raster_font.h"
#include "raster_reference.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

namespace {

using namespace card;
using cardtest::le_words;

using cardtest::Mode;
// Tests pick modes by position: 1 is used with 8-bit bitmaps, 2 with 16-bit, 3 with 32-bit and 4
// with a translated palette. Reordering the table breaks them.
const auto& MODES = cardtest::DRAWING_MODES;

// Where a blt takes its source. Screen means each side copies within its own picture, the host's
// screen or the reference bitmap, so overlaps occur on both.
enum class Source { None, Colour, Mono, Screen };
enum class Brush { None, Solid, Dithered, Hatched, MonoPattern, ColourPattern };

constexpr uint32_t SRCCOPY = 0xCC0020, PATCOPY = 0xF00021, DSTINVERT = 0x550009;
// Puts the operation's index in bits 16 to 23 and leaves the low word 0, so rop(0xCC) is 0xCC0000
// while SRCCOPY is 0xCC0020. The tests pass both forms and expect the index alone to decide.
constexpr uint32_t rop(uint8_t index) { return uint32_t(index) << 16; }
// Low byte first, as the packets hold them: 0x7C007C00 becomes 00 7C 00 7C.
std::vector<uint8_t> le_dwords(std::initializer_list<uint32_t> dwords) {
    std::vector<uint8_t> b;
    for (uint32_t d : dwords)
        for (unsigned i = 0; i < 4; ++i) b.push_back(uint8_t(d >> (8 * i)));
    return b;
}

// The driver enabled on a host of a chosen mode, GDI's objects, and a memory bitmap that stands for the
// screen: the same blt drawn through the engine into it must leave the same pixels as on the host.
class BitBltTest : public cardtest::DrawingTest {
protected:
    // A fixed seed makes the values drawn from rng repeat from run to run, so a failing row can be
    // reproduced. Adding a draw early on changes the values that later steps get.
    BitBltTest() { rng.seed(1234); }
    // In a mono to colour blt, 0 bits take the text colour and 1 bits the background. In the other
    // direction, pixels of the background colour become 1.
    x86::FarPtr draw_mode(PhysColour text, PhysColour background) { return gdi.create_drawmode(13, text, background); }
    // Makes a logical brush and has the driver realize it for the screen's format. Call it after
    // start_mode, since the colour pattern takes its depth from the mode.
    x86::FarPtr brush(Brush kind) {
        x86::FarPtr logical;
        switch (kind) {
        // A null far pointer, which BITBLT accepts for operations that use no pattern.
        case Brush::None: return {};
        // The low byte of a GDI colour is red, so this is pure red. GoldenPackets looks for its
        // byte in the packet.
        case Brush::Solid: logical = gdi.create_brush(win16::BS_SOLID, 0x000000FF); break;
        case Brush::Dithered: logical = gdi.create_brush(win16::BS_SOLID, 0x00608CA0); break;
        case Brush::Hatched: logical = gdi.create_brush(win16::BS_HATCHED, 0x0000C000, win16::HS_DIAGCROSS, random_colour()); break;
        case Brush::MonoPattern: logical = gdi.create_pattern_brush(random_bitmap(8, 8, 1)); break;
        case Brush::ColourPattern: logical = gdi.create_pattern_brush(random_bitmap(8, 8, bpp)); break;
        }
        // Realizing takes two calls: with no output buffer the driver only returns the size, and
        // the second call fills a buffer of that size.
        uint32_t size = driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, logical, {}, {});
        x86::FarPtr physical = gdi.allocate(size);
        EXPECT_EQ(driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, logical, physical, {3, 5}), 1u);
        return physical;
    }
    // The pointers lead into the host's log. Use them before the log is cleared or another packet
    // is sent.
    std::vector<const host::ArmSupport::Packet*> packets_of(uint8_t command) const {
        std::vector<const host::ArmSupport::Packet*> v;
        for (const auto& p : host.packets())
            if (p.command == command) v.push_back(&p);
        return v;
    }
};

// One table row: operation, sources, destination corner, source corner and extent. The rows run in
// order on the same picture without a refill, so a row that draws wrongly can make later ones fail
// too. Some leave their source: sx -5 with width 20 at dx 20 should draw 15 columns from x 25, and
// sy 240 with 40 rows leaves 16 on a screen 256 high.
struct Blt {
    const char* name;
    uint8_t rop;
    Source source;
    Brush brush;
    int16_t dx, dy, sx, sy, width, height;
};

// Every family of raster operation onto the screen, from each kind of source, with odd positions, rows that
// take several packets and overlapping screen copies in both directions.
const Blt SCREEN_BLTS[] = {
    {"DSTINVERT", 0x55, Source::None, Brush::None, 3, 2, 0, 0, 37, 11},
    {"BLACKNESS", 0x00, Source::None, Brush::None, 1, 20, 0, 0, 9, 5},
    {"WHITENESS", 0xFF, Source::None, Brush::None, 150, 250, 0, 0, 10, 6},
    {"PATCOPY solid", 0xF0, Source::None, Brush::Solid, 5, 1, 0, 0, 50, 30},
    {"PATCOPY dithered", 0xF0, Source::None, Brush::Dithered, 17, 40, 0, 0, 61, 23},
    {"PATINVERT hatched", 0x5A, Source::None, Brush::Hatched, 2, 70, 0, 0, 33, 17},
    {"PDna mono pattern", 0x0A, Source::None, Brush::MonoPattern, 9, 90, 0, 0, 40, 12},
    {"DPo colour pattern", 0xFA, Source::None, Brush::ColourPattern, 30, 100, 0, 0, 25, 9},
    {"SRCCOPY colour", 0xCC, Source::Colour, Brush::None, 7, 3, 3, 1, 41, 9},
    {"SRCCOPY colour, nibble apart", 0xCC, Source::Colour, Brush::None, 1, 120, 4, 2, 44, 7},
    {"SRCCOPY colour, source clipped left", 0xCC, Source::Colour, Brush::None, 20, 130, -5, 3, 20, 4},
    {"SRCINVERT colour", 0x66, Source::Colour, Brush::None, 6, 5, 1, 2, 53, 13},
    {"SRCAND mono", 0x88, Source::Mono, Brush::None, 13, 7, 5, 3, 45, 10},
    {"SRCPAINT mono", 0xEE, Source::Mono, Brush::None, 2, 9, 7, 30, 66, 8},
    {"NOTSRCCOPY mono", 0x33, Source::Mono, Brush::None, 71, 140, 0, 0, 9, 21},
    {"MERGECOPY colour", 0xC0, Source::Colour, Brush::ColourPattern, 3, 150, 9, 4, 70, 10},
    {"PSDPxax mono hatched", 0xB8, Source::Mono, Brush::Hatched, 11, 160, 3, 8, 50, 20},
    {"DSPDxax colour dithered", 0xE2, Source::Colour, Brush::Dithered, 5, 170, 2, 6, 60, 15},
    {"SRCCOPY colour, rows over several packets", 0xCC, Source::Colour, Brush::None, 0, 0, 0, 0, 150, 250},
    {"SRCINVERT mono, tall", 0x66, Source::Mono, Brush::None, 1, 0, 2, 0, 149, 250},
    {"screen copy down and right", 0xCC, Source::Screen, Brush::None, 10, 8, 4, 3, 60, 30},
    {"screen copy up and left", 0xCC, Source::Screen, Brush::None, 4, 3, 10, 8, 60, 30},
    {"screen copy along its row", 0x66, Source::Screen, Brush::None, 9, 50, 3, 50, 70, 5},
    {"screen with pattern", 0xE2, Source::Screen, Brush::Hatched, 20, 180, 25, 175, 40, 20},
    {"screen source clipped at the bottom", 0xCC, Source::Screen, Brush::None, 0, 200, 5, 240, 30, 40},
};

class ScreenBlts : public BitBltTest {
protected:
    // Runs the table on the screen and on a memory bitmap holding the same picture, comparing after each.
    void expect_screen_matches_engine(const Mode& m) {
        // The table is laid out for this size: the WHITENESS row at (150,250) of 10 by 6 ends
        // exactly in the bottom right corner.
        start_mode(m, 160, 256);
        x86::FarPtr reference = random_bitmap(160, 256, bpp);
        // Many of the operations combine with the old destination, so both sides must begin with
        // the same pixels.
        copy_to_screen(reference);
        // Smaller than the screen on purpose. The tall mono row starts at x 2 with width 149,
        // which reaches 151, so its last column is clipped.
        x86::FarPtr colour = random_bitmap(150, 250, bpp), mono = random_bitmap(150, 250, 1);
        for (const Blt& b : SCREEN_BLTS) {
            SCOPED_TRACE(b.name);
            x86::FarPtr source_for_screen, source_for_reference;
            switch (b.source) {
            case Source::None: break;
            case Source::Colour: source_for_screen = source_for_reference = colour; break;
            case Source::Mono: source_for_screen = source_for_reference = mono; break;
            case Source::Screen:
                source_for_screen = screen();
                // The reference must copy from itself. Reading the screen here would test the
                // read-back path and not the overlap inside one bitmap.
                source_for_reference = reference;
                break;
            }
            // Realized once and given to both blts, so the random colours and patterns are the
            // same on both sides.
            x86::FarPtr br = brush(b.brush), dm = draw_mode(random_colour(), random_colour());
            // Leaves only this row's packets for the count further down.
            host.clear_packets();
            EXPECT_EQ(driver->BITBLT(screen(), b.dx, b.dy, source_for_screen, b.sx, b.sy, b.width, b.height,
                                     rop(b.rop), br, dm),
                      1);
            EXPECT_EQ(driver->BITBLT(reference, b.dx, b.dy, source_for_reference, b.sx, b.sy, b.width, b.height,
                                     rop(b.rop), br, dm),
                      1);
            // An empty string means no pixel differs. The whole picture is compared, so drawing
            // outside the rectangle is caught as well.
            EXPECT_EQ(screen_difference(reference), "");
            EXPECT_EQ(driver->link().link_busy, 0);
            // Only the 150 by 250 colour copy meets this condition. Even at 4 bits per pixel its
            // rows would take 76 bytes on a dword grid, 19000 in all, which is more than the
            // 16400-byte row that has to be split in ColourRowsLongerThanAPacketGoInStrips.
            if (b.height == 250 && b.source == Source::Colour) {
                EXPECT_GT(packets_of(HOSTCMD_ROWS_COLOUR).size(), 1u);
            }
        }
    }
};

TEST_F(ScreenBlts, MatchTheEngineInEveryModeClass) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        expect_screen_matches_engine(m);
    }
}

// Without a window the packets go as words through the data port; the host sizes them the same way.
TEST_F(ScreenBlts, MatchTheEngineThroughTheDataPort) {
    // Has to be set before start_mode enables the driver on this host.
    host.info.window_segment = 0;
    expect_screen_matches_engine(MODES[0]);
    // The table's last row copies within the screen and so leaves packets in the log. The check
    // guards the call of back(), which needs a log that is not empty.
    ASSERT_FALSE(host.packets().empty());
    EXPECT_FALSE(host.packets().back().through_window);
}

// A blt from the screen into a memory bitmap, where mono selects a 1-bit destination in place of
// one in the screen's depth.
struct ReadBack {
    const char* name;
    uint8_t rop;
    bool mono;
    Brush brush;
    int16_t dx, dy, sx, sy, width, height;
};

const ReadBack READ_BACKS[] = {
    {"SRCCOPY into colour", 0xCC, false, Brush::None, 5, 3, 7, 2, 50, 20},
    {"SRCINVERT into colour at odd x", 0x66, false, Brush::None, 3, 1, 10, 30, 41, 12},
    {"PSDPxax into colour", 0xB8, false, Brush::ColourPattern, 9, 0, 1, 5, 33, 9},
    {"SRCCOPY into mono", 0xCC, true, Brush::None, 11, 4, 3, 7, 60, 16},
    {"SRCAND into mono, third byte of a dword", 0x88, true, Brush::None, 21, 2, 14, 1, 37, 10},
    {"DSPDxax into mono", 0xE2, true, Brush::Hatched, 1, 9, 20, 3, 70, 8},
    {"source clipped left and at the bottom", 0xCC, false, Brush::None, 10, 10, -4, 20, 30, 40},
};

TEST_F(BitBltTest, ScreenReadBackMatchesAMemorySource) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        start_mode(m, 96, 48);
        x86::FarPtr reference = random_bitmap(96, 48, bpp);
        copy_to_screen(reference);
        for (const ReadBack& b : READ_BACKS) {
            SCOPED_TRACE(b.name);
            unsigned bits = b.mono ? 1 : bpp;
            x86::FarPtr dst = random_bitmap(80, 48, bits), expected = gdi.create_bitmap(80, 48, uint8_t(bits));
            // The expected bitmap starts as a copy of the destination. Operations such as
            // SRCINVERT read the old pixels, and those outside the rectangle must survive
            // unchanged.
            for (uint16_t y = 0; y < 48; ++y) gdi.write_scan(expected, y, gdi.read_scan(dst, y));
            // Mono results depend on the background colour: one that occurs on the screen.
            PhysColour background = test::get_pixel(gdi.read_scan(reference, uint16_t(b.sy + 1)), 15, bpp);
            x86::FarPtr br = brush(b.brush), dm = draw_mode(random_colour(), background);
            host.clear_packets();
            EXPECT_EQ(driver->BITBLT(dst, b.dx, b.dy, screen(), b.sx, b.sy, b.width, b.height, rop(b.rop), br, dm), 1);
            EXPECT_EQ(driver->BITBLT(expected, b.dx, b.dy, reference, b.sx, b.sy, b.width, b.height, rop(b.rop), br,
                                     dm),
                      1);
            EXPECT_EQ(test::snapshot(gdi, dst), test::snapshot(gdi, expected));
            // One 06h, then one read per row left after clipping.
            int rows = std::min<int>(b.height, 48 - b.sy);
            // Filled with the read command for this destination, after which the first entry is
            // replaced by the 06h that opens the sequence.
            std::vector<uint8_t> want(size_t(rows) + 1, b.mono ? HOSTCMD_READ_ROWS_MONO : HOSTCMD_READ_ROWS_COLOUR);
            want[0] = HOSTCMD_BLT_READBACK;
            EXPECT_EQ(commands(), want);
        }
    }
}

TEST_F(BitBltTest, PalettisedPixelsAreTranslatedOutAndBack) {
    start_mode(MODES[4], 96, 48);
    // Comes before the first copy, so the picture on the screen is already in translated indices
    // when the blts run.
    translate_palette();
    x86::FarPtr reference = random_bitmap(96, 48, 8);
    copy_to_screen(reference);
    x86::FarPtr colour = random_bitmap(60, 20, 8), mono = random_bitmap(60, 20, 1);
    x86::FarPtr dm = draw_mode(0x21, 0xC4);
    // Copies commute with the translation, so the screen holds the translated picture of the engine's.
    EXPECT_EQ(driver->BITBLT(screen(), 3, 2, colour, 1, 1, 50, 10, SRCCOPY, {}, dm), 1);
    EXPECT_EQ(driver->BITBLT(reference, 3, 2, colour, 1, 1, 50, 10, SRCCOPY, {}, dm), 1);
    EXPECT_EQ(driver->BITBLT(screen(), 7, 20, mono, 2, 3, 40, 12, SRCCOPY, {}, dm), 1);
    EXPECT_EQ(driver->BITBLT(reference, 7, 20, mono, 2, 3, 40, 12, SRCCOPY, {}, dm), 1);
    x86::FarPtr pattern = brush(Brush::ColourPattern);
    EXPECT_EQ(driver->BITBLT(screen(), 60, 30, {}, 0, 0, 30, 15, PATCOPY, pattern, dm), 1);
    EXPECT_EQ(driver->BITBLT(reference, 60, 30, {}, 0, 0, 30, 15, PATCOPY, pattern, dm), 1);
    EXPECT_EQ(screen_difference(reference), "");
    // The header's colours are translated like the pixels.
    const auto& h = packets_of(HOSTCMD_BLT).back()->header;
    // The last 04h belongs to the PATCOPY, as blts with a memory source send 05h. Bytes 16 to 23
    // hold text and background, and the multiplication repeats an 8-bit index in all four bytes of
    // a dword.
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 16, h.begin() + 24),
              le_dwords({forward[0x21] * 0x01010101u, forward[0xC4] * 0x01010101u}));

    // Read back into memory the screen's indices come back as GDI's.
    x86::FarPtr back = gdi.create_bitmap(96, 48, 8), mono_back = gdi.create_bitmap(96, 48, 1);
    x86::FarPtr expected_mono = gdi.create_bitmap(96, 48, 1);
    EXPECT_EQ(driver->BITBLT(back, 0, 0, screen(), 0, 0, 96, 48, SRCCOPY, {}, dm), 1);
    EXPECT_EQ(test::snapshot(gdi, back), test::snapshot(gdi, reference));
    // The background is a pixel taken from the picture, so at least one pixel must come out as 1.
    // It is given in GDI's index, and the result is right only if the comparison is made in
    // matching indices.
    x86::FarPtr dm_screen_colour = draw_mode(0, test::get_pixel(gdi.read_scan(reference, 5), 9, 8));
    EXPECT_EQ(driver->BITBLT(mono_back, 0, 0, screen(), 0, 0, 96, 48, SRCCOPY, {}, dm_screen_colour), 1);
    EXPECT_EQ(driver->BITBLT(expected_mono, 0, 0, reference, 0, 0, 96, 48, SRCCOPY, {}, dm_screen_colour), 1);
    EXPECT_EQ(test::snapshot(gdi, mono_back), test::snapshot(gdi, expected_mono));
}

// In the header, offset 2 holds the flags, 4 and 6 the destination, 8 and 10 the extent, 12 and 14
// the source position, and 16 and 20 the two colours. That makes 24 bytes, with brush data behind
// them when there is any.
TEST_F(BitBltTest, GoldenPackets) {
    start_mode(MODES[1], 640, 480);
    x86::FarPtr dm = draw_mode(0x07, 0xF9);
    // DSTINVERT: one 04h of 24 bytes, no brush, no rows.
    EXPECT_EQ(driver->BITBLT(screen(), 10, 20, {}, 0, 0, 30, 40, DSTINVERT, {}, dm), 1);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_BLT}));
    std::vector<uint8_t> want = le_words({0x03, 0, 10, 20, 30, 40, 0, 0});
    for (uint8_t b : le_dwords({0x07070707, 0xF9F9F9F9})) want.push_back(b);
    EXPECT_EQ(last_packet().header, want);
    EXPECT_TRUE(last_packet().data.empty());

    // Screen to screen: one 04h with both positions, nothing read back.
    host.clear_packets();
    EXPECT_EQ(driver->BITBLT(screen(), 100, 50, screen(), 7, 9, 16, 8, SRCCOPY, {}, {}), 1);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_BLT}));
    // Stops before the colours. No draw mode was passed, so those bytes still carry the ones of
    // the blt before.
    EXPECT_EQ(std::vector<uint8_t>(last_packet().header.begin(), last_packet().header.begin() + 16),
              le_words({0x04, 0, 100, 50, 16, 8, 7, 9}));

    // PATCOPY with a solid brush: flag bit 0 and its colour dword behind the header.
    host.clear_packets();
    x86::FarPtr solid = brush(Brush::Solid);
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, {}, 0, 0, 8, 8, PATCOPY, solid, {}), 1);
    // 24 bytes of header and one dword of brush colour.
    ASSERT_EQ(last_packet().header.size(), 28u);
    EXPECT_EQ(get16(last_packet().header, 2), BltHeader::SOLID);
    // The expected byte is read from the realized brush, so the test does not depend on which
    // index the driver chose for red. It does depend on the colour lying at offset 26.
    uint8_t red = mem().read8(solid + 26);
    EXPECT_EQ(std::vector<uint8_t>(last_packet().header.begin() + 24, last_packet().header.end()),
              (std::vector<uint8_t>(4, red)));

    // A mono bitmap onto the screen: 05h, then 17h with the bits placed at destination x MOD 4.
    host.clear_packets();
    x86::FarPtr mono = gdi.create_bitmap(16, 2, 1);
    // Read as one word, B53Ch shifted left by one gives 6A78h once the top bit is dropped, and
    // 0FF0h gives 1FE0h. These are the data bytes expected below.
    gdi.write_scan(mono, 0, std::vector<uint8_t>{0xB5, 0x3C});
    gdi.write_scan(mono, 1, std::vector<uint8_t>{0x0F, 0xF0});
    EXPECT_EQ(driver->BITBLT(screen(), 6, 1, mono, 3, 0, 10, 2, SRCCOPY, {}, {}), 1);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_BLT_SOURCE, HOSTCMD_ROWS_MONO}));
    EXPECT_EQ(std::vector<uint8_t>(host.packets()[0].header.begin(), host.packets()[0].header.begin() + 16),
              le_words({0x04, 0, 6, 1, 10, 2, 3, 0}));
    // Two rows of four bytes. Bits 2 to 11 of the slot need two bytes, which are rounded up to a
    // dword.
    EXPECT_EQ(last_packet().header, le_words({2, 4}));
    // Source bit 3 moves to bit 2 (6 MOD 4): shifted left, the span's two bytes fill a slot of four.
    EXPECT_EQ(last_packet().data, (std::vector<uint8_t>{0x6A, 0x78, 0x00, 0x00, 0x1F, 0xE0, 0x00, 0x00}));

    // A colour bitmap onto the screen: 16h rows on the screen's dword grid.
    host.clear_packets();
    x86::FarPtr colour = gdi.create_bitmap(8, 1, 8);
    gdi.write_scan(colour, 0, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(driver->BITBLT(screen(), 5, 0, colour, 2, 0, 5, 1, SRCCOPY, {}, {}), 1);
    EXPECT_EQ(last_packet().command, HOSTCMD_ROWS_COLOUR);
    EXPECT_EQ(last_packet().header, le_words({1, 8}));
    // Destination x 5 is byte 1 of its dword, so one zero comes first, then the five pixels from
    // source x 2. That makes 6 bytes, and two more zeros fill the row to 8.
    EXPECT_EQ(last_packet().data, (std::vector<uint8_t>{0, 3, 4, 5, 6, 7, 0, 0}));

    // Screen into a colour bitmap: 06h without a brush, then one 18h per row, asking for the row's dwords.
    host.clear_packets();
    x86::FarPtr into = gdi.create_bitmap(32, 4, 8);
    // B8h needs the pattern and a brush is passed, yet the 06h carries neither brush data nor a
    // flag. The host only supplies the screen's pixels, and the operation itself is done in
    // memory.
    EXPECT_EQ(driver->BITBLT(into, 3, 0, screen(), 0, 0, 6, 3, rop(0xB8), solid, dm), 1);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_BLT_READBACK, HOSTCMD_READ_ROWS_COLOUR,
                                                HOSTCMD_READ_ROWS_COLOUR, HOSTCMD_READ_ROWS_COLOUR}));
    EXPECT_EQ(host.packets()[0].header.size(), 24u);
    EXPECT_EQ(get16(host.packets()[0].header, 2), 0);
    EXPECT_TRUE(host.packets()[1].header.empty());
}

// A row of 1600 pixels at 32 bits takes 6400 bytes. Two fit into a packet and a third does not, so
// it travels alone and is not split.
TEST_F(BitBltTest, RowsArePackedWholeIntoPackets) {
    start_mode(MODES[3], 1600, 4);
    x86::FarPtr wide = random_bitmap(1600, 3, 32);
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, wide, 0, 0, 1600, 3, SRCCOPY, {}, {}), 1);
    auto rows = packets_of(HOSTCMD_ROWS_COLOUR);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->header, le_words({2, 6400}));
    EXPECT_EQ(rows[0]->data.size(), 12800u);
    EXPECT_EQ(rows[1]->header, le_words({1, 6400}));
    // The fourth row is never drawn, so the comparison also needs a fresh bitmap and a fresh
    // screen to begin alike.
    x86::FarPtr reference = gdi.create_bitmap(1600, 4, 32);
    EXPECT_EQ(driver->BITBLT(reference, 0, 0, wide, 0, 0, 1600, 3, SRCCOPY, {}, {}), 1);
    EXPECT_EQ(screen_difference(reference), "");
}

// One row takes 4100 * 4 = 16400 bytes, too many for a packet, so the blt is divided into
// side-by-side strips, each with its own 05h.
TEST_F(BitBltTest, ColourRowsLongerThanAPacketGoInStrips) {
    start_mode(MODES[3], 4080, 2);
    x86::FarPtr wide = random_bitmap(4100, 2, 32);
    // XOR shows mistakes at the seam that a copy would hide: a column drawn by both strips would
    // cancel itself out.
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, wide, 0, 0, 4100, 2, rop(0x66), {}, {}), 1);
    auto strips = packets_of(HOSTCMD_BLT_SOURCE);
    ASSERT_EQ(strips.size(), 2u);
    // The widths add up to 4100 although the screen has 4080 columns. The driver clips to the
    // source only and leaves the right edge of the screen to the host.
    EXPECT_EQ(get16(strips[0]->header, 8) + get16(strips[1]->header, 8), 4100);
    EXPECT_EQ(get16(strips[1]->header, 4), get16(strips[0]->header, 8));  // the second starts where the first ends
    for (const auto* p : packets_of(HOSTCMD_ROWS_COLOUR)) EXPECT_LE(p->data.size(), MAX_PACKET_ROWS_BYTES);
    x86::FarPtr reference = gdi.create_bitmap(4100, 2, 32);
    EXPECT_EQ(driver->BITBLT(reference, 0, 0, wide, 0, 0, 4100, 2, rop(0x66), {}, {}), 1);
    EXPECT_EQ(screen_difference(reference), "");
}

TEST_F(BitBltTest, SourceClipping) {
    start_mode(MODES[1], 640, 480);
    x86::FarPtr src = random_bitmap(100, 50, 8);
    // The call's source x and width, whether packets are expected, and the destination x, width
    // and source x that the header must then hold.
    struct Case {
        int16_t sx, width;
        bool sent;
        uint16_t dx, w, clipped_sx;
    };
    // Columns cut off on the left also move the destination: sx -5 gives 40 + 5 = 45, width 15 and
    // source x 0. Cut off on the right, only the width shrinks: 100 - 95 = 5. The last two rows
    // touch the bitmap's edges from outside and leave nothing.
    const Case cases[] = {
        {-5, 20, true, 45, 15, 0},
        {95, 20, true, 40, 5, 95},
        {100, 20, false, 0, 0, 0},
        {-20, 20, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sx);
        host.clear_packets();
        // The result is 1 even when nothing is left to draw. An empty blt counts as done, unlike
        // the refusals in CallsTheDriverDoesNotDo.
        EXPECT_EQ(driver->BITBLT(screen(), 40, 10, src, c.sx, 0, c.width, 5, SRCCOPY, {}, {}), 1);
        if (!c.sent) {
            EXPECT_TRUE(host.packets().empty());
            continue;
        }
        ASSERT_FALSE(host.packets().empty());
        const auto& h = host.packets()[0].header;
        EXPECT_EQ(get16(h, 4), c.dx);
        EXPECT_EQ(get16(h, 8), c.w);
        EXPECT_EQ(get16(h, 12), c.clipped_sx);
    }
    // The y axis the same way: 48 rows from 47 leave 3.
    host.clear_packets();
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, src, 0, 47, 10, 48, SRCCOPY, {}, {}), 1);
    EXPECT_EQ(get16(host.packets()[0].header, 10), 3);
}

TEST_F(BitBltTest, CallsTheDriverDoesNotDo) {
    start_mode(MODES[1], 640, 480);
    x86::FarPtr hollow = gdi.allocate(90);
    // The first word of a physical brush holds its style, and the style is all this case needs.
    mem().write16(hollow, BRUSH_HOLLOW);
    x86::FarPtr src = random_bitmap(16, 16, 8);
    struct Case {
        const char* name;
        // Held as a function so that the call runs inside the loop, under its own trace name.
        std::function<uint16_t()> call;
    };
    const Case cases[] = {
        {"PATCOPY with a hollow brush", [&] { return driver->BITBLT(screen(), 0, 0, {}, 0, 0, 8, 8, PATCOPY, hollow, {}); }},
        {"PATCOPY without a brush", [&] { return driver->BITBLT(screen(), 0, 0, {}, 0, 0, 8, 8, PATCOPY, {}, {}); }},
        {"no destination", [&] { return driver->BITBLT({}, 0, 0, src, 0, 0, 8, 8, SRCCOPY, {}, {}); }},
        {"SRCCOPY without a source", [&] { return driver->BITBLT(screen(), 0, 0, {}, 0, 0, 8, 8, SRCCOPY, {}, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0 reports that nothing was done. The refusal has to come before any packet is sent, and
        // the link must not stay held afterwards.
        EXPECT_EQ(c.call(), 0);
        EXPECT_TRUE(host.packets().empty());
        EXPECT_EQ(driver->link().link_busy, 0);
    }
    // A source that does not take part is not needed.
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, {}, 0, 0, 8, 8, DSTINVERT, {}, {}), 1);
}

TEST_F(BitBltTest, ColoursOfTheLastDrawModeStayInForce) {
    start_mode(MODES[2], 640, 480);
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, {}, 0, 0, 4, 4, DSTINVERT, {}, draw_mode(0x7C00, 0x001F)), 1);
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, {}, 0, 0, 4, 4, DSTINVERT, {}, {}), 1);
    ASSERT_EQ(host.packets().size(), 2u);
    // A 16-bit colour fills a dword twice, 7C00h becoming 7C007C00h. Both packets must match,
    // though only the first blt had a draw mode. Without a brush the header ends after the
    // colours, so comparing up to end() also checks its length.
    for (const auto& p : host.packets())
        EXPECT_EQ(std::vector<uint8_t>(p.header.begin() + 16, p.header.end()), le_dwords({0x7C007C00, 0x001F001F}));
}

TEST_F(BitBltTest, AFailedReadBackRowReadsAsZeros) {
    start_mode(MODES[1], 64, 16);
    // The screen holds 5Ah and the staging buffer EEh, neither of them zero. Zeros in the
    // destination can therefore come from neither of them.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) host.screen().set_pixel(x, y, 0x5A);
    // Whatever an earlier drawing call left in the staging buffer.
    mem().write_bytes(driver->staging_buffer(), std::vector<uint8_t>(256, 0xEE));
    x86::FarPtr into = random_bitmap(64, 16, 8), mono_into = random_bitmap(64, 16, 1);
    host.faults.refuse = HOSTCMD_READ_ROWS_COLOUR;
    // The call still returns 1: a refused row is replaced by zeros and the blt goes on.
    EXPECT_EQ(driver->BITBLT(into, 4, 2, screen(), 0, 0, 20, 3, SRCCOPY, {}, {}), 1);
    for (uint16_t y = 2; y < 5; ++y) {
        std::vector<uint8_t> scan = gdi.read_scan(into, y);
        // Width 20 from x 4 covers columns 4 to 23, and height 3 from y 2 covers rows 2 to 4.
        for (unsigned x = 4; x < 24; ++x) EXPECT_EQ(scan[x], 0) << x << "," << y;
    }
    host.faults.refuse = HOSTCMD_READ_ROWS_MONO;
    // Filled again, because the blt above may have overwritten it.
    mem().write_bytes(driver->staging_buffer(), std::vector<uint8_t>(256, 0xEE));
    EXPECT_EQ(driver->BITBLT(mono_into, 9, 0, screen(), 0, 0, 30, 2, SRCCOPY, {}, {}), 1);
    for (uint16_t y = 0; y < 2; ++y) {
        std::vector<uint8_t> scan = gdi.read_scan(mono_into, y);
        for (unsigned x = 9; x < 39; ++x) EXPECT_EQ(test::get_pixel(scan, x, 1), 0u) << x << "," << y;
    }
    EXPECT_EQ(driver->link().link_busy, 0);
}

// Memory destinations go through the engine without the link: overlapping copies inside one bitmap act as
// copies through a temporary, and conversions between mono and colour take the draw mode's colours.
TEST_F(BitBltTest, MemoryBitmapsThroughTheEngine) {
    start_mode(MODES[0], 640, 480);
    struct Overlap {
        unsigned bits;
        int16_t sx, sy, dx, dy;
    };
    // Moves down, up and sideways. From y 10 to y 20, rows 20 to 29 are both source and
    // destination, so copying from the top down would overwrite them before they are read.
    const Overlap overlaps[] = {{4, 3, 10, 5, 20}, {4, 5, 20, 3, 10}, {4, 2, 7, 9, 7}, {1, 1, 10, 6, 20}, {1, 13, 20, 2, 10}};
    for (const Overlap& o : overlaps) {
        SCOPED_TRACE(std::to_string(o.bits) + " bpp from (" + std::to_string(o.sx) + "," + std::to_string(o.sy) + ")");
        x86::FarPtr bm = random_bitmap(64, 48, o.bits);
        // The expected pixels are computed from an untouched snapshot, which is what a copy
        // through a temporary gives.
        test::Scans expected = test::snapshot(gdi, bm), before = expected;
        for (int j = 0; j < 20; ++j)
            for (int i = 0; i < 40; ++i)
                test::set_pixel(expected[size_t(o.dy + j)], unsigned(o.dx + i), o.bits,
                                test::get_pixel(before[size_t(o.sy + j)], unsigned(o.sx + i), o.bits));
        EXPECT_EQ(driver->BITBLT(bm, o.dx, o.dy, bm, o.sx, o.sy, 40, 20, SRCCOPY, {}, {}), 1);
        EXPECT_EQ(test::snapshot(gdi, bm), expected);
    }
    // The background has its top bit set as well, yet only the low four bits may count in a 4-bit
    // bitmap, where the result must be Eh.
    PhysColour text = 0x9, background = 0x8000000E;
    x86::FarPtr dm = draw_mode(text, background);
    x86::FarPtr mono = random_bitmap(32, 8, 1), colour = random_bitmap(32, 8, 4);
    // Rows 1 to 6 are the ones the mono blt reads. Row 1 gets Eh at x 1, 6, 11 and so on, so the
    // test does not depend on chance for pixels that become 1.
    for (uint16_t y = 1; y < 7; ++y) {  // some pixels of the background colour on every row
        std::vector<uint8_t> scan = gdi.read_scan(colour, y);
        for (unsigned x = y; x < 32; x += 5) test::set_pixel(scan, x, 4, 0xE);
        gdi.write_scan(colour, y, scan);
    }
    x86::FarPtr colour_out = gdi.create_bitmap(32, 8, 4), mono_out = gdi.create_bitmap(32, 8, 1);
    EXPECT_EQ(driver->BITBLT(colour_out, 3, 1, mono, 1, 0, 25, 6, SRCCOPY, {}, dm), 1);
    EXPECT_EQ(driver->BITBLT(mono_out, 5, 2, colour, 2, 1, 25, 6, SRCCOPY, {}, dm), 1);
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 25; ++i) {
            // The two blts have different offsets. Pixel (i,j) of the first goes from (1+i, j) to
            // (3+i, 1+j), and of the second from (2+i, 1+j) to (5+i, 2+j).
            bool one = test::get_pixel(gdi.read_scan(mono, uint16_t(j)), unsigned(1 + i), 1);
            EXPECT_EQ(test::get_pixel(gdi.read_scan(colour_out, uint16_t(1 + j)), unsigned(3 + i), 4), one ? 0xEu : 0x9u);
            bool background_pixel = test::get_pixel(gdi.read_scan(colour, uint16_t(1 + j)), unsigned(2 + i), 4) == 0xE;
            EXPECT_EQ(test::get_pixel(gdi.read_scan(mono_out, uint16_t(2 + j)), unsigned(5 + i), 1), background_pixel ? 1u : 0u);
        }
    EXPECT_TRUE(host.packets().empty());
}

// The link is held from before the first packet to after the last row, so that a cursor move at interrupt
// time cannot come between the packets of one transfer.
TEST_F(BitBltTest, TheLinkIsHeldForTheWholeSequence) {
    start_mode(MODES[2], 320, 200);
    unsigned accesses = 0, unheld = 0;
    // The tap looks at each access to port 308h at the moment it happens. Checking link_busy after
    // the call could not show a gap between two packets.
    int tap = machine.ports().add_tap([&](const x86::PortAccess& a) {
        if (a.port != 0x308) return;
        ++accesses;
        if (driver->link().link_busy == 0) ++unheld;
    });
    x86::FarPtr tall = random_bitmap(300, 200, 16), into = gdi.create_bitmap(300, 50, 1);
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, tall, 0, 0, 300, 200, SRCCOPY, {}, {}), 1);
    // With a single packet there would be no gap to examine, so the copy must be large enough to
    // need several.
    EXPECT_GT(packets_of(HOSTCMD_ROWS_COLOUR).size(), 1u);
    // The other direction has gaps too, between the 06h and each of the row reads.
    EXPECT_EQ(driver->BITBLT(into, 0, 0, screen(), 0, 0, 300, 50, SRCCOPY, {}, {}), 1);
    // The tap refers to local variables of this test, so it is removed before they go out of
    // scope.
    machine.ports().remove_tap(tap);
    // Guards against an empty success: if the port were never used, unheld would be 0 as well.
    EXPECT_GT(accesses, 100u);
    EXPECT_EQ(unheld, 0u);
    EXPECT_EQ(driver->link().link_busy, 0);
}

TEST_F(BitBltTest, WhileTheDisplayIsInactive) {
    start_mode(MODES[1], 640, 480);
    x86::Regs r;
    r.set_ax(0x4001);  // to the background: the host mode stops
    machine.interrupt(0x2F, r);
    ASSERT_EQ(driver->link().display_active, 0);
    // Packets sent during the switch itself must not count against the calls below.
    host.clear_packets();
    x86::FarPtr bm = random_bitmap(32, 32, 8), copy = random_bitmap(32, 32, 8);
    x86::FarPtr pen = gdi.allocate(sizeof(PhysPen)), points = gdi.allocate(12), dm = gdi.create_drawmode(13, 0, 0);
    mem().write(pen, PhysPen{7, 0xFFFF});
    // Writes 1, 4, 7, 10, 13, 16, which are the three points (1,4), (7,10) and (13,16) that
    // SCANLINES and POLYLINES receive.
    for (uint16_t i = 0; i < 6; ++i) mem().write16(points + uint16_t(2 * i), uint16_t(1 + 3 * i));
    win16test::RasterFontImage font(kernel, {});
    x86::FarPtr text = gdi.allocate(2);
    mem().write8(text, 'A');
    // A call and the value it must return. Only the blt between memory bitmaps does its work;
    // calls that involve the screen return their entry's fixed value.
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t result;
    };
    const Case cases[] = {
        {"BITBLT onto the screen", [&] { return driver->BITBLT(screen(), 0, 0, {}, 0, 0, 8, 8, DSTINVERT, {}, {}); },
         inactive_result(ScreenEntry::BITBLT)},
        {"BITBLT from the screen", [&] { return driver->BITBLT(bm, 0, 0, screen(), 0, 0, 8, 8, SRCCOPY, {}, {}); },
         inactive_result(ScreenEntry::BITBLT)},
        {"BITBLT between memory bitmaps", [&] { return driver->BITBLT(bm, 0, 0, copy, 0, 0, 8, 8, SRCCOPY, {}, {}); },
         1},
        {"EXTTEXTOUT onto the screen",
         [&] { return driver->EXTTEXTOUT(screen(), 0, 0, {}, text, 1, font.fontinfo(), dm, {}, {}, {}, 0); },
         inactive_result(ScreenEntry::EXTTEXTOUT)},
        {"STRBLT onto the screen",
         [&] { return driver->STRBLT(screen(), 0, 0, {}, text, 1, font.fontinfo(), dm, {}); },
         inactive_result(ScreenEntry::STRBLT)},
        {"SCANLINES", [&] { return driver->SCANLINES(screen(), points, 3, pen, {}, dm, {}); },
         inactive_result(ScreenEntry::SCANLINES)},
        {"POLYLINES", [&] { return driver->POLYLINES(screen(), points, 3, pen, {}, dm, {}); },
         inactive_result(ScreenEntry::POLYLINES)},
        {"PIXEL write", [&] { return driver->PIXEL(screen(), 1, 1, 7, dm); }, inactive_result(ScreenEntry::PIXEL)},
        {"PIXEL read", [&] { return driver->PIXEL(screen(), 1, 1, 0, {}); }, inactive_result(ScreenEntry::PIXEL)},
        {"SCANLR", [&] { return driver->SCANLR(screen(), 1, 1, 7, 1); }, inactive_result(ScreenEntry::SCANLR)},
    };
    // The table above takes its expected values from inactive_result itself. These literals fix
    // them, so a wrong entry there cannot agree with itself unnoticed.
    EXPECT_EQ(inactive_result(ScreenEntry::BITBLT), 0u);
    EXPECT_EQ(inactive_result(ScreenEntry::EXTTEXTOUT), 0x80000000u);
    EXPECT_EQ(inactive_result(ScreenEntry::STRBLT), 0x80000000u);
    EXPECT_EQ(inactive_result(ScreenEntry::SCANLINES), 1u);
    EXPECT_EQ(inactive_result(ScreenEntry::POLYLINES), 1u);
    EXPECT_EQ(inactive_result(ScreenEntry::PIXEL), 0x80000000u);
    EXPECT_EQ(inactive_result(ScreenEntry::SCANLR), 0x8000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        // With the host mode stopped, no entry may send a packet or keep the link, not even for a
        // read.
        EXPECT_TRUE(host.packets().empty());
        EXPECT_EQ(driver->link().link_busy, 0);
    }
    // The memory copy was done.
    std::vector<uint8_t> drawn = gdi.read_scan(bm, 3), source = gdi.read_scan(copy, 3);
    // Row 3 lies inside the 8 by 8 copy, so its first eight bytes must equal the source. The two
    // random bitmaps differed before, and the refused blt from the screen had the same
    // destination.
    EXPECT_EQ(std::vector<uint8_t>(drawn.begin(), drawn.begin() + 8), std::vector<uint8_t>(source.begin(), source.begin() + 8));
}

} // namespace
