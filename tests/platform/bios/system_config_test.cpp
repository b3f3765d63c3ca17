#include "platform/bios/bios.h"

#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

namespace {

// int 15h AH=C0h: ES:BX points at the configuration table in either addressing mode; feature byte 1 (offset
// 5) has the Micro Channel bit clear. Other functions are unsupported.
TEST(BiosSystemConfig, C0hPointsAtTheTableInRealAndProtectedMode) {
    pc::DosPc pc;
    x86::Memory& mem = pc.machine.memory();
    for (auto mode : {x86::AddressMode::Real, x86::AddressMode::Protected}) {
        SCOPED_TRACE(int(mode));
        mem.set_mode(mode);
        x86::Regs r;
        r.set_ah(0xC0);
        r.set_cx(0);
        r.set_carry(true);
        pc.machine.interrupt(0x15, r);
        EXPECT_FALSE(r.carry());
        EXPECT_EQ(r.ah(), 0);
        x86::FarPtr table{r.es, r.bx()};
        EXPECT_EQ(mem.read16(table), 8);
        EXPECT_EQ(mem.read8(table + 2), 0xFC);
        EXPECT_EQ(mem.read8(table + 5) & 0x02, 0) << "no Micro Channel";
        if (mode == x86::AddressMode::Real) {
            EXPECT_EQ(r.es, 0xF000);
        }
    }
    mem.set_mode(x86::AddressMode::Real);
    x86::Regs other;
    other.set_ah(0x88);
    pc.machine.interrupt(0x15, other);
    EXPECT_TRUE(other.carry());
    EXPECT_EQ(other.ah(), 0x86);
}

} // namespace
