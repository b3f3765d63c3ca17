/*
 * Drives packet links against a simulated host and checks what crosses between them: status reads,
 * port writes, window bytes, replies and the lengths left in the packet. A test sets up the host
 * first, then lets the link ask for its mailbox window, then fills in the packet and makes a call.
 * With a window, header and data travel through shared memory and the command byte through a port;
 * without one everything goes through the ports.
 */
#include "tests/display/card/fixture.h"

using namespace cardtest;
using card::PacketLink;
using x86::port_in;
using x86::port_out;

namespace {

// The packet link alone against the host, with the ports recorded.
class Link : public CardPc {
protected:
    PacketLink link{machine, kernel, true};

    // A block of `n` bytes whose selector ends exactly at its last byte, so that any access beyond faults.
    x86::FarPtr tight_block(uint16_t n, std::vector<uint8_t> fill) {
        // The allocation is 64 bytes whatever n is; the fault beyond the block comes from the
        // selector's limit of n - 1. So n must be 1 to 64: with 0 the unsigned limit would wrap to
        // FFFFFFFFh.
        uint16_t h = kernel.GlobalAlloc(0, 64);
        uint16_t sel = mem().alloc_selector(kernel.physical_address(h), n - 1u);
        fill.resize(n, 0);
        mem().write_bytes({sel, 0}, fill);
        return {sel, 0};
    }
    std::span<uint8_t> window() { return mem().phys(*host.window_base(), 0x4000); }
    void learn_window() { ASSERT_TRUE(link.find_mailbox_window()); }
    static std::vector<x86::PortAccess> writes(const std::vector<x86::PortAccess>& all) {
        std::vector<x86::PortAccess> w;
        for (const auto& a : all)
            if (a.dir == x86::PortAccess::Dir::Out) w.push_back(a);
        return w;
    }
};

TEST_F(Link, ReadyWaitGivesUpAfter65535ReadsWithoutWritingAnything) {
    learn_window();
    host.faults.never_ready = true;
    host.reset_status_reads();
    // Writes into the window are memory accesses and do not appear in the port recording, so the
    // window is compared with a copy taken before the call.
    std::vector<uint8_t> before(window().begin(), window().end());
    link.packet.out_header = 8;
    machine.ports().start_recording();
    EXPECT_FALSE(link.host_call_no_reply(0x13));
    auto rec = machine.ports().stop_recording();
    EXPECT_EQ(host.status_reads(), 65535u);
    EXPECT_EQ(rec.size(), 65535u);
    EXPECT_TRUE(writes(rec).empty());
    EXPECT_EQ(std::vector<uint8_t>(window().begin(), window().end()), before);
}

struct StatusCase {
    const char* name;
    std::vector<uint8_t> script;  // ahead of the host's own status
    bool ok;
    unsigned reads;
};

// A status counts as ready when its top two bits are 01, so 7Fh and 41h pass while C0h, 80h and
// 00h do not. The reply wait then needs exactly 41h, gives up on 42h and reads on at 40h and 43h.
// The second case takes five reads: three scripted ones that are not ready, the host's own status,
// and the reply.
TEST_F(Link, ReadyMasksTheTopBitsWhileTheReplyWaitComparesTheWholeByte) {
    const StatusCase cases[] = {
        {"7Fh is ready", {0x7F}, true, 2},
        {"C0h and 80h are not ready", {0xC0, 0x80, 0x00}, true, 5},
        {"40h is no answer", {0x40, 0x40, 0x40}, true, 4},  // ready, two more 40h, then the reply
        {"42h during the reply wait fails at once", {0x40, 0x42, 0x41}, false, 2},
        {"43h is read again", {0x40, 0x43}, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.script_status(c.script);
        host.reset_status_reads();
        link.packet.out_header = 0;
        link.packet.reply_header = 20;
        EXPECT_EQ(link.host_call_no_data(0x00), c.ok);
        EXPECT_EQ(host.status_reads(), c.reads);
        host.script_status({});
    }
}

TEST_F(Link, ARefusalEndsTheReplyWaitAndANoReplyCostsTheFullCount) {
    learn_window();
    // The fault holds a command number, and 00h is a valid one, so it is ended with reset() below
    // and not by storing zero.
    host.faults.refuse = 0x00;
    host.reset_status_reads();
    link.packet.reply_header = 20;
    EXPECT_FALSE(link.host_call_no_data(0x00));
    EXPECT_EQ(host.status_reads(), 2u);

    host.faults.refuse.reset();
    host.faults.no_reply = true;
    host.reset_status_reads();
    EXPECT_FALSE(link.host_call_no_data(0x00));
    EXPECT_EQ(host.status_reads(), 1u + 65535u);
    // The third packet is the one learn_window sent.
    EXPECT_EQ(host.packets().size(), 3u);  // both packets were delivered
}

TEST_F(Link, WindowPacketPadsTheHeaderToDwordsAndTheDataWithZeros) {
    learn_window();
    std::ranges::fill(window(), 0xEE);
    link.packet.header = {};
    for (uint8_t i = 0; i < 8; ++i) link.packet.header[i] = uint8_t(0x10 + i);
    link.packet.out_header = 6;
    link.packet.out_data = 5;
    link.packet.data = tight_block(5, {1, 2, 3, 4, 5});
    machine.ports().start_recording();
    ASSERT_TRUE(link.host_call_send_data(0x15));
    auto rec = machine.ports().stop_recording();
    auto w = window();
    // A header length of 6 becomes 8, and the two extra bytes come from the header buffer (16h,
    // 17h). The 5 data bytes become 8 with zeros, without reading past the tight block. The 17th
    // byte proves that nothing follows.
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 17),
              (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 1, 2, 3, 4, 5, 0, 0, 0, 0xEE}));
    EXPECT_EQ(writes(rec), (std::vector<x86::PortAccess>{port_out(0x308, 0x15)}));
    EXPECT_TRUE(last_packet().doorbell);
    EXPECT_EQ(rec.front(), port_in(0x308, 0x41));  // a host that has just answered counts as ready
}

TEST_F(Link, BuildsWithoutADoorbellLeaveItsByteAlone) {
    PacketLink old{machine, kernel, false};
    ASSERT_TRUE(old.find_mailbox_window());
    window()[0x3FFC] = 0x77;
    ASSERT_TRUE(old.host_call_bare(0x02));
    EXPECT_FALSE(last_packet().doorbell);
}

TEST_F(Link, PortPacketDropsAnOddHeaderByteAndPadsOddDataWithZero) {
    // Must precede learn_window, since a window once found is not asked for again.
    host.info.window_segment = 0;
    learn_window();
    ASSERT_TRUE(link.mailbox_window().is_null());
    for (uint8_t i = 0; i < 8; ++i) link.packet.header[i] = uint8_t(0x20 + i);
    link.packet.out_header = 7;
    link.packet.out_data = 5;
    link.packet.data = tight_block(5, {1, 2, 3, 4, 5});
    machine.ports().start_recording();
    ASSERT_TRUE(link.host_call_send_data(0x17));
    auto rec = machine.ports().stop_recording();
    // 80h opens the packet and the command byte closes it. Words carry the lower byte first, so
    // 20h, 21h go out as 2120h. Of 7 header bytes three words are sent and 26h is dropped; the 5
    // data bytes end in 0005h.
    EXPECT_EQ(writes(rec), (std::vector<x86::PortAccess>{
                               port_out(0x308, 0x80), port_out(0x30A, 0x2120, 16), port_out(0x30A, 0x2322, 16),
                               port_out(0x30A, 0x2524, 16), port_out(0x30A, 0x0201, 16), port_out(0x30A, 0x0403, 16),
                               port_out(0x30A, 0x0005, 16), port_out(0x308, 0x17)}));
}

struct ReplyCase {
    const char* name;
    bool window;
    uint16_t reply_header, in_data;
    std::vector<uint8_t> header;  // the header buffer's first 8 bytes afterwards
    std::vector<uint8_t> data;    // the data block afterwards (one guard byte behind)
};

// The rounding of the header decides where the data starts. In a window a header of 2 takes 4
// bytes, so the data begins at reply byte 4 (0Eh). Through the ports a header of 3 takes one word,
// so the data begins at byte 2 (4Eh).
TEST_F(Link, RepliesFillTheHeaderBufferAndExactlyTheDataAskedFor) {
    // The host answers INFO with 57 69 4E 64 0E 02 ...; the data pointer gets what follows the reply header.
    const ReplyCase cases[] = {
        {"window, header 2 takes a dword", true, 2, 3, {0x57, 0x69, 0x4E, 0x64, 0xAA, 0xAA, 0xAA, 0xAA},
         {0x0E, 0x02, 0x00, 0xCC}},
        {"window, data only", true, 0, 5, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
         {0x57, 0x69, 0x4E, 0x64, 0x0E, 0xCC}},
        {"port, odd header loses a byte", false, 3, 3, {0x57, 0x69, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
         {0x4E, 0x64, 0x0E, 0xCC}},
        {"port, data only", false, 0, 5, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
         {0x57, 0x69, 0x4E, 0x64, 0x0E, 0xCC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.info.window_segment = c.window ? 0x0D : 0x00;
        // A fresh link per case, because one that already knows a window would not notice that the
        // host's has gone.
        PacketLink l{machine, kernel, true};
        ASSERT_TRUE(l.find_mailbox_window());
        ASSERT_EQ(l.mailbox_window().is_null(), !c.window);
        l.packet.header.fill(0xAA);
        // One byte more than asked for, so that rounding the data length up shows as a lost CCh.
        std::vector<uint8_t> guard(c.in_data + 1u, 0xCC);
        x86::FarPtr data = block(64);
        mem().write_bytes(data, guard);
        l.packet.out_header = 0;
        l.packet.reply_header = c.reply_header;
        l.packet.out_data = 0;
        l.packet.in_data = c.in_data;
        l.packet.data = data;
        ASSERT_TRUE(l.host_call(0x00));
        EXPECT_EQ(std::vector<uint8_t>(l.packet.header.begin(), l.packet.header.begin() + 8), c.header);
        EXPECT_EQ(mem().read_bytes(data, c.in_data + 1u), c.data);
    }
}

TEST_F(Link, AReplyIntoATightBlockStaysInsideIt) {
    for (uint16_t segment : {0x0D, 0x00}) {
        host.info.window_segment = segment;
        PacketLink l{machine, kernel, true};
        ASSERT_TRUE(l.find_mailbox_window());
        l.packet.out_header = 0;
        l.packet.reply_header = 0;
        // Three bytes are neither whole words nor a whole dword, so on either route a rounded-up
        // last write would fault.
        l.packet.in_data = 3;
        l.packet.data = tight_block(3, {});
        EXPECT_TRUE(l.host_call(0x00));
        EXPECT_EQ(mem().read_bytes(l.packet.data, 3), (std::vector<uint8_t>{0x57, 0x69, 0x4E}));
    }
}

struct VariantCase {
    const char* name;
    bool (PacketLink::*call)(uint8_t);
    uint16_t out_header, reply_header, out_data, in_data;  // afterwards, from presets 2, 4, 6, 8
};

// A variant clears the lengths it does not use in the packet itself, so a caller must set them
// again before the next call. Only the far form leaves all four as they were.
TEST_F(Link, EntryVariantsPresetTheirLengths) {
    learn_window();
    const VariantCase cases[] = {
        {"far", &PacketLink::host_call_far, 2, 4, 6, 8},
        {"reply4", &PacketLink::host_call_reply4, 2, 4, 0, 0},
        {"no data", &PacketLink::host_call_no_data, 2, 4, 0, 0},
        {"bare", &PacketLink::host_call_bare, 0, 0, 0, 0},
        {"no reply", &PacketLink::host_call_no_reply, 2, 0, 0, 0},
        {"send data", &PacketLink::host_call_send_data, 2, 0, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.packet.out_header = 2;
        link.packet.reply_header = 4;
        link.packet.out_data = 6;
        link.packet.in_data = 8;
        link.packet.data = block(64);
        EXPECT_TRUE((link.*c.call)(0x00));
        EXPECT_EQ(link.packet.out_header, c.out_header);
        EXPECT_EQ(link.packet.reply_header, c.reply_header);
        EXPECT_EQ(link.packet.out_data, c.out_data);
        EXPECT_EQ(link.packet.in_data, c.in_data);
    }
}

struct WindowCase {
    uint16_t segment_code, offset;
    bool window;
    uint32_t physical;
};

// The code gives address bits 16 to 19: 0Dh with offset 4000h is D4000h. Codes 0Bh, 00h and E0h
// are not taken. The 4000h bytes must also fit the segment: C000h + 4000h ends exactly at 10000h,
// C001h is one too far. Having no window still counts as success.
TEST_F(Link, MailboxWindowFromTheSegmentCode) {
    const WindowCase cases[] = {
        {0x0E, 0x0000, true, 0xE0000}, {0x0D, 0x4000, true, 0xD4000}, {0x0C, 0x8000, true, 0xC8000},
        {0x0A, 0xC000, true, 0xAC000}, {0x0B, 0x0000, false, 0},      {0x00, 0x0000, false, 0},
        {0xE0, 0x0000, false, 0},      {0x0D, 0xC001, false, 0},  // would run past the segment's end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment_code);
        SCOPED_TRACE(c.offset);
        host.info.window_segment = c.segment_code;
        host.info.window_offset = c.offset;
        host.clear_packets();
        PacketLink l{machine, kernel, true};
        ASSERT_TRUE(l.find_mailbox_window());
        EXPECT_EQ(!l.mailbox_window().is_null(), c.window);
        if (c.window) {
            EXPECT_EQ(mem().linear(l.mailbox_window()), c.physical);
        }
        ASSERT_TRUE(l.find_mailbox_window());
        // A known window is not asked for again; without one every call asks.
        EXPECT_EQ(host.packets().size(), c.window ? 1u : 2u);
    }
}

TEST_F(Link, FindingTheWindowFailsWithTheInfoPacket) {
    host.faults.refuse = 0x00;
    EXPECT_FALSE(link.find_mailbox_window());
    EXPECT_TRUE(link.mailbox_window().is_null());
}

} // namespace

namespace {

TEST_F(Link, AReplyWithoutAHeaderOutSendsOnlyTheCommandByte) {
    for (uint16_t segment : {0x0D, 0x00}) {
        SCOPED_TRACE(segment);
        host.info.window_segment = segment;
        PacketLink l{machine, kernel, false};
        ASSERT_TRUE(l.find_mailbox_window());
        l.packet.header.fill(0);
        l.packet.out_header = 0;
        l.packet.reply_header = 20;
        machine.ports().start_recording();
        ASSERT_TRUE(l.host_call_no_data(0x00));
        auto rec = writes(machine.ports().stop_recording());
        // Through the ports 80h precedes the command and 81h follows it to read the reply; the
        // sending test above, which reads no reply, has no 81h. With a window neither is written.
        if (segment) {
            EXPECT_EQ(rec, (std::vector<x86::PortAccess>{port_out(0x308, 0x00)}));
        } else {
            EXPECT_EQ(rec, (std::vector<x86::PortAccess>{port_out(0x308, 0x80), port_out(0x308, 0x00),
                                                         port_out(0x308, 0x81)}));
        }
        EXPECT_EQ(card::HostInfo::decode(l.packet.header).version, 0x020E);
        EXPECT_EQ(card::HostInfo::decode(l.packet.header).window_segment, segment);
    }
}

} // namespace
