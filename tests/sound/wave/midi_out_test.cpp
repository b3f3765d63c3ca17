/*
 * Drives the driver's MODMESSAGE entry as MMSYSTEM would and checks the results on three sides:
 * the return code, the bytes and port commands that reach the emulated MPU-401, and the callbacks
 * recorded by the fake MMSYSTEM. MidiRig adds MIDI helpers to the shared rig, and mpu_commands
 * captures the command port traffic of one action. A test builds a rig, calls load() before
 * anything that reaches the driver, then normally opens the output. The card's byte log and the
 * callback log both grow for the life of a rig, so tests that want only new bytes call sent()
 * first to skip the earlier ones.
 */
#include "platform/win16/mmsystem_devices.h"
#include "tests/sound/common/fake_vxd.h"
#include "tests/sound/wave/rig.h"

using namespace rig;

namespace {

// These values only have to be recognisable: the open test expects them back unchanged in the
// callback's device, callback and instance fields.
constexpr uint16_t HMIDI = 0x0888;
constexpr uint32_t MIDI_CALLBACK = 0x56780000, MIDI_INSTANCE = 0xBEEF0002;

struct MidiRig : SoundRig {
    using SoundRig::SoundRig;
    // Needs load() first, since drv is null until then. The argument between msg and p1 is passed
    // as 0 throughout, as no test here depends on a per-open user value.
    uint32_t mod(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t device = 0) {
        return drv->MODMESSAGE(device, msg, 0, p1, p2);
    }
    // Writes a fresh descriptor into application memory for each call and passes its far address
    // as the first parameter, with the open flags as the second. A refused open can therefore
    // simply be retried.
    uint32_t open_midi(uint32_t flags = w::CALLBACK_FUNCTION) {
        FarPtr desc = alloc(sizeof(w::MidiOpenDesc));
        mem().write(desc, w::MidiOpenDesc{HMIDI, MIDI_CALLBACK, MIDI_INSTANCE});
        return mod(w::MODM_OPEN, desc.to_dword(), flags);
    }
    // The header counts as prepared unless the caller passes other flags; passing 0 gives the
    // unprepared case. The data must already be in emulated memory, because only its far address
    // is stored.
    FarPtr midi_header(FarPtr data, uint32_t length, uint32_t flags = w::MHDR_PREPARED) {
        FarPtr h = alloc(sizeof(w::MidiHdr));
        mem().write(h, w::MidiHdr{data.to_dword(), length, 0, 0, flags, 0, 0});
        return h;
    }
    // The bytes the MPU-401 sent since the last call.
    std::vector<uint8_t> sent() {
        // The card's log is never cleared; seen remembers how much was already handed out. If the
        // log holds 3 bytes and 2 more arrive, the next call returns just those 2.
        const auto& all = card->midi_sent();
        std::vector<uint8_t> v(all.begin() + long(seen), all.end());
        seen = all.size();
        return v;
    }
    // Unlike sent(), this returns the whole callback history from the start of the rig, so
    // MOM_OPEN stays at the front in later checks.
    std::vector<uint16_t> messages() const {
        std::vector<uint16_t> v;
        for (const auto& c : pc.mmsystem.callbacks()) v.push_back(c.msg);
        return v;
    }
    size_t seen = 0;
};

// MPU-401 command port writes during `f`.
template <class F>
std::vector<uint8_t> mpu_commands(MidiRig& r, F f) {
    // Recording covers only the run of f, so load and earlier opens do not show up. Data bytes go
    // to another port and are filtered out, as are reads. Callers put their EXPECT on the return
    // code inside f, which checks result and port traffic together.
    r.pc.machine.ports().start_recording();
    f();
    std::vector<uint8_t> v;
    for (const auto& a : r.pc.machine.ports().stop_recording())
        if (a.dir == x86::PortAccess::Dir::Out && a.port == 0x331) v.push_back(uint8_t(a.value));
    return v;
}

TEST(MidiOut, MessagesByStateAndDevice) {
    // This SYSTEM.INI has only the port line, and the driver stays disabled after loading. It then
    // reports no devices, and sends and opens fail with the not-enabled error.
    MidiRig off({}, false, "[sndblst.drv]\nport=220\n");
    off.load();
    ASSERT_EQ(off.drv->enable_count(), 0);
    EXPECT_EQ(off.mod(w::MODM_GETNUMDEVS), 0u);
    EXPECT_EQ(off.mod(w::DRVM_INIT), 0u);
    EXPECT_EQ(off.mod(w::MODM_DATA, 0x403C90), w::MMSYSERR_NOTENABLED);
    EXPECT_EQ(off.open_midi(), w::MMSYSERR_NOTENABLED);

    MidiRig r;
    r.load();
    struct Case {
        uint16_t msg, device;
        uint32_t result;
    };
    // For device 0 the result of MODM_GETNUMDEVS is a count, 1. For device 1, which does not
    // exist, the 2 is the MMSYSTEM bad device error, not a count. The 8 is the not-supported
    // error, given for prepare, unprepare and message 10 alike.
    const Case cases[] = {
        {w::MODM_GETNUMDEVS, 0, 1}, {w::MODM_GETNUMDEVS, 1, 2}, {w::MODM_DATA, 1, 2},
        {w::MODM_PREPARE, 0, 8},    {w::MODM_UNPREPARE, 0, 8},  {10, 0, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(r.mod(c.msg, 0, 0, c.device), c.result) << c.msg << "/" << c.device;
}

TEST(MidiOut, Capabilities) {
    MidiRig r;
    r.load();
    FarPtr out = r.alloc(64);
    // The EEh fill shows how far the driver writes. The caps structure takes 50 bytes, so the byte
    // at offset 50 must still be EEh.
    r.mem().write_bytes(out, std::vector<uint8_t>(64, 0xEE));
    ASSERT_EQ(r.mod(w::MODM_GETDEVCAPS, out.to_dword(), sizeof(w::MidiOutCaps)), 0u);
    auto caps = r.mem().read<w::MidiOutCaps>(out);
    EXPECT_EQ(caps.wMid, 2);
    EXPECT_EQ(caps.wPid, 201);
    EXPECT_EQ(caps.vDriverVersion, 0x0104);
    EXPECT_STREQ(caps.szPname, "MIRFO MIDI Out");
    EXPECT_EQ(caps.wTechnology, 1);
    EXPECT_EQ(caps.wVoices, 0);
    EXPECT_EQ(caps.wNotes, 0);
    EXPECT_EQ(caps.wChannelMask, 0xFFFF);
    EXPECT_EQ(uint32_t(caps.dwSupport), 0u);
    EXPECT_EQ(r.mem().read8(out + 50), 0xEE);
    // A short buffer gets only what fits.
    FarPtr small = r.alloc(16);
    r.mem().write_bytes(small, std::vector<uint8_t>(16, 0xEE));
    r.mod(w::MODM_GETDEVCAPS, small.to_dword(), 4);
    // With a size of 4, only the two leading words arrive: 2 as 02 00 and 201 as C9 00. The fifth
    // byte keeps its fill.
    EXPECT_EQ(r.mem().read_bytes(small, 5), (std::vector<uint8_t>{2, 0, 201, 0, 0xEE}));
}

TEST(MidiOut, OpenPutsTheMpuInUartModeAndCloseResetsIt) {
    MidiRig r;
    r.load();
    // FFh resets the MPU-401 and 3Fh switches it to UART mode, in that order. The extra 1234h in
    // the low word of the flags must not matter: the callback flags checked below carry only the
    // high word, 3, plus DCB_NOSWITCH.
    EXPECT_EQ(mpu_commands(r, [&] { EXPECT_EQ(r.open_midi(w::CALLBACK_FUNCTION | 0x1234), 0u); }),
              (std::vector<uint8_t>{0xFF, 0x3F}));
    EXPECT_TRUE(r.card->mpu_uart_mode());
    EXPECT_EQ(r.drv->hardware().owner_count, 1);
    EXPECT_EQ(r.drv->midi_out_flags() & sound::STREAM_OPEN, sound::STREAM_OPEN);
    // A second open is refused before any command is written, so the output already running is not
    // reset, and the owner count stays at 1.
    EXPECT_EQ(mpu_commands(r, [&] { EXPECT_EQ(r.open_midi(), w::MMSYSERR_ALLOCATED); }),
              std::vector<uint8_t>{});
    EXPECT_EQ(r.drv->hardware().owner_count, 1);
    EXPECT_EQ(mpu_commands(r, [&] { EXPECT_EQ(r.mod(w::MODM_CLOSE), 0u); }), std::vector<uint8_t>{0xFF});
    EXPECT_FALSE(r.card->mpu_uart_mode());
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    EXPECT_EQ(r.drv->midi_out_flags(), 0);

    const auto& cb = r.pc.mmsystem.callbacks();
    // Exactly two callbacks also proves that the refused open did not raise a MOM_OPEN.
    ASSERT_EQ(cb.size(), 2u);
    EXPECT_EQ(cb[0].msg, w::MOM_OPEN);
    EXPECT_EQ(cb[1].msg, w::MOM_CLOSE);
    for (const auto& c : cb) {
        EXPECT_EQ(c.callback, MIDI_CALLBACK);
        EXPECT_EQ(c.flags, 0x0003 | w::DCB_NOSWITCH);
        EXPECT_EQ(c.device, HMIDI);
        EXPECT_EQ(c.instance, MIDI_INSTANCE);
        EXPECT_EQ(c.param1, 0u);
    }
    // Open again after the close.
    EXPECT_EQ(r.open_midi(), 0u);
}

TEST(MidiOut, ShortMessagesWithRunningStatus) {
    struct Case {
        const char* name;
        std::vector<uint32_t> messages;
        std::vector<uint8_t> sent;
    };
    // A short message is packed with its first byte lowest: 0x403C90 goes out as 90 3C 40. Under
    // running status the data starts in the low byte, so 0x403E goes out as 3E 40. Bytes beyond
    // the message's length are ignored, which the 77h fillers check: 0x7705C0 sends only C0 05.
    const Case cases[] = {
        {"note on, then one under running status", {0x403C90, 0x403E}, {0x90, 0x3C, 0x40, 0x3E, 0x40}},
        {"program change has one data byte", {0x7705C0}, {0xC0, 0x05}},
        {"channel pressure, then its running data byte", {0x0AD0, 0x0B}, {0xD0, 0x0A, 0x0B}},
        {"pitch bend", {0x7F00E3}, {0xE3, 0x00, 0x7F}},
        {"real time keeps the running status", {0x403C90, 0x7766F8, 0x4140}, {0x90, 0x3C, 0x40, 0xF8, 0x40, 0x41}},
        {"a data byte without a running status is dropped", {0x403C, 0x05C1}, {0xC1, 0x05}},
        {"system common clears the running status", {0x05C0, 0x0201F2, 0x06}, {0xC0, 0x05, 0xF2, 0x01, 0x02}},
        {"song select", {0x05F3, 0x07}, {0xF3, 0x05}},
        {"F0 alone clears it", {0x403C90, 0x1234F0, 0x403C}, {0x90, 0x3C, 0x40, 0xF0}},
        {"tune request and active sensing are one byte", {0x7777F6, 0x7777FE}, {0xF6, 0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own rig, since a running status left by one case would change what
        // the next one sends.
        MidiRig r;
        r.load();
        ASSERT_EQ(r.open_midi(), 0u);
        r.sent();
        // The result is 0 even for a message that is dropped for want of a running status; only
        // the sent bytes reveal the drop.
        for (uint32_t m : c.messages) EXPECT_EQ(r.mod(w::MODM_DATA, m), 0u);
        EXPECT_EQ(r.sent(), c.sent);
    }
}

TEST(MidiOut, LongBufferIsSentWholeAcross64KAndReturnedDone) {
    MidiRig r;
    r.load();
    ASSERT_EQ(r.open_midi(), 0u);
    r.mod(w::MODM_DATA, 0x403C90);
    r.sent();
    uint16_t block = r.pc.kernel.GlobalAlloc(w::GMEM_FIXED, 0x20000);
    // Starting at FF80h leaves 80h bytes in the first 64K. The 100h byte message therefore
    // continues at offset 0 of the next selector, which is AHINCR higher, and a plain 16-bit
    // offset increment would read the wrong memory.
    FarPtr data{block, 0xFF80};
    std::vector<uint8_t> sysex = pattern(0x100, 7);
    // Bytes inside an exclusive message must be below 80h, as higher values are status bytes. F0h
    // and F7h then frame it.
    for (auto& b : sysex) b &= 0x7F;
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    r.mem().write_bytes(data, std::vector<uint8_t>(sysex.begin(), sysex.begin() + 0x80));
    r.mem().write_bytes({uint16_t(block + w::Kernel::AHINCR), 0}, std::vector<uint8_t>(sysex.begin() + 0x80, sysex.end()));
    FarPtr h = r.midi_header(data, uint32_t(sysex.size()));
    EXPECT_EQ(r.mod(w::MODM_LONGDATA, h.to_dword(), sizeof(w::MidiHdr)), 0u);
    EXPECT_EQ(r.sent(), sysex);
    // The buffer is already done and its MOM_DONE delivered when the send returns; no clock time
    // has to pass.
    EXPECT_EQ(r.mem().read<w::MidiHdr>(h).dwFlags, w::MHDR_PREPARED | w::MHDR_DONE);
    ASSERT_EQ(r.messages(), (std::vector<uint16_t>{w::MOM_OPEN, w::MOM_DONE}));
    EXPECT_EQ(r.pc.mmsystem.callbacks()[1].param1, h.to_dword());
    // The exclusive message ended the running status of the note.
    r.mod(w::MODM_DATA, 0x403C);
    EXPECT_EQ(r.sent(), std::vector<uint8_t>{});
}

TEST(MidiOut, UnpreparedLongBufferIsRefused) {
    MidiRig r;
    r.load();
    ASSERT_EQ(r.open_midi(), 0u);
    FarPtr data = r.alloc(4);
    r.mem().write_bytes(data, std::vector<uint8_t>{0xF0, 0x01, 0x02, 0xF7});
    FarPtr h = r.midi_header(data, 4, 0);
    EXPECT_EQ(r.mod(w::MODM_LONGDATA, h.to_dword()), w::MIDIERR_UNPREPARED);
    // Checks the card's full log rather than sent(): nothing has gone out since load. The header
    // flags stay 0 and no MOM_DONE follows, so a refused buffer is not reported as finished.
    EXPECT_EQ(r.card->midi_sent().size(), 0u);
    EXPECT_EQ(r.mem().read<w::MidiHdr>(h).dwFlags, 0u);
    EXPECT_EQ(r.messages(), std::vector<uint16_t>{w::MOM_OPEN});
}

TEST(MidiOut, ResetSendsSustainOffAndEveryNoteOff) {
    MidiRig r;
    r.load();
    ASSERT_EQ(r.open_midi(), 0u);
    // Leaves a running status of 95h, so the checks after the reset can tell that it was cleared.
    r.mod(w::MODM_DATA, 0x403C95);
    r.sent();
    EXPECT_EQ(r.mod(w::MODM_RESET), 0u);
    std::vector<uint8_t> expected;
    for (uint8_t n = 0; n < 16; ++n) {
        // Controller 40h with value 0 releases the sustain pedal, then note off for key 0 carries
        // the status byte. Keys 1 to 127 follow under running status with two bytes each, giving 6
        // + 127 * 2 = 260 bytes per channel and 4160 for 16 channels.
        expected.insert(expected.end(), {uint8_t(0xB0 | n), 0x40, 0x00, uint8_t(0x80 | n), 0x00, 0x40});
        for (uint8_t key = 1; key < 128; ++key) expected.insert(expected.end(), {key, 0x40});
    }
    ASSERT_EQ(expected.size(), 4160u);
    EXPECT_EQ(r.sent(), expected);
    EXPECT_EQ(r.drv->midi_out_running_status(), 0);
    r.mod(w::MODM_DATA, 0x403C);
    EXPECT_EQ(r.sent(), std::vector<uint8_t>{});
}

TEST(MidiOut, SendingFromInsideTheDoneCallbackIsTurnedAway) {
    MidiRig r;
    r.load();
    ASSERT_EQ(r.open_midi(), 0u);
    std::vector<uint32_t> inner;
    // Runs while the outer MODM_LONGDATA call is still inside the driver, so each send below is a
    // nested one.
    r.pc.mmsystem.on_callback = [&](const w::MmSystem::Callback& c) {
        if (c.msg != w::MOM_DONE) return;
        inner.push_back(r.mod(w::MODM_DATA, 0x403C90));
        inner.push_back(r.mod(w::MODM_RESET));
        FarPtr again = r.midi_header(FarPtr::from_dword(0), 0);
        inner.push_back(r.mod(w::MODM_LONGDATA, again.to_dword()));
        inner.push_back(r.mod(w::MODM_GETNUMDEVS));  // not a sender: answered
    };
    FarPtr data = r.alloc(3);
    r.mem().write_bytes(data, std::vector<uint8_t>{0xF0, 0x11, 0xF7});
    EXPECT_EQ(r.mod(w::MODM_LONGDATA, r.midi_header(data, 3).to_dword()), 0u);
    // 67 is the MIDI not-ready error, returned for the short message, the reset and the long
    // buffer. The card log checked next holds only the outer message, so the refusals sent
    // nothing.
    EXPECT_EQ(inner, (std::vector<uint32_t>{67, 67, 67, 1}));
    EXPECT_EQ(r.sent(), (std::vector<uint8_t>{0xF0, 0x11, 0xF7}));
    // The guard is down again once the outer send returns.
    r.pc.mmsystem.on_callback = nullptr;
    EXPECT_EQ(r.mod(w::MODM_DATA, 0x05C0), 0u);
    EXPECT_EQ(r.sent(), (std::vector<uint8_t>{0xC0, 0x05}));
}

TEST(MidiOut, DisableClosesTheHardwareAndEnableReopensIt) {
    MidiRig r;
    r.load();
    ASSERT_EQ(r.open_midi(), 0u);
    r.mod(w::MODM_DATA, 0x403C90);
    EXPECT_EQ(mpu_commands(r, [&] { r.proc(w::DRV_DISABLE); }), std::vector<uint8_t>{0xFF});
    // An exact comparison: suspending replaces the open flag instead of adding to it, and the
    // hardware is given up, so sends fail until the enable.
    EXPECT_EQ(r.drv->midi_out_flags(), sound::STREAM_SUSPENDED);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    EXPECT_EQ(r.mod(w::MODM_DATA, 0x403C90), w::MMSYSERR_NOTENABLED);
    // The enable's reset acks the MPU-401 with FFh; the resumed output then resets it and takes UART mode.
    EXPECT_EQ(mpu_commands(r, [&] { EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u); }),
              (std::vector<uint8_t>{0xFF, 0xFF, 0x3F}));
    EXPECT_EQ(r.drv->midi_out_flags(), sound::STREAM_OPEN);
    EXPECT_EQ(r.drv->hardware().owner_count, 1);
    r.sent();
    // Carries its own status byte, so the check does not depend on whether the running status
    // outlives the disable.
    r.mod(w::MODM_DATA, 0x403E90);
    EXPECT_EQ(r.sent(), (std::vector<uint8_t>{0x90, 0x3E, 0x40}));
    EXPECT_EQ(r.messages(), std::vector<uint16_t>{w::MOM_OPEN}) << "the application's open survives";
}

TEST(MidiOut, CardHeldElsewhereRefusesTheOpenAndKeepsAResumeSuspended) {
    MidiRig r({}, true);
    fake::SoundVxd vxd(r.pc.machine);
    r.load();
    // Answers are used up one per acquire. The 2 refuses the first open; with the list empty, the
    // second open below succeeds.
    vxd.acquire_answers = {2};
    EXPECT_EQ(mpu_commands(r, [&] { EXPECT_EQ(r.open_midi(), w::MMSYSERR_ALLOCATED); }), std::vector<uint8_t>{});
    EXPECT_EQ(r.messages(), std::vector<uint16_t>{});
    ASSERT_EQ(r.open_midi(), 0u);
    r.proc(w::DRV_DISABLE);
    vxd.acquire_answers = {0, 2};  // the enable's reset gets the card, the resumed output does not
    // The enable itself still reports success although the MIDI output could not be resumed; only
    // the stream flags show it.
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.drv->midi_out_flags(), sound::STREAM_SUSPENDED);
    // Disabling an output that is already suspended must keep it marked for resume, so the next
    // enable, with the card free again, opens it.
    r.proc(w::DRV_DISABLE);
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.drv->midi_out_flags(), sound::STREAM_OPEN);
}

} // namespace
