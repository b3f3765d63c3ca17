#include "platform/hw/pic.h"
#include "platform/vmm/vpicd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The interrupt controller device over the 8259 pair, with IRQ 5 (and in some cases IRQ 10) virtualised by a
// device that logs its callbacks; the system machine's program has a handler on vector 0Dh.
struct Virtual : ::testing::Test {
    static constexpr uint32_t SYS = 0x100;
    x86::Machine m;
    hw::InterruptControllers pic{m, 0xF8, 0xFF};
    vmm::EnhancedMode vmm{m, SYS};
    vmm::Vpicd vpicd{vmm, pic};
    uint32_t dos = vmm.create_vm();
    x86::CodeSegment code{m, 0x2000};
    std::vector<std::string> log;
    uint32_t handle = 0;

    std::string vm_name(uint32_t vm) const { return vm == SYS ? "sys" : "dos"; }
    vmm::Vpicd::IrqDescriptor descriptor(uint16_t irq) {
        vmm::Vpicd::IrqDescriptor d;
        d.irq = irq;
        d.hw_int = [this](uint32_t, uint32_t vm) { log.push_back("hw " + vm_name(vm)); };
        d.eoi = [this](uint32_t h, uint32_t vm) {
            log.push_back("eoi " + vm_name(vm));
            vpicd.clear_int_request(h, vm);
            vpicd.phys_eoi(h);
        };
        d.mask_change = [this](uint32_t, uint32_t vm, bool masking) {
            log.push_back((masking ? "mask " : "unmask ") + vm_name(vm));
        };
        return d;
    }
    void SetUp() override {
        auto h = vpicd.virtualize_irq(descriptor(5));
        ASSERT_TRUE(h);
        handle = *h;
        m.set_vector(0x0D, code.add([this](x86::Regs&) {
            log.push_back("isr " + vm_name(vmm.current_vm()));
            m.ports().out8(0x20, 0x65);
        }));
    }
    void out(uint32_t vm, uint16_t port, uint8_t v) { vmm.run_in(vm, [&] { m.ports().out8(port, v); }); }
    uint8_t in(uint32_t vm, uint16_t port) {
        uint8_t v = 0;
        vmm.run_in(vm, [&] { v = m.ports().in8(port); });
        return v;
    }
};

TEST_F(Virtual, VirtualisationIsRefusedForBadOrTakenLines) {
    EXPECT_FALSE(vpicd.virtualize_irq(descriptor(5)));
    EXPECT_FALSE(vpicd.virtualize_irq(descriptor(2)));
    EXPECT_FALSE(vpicd.virtualize_irq(descriptor(16)));
    vpicd.fail_virtualize = true;
    EXPECT_FALSE(vpicd.virtualize_irq(descriptor(10)));
    vpicd.fail_virtualize = false;
    EXPECT_TRUE(vpicd.virtualize_irq(descriptor(10)));
}

TEST_F(Virtual, MaskWritesBecomeMaskChangesPerMachine) {
    EXPECT_EQ(in(SYS, 0x21), 0xF8);  // each machine starts with the mask as it was
    out(SYS, 0x21, 0xD8);            // IRQ 5 unmasked
    out(dos, 0x21, 0xF8);            // no change for dos
    out(dos, 0x21, 0xD8);
    out(SYS, 0x21, 0xF0);  // IRQ 5 masked again, IRQ 3 unmasked (not virtualised: reaches the chip)
    EXPECT_EQ(log, (std::vector<std::string>{"unmask sys", "unmask dos", "mask sys"}));
    EXPECT_EQ(pic.mask(0) & 0x28, 0x20);  // bit 5 is left to the device; bit 3 followed the write
    EXPECT_EQ(in(SYS, 0x21) & 0x20, 0x20);
    EXPECT_EQ(in(dos, 0x21) & 0x20, 0x00);
    EXPECT_TRUE(vpicd.virtually_masked(SYS, 5));
    EXPECT_FALSE(vpicd.virtually_masked(dos, 5));
}

TEST_F(Virtual, AutoMaskingUnmasksWhileAnyMachineHasTheLineUnmasked) {
    vpicd.set_auto_masking(handle);
    EXPECT_TRUE(pic.mask(0) & 0x20);
    out(dos, 0x21, 0xD8);
    vpicd.set_auto_masking(handle);
    EXPECT_FALSE(pic.mask(0) & 0x20);
    vpicd.physically_mask(handle);
    EXPECT_TRUE(pic.mask(0) & 0x20);
    vpicd.physically_unmask(handle);
    EXPECT_FALSE(pic.mask(0) & 0x20);
    out(dos, 0x21, 0xF8);
    vpicd.set_auto_masking(handle);
    EXPECT_TRUE(pic.mask(0) & 0x20);
}

TEST_F(Virtual, TheHardwareInterruptGoesToTheDeviceAndTheRequestToTheMachine) {
    out(SYS, 0x21, 0xD8);
    vpicd.physically_unmask(handle);
    log.clear();
    vmm.run_in(dos, [&] { m.raise_irq(5); });
    m.lower_irq(5);
    EXPECT_EQ(log, (std::vector<std::string>{"hw dos"}));  // with the machine that was running
    EXPECT_EQ(pic.in_service(0), 0x20);
    // The device requests it in the system machine: it runs there, with that machine current.
    vmm.run_in(dos, [&] { vpicd.set_int_request(handle, SYS); });
    EXPECT_EQ(log, (std::vector<std::string>{"hw dos", "isr sys", "eoi sys"}));
    EXPECT_EQ(pic.in_service(0), 0);
    EXPECT_EQ(vpicd.delivered(SYS, 5), 1u);
    EXPECT_EQ(vpicd.physical_eois(5), 1u);
    EXPECT_FALSE(vpicd.requested(SYS, 5));
}

TEST_F(Virtual, AMaskedOrBusyMachineTakesItLater) {
    std::vector<unsigned> dos_took;
    bool dos_ends = false;
    vpicd.set_vm_handler(dos, [&](unsigned irq) {
        dos_took.push_back(irq);
        if (dos_ends) m.ports().out8(0x20, 0x20);  // a non-specific EOI
    });
    vpicd.set_int_request(handle, dos);  // masked in dos: it waits
    EXPECT_TRUE(dos_took.empty());
    out(dos, 0x21, 0xD8);
    EXPECT_EQ(dos_took, (std::vector<unsigned>{5}));
    EXPECT_TRUE(vpicd.in_service(dos, 5));
    vpicd.set_int_request(handle, dos);  // still in service: no second delivery
    EXPECT_EQ(dos_took.size(), 1u);
    dos_ends = true;
    out(dos, 0x20, 0x20);  // the virtual EOI; the request is cleared by the device
    EXPECT_EQ(dos_took.size(), 1u);
    EXPECT_FALSE(vpicd.in_service(dos, 5));
    vpicd.set_int_request(handle, dos);
    EXPECT_EQ(dos_took.size(), 2u);
    EXPECT_FALSE(vpicd.in_service(dos, 5));
    EXPECT_EQ(vpicd.delivered(dos, 5), 2u);
    EXPECT_EQ(vpicd.delivered(SYS, 5), 0u);
}

TEST_F(Virtual, OtherCommandsReachTheChips) {
    m.ports().out8(0x20, 0x0B);  // OCW3: read the in-service register
    EXPECT_EQ(m.ports().in8(0x20), pic.in_service(0));
    // An interrupt of a line nobody virtualised comes through the vector table unchanged.
    unsigned took = 0;
    m.set_vector(0x0B, code.add([&](x86::Regs&) {
        ++took;
        m.ports().out8(0x20, 0x63);
    }));
    m.ports().out8(0x21, 0xF0);
    m.raise_irq(3);
    EXPECT_EQ(took, 1u);
    EXPECT_EQ(pic.in_service(0), 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(Virtual, ASlaveLineIsEndedOnBothChips) {
    auto h = vpicd.virtualize_irq(descriptor(10));
    ASSERT_TRUE(h);
    m.ports().out8(0xA1, 0xFB);
    vpicd.physically_unmask(*h);
    m.raise_irq(10);
    EXPECT_EQ(pic.in_service(1), 0x04);
    EXPECT_EQ(pic.in_service(0), 0x04);
    vpicd.phys_eoi(*h);
    EXPECT_EQ(pic.in_service(1), 0);
    EXPECT_EQ(pic.in_service(0), 0);
}

} // namespace
