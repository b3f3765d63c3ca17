#include "platform/win16/mmsystem_devices.h"
#include "tests/sound/wave/rig.h"

using namespace rig;

namespace {

constexpr uint16_t HMIDI = 0x0999;
constexpr uint32_t MIDI_CALLBACK = 0x56790000, MIDI_INSTANCE = 0xBEEF0003;

struct Event {
    uint16_t msg;
    uint32_t param1;
    bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) {
    return o << std::hex << "{" << e.msg << ", " << e.param1 << "}";
}

struct MidiInRig : SoundRig {
    using SoundRig::SoundRig;
    uint32_t mid(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t device = 0) {
        return drv->MIDMESSAGE(device, msg, 0, p1, p2);
    }
    uint32_t open_in(uint32_t flags = w::CALLBACK_FUNCTION) {
        FarPtr desc = alloc(sizeof(w::MidiOpenDesc));
        mem().write(desc, w::MidiOpenDesc{HMIDI, MIDI_CALLBACK, MIDI_INSTANCE});
        return mid(sound::MIDM_OPEN, desc.to_dword(), flags);
    }
    // A loaded driver with the input open and started, and no callbacks recorded yet.
    void ready() {
        load();
        ASSERT_EQ(open_in(), 0u);
        ASSERT_EQ(mid(sound::MIDM_START), 0u);
        pc.mmsystem.clear_callbacks();
    }
    FarPtr buffer(uint16_t length, uint32_t flags = w::MHDR_PREPARED) {
        FarPtr data = alloc(length);
        mem().write_bytes(data, std::vector<uint8_t>(length, 0xEE));
        FarPtr h = alloc(sizeof(w::MidiHdr));
        mem().write(h, w::MidiHdr{data.to_dword(), length, 0, 0, flags, 0, 0});
        return h;
    }
    uint32_t add(FarPtr h) { return mid(sound::MIDM_ADDBUFFER, h.to_dword(), sizeof(w::MidiHdr)); }
    w::MidiHdr midi_hdr(FarPtr h) { return mem().read<w::MidiHdr>(h); }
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
    for (const auto& c : cases) {
        MidiInRig r;
        r.ready();
        r.receive(c.in);
        EXPECT_EQ(r.events(), c.out) << c.name;
        EXPECT_TRUE(r.pc.machine.ports().in8(0x331) & 0x80) << c.name << ": bytes left unread";
    }
}

TEST(MidiIn, TimeStampsCountFromStartAndFromTheFirstDataByte) {
    MidiInRig r;
    r.load();
    ASSERT_EQ(r.open_in(), 0u);
    r.run_ms(100);
    r.pc.mmsystem.clear_callbacks();
    r.receive({0xF8});
    r.run_ms(200);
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
} // namespace
