#include "platform/vmm/shell.h"
#include "platform/vmm/vmm.h"
#include "platform/vmm/vpicd.h"
#include "platform/win16/mmsystem_devices.h"
#include "sound/aux/mirfoaux.h"
#include "sound/vxd/vtrax.h"
#include "tests/sound/wave/rig.h"

using namespace rig;

namespace {

// The driver in the system machine of enhanced mode, with the virtual sound device loaded from the same
// SYSTEM.INI, the interrupt controller device in front of the 8259 pair, and two DOS machines beside it.
struct EnhancedRig {
    SoundRig r{{}, true};
    vmm::EnhancedMode vmm{r.pc.machine, 0x00C10000};
    vmm::Vpicd vpicd{vmm, r.pic};
    vmm::Shell shell;
    sound::Vtrax vtrax{vmm, vpicd, shell};
    uint32_t dos1 = vmm.create_vm(), dos2 = vmm.create_vm();

    explicit EnhancedRig(bool device_has_buffer = true) {
        vmm.fail_page_allocate = !device_has_buffer;
        vmm.set_windows_dir(r.dir);
        x86::Regs init;
        init.eax = vmm::DEVICE_INIT;
        vtrax.control(init);
        EXPECT_FALSE(init.carry());
    }
    uint8_t dos_in(uint32_t vm, uint16_t port) {
        uint8_t v = 0;
        vmm.run_in(vm, [&] { v = r.pc.machine.ports().in8(port); });
        return v;
    }
    void play_out(uint64_t limit_ms = 20000) {
        for (uint64_t t = 0; t < limit_ms && (r.drv->hardware().xfer.running || r.card->transfer_active()); t += 5)
            r.run_ms(5);
        r.run_ms(5);
    }
};

TEST(EnhancedVtrax, TheDriverTakesTheDevicesBufferAndPlaysThroughTheVirtualInterrupt) {
    EnhancedRig e;
    auto lr = e.r.load();
    ASSERT_TRUE(lr.loaded);
    ASSERT_EQ(lr.enable, 0u);
    const sound::DmaBuffer& buf = e.r.drv->hardware().dma;
    EXPECT_EQ(buf.physical, e.vtrax.state().dma_physical);
    EXPECT_EQ(buf.selector, e.vtrax.state().dma_selector);
    EXPECT_EQ(buf.block, 0);
    EXPECT_EQ(e.r.pc.vds.lock_calls(), 0u);  // no buffer of its own to lock
    EXPECT_EQ(e.r.pc.vds.translation_disabled(1), 1u);
    EXPECT_EQ(e.r.pc.vds.translation_disabled(5), 1u);
    EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);  // the probe and the reset released the card again

    ASSERT_EQ(e.r.open(SoundRig::pcm(22050, 1, 8)), 0u);
    EXPECT_EQ(e.vtrax.state().dsp_owner, e.vmm.system_vm());
    EXPECT_EQ(e.vtrax.state().fm_owner, 0u);
    auto a = pattern(30000, 9);
    e.r.write(e.r.header(a));
    e.r.run_ms(100);
    // A DOS program that touches the card meanwhile reads FFh and is told once.
    EXPECT_EQ(e.dos_in(e.dos1, 0x22E), 0xFF);
    EXPECT_EQ(e.dos_in(e.dos1, 0x22A), 0xFF);
    e.play_out();
    EXPECT_TRUE(plays(e.r.card->played(), a, 0x80));
    EXPECT_EQ(e.r.done_headers().size(), 1u);
    EXPECT_GE(e.vpicd.delivered(e.vmm.system_vm(), 5), 2u);  // every half through the virtual interrupt
    EXPECT_EQ(e.vpicd.delivered(e.dos1, 5), 0u);
    EXPECT_EQ(e.r.pic.in_service(0), 0);
    ASSERT_EQ(e.shell.messages().size(), 1u);
    EXPECT_EQ(e.shell.messages()[0].vm, e.dos1);
    EXPECT_EQ(e.shell.messages()[0].text, "Unable to play sound - the MIRFO is in use by another application.");

    // After the close the DOS machine gets the card, and the Windows stream is the one refused.
    e.r.wod(w::WODM_CLOSE);
    EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);
    e.vmm.run_in(e.dos1, [&] {
        e.r.pc.machine.ports().out8(0x226, 1);
        e.r.pc.machine.ports().out8(0x226, 0);
    });
    EXPECT_EQ(e.dos_in(e.dos1, 0x22A), 0xAA);
    EXPECT_EQ(e.vtrax.state().dsp_owner, e.dos1);
    EXPECT_EQ(e.r.open(SoundRig::pcm(22050, 1, 8)), w::MMSYSERR_ALLOCATED);
    EXPECT_EQ(e.shell.messages_for(e.vmm.system_vm()).size(), 0u);
    EXPECT_EQ(e.shell.messages().size(), 1u);

    // When the DOS machine ends, Windows can play again; the DSP is reset first and the speaker turned on.
    e.vmm.vm_not_executeable(e.dos1, 0);
    e.r.card->clear_played();
    ASSERT_EQ(e.r.open(SoundRig::pcm(22050, 1, 8)), 0u);
    EXPECT_TRUE(e.r.card->speaker_on());
    auto b = pattern(6000, 10);
    e.r.write(e.r.header(b));
    e.play_out();
    EXPECT_TRUE(plays(e.r.card->played(), b, 0x80));
    // The disable enables the translation again; the device's buffer was never locked.
    e.r.wod(w::WODM_CLOSE);
    e.r.proc(w::DRV_DISABLE);
    EXPECT_EQ(e.r.pc.vds.translation_disabled(1), 0u);
    EXPECT_EQ(e.r.pc.vds.translation_disabled(5), 0u);
    EXPECT_EQ(e.r.pc.vds.locked_regions(), 0u);
}

TEST(EnhancedVtrax, ADriverLoadedWhileADosMachineOwnsTheCardStaysDisabled) {
    EnhancedRig e;
    EXPECT_NE(e.dos_in(e.dos2, 0x22E), 0xFF);  // dos2 takes the card first
    ASSERT_EQ(e.vtrax.state().dsp_owner, e.dos2);
    auto lr = e.r.load();
    ASSERT_TRUE(lr.loaded);
    // The probe's acquire fails unnoticed and its version comes from the device; the interrupt test then
    // writes F2h through the ports, which the device refuses (with its message), so no interrupt comes.
    EXPECT_NE(lr.enable, 0u);
    ASSERT_EQ(e.r.pc.user.message_boxes().size(), 1u);
    EXPECT_EQ(e.r.pc.user.message_boxes()[0].text, "Incorrect INT setting in the SYSTEM.INI file");
    ASSERT_EQ(e.shell.messages().size(), 1u);
    EXPECT_EQ(e.shell.messages()[0].vm, e.vmm.system_vm());
    EXPECT_EQ(e.vtrax.state().dsp_owner, e.dos2);
    EXPECT_EQ(e.vpicd.delivered(e.vmm.system_vm(), 5), 0u);
}

} // namespace

namespace {

TEST(EnhancedVtrax, TheVolumeOfAClosedDeviceLeavesTheCardFree) {
    EnhancedRig e;
    ASSERT_EQ(e.r.load().enable, 0u);
    FarPtr vol = e.r.alloc(4);
    struct Step {
        uint16_t msg;
        uint32_t p1;
    };
    for (Step s : {Step{w::WODM_SETVOLUME, 0x9000C000}, Step{w::WODM_GETVOLUME, vol.to_dword()}}) {
        SCOPED_TRACE(s.msg);
        EXPECT_EQ(e.r.wod(s.msg, s.p1), 0u);
        EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);
        EXPECT_EQ(e.vtrax.state().fm_owner, 0u);  // a trap would have taken the FM ports for good
    }
    EXPECT_EQ(e.r.card->mixer(0x32), 0xC0);
    EXPECT_EQ(e.r.card->mixer(0x33), 0x90);
    EXPECT_EQ(e.r.mem().read32(vol), 0x9000C000u);
    EXPECT_TRUE(e.shell.messages().empty());
    // So a DOS program can still have the card afterwards.
    e.vmm.run_in(e.dos1, [&] {
        e.r.pc.machine.ports().out8(0x226, 1);
        e.r.pc.machine.ports().out8(0x226, 0);
    });
    EXPECT_EQ(e.dos_in(e.dos1, 0x22A), 0xAA);
    EXPECT_EQ(e.vtrax.state().fm_owner, e.dos1);
}

} // namespace

namespace {

TEST(EnhancedVtrax, WithoutTheDevicesBufferTheDriverLocksItsOwn) {
    EnhancedRig e(false);
    ASSERT_EQ(e.r.load().enable, 0u);
    EXPECT_NE(e.r.drv->hardware().dma.block, 0);
    EXPECT_EQ(e.r.pc.vds.lock_calls(), 1u);
    ASSERT_EQ(e.r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    auto a = pattern(5000, 3);
    e.r.write(e.r.header(a));
    e.play_out();
    EXPECT_TRUE(plays(e.r.card->played(), a, 0x80));
    e.r.wod(w::WODM_CLOSE);
    EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);
}

} // namespace

namespace {

// Both drivers of the system machine hold the card through the virtual device: the mixer driver's acquire
// and release around a volume change must leave the card with the system machine while the wave driver
// plays, so a DOS program touching the card meanwhile is refused and warned, and the block plays whole.
TEST(EnhancedVtrax, BothDriversShareTheSystemMachinesHoldOnTheCard) {
    EnhancedRig e;
    ASSERT_EQ(e.r.load().enable, 0u);
    sound::Mirfoaux aux(e.r.pc.machine, e.r.pc.kernel, e.r.pc.user, e.r.pc.mmsystem);
    auto lr = e.r.pc.mmsystem.load(aux.module());
    ASSERT_TRUE(lr.loaded);
    ASSERT_EQ(lr.enable, 0u);
    EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);

    ASSERT_EQ(e.r.open(SoundRig::pcm(22050, 1, 8)), 0u);
    auto a = pattern(40000, 21);
    e.r.write(e.r.header(a));
    e.r.run_ms(100);
    EXPECT_EQ(aux.AUXMESSAGE(0, w::AUXDM_SETVOLUME, 0, 0xC0008000, 0), 0u);
    EXPECT_EQ(e.r.card->mixer(0x32), 0x80);
    EXPECT_EQ(e.r.card->mixer(0x33), 0xC0);
    EXPECT_EQ(e.vtrax.state().dsp_owner, e.vmm.system_vm());
    // A DOS program resets the DSP and reads its answer: refused, and told once.
    e.vmm.run_in(e.dos1, [&] {
        e.r.pc.machine.ports().out8(0x226, 1);
        e.r.pc.machine.ports().out8(0x226, 0);
    });
    EXPECT_EQ(e.dos_in(e.dos1, 0x22A), 0xFF);
    EXPECT_EQ(e.vtrax.state().dsp_owner, e.vmm.system_vm());
    e.r.run_ms(100);
    EXPECT_EQ(aux.AUXMESSAGE(5, w::AUXDM_SETVOLUME, 0, 0x90009000, 0), 0u);
    e.play_out();
    EXPECT_TRUE(plays(e.r.card->played(), a, 0x80));
    EXPECT_EQ(e.r.done_headers().size(), 1u);
    ASSERT_EQ(e.shell.messages().size(), 1u);
    EXPECT_EQ(e.shell.messages()[0].vm, e.dos1);

    // The close gives the card up; the mixer driver's holds came and went with its messages.
    e.r.wod(w::WODM_CLOSE);
    EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);
    e.r.pc.mmsystem.unload(aux.module());
}

} // namespace
