/*
 * Drives the DMA controllers through their I/O ports and then plays the device's part. A read test
 * puts a counting pattern in physical memory, programs a channel and calls read_memory on it;
 * write_memory covers the other direction. The byte count returned, the data and the channel's
 * state show where the transfer stopped. Unmasking comes last in the programming, since a masked
 * channel moves nothing.
 */
#include "platform/hw/dma.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace x86;

namespace {

struct DmaFixture : ::testing::Test {
    Machine m;
    hw::DmaControllers dma{m};

    void fill(uint32_t at, size_t n) {
        auto s = m.memory().phys(at, uint32_t(n));
        std::iota(s.begin(), s.end(), uint8_t(0));
    }
    // Programs an 8-bit channel the way a driver does: flip-flop, mode, address, count, page, unmask.
    void program8(unsigned ch, uint8_t mode, uint32_t phys, uint16_t count) {
        PortBus& p = m.ports();
        // Resets the flip-flop, so that the next byte written to an address or count port is taken
        // as the low one.
        p.out8(0x0C, 0);
        p.out8(0x0B, uint8_t(mode | ch));
        p.out8(uint16_t(2 * ch), uint8_t(phys));
        p.out8(uint16_t(2 * ch), uint8_t(phys >> 8));
        p.out8(uint16_t(2 * ch + 1), uint8_t(count));
        p.out8(uint16_t(2 * ch + 1), uint8_t(count >> 8));
        static const uint16_t page[4] = {0x87, 0x83, 0x81, 0x82};
        p.out8(page[ch], uint8_t(phys >> 16));
        p.out8(0x0A, uint8_t(ch));
    }
};

TEST_F(DmaFixture, AutoInitReadTransferWrapsAtTerminalCount) {
    fill(0x123400, 16);
    program8(1, 0x58, 0x123400, 9);  // 10 bytes
    std::vector<uint8_t> got(25);
    EXPECT_EQ(dma.read_memory(1, got), 25u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 10) << i;
    // 25 bytes are two passes of 10 and 5 more, so the next address is base + 5.
    EXPECT_EQ(dma.next_physical(1), 0x123405u);
    EXPECT_EQ(m.ports().in8(0x08) & 0x02, 0x02);  // terminal count reached
}

TEST_F(DmaFixture, SingleCycleStopsAndMasksAtTerminalCount) {
    fill(0x20000, 8);
    program8(3, 0x48, 0x20000, 3);
    std::vector<uint8_t> got(8);
    EXPECT_EQ(dma.read_memory(3, got), 4u);
    EXPECT_TRUE(dma.channel(3).masked);
}

TEST_F(DmaFixture, ChannelsRefuseMaskedAndWrongDirectionTransfers) {
    program8(0, 0x54, 0x30000, 99);  // a write transfer (device to memory)
    std::vector<uint8_t> buf(4, 0xAB);
    EXPECT_EQ(dma.read_memory(0, buf), 0u);
    EXPECT_EQ(dma.write_memory(0, buf), 4u);
    EXPECT_EQ(m.memory().read8_phys(0x30003), 0xAB);
    // Bit 2 sets the mask and the low two bits pick channel 0.
    m.ports().out8(0x0A, 0x04);
    EXPECT_EQ(dma.write_memory(0, buf), 0u);
}

TEST_F(DmaFixture, SixteenBitChannelsCountWordsAndTakeTheirPageAboveBit16) {
    uint32_t phys = 0x2A3450;
    fill(phys, 64);
    PortBus& p = m.ports();
    p.out8(0xD8, 0);
    p.out8(0xD6, 0x59);                          // channel 5, read, auto-init
    // The address goes in as words: 0x2A3450 >> 1 leaves 0x1A28 in the 16-bit register, and page
    // 0x2A supplies the bits from 17 up.
    p.out8(0xC4, uint8_t(phys >> 1));
    p.out8(0xC4, uint8_t(phys >> 9));
    p.out8(0xC6, 7);                             // 8 words
    p.out8(0xC6, 0);
    p.out8(0x8B, uint8_t(phys >> 16));
    p.out8(0xD4, 1);
    EXPECT_EQ(dma.channel(5).base_address, uint16_t(phys >> 1));
    std::vector<uint8_t> got(20);
    EXPECT_EQ(dma.read_memory(5, got), 20u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 16) << i;
    std::vector<uint8_t> odd(3);
    EXPECT_EQ(dma.read_memory(5, odd), 2u);  // whole words only
}

} // namespace
