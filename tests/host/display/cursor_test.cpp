#include "host/display/arm_support.h"

#include <gtest/gtest.h>

namespace {

class HostCursor : public ::testing::Test {
protected:
    x86::Machine m;
    host::ArmSupport host{m};

    void port_packet(uint8_t command, std::vector<uint16_t> words) {
        m.ports().out8(0x308, 0x80);
        for (uint16_t w : words) m.ports().out16(0x30A, w);
        m.ports().out8(0x308, command);
    }
};

// The host keeps the last shape and position; a new shape keeps the position, a null shape (0 rows) hides it.
TEST_F(HostCursor, ShapeAndPositionAreRecorded) {
    host.info.window_segment = 0;
    EXPECT_FALSE(host.cursor().has_value());
    port_packet(0x13, {0xFFFB, 12});
    ASSERT_TRUE(host.cursor().has_value());
    EXPECT_EQ(host.cursor()->position, (std::pair<int16_t, int16_t>{-5, 12}));
    port_packet(0x12, {32, 2, 0x0201, 0x0403, 0x8281, 0x8483, 0xFFFF, 0xFFFF, 0, 0});
    EXPECT_EQ(host.packets().back().header.size(), 20u);
    EXPECT_EQ(host.cursor()->width, 32);
    EXPECT_EQ(host.cursor()->rows, 2);
    EXPECT_EQ(host.cursor()->and_mask, (std::vector<uint32_t>{0x04030201, 0xFFFFFFFF}));
    EXPECT_EQ(host.cursor()->xor_mask, (std::vector<uint32_t>{0x84838281, 0}));
    EXPECT_EQ(host.cursor()->position, (std::pair<int16_t, int16_t>{-5, 12}));
    port_packet(0x12, {32, 0});
    EXPECT_EQ(host.cursor()->rows, 0);
    EXPECT_TRUE(host.cursor()->and_mask.empty());
}

// The picture the host shows has the cursor over the screen (AND, then XOR, a bit for the whole pixel); the
// screen that read-backs see is left as it was.
TEST_F(HostCursor, PictureShowsTheCursorOverTheScreen) {
    host.info.window_segment = 0;
    for (uint16_t bpp : {4, 8, 16, 32}) {
        SCOPED_TRACE(bpp);
        host.info.bpp = bpp;
        host.info.width = 64;
        host.info.height = 16;
        port_packet(0x01, {});
        uint32_t ones = host.screen().pixel_mask(), v = 0x35 & ones;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 64; ++x) host.screen().set_pixel(x, y, v);
        // Row 0: pixels 0-3 cleared by AND, pixels 0-1 set by XOR, pixel 15 inverted; row 1 transparent.
        port_packet(0x12, {32, 2, 0xFF0F, 0xFFFF, 0x01C0, 0x0000, 0xFFFF, 0xFFFF, 0, 0});
        port_packet(0x13, {uint16_t(-2), 15});
        host::Screen shown = host.picture();
        // Pixels 0 and 1 of the cursor lie left of the screen; pixels 2 and 3 are cleared.
        EXPECT_EQ(shown.pixel(0, 15), 0u);
        EXPECT_EQ(shown.pixel(1, 15), 0u);
        EXPECT_EQ(shown.pixel(13, 15), v ^ ones);
        EXPECT_EQ(shown.pixel(0, 14), v);
        EXPECT_EQ(host.screen().pixel(0, 15), v);
        EXPECT_EQ(host.screen().pixel(13, 15), v);
        port_packet(0x13, {0, 0});
        shown = host.picture();
        EXPECT_EQ(shown.pixel(0, 0), ones);
        EXPECT_EQ(shown.pixel(1, 0), ones);
        EXPECT_EQ(shown.pixel(2, 0), 0u);
        EXPECT_EQ(shown.pixel(4, 0), v);
        EXPECT_EQ(shown.pixel(15, 0), v ^ ones);
        EXPECT_EQ(shown.pixel(0, 1), v);
        // A shape of no rows hides it.
        port_packet(0x12, {32, 0});
        EXPECT_EQ(host.picture().pixel(0, 0), v);
    }
}

} // namespace
