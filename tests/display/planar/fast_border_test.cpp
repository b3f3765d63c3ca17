#include "display/planar/phys_objects.h"
#include "host/display/planar_host.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "tests/display/planar/fixture.h"
#include "tests/display/planar/link_log.h"

namespace {

using namespace planartest;
namespace p = planar;

constexpr uint32_t PATCOPY = 0x00F00021, PATINVERT = 0x005A0049, DSTINVERT = 0x00550009;

class FastBorder : public PlanarPc {
protected:
    void SetUp() override { ASSERT_EQ(start(), 1); }
    win16::GdiObjects gdi{kernel};
    x86::FarPtr screen() { return {pdevice, 0}; }
    x86::FarPtr rect(int16_t l, int16_t t, int16_t r, int16_t b) {
        x86::FarPtr at = gdi.allocate(sizeof(win16::RECT));
        mem().write(at, win16::RECT{l, t, r, b});
        return at;
    }
    x86::FarPtr realize(x86::FarPtr logical) {
        x86::FarPtr out = gdi.allocate(sizeof(p::VgaPhysBrush));
        driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, logical, out, {});
        return out;
    }
    // A brush from an 8x8 mono bitmap whose rows are all `row`.
    x86::FarPtr mono_pattern_brush(uint8_t row) {
        x86::FarPtr bm = gdi.create_bitmap(8, 8, 1);
        for (uint16_t y = 0; y < 8; ++y) gdi.write_scan(bm, y, std::vector<uint8_t>{row, 0});
        return realize(gdi.create_pattern_brush(bm));
    }
    std::vector<std::string> pattern_of(const uint8_t (&planes)[4][8]) {
        std::vector<std::string> t{op(p::PORTLINK_PATTERN)};
        const uint8_t* bytes = &planes[0][0];
        for (unsigned i = 0; i < 16; ++i) t.push_back(w(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8)));
        return t;
    }
    uint16_t border(uint32_t rop, x86::FarPtr brush, x86::FarPtr dest = {}, x86::FarPtr drawmode = {}) {
        return driver->FASTBORDER(rect(10, 20, 110, 80), 4, 3, rop, dest.is_null() ? screen() : dest, brush,
                                  drawmode, rect(0, 0, 800, 600));
    }
    x86::FarPtr red() { return realize(gdi.create_brush(win16::BS_SOLID, 0x0000FF)); }
    x86::FarPtr shape() {
        return gdi.create_cursor_shape(0, 0, 32, 32, std::vector<uint8_t>(128, 0xFF), std::vector<uint8_t>(128, 0));
    }
};

// Parameters before the pattern, inside an exclusion of the rectangle less its right and bottom edges.
TEST_F(FastBorder, SendsParametersThenPatternInsideTheExclusion) {
    driver->SETCURSOR(shape());
    driver->MOVECURSOR(60, 40);  // inside the frame: hidden for the border and shown again after
    x86::FarPtr brush = red();
    const auto phys = mem().read<p::VgaPhysBrush>(brush);
    LinkLog log(machine.ports());
    EXPECT_EQ(border(PATINVERT, brush), 1);
    EXPECT_EQ(log.take(), cat({cursor_hide(), marker_block(p::PORTLINK_PARAMS, {3, 10, 20, 110, 80, 4, 3, 0, 0, 800, 600}),
                               pattern_of(phys.planes), {op(p::PORTLINK_FAST_BORDER)}, cursor_move(60, 40)}));
    const auto& s = driver->cursor_state();
    EXPECT_EQ(s.exclude_left, 0);
    EXPECT_EQ(s.exclude_right, 111);
    EXPECT_EQ(s.exclude_bottom, 79);
}

TEST_F(FastBorder, RefusalsSendNothing) {
    x86::FarPtr brush = red();
    x86::FarPtr hollow = realize(gdi.create_brush(win16::BS_HOLLOW, 0));
    struct Case {
        const char* name;
        uint32_t rop;
        x86::FarPtr brush, dest;
    } cases[] = {
        {"DSTINVERT", DSTINVERT, brush, {}},
        {"SRCCOPY", 0x00CC0020, brush, {}},
        {"memory destination", PATCOPY, brush, gdi.create_bitmap(16, 16, 1)},
        {"null brush", PATCOPY, {}, {}},
        {"hollow brush", PATCOPY, hollow, {}},
    };
    for (const Case& c : cases) {
        LinkLog log(machine.ports());
        EXPECT_EQ(border(c.rop, c.brush, c.dest), 0) << c.name;
        EXPECT_TRUE(log.take().empty()) << c.name;
    }
    x86::Regs r;
    r.set_ax(0x4001);  // the screen goes to the background
    machine.interrupt(0x2F, r);
    LinkLog log(machine.ports());
    EXPECT_EQ(border(PATCOPY, brush), 0);
    EXPECT_TRUE(log.take().empty());
}

// A brush from a mono bitmap takes the draw mode's colours: 1 bits the background, 0 bits the text colour.
TEST_F(FastBorder, MonoPatternBrushTakesTheDrawModeColours) {
    x86::FarPtr brush = mono_pattern_brush(0xF0);
    // Physical colours carry the index byte on top: text light red (9), background blue (12).
    x86::FarPtr dm = gdi.create_drawmode(13, 0x090000FFu, 0x0CFF0000u);
    LinkLog log(machine.ports());
    EXPECT_EQ(border(PATCOPY, brush, {}, dm), 1);
    uint8_t planes[4][8];
    const uint8_t by_plane[4] = {0x0F, 0x00, 0xF0, 0xFF};  // 9 = planes 0 and 3, 12 = planes 2 and 3
    for (unsigned pl = 0; pl < 4; ++pl)
        for (unsigned r = 0; r < 8; ++r) planes[pl][r] = by_plane[pl];
    auto tokens = log.take();
    std::vector<std::string> pattern(tokens.begin() + 12, tokens.begin() + 29);
    EXPECT_EQ(pattern, pattern_of(planes));
    const auto phys = mem().read<p::VgaPhysBrush>(brush);
    EXPECT_EQ(phys.text_colour, 0x09);
    EXPECT_EQ(phys.background_colour, 0x0C);
}

// The host draws the frame that was asked for.
TEST_F(FastBorder, HostDrawsTheFrame) {
    host::PlanarHost arm(machine, vga);
    EXPECT_EQ(border(PATCOPY, red()), 1);
    EXPECT_TRUE(arm.errors().empty());
    EXPECT_EQ(arm.pixel(10, 20), 9);
    EXPECT_EQ(arm.pixel(109, 79), 9);
    EXPECT_EQ(arm.pixel(13, 50), 9);
    EXPECT_EQ(arm.pixel(14, 50), 0);
    EXPECT_EQ(arm.pixel(60, 22), 9);
    EXPECT_EQ(arm.pixel(60, 23), 0);
    EXPECT_EQ(arm.pixel(110, 50), 0);
}

// MOVECURSOR at every port write of FASTBORDER and SETCURSOR: no cursor bytes inside another command, and
// the move held back by the exclusion comes out exactly once.
TEST_F(FastBorder, InterruptingMovesStayOutsideTheCommands) {
    host::PlanarHost arm(machine, vga);
    LinkLog log(machine.ports());
    MoveInjector<p::PlanarDriver> inject(machine, user_code, *driver);
    driver->SETCURSOR(shape());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(border(PATCOPY, red()), 1);
        driver->SETCURSOR(shape());
    }
    inject.armed = false;
    auto tokens = log.take();
    EXPECT_EQ(first_malformed_command(tokens), std::vector<std::string>{});
    EXPECT_TRUE(arm.errors().empty());
    EXPECT_GT(inject.moves, 50u);
    EXPECT_TRUE(arm.cursor().visible);
    EXPECT_EQ(arm.cursor().x, inject.last.first);
    EXPECT_EQ(arm.cursor().y, inject.last.second);
    auto last_move = cursor_move(inject.last.first, inject.last.second);
    EXPECT_EQ(occurrences(tokens, last_move), 1u);
}

} // namespace
