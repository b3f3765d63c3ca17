/*
 * Loads the driver on a simulated machine with varied SYSTEM.INI settings, Windows and DSP
 * versions and DMA lock results, and checks which message box follows. Two kinds of failure are
 * kept apart. A bad setting, buffer or reset lets the load succeed, makes DRV_ENABLE return 1 and
 * holds one error number until DRVM_INIT shows its box; a refusal makes the load itself fail. Most
 * tests walk a table with a fresh rig per row, and whatever a row changes in the rig must be in
 * place before load().
 */
#include "tests/sound/wave/rig.h"

#include <deque>
#include <map>
#include <set>

using namespace rig;

namespace {

// Keyed by the error number that pending_error() reports, so a table row can name its box by
// number. Lookups use at(), which throws on a number without a text instead of comparing with an
// empty string.
const std::map<uint16_t, std::string> TEXT = {
    {1, "You cannot have two Wave and MIDI drivers installed on your computer.\nRun the Drivers applet in the "
        "Control Panel to remove one of them."},
    {3, "The Wave and MIDI driver requires a newer version of the virtual DMA driver."},
    {4, "The port setting does not match those on the card.\nCheck your hardware settings, and then try again."},
    {5, "Your sound card must be upgraded\nto MIRFO\nbefore you can use this driver."},
    {6, "Incorrect INT setting in the SYSTEM.INI file"},
    {7, "Incorrect DMACHANNEL setting in the SYSTEM.INI file"},
    {8, "Incorrect HDMACHANNEL setting in the SYSTEM.INI file"},
    {9, "Incorrect MIDIPORT setting in the SYSTEM.INI file"},
    {10, "DMA buffer allocation problem,\nthe Wave and MIDI driver is not enabled"},
    {12, "Reset problem,\nthe Wave and MIDI driver is not enabled"},
};

// Starts from five working keys and applies the changes: "-" removes a key, any other value
// replaces or adds one. The map sorts the keys, so the file always runs dmachannel, hdmachannel,
// int, midiport, port, whatever order a case lists them in.
std::string ini(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> keys = {
        {"port", "220"}, {"int", "5"}, {"dmachannel", "1"}, {"hdmachannel", "5"}, {"midiport", "330"}};
    for (const auto& [k, v] : changes) {
        if (v == "-")
            keys.erase(k);
        else
            keys[k] = v;
    }
    std::string s = "[sndblst.drv]\n";
    for (const auto& [k, v] : keys) s += k + "=" + v + "\n";
    return s;
}

struct SettingCase {
    const char* name;
    std::map<std::string, std::string> keys;
    hw::SoundCard::Config card;
    uint16_t pending;  // the box DRVM_INIT shows; 0 for a driver that loads enabled
    uint8_t irq = 5;   // what was stored, for the cases that load
};

// Moves the simulated card to match a changed port or int key; without this the row would fail on
// the mismatch and not on the parsing it is about.
hw::SoundCard::Config card_at(uint16_t base, uint8_t irq = 5) {
    hw::SoundCard::Config c;
    c.base = base;
    c.irq = irq;
    return c;
}

TEST(Settings, EachBadOrMissingKeyGivesItsDeferredBoxAndLeavesTheDriverLoadedButDisabled) {
    // The odd rows pin down number parsing. Port is hexadecimal and keeps 16 bits, so 10220h
    // becomes 0220h. Int keeps its low byte: 261 - 256 = 5. In "2;0" the semicolon is 3Bh, and
    // taking off 37h, the offset that turns 'A' into 10, leaves 4, hence 240h. In "the last bad
    // key wins" the order is the driver's own: dmachannel comes first in the generated file and
    // still beats int and midiport.
    const SettingCase cases[] = {
        {"good", {}, {}, 0},
        {"port 220h", {{"port", "220h"}}, {}, 0},
        {"port 0x220 reads 0", {{"port", "0x220"}}, {}, 4},
        {"port 2a0 reads 2A0h", {{"port", "2a0"}}, {}, 4},
        {"port 2;0 reads 240h", {{"port", "2;0"}}, card_at(0x240), 0},
        {"port 10220 wraps to 220h", {{"port", "10220"}}, {}, 0},
        {"no port", {{"port", "-"}}, {}, 4},
        {"no card at the port", {{"port", "240"}}, {}, 4},
        {"int 2 is IRQ 9", {{"int", "2"}}, card_at(0x220, 9), 0, 9},
        {"int 261 is IRQ 5", {{"int", "261"}}, {}, 0, 5},
        {"int 10", {{"int", "10"}}, card_at(0x220, 10), 0, 10},
        {"int 3", {{"int", "3"}}, {}, 6},
        {"int 9 itself", {{"int", "9"}}, card_at(0x220, 9), 6},
        {"card on another IRQ", {{"int", "7"}}, {}, 6},
        {"verifyint 0 skips the test", {{"int", "7"}, {"verifyint", "0"}}, {}, 0, 7},
        {"verifyint 256 has low byte 0", {{"int", "7"}, {"verifyint", "256"}}, {}, 0, 7},
        {"dmachannel 2", {{"dmachannel", "2"}}, {}, 7},
        {"no dmachannel", {{"dmachannel", "-"}}, {}, 7},
        {"hdmachannel 4", {{"hdmachannel", "4"}}, {}, 8},
        {"midiport 320", {{"midiport", "320"}}, {}, 9},
        {"the last bad key wins", {{"midiport", "320"}, {"int", "3"}, {"dmachannel", "2"}}, {}, 7},
        {"bad keys are found before the probe", {{"port", "240"}, {"int", "3"}}, {}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundRig r(c.card, false, ini(c.keys));
        auto lr = r.load();
        ASSERT_TRUE(lr.loaded);
        const auto& boxes = r.pc.user.message_boxes();
        if (c.pending == 0) {
            EXPECT_EQ(lr.enable, 0u);
            EXPECT_TRUE(boxes.empty());
            // A row that loads must also have stored the IRQ after translation, such as 9 for
            // int=2, not the number written in the file.
            EXPECT_EQ(r.drv->hardware().config.irq, c.irq);
            continue;
        }
        EXPECT_EQ(lr.enable, 1u);
        ASSERT_EQ(boxes.size(), 1u);  // shown by the loader's DRVM_INIT
        EXPECT_EQ(boxes[0].text, TEXT.at(c.pending));
        EXPECT_EQ(boxes[0].caption, "Sound Blaster");
        EXPECT_EQ(boxes[0].flags, 0x1010);
        // Shown once; the configuration was never stored, so the driver stays disabled.
        EXPECT_EQ(r.wod(w::DRVM_INIT), 0u);
        EXPECT_EQ(boxes.size(), 1u);
        EXPECT_EQ(r.proc(w::DRV_ENABLE), 1u);
        // The count message answers with a number of devices, so a disabled driver says 0 there,
        // while other messages get an error code.
        EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS), 0u);
        EXPECT_EQ(r.wod(w::WODM_GETDEVCAPS), w::MMSYSERR_NOTENABLED);
    }
}

// With the section gone every key is missing at once, yet only one error is kept. Box 8 shows that
// the hdmachannel check has the last word over the other keys and over the port probe.
TEST(Settings, AMissingSectionShowsTheHdmachannelBox) {
    SoundRig r({}, false, "[boot]\nshell=progman.exe\n");
    r.load();
    ASSERT_EQ(r.pc.user.message_boxes().size(), 1u);
    EXPECT_EQ(r.pc.user.message_boxes()[0].text, TEXT.at(8));
}

TEST(Settings, PersistenceAndTheStoredConfiguration) {
    // 70000 does not fit in 16 bits and is stored as 70000 - 65536 = 4464. Setting hdmachannel to
    // 1, the same as dmachannel, makes both page registers 83h, the port for channel 1.
    SoundRig r({}, false, ini({{"midiinpersistence", "70000"}, {"hdmachannel", "1"}}));
    r.load();
    const sound::HardwareConfig& c = r.drv->hardware().config;
    EXPECT_EQ(c.midi_in_persistence, uint16_t(70000));
    EXPECT_EQ(c.page8, 0x83);
    EXPECT_EQ(c.page16, 0x83);
    // A specific end of interrupt is 60h plus the line, so IRQ 5 gives 65h. That line sits on the
    // master controller, which leaves the slave value 0.
    EXPECT_EQ(c.eoi_master, 0x65);
    EXPECT_EQ(c.eoi_slave, 0);
    SoundRig d;
    d.load();
    EXPECT_EQ(d.drv->hardware().config.midi_in_persistence, 50);
    EXPECT_EQ(d.drv->hardware().config.page16, 0x8B);
}

struct RefusalCase {
    const char* name;
    uint8_t minor;  // Windows 3.<minor>
    bool enhanced;
    bool other_driver;
    uint16_t vds_revision;
    uint16_t dsp_version;
    uint16_t box;  // 0: no box although the load fails
};

// Here the load fails outright, so there is no later DRVM_INIT to show a box and any box must
// appear during the load. On Windows 3.00 the same refusals happen without one.
TEST(Settings, LoadRefusals) {
    const RefusalCase cases[] = {
        {"another wave and MIDI driver", 10, false, true, 0x0200, 0x0405, 1},
        {"the same on Windows 3.00", 0, false, true, 0x0200, 0x0405, 0},
        {"old virtual DMA in enhanced mode", 10, true, false, 0x01FF, 0x0405, 3},
        {"DSP 3.02", 10, false, false, 0x0200, 0x0302, 5},
        {"DSP 3.02 on Windows 3.00", 0, false, false, 0x0200, 0x0302, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw::SoundCard::Config cfg;
        cfg.version = c.dsp_version;
        SoundRig r(cfg, c.enhanced);
        r.pc.kernel.set_version(3, c.minor);
        r.pc.vds.revision = c.vds_revision;
        // The other driver is recognised by its module name alone, so registering the name is
        // enough.
        if (c.other_driver) r.pc.kernel.register_module("SNDBLST1");
        EXPECT_FALSE(r.load().loaded);
        const auto& boxes = r.pc.user.message_boxes();
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, TEXT.at(c.box));
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
}

// Standard mode must make no version call at all. In enhanced mode one failed call is enough to
// refuse the load, as an old revision would.
TEST(Settings, VirtualDmaIsAskedOnlyInEnhancedMode) {
    SoundRig standard;
    standard.load();
    EXPECT_EQ(standard.pc.vds.version_calls(), 0u);
    SoundRig enhanced({}, true);
    enhanced.pc.vds.version_fails = true;  // carry counts as revision 0
    EXPECT_FALSE(enhanced.load().loaded);
    EXPECT_EQ(enhanced.pc.vds.version_calls(), 1u);
}

struct BufferCase {
    const char* name;
    uint32_t filler;  // memory taken before the driver loads, which moves its buffer
    // Scripted results, one for each lock attempt in turn; when empty, the address alone decides,
    // as in the 0x8000 row.
    std::vector<bool> locks;
    std::set<unsigned> failing_channels;
    bool enabled;
    // Offset of the usable part within the selector, 0 unless the second half of the double block
    // was taken.
    uint16_t start;
};

TEST(Settings, DmaBufferLockFallbacksAndFailures) {
    // The driver tries a single block, then the first and then the second half of a double block,
    // so three refusals exhaust it. A half begins at 7FE0h = 32736 = 2 * 16368, two of the largest
    // transfer halves. From 11A000h the second half runs from 121FE0h to 129FC0h and stays inside
    // one 64K page.
    const BufferCase cases[] = {
        {"first lock", 0, {}, {}, true, 0},
        {"double block, first half", 0, {false, true}, {}, true, 0},
        // The block lands at 11A000h: it and the first half of the double block cross 120000h.
        {"double block, second half", 0x8000, {}, {}, true, 0x7FE0},
        {"no lock at all", 0, {false, false, false}, {}, false, 0},
        {"translation of the 16-bit channel", 0, {}, {5}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundRig r;
        r.pc.vds.lock_results = std::deque<bool>(c.locks.begin(), c.locks.end());
        r.pc.vds.failing_channels = c.failing_channels;
        if (c.filler) r.pc.kernel.GlobalAlloc(w::GMEM_FIXED, c.filler);
        auto lr = r.load();
        EXPECT_EQ(lr.enable, c.enabled ? 0u : 1u);
        const sound::DmaBuffer& b = r.drv->hardware().dma;
        if (c.enabled) {
            EXPECT_EQ(b.start, c.start);
            EXPECT_EQ(b.physical, r.pc.kernel.physical_address(b.selector) + c.start);
            EXPECT_TRUE(r.pc.user.message_boxes().empty());
            continue;
        }
        // A failed enable must not keep the memory: the selector is back to 0 and error 10 waits
        // for its box.
        EXPECT_EQ(b.selector, 0);
        ASSERT_EQ(r.pc.user.message_boxes().size(), 1u);
        EXPECT_EQ(r.pc.user.message_boxes()[0].text, TEXT.at(10));
    }
}

// The driver is built by hand instead of through load(), because the card has to change between
// the library entry and the enable.
TEST(Settings, AResetFailureAtEnableFreesTheBufferAndLeavesError12) {
    SoundRig r;
    r.drv = std::make_unique<sound::Mirfosnd>(r.pc.machine, r.pc.kernel, r.pc.user, r.pc.mmsystem);
    ASSERT_TRUE(r.drv->sound_lib_entry({r.drv->data_segment(), r.drv->data_segment(), 0x400, ""}));
    // An empty answer makes the card silent on reset. It is set after the entry point has
    // succeeded, so the failure belongs to DRV_ENABLE.
    r.card->set_reset_answer({});
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 1u);
    EXPECT_EQ(r.drv->pending_error(), 12);
    EXPECT_EQ(r.drv->hardware().dma.selector, 0);
    // Vector 0Dh is IRQ 5 (8 + 5); no handler may stay behind after the failed enable.
    EXPECT_EQ(r.pc.machine.vector(0x0D), FarPtr{});
    r.wod(w::DRVM_INIT);
    ASSERT_EQ(r.pc.user.message_boxes().size(), 1u);
    EXPECT_EQ(r.pc.user.message_boxes()[0].text, TEXT.at(12));
    r.card->set_reset_answer({0xAA});
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);  // the box cleared the error, the configuration was stored
}

} // namespace
