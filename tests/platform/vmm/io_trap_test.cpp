/*
 * Checks how port accesses made inside a virtual machine are routed, either to an installed
 * handler or to the device behind the port. A fixture puts a small recording device on four ports
 * and then lays the manager over it; accesses go through run_in, so they count as coming from one
 * chosen machine. Handlers log their registers and answer inputs themselves, and comparing that
 * log with the device's own shows which side got an access.
 */
#include "platform/vmm/vmm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A device at 300h-303h that keeps what it is given and answers port + value-count.
struct Latch : x86::PortDevice {
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    unsigned wide_reads = 0;
    // Port 0x301 reads as 0x41, so a value tells which port it came from and differs from the
    // handlers' 0x99.
    uint8_t in8(uint16_t port) override { return uint8_t(0x40 + (port & 3)); }
    void out8(uint16_t port, uint8_t value) override { writes.emplace_back(port, value); }
    uint16_t in16(uint16_t port) override {
        ++wide_reads;
        return x86::PortDevice::in16(port);
    }
};

struct Trapping : ::testing::Test {
    x86::Machine m;
    Latch dev;
    // Declared after m and dev so that it is destroyed first, while the bus and the device that
    // gets its ports back still exist.
    std::unique_ptr<vmm::EnhancedMode> vmm;
    uint32_t dos = 0;
    struct Seen {
        uint32_t vm, type, port, eax;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    std::vector<Seen> seen;
    uint32_t answer = 0x99;

    void SetUp() override {
        m.ports().claim(0x300, 4, dev);
        vmm = std::make_unique<vmm::EnhancedMode>(m, 1);
        dos = vmm->create_vm();
    }
    vmm::IoHandler handler() {
        return [this](x86::Regs& r) {
            // Logged before the answer is filled in, so eax shows what came in: 0xFF for a trapped
            // byte input.
            seen.push_back({r.ebx, r.ecx, r.edx, r.eax});
            if (!(r.ecx & vmm::IO_OUTPUT)) r.eax = answer;
        };
    }
    uint8_t in(uint32_t vm, uint16_t port) {
        uint8_t v = 0;
        vmm->run_in(vm, [&] { v = m.ports().in8(port); });
        return v;
    }
};

TEST_F(Trapping, AHandledPortIsTrappedInEveryMachineUntilLocallyDisabled) {
    ASSERT_TRUE(vmm->io().install_io_handler(0x301, handler()));
    EXPECT_FALSE(vmm->io().install_io_handler(0x301, handler()));  // one handler per port
    EXPECT_EQ(in(1, 0x301), 0x99);
    EXPECT_EQ(in(dos, 0x301), 0x99);
    EXPECT_EQ(in(dos, 0x300), 0x40);  // its neighbour is not trapped
    vmm->io().disable_local_trapping(dos, 0x301);
    EXPECT_EQ(in(dos, 0x301), 0x41);  // now straight to the device for that machine only
    EXPECT_EQ(in(1, 0x301), 0x99);
    vmm->io().enable_local_trapping(dos, 0x301);
    vmm->run_in(dos, [&] { m.ports().out8(0x301, 0x5A); });
    // The reads of 0x300 and of the disabled 0x301 went to the device and left no entry here.
    EXPECT_EQ(seen, (std::vector<Seen>{{1, vmm::BYTE_INPUT, 0x301, 0xFF},
                                       {dos, vmm::BYTE_INPUT, 0x301, 0xFF},
                                       {1, vmm::BYTE_INPUT, 0x301, 0xFF},
                                       {dos, vmm::BYTE_OUTPUT, 0x301, 0x5A}}));
    EXPECT_TRUE(dev.writes.empty());
    // Physical access passes every trap.
    EXPECT_EQ(vmm->io().physical_in8(0x301), 0x41);
    vmm->io().physical_out8(0x301, 7);
    EXPECT_EQ(dev.writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x301, 7}}));
}

TEST_F(Trapping, MultipleHandlersAreAllOrNothing) {
    // The free port comes first and the taken one second, so a port-by-port install that stopped
    // at the conflict would leave 0x302 behind.
    std::vector<vmm::PortTrap> table{{0x302, handler()}, {0x301, handler()}};
    ASSERT_TRUE(vmm->io().install_io_handler(0x301, handler()));
    EXPECT_FALSE(vmm->io().install_mult_io_handlers(table));
    EXPECT_FALSE(vmm->io().has_handler(0x302));
    table.pop_back();
    vmm->io().fail_install = true;
    EXPECT_FALSE(vmm->io().install_mult_io_handlers(table));
    vmm->io().fail_install = false;
    EXPECT_TRUE(vmm->io().install_mult_io_handlers(table));
    EXPECT_TRUE(vmm->io().trapped(dos, 0x302));
}

TEST_F(Trapping, WideAccessesReachTheHandlerOnceAndSimulateIoSplitsThem) {
    // The handler splits what it gets into bytes, as a virtual device does.
    vmm->io().install_io_handler(0x300, [this](x86::Regs& r) {
        seen.push_back({r.ebx, r.ecx, r.edx, r.eax});
        if (r.ecx == vmm::BYTE_INPUT)
            r.eax = answer;
        else if (r.ecx != vmm::BYTE_OUTPUT)
            vmm->io().simulate_io(r);
    });
    uint16_t w = 0;
    vmm->run_in(dos, [&] { w = m.ports().in16(0x300); });
    EXPECT_EQ(w, 0x4199);  // 300h through the handler again, 301h (no handler) from the device
    uint32_t d = 0;
    vmm->run_in(dos, [&] { d = m.ports().in32(0x300); });
    EXPECT_EQ(d, 0x43424199u);
    vmm->run_in(dos, [&] { m.ports().out16(0x300, 0xBEEF); });
    EXPECT_EQ(seen, (std::vector<Seen>{{dos, vmm::WORD_INPUT, 0x300, 0xFFFF},
                                       {dos, vmm::BYTE_INPUT, 0x300, 0},
                                       {dos, vmm::DWORD_INPUT, 0x300, 0xFFFFFFFF},
                                       {dos, vmm::BYTE_INPUT, 0x300, 0},
                                       {dos, vmm::WORD_OUTPUT, 0x300, 0xBEEF},
                                       {dos, vmm::BYTE_OUTPUT, 0x300, 0xEF}}));
    // The low byte 0xEF goes to the handler on 0x300, which keeps it; only 0xBE reaches the
    // device, on 0x301.
    EXPECT_EQ(dev.writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x301, 0xBE}}));
    // Untrapped wide accesses still reach the device as one.
    vmm->io().disable_local_trapping(dos, 0x300);
    vmm->run_in(dos, [&] { w = m.ports().in16(0x300); });
    EXPECT_EQ(w, 0x4140);
    // One in total for the test, so the trapped wide reads above did not reach the device as
    // 16-bit reads.
    EXPECT_EQ(dev.wide_reads, 1u);
}

TEST_F(Trapping, TheDeviceGetsItsPortsBackWhenTheManagerGoes) {
    vmm->io().install_io_handler(0x302, handler());
    // While the handler is in place, something other than the device holds the port.
    EXPECT_NE(m.ports().device_at(0x302), &dev);
    vmm.reset();
    EXPECT_EQ(m.ports().device_at(0x302), &dev);
    EXPECT_EQ(m.ports().in8(0x302), 0x42);
}

} // namespace
