/*
 * Sends installable-driver and wave-output messages straight to the driver and checks both the
 * answers and what they leave behind in the interrupt vector, the interrupt mask, global memory
 * and the caller's buffers. Each test has its own SoundRig and calls load() first, because load()
 * creates the driver and leaves it enabled once. The enable count therefore starts at 1 here, and
 * one disable takes it from 2 straight to 0.
 */
#include "tests/sound/wave/rig.h"

using namespace rig;

namespace {

TEST(DriverProc, AnswersEachInstallableDriverMessage) {
    SoundRig r;
    r.load();
    struct Case {
        uint16_t msg;
        uint32_t result;
    };
    const Case cases[] = {
        {w::DRV_LOAD, 1}, {w::DRV_OPEN, 1}, {w::DRV_CLOSE, 1}, {w::DRV_QUERYCONFIGURE, 1},
        {w::DRV_INSTALL, 2}, {w::DRV_REMOVE, 2}, {w::DRV_FREE, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(r.proc(c.msg), c.result) << c.msg;
    // Anything else goes to DefDriverProc with all five parameters.
    r.drv->DRIVERPROC(0x11223344, 0x5566, 0x0800, 0xAABBCCDD, 0x01020304);
    ASSERT_EQ(r.pc.user.default_driver_calls().size(), 1u);
    EXPECT_EQ(r.pc.user.default_driver_calls()[0],
              (w::User::DriverCall{0x11223344, 0x5566, 0x0800, 0xAABBCCDD, 0x01020304}));
}

TEST(DriverProc, ConfigureShowsTheAboutBoxUntilOk) {
    SoundRig r;
    r.load();
    // Only the WM_COMMAND with id 1 ends the dialog: the command with id 3 and the message 0200h
    // before it must be passed over. The later script holds only id 2, so it runs out without an
    // end.
    r.pc.user.script_dialog({{w::WM_COMMAND, 3, 0}, {0x0200, 0, 0}, {w::WM_COMMAND, 1, 0}});
    EXPECT_EQ(r.proc(w::DRV_CONFIGURE, 0x1234), 0u);
    ASSERT_EQ(r.pc.user.dialogs().size(), 1u);
    EXPECT_EQ(r.pc.user.dialogs()[0].template_id, 42);
    EXPECT_EQ(r.pc.user.dialogs()[0].parent, 0x1234);
    EXPECT_EQ(r.pc.user.dialogs()[0].caption, "MIRFO Setup");
    // A dialog that never gets its OK gives DialogBox's -1, sign-extended.
    r.pc.user.script_dialog({{w::WM_COMMAND, 2, 0}});
    EXPECT_EQ(r.proc(w::DRV_CONFIGURE), 0xFFFFFFFFu);
}

TEST(DriverProc, NestedEnablesEndWithOneDisableThatRestoresVectorMaskAndBuffer) {
    SoundRig r;
    FarPtr before{0x0BAD, 0x0042};
    r.pc.machine.set_vector(0x0D, before);
    r.load();
    // load() has already enabled the driver, so this is the second enable and the count becomes 2.
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.drv->enable_count(), 2);
    uint16_t buffer = r.drv->hardware().dma.selector;
    EXPECT_EQ(r.pc.kernel.GlobalSize(buffer), 0x7FE0u);
    // Bit 5 of the first controller's mask belongs to IRQ 5, and a clear bit lets the line
    // through. The mask must read F8h, with bit 5 set, once the driver is disabled.
    EXPECT_EQ(r.pic.mask(0) & 0x20, 0);
    EXPECT_EQ(r.proc(w::DRV_DISABLE), 1u);
    EXPECT_EQ(r.drv->enable_count(), 0);
    EXPECT_EQ(r.pc.machine.vector(0x0D), before);
    EXPECT_EQ(r.pic.mask(0), 0xF8);
    EXPECT_EQ(r.pc.kernel.GlobalSize(buffer), 0u);
    EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS), 0u);
    EXPECT_EQ(r.wod(w::WODM_OPEN), w::MMSYSERR_NOTENABLED);
    EXPECT_EQ(r.proc(w::DRV_DISABLE), 1u);  // a second one changes nothing
    EXPECT_EQ(r.pc.machine.vector(0x0D), before);
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.pc.machine.vector(0x0D), r.drv->hardware().card_isr_address());
}

TEST(DriverProc, TheEnableCountDoesNotWrap) {
    SoundRig r;
    r.load();
    // With the enable made by load() this is 301 in all; a byte that wrapped would read 301 - 256
    // = 45.
    for (int i = 0; i < 300; ++i) r.proc(w::DRV_ENABLE);
    EXPECT_EQ(r.drv->enable_count(), 255);
    EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS), 1u);
}

TEST(DriverProc, DeviceIdAndCapabilities) {
    SoundRig r;
    r.load();
    EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS, 0, 0, 1), w::MMSYSERR_BADDEVICEID);
    EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS), 1u);
    FarPtr caps = r.alloc(64);
    r.mem().write_bytes(caps, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(r.wod(w::WODM_GETDEVCAPS, caps.to_dword(), 64), 0u);
    auto c = r.mem().read<w::WaveOutCaps>(caps);
    EXPECT_EQ(uint16_t(c.wMid), 2);
    EXPECT_EQ(uint16_t(c.wPid), 104);
    EXPECT_EQ(uint16_t(c.vDriverVersion), 0x0104);
    EXPECT_STREQ(c.szPname, "MIRFO Wave Out");
    EXPECT_EQ(uint32_t(c.dwFormats), 0x0FFFu);
    EXPECT_EQ(uint16_t(c.wChannels), 2);
    EXPECT_EQ(uint32_t(c.dwSupport), 0x0Cu);
    EXPECT_EQ(r.mem().read8(caps + 48), 0xEE);  // nothing beyond the record
    // A short buffer gets only its size.
    r.mem().write_bytes(caps, std::vector<uint8_t>(64, 0xEE));
    // Four bytes cover wMid and wPid and nothing more, so the word at offset 4 keeps its EEh
    // filling.
    r.wod(w::WODM_GETDEVCAPS, caps.to_dword(), 4);
    EXPECT_EQ(r.mem().read16(caps + 2), 104);
    EXPECT_EQ(r.mem().read16(caps + 4), 0xEEEE);
    for (uint16_t msg : {w::WODM_PREPARE, w::WODM_UNPREPARE, w::WODM_GETPITCH, w::WODM_SETPITCH,
                         w::WODM_GETPLAYBACKRATE, w::WODM_SETPLAYBACKRATE, uint16_t(99)})
        EXPECT_EQ(r.wod(msg), w::MMSYSERR_NOTSUPPORTED) << msg;
}

} // namespace
