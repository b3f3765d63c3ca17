#include "station.h"

namespace servertest {
namespace {

const PasswordValue BOB_PW = {5, 6, 7, 8};
constexpr uint8_t QUERY = 0x93, CONNECTED = 0x94, NOT_CONNECTED = 0x95;

// The client's message socket, opened on the request peer's own machine, where watchdog queries arrive.
struct MessageSocket {
    Peer& peer;
    x86::CodeSegment code;
    std::vector<std::vector<uint8_t>> queries;
    std::optional<uint8_t> reply;  // nothing: silent
    static constexpr uint16_t SEG = 0x4000;

    explicit MessageSocket(Peer& p) : peer(p), code(p.m, 0x5000) {
        x86::Regs r;
        r.set_bx(ipx::FN_OPEN_SOCKET);
        r.set_al(0xFF);
        r.set_dx(0x2490);
        peer.m.call(peer.ipx.entry(), r);
        FarPtr esr = code.add([this](x86::Regs&) { received(); });
        ipx::Ecb e{};
        e.esr = esr.to_dword();
        e.set_socket(SOCKET_CLIENT_MESSAGE);
        e.fragment_count = 1;
        peer.m.memory().write(FarPtr{SEG, 0}, e);
        peer.m.memory().write(FarPtr{SEG, 0x24}, ipx::Fragment{FarPtr{SEG, 0x100}.to_dword(), 90});
        listen();
    }
    void listen() {
        x86::Regs r;
        r.set_bx(ipx::FN_LISTEN);
        r.es = SEG;
        r.set_si(0);
        peer.m.call(peer.ipx.entry(), r);
    }
    void received() {
        ipx::Header h = peer.m.memory().read<ipx::Header>(FarPtr{SEG, 0x100});
        queries.push_back(peer.m.memory().read_bytes(FarPtr{SEG, 0x100 + 30}, h.length() - 30u));
        listen();
        if (reply && queries.back()[0] == QUERY) answer(*reply, h.source, uint16_t(queries.back()[1] | queries.back()[2] << 8));
    }
    // Sends a 3-byte watchdog message from the message socket (or another socket of the machine).
    void answer(uint8_t type, const ipx::Address& to, uint16_t id, uint16_t from_socket = SOCKET_CLIENT_MESSAGE) {
        ipx::Ecb e{};
        e.set_socket(from_socket);
        e.fragment_count = 1;
        peer.m.memory().write(FarPtr{SEG, 0x800}, to);
        x86::Regs t;
        t.set_bx(ipx::FN_GET_LOCAL_TARGET);
        t.es = SEG;
        t.set_si(0x800);
        t.set_di(0x820);
        peer.m.call(peer.ipx.entry(), t);
        auto immediate = peer.m.memory().read_bytes(FarPtr{SEG, 0x820}, 6);
        std::memcpy(e.immediate.data(), immediate.data(), 6);
        peer.m.memory().write(FarPtr{SEG, 0x600}, e);
        peer.m.memory().write(FarPtr{SEG, 0x624}, ipx::Fragment{FarPtr{SEG, 0x700}.to_dword(), 33});
        ipx::Header h{};
        h.destination = to;
        peer.m.memory().write(FarPtr{SEG, 0x700}, h);
        peer.m.memory().write_bytes(FarPtr{SEG, 0x700 + 30}, std::vector<uint8_t>{type, uint8_t(id), uint8_t(id >> 8)});
        x86::Regs r;
        r.set_bx(ipx::FN_SEND);
        r.es = SEG;
        r.set_si(0x600);
        peer.m.call(peer.ipx.entry(), r);
    }
};

struct Watchdog : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<Peer> bob;
    std::unique_ptr<MessageSocket> messages;
    void SetUp() override {
        rig.start();
        bob = rig.peer(2);
        messages = std::make_unique<MessageSocket>(*bob);
        ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    }
    bool attached() { return rig.server->connection_at(bob->connection).flags & CONN_IN_USE; }
    // Lets virtual minutes pass; returns the minute (from now) in which the connection went, or 0.
    unsigned run_minutes(unsigned minutes) {
        for (unsigned m = 1; m <= minutes; ++m) {
            for (unsigned i = 0; i < 600; ++i) rig.clock->advance_ms(100);
            if (!attached()) return m;
        }
        return 0;
    }
};

TEST_F(Watchdog, ASilentClientIsProbedSixTimesAndDroppedOnTheTenthPass) {
    unsigned gone = run_minutes(12);
    // A pass comes about every 59.4 s (1080 counted ticks, and the 540th tick of each period is not counted).
    EXPECT_GE(gone, 10u);
    EXPECT_LE(gone, 11u);
    EXPECT_EQ(messages->queries.size(), 6u);
    for (const auto& q : messages->queries) EXPECT_EQ(q, (std::vector<uint8_t>{QUERY, uint8_t(bob->connection), uint8_t(bob->connection >> 8)}));
    EXPECT_EQ(rig.server->statistics().watchdog_probes, 6);
    EXPECT_EQ(rig.server->statistics().watchdog_drops, 1);
    EXPECT_EQ(rig.server->statistics().active_connections, 0);
    auto r = bob->call(REQ_DISK_SPACE, word_then(0x0101, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.result, RESULT_UNKNOWN_CONNECTION);
}

TEST_F(Watchdog, TheClientsAnswerDecides) {
    struct Case {
        const char* what;
        uint8_t reply;
        unsigned minutes;
        bool kept;
        size_t queries;
    };
    // A connected answer clears the counts, so the next query comes four passes later; a client that is not
    // connected is dropped on the pass after its answer.
    for (const Case& c : {Case{"still connected", CONNECTED, 15, true, 3}, Case{"not connected", NOT_CONNECTED, 6, false, 1}}) {
        ServerRig r;
        r.start();
        auto p = r.peer(2);
        MessageSocket ms(*p);
        ms.reply = c.reply;
        ASSERT_EQ(p->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
        for (unsigned i = 0; i < c.minutes * 600; ++i) r.clock->advance_ms(100);
        EXPECT_EQ(bool(r.server->connection_at(p->connection).flags & CONN_IN_USE), c.kept) << c.what;
        EXPECT_EQ(ms.queries.size(), c.queries) << c.what;
    }
}

TEST_F(Watchdog, RequestsKeepAConnectionFromBeingProbed) {
    for (unsigned m = 0; m < 8; ++m) {
        for (unsigned i = 0; i < 300; ++i) rig.clock->advance_ms(100);
        auto r = bob->call(REQ_DISK_SPACE, word_then(0x0101, {}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.result, RESULT_OK);
    }
    EXPECT_TRUE(messages->queries.empty());
}

TEST_F(Watchdog, ANotConnectedAnswerCountsOnlyFromTheClientsOwnMessageSocket) {
    // Wait for the first query, to learn the server's watchdog socket.
    ipx::Address from{};
    messages->reply.reset();
    for (unsigned i = 0; i < 5 * 600 && messages->queries.empty(); ++i) rig.clock->advance_ms(100);
    ASSERT_EQ(messages->queries.size(), 1u);
    ipx::Header h = bob->m.memory().read<ipx::Header>(FarPtr{MessageSocket::SEG, 0x100});
    from = h.source;
    EXPECT_NE(from.socket(), rig.server->request_socket());
    EXPECT_EQ(h.destination.socket(), SOCKET_CLIENT_MESSAGE);
    // A forged answer from another machine, and one from the client's request socket, change nothing.
    Station other(rig.clock, rig.net, 9);
    other.send(from, {NOT_CONNECTED, uint8_t(bob->connection), uint8_t(bob->connection >> 8)});
    messages->answer(NOT_CONNECTED, from, bob->connection, bob->socket);
    rig.clock->advance_ms(10);
    EXPECT_EQ(rig.server->connection_at(bob->connection).watchdog, 1);
    // The real answer from the message socket drops the connection on the next pass.
    messages->answer(NOT_CONNECTED, from, bob->connection);
    rig.clock->advance_ms(10);
    EXPECT_EQ(rig.server->connection_at(bob->connection).watchdog, 10);
    EXPECT_EQ(run_minutes(2), 1u);
    // A connected answer with an id that names no connection is ignored without harm.
    messages->answer(CONNECTED, from, 0x1234);
    rig.clock->advance_ms(10);
}

} // namespace
} // namespace servertest
