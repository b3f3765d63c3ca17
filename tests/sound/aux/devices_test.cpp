/*
 * Sends driver and auxiliary device messages to the loaded driver and compares its answers with
 * the card's mixer registers, the port traffic and the virtual device's calls. Tests on the
 * fixture start from an enabled driver; the others build their own rig to control the ini text,
 * enhanced mode or the enable state. Volume requests become register writes that keep only the
 * upper bits, while the driver remembers the full words. Larger results come back through far
 * pointers into the application's block of simulated memory.
 */
#include "tests/sound/aux/rig.h"

#include <cstring>

using namespace auxrig;

namespace {

// Loading happens in SetUp because a fatal assertion there stops the test body from running, so no
// test continues on a driver that failed to enable.
struct Enabled : ::testing::Test {
    AuxRig r;
    void SetUp() override { ASSERT_EQ(r.load().enable, 0u); }
};

TEST(AuxMessages, NotEnabledAndBadDeviceAnswers) {
    // Without a port key the driver loads but stays disabled.
    AuxRig r({}, false, "[sndblst.drv]\n");
    r.load();
    struct Case {
        uint16_t device, msg;
        uint32_t result;
    };
    // The disabled state is tested before the device number: device 7 gets a count of 0 here, but
    // error 2 (bad device) from the enabled driver below. Error 3 is "not enabled".
    const Case disabled[] = {
        {0, w::AUXDM_GETNUMDEVS, 0}, {7, w::AUXDM_GETNUMDEVS, 0}, {0, w::AUXDM_GETVOLUME, 3},
        {0, w::AUXDM_SETVOLUME, 3},  {0, sound::AUX_MSG_WRITE_MIXER, 3}, {0, w::DRVM_INIT, 0},
    };
    for (const auto& c : disabled) EXPECT_EQ(r.aux(c.msg, 0, 0, c.device), c.result) << c.device << "/" << c.msg;

    AuxRig e;
    ASSERT_EQ(e.load().enable, 0u);
    // Devices 0 to 6 exist, so 7 is the first bad number. Unknown messages to a good device give
    // 8, "not supported".
    const Case enabled[] = {
        {0, w::AUXDM_GETNUMDEVS, 7}, {6, w::AUXDM_GETNUMDEVS, 7}, {7, w::AUXDM_GETNUMDEVS, 2},
        {0xFFFF, w::AUXDM_GETDEVCAPS, 2}, {7, sound::AUX_MSG_WRITE_MIXER, 2}, {0, 7, 8}, {0, 0x4002, 8},
    };
    for (const auto& c : enabled) EXPECT_EQ(e.aux(c.msg, 0, 0, c.device), c.result) << c.device << "/" << c.msg;
}

TEST_F(Enabled, CapabilitiesOfEachLine) {
    struct Case {
        uint16_t pid;
        const char* name;
        uint16_t technology;
        uint32_t support;
    };
    // Support 3 means separate left and right volume, 1 a single volume. The mic and the PC
    // speaker are the single ones, which is why each has just one register in the volume tests.
    const Case cases[7] = {
        {406, "MIRFO Aux: Wave", 0x20, 3},      {407, "MIRFO Aux: Midi Synth", 0x40, 3},
        {401, "MIRFO Aux: CD", 1, 3},           {402, "MIRFO Aux: Line-In", 2, 3},
        {403, "MIRFO Aux: Mic", 4, 1},          {404, "MIRFO Aux: Master", 8, 3},
        {405, "MIRFO Aux: PC Speaker", 0x10, 1},
    };
    for (uint16_t dev = 0; dev < 7; ++dev) {
        FarPtr out{r.app, 0x200};
        ASSERT_EQ(r.aux(w::AUXDM_GETDEVCAPS, out.to_dword(), sizeof(w::AuxCaps), dev), 0u);
        auto caps = r.pc.machine.memory().read<w::AuxCaps>(out);
        EXPECT_EQ(caps.wMid, 2);
        EXPECT_EQ(caps.wPid, cases[dev].pid);
        EXPECT_EQ(caps.vDriverVersion, 0x0104);
        EXPECT_STREQ(caps.szPname, cases[dev].name);
        EXPECT_EQ(caps.wTechnology, cases[dev].technology);
        EXPECT_EQ(uint32_t(caps.dwSupport), cases[dev].support);
    }
}

TEST_F(Enabled, CapabilitiesAreCutToTheCallersSize) {
    FarPtr out{r.app, 0x200};
    // The EEh fill makes any byte written beyond the requested size visible.
    r.pc.machine.memory().write_bytes(out, std::vector<uint8_t>(48, 0xEE));
    // Three words fill bytes 0 to 5, so a size of 8 leaves room for just the first two letters of
    // the name.
    ASSERT_EQ(r.aux(w::AUXDM_GETDEVCAPS, out.to_dword(), 8, 5), 0u);
    auto bytes = r.pc.machine.memory().read_bytes(out, 48);
    EXPECT_EQ(bytes[2], 404 & 0xFF);
    EXPECT_EQ(bytes[6], 'M');
    EXPECT_EQ(bytes[7], 'I');
    EXPECT_EQ(bytes[8], 0xEE);  // nothing past the size
    EXPECT_EQ(bytes[44], 0xEE);
}

TEST_F(Enabled, SetVolumeWritesTheLevelBitsOfEachRegister) {
    struct Case {
        uint16_t device;
        uint32_t volume;
        std::vector<std::pair<uint8_t, uint8_t>> registers;
        uint32_t read_back;  // GETVOLUME right after, with the registers unchanged
    };
    // The low word (left) goes to the lower register and the high word (right) to the next. For
    // 12345678h the high bytes are 56h and 12h, which masked with F8h give 50h and 10h.
    const Case cases[] = {
        {5, 0xC0008000, {{0x30, 0x80}, {0x31, 0xC0}}, 0xC0008000},  // master
        {0, 0x12345678, {{0x32, 0x50}, {0x33, 0x10}}, 0x12345678},  // wave: bits 3-7 of each high byte
        {1, 0xFFFF0000, {{0x34, 0x00}, {0x35, 0xF8}}, 0xFFFF0000},
        {2, 0x0800F7FF, {{0x36, 0xF0}, {0x37, 0x08}}, 0x0800F7FF},
        {3, 0x00010001, {{0x38, 0x00}, {0x39, 0x00}}, 0x00010001},
        {4, 0xFFFFFFFF, {{0x3A, 0xF8}}, 0x0000FFFF},  // mic: mono, the high word is dropped
        {6, 0x00004000, {{0x3B, 0x40}}, 0x00004000},  // PC speaker: bits 6-7
        {6, 0xABCDBFFF, {{0x3B, 0x80}}, 0x0000BFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(r.aux(w::AUXDM_SETVOLUME, c.volume, 0, c.device), 0u);
        for (auto [reg, value] : c.registers) EXPECT_EQ(r.card->mixer(reg), value) << int(reg);
        // The registers have lost the low bits, so the exact value can come back only from words
        // the driver kept, which it trusts while the registers still match them.
        EXPECT_EQ(r.volume(c.device), c.read_back);
    }
}

TEST_F(Enabled, VolumeIsRebuiltFromARegisterSomeoneElseChanged) {
    struct Case {
        uint16_t device;
        std::vector<std::pair<uint8_t, uint8_t>> registers;
        uint32_t expected;
    };
    // A rebuilt word repeats the level bits until 16 are filled. Register 78h holds level 01111,
    // giving 0111101111011110, or 7BDEh; the speaker's two bits 10 repeat to AAAAh.
    const Case cases[] = {
        {5, {{0x30, 0xF8}}, 0x4210FFFF},                // right still 40h: its word is rebuilt too
        {5, {{0x30, 0x87}, {0x31, 0x07}}, 0x00008421},  // bits 0-2 are not level bits
        {0, {{0x32, 0x08}, {0x33, 0x78}}, 0x7BDE0842},
        {4, {{0x3A, 0x80}}, 0x00008421},
        {6, {{0x3B, 0xC0}}, 0x0000FFFF},
        {6, {{0x3B, 0xBF}}, 0x0000AAAA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // Gives each case the same remembered words, so that the register change that follows is
        // what makes them stale.
        r.aux(w::AUXDM_SETVOLUME, 0x40004000, 0, c.device);
        for (auto [reg, value] : c.registers) r.card->set_mixer(reg, value);
        EXPECT_EQ(r.volume(c.device), c.expected);
        // The rebuilt words are cached: a second read gives them again.
        EXPECT_EQ(r.volume(c.device), c.expected);
    }
}

TEST_F(Enabled, MixerRegistersAreReadAndWrittenByNumber) {
    FarPtr out{r.app, 0x300};
    r.card->set_mixer(0x44, 0x5A);
    // Only the low byte selects the register, so FFFFFF44h reads 44h. The write below cuts both
    // its register number and its value the same way.
    ASSERT_EQ(r.aux(sound::AUX_MSG_READ_MIXER, out.to_dword(), 0xFFFFFF44), 0u);
    EXPECT_EQ(r.pc.machine.memory().read8(out), 0x5A);
    EXPECT_EQ(r.pc.machine.memory().read8(out + 1), 0) << "one byte only";

    r.card->midi_receive({0x90});  // raises the MPU-401 interrupt source
    // The mask keeps the low three bits of the interrupt status, where bit 2 alone must be set for
    // the MPU-401.
    ASSERT_EQ(r.aux(sound::AUX_MSG_READ_MIXER, out.to_dword(), 0x82), 0u);
    EXPECT_EQ(r.pc.machine.memory().read8(out) & 0x07, 0x04);

    ASSERT_EQ(r.aux(sound::AUX_MSG_WRITE_MIXER, 0xFFFFFF3C, 0xABCD001F), 0u);
    EXPECT_EQ(r.card->mixer(0x3C), 0x1F);
}

TEST(AuxFrame, DriverProcAnswers) {
    AuxRig r;
    r.load();
    const std::pair<uint16_t, uint32_t> cases[] = {
        {w::DRV_LOAD, 1}, {w::DRV_OPEN, 1},    {w::DRV_CLOSE, 1},  {w::DRV_FREE, 1},
        {w::DRV_QUERYCONFIGURE, 1}, {w::DRV_INSTALL, 1}, {w::DRV_REMOVE, 1},
    };
    for (auto [msg, result] : cases) EXPECT_EQ(r.proc(msg), result) << msg;
    // A message the driver does not handle goes on to the default procedure. Five distinct
    // arguments would expose any that were swapped or cut short.
    r.drv->DRIVERPROC(0x11223344, 0x5566, 0x0801, 0xAABBCCDD, 0x01020304);
    ASSERT_EQ(r.pc.user.default_driver_calls().size(), 1u);
    EXPECT_EQ(r.pc.user.default_driver_calls()[0],
              (w::User::DriverCall{0x11223344, 0x5566, 0x0801, 0xAABBCCDD, 0x01020304}));
    EXPECT_EQ(r.drv->WEP(0), 1);
    EXPECT_EQ(r.drv->module().description, "aux:Quenmark MIRFO Auxiliary Audio");
}

TEST(AuxFrame, ConfigureShowsItsAboutBox) {
    AuxRig r;
    r.load();
    // Command 2 must not close the box: followed by command 1 the call returns 0, but when the
    // script ends after command 2, as in the second run below, it returns FFFFFFFFh.
    r.pc.user.script_dialog({{w::WM_COMMAND, 2, 0}, {w::WM_COMMAND, 1, 0}});
    EXPECT_EQ(r.proc(w::DRV_CONFIGURE, 0x4321), 0u);
    ASSERT_EQ(r.pc.user.dialogs().size(), 1u);
    EXPECT_EQ(r.pc.user.dialogs()[0].template_id, 42);
    EXPECT_EQ(r.pc.user.dialogs()[0].parent, 0x4321);
    const w::DialogTemplate* t = r.pc.kernel.dialog_resource(r.drv->module().instance, 42);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->items.at(1).text, "Quenmark MIRFO Auxiliary Audio");
    EXPECT_EQ(t->items.at(2).text, "Version 1.04");
    r.pc.user.script_dialog({{w::WM_COMMAND, 2, 0}});
    EXPECT_EQ(r.proc(w::DRV_CONFIGURE), 0xFFFFFFFFu);
}

// Enabling resets the DSP and reads its version under an acquire; it never touches the MPU-401 or the
// speaker. Disabling resets the DSP once more.
TEST(AuxFrame, EnableAndDisableResetOnlyTheDsp) {
    AuxRig r;
    r.load();
    // Loading has already enabled the driver once, so this brings it to the disabled state before
    // the recording starts.
    r.proc(w::DRV_DISABLE);
    EXPECT_EQ(r.aux(w::AUXDM_GETNUMDEVS), 0u);
    r.pc.machine.ports().start_recording();
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);  // a nested enable only counts
    EXPECT_EQ(r.drv->enable_count(), 2);
    EXPECT_EQ(r.proc(w::DRV_DISABLE), 1u);
    EXPECT_EQ(r.proc(w::DRV_DISABLE), 1u);
    auto log = r.pc.machine.ports().stop_recording();
    unsigned resets = 0;
    for (const auto& a : log) {
        EXPECT_FALSE(a.port == 0x330 || a.port == 0x331) << "MPU-401 access";
        // A DSP reset begins with a 1 written to 226h, base port plus 6. The nested enable and one
        // of the two disables must add none, which leaves two.
        if (a.dir == x86::PortAccess::Dir::Out && a.port == 0x226 && a.value == 1) ++resets;
    }
    EXPECT_EQ(resets, 2u);
    // Unlike the port recording, this list reaches back to the load, so the probe's version
    // commands are counted too.
    auto commands = r.card->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xD1), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xE1), 4);  // two at the probe, one per enabling reset
    EXPECT_FALSE(r.card->speaker_on());
    EXPECT_EQ(r.drv->enable_count(), 0);
}

TEST(AuxFrame, EnableFailsWhenTheResetFails) {
    AuxRig r;
    r.load();
    r.proc(w::DRV_DISABLE);
    r.card->set_reset_answer({});
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 1u);
    EXPECT_EQ(r.aux(w::AUXDM_GETNUMDEVS), 0u);
    EXPECT_EQ(r.drv->pending_error(), 0) << "no box for it";
    // Restoring the card's ready byte is enough for the next enable to work, so the failed attempt
    // left nothing behind that blocks it.
    r.card->set_reset_answer({0xAA});
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
}

TEST(AuxFrame, AcquireRefusedByTheVirtualDeviceFailsTheEnableWithoutCounting) {
    AuxRig r({}, true);
    r.load();
    r.proc(w::DRV_DISABLE);
    r.vxd->acquire_answers = {2};
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 1u);
    // A refused acquire must leave the owner count at zero, or later acquires and releases would
    // no longer balance.
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    // A DSP last used elsewhere (8000h) is fine, and this driver turns no speaker on for it.
    r.vxd->acquire_answers = {0x8000};
    r.vxd->calls.clear();
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    // Function 1 acquires, 3 asks for the device's information and 2 releases.
    EXPECT_EQ(r.vxd->functions(), (std::vector<uint16_t>{1, 3, 2}));
    auto commands = r.card->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xD1), 0);
}

TEST(AuxFrame, ManyEnablesStillNeedOnlyOneDisable) {
    AuxRig r;
    r.load();
    // 300 goes past 255, the largest count a byte can hold. The single disable afterwards must
    // still end them all.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.aux(w::AUXDM_GETNUMDEVS), 7u) << "the count must not wrap to not enabled";
    r.proc(w::DRV_DISABLE);
    EXPECT_EQ(r.aux(w::AUXDM_GETNUMDEVS), 0u);
}

} // namespace

namespace {

TEST(AuxMixer, EnhancedModeHoldsTheCardForEveryMixerAccess) {
    AuxRig r({}, true);
    r.load();
    FarPtr out{r.app, 0x100};
    const std::pair<const char*, std::function<void()>> messages[] = {
        {"set volume", [&] { r.aux(w::AUXDM_SETVOLUME, 0x80008000, 0, 0); }},
        {"get volume", [&] { r.volume(0); }},
        {"read mixer", [&] { r.aux(sound::AUX_MSG_READ_MIXER, out.to_dword(), 0x22); }},
        {"write mixer", [&] { r.aux(sound::AUX_MSG_WRITE_MIXER, 0x22, 0xCC); }},
    };
    for (const auto& [name, send] : messages) {
        // Drops the calls made by the load and by the previous message, so each message is judged
        // on its own pair.
        r.vxd->calls.clear();
        send();
        EXPECT_EQ(r.vxd->functions(), (std::vector<uint16_t>{1, 2})) << name << ": acquire, then release";
    }
}

} // namespace
