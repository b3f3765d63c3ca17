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

} // namespace
