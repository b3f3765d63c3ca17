/*
 * Tests the VGA at two levels: first by its ports and the memory window at A0000, then by the INT
 * 10h calls that program it. Processor reads of the window load four latches, one per plane, and
 * later writes combine with them, so the order of reads, register writes and memory writes decides
 * the result. The tests look at the planes directly, because checking through the window would
 * reload the latches. The BIOS tests issue interrupts and then read the resulting state from the
 * VGA object.
 */
#include "platform/bios/bios.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

constexpr uint32_t A000 = 0xA0000;

class VgaTest : public ::testing::Test {
protected:
    x86::Machine m;
    // Held by pointer so that a test can destroy the VGA while the machine lives on. Being
    // declared after the machine, it also goes first at the end.
    std::unique_ptr<hw::Vga> vga = std::make_unique<hw::Vga>(m);
    x86::PortBus& ports = m.ports();
    x86::Memory& mem = m.memory();

    // Sets a graphics controller register with one word write: the low byte reaches the index port
    // and the high byte the data port after it.
    void gc(uint8_t index, uint8_t value) { ports.out16(hw::Vga::GC_INDEX, uint16_t(value << 8 | index)); }
    void map_mask(uint8_t v) {
        ports.out8(hw::Vga::SEQ_INDEX, 2);
        ports.out8(hw::Vga::SEQ_DATA, v);
    }
    // Writes plane storage directly, so neither the write mode nor the map mask has a say in what
    // is stored.
    void fill_planes(uint32_t off, std::array<uint8_t, 4> v) {
        for (unsigned p = 0; p < 4; ++p) vga->plane(p)[off] = v[p];
    }
    std::array<uint8_t, 4> planes_at(uint32_t off) const {
        return {vga->plane(0)[off], vga->plane(1)[off], vga->plane(2)[off], vga->plane(3)[off]};
    }
};

// Write mode 0 against latches loaded from a byte holding 0F/F0/AA/55 in planes 0-3.
TEST_F(VgaTest, WriteModeZeroCombinesDataSetResetFunctionBitMaskAndMapMask) {
    struct Case {
        const char* what;
        uint8_t set_reset, enable_sr, rotate_function, bit_mask, map_mask, cpu;
        std::array<uint8_t, 4> expect;
    };
    // The last row traced for plane 0: set/reset gives FF, XOR with latch 0F gives F0, and bit
    // mask 0F takes the low half of that and the high half of the latch, 00. In the map mask row,
    // mask 0x05 lets planes 0 and 2 change while 1 and 3 keep F0 and 55.
    const Case cases[] = {
        {"plain replace", 0, 0, 0x00, 0xFF, 0x0F, 0x3C, {0x3C, 0x3C, 0x3C, 0x3C}},
        {"map mask gates planes", 0, 0, 0x00, 0xFF, 0x05, 0x3C, {0x3C, 0xF0, 0x3C, 0x55}},
        {"bit mask keeps latch bits", 0, 0, 0x00, 0xF0, 0x0F, 0x00, {0x0F, 0x00, 0x0A, 0x05}},
        {"AND with latch", 0, 0, 0x08, 0xFF, 0x0F, 0x3C, {0x0C, 0x30, 0x28, 0x14}},
        {"OR with latch", 0, 0, 0x10, 0xFF, 0x0F, 0x3C, {0x3F, 0xFC, 0xBE, 0x7D}},
        {"XOR with latch", 0, 0, 0x18, 0xFF, 0x0F, 0xFF, {0xF0, 0x0F, 0x55, 0xAA}},
        {"rotate right by 1", 0, 0, 0x01, 0xFF, 0x0F, 0x81, {0xC0, 0xC0, 0xC0, 0xC0}},
        {"set/reset on planes 0 and 1", 0x01, 0x03, 0x00, 0xFF, 0x0F, 0x3C, {0xFF, 0x00, 0x3C, 0x3C}},
        {"set/reset with XOR and bit mask", 0x0F, 0x0F, 0x18, 0x0F, 0x0F, 0x00, {0x00, 0xFF, 0xA5, 0x5A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill_planes(0x10, {0x0F, 0xF0, 0xAA, 0x55});
        fill_planes(0x20, {0, 0, 0, 0});
        map_mask(0x0F);
        // Mode 0 is chosen before the read that follows, and that read fills the latches the
        // case's write will combine with. The registers under test are set after it.
        gc(hw::Vga::GC_MODE, 0);
        (void)mem.read8_phys(A000 + 0x10);
        gc(hw::Vga::GC_SET_RESET, c.set_reset);
        gc(hw::Vga::GC_ENABLE_SET_RESET, c.enable_sr);
        gc(hw::Vga::GC_DATA_ROTATE, c.rotate_function);
        gc(hw::Vga::GC_BIT_MASK, c.bit_mask);
        map_mask(c.map_mask);
        mem.write8_phys(A000 + 0x10, c.cpu);
        EXPECT_EQ(planes_at(0x10), c.expect);
        gc(hw::Vga::GC_SET_RESET, 0);
        gc(hw::Vga::GC_ENABLE_SET_RESET, 0);
        gc(hw::Vga::GC_DATA_ROTATE, 0);
        gc(hw::Vga::GC_BIT_MASK, 0xFF);
    }
}

TEST_F(VgaTest, WriteModesOneTwoAndThree) {
    fill_planes(0x100, {0x11, 0x22, 0x33, 0x44});
    // Mode 1: the latches of one byte stored at another, whatever the processor writes.
    gc(hw::Vga::GC_MODE, 1);
    (void)mem.read8_phys(A000 + 0x100);
    // 0xEE must not show up anywhere. No map mask is set in this test, so it counts on a new VGA
    // having all four planes enabled.
    mem.write8_phys(A000 + 0x200, 0xEE);
    EXPECT_EQ(planes_at(0x200), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    // Mode 2: colour 5 spread over the planes under the bit mask, the rest from the latches.
    gc(hw::Vga::GC_MODE, 2);
    gc(hw::Vga::GC_BIT_MASK, 0xF0);
    // The latches still hold 11 22 33 44, since writing does not load them. Colour 5 sets planes 0
    // and 2, so plane 0 becomes F0 | 01 = F1 and plane 1 becomes 00 | 02 = 02.
    mem.write8_phys(A000 + 0x200, 0x05);
    EXPECT_EQ(planes_at(0x200), (std::array<uint8_t, 4>{0xF1, 0x02, 0xF3, 0x04}));
    // Mode 3: the rotated data ANDed with the bit mask selects where the set/reset colour goes.
    gc(hw::Vga::GC_MODE, 3);
    gc(hw::Vga::GC_BIT_MASK, 0xFF);
    gc(hw::Vga::GC_SET_RESET, 0x0A);
    (void)mem.read8_phys(A000 + 0x100);
    // 0F AND FF selects the low four pixels. Colour 0x0A has ones in planes 1 and 3, so plane 1
    // goes from 22 to 2F, while plane 0 goes from 11 to 10.
    mem.write8_phys(A000 + 0x200, 0x0F);
    EXPECT_EQ(planes_at(0x200), (std::array<uint8_t, 4>{0x10, 0x2F, 0x30, 0x4F}));
}

TEST_F(VgaTest, ReadModesReturnTheReadMapPlaneOrTheColourCompare) {
    // Pixels (bit 7 first): colours 0, 1, 2, 3, 5, 5, 15, 13.
    fill_planes(0x40, {0x5F, 0x32, 0x0F, 0x03});
    for (uint8_t p = 0; p < 4; ++p) {
        gc(hw::Vga::GC_READ_MAP, p);
        EXPECT_EQ(mem.read8_phys(A000 + 0x40), vga->plane(p)[0x40]) << "plane " << int(p);
    }
    // A read loads the four latches together, whichever plane it returns.
    EXPECT_EQ(vga->latches(), (std::array<uint8_t, 4>{0x5F, 0x32, 0x0F, 0x03}));
    gc(hw::Vga::GC_MODE, 0x08);
    gc(hw::Vga::GC_COLOUR_COMPARE, 5);
    // The result has a 1 for each pixel that matches: the two of colour 5 are at bits 3 and 2,
    // hence 0x0C.
    EXPECT_EQ(mem.read8_phys(A000 + 0x40), 0x0C);
    gc(hw::Vga::GC_DONT_CARE, 0x07);  // intensity ignored: 13 matches 5 too
    EXPECT_EQ(mem.read8_phys(A000 + 0x40), 0x0D);
    // With no plane taking part in the comparison, every pixel matches.
    gc(hw::Vga::GC_DONT_CARE, 0x00);
    EXPECT_EQ(mem.read8_phys(A000 + 0x40), 0xFF);
}

TEST_F(VgaTest, WordAccessIsTwoByteAccessesLowAddressFirst) {
    map_mask(0x0F);
    mem.write16_phys(A000 + 0x300, 0x12FF);
    EXPECT_EQ(planes_at(0x300), (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(planes_at(0x301), (std::array<uint8_t, 4>{0x12, 0x12, 0x12, 0x12}));
    (void)mem.read16_phys(A000 + 0x300);
    EXPECT_EQ(vga->latches()[0], 0x12);  // the high byte was read last
    // No direct view of the window is given out while the VGA owns it, since accesses there have
    // to pass through its latches and write modes.
    EXPECT_THROW((void)mem.phys(A000 + 0x300, 2), x86::ProtectionFault);
}

TEST_F(VgaTest, RegisterPortsReadBackAndAutoIncrement) {
    ports.out8(hw::Vga::SEQ_INDEX, 2);
    ports.out8(hw::Vga::SEQ_DATA, 0x0C);
    EXPECT_EQ(ports.in8(hw::Vga::SEQ_DATA), 0x0C);
    gc(hw::Vga::GC_DATA_ROTATE, 0x18);
    EXPECT_EQ(ports.in8(hw::Vga::GC_INDEX), hw::Vga::GC_DATA_ROTATE);
    EXPECT_EQ(ports.in8(hw::Vga::GC_DATA), 0x18);
    ports.out8(hw::Vga::CRTC_INDEX, 0x13);
    ports.out8(hw::Vga::CRTC_DATA, 0x32);
    // The offset register counts words, so 0x32 = 50 gives 100 bytes.
    EXPECT_EQ(vga->bytes_per_line(), 100u);
    // The attribute controller alternates index and data; reading input status 1 resets it to index.
    ports.out8(hw::Vga::ATTR, 0x05);
    ports.in8(hw::Vga::INPUT_STATUS_1);
    ports.out8(hw::Vga::ATTR, 0x03);
    ports.out8(hw::Vga::ATTR, 0x2D);
    EXPECT_EQ(vga->attribute(3), 0x2D);
    // Had the status read not reset the toggle, 0x03 would have been stored here as the data for
    // index 5.
    EXPECT_EQ(vga->attribute(5), 0x00);
    // The DAC takes red, green and blue in turn and moves on to the next register.
    ports.out8(hw::Vga::DAC_WRITE_INDEX, 7);
    // Three values fill register 7, and the fourth must land in the red part of register 8.
    for (uint8_t v : {0x21, 0x22, 0x23, 0x3F}) ports.out8(hw::Vga::DAC_DATA, v);
    EXPECT_EQ(vga->dac(7), (std::array<uint8_t, 3>{0x21, 0x22, 0x23}));
    EXPECT_EQ(vga->dac(8)[0], 0x3F);
    ports.out8(hw::Vga::DAC_READ_INDEX, 7);
    EXPECT_EQ(ports.in8(hw::Vga::DAC_DATA), 0x21);
    EXPECT_EQ(ports.in8(hw::Vga::DAC_DATA), 0x22);
    EXPECT_EQ(ports.in8(hw::Vga::DAC_DATA), 0x23);
    EXPECT_EQ(ports.in8(hw::Vga::DAC_DATA), 0x3F);
}

TEST_F(VgaTest, RemovedVgaGivesItsWindowBackToMemory) {
    vga.reset();
    mem.write8_phys(A000, 0x5A);
    EXPECT_EQ(mem.phys(A000, 1)[0], 0x5A);
    // With the VGA gone nobody answers the port, and it reads as 0xFF.
    EXPECT_EQ(ports.in8(hw::Vga::GC_DATA), 0xFF);
}

// Sets up a machine on which INT 10h goes through the VGA BIOS and also reaches the system BIOS.
// The system BIOS is built first, so the VGA BIOS comes on top of it and can pass calls down.
class VgaBiosTest : public ::testing::Test {
protected:
    x86::Machine m;
    bios::Bios system_bios{m};
    hw::Vga vga{m};
    hw::VgaBios vga_bios{m, vga};

    x86::Regs int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        x86::Regs r;
        r.set_ax(ax);
        r.set_bx(bx);
        r.set_cx(cx);
        r.set_dx(dx);
        m.interrupt(0x10, r);
        return r;
    }
};

TEST_F(VgaBiosTest, GraphicsModesProgramTheScreenGeometry) {
    struct Case {
        uint8_t mode;
        unsigned width, height, bytes;
        bool graphics;
    };
    for (const Case& c : {Case{0x12, 640, 480, 80, true}, Case{0x6A, 800, 600, 100, true},
                          Case{0x03, 640, 400, 80, false}}) {
        SCOPED_TRACE(int(c.mode));
        // A mark in plane 2 shows whether the mode set cleared memory. Text mode must leave it,
        // and enables just planes 0 and 1, which hold the characters and their attributes.
        vga.plane(2)[5] = 0xAA;
        int10(c.mode);
        EXPECT_EQ(int10(0x0F00).al(), c.mode);
        EXPECT_EQ(vga.graphics(), c.graphics);
        EXPECT_EQ(vga.visible_width(), c.width);
        EXPECT_EQ(vga.visible_height(), c.height);
        EXPECT_EQ(vga.bytes_per_line(), c.bytes);
        EXPECT_EQ(vga.seq(2), c.graphics ? 0x0F : 0x03);
        EXPECT_EQ(vga.plane(2)[5], c.graphics ? 0x00 : 0xAA);  // a graphics mode set clears the planes
    }
    vga.plane(2)[5] = 0xAA;
    int10(0x80 | 0x12);  // bit 7 keeps the memory
    EXPECT_EQ(vga.plane(2)[5], 0xAA);
}

TEST_F(VgaBiosTest, AModeTheBiosLacksLeavesTheVgaAsItWas) {
    vga_bios.remove_mode(0x6A);
    int10(0x12);
    int10(0x6A);
    EXPECT_EQ(int10(0x0F00).al(), 0x12);
    EXPECT_EQ(vga.visible_width(), 640u);
    EXPECT_EQ(m.memory().read8_phys(bios::BDA_VIDEO_MODE), 0x12);
    // The system BIOS saw every call.
    ASSERT_GE(system_bios.video_calls().size(), 3u);
    // Index 1 is the second call made, the one for the removed mode: it was passed down even
    // though the VGA ignored it.
    EXPECT_EQ(system_bios.video_calls()[1].ax, 0x006A);
}

TEST_F(VgaBiosTest, PaletteDacAndMemoryCalls) {
    const uint8_t table[17] = {0x00, 0x0C, 0x0A, 0x0E, 0x31, 0x15, 0x23, 0x07, 0x0F,
                               0x24, 0x12, 0x36, 0x09, 0x2D, 0x1B, 0x3F, 0x04};
    m.memory().write_bytes({0x2000, 0x10}, table);
    x86::Regs r;
    r.set_ax(0x1002);
    r.es = 0x2000;
    r.set_dx(0x10);
    m.interrupt(0x10, r);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(vga.attribute(i), table[i]) << int(i);
    // The seventeenth table byte is the border colour, which belongs to attribute register 0x11
    // and not 0x10.
    EXPECT_EQ(vga.attribute(0x11), 0x04);
    // BX is the DAC register, DH is red, CH green and CL blue.
    int10(0x1010, 15, 0x3132, 0x3000);
    EXPECT_EQ(vga.dac(15), (std::array<uint8_t, 3>{0x30, 0x31, 0x32}));
    struct Case {
        unsigned kb;
        uint8_t code;
    };
    // The code is the number of 64 KB units less one, so 192 KB gives 2.
    for (Case c : {Case{64, 0}, Case{128, 1}, Case{192, 2}, Case{256, 3}}) {
        vga_bios.set_memory_kb(c.kb);
        x86::Regs info = int10(0x1200, 0x0010);
        EXPECT_EQ(info.bl(), c.code) << c.kb;
        EXPECT_EQ(info.bh(), 0);  // colour
    }
}

} // namespace
