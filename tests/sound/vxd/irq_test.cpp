#include "tests/sound/vxd/rig.h"

#include <map>

using namespace vxdrig;

namespace {

// Each machine's program has an interrupt handler for IRQ 5 that acknowledges the DSP and ends the interrupt.
struct VtraxIrq : ::testing::Test {
    VxdRig r;
    x86::CodeSegment sys_code{r.m, 0x2000};
    std::map<uint32_t, unsigned> taken;
    bool acknowledge_dsp = true;  // off where the line is raised without the card (touching it would take it)

    void SetUp() override {
        ASSERT_TRUE(r.init());
        auto isr = [this] {
            ++taken[r.vmm.current_vm()];
            if (acknowledge_dsp) r.m.ports().in8(0x22E);
            r.m.ports().out8(0x20, 0x65);
        };
        r.m.set_vector(0x0D, sys_code.add([isr](x86::Regs&) { isr(); }));
        for (uint32_t vm : {r.dos1, r.dos2}) r.vpicd.set_vm_handler(vm, [isr](unsigned) { isr(); });
    }
    void unmask(uint32_t vm) { r.out(vm, 0x21, uint8_t(r.in(vm, 0x21) & ~0x20)); }
    void mask(uint32_t vm) { r.out(vm, 0x21, uint8_t(r.in(vm, 0x21) | 0x20)); }
    bool physically_masked() const { return r.pic.mask(0) & 0x20; }
    void interrupt_from(uint32_t vm) { r.out(vm, 0x22C, 0xF2); }  // the DSP raises its interrupt
};

TEST_F(VtraxIrq, TheInterruptReachesOnlyTheOwner) {
    for (uint32_t vm : {r.SYS, r.dos1, r.dos2}) unmask(vm);
    r.in(r.dos1, 0x22E);  // dos1 takes the card
    interrupt_from(r.dos1);
    interrupt_from(r.dos1);
    EXPECT_EQ(taken, (std::map<uint32_t, unsigned>{{r.dos1, 2}}));
    EXPECT_EQ(r.vpicd.delivered(r.dos1, 5), 2u);
    EXPECT_EQ(r.vpicd.physical_eois(5), 2u);
    EXPECT_EQ(r.pic.in_service(0), 0);
    EXPECT_FALSE(r.vpicd.requested(r.dos1, 5));

    // The card passes to the system machine, whose interrupts then come through its vector table.
    r.not_executeable(r.dos1, 0);
    taken.clear();
    r.acquire(r.SYS);
    interrupt_from(r.SYS);
    EXPECT_EQ(taken, (std::map<uint32_t, unsigned>{{r.SYS, 1}}));
    EXPECT_EQ(r.pic.in_service(0), 0);
}

TEST_F(VtraxIrq, TheOwnerGetsTheInterruptWhileAnotherMachineRuns) {
    for (uint32_t vm : {r.SYS, r.dos1, r.dos2}) unmask(vm);
    r.in(r.dos1, 0x22E);  // dos1 takes the card
    acknowledge_dsp = false;
    for (uint32_t current : {r.SYS, r.dos2}) {
        taken.clear();
        r.vmm.run_in(current, [&] { r.m.raise_irq(5); });
        r.m.lower_irq(5);
        EXPECT_EQ(taken, (std::map<uint32_t, unsigned>{{r.dos1, 1}})) << current;
    }
    EXPECT_EQ(r.vpicd.delivered(r.SYS, 5), 0u);
    EXPECT_EQ(r.vpicd.delivered(r.dos2, 5), 0u);
}

TEST_F(VtraxIrq, WithoutAnOwnerTheCurrentMachineGetsIt) {
    for (uint32_t vm : {r.SYS, r.dos1, r.dos2}) unmask(vm);
    acknowledge_dsp = false;
    for (uint32_t current : {r.SYS, r.dos2}) {
        taken.clear();
        r.vmm.run_in(current, [&] { r.m.raise_irq(5); });
        r.m.lower_irq(5);
        EXPECT_EQ(taken, (std::map<uint32_t, unsigned>{{current, 1}}));
    }
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
}

TEST_F(VtraxIrq, TheOwnersMaskReachesTheControllerAndTheOthersAutoMask) {
    r.in(r.dos1, 0x22E);  // dos1 owns the card but keeps the IRQ masked
    EXPECT_TRUE(physically_masked());
    unmask(r.dos1);
    EXPECT_FALSE(physically_masked());  // the owner's unmask reaches the controller
    mask(r.dos1);
    EXPECT_TRUE(physically_masked());
    EXPECT_TRUE(r.vpicd.virtually_masked(r.dos1, 5));
    EXPECT_EQ(r.in(r.dos1, 0x21) & 0x20, 0x20);
    // A non-owner's mask change leaves it to auto-masking, which unmasks while any machine has it unmasked.
    unmask(r.dos2);
    EXPECT_EQ(r.in(r.dos2, 0x21) & 0x20, 0);
    EXPECT_EQ(r.in(r.dos1, 0x21) & 0x20, 0x20);  // each machine reads its own mask
    EXPECT_FALSE(physically_masked());
    mask(r.dos2);
    EXPECT_TRUE(physically_masked());
    EXPECT_TRUE(taken.empty());
}

TEST_F(VtraxIrq, AReleaseEndsAPendingInterrupt) {
    r.vpicd.set_vm_handler(r.dos1, nullptr);  // dos1's program takes no interrupt
    r.acquire(r.dos1, 7);
    unmask(r.dos1);
    r.out(r.dos1, 0x22C, 0xF2);
    EXPECT_TRUE(r.vpicd.requested(r.dos1, 5));
    EXPECT_EQ(r.pic.in_service(0), 0x20);
    r.release(r.dos1, 3);
    EXPECT_FALSE(r.vpicd.requested(r.dos1, 5));
    EXPECT_EQ(r.pic.in_service(0), 0);
    EXPECT_TRUE(taken.empty());
}

} // namespace
