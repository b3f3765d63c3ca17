/*
 * Records in the system machine while the virtual sound device arbitrates the card between it and
 * a DOS machine. Opening wave input claims the DSP for the system machine and closing releases it;
 * a DOS machine claims it by resetting the DSP through its ports. The device must be initialised
 * before the driver loads, because the driver then records through the device's DMA buffer.
 */
#include "platform/vmm/shell.h"
#include "platform/vmm/vmm.h"
#include "platform/vmm/vpicd.h"
#include "sound/vxd/vtrax.h"
#include "tests/sound/wave/wave_in_rig.h"

using namespace rig;

namespace {

// Recording in the system machine of enhanced mode, with the virtual sound device sharing the card with a
// DOS machine.
struct EnhancedInRig {
    // Declared first because the members below are built on its machine and interrupt controller.
    InRig r{{}, GOOD_INI, true};
    vmm::EnhancedMode vmm{r.pc.machine, 0x00C10000};
    vmm::Vpicd vpicd{vmm, r.pic};
    vmm::Shell shell;
    sound::Vtrax vtrax{vmm, vpicd, shell};
    uint32_t dos = vmm.create_vm();

    EnhancedInRig() {
        vmm.set_windows_dir(r.dir);
        x86::Regs init;
        init.eax = vmm::DEVICE_INIT;
        vtrax.control(init);
        EXPECT_FALSE(init.carry());
    }
    // Writes 1 and then 0 to the DSP reset port, base 220h + 6, from inside the DOS machine, which
    // makes that machine the owner.
    void dos_resets_the_dsp() {
        vmm.run_in(dos, [&] {
            r.pc.machine.ports().out8(0x226, 1);
            r.pc.machine.ports().out8(0x226, 0);
        });
    }
};

TEST(WaveInEnhanced, RecordsIntoTheDevicesBufferAndGivesTheCardBackAtClose) {
    EnhancedInRig e;
    ASSERT_EQ(e.r.load().enable, 0u);
    EXPECT_EQ(e.r.drv->hardware().dma.selector, e.vtrax.state().dma_selector);
    ASSERT_EQ(e.r.open_in(SoundRig::pcm(22050, 2, 16)), 0u);
    EXPECT_EQ(e.vtrax.state().dsp_owner, e.vmm.system_vm());
    auto samples = pattern(30000, 21);
    e.r.card->set_input(samples);
    FarPtr a = e.r.block(12000), b = e.r.block(18000);
    e.r.add(a);
    e.r.add(b);
    e.r.wid(w::WIDM_START);
    e.r.run_until_returned(2);
    ASSERT_EQ(e.r.returned_headers(), (std::vector<uint32_t>{a.to_dword(), b.to_dword()}));
    EXPECT_EQ(e.r.returned[0].data, std::vector<uint8_t>(samples.begin(), samples.begin() + 12000));
    EXPECT_EQ(e.r.returned[1].data, std::vector<uint8_t>(samples.begin() + 12000, samples.end()));
    // The interrupts must reach the driver through the virtual controller, on IRQ 5 of the system
    // machine.
    EXPECT_GE(e.vpicd.delivered(e.vmm.system_vm(), 5), 5u);
    ASSERT_EQ(e.r.wid(w::WIDM_CLOSE), 0u);
    EXPECT_EQ(e.vtrax.state().dsp_owner, 0u);
    EXPECT_EQ(e.r.drv->hardware().owner_count, 0u);
}

TEST(WaveInEnhanced, TheCardOfADosMachineRefusesTheOpenAndCountsNothing) {
    EnhancedInRig e;
    ASSERT_EQ(e.r.load().enable, 0u);
    e.dos_resets_the_dsp();
    ASSERT_EQ(e.vtrax.state().dsp_owner, e.dos);
    EXPECT_EQ(e.r.open_in(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_ALLOCATED);
    // The refusal must undo everything the open had begun; a leftover hold or count would block
    // later opens.
    EXPECT_EQ(e.r.drv->wave_in_flags(), 0);
    EXPECT_EQ(e.r.drv->hardware().xfer.holders, 0);
    EXPECT_EQ(e.r.drv->hardware().owner_count, 0u);
    // Once the DOS machine has ended, the open works.
    e.vmm.vm_not_executeable(e.dos, 0);
    EXPECT_EQ(e.r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
}

} // namespace
