/*
 * Tests the driver's smaller entry points: saving and restoring a screen rectangle, fast borders,
 * output dispatch, fixed answers and escapes. The drawing tests start an 8-bit mode, call an
 * entry, and look at its result, the packets the host received and the host's pixels. Packets are
 * cleared before a call whose own traffic is to be counted. The escape tests start no mode and
 * build a driver for the wanted build instead.
 */
#include "display/card/host_commands.h"

#include "drawing_fixture.h"

namespace {

using namespace card;
using cardtest::DRAWING_MODES;
using cardtest::le_words;

constexpr uint32_t PATCOPY = 0xF00021, DSTINVERT = 0x550009;

class OtherEntriesTest : public cardtest::DrawingTest {
protected:
    void SetUp() override { start_mode(DRAWING_MODES[1], 160, 120); }
    // Writes straight into the host's screen, bypassing the driver, so it adds no packets and does
    // not disturb the driver's saved-rectangle state.
    void fill_screen(uint8_t value) {
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) host.screen().set_pixel(x, y, value);
    }
    // Raises interrupt 2Fh as a screen switch notice: the tests use 0x4001 to make the display
    // inactive and 0x4002 to bring it back.
    void screen_interrupt(uint16_t ax) {
        x86::Regs r;
        r.set_ax(ax);
        machine.interrupt(0x2F, r);
    }
    x86::FarPtr solid_brush(uint32_t rgb) { return realize(win16::OBJ_BRUSH, gdi.create_brush(win16::BS_SOLID, rgb)); }
};

TEST_F(OtherEntriesTest, SaveScreenBitmapPutsTheRectangleBack) {
    fill_screen(3);
    x86::FarPtr r = rect(10, 20, 50, 40);
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 0), 1);
    // The rectangle is given by its edges but sent as origin and size: 10 to 50 and 20 to 40
    // become 10, 20, 40, 20.
    EXPECT_EQ(last_packet().header, le_words({0, 0, 10, 20, 40, 20}));
    fill_screen(9);
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 1), 1);
    EXPECT_EQ(last_packet().header, le_words({1, 0, 10, 20, 40, 20}));
    // (49, 39) is the last pixel inside, because the right and bottom edges are exclusive; its
    // neighbours at 50 and 40 must keep the later fill of 9.
    EXPECT_EQ(host.screen().pixel(10, 20), 3u);
    EXPECT_EQ(host.screen().pixel(49, 39), 3u);
    EXPECT_EQ(host.screen().pixel(50, 39), 9u);
    EXPECT_EQ(host.screen().pixel(49, 40), 9u);
}

// What each command answers, and whether it reaches the host, after a given history.
TEST_F(OtherEntriesTest, SaveScreenBitmapFlagRules) {
    struct Case {
        const char* name;
        std::vector<uint16_t> before;  // commands run first
        bool host_refuses;             // the host answers 0 from the command under test on
        uint16_t command, result;
        bool sent;
        uint16_t then_restore;  // what a restore right after answers (2: not tried)
        bool then_sent;
    };
    // A second save is refused without a packet and leaves the first in place, so a restore still
    // works. A refused restore gives up the saved rectangle all the same: the next one answers 0
    // without asking the host. Discarding answers 1 whether or not anything was saved, and sends
    // nothing.
    const Case cases[] = {
        {"second save", {0}, false, 0, 0, false, 1, true},
        {"restore without a save", {}, false, 1, 0, false, 2, false},
        {"discard without a save", {}, false, 2, 1, false, 0, false},
        {"discard after a save", {0}, false, 2, 1, false, 0, false},
        {"unknown command", {0}, false, 3, 0, false, 1, true},
        {"save refused", {}, true, 0, 0, true, 0, false},
        {"restore refused", {0}, true, 1, 0, true, 0, false},
        {"save after a restore", {0, 1}, false, 0, 1, true, 1, true},
    };
    x86::FarPtr r = rect(0, 0, 8, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Discards what the previous case left behind, so every case begins with nothing saved.
        driver->SAVESCREENBITMAP(r, 2);
        // The history has to run with a willing host; the refusal is switched on after it and
        // stays on for the restore that follows.
        host.faults.refuse_save_screen = false;
        for (uint16_t cmd : c.before) driver->SAVESCREENBITMAP(r, cmd);
        host.faults.refuse_save_screen = c.host_refuses;
        // Drops the history's packets, so the count covers the tested command alone.
        host.clear_packets();
        EXPECT_EQ(driver->SAVESCREENBITMAP(r, c.command), c.result);
        EXPECT_EQ(host.packets().size(), c.sent ? 1u : 0u);
        if (c.then_restore == 2) continue;
        host.clear_packets();
        EXPECT_EQ(driver->SAVESCREENBITMAP(r, 1), c.then_restore);
        EXPECT_EQ(host.packets().size(), c.then_sent ? 1u : 0u);
    }
}

TEST_F(OtherEntriesTest, SaveScreenBitmapForgetsAtAModeStartAndIsRefusedWhileInactive) {
    x86::FarPtr r = rect(0, 0, 8, 8);
    ASSERT_EQ(driver->SAVESCREENBITMAP(r, 0), 1);
    screen_interrupt(0x4001);
    // Clears anything sent during the switch, so an empty list means that the refused save did not
    // reach the host.
    host.clear_packets();
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 0), 0);  // the display is not active
    EXPECT_TRUE(host.packets().empty());
    screen_interrupt(0x4002);
    host.clear_packets();
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 1), 0);  // the restart forgot the rectangle
    EXPECT_TRUE(host.packets().empty());
    // A new save succeeds, so the restart cleared the saved state and did not block the entry.
    EXPECT_EQ(driver->SAVESCREENBITMAP(r, 0), 1);
}

TEST_F(OtherEntriesTest, FastBorderDrawsTheFourSidesInsideTheClip) {
    fill_screen(0);
    x86::FarPtr brush = solid_brush(0xFFFFFF);
    x86::FarPtr dm = draw_mode(13, 0, 0xFFFFFF);
    // Frame 20..60 x 10..50, sides 3 wide and 2 deep; the clip cuts the frame's right side off.
    ASSERT_EQ(driver->FASTBORDER(rect(20, 10, 60, 50), 3, 2, PATCOPY, screen(), brush, dm, rect(0, 0, 59, 120)), 1);
    const auto& p = last_packet();
    ASSERT_EQ(p.command, HOSTCMD_FAST_BORDER);
    std::vector<uint8_t> want = le_words({uint16_t(rop3_to_op_code(PATCOPY)), 1, 20, 10, 60, 50,
                                          3, 2, 0, 0, 59, 120});
    // The last four header bytes are copied from the packet itself, so this comparison covers the
    // first 24 bytes; the size check below fixes the total at 28.
    want.insert(want.end(), p.header.begin() + 24, p.header.end());
    EXPECT_EQ(p.header, want);
    EXPECT_EQ(p.header.size(), 28u);
    uint32_t white = host.screen().pixel(20, 10);
    EXPECT_NE(white, 0u);
    // The left side covers x 20 to 22 and the right side 57 to 59, of which the clip at 59 keeps
    // 57 and 58. The top covers scans 10 and 11, the bottom 48 and 49. The undrawn points lie just
    // inside the frame, just outside it or past the clip.
    for (auto [x, y, drawn] : std::vector<std::tuple<int, int, bool>>{
             {20, 10, true}, {58, 11, true}, {40, 12, false}, {22, 30, true}, {23, 30, false}, {57, 30, true},
             {56, 30, false}, {59, 30, false}, {40, 48, true}, {40, 49, true}, {40, 50, false}, {19, 30, false}})
        EXPECT_EQ(host.screen().pixel(x, y), drawn ? white : 0u) << x << "," << y;
}

TEST_F(OtherEntriesTest, FastBorderWithoutPattern) {
    // DSTINVERT reads neither brush nor draw mode: a missing draw mode does not matter.
    fill_screen(0x0F);
    ASSERT_EQ(driver->FASTBORDER(rect(0, 0, 10, 10), 1, 1, DSTINVERT, screen(), {}, {}, rect(0, 0, 160, 120)), 1);
    EXPECT_EQ(last_packet().header.size(), 24u);
    // The flag that announces a pattern is 0 here, and the header ends at 24 bytes because no
    // pattern follows.
    EXPECT_EQ(last_packet().header[2], 0);
    // Inverting 0x0F gives 0xF0 on the border, while the inside keeps its value.
    EXPECT_EQ(host.screen().pixel(0, 5), 0xF0u);
    EXPECT_EQ(host.screen().pixel(5, 5), 0x0Fu);
}

TEST_F(OtherEntriesTest, FastBorderRefusals) {
    x86::FarPtr brush = solid_brush(0xFF0000);
    x86::FarPtr bm = gdi.create_bitmap(16, 16, 8);
    // A memory bitmap as the destination is refused, even with a brush and a draw mode that would
    // do for the screen.
    EXPECT_EQ(driver->FASTBORDER(rect(0, 0, 10, 10), 1, 1, PATCOPY, bm, brush, draw_mode(13, 0, 0), rect(0, 0, 16, 16)), 0);
    // The pattern is wanted and there is no draw mode to colour it.
    EXPECT_EQ(driver->FASTBORDER(rect(0, 0, 10, 10), 1, 1, PATCOPY, screen(), brush, {}, rect(0, 0, 16, 16)), 0);
    EXPECT_TRUE(host.packets().empty());
    screen_interrupt(0x4001);
    host.clear_packets();
    EXPECT_EQ(driver->FASTBORDER(rect(0, 0, 10, 10), 1, 1, PATCOPY, screen(), brush, draw_mode(13, 0, 0), rect(0, 0, 16, 16)), 0);
    EXPECT_TRUE(host.packets().empty());
}

TEST_F(OtherEntriesTest, FastBorderSendsAHollowBrushAsZeros) {
    x86::FarPtr logical = gdi.create_brush(win16::BS_HOLLOW, 0);
    x86::FarPtr brush = realize(win16::OBJ_BRUSH, logical);
    // Whatever the record holds behind its header must not reach the host.
    uint32_t size = driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, logical, {}, {});
    // Fills the part behind the header with a nonzero value, so a driver that copied it would send
    // 0xAA instead of zeros.
    for (uint16_t i = uint16_t(PHYS_BRUSH_HEADER_BYTES); i < size; ++i) mem().write8(brush + i, 0xAA);
    ASSERT_EQ(driver->FASTBORDER(rect(0, 0, 10, 10), 1, 1, PATCOPY, screen(), brush, draw_mode(13, 0, 0), rect(0, 0, 16, 16)), 1);
    const auto& h = last_packet().header;
    // Makes sure that pattern bytes were sent at all, since the check for zeros would also pass on
    // an empty range.
    ASSERT_GT(h.size(), 24u);
    EXPECT_TRUE(std::all_of(h.begin() + 24, h.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(OtherEntriesTest, OutputDispatchesPolylinesAndScanlines) {
    x86::FarPtr p = phys_pen(1, 0xFFFF);
    x86::FarPtr dm = draw_mode(13, 0, 0);
    // Style 6 answers 0 and sends nothing; the two calls after it show styles 18 and 4 leading to
    // polylines and scanlines.
    EXPECT_EQ(driver->OUTPUT(screen(), 6, 2, points({{0, 0}, {9, 9}}), p, {}, dm, {}), 0);
    EXPECT_TRUE(host.packets().empty());
    EXPECT_EQ(driver->OUTPUT(screen(), 18, 2, points({{0, 0}, {9, 9}}), p, {}, dm, rect(0, 0, 160, 120)), 1);
    EXPECT_EQ(host.commands(), std::vector<uint8_t>{HOSTCMD_POLYLINE});
    host.clear_packets();
    // Read as scanlines, the same kind of point list means scan 0 with one span from 2 to 9; the 5
    // takes no part.
    EXPECT_EQ(driver->OUTPUT(screen(), 4, 2, points({{5, 0}, {2, 9}}), p, {}, dm, {}), 1);
    EXPECT_EQ(host.commands(), std::vector<uint8_t>{HOSTCMD_SCANLINES});
}

TEST_F(OtherEntriesTest, EntriesAnsweredWithoutDoingAnything) {
    EXPECT_EQ(driver->VALIDATEMODE(block(16)), 0);
    EXPECT_EQ(driver->CREATEDIBITMAP(), 0);
    EXPECT_EQ(driver->DEVICEBITMAP(screen(), 0, {}, {}), 0);
    EXPECT_EQ(driver->DEVICEMODE(0, 0, {}, {}), 0xFFFF);
    EXPECT_EQ(driver->ENUMDFONTS(screen(), {}, {}, 0), 1);
    EXPECT_EQ(driver->SETATTRIBUTE(screen(), 0, 0, 0), 0);
    EXPECT_TRUE(host.packets().empty());
}

class ControlTest : public cardtest::CardPc {};

TEST_F(ControlTest, EscapesOfEachBuild) {
    struct Case {
        const char* name;
        Build build;
        uint16_t escape;
        std::vector<uint16_t> input;  // words
        int16_t result;
        std::vector<uint8_t> output;  // the COLORREF written, or none
    };
    const std::vector<uint16_t> win95_query{0x0A, 0, 0, 0, 0, 0, 0x0200};
    // For escape 5, build 2.17 answers colours 0 to 19 and 2.00 answers 0 to 47; the first index
    // past the end gives 0 and writes nothing. Escape 0C03h answers -1 when the build knows it but
    // refuses the request, and 0 when the build does not offer it at all. Of the builds tried
    // here, the Windows 95 build of 2.16 offers it.
    const Case cases[] = {
        {"colour 0", Build::V2_17, 5, {0}, 1, {0, 0, 0, 0}},
        {"colour 9", Build::V2_17, 5, {9}, 1, {0xA4, 0xC8, 0xF0, 0}},
        {"colour 19", Build::V2_17, 5, {19}, 1, {0xFF, 0xFF, 0xFF, 0}},
        {"colour 20", Build::V2_17, 5, {20}, 0, {}},
        {"colour FFFFh", Build::V2_17, 5, {0xFFFF}, 0, {}},
        {"2.00 colour 0", Build::V2_00, 5, {0}, 1, {0xFF, 0x80, 0x80, 0}},
        {"2.00 colour 46", Build::V2_00, 5, {46}, 1, {0x82, 0x82, 0x82, 0}},
        {"2.00 colour 47", Build::V2_00, 5, {47}, 1, {0xFF, 0xFF, 0xFF, 0}},
        {"2.00 colour 48", Build::V2_00, 5, {48}, 0, {}},
        {"2.01 colour 20", Build::V2_01, 5, {20}, 0, {}},
        {"query 5", Build::V2_17, 8, {5}, 1, {}},
        {"query 8", Build::V2_17, 8, {8}, 1, {}},
        {"query 0C03h", Build::V2_17, 8, {0x0C03}, 0, {}},
        {"query 0C03h, 2.16 Windows 95", Build::V2_16_WIN95, 8, {0x0C03}, 1, {}},
        {"query 0C03h, 2.16 Windows 3.1", Build::V2_16_WIN31, 8, {0x0C03}, 0, {}},
        {"query 3", Build::V2_17, 8, {3}, 0, {}},
        {"0C03h, 2.16 Windows 95", Build::V2_16_WIN95, 0x0C03, win95_query, 1, {}},
        {"0C03h 0Ch", Build::V2_16_WIN95, 0x0C03, {0x0C, 0, 0, 0, 0, 0, 0x0200}, 1, {}},
        {"0C03h 0Bh", Build::V2_16_WIN95, 0x0C03, {0x0B, 0, 0, 0, 0, 0, 0x0200}, -1, {}},
        {"0C03h other version", Build::V2_16_WIN95, 0x0C03, {0x0A, 0, 0, 0, 0, 0, 0x0300}, -1, {}},
        {"0C03h, 2.17", Build::V2_17, 0x0C03, win95_query, 0, {}},
        {"unknown escape", Build::V2_17, 99, {5}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_driver(c.build);
        x86::FarPtr in = block(32), out = block(8);
        for (size_t i = 0; i < c.input.size(); ++i) mem().write16(in + uint16_t(2 * i), c.input[i]);
        // The filler shows how much was written: a colour changes four bytes and leaves the other
        // four, and a call without output leaves all eight.
        mem().write_bytes(out, std::vector<uint8_t>(8, 0xEE));
        EXPECT_EQ(driver->CONTROL({pdevice, 0}, c.escape, in, out), c.result);
        std::vector<uint8_t> want = c.output;
        want.resize(8, 0xEE);
        if (c.output.empty()) want.assign(8, 0xEE);
        EXPECT_EQ(mem().read_bytes(out, 8), want);
    }
}

TEST_F(ControlTest, MissingInputOrOutputDoesNothing) {
    make_driver();
    x86::FarPtr in = block(4);
    // 5 is a valid colour index, so the zero answer below comes from the missing output and not
    // from the request.
    mem().write16(in, 5);
    EXPECT_EQ(driver->CONTROL({pdevice, 0}, 5, in, {}), 0);
    EXPECT_EQ(driver->CONTROL({pdevice, 0}, 5, {}, block(4)), 0);
    EXPECT_EQ(driver->CONTROL({pdevice, 0}, 8, {}, {}), 0);
}

TEST_F(ControlTest, ValidateModeIsExportedByTheWindows95BuildsOnly) {
    for (auto [b, exported] : {std::pair{Build::V2_17, true}, {Build::V2_16_WIN95, true}, {Build::V2_16_WIN31, false},
                               {Build::V2_01, false}, {Build::V2_00, false}}) {
        // The export is looked up by ordinal in the module of the driver just built, so each build
        // needs its own driver before the lookup.
        make_driver(b);
        EXPECT_EQ(!kernel.GetProcAddress(driver->module(), CardDriver::ORD_VALIDATEMODE).is_null(), exported);
    }
}

} // namespace
