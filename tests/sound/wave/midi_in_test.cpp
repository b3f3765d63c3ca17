/*
 * Feeds bytes to the card's MPU-401 and checks what the driver's MIDI input makes of them: short
 * messages, exclusive data in queued buffers, error reports and time stamps. Bytes go in through
 * receive(), the driver's interrupt handling parses them, and the results come back as callbacks
 * that mmsystem records and events() and times() read out. A device must be loaded and opened
 * before it can receive; ready() does this, starts it and clears the callback log. Other tests
 * cover what MIDI input shares with wave output and MIDI output: the interrupt line, the MPU-401
 * and the hold on the card.
 */
#include "platform/win16/mmsystem_devices.h"
#include "tests/sound/wave/rig.h"

using namespace rig;

namespace {

constexpr uint16_t HMIDI = 0x0999;
// Recognisable values that go in with the open and must come back unchanged in the callback
// record.
constexpr uint32_t MIDI_CALLBACK = 0x56790000, MIDI_INSTANCE = 0xBEEF0003;

// The part of a callback that the parser tests compare. The time stamp is left out and read
// through times(), so a parsing case need not state when its bytes arrived.
struct Event {
    uint16_t msg;
    uint32_t param1;
    bool operator==(const Event&) const = default;
};
// Lets a failed comparison print messages in hexadecimal, the form in which the expected values
// are written.
std::ostream& operator<<(std::ostream& o, const Event& e) {
    return o << std::hex << "{" << e.msg << ", " << e.param1 << "}";
}

// Adds the MIDI input calls to SoundRig. Headers and data live in the machine's memory and are
// named by far pointers, so a test must read a header again through midi_hdr() to see what the
// driver changed.
struct MidiInRig : SoundRig {
    using SoundRig::SoundRig;
    uint32_t mid(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t device = 0) {
        return drv->MIDMESSAGE(device, msg, 0, p1, p2);
    }
    // The descriptor is passed as a far pointer in the first parameter and the callback type in
    // the second. The result is the driver's own code, so tests can also use this for opens that
    // must fail.
    uint32_t open_in(uint32_t flags = w::CALLBACK_FUNCTION) {
        FarPtr desc = alloc(sizeof(w::MidiOpenDesc));
        mem().write(desc, w::MidiOpenDesc{HMIDI, MIDI_CALLBACK, MIDI_INSTANCE});
        return mid(sound::MIDM_OPEN, desc.to_dword(), flags);
    }
    // A loaded driver with the input open and started, and no callbacks recorded yet.
    void ready() {
        // The steps depend on each other: the open needs an enabled driver and the start an open
        // device. The open itself makes a MIM_OPEN callback, which is why the log is cleared at
        // the end.
        load();
        ASSERT_EQ(open_in(), 0u);
        ASSERT_EQ(mid(sound::MIDM_START), 0u);
        pc.mmsystem.clear_callbacks();
    }
    // Builds a header and its data area, filled with EEh. By default the header is marked prepared
    // but not queued; passing 0 as flags gives one that add() must see refused.
    FarPtr buffer(uint16_t length, uint32_t flags = w::MHDR_PREPARED) {
        FarPtr data = alloc(length);
        mem().write_bytes(data, std::vector<uint8_t>(length, 0xEE));
        FarPtr h = alloc(sizeof(w::MidiHdr));
        mem().write(h, w::MidiHdr{data.to_dword(), length, 0, 0, flags, 0, 0});
        return h;
    }
    uint32_t add(FarPtr h) { return mid(sound::MIDM_ADDBUFFER, h.to_dword(), sizeof(w::MidiHdr)); }
    w::MidiHdr midi_hdr(FarPtr h) { return mem().read<w::MidiHdr>(h); }
    // Reads only as many bytes as the driver says it recorded, so a wrong count fails a comparison
    // just as wrong data does.
    std::vector<uint8_t> recorded(FarPtr h) {
        w::MidiHdr m = midi_hdr(h);
        return mem().read_bytes(FarPtr::from_dword(m.lpData), m.dwBytesRecorded);
    }
    void receive(const std::vector<uint8_t>& bytes) { card->midi_receive(bytes); }
    std::vector<Event> events() const {
        std::vector<Event> v;
        for (const auto& c : pc.mmsystem.callbacks()) v.push_back({c.msg, c.param1});
        return v;
    }
    // Entry i belongs to the same callback as entry i of events(), as both walk the log in order.
    std::vector<uint32_t> times() const {
        std::vector<uint32_t> v;
        for (const auto& c : pc.mmsystem.callbacks()) v.push_back(c.param2);
        return v;
    }
};

constexpr uint16_t DATA = sound::MIM_DATA, ERR = sound::MIM_ERROR;

TEST(MidiIn, ParsesShortMessagesErrorsAndRunningStatus) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::vector<Event> out;
    };
    // A short message is packed with the status in the low byte and the data bytes above it: 90h
    // 3Ch 40h becomes 403C90h. An error carries what had been gathered so far, so 90h 3Ch cut off
    // by a new status gives 3C90h.
    const Case cases[] = {
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {{DATA, 0x403C90}, {DATA, 0x403E90}}},
        {"real time inside a message", {0x90, 0x3C, 0xF8, 0x40}, {{DATA, 0xF8}, {DATA, 0x403C90}}},
        {"status breaks a message", {0x90, 0x3C, 0xC0, 0x05}, {{ERR, 0x3C90}, {DATA, 0x05C0}}},
        {"lone status broken", {0x90, 0x80, 0x3C, 0x00}, {{ERR, 0x90}, {DATA, 0x003C80}}},
        {"new status after a complete message", {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00},
         {{DATA, 0x403C90}, {DATA, 0x003C80}}},
        {"one data byte running", {0xD0, 0x10, 0x20, 0x30}, {{DATA, 0x10D0}, {DATA, 0x20D0}, {DATA, 0x30D0}}},
        {"stray data after start", {0x40}, {{ERR, 0x40}}},
        {"song position", {0xF2, 0x01, 0x02}, {{DATA, 0x0201F2}}},
        {"song select ends running status", {0x90, 0x3C, 0x40, 0xF3, 0x05, 0x06},
         {{DATA, 0x403C90}, {DATA, 0x05F3}, {ERR, 0x06}}},
        {"tune request", {0xF6, 0x10}, {{DATA, 0xF6}, {ERR, 0x10}}},
        {"end of exclusive alone", {0xF7}, {{ERR, 0xF7}}},
        {"exclusive with no buffer is dropped", {0xF0, 0x01, 0x02, 0xF7, 0x90, 0x3C, 0x40}, {{DATA, 0x403C90}}},
        {"real time inside exclusive", {0xF0, 0x01, 0xFE, 0xF7}, {{DATA, 0xFE}}},
    };
    // A new rig for each case keeps the running status left by one from changing how the next is
    // parsed.
    for (const auto& c : cases) {
        MidiInRig r;
        r.ready();
        r.receive(c.in);
        EXPECT_EQ(r.events(), c.out) << c.name;
        // Bit 7 of the MPU-401 status port is set when no input is waiting.
        EXPECT_TRUE(r.pc.machine.ports().in8(0x331) & 0x80) << c.name << ": bytes left unread";
    }
}

TEST(MidiIn, TimeStampsCountFromStartAndFromTheFirstDataByte) {
    MidiInRig r;
    r.load();
    ASSERT_EQ(r.open_in(), 0u);
    r.run_ms(100);
    r.pc.mmsystem.clear_callbacks();
    // No start has been made yet, so this byte is stamped with the 100 ms since the open.
    r.receive({0xF8});
    r.run_ms(200);
    // The start sets the time base back to 0. From here the first message begins at 10 ms, the
    // running-status data byte comes at 10 + 5 + 20 = 35 and the tune request at 35 + 7 + 3 = 45;
    // the stray byte arrives at 49 but still reports 45.
    ASSERT_EQ(r.mid(sound::MIDM_START), 0u);
    r.run_ms(10);
    r.receive({0x90, 0x3C});
    r.run_ms(5);
    r.receive({0x40});
    r.run_ms(20);
    r.receive({0x3E});  // running status: stamped with this byte's arrival
    r.run_ms(7);
    r.receive({0x40});
    r.run_ms(3);
    r.receive({0xF6});
    r.run_ms(4);
    r.receive({0x41});  // stray: stamped with the time of the last status
    ASSERT_EQ(r.events(), (std::vector<Event>{{DATA, 0xF8}, {DATA, 0x403C90}, {DATA, 0x403E90}, {DATA, 0xF6},
                                              {ERR, 0x41}}));
    auto t = r.times();
    EXPECT_EQ(t[0], 100u);
    EXPECT_EQ(t[1], 10u);
    EXPECT_EQ(t[2], 35u);
    EXPECT_EQ(t[3], 45u);
    EXPECT_EQ(t[4], 45u);
}
constexpr uint16_t LONG = sound::MIM_LONGDATA, LONGERR = sound::MIM_LONGERROR;

TEST(MidiIn, ExclusiveMessagesFillTheQueuedBuffersInTurn) {
    MidiInRig r({}, false, std::string(GOOD_INI) + "midiinpersistence=0\n");  // 0: no limit per interrupt
    r.ready();
    FarPtr a = r.buffer(256), b = r.buffer(256);
    ASSERT_EQ(r.add(a), 0u);
    ASSERT_EQ(r.add(b), 0u);
    std::vector<uint8_t> body = pattern(298, 7);
    // Data bytes inside an exclusive message must stay below 80h; a higher one would be taken as a
    // status and end the message early.
    for (auto& x : body) x &= 0x7F;
    std::vector<uint8_t> msg = cat({{0xF0}, body, {0xF7}});
    r.run_ms(12);
    r.receive({msg.begin(), msg.begin() + 100});
    r.run_ms(5);
    r.receive({msg.begin() + 100, msg.end()});
    // The message is F0h, 298 data bytes and F7h, 300 in all: the first buffer takes 256 and the
    // second the other 44. Both are stamped 12, the time of the F0h, although they are completed
    // after 17 ms.
    EXPECT_EQ(r.events(), (std::vector<Event>{{LONG, a.to_dword()}, {LONG, b.to_dword()}}));
    EXPECT_EQ(r.times(), (std::vector<uint32_t>{12, 12}));
    EXPECT_EQ(r.recorded(a), std::vector<uint8_t>(msg.begin(), msg.begin() + 256));
    EXPECT_EQ(r.recorded(b), std::vector<uint8_t>(msg.begin() + 256, msg.end()));
    for (FarPtr h : {a, b}) EXPECT_EQ(r.midi_hdr(h).dwFlags, w::MHDR_PREPARED | w::MHDR_DONE);
    EXPECT_EQ(r.drv->midi_in_parser().queue, 0u);
}

TEST(MidiIn, ExclusiveMessagesEndedEarly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::vector<uint8_t> first;  // what the first buffer holds when it comes back
        std::vector<Event> after;    // events after the first buffer's return
    };
    // In the second case the 0 in the expected event only marks that another long message follows.
    // It is not compared; the branch below checks the contents of the second buffer instead.
    const Case cases[] = {
        {"a status ends it", {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40}, {0xF0, 0x01, 0x02}, {{DATA, 0x403C90}}},
        // A second F0h is stored once, at the start of the next buffer.
        {"a new exclusive message", {0xF0, 0x01, 0xF0, 0x02, 0xF7}, {0xF0, 0x01}, {{LONG, 0}}},
    };
    for (const auto& c : cases) {
        MidiInRig r;
        r.ready();
        FarPtr a = r.buffer(64), b = r.buffer(64);
        ASSERT_EQ(r.add(a), 0u);
        ASSERT_EQ(r.add(b), 0u);
        r.receive(c.in);
        auto ev = r.events();
        ASSERT_FALSE(ev.empty()) << c.name;
        // Whatever ended the message, its buffer comes back first and as ordinary long data, not
        // as an error.
        EXPECT_EQ(ev[0], (Event{LONG, a.to_dword()})) << c.name;
        EXPECT_EQ(r.recorded(a), c.first) << c.name;
        if (c.after.size() == 1 && c.after[0].msg == LONG) {
            EXPECT_EQ(ev.size(), 2u) << c.name;
            EXPECT_EQ(r.recorded(b), (std::vector<uint8_t>{0xF0, 0x02, 0xF7})) << c.name;
        } else {
            EXPECT_EQ(std::vector<Event>(ev.begin() + 1, ev.end()), c.after) << c.name;
        }
    }
}

// An interrupt reads the MPU-401 until it has no input left, whatever the persistence: input left behind
// would keep the card's line high, and the edge-triggered controller would see no further interrupt, for
// MIDI or for the wave transfer that shares the line.
TEST(MidiIn, BurstsAndInputWhileInterruptsAreOffAllArriveAndWaveStillPlays) {
    MidiInRig r;  // the default persistence of 50
    r.ready();
    std::vector<uint32_t> expected;
    std::vector<uint8_t> burst;
    for (int i = 0; i < 60; ++i) {  // 180 bytes at once
        burst.insert(burst.end(), {0x90, 0x3C, uint8_t(i)});
        expected.push_back(uint32_t(i) << 16 | 0x3C90);
    }
    r.receive(burst);
    EXPECT_TRUE(r.pc.machine.ports().in8(0x331) & 0x80);  // nothing left in the MPU-401

    // Then a message every millisecond for 20 ms while interrupts are held off.
    r.pc.machine.cli();
    // The clock delivers these messages while run_ms advances it, so 60 bytes pile up in the
    // MPU-401 with no interrupt taken until sti().
    for (int i = 0; i < 20; ++i) {
        r.pc.machine.clock().schedule_in(uint64_t(i + 1) * x86::Clock::MS, [&r, i] {
            r.receive({0x80, 0x3C, uint8_t(i)});
        });
        expected.push_back(uint32_t(i) << 16 | 0x3C80);
    }
    r.run_ms(20);
    r.pc.machine.sti();
    r.run_ms(1);
    // This message needs an interrupt of its own, so it arrives only if the handling of the
    // backlog let the line drop.
    r.receive({0xC0, 0x05});
    expected.push_back(0x05C0);
    std::vector<uint32_t> got;
    for (const Event& e : r.events()) {
        EXPECT_EQ(e.msg, DATA);
        got.push_back(e.param1);
    }
    EXPECT_EQ(got, expected);

    // The shared line still works for a wave block played afterwards.
    ASSERT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    auto a = pattern(3000, 4);
    FarPtr h = r.header(a);
    ASSERT_EQ(r.write(h), 0u);
    // 3000 bytes at 11025 a second take about 272 ms; the loop gives up after 200 steps of 5 ms,
    // so a lost interrupt fails the test instead of hanging it.
    for (int t = 0; t < 200 && !(r.hdr(h).dwFlags & w::WHDR_DONE); ++t) r.run_ms(5);
    EXPECT_TRUE(r.hdr(h).dwFlags & w::WHDR_DONE);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
}

// A byte that arrives while MIDM_START clears the parser waits until the parser is whole again: here it
// arrives while the start reads the clock, and is stamped against the new time base.
TEST(MidiIn, AByteDuringStartIsParsedAfterIt) {
    MidiInRig r;
    r.load();
    ASSERT_EQ(r.open_in(), 0u);
    r.run_ms(500);
    r.pc.mmsystem.clear_callbacks();
    r.pc.machine.clock().schedule_in(1, [&r] { r.receive({0xF8}); });
    ASSERT_EQ(r.mid(sound::MIDM_START), 0u);
    ASSERT_EQ(r.events(), (std::vector<Event>{{DATA, 0xF8}}));
    // Against the old time base the stamp would be about 500.
    EXPECT_LT(r.times()[0], 5u);
}

TEST(MidiIn, StopResetAndCloseGiveTheBuffersBack) {
    MidiInRig r;
    r.ready();
    FarPtr a = r.buffer(64), b = r.buffer(64);
    ASSERT_EQ(r.add(a), 0u);
    ASSERT_EQ(r.add(b), 0u);
    // A close is refused while buffers are queued, so the caller has to get them back with a reset
    // first.
    EXPECT_EQ(r.mid(sound::MIDM_CLOSE), w::MIDIERR_STILLPLAYING);
    r.run_ms(3);
    r.receive({0xF0, 0x11, 0x22});
    r.run_ms(10);
    ASSERT_EQ(r.mid(sound::MIDM_STOP), 0u);  // the partial buffer comes back as an error
    EXPECT_EQ(r.events(), (std::vector<Event>{{LONGERR, a.to_dword()}}));
    // The stamp is the arrival of the F0h at 3 ms, not the time of the stop at 13 ms.
    EXPECT_EQ(r.times(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(r.recorded(a), (std::vector<uint8_t>{0xF0, 0x11, 0x22}));
    EXPECT_EQ(r.midi_hdr(a).dwFlags, w::MHDR_PREPARED | w::MHDR_DONE);
    r.pc.mmsystem.clear_callbacks();
    ASSERT_EQ(r.mid(sound::MIDM_RESET), 0u);  // untouched buffers come back empty
    // The stop returned only the buffer in use; the one still waiting stays queued until the
    // reset.
    EXPECT_EQ(r.events(), (std::vector<Event>{{LONG, b.to_dword()}}));
    EXPECT_EQ(r.midi_hdr(b).dwBytesRecorded, 0u);
    EXPECT_EQ(r.midi_hdr(b).dwFlags, w::MHDR_PREPARED | w::MHDR_DONE);
    r.pc.mmsystem.clear_callbacks();
    EXPECT_EQ(r.mid(sound::MIDM_CLOSE), 0u);
    EXPECT_EQ(r.events(), (std::vector<Event>{{sound::MIM_CLOSE, 0}}));
    EXPECT_EQ(r.drv->midi_in_flags(), 0);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
}

TEST(MidiIn, AddBufferChecksTheHeader) {
    MidiInRig r;
    r.ready();
    FarPtr unprepared = r.buffer(16, 0), queued = r.buffer(16);
    EXPECT_EQ(r.add(unprepared), w::MIDIERR_UNPREPARED);
    EXPECT_EQ(r.add(queued), 0u);
    // A header already in the queue must be refused, since linking it a second time would make the
    // list point at itself. The lpNext of 0 below shows that the link was left alone.
    EXPECT_EQ(r.add(queued), w::MIDIERR_STILLPLAYING);
    EXPECT_EQ(r.midi_hdr(queued).dwFlags, w::MHDR_PREPARED | w::MHDR_INQUEUE);
    EXPECT_EQ(r.drv->midi_in_parser().queue, queued.to_dword());
    EXPECT_EQ(r.midi_hdr(queued).lpNext, 0u);
}

TEST(MidiIn, MessagesByStateDeviceAndOpen) {
    // The settings have a port but no interrupt or DMA channel. The driver still answers messages,
    // but it reports no devices and refuses the open.
    MidiInRig off({}, false, "[sndblst.drv]\nport=220\n");
    off.load();
    EXPECT_EQ(off.mid(w::MIDM_GETNUMDEVS), 0u);
    EXPECT_EQ(off.mid(w::DRVM_INIT), 0u);
    EXPECT_EQ(off.open_in(), w::MMSYSERR_NOTENABLED);

    MidiInRig r;
    r.load();
    EXPECT_EQ(r.mid(w::MIDM_GETNUMDEVS), 1u);
    EXPECT_EQ(r.mid(w::MIDM_GETNUMDEVS, 0, 0, 1), w::MMSYSERR_BADDEVICEID);
    EXPECT_EQ(r.mid(sound::MIDM_PREPARE), w::MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(r.mid(sound::MIDM_UNPREPARE), w::MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(r.mid(63), w::MMSYSERR_NOTSUPPORTED);

    FarPtr out = r.alloc(64);
    r.mem().write_bytes(out, std::vector<uint8_t>(64, 0xEE));
    ASSERT_EQ(r.mid(sound::MIDM_GETDEVCAPS, out.to_dword(), 64), 0u);
    auto caps = r.mem().read<sound::MidiInCaps>(out);
    EXPECT_EQ(caps.wMid, 2);
    EXPECT_EQ(caps.wPid, 202);
    EXPECT_EQ(caps.vDriverVersion, 0x0104);
    EXPECT_STREQ(caps.szPname, "MIRFO MIDI In");
    // The record is 38 bytes, three words and a 32-byte name, so offset 38 is the first byte that
    // must stay untouched.
    EXPECT_EQ(r.mem().read8(out + 38), 0xEE);

    r.pc.machine.ports().start_recording();
    EXPECT_EQ(r.open_in(w::CALLBACK_FUNCTION), 0u);
    // Made while still recording: the refused open must send nothing, so the commands below are
    // the reset FFh and the UART command 3Fh of the first open alone.
    EXPECT_EQ(r.open_in(), w::MMSYSERR_ALLOCATED);
    std::vector<uint8_t> cmds;
    for (const auto& a : r.pc.machine.ports().stop_recording())
        if (a.dir == x86::PortAccess::Dir::Out && a.port == 0x331) cmds.push_back(uint8_t(a.value));
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0xFF, 0x3F}));
    EXPECT_TRUE(r.card->mpu_uart_mode());
    EXPECT_EQ(r.drv->hardware().owner_count, 1);
    const auto& cb = r.pc.mmsystem.callbacks();
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_EQ(cb[0].msg, sound::MIM_OPEN);
    EXPECT_EQ(cb[0].callback, MIDI_CALLBACK);
    EXPECT_EQ(cb[0].instance, MIDI_INSTANCE);
    EXPECT_EQ(cb[0].device, HMIDI);
    // The callback gets the type from the high word of the open flags, with the no-switch bit
    // added.
    EXPECT_EQ(cb[0].flags, (w::CALLBACK_FUNCTION >> 16) | w::DCB_NOSWITCH);
    // Bytes are parsed from the open on, before any start.
    r.receive({0x90, 0x3C, 0x40});
    EXPECT_EQ(r.events().back(), (Event{DATA, 0x403C90}));
    EXPECT_EQ(r.mid(sound::MIDM_CLOSE), 0u);
    EXPECT_FALSE(r.card->mpu_uart_mode());
}

TEST(MidiIn, DisableAndEnableKeepAStartedDeviceStarted) {
    MidiInRig r;
    r.ready();
    FarPtr a = r.buffer(64);
    ASSERT_EQ(r.add(a), 0u);
    // Leaves a message half parsed, with its status and first data byte held by the parser across
    // the disable.
    r.receive({0x90, 0x3C});
    r.proc(w::DRV_DISABLE);
    // While suspended the device is not marked open and gives up its hold on the card; the second
    // flag records that the enable has to start it again.
    EXPECT_EQ(r.drv->midi_in_flags(), sound::STREAM_SUSPENDED | sound::STREAM_WAS_RUNNING);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    ASSERT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.drv->midi_in_flags(), sound::STREAM_OPEN | sound::STREAM_STARTED);
    EXPECT_TRUE(r.card->mpu_uart_mode());
    r.receive({0x40});  // the message begun before the disable completes
    EXPECT_EQ(r.events().back(), (Event{DATA, 0x403C90}));
}

// A buffer with no room would have its first byte written past its end; it comes back empty instead.
TEST(MidiIn, AnEmptyBufferComesBackWithoutBeingWritten) {
    MidiInRig r;
    r.ready();
    FarPtr none = r.buffer(0), a = r.buffer(8);
    // With a length of 0 the data address is already the first byte outside the buffer, so this is
    // the byte a careless store would hit.
    FarPtr behind = FarPtr::from_dword(r.midi_hdr(none).lpData);
    ASSERT_EQ(r.add(none), 0u);
    ASSERT_EQ(r.add(a), 0u);
    uint8_t guard = r.mem().read8(behind);
    r.receive({0xF0, 0x01, 0xF7});
    // The empty buffer is returned before a byte is stored, and the whole message, F0h included,
    // goes to the next one.
    EXPECT_EQ(r.events(), (std::vector<Event>{{LONG, none.to_dword()}, {LONG, a.to_dword()}}));
    EXPECT_EQ(r.midi_hdr(none).dwBytesRecorded, 0u);
    EXPECT_EQ(r.mem().read8(behind), guard);
    EXPECT_EQ(r.recorded(a), (std::vector<uint8_t>{0xF0, 0x01, 0xF7}));
}

// Whichever MIDI direction is open first puts the MPU-401 in UART mode; the last one to close resets it.
TEST(MidiIn, SharesTheMpuWithMidiOutput) {
    MidiInRig r;
    r.load();
    FarPtr desc = r.alloc(sizeof(w::MidiOpenDesc));
    r.mem().write(desc, w::MidiOpenDesc{HMIDI, MIDI_CALLBACK, MIDI_INSTANCE});
    ASSERT_EQ(r.drv->MODMESSAGE(0, w::MODM_OPEN, 0, desc.to_dword(), w::CALLBACK_FUNCTION), 0u);
    // Runs f and returns just the bytes written to the MPU-401 command port, so an empty result
    // means that the port's mode was left alone.
    auto commands = [&](auto f) {
        r.pc.machine.ports().start_recording();
        f();
        std::vector<uint8_t> v;
        for (const auto& a : r.pc.machine.ports().stop_recording())
            if (a.dir == x86::PortAccess::Dir::Out && a.port == 0x331) v.push_back(uint8_t(a.value));
        return v;
    };
    // Output has already put the MPU-401 in UART mode, so opening the input sends no command. Each
    // open direction counts as one owner, which makes 2.
    EXPECT_EQ(commands([&] { EXPECT_EQ(r.open_in(), 0u); }), std::vector<uint8_t>{});
    EXPECT_EQ(r.drv->hardware().owner_count, 2);
    EXPECT_EQ(commands([&] { EXPECT_EQ(r.drv->MODMESSAGE(0, w::MODM_CLOSE, 0, 0, 0), 0u); }),
              std::vector<uint8_t>{});
    EXPECT_TRUE(r.card->mpu_uart_mode());
    // Input is the last user, so its close sends the reset FFh and the owner count falls to 0.
    EXPECT_EQ(commands([&] { EXPECT_EQ(r.mid(sound::MIDM_CLOSE), 0u); }), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
}

} // namespace
