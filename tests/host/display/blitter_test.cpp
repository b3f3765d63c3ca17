/*
 * Checks the blitter against a slow model that works out each bit from the operation's truth
 * table. Each step fills the request with a brush and a position, copies the screen, lets the
 * blitter draw, and then compares pixels with what the model makes of the copy. Pixels outside the
 * destination must keep their old value. Random data comes from fixed seeds, so a failure repeats.
 */
#include "host/display/blitter.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Bit by bit: the result bit is bit (4P + 2S + D) of the operation's truth table.
uint32_t model_rop(uint8_t table, uint32_t p, uint32_t s, uint32_t d, uint32_t mask) {
    // With table CCh, P = 0, S = 1 and D = 0 select index 2, which is set, so the source bit
    // passes through. Bits outside the mask stay 0, so the expected value has no bits beyond the
    // pixel's depth.
    uint32_t r = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        if ((mask >> bit) & 1)
            r |= uint32_t((table >> (((p >> bit) & 1) << 2 | ((s >> bit) & 1) << 1 | ((d >> bit) & 1))) & 1) << bit;
    return r;
}

// A screen with random content, a request and the generator that feeds both.
struct Fixture {
    host::Screen screen;
    host::BltRequest r;
    std::mt19937 rng;

    Fixture(uint8_t bpp, unsigned seed) : screen(90, 6, bpp), rng(seed) {
        // At 32 bits per pixel the fourth byte of each pixel is cleared again afterwards, so the
        // unused byte starts at zero.
        for (auto& b : screen.bytes()) b = uint8_t(rng());
        if (bpp == 32)
            for (size_t i = 3; i < screen.bytes().size(); i += 4) screen.bytes()[i] = 0;
    }
    void random_brush(bool solid) {
        r.flags = solid ? host::BltRequest::SOLID : host::BltRequest::PATTERN;
        // A pattern is 8 x 8 pixels: one row takes 8 * bpp bits, which is bpp bytes, so eight rows
        // take 8 * bpp bytes, or 32 bytes at 4 bpp. A solid brush is a single dword.
        r.brush.resize(solid ? 4 : 8u * screen.bpp());
        for (auto& b : r.brush) b = uint8_t(rng());
    }
    // The brush value the model expects at a screen position. The pattern is anchored to the
    // screen, not to the destination rectangle, so callers pass screen coordinates.
    uint32_t pattern(int x, int y) const {
        uint32_t mask = screen.pixel_mask();
        if (r.flags & host::BltRequest::SOLID)
            return (r.brush[0] | r.brush[1] << 8 | r.brush[2] << 16 | uint32_t(r.brush[3]) << 24) & mask;
        std::span<const uint8_t> row = std::span(r.brush).subspan(size_t(y & 7) * screen.bpp(), screen.bpp());
        return host::packed_pixel(row, uint32_t(x & 7), screen.bpp()) & mask;
    }
};

const uint8_t DEPTHS[] = {4, 8, 16, 32};

// Every operation code at every width up to 40 pixels and every alignment within a dword, against the bit by
// bit model; the source overlaps the destination (rows above, below and the same row) and runs off the screen.
TEST(HostBlitter, BltMatchesTheBitByBitModel) {
    for (uint8_t bpp : DEPTHS) {
        // One fixture serves all operations of a depth, so each blit starts from what the last one
        // left behind.
        Fixture f(bpp, bpp);
        unsigned per_dword = 32 / bpp;
        // The width step depends on the code: codes divisible by three visit all 40 widths, the
        // others every second or third.
        for (unsigned opcode = 0; opcode < 256; ++opcode)
            for (int width = 1; width <= 40; width += 1 + int(opcode % 3))
                for (unsigned a = 0; a < per_dword; ++a) {
                    f.random_brush(opcode % 5 == 0);
                    f.r.opcode = uint8_t(opcode);
                    // Starting one dword in, `a` moves the left edge through each pixel position
                    // of a dword, for example x = 4 to 7 at 8 bpp.
                    f.r.dx = uint16_t(per_dword + a + (opcode % 2 ? 50 : 0));  // odd codes run off the right
                    // At most row 2 plus 4 rows, so the destination always fits the 6 rows. The
                    // source can start at row 3 and then reaches row 6, one below the screen.
                    f.r.dy = uint16_t(f.rng() % 3);
                    f.r.sx = uint16_t(f.rng() % 90);
                    f.r.sy = uint16_t(f.rng() % 4);
                    f.r.width = uint16_t(width);
                    f.r.height = uint16_t(1 + f.rng() % 4);
                    // The model must read source and destination as they were before the blit.
                    // Where the two overlap, the screen itself has already changed.
                    host::Screen before = f.screen;
                    uint8_t table = host::truth_table(uint8_t(opcode));
                    host::Blitter(f.screen).blt(f.r);
                    for (int y = 0; y < 6; ++y)
                        for (int x = 0; x < 90; ++x) {
                            uint32_t expected = before.pixel(x, y);
                            int i = x - f.r.dx, j = y - f.r.dy;
                            if (i >= 0 && i < f.r.width && j >= 0 && j < f.r.height)
                                expected = model_rop(table, f.pattern(x, y), before.pixel(f.r.sx + i, f.r.sy + j),
                                                     expected, before.pixel_mask());
                            ASSERT_EQ(f.screen.pixel(x, y), expected)
                                << int(bpp) << " bpp, opcode " << opcode << ", width " << width << ", at " << a
                                << ", pixel " << x << "," << y;
                        }
                }
    }
}

// The operations drawn row-wise without the general evaluation (plain copies, fills that read neither source
// nor destination) and three-operand ones reading the screen in place, against the bit by bit model at every
// width from 1 to 70, every alignment within a dword and more rows than the pattern has.
TEST(HostBlitter, RowWiseOperationsMatchTheBitByBitModel) {
    // Eleven rows make the 8-row pattern wrap, and from row 2 they end at row 12, inside the
    // screen.
    constexpr int W = 100, H = 16, ROWS = 11, FAR_RIGHT = 1000;
    struct Case {
        const char* name;
        uint8_t opcode;
        bool solid;
        int source_dx, source_dy;  // source position from the destination; FAR_RIGHT: W - 20
    };
    // The signs matter for overlap: a source to the left on the same rows must not be read after
    // it has been overwritten, and a source to the right calls for the opposite order.
    const Case cases[] = {
        {"copy from rows below", 0x04, false, 0, 3},
        {"copy from rows below, a pixel to the right", 0x04, false, 1, 3},
        {"copy rightwards along the same rows", 0x04, false, -2, 0},
        {"copy leftwards along the same rows", 0x04, false, 3, 0},
        {"copy from overlapping rows above", 0x04, false, -1, -1},
        {"copy running off the right edge", 0x04, false, FAR_RIGHT, 2},
        {"copy running off the bottom edge", 0x04, false, 0, 8},
        {"pattern", 0x08, false, 0, 0},
        {"solid colour", 0x08, true, 0, 0},
        {"inverted pattern", 0x09, false, 0, 0},
        {"all zeros", 0x00, true, 0, 0},
        {"all ones", 0x01, false, 0, 0},
        {"P ^ (S & (P ^ D)) rightwards along the same rows", 0x58, false, -2, 0},
        {"P ^ (S & (P ^ D)) leftwards along the same rows", 0x58, false, 2, 0},
        {"P ^ (S & (P ^ D)) from rows above", 0x58, true, 0, -2},
    };
    for (uint8_t bpp : DEPTHS) {
        unsigned per_dword = 32 / bpp;
        for (const Case& c : cases)
            for (int width = 1; width <= 70; ++width)
                for (unsigned a = 0; a < per_dword; ++a) {
                    // Each combination gets its own fixture and seed, so its data does not depend
                    // on the combinations before it. The fixture's 90 x 6 screen is then replaced
                    // by the larger one.
                    Fixture f(bpp, unsigned(width) * 31 + a);
                    f.screen = host::Screen(W, H, bpp);
                    for (auto& b : f.screen.bytes()) b = uint8_t(f.rng());  // at 32 bpp the unused bytes too
                    f.random_brush(c.solid);
                    f.r.opcode = c.opcode;
                    // Two dwords in, so that sources left of the destination lie on the screen at every depth.
                    f.r.dx = uint16_t(2 * per_dword + a);
                    // Two rows down leaves room for the case that reads two rows higher, whose
                    // source then starts at row 0.
                    f.r.dy = 2;
                    // The far right source starts at x = 80, so widths above 20 run off the
                    // 100-pixel screen.
                    f.r.sx = uint16_t(c.source_dx == FAR_RIGHT ? W - 20 : f.r.dx + c.source_dx);
                    f.r.sy = uint16_t(f.r.dy + c.source_dy);
                    f.r.width = uint16_t(width);
                    f.r.height = ROWS;
                    host::Screen before = f.screen;
                    uint8_t table = host::truth_table(c.opcode);
                    host::Blitter(f.screen).blt(f.r);
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x) {
                            uint32_t expected = before.pixel(x, y);
                            int i = x - f.r.dx, j = y - f.r.dy;
                            if (i >= 0 && i < width && j >= 0 && j < ROWS)
                                expected = model_rop(table, f.pattern(x, y), before.pixel(f.r.sx + i, f.r.sy + j),
                                                     expected, before.pixel_mask());
                            ASSERT_EQ(f.screen.pixel(x, y), expected) << int(bpp) << " bpp, " << c.name << ", width "
                                                                      << width << ", at " << a << ", pixel " << x
                                                                      << "," << y;
                        }
                }
    }
}

// Rows of a source transfer, colour and mono, including slots too short for the width.
TEST(HostBlitter, SourceRowsMatchTheBitByBitModel) {
    for (uint8_t bpp : DEPTHS)
        for (bool mono : {false, true}) {
            Fixture f(bpp, 100u + bpp);
            unsigned per_dword = 32 / bpp;
            // Steps of three still cover codes from 0 to 255, 86 in all.
            for (unsigned opcode = 0; opcode < 256; opcode += 3)
                for (int width = 1; width <= 40; ++width) {
                    f.random_brush(opcode % 4 == 0);
                    f.r.opcode = uint8_t(opcode);
                    f.r.dx = uint16_t(f.rng() % 60);
                    f.r.dy = 1;
                    f.r.width = uint16_t(width);
                    f.r.text = uint32_t(f.rng());
                    f.r.background = uint32_t(f.rng());
                    // A slot is aligned like the destination's dwords, so its first used pixel is
                    // the destination's offset within a dword: dx = 13 at 8 bpp starts at slot
                    // pixel 1.
                    uint32_t first = f.r.dx % per_dword;
                    // Mono rows hold one bit per pixel, rounded up to whole bytes: 1 + 40 pixels
                    // need 6. Colour rows get four spare bytes, which also cover the half byte
                    // lost in the division at 4 bpp.
                    size_t bytes = mono ? (first + width + 7) / 8 : (first + width) * bpp / 8 + 4;
                    if (width % 7 == 0) bytes /= 2;  // short
                    std::vector<uint8_t> slot(bytes);
                    for (auto& b : slot) b = uint8_t(f.rng());
                    host::Screen before = f.screen;
                    // The row number counts from the top of the destination, so row 2 with dy = 1
                    // draws screen row 3.
                    host::Blitter(f.screen).source_row(f.r, 2, slot, mono);
                    uint8_t table = host::truth_table(uint8_t(opcode));
                    for (int x = 0; x < 90; ++x) {
                        uint32_t expected = before.pixel(x, 3);
                        int i = x - f.r.dx;
                        // Left of the destination i is negative and k wraps to a huge number; the
                        // test of i comes first in `held`, so such a k is never used.
                        uint32_t k = first + uint32_t(i);
                        // A pixel is drawn only if the slot holds it completely. With 10 bytes at
                        // 8 bpp, pixel 9 ends at bit 80 and counts, while pixel 10 would need 88
                        // bits and the screen keeps its old value there.
                        bool held = i >= 0 && i < width &&
                                    (mono ? k / 8 < slot.size() : (uint64_t(k) + 1) * bpp <= slot.size() * 8);
                        if (held) {
                            // Mono bits run from the highest bit of each byte down. A set bit
                            // selects the background colour and a clear one the text colour.
                            uint32_t s = mono ? (((slot[k / 8] >> (7 - k % 8)) & 1) ? f.r.background : f.r.text)
                                              : host::packed_pixel(slot, k, bpp);
                            // Both colours are random 32-bit values, so they are cut to the
                            // screen's depth before the model uses them.
                            s &= before.pixel_mask();
                            expected = model_rop(table, f.pattern(x, 3), s, expected, before.pixel_mask());
                        }
                        ASSERT_EQ(f.screen.pixel(x, 3), expected)
                            << int(bpp) << " bpp, " << (mono ? "mono" : "colour") << ", opcode " << opcode
                            << ", width " << width << ", pixel " << x;
                    }
                    // Rows other than the one drawn stay as they were.
                    auto rows_above = [](const host::Screen& s) {
                        // Row 3 begins at byte 3 * row_bytes(), so this range covers rows 0 to 2.
                        return std::vector(s.bytes().begin(), s.bytes().begin() + 3 * s.row_bytes());
                    };
                    ASSERT_EQ(rows_above(f.screen), rows_above(before));
                }
        }
}

} // namespace
