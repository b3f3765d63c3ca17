/*
 * Checks simulated memory through its addressing routes: selectors with limits in protected mode,
 * segment times sixteen in the default real mode, and plain physical addresses. Several tests
 * write by one route and read back by another, which proves the translation and not just a round
 * trip. Accesses that leave a limit, the RAM or a mapped region must throw.
 */
#include "platform/x86/memory.h"

#include <gtest/gtest.h>

using namespace x86;

namespace {

struct [[gnu::packed]] Record {
    uint16_t a;
    uint32_t b;
    uint8_t c;
};
static_assert(sizeof(Record) == 7);

TEST(Memory, ProtectedAccessIsCheckedAgainstTheSelectorLimit) {
    Memory m;
    m.set_mode(AddressMode::Protected);
    uint16_t sel = m.alloc_selector(0x200000, 0xFF);
    m.write8({sel, 0xFF}, 0x12);
    EXPECT_EQ(m.read8_phys(0x2000FF), 0x12);
    EXPECT_THROW(m.read8({sel, 0x100}), ProtectionFault);
    EXPECT_THROW(m.read16({sel, 0xFF}), ProtectionFault) << "a word straddling the limit faults";
    // The limit is the last valid offset: F0h plus 11h bytes ends at 100h, one too far, while 10h
    // bytes end exactly at FFh.
    EXPECT_THROW(m.span({sel, 0xF0}, 0x11), ProtectionFault);
    EXPECT_NO_THROW(m.span({sel, 0xF0}, 0x10));
    EXPECT_THROW(m.read8({0, 0}), ProtectionFault) << "null selector";
    m.free_selector(sel);
    EXPECT_THROW(m.read8({sel, 0}), ProtectionFault) << "freed selector";
}

TEST(Memory, RealModeAddressesAreSegmentTimesSixteenAndDoNotWrap) {
    Memory m;
    m.write16({0x1234, 0x0010}, 0xBEEF);
    EXPECT_EQ(m.read16_phys(0x12350), 0xBEEF);
    EXPECT_EQ(m.read16({0x1235, 0}), 0xBEEF);
    // The second byte would lie at offset 10000h; it must fault, not come from offset 0.
    EXPECT_THROW(m.read16({0x1000, 0xFFFF}), ProtectionFault);
}

TEST(Memory, HugeSelectorsAreAhincrApartAndSixtyFourKApart) {
    Memory m;
    m.set_mode(AddressMode::Protected);
    uint16_t first = m.alloc_huge_selectors(0x300000, 3, 0x7FF);
    m.write8({uint16_t(first + Memory::AHINCR), 0}, 0xA5);
    EXPECT_EQ(m.read8_phys(0x310000), 0xA5);
    // The limit passed in applies to the last selector of the run.
    EXPECT_EQ(m.descriptor(uint16_t(first + 2 * Memory::AHINCR)).limit, 0x7FFu);
    EXPECT_THROW(m.read8({uint16_t(first + 2 * Memory::AHINCR), 0x800}), ProtectionFault);
}

TEST(Memory, PackedRecordsRoundTripLittleEndian) {
    Memory m;
    m.write<Record>({0x100, 0}, Record{0x1122, 0x33445566, 0x77});
    EXPECT_EQ(m.read_bytes({0x100, 0}, 7), (std::vector<uint8_t>{0x22, 0x11, 0x66, 0x55, 0x44, 0x33, 0x77}));
    EXPECT_EQ(m.read<Record>({0x100, 0}).b, 0x33445566u);
}

TEST(Memory, MappedRegionsAboveRamAndUnmappedAddressesFault) {
    Memory m(2u << 20);
    EXPECT_THROW(m.read8_phys(0x00300000), ProtectionFault);
    m.map_region(0xF0000000, 0x4000);
    m.write32_phys(0xF0003FFC, 0xCAFEF00D);
    EXPECT_EQ(m.read32_phys(0xF0003FFC), 0xCAFEF00Du);
    // Four bytes from 3FFEh run two past the region's 4000h bytes.
    EXPECT_THROW(m.read32_phys(0xF0003FFE), ProtectionFault);
    EXPECT_THROW(m.map_region(0xF0002000, 0x4000), ProtectionFault) << "overlap";
}

TEST(Memory, CStringStopsAtTerminatorOrMaximum) {
    Memory m;
    const char text[] = "HELLO";
    m.write_bytes({0x200, 0}, {reinterpret_cast<const uint8_t*>(text), sizeof text});
    EXPECT_EQ(m.read_cstring({0x200, 0}, 64), "HELLO");
    EXPECT_EQ(m.read_cstring({0x200, 0}, 3), "HEL");
}

} // namespace
