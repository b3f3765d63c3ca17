#include "platform/x86/memory.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// Records every access and answers reads with the low byte of the offset plus a bias.
struct Recorder : x86::MemoryDevice {
    std::vector<std::pair<char, uint32_t>> log;
    std::map<uint32_t, uint8_t> written;
    uint8_t read8(uint32_t offset) override {
        log.push_back({'r', offset});
        return uint8_t(offset + 0x40);
    }
    void write8(uint32_t offset, uint8_t v) override {
        log.push_back({'w', offset});
        written[offset] = v;
    }
};

TEST(MemoryDevice, AccessesReachTheDeviceByteByByteLowestFirst) {
    x86::Memory mem(1 << 20);
    Recorder dev;
    mem.map_device(0xA0000, 0x100, dev);
    mem.write32_phys(0xA0010, 0x44332211u);
    EXPECT_EQ(dev.log, (std::vector<std::pair<char, uint32_t>>{{'w', 0x10}, {'w', 0x11}, {'w', 0x12}, {'w', 0x13}}));
    EXPECT_EQ(dev.written[0x10], 0x11);
    EXPECT_EQ(dev.written[0x13], 0x44);
    dev.log.clear();
    EXPECT_EQ(mem.read16_phys(0xA0020), 0x6160);
    EXPECT_EQ(dev.log, (std::vector<std::pair<char, uint32_t>>{{'r', 0x20}, {'r', 0x21}}));
    // Selector access and byte blocks go the same way.
    mem.set_mode(x86::AddressMode::Protected);
    uint16_t sel = mem.alloc_selector(0xA0000, 0xFFFF);
    mem.write8({sel, 5}, 0x99);
    EXPECT_EQ(dev.written[5], 0x99);
    EXPECT_EQ(mem.read_bytes({sel, 2}, 3), (std::vector<uint8_t>{0x42, 0x43, 0x44}));
    mem.write_bytes({sel, 0x30}, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(dev.written[0x31], 2);
}

TEST(MemoryDevice, RamAroundTheDeviceStaysRamAndSpansOverItFault) {
    x86::Memory mem(1 << 20);
    Recorder dev;
    mem.map_device(0xA0000, 0x100, dev);
    // A word that straddles the end of the range: one byte to the device, one to RAM.
    mem.write16_phys(0xA00FF, 0x5566);
    EXPECT_EQ(dev.written[0xFF], 0x66);
    EXPECT_EQ(mem.phys(0xA0100, 1)[0], 0x55);
    EXPECT_EQ(mem.read16_phys(0xA00FF), 0x553F);
    EXPECT_THROW((void)mem.phys(0xA00F0, 0x20), x86::ProtectionFault);
    EXPECT_NO_THROW((void)mem.phys(0xA0100, 0x100));
    Recorder other;
    EXPECT_THROW(mem.map_device(0xA0080, 0x100, other), x86::ProtectionFault);
    mem.unmap_device(0xA0000);
    mem.write8_phys(0xA0000, 7);
    EXPECT_EQ(mem.phys(0xA0000, 1)[0], 7);
    EXPECT_FALSE(dev.written.contains(0));
}

} // namespace
