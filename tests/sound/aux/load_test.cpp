/*
 * Loads the driver on differing machines, cards, settings and virtual device answers, then checks
 * whether it loaded, whether it enabled and which message boxes appeared. Every case prepares the
 * rig before load(), because loading, enabling and DRVM_INIT run there in one go. Two kinds of
 * failure are kept apart: unsuitable hardware makes the load itself fail, while a bad port setting
 * or a silent card leaves the driver loaded but disabled, with a box shown at DRVM_INIT.
 */
#include "tests/sound/aux/rig.h"

#include <algorithm>

using namespace auxrig;

namespace {

const char* MICRO_CHANNEL_TEXT =
    "The MIRFO driver is not compatible\nwith your Micro Channel Architecture (MCA) Sound Blaster.";
const char* UPGRADE_TEXT = "Your sound card must be upgraded\nto MIRFO\nbefore you can use this driver.";
const char* HARDWARE_TEXT =
    "A configuration or hardware problem has occurred.\nRun the Drivers applet in the Control Panel\nto "
    "re-configure the Wave and MIDI driver.";

TEST(AuxLoad, OutcomesByMachineSettingsAndCard) {
    struct Case {
        const char* name;
        // Runs after the rig has written the ini file but before the driver exists, so it can
        // change the BIOS, the card or the Windows version.
        std::function<void(AuxRig&)> setup;
        const char* ini;
        bool loaded;
        uint32_t enable;  // DRV_ENABLE's answer, when loaded
        std::vector<std::string> boxes;
    };
    // A named string because the table keeps its c_str() pointer; a temporary would be gone before
    // the loop reads it.
    const std::string no_port = "[sndblst.drv]\nint=5\n";
    const Case cases[] = {
        {"a plain ISA machine", [](AuxRig&) {}, GOOD_INI, true, 0, {}},
        {"Micro Channel", [](AuxRig& r) { r.bios.feature1 = 0x72; }, GOOD_INI, false, 0, {MICRO_CHANNEL_TEXT}},
        {"Micro Channel on Windows 3.00: no box",
         [](AuxRig& r) {
             // Bit 1 alone marks Micro Channel. The load is still refused on 3.00, only without
             // the box.
             r.bios.feature1 = 0x02;
             r.pc.kernel.set_version(3, 0);
         },
         GOOD_INI, false, 0, {}},
        {"configuration call unsupported",
         [](AuxRig& r) {
             // The feature byte says Micro Channel, but the call fails with carry set, so the
             // driver must disregard it and load.
             r.bios.feature1 = 0x02;
             r.bios.supported = false;
         },
         GOOD_INI, true, 0, {}},
        {"configuration call with a nonzero status",
         [](AuxRig& r) {
             // Here carry is clear and only AH reports the failure, so testing carry alone would
             // wrongly refuse this machine.
             r.bios.feature1 = 0x02;
             r.bios.status = 0x86;
         },
         GOOD_INI, true, 0, {}},
        {"DSP 3.02", [](AuxRig& r) { r.card->set_version(0x0302); }, GOOD_INI, false, 0, {UPGRADE_TEXT}},
        {"no port key: loads disabled, box at DRVM_INIT", [](AuxRig&) {}, no_port.c_str(), true, 1,
         {HARDWARE_TEXT}},
        {"port 0x220 is not understood", [](AuxRig&) {}, "[sndblst.drv]\nport=0x220\n", true, 1, {HARDWARE_TEXT}},
        {"port 2a0 is not a card port", [](AuxRig&) {}, "[sndblst.drv]\nport=2a0\n", true, 1, {HARDWARE_TEXT}},
        {"port 220h with the suffix", [](AuxRig&) {}, "[sndblst.drv]\nport=220h\n", true, 0, {}},
        {"no card answering at the port", [](AuxRig& r) { r.card->set_reset_answer({}); }, GOOD_INI, true, 1,
         {HARDWARE_TEXT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuxRig r({}, false, c.ini);
        c.setup(r);
        auto lr = r.load();
        EXPECT_EQ(lr.loaded, c.loaded);
        // When the load was refused there is no enable answer to compare.
        if (c.loaded) {
            EXPECT_EQ(lr.enable, c.enable);
        }
        EXPECT_EQ(r.box_texts(), c.boxes);
        if (!c.boxes.empty()) {
            EXPECT_EQ(r.pc.user.message_boxes()[0].caption, "Sound Blaster");
            // System modal (1000h) with the stop icon (10h).
            EXPECT_EQ(r.pc.user.message_boxes()[0].flags, 0x1010);
        }
        EXPECT_EQ(r.bios.calls, 1u);
        // With carry set beforehand, a BIOS that returned without touching the flags would read as
        // a failure.
        EXPECT_TRUE(r.bios.carry_on_entry);
        EXPECT_TRUE(r.bios.cx_zero_on_entry);
    }
}

TEST(AuxLoad, PendingBoxIsShownOnceAndTheDriverStaysDisabled) {
    AuxRig r({}, false, "[sndblst.drv]\n");
    ASSERT_TRUE(r.load().loaded);
    EXPECT_EQ(r.drv->pending_error(), 0);
    EXPECT_EQ(r.aux(w::DRVM_INIT), 0u);
    EXPECT_EQ(r.pc.user.message_boxes().size(), 1u);  // the loader's DRVM_INIT showed it, this one nothing
    // Showing the box clears the pending error but does not repair the setting, so enabling keeps
    // failing.
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 1u);
    EXPECT_EQ(r.aux(w::AUXDM_GETNUMDEVS), 0u);
}

// Two version reads that disagree mark the version with its top bit, which passes the 4.00 test even when
// the second answer is older.
TEST(AuxLoad, DifferingVersionReadsPassTheVersionTest) {
    struct Case {
        uint16_t first, second;
        bool loaded;
    };
    // In the third case both versions are below 4.00, yet the driver loads, because the mark for
    // disagreement alone lifts the value past the test.
    const Case cases[] = {{0x0405, 0x0302, true}, {0x0302, 0x0302, false}, {0x0302, 0x0303, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first * 0x10000 + c.second);
        AuxRig r;
        r.card->set_version(c.first);
        int versions = 0;
        // Changes the card's version on the first E1h command to 22Ch. The card has its first
        // answer ready by then, so only later reads see the second version.
        int tap = r.pc.machine.ports().add_tap([&](const x86::PortAccess& a) {
            if (a.dir == x86::PortAccess::Dir::Out && a.port == 0x22C && a.value == 0xE1 && ++versions == 1)
                r.card->set_version(c.second);
        });
        EXPECT_EQ(r.load().loaded, c.loaded);
        // The tap refers to the counter, which is destroyed before the rig; any port access during
        // the rig's teardown would otherwise reach a dead variable.
        r.pc.machine.ports().remove_tap(tap);
        EXPECT_GE(versions, 2);
    }
}

TEST(AuxLoad, VerifyIntIsReadAsItsLowByteAndNotUsed) {
    // Without the key the value is 1. 257 is 101h, whose low byte is also 1.
    const std::pair<const char*, uint8_t> cases[] = {{"", 1}, {"verifyint=0\n", 0}, {"verifyint=257\n", 1}};
    for (const auto& [line, expected] : cases) {
        // The extra line lands in the right section because the good settings end with a newline
        // inside [sndblst.drv].
        AuxRig r({}, false, std::string(GOOD_INI) + line);
        r.load();
        EXPECT_EQ(r.drv->verify_interrupt(), expected) << line;
        auto commands = r.card->commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xF2), 0) << "no forced interrupt";
    }
}

TEST(AuxLoad, EnhancedModeProbesUnderTheVirtualDeviceAndTakesItsVersion) {
    AuxRig r({}, true);
    ASSERT_TRUE(r.load().loaded);
    // The probe acquires and releases with raw calls, taking the version from GET_INFO (same port) without
    // touching the DSP; the enable then acquires (counted), resets, takes the version and releases.
    using C = fake::SoundVxd::Call;
    // Fatal, since the lines below index the first three calls.
    ASSERT_GE(r.vxd->calls.size(), 3u);
    EXPECT_EQ(r.vxd->calls[0], (C{1, 0x220, 6}));
    EXPECT_EQ(r.vxd->calls[1].function, 3);
    EXPECT_EQ(r.vxd->calls[2], (C{2, 0x220, 2}));
    // The first triple is the probe, the second the enable.
    EXPECT_EQ(r.vxd->functions(), (std::vector<uint16_t>{1, 3, 2, 1, 3, 2}));
    EXPECT_EQ(r.drv->enable_count(), 1);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
}

TEST(AuxLoad, VirtualDeviceOnAnotherPortMeansTheProbeAsksTheDsp) {
    AuxRig r({}, true);
    // The card stays at 220h, so the information the device gives for 240h does not describe it.
    r.vxd->port = 0x240;
    r.card->set_version(0x0302);
    EXPECT_FALSE(r.load().loaded);  // the DSP's own 3.02 counts, not the device's 4.05
}

} // namespace
