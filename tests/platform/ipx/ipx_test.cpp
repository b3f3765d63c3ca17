/*
 * Runs several emulated machines, each with its own IPX, and exchanges packets between them.
 * Programs' calls are imitated through the far entry with event control blocks in machine memory:
 * a listen is posted, a packet is sent, and polling with relinquish lets time pass until the ECBs
 * complete. Most of the tests join the machines by an in-process network on a shared clock, so
 * delivery there is a matter of simulated time. The UDP tests go through a hub on loopback sockets
 * instead, so they need real waiting and someone to serve the hub.
 */
#include "platform/ipx/ipx.h"
#include "platform/ipx/network.h"
#include "platform/ipx/udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using x86::FarPtr;

// Swaps the two bytes, so 0x9024 becomes 0x2490. The interface takes and returns socket numbers in
// DX in network order; the same swap converts both ways.
uint16_t be(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// One machine with its IPX, and helpers that call the far entry as a program would.
struct Station {
    x86::Machine m;
    ipx::Ipx ipx;
    // The clock is shared between stations, so polling one of them also brings forward what is due
    // on the others.
    explicit Station(std::shared_ptr<x86::Clock> c, ipx::Ipx::Config cfg = {}) : m(c), ipx(m, 0xE800, cfg) {}

    // Puts the function number in BX, replacing whatever the caller had there, and returns the
    // registers as the call left them. The caller's own copy stays unchanged.
    x86::Regs call(uint8_t fn, x86::Regs r = {}) {
        r.set_bx(fn);
        m.call(ipx.entry(), r);
        return r;
    }
    // Returns the number actually opened, in host order. Asking for socket 0 lets IPX choose, so
    // callers that pass 0 must use the result.
    uint16_t open(uint16_t socket) {
        x86::Regs r;
        r.set_al(0xFF);
        r.set_dx(be(socket));
        r = call(ipx::FN_OPEN_SOCKET, r);
        EXPECT_EQ(r.al(), 0);
        return be(r.dx());
    }
    // An ECB at `ecb` with fragments of the given sizes laid out one after another from `data`.
    void make_ecb(FarPtr ecb, uint16_t socket, FarPtr data, std::vector<uint16_t> sizes, FarPtr esr = {}) {
        // Starting from zeros clears the in-use flag, the completion code and the immediate
        // address. A test that sends on the in-process network must fill in the last afterwards.
        ipx::Ecb e{};
        e.esr = esr.to_dword();
        e.set_socket(socket);
        e.fragment_count = uint16_t(sizes.size());
        m.memory().write(ecb, e);
        uint16_t off = data.off;
        // Descriptors are 6 bytes each from offset 0x24, a far pointer and a size. With sizes {30,
        // 4, 100} they sit at 0x24, 0x2A and 0x30 and point to data offsets +0, +30 and +34. An
        // empty list leaves an ECB fit for a timed event.
        for (size_t i = 0; i < sizes.size(); ++i) {
            m.memory().write(ecb + uint16_t(0x24 + 6 * i), ipx::Fragment{FarPtr{data.seg, off}.to_dword(), sizes[i]});
            off = uint16_t(off + sizes[i]);
        }
    }
    // Calls a function that takes its ECB in ES:SI. The returned registers are dropped, so the
    // outcome has to be read from the ECB.
    void with_ecb(uint8_t fn, FarPtr ecb) {
        x86::Regs r;
        r.es = ecb.seg;
        r.set_si(ecb.off);
        call(fn, r);
    }
    // Returns a copy: a changed field takes effect only once the ECB is written back to memory.
    ipx::Ecb ecb(FarPtr at) { return m.memory().read<ipx::Ecb>(at); }
    // Fills an IPX header for `to` at `at` followed by the payload.
    void packet(FarPtr at, const ipx::Address& to, std::vector<uint8_t> payload) {
        // Just the type and destination are set here. Length, checksum and source are left for IPX
        // to complete on sending.
        ipx::Header h{};
        h.packet_type = 4;
        h.destination = to;
        m.memory().write(at, h);
        m.memory().write_bytes(at + 30, payload);
    }
    // Sends `payload` to `to` through the ECB, with the destination node as the immediate address.
    void send(FarPtr ecb, uint16_t socket, FarPtr data, const ipx::Address& to, std::vector<uint8_t> payload,
              uint16_t fragment = 0) {
        // A fragment of 0 stands for header plus payload, so a one-byte payload gives a 31-byte
        // fragment.
        make_ecb(ecb, socket, data, {fragment ? fragment : uint16_t(30 + payload.size())});
        packet(data, to, payload);
        auto e = this->ecb(ecb);
        // The immediate address is the node the packet goes to on this segment. It equals the
        // destination node here, but a packet for another network needs the router's node instead.
        e.immediate = to.node;
        m.memory().write(ecb, e);
        with_ecb(ipx::FN_SEND, ecb);
    }
    // Lets the given number of timer ticks go by, taking a tick as 55 polls of a millisecond. Due
    // packets and events are handled on the way, on the other stations too.
    void run_for(unsigned ticks) {
        for (unsigned i = 0; i < ticks * 55; ++i) ipx.relinquish();
    }
};

// Gives the full address of a socket on a station. The station must already be attached, as its
// network and node come from that.
ipx::Address address_of(Station& s, uint16_t socket) {
    ipx::Address a;
    a.network = s.ipx.network();
    a.node = s.ipx.node();
    a.set_socket(socket);
    return a;
}

class IpxTest : public ::testing::Test {
protected:
    std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>();
    ipx::Network net{clock, 0x00000010};
    Station a{clock}, b{clock};
    // The same addresses serve for sender and receiver, since each machine has its own memory.
    const FarPtr ECB{0x2000, 0x0000}, DATA{0x2000, 0x0100};
    void SetUp() override {
        net.attach(a.ipx, 0, ipx::node_of(1));
        net.attach(b.ipx, 0, ipx::node_of(2));
    }
};

TEST_F(IpxTest, EntryFromMultiplexAndOtherCallsChained) {
    x86::Regs r;
    r.set_ax(0x7A00);
    a.m.interrupt(0x2F, r);
    EXPECT_EQ(r.al(), 0xFF);
    // The answer carries the far address that programs call from then on, in ES:DI.
    EXPECT_EQ((FarPtr{r.es, r.di()}), a.ipx.entry());
    r = {};
    r.set_ax(0x7A01);
    bool chained = false;
    // a previous handler installed before this interface is asked for everything else
    x86::Machine m(clock);
    // This vector is set before the interface is built, so that it is found as the previous
    // handler and gets the calls the interface does not answer.
    m.set_vector(0x2F, FarPtr{0x3000, 0x10});
    m.bind({0x3000, 0x10}, [&](x86::Regs&) { chained = true; });
    ipx::Ipx on_top(m);
    m.interrupt(0x2F, r);
    EXPECT_TRUE(chained);
}

TEST_F(IpxTest, SocketTable) {
    // A table of two sockets makes it full after two opens. The 5 comes back in CX from the packet
    // size call.
    Station small{clock, ipx::Ipx::Config{2, ipx::MAX_PACKET, 5}};
    struct Case {
        uint16_t socket;
        uint8_t al;
    };
    // The cases share one table and depend on their order: 0x9024 takes the first place, its
    // repeat is refused without using one, socket 0 takes the second, and 0x9023 then finds no
    // room.
    const Case cases[] = {{0x9024, ipx::SOCKET_OPENED}, {0x9024, ipx::SOCKET_ALREADY_OPEN}, {0, ipx::SOCKET_OPENED},
                          {0x9023, ipx::SOCKET_TABLE_FULL}};
    uint16_t dynamic = 0;
    for (const Case& c : cases) {
        x86::Regs r;
        r.set_dx(be(c.socket));
        r = small.call(ipx::FN_OPEN_SOCKET, r);
        EXPECT_EQ(r.al(), c.al) << std::hex << c.socket;
        if (c.socket == 0) dynamic = be(r.dx());
    }
    // A number chosen by IPX lies in 0x4000 to 0x7FFF, clear of the fixed numbers used in this
    // table.
    EXPECT_GE(dynamic, 0x4000);
    EXPECT_LT(dynamic, 0x8000);
    x86::Regs r = small.call(ipx::FN_MAX_PACKET_SIZE);
    EXPECT_EQ(r.ax(), ipx::MAX_PACKET);
    EXPECT_EQ(r.cx(), 5);
}

TEST_F(IpxTest, SendGathersListenScattersAndRecordsTheSender) {
    uint16_t src = a.open(0x4444);
    b.open(0x5555);
    // Listen with three fragments: header, 4 bytes, 100 bytes.
    b.make_ecb(ECB, 0x5555, DATA, {30, 4, 100});
    b.with_ecb(ipx::FN_LISTEN, ECB);
    EXPECT_EQ(b.ecb(ECB).in_use, ipx::IN_USE_LISTENING);
    // Send with two fragments: header and 10 payload bytes.
    a.make_ecb(ECB, src, DATA, {30, 10});
    a.packet(DATA, address_of(b, 0x5555), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    auto e = a.ecb(ECB);
    e.immediate = b.ipx.node();
    a.m.memory().write(ECB, e);
    a.with_ecb(ipx::FN_SEND, ECB);
    // The call returns before the send is complete; the ECB stays in use until time passes.
    EXPECT_EQ(a.ecb(ECB).in_use, ipx::IN_USE_SENDING);
    a.run_for(1);
    EXPECT_EQ(a.ecb(ECB).in_use, 0);
    EXPECT_EQ(a.ecb(ECB).completion, 0);
    ASSERT_EQ(b.ecb(ECB).in_use, 0);
    EXPECT_EQ(b.ecb(ECB).completion, 0);
    EXPECT_EQ(b.ecb(ECB).immediate, ipx::node_of(1));
    auto h = b.m.memory().read<ipx::Header>(DATA);
    // 30 bytes of header and 10 of payload, although the listening fragments had room for 134.
    EXPECT_EQ(h.length(), 40);
    EXPECT_EQ(h.checksum_be[0], 0xFF);
    EXPECT_EQ(h.source.node, ipx::node_of(1));
    EXPECT_EQ(h.source.socket(), 0x4444);
    EXPECT_EQ(h.source.network_number(), 0x10u);
    // The payload is split where the second fragment ends: 4 bytes go there and the other 6 start
    // the third.
    EXPECT_EQ(b.m.memory().read_bytes(DATA + 30, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(b.m.memory().read_bytes(DATA + 34, 6), (std::vector<uint8_t>{5, 6, 7, 8, 9, 10}));
    // The sender's own header was completed as well.
    EXPECT_EQ(a.m.memory().read<ipx::Header>(DATA).length(), 40);
}

TEST_F(IpxTest, LongerPacketIsTruncatedWithOverflowCode) {
    a.open(0x4444);
    b.open(0x9023);
    b.make_ecb(ECB, 0x9023, DATA, {56});
    b.with_ecb(ipx::FN_LISTEN, ECB);
    std::vector<uint8_t> payload(60);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i + 1);
    a.send(ECB, 0x4444, DATA, address_of(b, 0x9023), payload);
    // A marker just behind the fragment, written before any time passes and so before the packet
    // arrives.
    b.m.memory().write8(DATA + 56, 0xEE);
    a.run_for(1);
    EXPECT_EQ(b.ecb(ECB).completion, ipx::COMPLETE_OVERFLOW);
    // The 56 bytes are the 30-byte header and 26 of payload, so the last one at offset 55 has the
    // value 26.
    EXPECT_EQ(b.m.memory().read8(DATA + 55), 26);  // the first 56 bytes arrived
    EXPECT_EQ(b.m.memory().read8(DATA + 56), 0xEE);  // nothing beyond the fragment
}

TEST_F(IpxTest, EventRoutineRunsWithInterruptsOffAtTheEcb) {
    a.open(0x4444);
    b.open(0x1111);
    int calls = 0;
    bool interrupts_in_esr = true;
    FarPtr esr{0x3000, 0};
    b.m.bind(esr, [&](x86::Regs& r) {
        ++calls;
        interrupts_in_esr = b.m.interrupts_enabled();
        EXPECT_EQ((FarPtr{r.es, r.si()}), ECB);
        EXPECT_EQ(r.al(), 0xFF);
        // The ECB is already free when the routine runs, which allows the routine to post it
        // again.
        EXPECT_EQ(b.ecb(ECB).in_use, 0);
    });
    b.make_ecb(ECB, 0x1111, DATA, {60}, esr);
    b.with_ecb(ipx::FN_LISTEN, ECB);
    a.send(ECB, 0x4444, DATA, address_of(b, 0x1111), {1});
    a.run_for(1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(interrupts_in_esr);
    EXPECT_TRUE(b.m.interrupts_enabled());
}

TEST_F(IpxTest, PollingInsideAnEventRoutineReceivesAnotherSocket) {
    a.open(0x4444);
    b.open(0x1111);
    b.open(0x2222);
    const FarPtr ECB2{0x2000, 0x0040}, DATA2{0x2000, 0x0400}, AECB{0x2000, 0x0080};
    bool got_inside = false;
    FarPtr esr{0x3000, 0};
    b.m.bind(esr, [&](x86::Regs&) {
        // A special event that waits for a reply on socket 2222h, as a worker inside an event would.
        for (int i = 0; i < 2000 && b.ecb(ECB2).in_use; ++i) b.ipx.relinquish();
        got_inside = b.ecb(ECB2).in_use == 0;
    });
    b.make_ecb(ECB2, 0x2222, DATA2, {60});
    b.with_ecb(ipx::FN_LISTEN, ECB2);
    // A timed event needs no socket and no fragments, just the routine to run.
    b.make_ecb(AECB, 0, DATA, {}, esr);
    x86::Regs r;
    // AX is the delay in ticks. The event starts after one tick and so is already polling when the
    // packet is sent at two.
    r.set_ax(1);
    r.es = AECB.seg;
    r.set_si(AECB.off);
    b.call(ipx::FN_SCHEDULE_SPECIAL_EVENT, r);
    // The packet leaves two ticks later, while the event routine polls.
    clock->schedule_in(2 * 55 * x86::Clock::MS, [&] {
        a.send(ECB, 0x4444, DATA, address_of(b, 0x2222), {7});
    });
    b.run_for(4);
    EXPECT_TRUE(got_inside);
}

TEST_F(IpxTest, SpecialEventsIntervalMarkerAndCancel) {
    FarPtr esr{0x3000, 0};
    std::vector<uint16_t> fired;
    a.m.bind(esr, [&](x86::Regs& r) {
        EXPECT_EQ(r.al(), 0xFF);
        fired.push_back(a.ipx.interval_marker());
    });
    const FarPtr E1{0x2000, 0}, E2{0x2000, 0x40};
    a.make_ecb(E1, 0, DATA, {}, esr);
    a.make_ecb(E2, 0, DATA, {}, esr);
    uint16_t start = a.call(ipx::FN_INTERVAL_MARKER).ax();
    x86::Regs r;
    r.set_ax(3);
    r.es = E1.seg;
    r.set_si(E1.off);
    a.call(ipx::FN_SCHEDULE_SPECIAL_EVENT, r);
    // ES is still set from the first call, so only the delay and the offset change.
    r.set_ax(5);
    r.set_si(E2.off);
    a.call(ipx::FN_SCHEDULE_SPECIAL_EVENT, r);
    EXPECT_EQ(a.ecb(E1).in_use, ipx::IN_USE_AES_WAITING);
    // One tick is before either event is due, so the second can still be cancelled.
    a.run_for(1);
    r.set_si(E2.off);
    EXPECT_EQ(a.call(ipx::FN_CANCEL, r).al(), 0);
    EXPECT_EQ(a.ecb(E2).completion, ipx::COMPLETE_CANCELLED);
    // Seven ticks have now passed in all, beyond both the 3 of the first event and the 5 of the
    // cancelled one.
    a.run_for(6);
    ASSERT_EQ(fired.size(), 1u);
    // The marker is 16 bits wide; the cast keeps the difference right if it wrapped in between.
    EXPECT_EQ(uint16_t(fired[0] - start), 3);
    EXPECT_EQ(a.call(ipx::FN_CANCEL, r).al(), 0xFF);  // no longer in use
    // 18.2 ticks a second.
    uint16_t before = a.ipx.interval_marker();
    clock->advance(10 * x86::Clock::SECOND);
    EXPECT_EQ(uint16_t(a.ipx.interval_marker() - before), 182);
}

TEST_F(IpxTest, CancelAndCloseEndListens) {
    b.open(0x5555);
    b.make_ecb(ECB, 0x5555, DATA, {60});
    b.with_ecb(ipx::FN_LISTEN, ECB);
    x86::Regs r;
    r.es = ECB.seg;
    r.set_si(ECB.off);
    EXPECT_EQ(b.call(ipx::FN_CANCEL, r).al(), 0);
    EXPECT_EQ(b.ecb(ECB).in_use, 0);
    EXPECT_EQ(b.ecb(ECB).completion, ipx::COMPLETE_CANCELLED);
    // The ECB can be posted again as it stands, because cancelling left its socket, fragments and
    // routine in place.
    b.with_ecb(ipx::FN_LISTEN, ECB);
    r = {};
    r.set_dx(be(0x5555));
    // Closing the socket must also end the listen pending on it, with the same code as an explicit
    // cancel.
    b.call(ipx::FN_CLOSE_SOCKET, r);
    EXPECT_EQ(b.ecb(ECB).completion, ipx::COMPLETE_CANCELLED);
    EXPECT_FALSE(b.ipx.socket_open(0x5555));
    b.with_ecb(ipx::FN_LISTEN, ECB);  // a listen on a closed socket fails at once
    EXPECT_EQ(b.ecb(ECB).completion, ipx::COMPLETE_NO_SOCKET);
}

TEST_F(IpxTest, BroadcastReachesEverySocketListenerOnTheSegment) {
    Station c{clock};
    net.attach(c.ipx, 0, ipx::node_of(3));
    // A second segment with no router to it, so a broadcast on the first must not be heard there.
    unsigned other = net.add_segment(0x20);
    Station far_away{clock};
    net.attach(far_away.ipx, other, ipx::node_of(9));
    for (Station* s : {&a, &b, &c, &far_away}) {
        s->open(0x9023);
        s->make_ecb(ECB, 0x9023, DATA, {60});
        s->with_ecb(ipx::FN_LISTEN, ECB);
    }
    // The sender uses a socket of its own. Its 0x9023 is only listening, which shows whether a
    // broadcast also comes back to the sending machine.
    uint16_t src = a.open(0);
    const FarPtr SECB{0x2000, 0x40}, SDATA{0x2000, 0x400};
    a.make_ecb(SECB, src, SDATA, {40});
    // The network number stays zero, which stands for the local segment.
    ipx::Address bcast;
    bcast.node = ipx::BROADCAST_NODE;
    bcast.set_socket(0x9023);
    a.packet(SDATA, bcast, std::vector<uint8_t>(10, 0x42));
    auto e = a.ecb(SECB);
    e.immediate = ipx::BROADCAST_NODE;
    a.m.memory().write(SECB, e);
    a.with_ecb(ipx::FN_SEND, SECB);
    a.run_for(1);
    EXPECT_EQ(b.ecb(ECB).in_use, 0);
    EXPECT_EQ(c.ecb(ECB).in_use, 0);
    EXPECT_EQ(a.ecb(ECB).in_use, 0);  // the sender's own other socket hears it too
    EXPECT_EQ(far_away.ecb(ECB).in_use, ipx::IN_USE_LISTENING);
}

TEST_F(IpxTest, RouterAndLocalTarget) {
    unsigned other = net.add_segment(0x20);
    // The router has a node on either side: 0xA0 on the first segment and 0xB0 on the second.
    net.add_router(0, other, ipx::node_of(0xA0), ipx::node_of(0xB0));
    Station far_away{clock};
    net.attach(far_away.ipx, other, ipx::node_of(9));
    struct Case {
        uint32_t network;
        uint8_t node;
        uint8_t al;
        ipx::Node immediate;
    };
    // A station on its own network, given by number or as 0, is addressed directly. Network 0x20
    // is reached through the router's near node, and nothing leads to 0x30.
    const Case cases[] = {{0x10, 2, 0, ipx::node_of(2)},
                          {0, 2, 0, ipx::node_of(2)},
                          {0x20, 9, 0, ipx::node_of(0xA0)},
                          {0x30, 9, ipx::COMPLETE_NO_PATH, {}}};
    for (const Case& c : cases) {
        ipx::Address d;
        d.set_network_number(c.network);
        d.node = ipx::node_of(c.node);
        a.m.memory().write(DATA, d);
        // Clearing the reply area makes a leftover from the previous case visible: when no path
        // exists the node must still be zero. The request takes 12 bytes, so the reply goes right
        // behind it.
        a.m.memory().write(DATA + 12, ipx::Node{});
        x86::Regs r;
        r.es = DATA.seg;
        r.set_si(DATA.off);
        r.set_di(uint16_t(DATA.off + 12));
        EXPECT_EQ(a.call(ipx::FN_GET_LOCAL_TARGET, r).al(), c.al) << c.network;
        EXPECT_EQ(a.m.memory().read<ipx::Node>(DATA + 12), c.immediate);
    }
    // A packet through the router arrives with the router's node as the immediate address.
    far_away.open(0x5555);
    far_away.make_ecb(ECB, 0x5555, DATA, {60});
    far_away.with_ecb(ipx::FN_LISTEN, ECB);
    a.open(0x4444);
    const FarPtr SECB{0x2000, 0x40}, SDATA{0x2000, 0x400};
    a.make_ecb(SECB, 0x4444, SDATA, {31});
    // The header names the final station while the ECB names the router, and the router works from
    // the header.
    a.packet(SDATA, address_of(far_away, 0x5555), {1});
    auto e = a.ecb(SECB);
    e.immediate = ipx::node_of(0xA0);
    a.m.memory().write(SECB, e);
    a.with_ecb(ipx::FN_SEND, SECB);
    a.run_for(1);
    ASSERT_EQ(far_away.ecb(ECB).in_use, 0);
    EXPECT_EQ(far_away.ecb(ECB).immediate, ipx::node_of(0xB0));
    // Routing changes the immediate address but not the source in the header, which still names
    // the sender's network.
    EXPECT_EQ(far_away.m.memory().read<ipx::Header>(DATA).source.network_number(), 0x10u);
}

TEST_F(IpxTest, FaultsDropDelayAndDuplicate) {
    a.open(0x4444);
    b.open(0x5555);
    struct Case {
        ipx::Network::Fate fate;
        unsigned ticks;
        int arrivals;
    };
    // The three fates are a dropped packet, two copies, and a delay of three ticks. The last is
    // checked after two ticks, when the packet must still be on its way.
    const Case cases[] = {{{true, 1, 0}, 2, 0}, {{false, 2, 0}, 2, 2}, {{false, 1, 3 * 55 * x86::Clock::MS}, 2, 0}};
    for (const Case& c : cases) {
        net.faults = [&](const ipx::Header&, std::span<const uint8_t>) { return c.fate; };
        int arrivals = 0;
        FarPtr esr{0x3000, 0};
        b.m.bind(esr, [&](x86::Regs&) {
            ++arrivals;
            // Listening again at once is what lets a second copy be counted; with the ECB left
            // idle it would find no listener.
            b.with_ecb(ipx::FN_LISTEN, ECB);
        });
        b.make_ecb(ECB, 0x5555, DATA, {60}, esr);
        b.with_ecb(ipx::FN_LISTEN, ECB);
        const FarPtr SECB{0x2000, 0x40}, SDATA{0x2000, 0x400};
        a.send(SECB, 0x4444, SDATA, address_of(b, 0x5555), {1});
        a.run_for(c.ticks);
        EXPECT_EQ(arrivals, c.arrivals);
        // Lets the delayed packet arrive while this case's counter still exists. The cancel below
        // then ends the listen that the routine posted again, so the next case can rebuild the
        // ECB.
        a.run_for(4);
        x86::Regs r;
        r.es = ECB.seg;
        r.set_si(ECB.off);
        b.call(ipx::FN_CANCEL, r);
    }
}

// The UDP tunnel: a hub in a thread of this process, two machines registered with it.
TEST_F(IpxTest, AMachineThatGoesTakesItsStationAndThePacketsOnTheirWayToIt) {
    auto c = std::make_unique<Station>(clock);
    net.attach(c->ipx, 0, ipx::node_of(3));
    c->open(0x5555);
    c->make_ecb(ECB, 0x5555, DATA, {30, 100});
    c->with_ecb(ipx::FN_LISTEN, ECB);
    // Taken while the station exists, since its node cannot be asked for after it has gone.
    ipx::Address to_c = address_of(*c, 0x5555);
    uint16_t src = a.open(0x4444);
    a.send(ECB, src, DATA, to_c, {1, 2, 3});
    c.reset();  // before the packet arrives
    a.run_for(1);
    // The sender is told nothing of the loss: completion means the packet was sent, not that it
    // was received.
    EXPECT_EQ(a.ecb(ECB).completion, ipx::COMPLETE_OK);
    // Later packets to its node, and broadcasts, find nobody there.
    b.open(0x5555);
    b.make_ecb(ECB, 0x5555, DATA, {30, 100});
    b.with_ecb(ipx::FN_LISTEN, ECB);
    ipx::Address all = to_c;
    all.node = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    a.send(ECB, src, DATA, to_c, {4});
    a.send(ECB, src, DATA, all, {5});
    a.run_for(1);
    EXPECT_EQ(b.ecb(ECB).in_use, 0);
    // The 5 shows that the broadcast filled this listen, and that the packet for the departed node
    // did not.
    EXPECT_EQ(b.m.memory().read_bytes(DATA + 30, 1), (std::vector<uint8_t>{5}));
}

TEST(IpxNetwork, AMachineOutlivingItsNetworkSendsNothing) {
    auto clock = std::make_shared<x86::Clock>();
    Station s{clock};
    auto net = std::make_unique<ipx::Network>(clock);
    net->attach(s.ipx, 0, ipx::node_of(1));
    uint16_t src = s.open(0x4444);
    ipx::Address to;
    to.node = ipx::node_of(2);
    to.set_socket(0x5555);
    // The station was attached and its socket stays open, so the send fails for want of a network
    // alone. It gets the code that a closed socket gives.
    net.reset();
    const FarPtr ECB{0x2000, 0x0000}, DATA{0x2000, 0x0100};
    s.send(ECB, src, DATA, to, {1});
    s.run_for(1);
    EXPECT_EQ(s.ecb(ECB).in_use, 0);
    EXPECT_EQ(s.ecb(ECB).completion, ipx::COMPLETE_NO_SOCKET);
}

TEST(IpxUdp, RegistersAndRelaysUnicastAndBroadcast) {
    // Port 0 lets the system pick a free one, which hub.port() then reports.
    ipx::Hub hub(0);
    std::atomic<bool> stop{false};
    // The hub must be served before the links are made, as each link registers in its constructor
    // and fails without an answer. Waits of 20 ms let the thread notice the stop flag soon.
    std::thread serving([&] {
        while (!stop) hub.serve(20);
    });
    auto clock = std::make_shared<x86::Clock>();
    Station a{clock}, b{clock};
    ipx::UdpLink la(a.ipx, hub.port()), lb(b.ipx, hub.port());
    // The node is made from the machine's UDP address, so on loopback it begins with 127. The port
    // makes two machines on the same host differ.
    EXPECT_EQ(a.ipx.node()[0], 127);
    EXPECT_EQ(a.ipx.network(), ipx::NetworkNumber{});
    EXPECT_NE(a.ipx.node(), b.ipx.node());
    const FarPtr ECB{0x2000, 0}, DATA{0x2000, 0x100}, SECB{0x2000, 0x40}, SDATA{0x2000, 0x400};
    b.open(0x5555);
    a.open(0x4444);
    for (bool broadcast : {false, true}) {
        b.make_ecb(ECB, 0x5555, DATA, {60});
        b.with_ecb(ipx::FN_LISTEN, ECB);
        // No immediate address is set: the hub relays by the destination in the header.
        a.make_ecb(SECB, 0x4444, SDATA, {33});
        ipx::Address to = address_of(b, 0x5555);
        if (broadcast) to.node = ipx::BROADCAST_NODE;
        a.packet(SDATA, to, {1, 2, broadcast});
        a.with_ecb(ipx::FN_SEND, SECB);
        // Real sockets and a thread are involved, so arrival can only be polled for. The limit
        // keeps a lost packet from hanging the test.
        for (int i = 0; i < 2000 && b.ecb(ECB).in_use; ++i) {
            a.ipx.relinquish();
            b.ipx.relinquish();
        }
        ASSERT_EQ(b.ecb(ECB).in_use, 0) << broadcast;
        // The listener sees the sending machine here and not the hub that relayed the packet.
        EXPECT_EQ(b.ecb(ECB).immediate, a.ipx.node());
        // The third payload byte tells the two rounds apart, so a packet left from the first
        // cannot pass for the broadcast.
        EXPECT_EQ(b.m.memory().read8(DATA + 32), broadcast);
    }
    stop = true;
    // The thread has to end before the hub is looked at here and destroyed.
    serving.join();
    EXPECT_EQ(hub.machines(), 2u);
}

// Two machines registered on a hub, which the test then serves itself.
class IpxUdpPair : public ::testing::Test {
protected:
    ipx::Hub hub{0};
    std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>();
    Station a{clock}, b{clock};
    std::unique_ptr<ipx::UdpLink> la, lb;
    void SetUp() override {
        // The thread serves the hub just long enough for both links to register. It is joined
        // before any test body runs, so the test is then the hub's sole user.
        std::atomic<bool> stop{false};
        std::thread registering([&] {
            while (!stop) hub.serve(20);
        });
        la = std::make_unique<ipx::UdpLink>(a.ipx, hub.port());
        lb = std::make_unique<ipx::UdpLink>(b.ipx, hub.port());
        stop = true;
        registering.join();
    }
};

TEST_F(IpxUdpPair, ABurstIsRelayedAndHandedOverWhole) {
    a.open(0x4444);
    b.open(0x5555);
    // More packets than one receive call takes, all queued before anyone reads them.
    constexpr uint16_t BURST = 20;
    // Slots are 0x40 bytes apart, enough for an ECB with one fragment (0x2A bytes) and for a
    // 60-byte buffer.
    auto at = [](uint16_t seg, uint16_t i) { return FarPtr{seg, uint16_t(i * 0x40)}; };
    for (uint16_t i = 0; i < BURST; ++i) {
        b.make_ecb(at(0x2000, i), 0x5555, at(0x3000, i), {60});
        b.with_ecb(ipx::FN_LISTEN, at(0x2000, i));
        a.send(at(0x4000, i), 0x4444, at(0x5000, i), address_of(b, 0x5555), {uint8_t(i)});
    }
    // Gives the datagrams time to reach the hub's socket, since serve(0) does not wait for any.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(hub.serve(0), BURST);
    EXPECT_EQ(hub.relayed(), BURST);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A single poll must hand over the whole burst.
    b.ipx.relinquish();
    for (uint16_t i = 0; i < BURST; ++i) {
        EXPECT_EQ(b.ecb(at(0x2000, i)).in_use, 0) << i;
        // Packet i lands in the i-th listen, so this checks the order as well as the count.
        EXPECT_EQ(b.m.memory().read8(at(0x3000, i) + 30), i);
    }
}

// A machine that is only a UDP socket on loopback, for what a well-behaved link never sends.
struct RawMachine {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dest{}, self{};
    explicit RawMachine(uint16_t dest_port) {
        // The own port is left at zero for the system to choose, and getsockname then writes the
        // real one into self. That lets a test work out this machine's node from self.
        dest.sin_family = self.sin_family = AF_INET;
        dest.sin_port = htons(dest_port);
        dest.sin_addr.s_addr = self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof self;
        ::bind(fd, reinterpret_cast<const sockaddr*>(&self), len);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    }
    ~RawMachine() { ::close(fd); }
    void send(const std::vector<uint8_t>& datagram) {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    }
    // `size` bytes under a header to `to` that claims `length`.
    static std::vector<uint8_t> packet(const ipx::Node& to, size_t size, uint16_t length,
                                       uint16_t socket = ipx::REGISTRATION_SOCKET) {
        // The claimed length and the real size are separate so that a test can make them disagree.
        // The size must be at least a header, because a whole header is copied in.
        ipx::Header h{};
        h.set_length(length);
        h.destination.node = to;
        h.destination.set_socket(socket);
        std::vector<uint8_t> out(size);
        std::memcpy(out.data(), &h, ipx::HEADER_SIZE);
        return out;
    }
};

TEST(IpxUdp, TheHubWaitsAsLongAsEachServeAsks) {
    ipx::Hub hub(0);
    EXPECT_EQ(hub.serve(0), 0u);   // only looks
    EXPECT_EQ(hub.serve(20), 0u);  // gives up
    // Waiting until a datagram comes, after a bounded wait: the bound does not stay behind.
    std::thread sender([port = hub.port()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A single byte, too short to hold a header, is still enough to end the wait.
        RawMachine(port).send({'x'});
    });
    // A negative time waits without limit. The result counts datagrams taken in, whether or not
    // they could be relayed.
    EXPECT_EQ(hub.serve(-1), 1u);
    sender.join();
    EXPECT_EQ(hub.relayed(), 0u);  // from a machine that never registered
}

TEST(IpxUdp, ADatagramLargerThanTheHubReadsIsDroppedNotCut) {
    ipx::Hub hub(0);
    RawMachine from(hub.port()), to(hub.port());
    // A bare header to the zero node on the registration socket registers its sender. Both must be
    // known to the hub, or the big packet would be refused for that reason instead of its size.
    from.send(RawMachine::packet(ipx::Node{}, ipx::HEADER_SIZE, ipx::HEADER_SIZE));
    to.send(RawMachine::packet(ipx::Node{}, ipx::HEADER_SIZE, ipx::HEADER_SIZE));
    while (hub.machines() < 2) hub.serve(1000);
    // Its header claims what a cut copy would hold.
    from.send(RawMachine::packet(ipx::node_of(to.self), 3000, 2048));
    // The datagram is taken off the socket and counted, but not passed on.
    EXPECT_EQ(hub.serve(1000), 1u);
    EXPECT_EQ(hub.relayed(), 0u);
}

TEST_F(IpxUdpPair, OnlyTheHubIsHeard) {
    b.open(0x5555);
    const FarPtr ECB{0x2000, 0}, DATA{0x2000, 0x100};
    b.make_ecb(ECB, 0x5555, DATA, {60});
    b.with_ecb(ipx::FN_LISTEN, ECB);
    // A well-formed packet for the machine, sent straight to its node's UDP port rather than through the hub.
    RawMachine stranger(0);
    // Bytes 4 and 5 of a node hold its UDP port, already in network order, so they are copied
    // without conversion.
    std::memcpy(&stranger.dest.sin_port, b.ipx.node().data() + 4, 2);
    // Length, node and socket are right, which leaves the sending address as the only ground for
    // refusal.
    stranger.send(RawMachine::packet(b.ipx.node(), ipx::HEADER_SIZE + 1, ipx::HEADER_SIZE + 1, 0x5555));
    // Gives the datagram time to arrive, so that the listen staying open is not merely a matter of
    // polling too soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.ipx.relinquish();
    EXPECT_NE(b.ecb(ECB).in_use, 0);
}

TEST(IpxUdp, NoHubIsReported) {
    auto clock = std::make_shared<x86::Clock>();
    Station a{clock};
    // The hub holds the port but never calls serve, so the registration gets no answer and the
    // constructor has to give up with an exception.
    ipx::Hub probe(0);  // take a free port, then leave it unserved
    EXPECT_THROW(ipx::UdpLink(a.ipx, probe.port()), std::runtime_error);
}

} // namespace
