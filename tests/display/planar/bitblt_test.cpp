#include "display/planar/cursor.h"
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
        mem().write16({stack_sel, p::TaskStack::STACK_LIMIT}, 0x0100);
        mem().write16({stack_sel, p::TaskStack::LOWEST_USED}, 0x0F00);
        driver->set_stack({stack_sel, 0x0F00});
    }
    uint16_t stack_sel = kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x1000);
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
