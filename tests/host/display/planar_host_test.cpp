/*
 * Drives PlanarHost through its command and data ports and checks what it draws in the four planes
 * of an emulated VGA. Tests describe the traffic as lists of Write records joined with +, and send
 * plays them in order. The host keeps parameter and pattern blocks as they arrive, and an
 * operation byte then acts on the latest ones, so blocks must come before the operation that uses
 * them. Results are read as colour indices through pixel, through shown_pixel and picture when the
 * cursor counts, and as messages in errors.
 */
#include "host/display/planar_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::PlanarHost;

// One write to the port link: "op" a byte to the command port, "w" a word and "b" a byte to the data port.
struct Write {
    char kind;
    uint16_t value;
};
using Writes = std::vector<Write>;

Writes op(uint8_t code) { return {{'o', code}}; }
Writes words(std::initializer_list<uint16_t> ws) {
    Writes out;
    for (uint16_t w : ws) out.push_back({'w', w});
    return out;
}
// The left side is taken by value and extended, so a sequence reads from left to right in the
// order the ports see it.
Writes operator+(Writes a, const Writes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Writes params(std::initializer_list<uint16_t> ws) { return op(PlanarHost::PARAMS) + words(ws); }
// A pattern is 16 words, 8 bytes for each of the four planes in turn. With 0xFFFF all planes are
// set and the fill colour is index 15.
Writes pattern(uint16_t w) { return op(PlanarHost::PATTERN) + Writes(16, Write{'w', w}); }

class PlanarHostTest : public ::testing::Test {
protected:
    PlanarHostTest() { vga.set_crtc(0x13, 40); }  // 80 bytes a line
    void send(const Writes& ws) {
        for (const Write& w : ws) {
            if (w.kind == 'o') machine.ports().out8(PlanarHost::COMMAND_PORT, uint8_t(w.value));
            else if (w.kind == 'w') machine.ports().out16(PlanarHost::DATA_PORT, w.value);
            else machine.ports().out8(PlanarHost::DATA_PORT, uint8_t(w.value));
        }
    }
    // Colour indices of a row of pixels.
    std::string row(int x, int y, int n) {
        // One hex digit a pixel, read back through the host, so a row compares directly with a
        // string such as "00FFFF00".
        std::string s;
        for (int i = 0; i < n; ++i) s += "0123456789ABCDEF"[host.pixel(x + i, y)];
        return s;
    }
    // Writes the planes directly, without the ports, so a test can set up a background that does
    // not depend on the commands under test. Bit p of the index goes to plane p. Pixel (10, 20) is
    // byte 20 * 80 + 1 = 1601, mask 0x20.
    void set_row(int x, int y, const std::string& indices) {
        for (size_t i = 0; i < indices.size(); ++i) {
            uint8_t v = uint8_t(std::stoi(indices.substr(i, 1), nullptr, 16));
            unsigned at = unsigned(y) * 80 + unsigned(x + int(i)) / 8, bit = 0x80u >> ((x + int(i)) & 7);
            for (unsigned p = 0; p < 4; ++p)
                vga.plane(p)[at] = uint8_t((v >> p & 1) ? vga.plane(p)[at] | bit : vga.plane(p)[at] & ~bit);
        }
    }

    // The order of these three matters: the VGA is built on the machine and the host on both, and
    // members are constructed in the order they are declared.
    x86::Machine machine;
    hw::Vga vga{machine};
    PlanarHost host{machine, vga};
};

// Framing faults: each is logged and the command it spoils draws nothing.
TEST_F(PlanarHostTest, FramingFaultsAreReportedAndDropTheCommand) {
    // Fill parameters are the class, x, y, width and height. Images add the bit offset of the
    // first pixel, the colour word and the bytes in a line. So {0, 0, 0, 16, 1, 3, 0, 2} asks for
    // 16 pixels from bit 3, which takes 19 bits where 2 bytes hold 16.
    struct Case {
        const char* name;
        Writes writes;
        const char* error;
    } cases[] = {
        {"short pattern", op(PlanarHost::PATTERN) + words({1, 2, 3}) + params({0, 0, 0, 8, 1}) + op(PlanarHost::PATTERN_BLT),
         "pattern block of 3 words"},
        {"params too long", pattern(0xFFFF) + params({0, 0, 0, 8, 1, 9}) + op(PlanarHost::PATTERN_BLT),
         "PATTERN_BLT takes 5 parameter words, got 6"},
        {"no pattern yet", params({0, 0, 0, 8, 1}) + op(PlanarHost::PATTERN_BLT), "PATTERN_BLT without a pattern"},
        {"unknown byte", op(0x03), "unknown byte 03h"},
        {"unknown high byte", op(0x20), "unknown byte 20h"},
        {"word outside a block", words({7}), "data word 07h outside a block"},
        {"byte outside a line", Writes{{'b', 5}}, "data byte 05h outside an image line"},
        {"line too short", params({0, 0, 0, 16, 1, 0, 0x0F00, 2}) + op(PlanarHost::MONO_IMAGE) + Writes{{'b', 0xFF}} +
                               op(PlanarHost::LINE_DONE),
         "single byte at byte 0 of a 2-byte run"},
        {"missing line end",
         params({0, 0, 0, 16, 2, 0, 0x0F00, 2}) + op(PlanarHost::MONO_IMAGE) + words({0xFFFF, 0xFFFF}),
         "line 0 goes on past 2 bytes: missing LINE_DONE"},
        {"wrong count at line end", params({0, 0, 0, 8, 1, 0, 0x0F00, 3}) + op(PlanarHost::MONO_IMAGE) +
                                        Writes{{'b', 0xFF}} + op(PlanarHost::LINE_DONE),
         "line 0 of 1 bytes, expected 3"},
        {"operation inside a line", params({0, 0, 0, 8, 1, 0, 0x0F00, 3}) + op(PlanarHost::MONO_IMAGE) +
                                        Writes{{'b', 0xFF}} + op(PlanarHost::CURSOR_HIDE),
         "operation byte 0Ch inside line 0"},
        {"word where an odd run begins", params({0, 0, 0, 8, 1, 0, 0x0F00, 3}) + op(PlanarHost::MONO_IMAGE) +
                                             words({0xFFFF}),
         "word at byte 0 of a 3-byte run"},
        {"operation inside a colour line", params({0, 0, 0, 16, 1, 0, 0, 2}) + op(PlanarHost::COLOUR_IMAGE) +
                                               words({0xFFFF}) + op(PlanarHost::CURSOR_HIDE),
         "operation byte 0Ch inside line 0"},
        {"image cut short", params({0, 0, 0, 16, 2, 0, 0, 2}) + op(PlanarHost::MONO_IMAGE) + words({0xFFFF}) +
                                op(PlanarHost::LINE_DONE) + op(PlanarHost::CURSOR_HIDE),
         "image ended after 1 of 2 lines"},
        {"line too small for the width", params({0, 0, 0, 16, 1, 3, 0, 2}) + op(PlanarHost::MONO_IMAGE),
         "MONO_IMAGE: 2 bytes a line cannot hold 16 pixels from bit 3"},
        {"line done outside an image", op(PlanarHost::LINE_DONE), "LINE_DONE outside an image"},
        {"cursor shape too tall", params({33}) + op(PlanarHost::CURSOR_SHAPE), "CURSOR_SHAPE with 1 parameter words"},
        {"border short", pattern(0xFFFF) + params({0, 0, 0, 8, 8, 1, 1}) + op(PlanarHost::FAST_BORDER),
         "FAST_BORDER takes 11 parameter words, got 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine, VGA and host, so messages, blocks and pixels from one
        // case cannot reach the next.
        x86::Machine m;
        hw::Vga v{m};
        v.set_crtc(0x13, 40);
        PlanarHost h{m, v};
        for (const Write& w : c.writes) {
            if (w.kind == 'o') m.ports().out8(PlanarHost::COMMAND_PORT, uint8_t(w.value));
            else if (w.kind == 'w') m.ports().out16(PlanarHost::DATA_PORT, w.value);
            else m.ports().out8(PlanarHost::DATA_PORT, uint8_t(w.value));
        }
        ASSERT_FALSE(h.errors().empty());
        // Only the first message is compared, and only as a part of the text, so later messages
        // caused by the same bad sequence do not matter.
        EXPECT_NE(h.errors().front().find(c.error), std::string::npos) << h.errors().front();
        // 160 bytes are the first two lines, which is where the destinations in these cases begin.
        for (unsigned p = 0; p < 4; ++p)
            EXPECT_EQ(std::count(v.plane(p).begin(), v.plane(p).begin() + 160, 0), 160) << "nothing drawn";
    }
}

// The host keeps the latest block of each kind: a second fill reuses the pattern, the border takes its
// parameters before its pattern.
TEST_F(PlanarHostTest, LatestBlocksServeLaterOperations) {
    send(pattern(0xFFFF) + params({0, 2, 0, 4, 1}) + op(PlanarHost::PATTERN_BLT));
    send(params({0, 10, 1, 3, 1}) + op(PlanarHost::PATTERN_BLT));
    EXPECT_EQ(row(0, 0, 8), "00FFFF00");
    EXPECT_EQ(row(8, 1, 6), "00FFF0");
    // Class 3 over pixels 0..15 with index 15 flips each pixel, so the four set before become 0
    // and their neighbours F.
    send(params({3, 0, 0, 16, 1}) + op(PlanarHost::PATTERN_BLT));  // the pattern again, XORed
    EXPECT_EQ(row(0, 0, 8), "FF0000FF");
    EXPECT_TRUE(host.errors().empty());
}

// Classes on a row of known pixels; the pattern's planes come from bytes 8p + row.
TEST_F(PlanarHostTest, PatternFillCombinesByClass) {
    // Plane 0 rows all 0xF0, plane 2 rows all 0x0F: left half index 1, right half index 4.
    Writes p = op(PlanarHost::PATTERN) + Writes(4, Write{'w', 0xF0F0}) + Writes(4, Write{'w', 0}) +
               Writes(4, Write{'w', 0x0F0F}) + Writes(4, Write{'w', 0});
    struct Case {
        uint16_t cls;
        const char* want;
    } cases[] = {{0, "11114444"}, {1, "33336667"}, {2, "01014044"}, {3, "32322623"}, {4, "CDCDD9DC"}};
    // With pattern 1 on the left and 4 on the right, class 0 copies the pattern, 1 ORs, 2 ANDs, 3
    // XORs and 4 gives the complement of the XOR. For the first pixel, 2 and 1 give 1, 3, 0, 3 and
    // C. The row is set again for each case because the fill reads what is there.
    for (const Case& c : cases) {
        set_row(0, 5, "23236267");
        send(p + params({c.cls, 0, 5, 8, 1}) + op(PlanarHost::PATTERN_BLT));
        EXPECT_EQ(row(0, 5, 8), c.want) << "class " << c.cls;
    }
}

TEST_F(PlanarHostTest, ScreenCopyIsSafeForOverlap) {
    set_row(0, 0, "123456789A");
    // The last two parameters are the source x and y. Copying two pixels to the right, a plain
    // left-to-right loop would read pixels it had already overwritten and repeat 12 all along. The
    // copy back to the left below overlaps the other way, so both directions are covered.
    send(params({0, 2, 0, 8, 1, 0, 0}) + op(PlanarHost::SCREEN_BLT));
    EXPECT_EQ(row(0, 0, 10), "1212345678");
    send(params({0, 0, 0, 8, 1, 2, 0}) + op(PlanarHost::SCREEN_BLT));
    EXPECT_EQ(row(0, 0, 10), "1234567878");
    set_row(0, 1, "ABC");
    // If the second block were appended to the first, the operation would see 14 words instead of
    // 7.
    send(params({0, 0, 2, 3, 1, 0, 1}) + params({0, 0, 2, 3, 1, 0, 1}) + op(PlanarHost::SCREEN_BLT));
    EXPECT_EQ(row(0, 2, 3), "ABC") << "a later parameter block replaces an earlier one";
}

// Mono: 1 bits are the background (low byte of the colour word), 0 bits the text colour; the first pixel
// is at the bit offset; odd runs begin with a single byte.
TEST_F(PlanarHostTest, ImageLinesDrawFromTheirBitOffset) {
    // Words carry their low byte first, so 0x55F0 is the bytes F0, 55. In the colour word 0x0C09,
    // 0 bits draw C and 1 bits draw 9. The second line's bytes are 07, FF: its five leading 0 bits
    // lie before the offset, so all ten pixels come out as 9.
    send(params({0, 4, 0, 10, 2, 5, 0x0C09, 2}) + op(PlanarHost::MONO_IMAGE) + words({0x55F0}) +
         op(PlanarHost::LINE_DONE) + words({0xFF07}) + op(PlanarHost::LINE_DONE));
    EXPECT_EQ(row(4, 0, 10), "CCCC9C9C9C");  // bytes F0 55 from bit 5: 000 0101010
    EXPECT_EQ(row(4, 1, 10), "9999999999");
    // Colour, n = 3: four runs of one byte and one word, one LINE_DONE.
    Writes line;
    // Each plane's run is one byte and one word. The 0x80 in plane 0 sets pixel 0 to index 1. In
    // plane 3 the word 0x0100 sends 00 and then 01, so the last bit of the third byte sets pixel
    // 23 to index 8.
    for (uint8_t p = 0; p < 4; ++p) line = line + Writes{{'b', uint8_t(p == 0 ? 0x80 : 0x00)}} + words({p == 3 ? uint16_t(0x0100) : uint16_t(0)});
    send(params({0, 0, 3, 24, 1, 0, 0, 3}) + op(PlanarHost::COLOUR_IMAGE) + line + op(PlanarHost::LINE_DONE));
    EXPECT_EQ(row(0, 3, 1), "1");
    EXPECT_EQ(row(22, 3, 2), "08");
    EXPECT_TRUE(host.errors().empty()) << host.errors().front();
}

// Destinations off the planes are clipped, never written around; lines below the visible screen are kept.
TEST_F(PlanarHostTest, AccessesAreClippedToThePlanes) {
    send(pattern(0xFFFF) + params({0, uint16_t(-4), 818, 8, 10, 0}) + params({0, uint16_t(-4), 818, 8, 10}) +
         op(PlanarHost::PATTERN_BLT));
    EXPECT_EQ(row(0, 818, 5), "FFFF0");
    EXPECT_EQ(row(0, 819, 4), "FFFF") << "the first 16 bytes of line 819 lie inside the planes";
    EXPECT_EQ(row(0, 0, 4), "0000") << "what lies beyond 64 KB does not wrap to the top";
    // A line is 80 * 8 = 640 pixels, so a fill from 636 keeps four of its eight pixels. The
    // pattern sent earlier is still in force.
    send(params({0, 636, 0, 8, 1}) + op(PlanarHost::PATTERN_BLT));
    EXPECT_EQ(row(636, 0, 4), "FFFF");
    EXPECT_EQ(row(0, 1, 4), "0000") << "no wrap into the next line";
    send(params({0, 0, 5, 8, 1, 636, 0}) + op(PlanarHost::SCREEN_BLT));
    EXPECT_EQ(row(0, 5, 8), "FFFF0000") << "source pixels off the line leave the destination alone";
    EXPECT_TRUE(host.errors().empty());
}

TEST_F(PlanarHostTest, FastBorderDrawsBandsInsideRectangleAndClip) {
    send(params({0, 2, 1, 12, 7, 3, 2, 0, 0, 11, 100}) + pattern(0xFFFF) + op(PlanarHost::FAST_BORDER));
    EXPECT_EQ(row(0, 0, 13), "0000000000000");
    EXPECT_EQ(row(0, 1, 13), "00FFFFFFFFF00");  // clipped at 11
    EXPECT_EQ(row(0, 2, 13), "00FFFFFFFFF00");
    EXPECT_EQ(row(0, 3, 13), "00FFF0000FF00");  // the right band 9..11 cut at 11
    EXPECT_EQ(row(0, 4, 13), "00FFF0000FF00");
    EXPECT_EQ(row(0, 5, 13), "00FFFFFFFFF00");
    EXPECT_EQ(row(0, 7, 13), "0000000000000");
    EXPECT_TRUE(host.errors().empty());
}

// The cursor lives beside the planes: shape, position and visibility; the picture composes it.
TEST_F(PlanarHostTest, CursorStateAndComposition) {
    set_row(10, 20, "7777");
    // Row 0: AND 0011 1111, XOR 0110 0000, then AND all ones, XOR none.
    Writes shape = params({1, 0x603F, 0x00FF, 0x00FF, 0x00FF});
    // The shape operation has to come before the move's parameters, which replace the shape's
    // block. Each shape word holds the AND byte low and the XOR byte high for 8 pixels, so a row
    // of 32 takes four words.
    send(shape + op(PlanarHost::CURSOR_SHAPE) + params({0, 9, 20}) + op(PlanarHost::CURSOR_MOVE));
    ASSERT_TRUE(host.cursor().visible);
    EXPECT_EQ(host.cursor().x, 9);
    EXPECT_EQ(host.shown_pixel(9, 20), 0) << "AND 0, XOR 0: black";
    EXPECT_EQ(host.shown_pixel(10, 20), 15) << "AND 0, XOR 1: white";
    // The AND leaves 7 and the XOR with 15 gives 8.
    EXPECT_EQ(host.shown_pixel(11, 20), 8) << "AND 1, XOR 1: inverted";
    EXPECT_EQ(host.shown_pixel(12, 20), 7) << "AND 1, XOR 0: the screen";
    EXPECT_EQ(host.shown_pixel(10, 21), 0) << "below the shape's one row";
    EXPECT_EQ(host.pixel(10, 20), 7) << "the planes never hold the cursor";
    send(op(PlanarHost::CURSOR_HIDE));
    EXPECT_EQ(host.shown_pixel(10, 20), 7);
    EXPECT_TRUE(host.errors().empty());
}

} // namespace

namespace {

TEST_F(PlanarHostTest, PictureShowsTheCursorOverThePlanes) {
    set_row(0, 0, "9C");
    // 0xC07F is AND 0111 1111 and XOR 1100 0000, placed from x = 1, so screen pixels 1 and 2 are
    // the cursor's first two and pixel 0 stays 9. The 0xFFFF words would invert, but they cover x
    // = 9 onwards, outside the 4-pixel picture.
    send(params({1, 0xC07F, 0xFFFF, 0xFFFF, 0xFFFF}) + op(PlanarHost::CURSOR_SHAPE) + params({0, 1, 0}) +
         op(PlanarHost::CURSOR_MOVE));
    host::Screen s = host.picture(4, 2);
    EXPECT_EQ(s.pixel(0, 0), 9u);
    EXPECT_EQ(s.pixel(1, 0), 15u) << "AND 0, XOR 1 over index 12";
    EXPECT_EQ(s.pixel(2, 0), 15u) << "AND 1, XOR 1 over index 0";
    EXPECT_EQ(s.pixel(3, 0), 0u);
    EXPECT_EQ(s.pixel(1, 1), 0u);
}

} // namespace
