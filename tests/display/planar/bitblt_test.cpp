#include "display/planar/cursor.h"
#include "platform/win16/font_records.h"
#include "platform/win16/pascal.h"
#include "display/planar/phys_objects.h"
#include "tests/display/planar/blt_model.h"
#include "tests/display/planar/fixture.h"
#include "tests/display/planar/link_log.h"

namespace {

using namespace planartest;
namespace p = planar;

constexpr uint32_t SRCCOPY = 0x00CC0020, PATCOPY = 0x00F00021;

bool offloaded(uint8_t rop3) { return p::vga_host_rop(rop3).has_value(); }

class Blt : public PlanarPc {
protected:
    void SetUp() override {
        ASSERT_EQ(start(), 1);
        stack_sel = give_task_stack();
    }
    uint16_t stack_sel = 0;
    win16::GdiObjects gdi{kernel};
    SurfaceIo io{vga, gdi};
    std::mt19937 rng{1234};

    // The screen's top `lines` lines, those a test compares.
    Surface screen(int lines = 600) { return {Surface::SCREEN, {pdevice, 0}, 800, lines, 100}; }
    Surface mono(uint16_t w, uint16_t h, uint16_t width_bytes = 0) {
        x86::FarPtr bm = gdi.create_bitmap(w, h, 1, width_bytes);
        return {Surface::MONO, bm, w, h, gdi.bitmap(bm).bmWidthBytes};
    }
    Surface colour(uint16_t w, uint16_t h) {
        x86::FarPtr bm = gdi.create_plane_bitmap(w, h);
        return {Surface::COLOUR, bm, w, h, gdi.bitmap(bm).bmWidthBytes};
    }
    // A brush with a different pattern in each plane and in its monochrome rows.
    p::VgaPhysBrush random_brush() {
        p::VgaPhysBrush b{};
        for (auto& plane : b.planes)
            for (uint8_t& row : plane) row = uint8_t(rng());
        for (uint8_t& row : b.mono) row = uint8_t(rng());
        b.style = p::BRUSH_COLOUR_PATTERN;
        return b;
    }
    x86::FarPtr brush_at = gdi.allocate(sizeof(p::VgaPhysBrush)), drawmode_at = gdi.allocate(sizeof(win16::DRAWMODE));
    x86::FarPtr put_brush(const p::VgaPhysBrush& b) {
        mem().write(brush_at, b);
        return brush_at;
    }
    static uint32_t physical(uint8_t index) { return uint32_t(p::index_byte(index)) << 24; }
    x86::FarPtr drawmode(uint8_t background, uint8_t text) {
        win16::DRAWMODE dm{};
        dm.Rop2 = 13;
        dm.bkMode = win16::OPAQUE;
        dm.bkColor = physical(background);
        dm.TextColor = physical(text);
        mem().write(drawmode_at, dm);
        return drawmode_at;
    }

    uint16_t blt(const Surface& dest, const Surface* src, const BltCase& c, x86::FarPtr brush, x86::FarPtr dm,
                 uint16_t low_word = 0) {
        return driver->BITBLT(dest.device, int16_t(c.dest_x), int16_t(c.dest_y), src ? src->device : x86::FarPtr{},
                              int16_t(c.src_x), int16_t(c.src_y), int16_t(c.width), int16_t(c.height),
                              uint32_t(c.rop3) << 16 | low_word, brush, dm);
    }

    // Runs the blit and compares every pixel of the destination with the model.
    void check(const Surface& dest, const Surface* src, const BltCase& c, uint16_t low_word = 0) {
        const p::VgaPhysBrush brush = random_brush();
        const Pixels before = io.read(dest);
        const Pixels source_before = src ? io.read(*src) : Pixels{};
        const bool same = src && src->device == dest.device;
        const Pixels want = model_blt(before, dest.colour(), src ? (same ? &before : &source_before) : nullptr,
                                      src && src->colour(), brush, c);
        ASSERT_EQ(blt(dest, src, c, put_brush(brush), drawmode(c.background, c.text), low_word), 1);
        const Pixels got = io.read(dest);
        for (int y = 0; y < dest.height; ++y)
            for (int x = 0; x < dest.width; ++x)
                if (got(x, y) != want(x, y)) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(got(x, y)) << ", want "
                                  << int(want(x, y));
                    return;
                }
    }
};

// Every raster operation, monochrome and colour, on the screen (where the driver draws it) and on memory
// bitmaps, with every bit offset, both directions and widths 1 to 40.
TEST_F(Blt, EveryOperationMatchesThePixelModel) {
    Surface dests[] = {mono(80, 6), colour(80, 6), screen(16)};
    Surface sources[] = {mono(80, 6), colour(80, 6), screen(16)};
    for (const Surface& s : sources) io.randomize(s, rng);
    unsigned n = 0;
    for (unsigned rop = 0; rop < 256; ++rop)
        for (const Surface& d : dests)
            for (const Surface& s : sources)
                for (int k = 0; k < 3; ++k) {
                if (d.kind == Surface::SCREEN && offloaded(uint8_t(rop))) continue;
                io.randomize(d, rng);
                BltCase c{};
                c.rop3 = uint8_t(rop);
                c.width = int(1 + n++ % 40);
                c.height = int(1 + rng() % 4);
                c.dest_x = int(rng() % unsigned(80 - c.width + 1));
                c.src_x = int(rng() % unsigned(80 - c.width + 1));
                c.dest_y = int(rng() % unsigned(6 - c.height + 1));
                c.src_y = int(rng() % unsigned(6 - c.height + 1));
                if (d.kind == Surface::SCREEN && s.kind == Surface::SCREEN) c.src_y += 10;  // apart
                c.background = uint8_t(rng() % 16);
                c.text = uint8_t(rng() % 16);
                SCOPED_TRACE(testing::Message() << "rop " << std::hex << rop << std::dec << " dest " << d.kind
                                                << " source " << s.kind << " width " << c.width << " from "
                                                << c.src_x << "," << c.src_y << " to " << c.dest_x << ","
                                                << c.dest_y);
                check(d, &s, c);
                if (HasFailure()) return;
                }
}

// Blits wide enough for the inner bytes to loop over the unrolled bodies, entered part way for a remainder.
TEST_F(Blt, WideBlitsMatchThePixelModel) {
    Surface dests[] = {mono(160, 3), colour(160, 3), screen(16)};
    Surface sources[] = {mono(160, 3), colour(160, 3), screen(16)};
    for (const Surface& s : sources) io.randomize(s, rng);
    for (uint8_t rop : {uint8_t(0xB8), uint8_t(0x1B), uint8_t(0x33), uint8_t(0x0A), uint8_t(0xCC), uint8_t(0x66)})
        for (const Surface& d : dests)
            for (const Surface& s : sources)
                for (int width : {41, 57, 64, 77, 100, 129}) {
                    if (d.kind == Surface::SCREEN && offloaded(rop)) continue;
                    io.randomize(d, rng);
                    BltCase c{int(rng() % 8), 0, int(rng() % 8), 0, width, 3, rop, uint8_t(rng() % 16), uint8_t(rng() % 16)};
                    if (d.kind == Surface::SCREEN && s.kind == Surface::SCREEN) c.src_y = 10;
                    if (rng() % 2) std::swap(c.dest_x, c.src_x);
                    SCOPED_TRACE(testing::Message() << "rop " << std::hex << int(rop) << std::dec << " dest " << d.kind
                                                    << " source " << s.kind << " width " << width);
                    check(d, &s, c);
                    if (HasFailure()) return;
                }
}

// A copy inside one bitmap or the screen that overlaps itself reads every source pixel before it is
// overwritten: left to right, right to left and bottom to top.
TEST_F(Blt, OverlappingCopiesKeepTheSource) {
    struct Move {
        int dx, dy;
    } moves[] = {{-1, 0}, {1, 0}, {0, 1}, {0, -1}, {9, 1}, {-7, 1}, {3, -1}};
    Surface surfaces[] = {mono(64, 8), colour(64, 8), screen(8)};
    for (const Surface& s : surfaces)
        for (const Move& m : moves)
            for (int width : {1, 5, 8, 17, 40}) {
                io.randomize(s, rng);
                BltCase c{};
                c.rop3 = 0xB8;  // drawn locally on the screen too
                c.width = width;
                c.height = 5;
                c.src_x = 12;
                c.src_y = 1;
                c.dest_x = c.src_x + m.dx;
                c.dest_y = c.src_y + m.dy;
                SCOPED_TRACE(testing::Message() << "surface " << s.kind << " move " << m.dx << "," << m.dy
                                                << " width " << width);
                check(s, &s, c);
                c.rop3 = 0xCC;
                if (s.kind != Surface::SCREEN) check(s, &s, c);
            }
}

// A huge bitmap of three segments with fill bytes at the end of each: copied bottom to top into another, and
// from a line range across a segment boundary to the screen.
TEST_F(Blt, HugeBitmapsCrossSegmentsOnTheRightLines) {
    const Surface src = mono(2000, 600, 250);  // 262 lines a segment, 36 fill bytes
    ASSERT_NE(gdi.bitmap(src.device).bmSegmentIndex, 0);
    ASSERT_EQ(gdi.bitmap(src.device).bmScanSegment, 262);
    const Surface dest = mono(2000, 601, 250);
    io.randomize(src, rng);
    io.randomize(dest, rng);
    check(dest, &src, BltCase{3, 1, 5, 0, 37, 600, 0xCC, 0, 0});
    check(dest, &src, BltCase{20, 1, 13, 0, 37, 600, 0x1B, 0, 0});
    const Surface big_colour = colour(600, 250);  // 4 x 76 bytes a line: 215 lines a segment
    ASSERT_NE(gdi.bitmap(big_colour.device).bmSegmentIndex, 0);
    io.randomize(big_colour, rng);
    check(screen(), &src, BltCase{100, 40, 9, 250, 30, 30, 0xB8, 2, 12});
    check(screen(), &big_colour, BltCase{100, 100, 9, 0, 30, 119, 0xB8, 2, 12});
    check(big_colour, &big_colour, BltCase{11, 1, 10, 0, 30, 119, 0xCC, 0, 0});
}

} // namespace

namespace {

// Each refusal returns 0 and draws nothing.
TEST_F(Blt, RefusalsReturnZeroAndDrawNothing) {
    const Surface src = mono(32, 4), dest = mono(32, 4);
    io.randomize(src, rng);
    io.randomize(dest, rng);
    p::VgaPhysBrush hollow = random_brush();
    hollow.style = p::BRUSH_HOLLOW;
    const x86::FarPtr two_planes = gdi.create_bitmap(32, 4, 1);
    mem().write8(two_planes + 8, 2);  // bmPlanes
    const x86::FarPtr eight_bits = gdi.create_bitmap(32, 4, 8);
    struct Case {
        const char* what;
        x86::FarPtr dest, src;
        uint32_t rop;
        bool brush, hollow_brush;
    } cases[] = {
        {"a top byte in the ROP", dest.device, src.device, SRCCOPY | 0x01000000, false, false},
        {"a hollow brush", dest.device, {}, PATCOPY, true, true},
        {"no brush", dest.device, {}, PATCOPY, false, false},
        {"no source", dest.device, {}, SRCCOPY, false, false},
        {"two planes", two_planes, src.device, SRCCOPY, false, false},
        {"eight bits a pixel", dest.device, eight_bits, SRCCOPY, false, false},
    };
    const Pixels before = io.read(dest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const x86::FarPtr brush = c.brush ? put_brush(c.hollow_brush ? hollow : random_brush()) : x86::FarPtr{};
        EXPECT_EQ(driver->BITBLT(c.dest, 0, 0, c.src, 0, 0, 16, 4, c.rop, brush, drawmode(0, 15)), 0);
        EXPECT_EQ(io.read(dest), before);
    }
    // With the screen disabled only the screen is refused.
    driver->DISABLE({pdevice, 0});
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 0, 0, src.device, 0, 0, 16, 4, SRCCOPY, {}, {}), 0);
    EXPECT_EQ(driver->BITBLT(dest.device, 0, 0, {pdevice, 0}, 0, 0, 16, 4, SRCCOPY, {}, {}), 0);
    EXPECT_EQ(driver->BITBLT(dest.device, 0, 0, src.device, 0, 0, 16, 4, 0x00330008, {}, {}), 1);
    EXPECT_NE(io.read(dest), before);
}

// Without room on the stack nothing is drawn; refused for the program's buffer, after the cursor was kept off
// the screen rectangle, the exclusion is undone.
TEST_F(Blt, StackRoomRefusals) {
    const Surface s = screen(8);
    io.randomize(s, rng);
    const Pixels before = io.read(s);
    for (uint16_t sp : {uint16_t(0x100 + 0x50), uint16_t(0x100 + 0x60 + 0x100)}) {
        SCOPED_TRACE(sp);
        driver->set_stack({stack_sel, sp});
        EXPECT_EQ(driver->BITBLT({pdevice, 0}, 0, 0, {pdevice, 0}, 3, 1, 40, 4, 0x00330008, {}, {}), 0);
        EXPECT_EQ(io.read(s), before);
        EXPECT_EQ(driver->cursor_state().flags & p::CURSOR_EXCLUDED, 0);
        EXPECT_EQ(driver->stack().sp, sp);
    }
    driver->set_stack({stack_sel, 0x100 + 0x60 + 0x1E4 + 2});
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 0, 0, {pdevice, 0}, 3, 1, 40, 4, 0x00330008, {}, {}), 1);
    EXPECT_NE(io.read(s), before);
}

// The rectangle kept free of the cursor (stored widened to 16-pixel columns): the destination, a screen
// source, or for screen to screen the rectangle covering both unless one lies below the visible lines (reached
// through the header of the whole video memory).
TEST_F(Blt, CursorExclusionRectangle) {
    const x86::FarPtr all = driver->screen_header();
    const Surface m = mono(64, 16);
    struct Case {
        const char* what;
        bool dest_screen, src_screen;
        int16_t dx, dy, sx, sy;
        std::array<int16_t, 4> want;
    } cases[] = {
        {"screen to screen", true, true, 200, 300, 10, 10, {0, 10, 223, 304}},
        {"from the strip", true, true, 200, 300, 10, 600, {192, 300, 223, 304}},
        {"to the strip", true, true, 200, 600, 10, 10, {0, 10, 31, 14}},
        {"to the screen", true, false, 200, 300, 10, 10, {192, 300, 223, 304}},
        {"from the screen", false, true, 20, 3, 100, 200, {96, 200, 127, 204}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(driver->BITBLT(c.dest_screen ? all : m.device, c.dx, c.dy, c.src_screen ? all : m.device, c.sx, c.sy, 20, 5, 0x00B8074A,
                                 put_brush(random_brush()), drawmode(0, 15)),
                  1);
        const p::VgaCursorState& st = driver->cursor_state();
        EXPECT_EQ((std::array<int16_t, 4>{st.exclude_left, st.exclude_top, st.exclude_right, st.exclude_bottom}),
                  c.want);
        EXPECT_EQ(st.flags & p::CURSOR_EXCLUDED, 0);
    }
}

// The blits the host takes, as they go out: clipped to the source, with the colour word.
TEST_F(Blt, OffloadedBlitsGoToTheHost) {
    const Surface src = mono(64, 4);
    io.randomize(src, rng);
    LinkLog log(machine.ports());
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 100, 50, {}, 0, 0, 8, 1, 0x00000042, {}, {}), 1);
    EXPECT_EQ(log.take(), cat({constant_pattern(0), marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 8, 1}),
                               {op(p::PORTLINK_PATTERN_BLT)}}));
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 100, 50, {}, 0, 0, 8, 1, 0x00550009, {}, {}), 1);
    EXPECT_EQ(log.take(), cat({constant_pattern(0xFFFF), marker_block(p::PORTLINK_PARAMS, {3, 100, 50, 8, 1}),
                               {op(p::PORTLINK_PATTERN_BLT)}}));
    // Source x 13, 10 wide: bit offset 5, two bytes a line; the colour word from the draw mode (text 9, back 12).
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 100, 50, src.device, 13, 1, 10, 2, SRCCOPY, {}, drawmode(12, 9)), 1);
    auto line = [&](int y) {
        const std::vector<uint8_t> row = gdi.read_plane_row(src.device, uint16_t(y), 0);
        return std::vector<std::string>{w(uint16_t(row[1] | row[2] << 8)), op(p::PORTLINK_LINE_DONE)};
    };
    EXPECT_EQ(log.take(), cat({marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 10, 2, 5, 0x090C, 2}),
                               {op(p::PORTLINK_MONO_IMAGE)}, line(1), line(2)}));
    // A source x of -3 moves the destination right and narrows the blit.
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 100, 50, {pdevice, 0}, -3, 4, 10, 2, SRCCOPY, {}, {}), 1);
    EXPECT_EQ(log.take(),
              cat({marker_block(p::PORTLINK_PARAMS, {0, 103, 50, 7, 2, 0, 4}), {op(p::PORTLINK_SCREEN_BLT)}}));
    // MERGECOPY is drawn here.
    EXPECT_EQ(driver->BITBLT({pdevice, 0}, 100, 50, src.device, 0, 0, 8, 1, 0x00C000CA, put_brush(random_brush()),
                             drawmode(12, 9)),
              1);
    EXPECT_TRUE(log.take().empty());
}

// A bitmap destination holds the blit to its extent, whatever extent the caller gave; and the inner bytes
// follow the ROP3 index whatever the low word says.
TEST_F(Blt, MemoryDestinationsAndTheRopLowWord) {
    const Surface dest = mono(64, 4), src = colour(64, 4);
    io.randomize(src, rng);
    io.randomize(dest, rng);
    const p::VgaPhysBrush brush = random_brush();
    const Pixels want = model_blt(io.read(dest), false, nullptr, false, brush, BltCase{0, 0, 0, 0, 64, 4, 0xF0, 0, 0});
    EXPECT_EQ(driver->BITBLT(dest.device, -5, -2, {}, 0, 0, 1000, 1000, PATCOPY, put_brush(brush), {}), 1);
    EXPECT_EQ(io.read(dest), want);
    EXPECT_EQ(driver->BITBLT(dest.device, 60, 0, src.device, 0, 0, 1000, 1000, SRCCOPY, {}, drawmode(3, 0)), 1);
    for (uint16_t low : {uint16_t(0x0020), uint16_t(0x0021), uint16_t(0x0042)})
        for (uint8_t rop : {uint8_t(0xF0), uint8_t(0x0F), uint8_t(0x00), uint8_t(0xFF), uint8_t(0xCC)}) {
            SCOPED_TRACE(testing::Message() << std::hex << int(rop) << " " << low);
            check(dest, &src, BltCase{3, 0, 1, 0, 50, 4, rop, 3, 0}, low);
            check(colour(64, 4), &dest, BltCase{3, 0, 3, 0, 50, 4, rop, 3, 0}, low);
        }
}

// A brush made from a monochrome bitmap takes the draw mode's colours (1 bits the background), and keeps them
// for the next blit; on a monochrome destination the colours count as black or white.
TEST_F(Blt, MonochromePatternBrushTakesTheDrawModeColours) {
    const x86::FarPtr pattern_bm = gdi.create_bitmap(8, 8, 1);
    for (uint16_t y = 0; y < 8; ++y) gdi.write_plane_row(pattern_bm, y, 0, std::vector<uint8_t>{0xF0, 0});
    const x86::FarPtr brush = gdi.allocate(sizeof(p::VgaPhysBrush));
    ASSERT_EQ(driver->REALIZEOBJECT({pdevice, 0}, win16::OBJ_BRUSH, gdi.create_pattern_brush(pattern_bm), brush, {}),
              sizeof(p::VgaPhysBrush));
    const Surface dest = colour(16, 2);
    EXPECT_EQ(driver->BITBLT(dest.device, 0, 0, {}, 0, 0, 16, 2, PATCOPY, brush, drawmode(12, 9)), 1);
    const Pixels got = io.read(dest);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(got(x, 1), (x & 7) < 4 ? 12 : 9) << x;
    auto b = mem().read<p::VgaPhysBrush>(brush);
    EXPECT_EQ(b.background_colour, p::index_byte(12));
    EXPECT_EQ(b.text_colour, p::index_byte(9));
    const Surface m = mono(16, 2);
    EXPECT_EQ(driver->BITBLT(m.device, 0, 0, {}, 0, 0, 16, 2, PATCOPY, brush, drawmode(15, 10)), 1);
    b = mem().read<p::VgaPhysBrush>(brush);
    EXPECT_EQ(b.background_colour, p::index_byte(15));
    EXPECT_EQ(b.text_colour, p::index_byte(15));  // light green counts as white
}

// BITBLT and SAVESCREENBITMAP as GDI and USER call them: the arguments in their order on the stack.
TEST_F(Blt, CalledThroughTheExports) {
    using A = win16::PascalArg;
    const uint16_t call_stack = kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x1000);
    auto call = [&](uint16_t ordinal, std::initializer_list<A> args) {
        return win16::pascal_call(machine, kernel.GetProcAddress(driver->module(), ordinal), call_stack, 0x0F00, args);
    };
    const Surface src = mono(64, 8), dest = colour(64, 8);
    io.randomize(src, rng);
    io.randomize(dest, rng);
    const p::VgaPhysBrush brush = random_brush();
    const BltCase c{5, 2, 11, 1, 30, 4, 0xB8, 3, 12};
    const Pixels source = io.read(src);
    const Pixels want = model_blt(io.read(dest), true, &source, false, brush, c);
    EXPECT_EQ(call(1, {A::p(dest.device), A::w(5), A::w(2), A::p(src.device), A::w(11), A::w(1), A::w(30), A::w(4),
                       A::d(0x00B8074A), A::p(put_brush(brush)), A::p(drawmode(3, 12))}),
              1u);
    EXPECT_EQ(io.read(dest), want);
    const x86::FarPtr rect = gdi.allocate(sizeof(win16::RECT));
    mem().write(rect, win16::RECT{0, 0, 8, 8});
    EXPECT_EQ(call(92, {A::p(rect), A::w(0)}), 0xFFFFu);
    EXPECT_EQ(call(92, {A::p(rect), A::w(0)}), 0u);  // already saved
    EXPECT_EQ(call(92, {A::p(rect), A::w(2)}), 0xFFFFu);
}

// A local blit on the screen leaves the VGA at rest: a colour compare from the screen included.
TEST_F(Blt, ScreenBlitsLeaveTheRegistersAtRest) {
    const Surface m = mono(64, 4);
    EXPECT_EQ(driver->BITBLT(m.device, 0, 0, {pdevice, 0}, 3, 0, 40, 4, SRCCOPY, {}, drawmode(4, 0)), 1);
    EXPECT_EQ(vga.gc(hw::Vga::GC_MODE), 0);
    EXPECT_EQ(vga.seq(hw::Vga::SEQ_MAP_MASK), 0x0F);
    EXPECT_EQ(vga.gc(hw::Vga::GC_BIT_MASK), 0xFF);
    EXPECT_EQ(reserved(p::RSV_MODE_SHADOW), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

} // namespace
