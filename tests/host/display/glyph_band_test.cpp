/*
 * Checks host::draw_glyph_band, which paints 1-bit text rows onto a Screen, against colours worked
 * out pixel by pixel in the tests. A request is built as raw header bytes, parsed into a
 * GlyphBandRequest, and drawn with a separate byte vector holding the bits. The expected pixel
 * comes from the bit's place in that vector, counted from first_pixel, and from the screen as it
 * was before the call. The last test sends the same bytes through the port of an ArmSupport
 * instead and reads its screen back.
 */
#include "host/display/arm_support.h"
#include "host/display/glyph_band.h"

#include <gtest/gtest.h>

namespace {

using host::GlyphBandRequest;
using host::Screen;

// Lays out the 24 header bytes that parse needs: eight words, then the text and background colours
// as dwords, all low byte first. The second word is 0 and the eighth is 0xABCD in each header, so
// no expected result here varies with them.
std::vector<uint8_t> header(uint16_t op, uint16_t x, uint16_t y, uint16_t width, uint16_t rows, uint16_t stride,
                            uint32_t text, uint32_t background) {
    std::vector<uint8_t> h;
    auto w = [&](uint16_t v) {
        h.push_back(uint8_t(v));
        h.push_back(uint8_t(v >> 8));
    };
    for (uint16_t v : {op, uint16_t(0), x, y, width, rows, stride, uint16_t(0xABCD)}) w(v);
    for (uint32_t d : {text, background}) {
        w(uint16_t(d));
        w(uint16_t(d >> 16));
    }
    return h;
}

// The first data bit of a row stands for x aligned down to its dword, so the same x starts at another bit
// at each depth; only pixels x .. x + width - 1 change.
TEST(GlyphBand, DrawsTheHeadersPixelsAtEveryDepth) {
    struct Case {
        uint8_t bpp;
        uint16_t x;
        uint32_t first_pixel;
    };
    // A dword holds 8, 4, 2 or 1 pixels at 4, 8, 16 and 32 bpp, so x = 13 aligns down to 8, 12, 12
    // and 13. The band's own first pixel is therefore data bit 5, 1, 1 or 0.
    const Case cases[] = {{4, 13, 8}, {8, 13, 12}, {16, 13, 12}, {32, 13, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bpp));
        for (uint16_t op : {GlyphBandRequest::TRANSPARENT, GlyphBandRequest::OPAQUE}) {
            Screen s(40, 4, c.bpp);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 40; ++x) s.set_pixel(x, y, 3);
            // Two rows, stride 4: alternate bits set from the first data bit.
            auto r = GlyphBandRequest::parse(header(op, c.x, 1, 9, 2, 4, 0x09090909, 0x06060606));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->first_pixel(c.bpp), c.first_pixel);
            // 0xAA is 1010 1010 with the top bit leftmost, so pixels at an even distance from
            // first_pixel take the text colour. At 4 bpp pixel 13 is at distance 5 and gets a 0
            // bit; at 32 bpp it is at distance 0 and gets a 1.
            std::vector<uint8_t> data{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
            host::draw_glyph_band(s, *r, data);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 40; ++x) {
                    uint32_t want = 3;
                    if (y >= 1 && y < 3 && x >= c.x && x < c.x + 9) {
                        bool one = (x - int(c.first_pixel)) % 2 == 0;
                        want = one ? 0x09090909u : op == GlyphBandRequest::OPAQUE ? 0x06060606u : 3u;
                    }
                    EXPECT_EQ(s.pixel(x, y), want & s.pixel_mask()) << x << "," << y << " op " << op;
                }
        }
    }
}

// Bands that run off the right and bottom edges of the screen, and data that ends inside a row: the pixels
// on the screen with a data bit change, no others.
TEST(GlyphBand, BandsOffTheEdgesAndShortDataMatchAPerPixelModel) {
    struct Case {
        uint16_t x, y, width, rows, stride;
        size_t data_bytes;
    };
    // In turn: pixels 30..49 on a 40-pixel screen; rows 2..5 on a 4-row screen; 9 data bytes,
    // which leave the third row one byte; and a full-width band on the last row. In the third case
    // at 4 and 8 bpp, pixel 32 is bit 32 of its row, so it reads byte 4, which is also the first
    // byte of the next row.
    const Case cases[] = {{30, 1, 20, 2, 4, 8}, {5, 2, 20, 4, 4, 16}, {3, 0, 30, 3, 4, 9}, {0, 3, 40, 1, 6, 6}};
    for (uint8_t bpp : {4, 8, 16, 32})
        for (const Case& c : cases)
            for (uint16_t op : {GlyphBandRequest::TRANSPARENT, GlyphBandRequest::OPAQUE}) {
                Screen s(40, 4, bpp), before(40, 4, bpp);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 40; ++x) s.set_pixel(x, y, uint32_t(x * 7 + y));
                before = s;
                auto r =
                    GlyphBandRequest::parse(header(op, c.x, c.y, c.width, c.rows, c.stride, 0x0A0A0A0A, 0x05050505));
                ASSERT_TRUE(r);
                std::vector<uint8_t> data(c.data_bytes);
                for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x5A ^ i * 37);
                host::draw_glyph_band(s, *r, data);
                uint32_t first = r->first_pixel(bpp);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 40; ++x) {
                        uint32_t want = before.pixel(x, y);
                        int row = y - c.y;
                        if (row >= 0 && row < c.rows && x >= c.x && x < c.x + c.width) {
                            // The stride moves from row to row in the data, while the byte within
                            // a row counts from the aligned first pixel, not from the band's x. A
                            // pixel whose byte lies past the end keeps its old value, even when
                            // the operation is opaque.
                            size_t at = size_t(row) * c.stride + (uint32_t(x) - first) / 8;
                            if (at < data.size()) {
                                bool one = (data[at] >> (7 - (uint32_t(x) - first) % 8)) & 1;
                                if (one) want = 0x0A0A0A0A & s.pixel_mask();
                                else if (op == GlyphBandRequest::OPAQUE) want = 0x05050505 & s.pixel_mask();
                            }
                        }
                        ASSERT_EQ(s.pixel(x, y), want) << int(bpp) << " bpp, band at " << c.x << "," << c.y
                                                       << ", pixel " << x << "," << y << ", op " << op;
                    }
            }
}

// Every width from 1 to 70 at every start within a dword, on the last rows of a screen the widest bands run
// off, with data that ends inside the last row at some widths, against the same per-pixel model.
TEST(GlyphBand, EveryWidthAndAlignmentMatchesAPerPixelModel) {
    // The widest band from the last start covers 15..84, past the 72-pixel edge. Starts 8..15 take
    // in each position within a dword at 4 bpp, where a dword has 8 pixels.
    constexpr int W = 72, H = 3;
    for (uint8_t bpp : {4, 8, 16, 32})
        for (uint16_t op : {GlyphBandRequest::TRANSPARENT, GlyphBandRequest::OPAQUE})
            for (uint16_t width = 1; width <= 70; ++width)
                for (uint16_t x = 8; x < 16; ++x) {
                    Screen s(W, H, bpp);
                    // The raw bytes are filled rather than the pixels, so at each depth the old
                    // content varies along the row, and a write to a neighbouring pixel shows up.
                    for (size_t i = 0; i < s.bytes().size(); ++i) s.bytes()[i] = uint8_t(i * 151 + width);
                    const Screen before = s;
                    auto r = GlyphBandRequest::parse(header(op, x, 1, width, 2, 12, 0x3C5A96E1, 0xC3A5691E));
                    ASSERT_TRUE(r);
                    // Widths divisible by 3 lose width / 24 bytes from the end: none below 24, one
                    // at 24, two at 48. The first row takes 12 bytes and the last at most 10, so
                    // the cut stays inside the last row.
                    std::vector<uint8_t> data(r->data_bytes(bpp) - (width % 3 == 0 ? width / 24 : 0));
                    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x6B ^ (i * 29 + width));
                    host::draw_glyph_band(s, *r, data);
                    uint32_t first = r->first_pixel(bpp);
                    for (int y = 0; y < H; ++y)
                        for (int px = 0; px < W; ++px) {
                            uint32_t want = before.pixel(px, y), bit = uint32_t(px) - first;
                            // For y = 0, or px left of first, these unsigned values wrap round to
                            // huge numbers. They are used as an index only after the y and px
                            // tests below have passed, so those tests must stay ahead of the data
                            // access.
                            size_t at = size_t(y - 1) * 12 + bit / 8;
                            if (y >= 1 && px >= x && px < x + width && at < data.size()) {
                                if ((data[at] >> (7 - bit % 8)) & 1)
                                    want = 0x3C5A96E1 & s.pixel_mask();
                                else if (op == GlyphBandRequest::OPAQUE)
                                    want = 0xC3A5691E & s.pixel_mask();
                            }
                            ASSERT_EQ(s.pixel(px, y), want) << int(bpp) << " bpp, op " << op << ", width " << width
                                                            << " from " << x << ", pixel " << px << "," << y;
                        }
                }
}

// The length is (rows - 1) * stride plus the bytes of the last row up to its last pixel, and 0 for
// a band of no width. The last row is not padded to the stride: at 8 bpp, x = 14 and width 10
// start at pixel 12 and use 12 bits, so 2 bytes follow the two full strides.
TEST(GlyphBand, DataLengthEndsWithTheLastPixelsByte) {
    struct Case {
        uint8_t bpp;
        uint16_t x, width, rows, stride;
        uint32_t bytes;
    };
    const Case cases[] = {
        {8, 14, 10, 3, 4, 2 * 4 + 2},  // pixels 12..23 of the data: the last row has 2 bytes
        {4, 13, 3, 1, 4, 1},           // from pixel 8: pixel 15 is in the first byte
        {32, 13, 1, 2, 3, 3 + 1},
        {8, 0, 0, 5, 4, 0},
    };
    for (const Case& c : cases) {
        auto r = GlyphBandRequest::parse(header(0x16, c.x, 0, c.width, c.rows, c.stride, 0, 0));
        EXPECT_EQ(r->data_bytes(c.bpp), c.bytes);
    }
}

TEST(GlyphBand, ShortHeadersDataAndOtherOperationsDrawNothing) {
    EXPECT_FALSE(GlyphBandRequest::parse(std::vector<uint8_t>(23, 0)));
    Screen s(16, 2, 8);
    auto other = GlyphBandRequest::parse(header(0x04, 0, 0, 16, 2, 4, 0x11111111, 0x22222222));
    host::draw_glyph_band(s, *other, std::vector<uint8_t>(8, 0xFF));
    auto shorted = GlyphBandRequest::parse(header(0x05, 0, 0, 16, 2, 4, 0x11111111, 0x22222222));
    // Operation 0x05 is opaque, so if absent bytes counted as 0 bits, pixels 8..15 would turn
    // 0x22. They must stay 0, and so must row 1, whose data would begin at byte 4.
    host::draw_glyph_band(s, *shorted, std::vector<uint8_t>{0xFF});  // only the first row's first byte
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(s.pixel(x, 0), x < 8 ? 0x11u : 0u) << x;
        EXPECT_EQ(s.pixel(x, 1), 0u) << x;
    }
}

// Through the port link, the host takes the header's data length and draws the band.
TEST(GlyphBand, ArrivesAsACommandThroughThePort) {
    x86::Machine m;
    host::ArmSupport arm(m);
    arm.info.width = 32;
    arm.info.height = 8;
    arm.info.window_segment = 0;
    m.ports().out8(0x308, 0x01);  // START
    auto h = header(0x05, 4, 2, 8, 1, 4, 0x07070707, 0x01010101);
    // Eight pixels from pixel 4 need only the byte 0xF0: four text pixels, then four background
    // ones. The 0x00 makes the byte count even, because the loop below sends whole words and reads
    // h[i + 1]; the packet then records both bytes.
    h.push_back(0xF0);
    h.push_back(0x00);
    m.ports().out8(0x308, 0x80);
    for (size_t i = 0; i < h.size(); i += 2) m.ports().out16(0x30A, uint16_t(h[i] | h[i + 1] << 8));
    m.ports().out8(0x308, 0x03);
    const auto& p = arm.packets().back();
    EXPECT_EQ(host::ArmSupport::command_name(p.command), "TEXT");
    EXPECT_EQ(p.header.size(), 24u);
    EXPECT_EQ(p.data, (std::vector<uint8_t>{0xF0, 0x00}));
    for (int x = 0; x < 16; ++x) EXPECT_EQ(arm.screen().pixel(x, 2), x < 4 ? 0u : x < 8 ? 7u : x < 12 ? 1u : 0u) << x;
}

} // namespace
