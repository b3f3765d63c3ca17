/*
 * Exercises the simulated x86 machine one layer at a time: register views, the port bus with its
 * recordings, taps and served queues, software and hardware interrupts, and the event clock. Small
 * port devices stand in for hardware, so a test can compare what the bus returned with what
 * actually reached the device. Interrupt handlers are lambdas that a CodeSegment turns into far
 * pointers; these go into vectors and run when the machine takes the interrupt. Each test builds
 * its own objects, so no state passes between tests.
 */
#include "platform/x86/machine.h"

#include <gtest/gtest.h>

#include <array>

using namespace x86;

namespace {

// Ignores the port number, so two latches on neighbouring ports show which byte of a wide access
// went to which device.
class Latch : public PortDevice {
public:
    uint8_t value = 0;
    uint8_t in8(uint16_t) override { return value; }
    void out8(uint16_t, uint8_t v) override { value = v; }
};

TEST(Regs, SubRegistersShareTheirFullRegister) {
    Regs r;
    r.eax = 0x12345678;
    r.set_ah(0xAB);
    EXPECT_EQ(r.eax, 0x1234AB78u);
    r.set_ax(0x0001);
    EXPECT_EQ(r.eax, 0x12340001u);
    EXPECT_EQ(r.al(), 0x01);
    r.set_carry(true);
    EXPECT_TRUE(r.carry());
    r.set_carry(false);
    // Comparing the whole flags word shows that clearing carry leaves bit 1 set, which x86 fixes
    // at one, and disturbs nothing else.
    EXPECT_EQ(r.eflags, 0x0002u);
}

TEST(PortBus, UnclaimedPortsReadAllOnesAndWideAccessesSplitAcrossDevices) {
    PortBus bus;
    Latch lo, hi;
    bus.claim(0x300, 1, lo);
    bus.claim(0x301, 1, hi);
    EXPECT_EQ(bus.in8(0x280), 0xFF);
    EXPECT_EQ(bus.in16(0x280), 0xFFFF);
    bus.out16(0x300, 0xBBAA);
    EXPECT_EQ(lo.value, 0xAA);
    EXPECT_EQ(hi.value, 0xBB);
    // Ports 302h and 303h have no owner, so each supplies FFh for the upper half, while the
    // latches give AAh and BBh below.
    EXPECT_EQ(bus.in32(0x300), 0xFFFFBBAAu);
    // The claim covers 301h and 302h; one port already taken is enough to refuse it, even though
    // the other is free.
    EXPECT_THROW(bus.claim(0x301, 2, lo), std::logic_error);
}

TEST(PortBus, RecordsTheAccessSequence) {
    PortBus bus;
    Latch l;
    bus.claim(0x378, 1, l);
    bus.start_recording();
    bus.out8(0x378, 0xAA);
    bus.in8(0x378);
    bus.in16(0x379);
    // The 16-bit read is logged as one entry with its width, not as two byte reads, even though no
    // device claims the port.
    EXPECT_EQ(bus.stop_recording(),
              (std::vector<PortAccess>{port_out(0x378, 0xAA), port_in(0x378, 0xAA), port_in(0x379, 0xFFFF, 16)}));
    bus.in8(0x378);
    EXPECT_TRUE(bus.recorded().empty());
}

// A receive FIFO on port 300h: reads of it take the queued bytes and then read EEh; its status port 301h
// reads 20h. It counts the reads that reach it.
class Fifo : public PortDevice {
public:
    std::array<uint8_t, 3> bytes{1, 2, 3};
    ReadQueue queue{bytes.data(), bytes.data() + bytes.size()};
    unsigned reads = 0;
    uint8_t in8(uint16_t port) override {
        ++reads;
        if (port == 0x301) return 0x20;
        return queue.empty() ? 0xEE : queue.take();
    }
    void out8(uint16_t, uint8_t) override {}
};

// The bus takes a served queue's bytes without calling the device, unless something observes the accesses;
// either way the reads return the same bytes, and a recording, a tap or the hook sees every one of them.
TEST(PortBus, ReadsOfAServedPortTakeTheQueueUnlessSomethingObservesThem) {
    struct Case {
        const char* name;
        bool record, tap, hook;
        // Unobserved, the bus serves three reads from the queue itself. Only the status read and
        // the last read of 300h, which finds the queue empty, reach the device, hence 2.
        unsigned device_reads;  // of the five reads below
    };
    for (const Case& c : {Case{"nothing observes", false, false, false, 2}, Case{"recording", true, false, false, 5},
                          Case{"a tap", false, true, false, 5}, Case{"the after-access hook", false, false, true, 5}}) {
        SCOPED_TRACE(c.name);
        PortBus bus;
        Fifo fifo;
        bus.claim(0x300, 2, fifo);
        bus.serve_reads(0x300, fifo.queue);
        std::vector<PortAccess> tapped;
        unsigned hooked = 0;
        if (c.record) bus.start_recording();
        if (c.tap) bus.add_tap([&](const PortAccess& a) { tapped.push_back(a); });
        if (c.hook) bus.set_after_access([&] { ++hooked; });
        std::vector<uint8_t> got;
        for (uint16_t port : {0x300, 0x301, 0x300, 0x300, 0x300}) got.push_back(bus.in8(port));
        EXPECT_EQ(got, (std::vector<uint8_t>{1, 0x20, 2, 3, 0xEE}));
        EXPECT_EQ(fifo.reads, c.device_reads);
        std::vector<PortAccess> all = {port_in(0x300, 1), port_in(0x301, 0x20), port_in(0x300, 2),
                                       port_in(0x300, 3), port_in(0x300, 0xEE)};
        if (c.record) {
            EXPECT_EQ(bus.stop_recording(), all);
        }
        if (c.tap) {
            EXPECT_EQ(tapped, all);
        }
        if (c.hook) {
            EXPECT_EQ(hooked, 5u);
        }
    }

    // Released ports forget the queue: the next device on them answers every read.
    PortBus bus;
    Fifo gone, next;
    bus.claim(0x300, 2, gone);
    bus.serve_reads(0x300, gone.queue);
    bus.release(0x300, 2);
    bus.claim(0x300, 2, next);
    // With an empty queue the new device answers EEh and counts the read. Had the bus still served
    // the old queue, the result would be 1 and the count 0.
    next.queue = {};
    EXPECT_EQ(bus.in8(0x300), 0xEE);
    EXPECT_EQ(next.reads, 1u);
}

TEST(Machine, HookedVectorsChainToThePreviousHandler) {
    Machine m;
    CodeSegment bios(m, 0xF000), tsr(m, 0x2000);
    std::vector<int> order;
    m.set_vector(0x2F, bios.add([&](Regs& r) { order.push_back(1); r.set_al(0x00); }));
    // Captured by reference because the old vector is known only once hook() returns, after the
    // handler has been added. It must be filled in before the first interrupt.
    FarPtr previous;
    FarPtr mine = tsr.add([&](Regs& r) {
        order.push_back(2);
        if (r.ah() != 0xD8) m.call(previous, r);
        else r.set_al(0xFF);
    });
    previous = m.hook(0x2F, mine);
    EXPECT_TRUE(tsr.contains(m.vector(0x2F)));
    Regs r;
    r.set_ax(0x1100);
    m.interrupt(0x2F, r);
    r.set_ax(0xD800);
    m.interrupt(0x2F, r);
    // AX=1100h runs the new handler and then the old one (2, 1); AX=D800h is answered by the new
    // handler alone (2).
    EXPECT_EQ(order, (std::vector<int>{2, 1, 2}));
    EXPECT_EQ(r.al(), 0xFF);
    EXPECT_EQ(m.memory().read32_phys(0x2F * 4), mine.to_dword()) << "vectors live at physical 0";
}

TEST(Machine, CallToUnboundCodeFaults) {
    Machine m;
    Regs r;
    EXPECT_THROW(m.interrupt(0x60, r), ProtectionFault);
}

TEST(Machine, SoftwareInterruptPushesAFrameSoCallerWordsSitAboveIt) {
    Machine m;
    CodeSegment code(m, 0x3000);
    uint16_t seen = 0;
    // The interrupt pushes IP, CS and FLAGS, six bytes, so SP drops from 100h to FAh and SP+6 is
    // again the caller's word at 100h.
    m.set_vector(0x2F, code.add([&](Regs& r) { seen = m.memory().read16({r.ss, uint16_t(r.sp() + 6)}); }));
    Regs r;
    r.ss = 0x4000;
    r.set_sp(0x100);
    m.memory().write16({0x4000, 0x100}, 0x1234);  // the word the caller pushed
    m.interrupt(0x2F, r);
    EXPECT_EQ(seen, 0x1234);
    EXPECT_EQ(r.sp(), 0x100);
}

TEST(Machine, HardwareInterruptsWaitForTheFlagAndArriveAfterThePortAccess) {
    Machine m;
    CodeSegment code(m, 0xF000);
    Latch l;
    m.ports().claim(0x220, 1, l);
    std::vector<std::string> log;
    // Vector 0Dh is where IRQ 5 arrives, 8 + 5.
    m.set_vector(0x0D, code.add([&](Regs& r) {
        log.push_back(m.interrupts_enabled() ? "irq5 with IF" : "irq5");
        EXPECT_FALSE(r.interrupt_enabled());
    }));
    m.cli();
    m.raise_irq(5);
    // The request is held while the flag is clear, and sti() delivers it before returning.
    EXPECT_TRUE(log.empty());
    m.sti();
    EXPECT_EQ(log, std::vector<std::string>{"irq5"});

    // Raise on the third read of the port: it is taken right after that read.
    int reads = 0;
    m.ports().add_tap([&](const PortAccess& a) {
        if (a.dir == PortAccess::Dir::In && ++reads == 3) m.raise_irq(5);
    });
    for (int i = 0; i < 4; ++i) {
        m.ports().in8(0x220);
        log.push_back("read " + std::to_string(i + 1));
    }
    // The handler runs before the third in8() returns, so "irq5" is logged ahead of "read 3"
    // although the read itself came first.
    EXPECT_EQ(log, (std::vector<std::string>{"irq5", "read 1", "read 2", "irq5", "read 3", "read 4"}));
}

TEST(Clock, EventsRunInTimeOrderWhileAdvancing) {
    Clock c;
    std::vector<uint64_t> at;
    c.schedule_at(30, [&] { at.push_back(c.now()); });
    c.schedule_at(10, [&] {
        at.push_back(c.now());
        // Relative to the running event's own time, not to the target of advance(): 10 + 5 = 15,
        // which still falls inside the same advance to 25.
        c.schedule_in(5, [&] { at.push_back(c.now()); });
    });
    uint64_t id = c.schedule_at(20, [&] { at.push_back(999); });
    c.cancel(id);
    c.advance(25);
    EXPECT_EQ(at, (std::vector<uint64_t>{10, 15}));
    // The clock stops at the requested time, not at the last event. The event at 30 stays queued
    // until run_next() jumps to it.
    EXPECT_EQ(c.now(), 25u);
    EXPECT_TRUE(c.run_next());
    EXPECT_EQ(at.back(), 30u);
    EXPECT_FALSE(c.run_next());
}

} // namespace
