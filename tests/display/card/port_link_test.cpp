/*
 * Drives the driver's entry points for the builds before 2.00 on an emulated machine and compares
 * what goes over ports 320h and 322h, access by access, with a written expectation. A test starts
 * a build on a described host, calls record(), makes one driver call and takes the tokens with
 * traffic(), which ends the recording. Expect spells out the wanted sequence, and match() masks
 * the words whose values a test leaves open. Several tests also look at the emulated host's screen
 * or cursor, so that traffic of the right shape with wrong data fails too.
 */
#include "display/card/host_commands.h"
#include "display/card/port_link.h"
#include "host/display/card_port_host.h"

#include "drawing_fixture.h"
#include "tests/platform/win16/raster_font.h"

#include <set>
#include <sstream>

namespace {

using namespace card;
using cardtest::DRAWING_MODES;

constexpr uint32_t SRCCOPY = 0xCC0020, PATCOPY = 0xF00021;

// The port traffic of a call, one token an access: "b0F" a byte to 320h, "s" a status read of 320h, "w1234" a
// word to 322h, "r" a word read from 322h.
using Traffic = std::vector<std::string>;

// Pads to at least `digits` uppercase digits, so that tokens can be compared as strings: hex(5, 4)
// gives "0005". The parameter is 32 bits wide because a uint8_t put into the stream would print as
// a character.
std::string hex(uint32_t v, int digits) {
    std::ostringstream s;
    s << std::hex << std::uppercase;
    s.width(digits);
    s.fill('0');
    s << v;
    return s.str();
}

// Builders for the expected traffic.
struct Expect {
    // The builder methods return *this, so a chain can begin with a temporary Expect{} and end in
    // .t, which must be used or copied within the same full expression.
    Traffic t;
    Expect& b(uint8_t v) { return t.push_back("b" + hex(v, 2)), *this; }
    Expect& status() { return t.push_back("s"), *this; }
    Expect& w(std::initializer_list<uint16_t> words) {
        for (uint16_t v : words) t.push_back("w" + hex(v, 4));
        return *this;
    }
    Expect& words(size_t n) {
        for (size_t i = 0; i < n; ++i) t.push_back("w*");
        return *this;
    }
    Expect& reads(size_t n) {
        for (size_t i = 0; i < n; ++i) t.push_back("r");
        return *this;
    }
    // A parameter block is the byte 02h followed by its words: params({3, 4}) gives b02 w0003
    // w0004.
    Expect& params(std::initializer_list<uint16_t> words) { return b(0x02).w(words); }
};

class PortLinkTest : public cardtest::DrawingTest {
protected:
    host::CardPortHost port_host{machine, host};

    // Starts a build before 2.00 on a host of `mode`, 160 x 120.
    uint16_t start_port(Build b, const cardtest::Mode& m, uint16_t version) {
        // The host is described completely before start(b), so that the probe made while enabling
        // finds these values. The tests expect 1 back from an enabled driver and 0 from a refused
        // one.
        host.info.version = version;
        host.info.width = 160;
        host.info.height = 120;
        host.info.bpp = m.bpp;
        host.info.flags = m.palettised ? 2 : 0;
        bpp = m.bpp;
        // A shift of 1u by 32 would be undefined, and at 32 bpp the top byte is left out of the
        // comparison, hence the separate mask; 8 bpp gives FFh and 4 bpp Fh.
        pixel_mask = bpp == 32 ? 0xFFFFFF : (1u << bpp) - 1;
        // Entry i becomes i again, which undoes the table of an earlier start. A test that wants
        // translation must therefore set it up after starting.
        std::iota(forward.begin(), forward.end(), 0);
        return start(b);
    }
    // The default mode is the 8 bpp one. A failed ASSERT in this helper returns from the helper,
    // not from the test that called it.
    void start_199(const cardtest::Mode& m = DRAWING_MODES[1]) {
        ASSERT_EQ(start_port(Build::V1_99, m, 0x020B), 1);
        host.clear_packets();
    }
    void record() { machine.ports().start_recording(); }
    // The accesses to the port link since record(); with `wildcard_words` the written words read "w*".
    Traffic traffic(bool wildcard_words = false) {
        // Ends the recording, so each measured call needs its own record() before it. The accesses
        // keep their order, and those to ports other than 320h and 322h are left out.
        Traffic t;
        for (const auto& a : machine.ports().stop_recording()) {
            if (a.port == 0x320 && a.dir == x86::PortAccess::Dir::Out) t.push_back("b" + hex(a.value, 2));
            if (a.port == 0x320 && a.dir == x86::PortAccess::Dir::In) t.push_back("s");
            if (a.port == 0x322 && a.dir == x86::PortAccess::Dir::Out)
                t.push_back(wildcard_words ? "w*" : "w" + hex(a.value, 4));
            if (a.port == 0x322 && a.dir == x86::PortAccess::Dir::In) t.push_back("r");
        }
        return t;
    }
    // The written words between markers shown as "w*" where the expectation has it.
    static Traffic match(const Traffic& got, const Traffic& want) {
        // Masks position by position up to the shorter length and keeps the size of `got`, so a
        // missing or surplus access still fails the comparison. A marker, status or read token at
        // a masked place stays as it is and fails as well.
        Traffic out = got;
        for (size_t i = 0; i < out.size() && i < want.size(); ++i)
            if (want[i] == "w*" && out[i][0] == 'w') out[i] = "w*";
        return out;
    }
};

// Calls ENABLE directly instead of through start_port, because the traffic of both its calls is
// under test: the first, with style 1, asks for the GDIINFO and returns its size; the second, with
// style 0, sets up the device.
TEST_F(PortLinkTest, ProbeEnterModeAndPaletteAtEnable) {
    host.info.version = 0x020B;
    host.info.width = 160;
    host.info.height = 120;
    host.info.bpp = 8;
    make_driver(Build::V1_99);
    record();
    ASSERT_EQ(driver->ENABLE({gdiinfo, 0}, 1), GDIINFO_SIZE);
    EXPECT_EQ(traffic(), (Expect{}.b(0x0F).status().b(0x05).reads(5).t));
    record();
    ASSERT_EQ(driver->ENABLE({pdevice, 0}, 0), 1);
    // The second call probes again before 0Eh enters the mode. The palette follows as start 0 and
    // count 256, and 256 entries of 4 bytes make the 512 words.
    Traffic want = Expect{}.b(0x0F).status().b(0x05).reads(5).b(0x0E).status().params({0, 256}).b(0x03).words(512).b(0x08).t;
    EXPECT_EQ(match(traffic(), want), want);
    EXPECT_TRUE(host.windows_mode());
    EXPECT_TRUE(bios.teletype().empty());
    // DISABLE: leave mode, no status.
    record();
    driver->DISABLE({pdevice, 0});
    EXPECT_EQ(traffic(), (Expect{}.b(0x0D).t));
}

// What each build reads from the probe and which host it accepts; messages in the current video mode.
TEST_F(PortLinkTest, ProbeOfEachBuild) {
    struct Case {
        const char* name;
        Build build;
        uint16_t host_version;
        bool absent;
        size_t words;
        uint16_t result;
        std::string message;
    };
    const Case cases[] = {
        {"1.99", Build::V1_99, 0x020B, false, 5, 1, ""},
        {"1.99, wrong version", Build::V1_99, 0x020C, false, 5, 0,
         "ARM support is the wrong version; this driver is ver 1.99 06/Feb/96\r\n"},
        {"1.99, no host", Build::V1_99, 0x020B, true, 0, 0, "Display driver unable to find ARM support\r\n"},
        {"1.92a", Build::V1_92A, 0x020B, false, 5, 1, ""},
        {"1.81", Build::V1_81, 0x020B, false, 5, 1, ""},
        {"1.73", Build::V1_73, 0x0207, false, 4, 1, ""},
        {"1.73 on a 1.99 host", Build::V1_73, 0x020B, false, 4, 0,
         "ARM support is the wrong version; this driver is ver 1.73\r\n"},
        {"1.69", Build::V1_69, 0x0206, false, 4, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.info.version = c.host_version;
        port_host.absent = c.absent;
        make_driver(c.build);
        bios.clear_teletype();
        record();
        EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), c.result ? GDIINFO_SIZE : 0);
        // Without a host the driver gives up after the status read and sends no 05h. A host of the
        // wrong version is still read in full before it is refused: 1.73 on version 20Bh takes its
        // four words and returns 0.
        Traffic want = Expect{}.b(0x0F).status().t;
        if (!c.absent) want = Expect{}.b(0x0F).status().b(0x05).reads(c.words).t;
        EXPECT_EQ(traffic(), want);
        EXPECT_EQ(bios.teletype(), c.message);
    }
}

TEST_F(PortLinkTest, RefusedModeEntry) {
    host.faults.refuse_start = true;
    EXPECT_EQ(start_port(Build::V1_99, DRAWING_MODES[1], 0x020B), 0);
    EXPECT_EQ(bios.teletype(), "The ARM was unable to initialise the chosen screen mode\r\n");
}

// A colour source goes out row by row after 11h, with 14h closing each row. The first parameter,
// 04h, is the operation code whose single term is the source, which is what SRCCOPY comes down to;
// the last four of the eleven parameters are left open.
TEST_F(PortLinkTest, ThreeRowColourBlt) {
    start_199();
    x86::FarPtr bm = random_bitmap(16, 3, 8);
    record();
    ASSERT_EQ(driver->BITBLT(screen(), 5, 7, bm, 0, 0, 10, 3, SRCCOPY, {}, {}), 1);
    // dx 5, width 10 at 4 pixels a dword: dwords 1 to 3, 6 words a row.
    Traffic want = Expect{}.params({0x04, 5, 7, 10, 3, 0, 0}).words(4).b(0x11).words(6).b(0x14).words(6).b(0x14).words(6).b(0x14).t;
    EXPECT_EQ(match(traffic(), want), want);
    for (uint16_t y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 10; ++x) EXPECT_EQ(host.screen().pixel(int(5 + x), 7 + y), pixel_of(bm, x, y, 8));
}

TEST_F(PortLinkTest, TwoRowReadBackFetchesThreeTimes) {
    start_199();
    for (int x = 0; x < 160; ++x)
        for (int y = 0; y < 120; ++y) host.screen().set_pixel(x, y, uint32_t(x + 3 * y) & 0xFF);
    x86::FarPtr bm = gdi.create_bitmap(16, 2, 8);
    record();
    // 16h goes out ahead of each row and once more after the last, so two rows make three of them.
    ASSERT_EQ(driver->BITBLT(bm, 0, 0, screen(), 9, 20, 6, 2, SRCCOPY, {}, {}), 1);
    // Destination x 0, width 6: two dwords, 4 words a row.
    Traffic want = Expect{}.params({0x04, 0, 0, 6, 2, 9, 20}).words(4).b(0x12).b(0x16).reads(4).b(0x16).reads(4).b(0x16).t;
    EXPECT_EQ(match(traffic(), want), want);
    // The source starts at (9, 20), so the first pixel must be 9 + 3 * 20 = 69.
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 6; ++x) EXPECT_EQ(pixel_of(bm, x, uint16_t(y), 8), uint32_t(9 + x + 3 * (20 + y)) & 0xFF);
}

TEST_F(PortLinkTest, FourHundredFiftyScanPairsInThreeBatches) {
    start_199();
    // The first point carries the scan in its y, 30; each later one is a pair of x values, so 451
    // points hold 450 pairs.
    std::vector<std::pair<int, int>> pts{{0, 30}};
    for (int i = 0; i < 450; ++i) pts.push_back({i % 150, i % 150 + 1});
    x86::FarPtr dm = draw_mode(13, 0, 0);
    record();
    ASSERT_EQ(driver->SCANLINES(screen(), points(pts), int16_t(pts.size()), phys_pen(7, 0xFFFF), {}, dm, {}), 1);
    // The pairs go in batches of 200, 200 and 50. At two words a pair that makes 400, 400 and 100
    // words, each batch with its own parameters and closing 1Ch. The pen colour 07h, repeated over
    // a dword, is sent once in front.
    Traffic want = Expect{}.b(0x06).w({0x0707, 0x0707}).params({0x08, 200, 30, 0xFF}).b(0x03).words(400).b(0x1C)
                       .params({0x08, 200, 30, 0xFF}).b(0x03).words(400).b(0x1C)
                       .params({0x08, 50, 30, 0xFF}).b(0x03).words(100).b(0x1C).t;
    Traffic got = match(traffic(), want);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(host.screen().pixel(149, 30), 7u);
}

TEST_F(PortLinkTest, CursorShapes) {
    start_199();
    record();
    driver->SETCURSOR({});
    EXPECT_EQ(traffic(), (Expect{}.b(0x0C).t));
    // A Windows cursor shape: hot spot (1, 2), width 32, 2 rows, 4 bytes a row, planes and bits,
    // then the AND mask and the XOR mask of 2 * 4 bytes each.
    x86::FarPtr s = gdi.allocate(12 + 2 * 2 * 4);
    for (auto [at, v] : {std::pair<int, uint16_t>{0, 1}, {2, 2}, {4, 32}, {6, 2}, {8, 4}, {10, 0x0101}})
        mem().write16(s + uint16_t(at), v);
    // Numbered bytes make the reordering visible. The driver interleaves the masks by rows: AND
    // row 0 (bytes 0 to 3) is followed by XOR row 0 (8 to 11), then come 4 to 7 and 12 to 15.
    for (uint16_t i = 0; i < 16; ++i) mem().write8(s + uint16_t(12 + i), uint8_t(i));
    // The position is given before the shape and outside the recording. SETCURSOR then sends it
    // itself, less the hot spot: (10 - 1, 20 - 2) = (9, 18).
    driver->MOVECURSOR(10, 20);
    record();
    driver->SETCURSOR(s);
    EXPECT_EQ(traffic(), (Expect{}.b(0x0C).b(0x03).w({0x0100, 0x0302, 0x0908, 0x0B0A, 0x0504, 0x0706, 0x0D0C, 0x0F0E})
                              .params({32, 2}).b(0x0A).params({9, 18}).b(0x0B).t));
    ASSERT_TRUE(host.cursor().has_value());
    EXPECT_EQ(host.cursor()->rows, 2);
    EXPECT_EQ(host.cursor()->position, (std::pair<int16_t, int16_t>{9, 18}));
    record();
    driver->MOVECURSOR(30, 40);
    EXPECT_EQ(traffic(), (Expect{}.params({29, 38}).b(0x0B).t));
}

TEST_F(PortLinkTest, ResultsAfterTheReadResultMarker) {
    start_199();
    host.screen().set_pixel(3, 4, 0x5A);
    record();
    EXPECT_EQ(driver->PIXEL(screen(), 3, 4, 0, {}) & 0xFF, 0x5Au);
    EXPECT_EQ(traffic(), (Expect{}.params({3, 4}).b(0x1A).b(0x05).reads(2).t));
    record();
    EXPECT_EQ(driver->SCANLR(screen(), 0, 4, 0, 0), 3);
    EXPECT_EQ(traffic(), (Expect{}.params({0, 0, 4, 0, 0}).b(0x1B).b(0x05).reads(1).t));
    x86::FarPtr r = rect(10, 20, 30, 25);
    record();
    // Function 0 saves the rectangle and 1 brings it back; the pixel set in between must be 0
    // again afterwards.
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 0), 1);
    EXPECT_EQ(traffic(), (Expect{}.params({0, 10, 20, 30, 25}).b(0x1E).b(0x05).reads(1).t));
    host.screen().set_pixel(10, 20, 1);
    record();
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 1), 1);
    EXPECT_EQ(traffic(), (Expect{}.params({1, 10, 20, 30, 25}).b(0x1E).b(0x05).reads(1).t));
    EXPECT_EQ(host.screen().pixel(10, 20), 0u);
    // The host answers 0: nothing saved.
    host.faults.refuse_save_screen = true;
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 0), 0);
    // After the refused save the driver has nothing to restore and answers 0 by itself, without
    // touching the port.
    record();
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 1), 0);
    EXPECT_TRUE(traffic().empty());
}

TEST_F(PortLinkTest, PixelSetAndPolylines) {
    start_199();
    record();
    ASSERT_EQ(driver->PIXEL(screen(), 3, 4, 0x21, draw_mode(13, 0, 0)), 1u);
    EXPECT_EQ(traffic(), (Expect{}.params({uint16_t(*rop2_to_op_code(13)), 3, 4, 0x2121, 0x2121}).b(0x19).t));
    EXPECT_EQ(host.screen().pixel(3, 4), 0x21u);
    // Two segments, each without its last point; transparent background; one status read at the end.
    x86::FarPtr pen = phys_pen(9, 0xF0F0);
    x86::FarPtr dm = draw_mode(13, 0, 0, win16::TRANSPARENT);
    record();
    ASSERT_EQ(driver->POLYLINES(screen(), points({{0, 0}, {20, 0}, {20, 10}}), 3, pen, {}, dm, rect(0, 0, 160, 120)), 1);
    uint16_t code = uint16_t(*rop2_to_op_code(13) | 0x200);
    // The first segment runs from (0, 0) to (19, 0), since its end (20, 0) belongs to the second.
    // The vertical one is sent with (20, 9) ahead of (20, 0), its last point (20, 10) left out.
    // The count 2, the pen style and the doubled colours follow, with bit 200h of the code for the
    // transparent background.
    EXPECT_EQ(traffic(), (Expect{}.b(0x03).w({0, 0, 19, 0, 20, 9, 20, 0}).params({code, 2, 0xF0F0, 0x0909, 0x0909, 0, 0})
                              .b(0x1D).status().t));
    EXPECT_EQ(host.screen().pixel(20, 5), 9u);
    // Nothing visible: nothing sent, no status read.
    record();
    ASSERT_EQ(driver->POLYLINES(screen(), points({{0, 50}, {20, 50}}), 2, pen, {}, dm, rect(0, 0, 10, 10)), 1);
    EXPECT_TRUE(traffic().empty());
}

TEST_F(PortLinkTest, FastBorderWithItsPattern) {
    start_199(DRAWING_MODES[0]);
    x86::FarPtr brush = realize(win16::OBJ_BRUSH, gdi.create_brush(win16::BS_HATCHED, 0xFFFFFF, win16::HS_CROSS, 0));
    record();
    // 8 rows of 8 pixels at 4 bits are 32 bytes, the 16 pattern words. The parameters are the
    // code, the rectangle, the two border widths and the clip rectangle: 1 + 4 + 2 + 4 = 11.
    ASSERT_EQ(driver->FASTBORDER(rect(4, 4, 40, 30), 2, 3, PATCOPY, screen(), brush, draw_mode(13, 15, 0), rect(0, 0, 160, 120)), 1);
    // 4 bpp: a pattern of 16 words, then 11 parameter words.
    Traffic want = Expect{}.b(0x01).words(16).params({uint16_t(rop3_to_op_code(PATCOPY)), 4, 4, 40, 30, 2, 3, 0, 0, 160, 120}).b(0x09).t;
    EXPECT_EQ(match(traffic(), want), want);
}

TEST_F(PortLinkTest, DiagnosticPortOfARefusedDib) {
    // The two builds write to different ports. traffic() would leave these out, so the loop below
    // goes through the raw recording instead.
    for (auto [b, port] : {std::pair{Build::V1_99, uint16_t(0x300)}, {Build::V1_92A, uint16_t(0x312)}}) {
        ASSERT_EQ(start_port(b, DRAWING_MODES[1], 0x020B), 1);
        x86::FarPtr info = gdi.allocate(40);
        for (auto [at, v] : {std::pair<int, uint32_t>{0, 40}, {4, 4}, {8, 4}})
            mem().write32(info + uint16_t(at), v);
        mem().write16(info + 12, 1);
        mem().write16(info + 14, 7);  // no such bit count
        record();
        driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 4, {}, {}, block(64), info, {});
        bool seen = false;
        for (const auto& a : machine.ports().stop_recording())
            if (a.dir == x86::PortAccess::Dir::Out && a.port == port && a.value == 0xE0EE) seen = true;
        EXPECT_TRUE(seen);
    }
}

// Text: the band as 18h, its 7 words and two colours, then its data block; with an opaque rectangle that
// rectangle first as 17h with the background colour.
TEST_F(PortLinkTest, TextOpaqueAndGlyphs) {
    start_199();
    win16test::RasterFontImage font(kernel, win16test::FontDesign{});
    x86::FarPtr string = gdi.allocate(4);
    mem().write_bytes(string, std::vector<uint8_t>{'A', 'b', 'C'});
    x86::FarPtr dm = draw_mode(13, 0x12, 0x34, win16::OPAQUE);
    x86::FarPtr xform = gdi.allocate(sizeof(win16::TEXTXFORM));
    mem().write(xform, win16::TEXTXFORM{});
    // Cuts out the 13 tokens of a band's head: 02h, seven words, two words for each of the two
    // colours, 03h. The size assertions before its uses keep the iterators in range.
    auto glyph_params = [](const Traffic& t, size_t at) { return Traffic(t.begin() + long(at), t.begin() + long(at) + 13); };
    record();
    driver->EXTTEXTOUT(screen(), 10, 20, {}, string, 3, font.fontinfo(), dm, xform, {}, {}, 0);
    Traffic t = traffic();
    ASSERT_GE(t.size(), 14u);
    Traffic p = glyph_params(t, 0);
    EXPECT_EQ(Traffic(p.begin(), p.begin() + 4), (Traffic{"b02", "w0005", "w000A", "w0014"}));
    EXPECT_EQ(Traffic(p.begin() + 7, p.end()), (Traffic{"w0000", "w1212", "w1212", "w3434", "w3434", "b03"}));
    EXPECT_EQ(t.back(), "b18");
    // An opaque band: glyph pixels in the text colour, the rest of the cell in the background colour.
    std::set<uint32_t> band;
    for (int y = 20; y < 32; ++y) band.insert(host.screen().pixel(10, y));
    EXPECT_EQ(band, (std::set<uint32_t>{0x12, 0x34}));

    x86::FarPtr box = rect(5, 15, 60, 40);
    record();
    driver->EXTTEXTOUT(screen(), 10, 20, {}, string, 3, font.fontinfo(), draw_mode(13, 0x12, 0x34, win16::TRANSPARENT),
                       xform, {}, box, 2 /* ETO_OPAQUE */);
    t = traffic();
    ASSERT_GE(t.size(), 25u);
    // The box (5, 15) to (60, 40) goes as position and size: 60 - 5 = 37h and 40 - 15 = 19h.
    EXPECT_EQ(Traffic(t.begin(), t.begin() + 11),
              (Traffic{"b02", "w0000", "w0005", "w000F", "w0037", "w0019", "w0000", "w0000", "w3434", "w3434", "b17"}));
    // 16h has the terms D, S and S AND D: where the glyph bit is 0 the destination stays, where it
    // is 1 the two destination terms cancel out.
    EXPECT_EQ(glyph_params(t, 11)[1], "w0016");  // transparent glyphs over the box
    EXPECT_EQ(t.back(), "b18");
    EXPECT_EQ(host.screen().pixel(59, 39), 0x34u);
    EXPECT_EQ(host.screen().pixel(60, 39), 0u);
}

// Blts with a pattern brush and with a mono source; the word counts of mono rows both ways.
TEST_F(PortLinkTest, PatternAndMonoTransfers) {
    start_199();
    x86::FarPtr brush = realize(win16::OBJ_BRUSH, gdi.create_brush(win16::BS_HATCHED, 0xFFFFFF, win16::HS_CROSS, 0));
    record();
    ASSERT_EQ(driver->BITBLT(screen(), 0, 0, {}, 0, 0, 16, 16, PATCOPY, brush, draw_mode(13, 1, 2)), 1);
    // 8 bpp: 32 pattern words.
    Traffic want = Expect{}.b(0x01).words(32).b(0x02).words(11).b(0x10).t;
    EXPECT_EQ(match(traffic(), want), want);
    // A mono source at x 5, 20 wide: from the dword-aligned x 4, 21 bits, 2 words a row.
    x86::FarPtr mono = gdi.create_bitmap(32, 2, 1);
    record();
    ASSERT_EQ(driver->BITBLT(screen(), 5, 0, mono, 0, 0, 20, 2, SRCCOPY, {}, draw_mode(13, 1, 2)), 1);
    want = Expect{}.b(0x02).words(11).b(0x11).words(2).b(0x13).words(2).b(0x13).t;
    EXPECT_EQ(match(traffic(), want), want);
    // A mono read-back at x 3, 20 wide: bytes 0 to 2, 2 words a row.
    record();
    ASSERT_EQ(driver->BITBLT(gdi.create_bitmap(32, 1, 1), 3, 0, screen(), 0, 0, 20, 1, SRCCOPY, {}, draw_mode(13, 1, 2)), 1);
    want = Expect{}.b(0x02).words(11).b(0x12).b(0x15).reads(2).b(0x15).t;
    EXPECT_EQ(match(traffic(), want), want);
}

// A DIB onto the screen goes as 1Fh and rows closed by 14h; an RLE DIB as 20h, 21h runs, 22h; a run of an odd
// byte count is filled to whole words with a zero byte.
TEST_F(PortLinkTest, DibAndRleToTheScreen) {
    start_199();
    // Builds an 8-bit BITMAPINFO with two palette entries, index 0 black and index 1 white. It is
    // zeroed first, as the fields not set below, the black entry among them, must read 0.
    auto info = [&](uint32_t compression, uint32_t width, uint32_t height) {
        x86::FarPtr bi = gdi.allocate(40 + 8);
        for (uint16_t i = 0; i < 48; i += 2) mem().write16(bi + i, 0);
        mem().write32(bi, 40);
        mem().write32(bi + 4, width);
        mem().write32(bi + 8, height);
        mem().write16(bi + 12, 1);
        mem().write16(bi + 14, 8);
        mem().write32(bi + 16, compression);
        mem().write32(bi + 32, 2);
        mem().write_bytes(bi + 44, std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0});
        return bi;
    };
    x86::FarPtr clip = rect(0, 0, 160, 120);
    x86::FarPtr bits = block(16);
    mem().write_bytes(bits, std::vector<uint8_t>(16, 1));
    record();
    ASSERT_EQ(driver->SETDIBITSTODEVICE(screen(), 6, 2, 0, 2, clip, {}, bits, info(0, 5, 2), {}), 2);
    // x 6, 5 wide at 4 pixels a dword: from x 4, 7 pixels, 4 words a row.
    Traffic want = Expect{}.params({0x04, 6, 2, 5, 2}).b(0x1F).words(4).b(0x14).words(4).b(0x14).t;
    EXPECT_EQ(match(traffic(), want), want);
    // A run of 3 pixels from x 0 of the only row: 3 bytes, sent as 2 words.
    x86::FarPtr rle = block(8);
    // RLE8: a run of three pixels of index 1, then the end-of-bitmap code 0, 1.
    mem().write_bytes(rle, std::vector<uint8_t>{3, 1, 0, 1});
    record();
    ASSERT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 50, 0, 1, clip, {}, rle, info(1, 3, 1), {}), 1);
    Traffic got = traffic();
    // 20h takes the bounds with exclusive right and bottom, (0, 50) to (3, 51); the run follows as
    // count 3, x 0, y 50 and its data.
    want = Expect{}.params({0, 50, 3, 51}).b(0x20).params({3, 0, 50}).b(0x03).words(2).b(0x21).b(0x22).t;
    EXPECT_EQ(match(got, want), want);
    ASSERT_EQ(got.size(), want.size());
    // Third from the end is the second data word. Its high byte is printed first, so "w00" means
    // that the fourth byte sent is 0.
    EXPECT_EQ(got[got.size() - 3].substr(0, 3), "w00");  // the fill byte is 0
    uint32_t white = host.screen().pixel(0, 50);
    EXPECT_EQ(host.screen().pixel(2, 50), white);
    // 1.69 draws no compressed DIB and reports its scans.
    ASSERT_EQ(start_port(Build::V1_69, DRAWING_MODES[1], 0x0206), 1);
    record();
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 50, 0, 1, clip, {}, rle, info(1, 3, 1), {}), 1);
    EXPECT_TRUE(traffic().empty());
}

// In the palettised mode with translation on, pattern and colour words go through the forward table, pixel
// colours and palette entries do not.
TEST_F(PortLinkTest, PalettisedModeTranslation) {
    start_199(DRAWING_MODES[4]);
    // Must follow start_199, which puts the identity back into the forward table.
    translate_palette();
    x86::FarPtr entries = block(4);
    mem().write_bytes(entries, std::vector<uint8_t>{0x11, 0x22, 0x33, 0x00});
    record();
    driver->SETPALETTE(7, 1, entries);
    EXPECT_EQ(traffic(), (Expect{}.params({7, 1}).b(0x03).w({0x2211, 0x0033}).b(0x08).t));
    x86::FarPtr pen = phys_pen(5, 0xFFFF);
    std::vector<std::pair<int, int>> pts{{0, 3}, {1, 4}};
    record();
    driver->SCANLINES(screen(), points(pts), 2, pen, {}, draw_mode(13, 0, 0), {});
    uint16_t t5 = uint16_t(forward[5] * 0x0101);
    Traffic t = traffic();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(Traffic(t.begin(), t.begin() + 3), (Expect{}.b(0x06).w({t5, t5}).t));
    record();
    driver->PIXEL(screen(), 1, 1, 5, draw_mode(13, 0, 0));
    EXPECT_EQ(traffic(), (Expect{}.params({uint16_t(*rop2_to_op_code(13)), 1, 1, 0x0505, 0x0505}).b(0x19).t));
}

TEST_F(PortLinkTest, UpdateColorsSendsTheLowBytes) {
    start_199(DRAWING_MODES[4]);
    x86::FarPtr table = block(512);
    // High byte i, low byte 255 - i, so sending the wrong half shows: entries 0 and 1 are 00FFh
    // and 01FEh, whose low bytes make the word FEFFh.
    for (unsigned i = 0; i < 256; ++i) mem().write16(table + uint16_t(2 * i), uint16_t(0x100 * i + (255 - i)));
    record();
    driver->UPDATECOLORS(1, 2, 3, 4, table);
    Traffic t = traffic();
    ASSERT_EQ(t.size(), 5u + 1 + 128 + 1);
    EXPECT_EQ(Traffic(t.begin(), t.begin() + 6), (Expect{}.params({1, 2, 3, 4}).b(0x03).t));
    EXPECT_EQ(t[6], "wFEFF");
    EXPECT_EQ(t.back(), "b23");
    ASSERT_TRUE(host.colour_update().has_value());
    EXPECT_EQ(host.colour_update()->table[1], 254);
}

TEST_F(PortLinkTest, GdiInfoAndColourTableOfTheOldBuilds) {
    for (auto [b, version, resolution] : {std::tuple{Build::V1_99, uint16_t(0x020B), uint16_t(24)},
                                          {Build::V1_73, uint16_t(0x0207), uint16_t(0)}}) {
        ASSERT_EQ(start_port(b, DRAWING_MODES[1], version), 1);
        EXPECT_EQ(word(gdiinfo, GDIINFO_NUM_COLORS), 48);
        EXPECT_EQ(word(gdiinfo, GDIINFO_PAL_RESOLUTION), resolution);
        x86::FarPtr in = block(2), out = block(4);
        // Escape 5 is GETCOLORTABLE; 47 is the last index of the 48 colours and must give white.
        mem().write16(in, 47);
        EXPECT_EQ(driver->CONTROL(screen(), 5, in, out), 1);
        EXPECT_EQ(mem().read_bytes(out, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0}));
    }
    // 1.73 has no palettised mode: the probe brings no flags word.
    ASSERT_EQ(start_port(Build::V1_73, DRAWING_MODES[4], 0x0207), 1);
    EXPECT_NE(driver->mode_class(), ModeClass::PALETTISED);
}

} // namespace
