/*
 * Loads the virtual sound device under different settings and failures, and checks what it then
 * offers: its state, the interrupt and API answers, the port traps and the DMA buffer. A rig
 * supplies the machine, card and virtual machine manager. Settings go in when the rig is built,
 * and failure switches must be set before init(), which does the loading. Some failures refuse the
 * device altogether, while others only cost it a buffer or its traps.
 */
#include "tests/sound/vxd/rig.h"

using namespace vxdrig;

namespace {

// The port is read as hexadecimal with or without h or 0x, the interrupt line as decimal. The
// state is compared for refused settings too, so the parsed values must be stored even when
// loading fails.
TEST(VtraxInit, ReadsItsSettings) {
    struct Case {
        const char* ini;
        bool loads;
        uint16_t port, irq, dma;
    };
    const Case cases[] = {
        {"[sndblst.drv]\nport=220\nint=5\n", true, 0x220, 5, 1},  // dmachannel defaults to 1
        {"[sndblst.drv]\nport=220h\nint=7\ndmachannel=3\n", true, 0x220, 7, 3},
        {"[sndblst.drv]\nport=0x220\nint=10\ndmachannel=9\n", true, 0x220, 10, 9},  // any channel is taken
        {"[sndblst.drv]\nport=220\nint=2\n", true, 0x220, 9, 1},                    // 2 is the slave's line 9
        {"[sndblst.drv]\nint=5\n", false, 0xFFFF, 5, 1},                            // no port
        {"[sndblst.drv]\nport=FFFF\nint=5\n", false, 0xFFFF, 5, 1},
        {"[sndblst.drv]\nport=220\n", false, 0x220, 0xFF, 1},  // no int
        {"[sndblst.drv]\nport=220\nint=511\n", false, 0x220, 511, 1},  // low byte FFh
        {"[sndblst.drv]\nport=220\nint=five\n", false, 0x220, 0xFF, 1},
        {"[sndblst.drv]\nport=240\nint=5\n", false, 0x240, 5, 1},  // no DSP answers there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        VxdRig r(c.ini);
        EXPECT_EQ(r.init(), c.loads);
        EXPECT_EQ(r.vtrax->state().port, c.port);
        EXPECT_EQ(r.vtrax->state().irq, c.irq);
        EXPECT_EQ(r.vtrax->state().dma_channel, c.dma);
        if (!c.loads) continue;
        x86::Regs info = r.api(r.SYS, 3);
        EXPECT_FALSE(info.carry());
        EXPECT_EQ(info.ax(), 0x0405);  // the DSP version read at initialisation
        EXPECT_EQ(info.dx(), c.port);
        EXPECT_EQ(info.cx(), uint16_t(c.irq << 8 | (c.dma & 0xFF)));
        EXPECT_EQ(info.bx(), 0);
    }
}

TEST(VtraxInit, RefusedDevicesAreNotThere) {
    enum Knob { None, NoDspAnswer, DspWriteBusy, NoIrq, NoCbArea };
    // None is the control case: the same checks must find the device there, so the other cases
    // cannot pass merely because the query never works.
    for (Knob k : {None, NoDspAnswer, DspWriteBusy, NoIrq, NoCbArea}) {
        SCOPED_TRACE(int(k));
        VxdRig r;
        if (k == NoDspAnswer) r.card.set_reset_answer({});
        if (k == DspWriteBusy) r.card.set_write_busy(true);
        if (k == NoIrq) r.vpicd.fail_virtualize = true;
        if (k == NoCbArea) r.vmm.fail_cb_area = true;
        EXPECT_EQ(r.init(), k == None);
        EXPECT_EQ(r.vtrax->loaded(), k == None);
        x86::Regs q;
        q.set_ax(0x1684);
        q.set_bx(0x0445);
        r.m.interrupt(0x2F, q);
        // A program finds the device by this address, so a refused device must leave it null.
        EXPECT_EQ((x86::FarPtr{q.es, q.di()}).is_null(), k != None);
        EXPECT_EQ(r.vmm.find_device(0x0445) != nullptr, k == None);
    }
}

TEST(VtraxInit, TheDmaBufferIs32KbBelow16MbWithItsOwnSelector) {
    VxdRig r;
    ASSERT_TRUE(r.init());
    x86::Regs b = r.api(r.SYS, 5);
    ASSERT_FALSE(b.carry());
    uint32_t phys = uint32_t(b.dx()) << 16 | b.ax();
    EXPECT_NE(phys, 0u);
    // A 32 KB buffer that starts on a multiple of 32 KB cannot cross a 64 KB boundary, which a DMA
    // transfer could not follow. The 16 MB limit comes from the 24-bit addresses of the DMA page
    // registers.
    EXPECT_EQ(phys % 0x8000, 0u);
    EXPECT_LE(phys + 0x8000, 0x1000000u);
    EXPECT_EQ(b.cx(), 0x8000);
    x86::Descriptor d = r.m.memory().descriptor(b.bx());
    EXPECT_EQ(d.base, phys);
    EXPECT_EQ(d.limit, 0x7FFFu);  // exactly the buffer
    EXPECT_FALSE(d.code);
    // Protected mode makes the writes go through the descriptor: offset 7FFFh reaches the last
    // byte of the buffer, and 8000h must fault.
    r.m.memory().set_mode(x86::AddressMode::Protected);
    r.m.memory().write8({b.bx(), 0x7FFF}, 0x5A);
    EXPECT_EQ(r.m.memory().read8_phys(phys + 0x7FFF), 0x5A);
    EXPECT_THROW(r.m.memory().write8({b.bx(), 0x8000}, 0), x86::ProtectionFault);
}

TEST(VtraxInit, LoadsWithoutABufferWhenPagesOrTheSelectorFail) {
    for (bool pages_fail : {true, false}) {
        VxdRig r;
        (pages_fail ? r.vmm.fail_page_allocate : r.vmm.fail_gdt_selector) = true;
        ASSERT_TRUE(r.init());
        EXPECT_TRUE(r.api(r.SYS, 5).carry());
        // A physical address of 0 stands for having no buffer.
        EXPECT_EQ(r.vtrax->state().dma_physical, 0u);
        EXPECT_EQ(r.vmm.pages_in_use(), 0u);  // the pages go back when the selector fails
        EXPECT_EQ(r.acquire(r.SYS), 0x8000);  // everything else works
    }
}

TEST(VtraxInit, LoadsWithoutPortTrapsWhenTheyCannotBeInstalled) {
    VxdRig r;
    r.vmm.io().fail_install = true;
    ASSERT_TRUE(r.init());
    EXPECT_FALSE(r.vmm.io().has_handler(0x22A));
    EXPECT_FALSE(r.vmm.io().has_handler(0x388));
    // A DOS machine reaches the card unchecked and owns nothing.
    r.out(r.dos1, 0x226, 1);
    r.out(r.dos1, 0x226, 0);
    // AAh is the DSP's answer to the reset just written to base+6, so both the writes and this
    // read went to the card.
    EXPECT_EQ(r.in(r.dos1, 0x22A), 0xAA);
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
    EXPECT_EQ(r.acquire(r.SYS), 0x8000);
}

TEST(VtraxInit, TrapsTheCardPortsButNotTheInterruptAcknowledge) {
    VxdRig r;
    ASSERT_TRUE(r.init());
    // Covers 220h to 233h. The one gap is 22Fh, the 16-bit acknowledge; the 8-bit one at 22Eh is
    // trapped.
    for (uint16_t off = 0; off <= 0x13; ++off) {
        SCOPED_TRACE(off);
        EXPECT_EQ(r.vmm.io().has_handler(uint16_t(0x220 + off)), off != 0x0F);
    }
    EXPECT_TRUE(r.vmm.io().has_handler(0x388));
    EXPECT_TRUE(r.vmm.io().has_handler(0x389));
    EXPECT_FALSE(r.vmm.io().has_handler(0x330));  // the MPU port is not arbitrated
    EXPECT_FALSE(r.vmm.io().has_handler(0x331));
}

TEST(VtraxInit, LeavesTheFmPortsToTheArbiterWhenItIsThere) {
    VxdRig r(GOOD_INI, true);
    ASSERT_TRUE(r.init());
    EXPECT_TRUE(r.vtrax->state().flags & Vtrax::FLAG_FM_ARBITER);
    EXPECT_FALSE(r.vmm.io().has_handler(0x388));
    EXPECT_FALSE(r.vmm.io().has_handler(0x389));
    // Loading itself makes exactly one arbiter call, service 0, and does not acquire the FM ports.
    ASSERT_EQ(r.arbiter->calls().size(), 1u);
    EXPECT_EQ(r.arbiter->calls()[0].service, 0u);
}

TEST(VtraxInit, TheDeviceLeavesNoTrapOrInterruptBehind) {
    VxdRig r;
    ASSERT_TRUE(r.init());
    // Makes dos1 the owner first, so that the device is taken down while the card is in use.
    r.in(r.dos1, 0x22E);
    r.vtrax.reset();
    for (uint16_t port : {0x220, 0x22C, 0x233, 0x388, 0x389}) EXPECT_FALSE(r.vmm.io().has_handler(port)) << port;
    // With dos1 as owner, a trap left behind would have answered FFh to dos2.
    EXPECT_NE(r.in(r.dos2, 0x22E), 0xFF);  // straight to the card
    vmm::Vpicd::IrqDescriptor d;
    d.irq = 5;
    // The line can be virtualised again only if the device gave it up.
    EXPECT_TRUE(r.vpicd.virtualize_irq(d));
}

TEST(VtraxServices, VersionAndOwnerForOtherDevices) {
    VxdRig r;
    ASSERT_TRUE(r.init());
    vmm::VirtualDevice* d = r.vmm.find_device(0x0445);
    ASSERT_NE(d, nullptr);
    x86::Regs v;
    // Set beforehand, so that the service has to clear it.
    v.set_carry(true);
    d->service(0, v);
    EXPECT_FALSE(v.carry());
    // This is the device's own version; the DSP's is 0405h.
    EXPECT_EQ(v.eax, 0x0104u);
    r.acquire(r.dos1);
    struct Case {
        uint16_t port;
        bool carry;
        uint32_t owner;
    };
    for (Case c : {Case{0x220, false, r.dos1}, Case{0x240, true, 0x77777777}, Case{0, true, 0x77777777}}) {
        x86::Regs o;
        o.set_ax(c.port);
        // A marker that must survive a refused call: with a wrong port, EBX is left alone and only
        // carry tells the caller.
        o.ebx = 0x77777777;
        d->service(1, o);
        EXPECT_EQ(o.carry(), c.carry);
        EXPECT_EQ(o.ebx, c.owner);
    }
    x86::Regs none;
    d->service(2, none);
    EXPECT_TRUE(none.carry());
}

} // namespace
