/*
 * Compares port traffic, vectors, locks and loader messages with exact expected values while the
 * driver is probed, enabled, disabled and unloaded. The first two tests call sound_lib_entry
 * directly instead of load(), so that the probe and the enable can be recorded apart. The last two
 * use load(), which runs the library entry and the enable together. The lists depend on order: an
 * access that is added, dropped or moved fails the comparison.
 */
#include "tests/sound/wave/rig.h"

#include <map>

using namespace rig;
using x86::PortAccess;
using x86::port_in;
using x86::port_out;

namespace {

// Keeps the writes in their original order and drops the reads, so a test need not list the status
// polls between them.
std::vector<PortAccess> outs(const std::vector<PortAccess>& all) {
    std::vector<PortAccess> v;
    for (const auto& a : all)
        if (a.dir == PortAccess::Dir::Out) v.push_back(a);
    return v;
}

TEST(Frame, LoadProbesResetsReadsTheVersionAndTestsTheInterruptLine) {
    SoundRig r;
    r.pc.machine.ports().start_recording();
    // The library entry alone: the probe and the interrupt test.
    r.drv = std::make_unique<sound::Mirfosnd>(r.pc.machine, r.pc.kernel, r.pc.user, r.pc.mmsystem);
    ASSERT_TRUE(r.drv->sound_lib_entry({r.drv->data_segment(), r.drv->data_segment(), 0x400, ""}));
    auto rec = r.pc.machine.ports().stop_recording();

    std::vector<PortAccess> expected = {
        port_out(0x226, 1), port_out(0x226, 0),                                 // reset
        port_in(0x22E, 0xFF), port_in(0x22A, 0xAA),                             // AAh
        port_in(0x22C, 0x7F), port_out(0x22C, 0xE1),                            // version
        port_in(0x22E, 0xFF), port_in(0x22A, 0x04), port_in(0x22E, 0xFF), port_in(0x22A, 0x05),
        port_in(0x21, 0xF8), port_out(0x21, 0xD8),                              // IRQ 5 unmasked
    };
    for (int i = 0; i < 10; ++i) {
        std::vector<PortAccess> round = {
            port_in(0x21, 0xD8),                                                 // unmask again: no change
            port_in(0x22C, 0x7F), port_out(0x22C, 0xF2),                         // forced interrupt
            port_in(0x22E, 0x7F), port_out(0x20, 0x65),                          // the test handler
            port_out(0x20, 0x0B), port_in(0x20, 0x00),                           // nothing else in service
        };
        expected.insert(expected.end(), round.begin(), round.end());
    }
    // After the last round bit 5 is set again to mask the line: D8h | 20h = F8h.
    expected.push_back(port_in(0x21, 0xD8));
    expected.push_back(port_out(0x21, 0xF8));
    EXPECT_EQ(rec, expected);
    // The card answers E1h with 04h and then 05h, major part first, which makes 0405h.
    EXPECT_EQ(r.drv->hardware().config.dsp_version, 0x0405);
    EXPECT_EQ(r.pc.machine.vector(0x0D), FarPtr{});  // the vector is back
    EXPECT_EQ(r.pc.kernel.page_lock_count(r.drv->code_segment()), 0);
    EXPECT_EQ(r.drv->hardware().irq_test_count(), 10u);
}

TEST(Frame, EnableResetsTheCardInstallsTheHandlerAndUnmasksTheLine) {
    SoundRig r;
    r.drv = std::make_unique<sound::Mirfosnd>(r.pc.machine, r.pc.kernel, r.pc.user, r.pc.mmsystem);
    ASSERT_TRUE(r.drv->sound_lib_entry({r.drv->data_segment(), r.drv->data_segment(), 0x400, ""}));
    r.pc.machine.ports().start_recording();
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    auto rec = outs(r.pc.machine.ports().stop_recording());
    std::vector<PortAccess> expected = {
        port_out(0x226, 1), port_out(0x226, 0), port_out(0x22C, 0xE1),  // reset and version
        port_out(0x331, 0xFF),                                           // MPU-401 reset
        port_out(0x22C, 0xD1),                                           // speaker on
        port_out(0x21, 0xD8),                                            // IRQ 5 unmasked
    };
    EXPECT_EQ(rec, expected);
    // IRQ 5 arrives at vector 0Dh because the first controller's lines start at vector 08h.
    EXPECT_EQ(r.pc.machine.vector(0x0D), r.drv->hardware().card_isr_address());
    EXPECT_EQ(r.pc.vds.translation_disabled(1), 1u);
    EXPECT_EQ(r.pc.vds.translation_disabled(5), 1u);
    EXPECT_NE(r.drv->hardware().dma.physical, 0u);
}

// Each disable undoes the lock of the driver's buffer and the translation disables of its enable.
TEST(Frame, RepeatedEnableAndDisableLeaveNoLocksOrDisabledTranslation) {
    SoundRig r;
    ASSERT_EQ(r.load().enable, 0u);
    // load() has enabled the driver once and each pass ends with a new enable, so the counts at
    // the top are 1 in all three passes. A lock that the disable left behind would already show in
    // the check after it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.pc.vds.locked_regions(), 1u);
        EXPECT_EQ(r.pc.vds.translation_disabled(1), 1u);
        EXPECT_EQ(r.pc.vds.translation_disabled(5), 1u);
        r.proc(w::DRV_DISABLE);
        EXPECT_EQ(r.pc.vds.locked_regions(), 0u);
        EXPECT_EQ(r.pc.vds.translation_disabled(1), 0u);
        EXPECT_EQ(r.pc.vds.translation_disabled(5), 0u);
        ASSERT_EQ(r.proc(w::DRV_ENABLE), 0u);
    }
}

TEST(Frame, LoaderSendsItsMessagesInOrder) {
    SoundRig r;
    r.load();
    r.pc.mmsystem.unload(r.drv->module());
    // Here 1 is load, 2 enable, 3 open, 4 close, 5 disable and 6 free. The four device entries get
    // their message 100 only after enable and open, and the library exit comes last.
    EXPECT_EQ(r.pc.mmsystem.loader_log(),
              (std::vector<std::string>{"LIBENTRY", "DRIVERPROC 1", "DRIVERPROC 2", "DRIVERPROC 3", "WODMESSAGE 100",
                                        "WIDMESSAGE 100", "MODMESSAGE 100", "MIDMESSAGE 100",
                                        "DRIVERPROC 4", "DRIVERPROC 5",
                                        "DRIVERPROC 6", "WEP"}));
    EXPECT_EQ(r.pc.kernel.module_description(r.pc.kernel.GetModuleHandle("MIRFOSND")),
              "wave,midi:Quenmark MIRFO Wave and MIDI");
}

} // namespace
