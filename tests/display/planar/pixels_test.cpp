/*
 * Runs the planar driver's pixel read, pixel set and scan-line search and compares the results
 * with ones worked out here from known patterns of colour indices and a small ROP2 model. The
 * fixture helpers turn plain ints and colour indices into the driver's 16-bit coordinates and
 * physical colours. One pixel call serves for both jobs: without a draw mode it reads, with one it
 * sets. The read, set and search tests draw matching patterns on the screen, in a 4-plane bitmap
 * and in a monochrome one, then check the resting state.
 */
#include "platform/win16/pascal.h"
#include "tests/display/planar/draw_fixture.h"

namespace p = planar;
using namespace planartest;
using win16::PascalArg;

namespace {

// Since 3 and 16 share no factor, any 16 neighbouring pixels of a row hold all 16 indices once:
// row 0 starts 0, 3, 6, 9, 12, 15, 2.
uint8_t mixed(int x, int y) { return uint8_t((x * 3 + y) & 15); }

// The ROP2 code less 1 is a truth table with two bits for each pen value: 0 clears, 1 inverts D, 2
// keeps D, 3 sets. Code 7 (XOR) gives 6, binary 0110: a pen of 0 picks 10 and keeps D, a pen of 1
// picks 01 and inverts it.
bool rop2_bit(int rop2, bool P, bool D) {
    const unsigned code = (unsigned(rop2 - 1) & 15) >> (P ? 2 : 0) & 3;
    return code == 3 || (code == 1 && !D) || (code == 2 && D);
}

class Pixels : public DrawPc {
protected:
    // The casts let a test pass -1, which the driver's unsigned comparison then sees as 65535.
    uint32_t pixel(x86::FarPtr dest, int x, int y, uint32_t colour = 0, x86::FarPtr mode = {}) {
        return driver->PIXEL(dest, int16_t(x), int16_t(y), colour, mode);
    }
    uint16_t scan(x86::FarPtr dest, int x, int y, uint8_t index, uint16_t style) {
        return driver->SCANLR(dest, int16_t(x), int16_t(y), physical(index), style);
    }
    static uint32_t expected_colour(uint8_t index) {
        const p::Rgb c = p::COLOUR_TABLE[index];
        return physical(index) | uint32_t(c.b) << 16 | uint32_t(c.g) << 8 | c.r;
    }
};

// A read gives the pixel's physical colour: its table RGB and index byte; a monochrome bitmap gives white's
// or black's.
TEST_F(Pixels, ReadsGiveThePhysicalColour) {
    x86::FarPtr bm = gdi.create_plane_bitmap(16, 2), mono = gdi.create_bitmap(16, 1, 1);
    fill_screen(16, 2, mixed);
    fill_bitmap(bm, 16, 2, mixed);
    fill_bitmap(mono, 16, 1, [](int x, int) -> uint8_t { return uint8_t(x & 1); });
    // Row 4 lies below the two filled rows, so this pixel does not disturb the reads of row 1.
    put_screen(3, 4, 1);
    // A literal, not expected_colour, so that the byte order is pinned independently: index in the
    // top byte, red 80 in the lowest.
    EXPECT_EQ(pixel(screen(), 3, 4), 0x01000080u);
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(pixel(screen(), x, 1), expected_colour(mixed(x, 1))) << x;
        EXPECT_EQ(pixel(bm, x, 1), expected_colour(mixed(x, 1))) << x;
        EXPECT_EQ(pixel(mono, x, 0), (x & 1) ? 0x3FFFFFFFu : 0x20000000u) << x;
    }
    expect_resting();
    EXPECT_EQ(vga.gc(p::GC_READ_MAP), 0);
}

// A set gives the ROP2's result in the pixel alone, on the screen (one or two passes) and in 4-plane and
// monochrome bitmaps, and returns 0.
TEST_F(Pixels, SetsApplyEveryRop2) {
    x86::FarPtr bm = gdi.create_plane_bitmap(16, 1), mono = gdi.create_bitmap(16, 1, 1);
    for (int16_t rop2 = 1; rop2 <= 16; ++rop2)
        for (uint8_t colour : {0, 3, 9, 12, 15}) {
            // Refilled for every mode and colour, because the sets below change the destination
            // that the expected values are computed from.
            fill_screen(16, 1, mixed);
            fill_bitmap(bm, 16, 1, mixed);
            fill_bitmap(mono, 16, 1, mixed);
            const x86::FarPtr mode = drawmode(rop2);
            // Pixels 0, 5, 10 and 15 hold 0, 15, 14 and 13, so each plane has both a 0 and a 1 as
            // destination. With the five pen colours, every plane meets all four pen and
            // destination pairs. The pixels between show whether a set spills over.
            for (int x = 0; x < 16; x += 5) {
                EXPECT_EQ(pixel(screen(), x, 0, physical(colour), mode), 0u);
                EXPECT_EQ(pixel(bm, x, 0, physical(colour), mode), 0u);
                EXPECT_EQ(pixel(mono, x, 0, physical(colour), mode), 0u);
            }
            expect_resting();
            const std::vector<uint8_t> on_screen = screen_area(16, 1), in_bitmap = bitmap_area(bm, 16, 1),
                                       in_mono = bitmap_area(mono, 16, 1);
            // On a monochrome bitmap the pen is one bit taken from the physical colour's index
            // byte, not from the four plane bits.
            const bool mono_pen = (p::index_byte(colour) & p::INDEX_MONO_WHITE) != 0;
            for (int x = 0; x < 16; ++x) {
                const uint8_t d = mixed(x, 0);
                uint8_t want = d, want_mono = d & 1;
                if (x % 5 == 0) {
                    want = 0;
                    // The planes combine independently. With ROP2 7, colour 9 and x 10, the
                    // destination is 14 and the result is 1001 xor 1110 = 0111, so 7.
                    for (unsigned n = 0; n < 4; ++n)
                        if (rop2_bit(rop2, colour >> n & 1, d >> n & 1)) want |= uint8_t(1 << n);
                    want_mono = rop2_bit(rop2, mono_pen, d & 1);
                }
                ASSERT_EQ(on_screen[size_t(x)], want) << "rop2 " << rop2 << " colour " << int(colour) << " x " << x;
                ASSERT_EQ(in_bitmap[size_t(x)], want) << "rop2 " << rop2 << " colour " << int(colour) << " x " << x;
                ASSERT_EQ(in_mono[size_t(x)], want_mono) << "rop2 " << rop2 << " colour " << int(colour) << " x " << x;
            }
        }
}

// Coordinates outside the device (compared unsigned) and the screen in the background are refused, with
// the screen untouched.
TEST_F(Pixels, RefusalsLeaveTheScreenAlone) {
    x86::FarPtr bm = gdi.create_plane_bitmap(16, 4);
    for (auto [x, y] : {std::pair{800, 0}, {0, 600}, {-1, 5}, {5, -1}})
        EXPECT_EQ(pixel(screen(), x, y), 0x80000000u) << x << "," << y;
    EXPECT_EQ(pixel(bm, 16, 0), 0x80000000u);
    // A refused set returns the same value as a refused read, which sets it apart from the 0 of a
    // set that worked.
    EXPECT_EQ(pixel(bm, 0, 4, physical(15), drawmode(13)), 0x80000000u);
    // A refused search gives 0x8000, distinct from the 0xFFFF of a search that ran and found
    // nothing.
    EXPECT_EQ(scan(screen(), 800, 0, 0, 0), 0x8000);
    EXPECT_EQ(scan(bm, 3, 4, 0, 0), 0x8000);
    EXPECT_EQ(scan(bm, -1, 0, 0, 2), 0x8000);
    vmm.broadcast(0x4001);
    EXPECT_EQ(pixel(screen(), 1, 1, physical(15), drawmode(13)), 0x80000000u);
    EXPECT_EQ(pixel(screen(), 1, 1), 0x80000000u);
    EXPECT_EQ(scan(screen(), 1, 1, 0, 0), 0x8000);
    // Had the refused set gone through, mode 13 (copy pen) would have left 15 here.
    EXPECT_EQ(screen_pixel(1, 1), 0);
}

// SCANLR on a line of white with two pixels of 12 at 21 and 30: each direction and search, from its start
// pixel itself, on the screen and in 4-plane and monochrome bitmaps.
TEST_F(Pixels, ScanlrFindsTheFirstPixelOfOrNotOfTheColour) {
    // A width of 36 leaves four unused pixels in the fifth byte of a row, which the searches near
    // the end below depend on.
    x86::FarPtr bm = gdi.create_plane_bitmap(36, 1), mono = gdi.create_bitmap(36, 1, 1);
    auto line = [](int x, int) -> uint8_t { return (x == 21 || x == 30) ? 12 : 15; };
    fill_screen(800, 1, line);
    fill_bitmap(bm, 36, 1, line);
    fill_bitmap(mono, 36, 1, [](int x, int) -> uint8_t { return (x == 21 || x == 30) ? 0 : 1; });
    struct Case {
        int x;
        // Bit 0 set looks for the colour, clear for the first pixel that differs from it; bit 1
        // set searches leftwards. From 21 with index 12, style 0 gives 22, style 2 gives 20 and
        // style 3 stops at once on 21.
        uint16_t style;
        uint8_t index;  // 12 is black on the monochrome bitmap
        uint16_t want;
    };
    const Case cases[] = {
        {0, 1, 12, 21},        {21, 1, 12, 21},     {22, 1, 12, 30},  {31, 1, 12, 0xFFFF},
        {35, 3, 12, 30},       {29, 3, 12, 21},     {20, 3, 12, 0xFFFF}, {21, 0, 12, 22},
        {21, 2, 12, 20},       {30, 0, 15, 30},     {29, 0, 15, 30},  {0, 2, 15, 0xFFFF},
        {21, 3, 12, 21},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan(bm, c.x, 0, c.index, c.style), c.want) << "4-plane from " << c.x << " style " << c.style;
        EXPECT_EQ(scan(mono, c.x, 0, c.index, c.style), c.want) << "mono from " << c.x << " style " << c.style;
        EXPECT_EQ(scan(screen(), c.x, 0, c.index, c.style), c.want) << "screen from " << c.x << " style " << c.style;
    }
    // Rightwards to the end of the line: the screen's last pixel, and a bitmap's padding pixels, which do not
    // count.
    EXPECT_EQ(scan(screen(), 799, 0, 12, 1), 0xFFFF);
    EXPECT_EQ(scan(screen(), 790, 0, 15, 0), 0xFFFF);
    EXPECT_EQ(scan(bm, 31, 0, 15, 0), 0xFFFF) << "the padding of the last byte differs from white";
    EXPECT_EQ(scan(bm, 31, 0, 0, 1), 0xFFFF);
    // 7 and 8 differ in all four planes, and the only match lies more than two bytes left of the
    // start.
    fill_bitmap(bm, 36, 1, [](int x, int) -> uint8_t { return x == 2 ? 7 : 8; });
    EXPECT_EQ(scan(bm, 20, 0, 7, 3), 2) << "grey 808080 at the left";
    EXPECT_EQ(vga.gc(p::GC_MODE), 0);
    EXPECT_EQ(reserved(p::RSV_MODE_SHADOW), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    expect_resting();
}

// The entries are reached through their ordinals with GDI's Pascal frames.
TEST_F(Pixels, ExportedByOrdinal) {
    put_screen(5, 6, 9);
    auto call = [&](uint16_t ordinal, std::initializer_list<PascalArg> args) {
        return win16::pascal_call(machine, kernel.GetProcAddress(driver->module(), ordinal), stack_sel, 0x1FF0, args);
    };
    EXPECT_EQ(call(9, {PascalArg::p(screen()), PascalArg::w(5), PascalArg::w(6), PascalArg::d(0), PascalArg::p({})}),
              expected_colour(9));
    // SCANLR returns 16 bits, so the upper half of the call's 32-bit result is masked off before
    // the comparison.
    EXPECT_EQ(call(12, {PascalArg::p(screen()), PascalArg::w(0), PascalArg::w(6), PascalArg::d(physical(9)),
                        PascalArg::w(1)}) & 0xFFFF,
              5u);
}

} // namespace
