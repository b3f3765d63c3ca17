#include "fixture.h"

namespace servertest {
namespace {

const PasswordValue ADMIN_PW = {1, 2, 3, 4}, BOB_PW = {5, 6, 7, 8};

struct Attached : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<Peer> bob;
    void SetUp() override {
        rig.start();
        bob = rig.peer(2);
        ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    }
    uint16_t proof_for(Peer& p, const std::string& user, PasswordValue pw, uint16_t number, const std::string& server = "TESTSRV") {
        uint16_t seed = attach_seed(number, p.ipx.node(), p.socket, pw);
        return login_proof(seed, name16(user), name16(server));
    }
};

TEST_F(Attached, AttachReplyCarriesTheIdSizesSeedAndUserNumber) {
    const Reply& r = bob->last;
    EXPECT_EQ(r.packet_type, PACKET_TYPE_REPLY);
    EXPECT_EQ(r.header.code, REPLY_CODE);
    ASSERT_EQ(r.body.size(), 9u);
    AttachReply a;
    std::memcpy(&a, r.body.data(), 9);
    EXPECT_EQ(a.flag, ATTACH_TYPE_ATTACH);
    // Same network: the configured receive size, lowered to the offer (1000 here is above it).
    EXPECT_EQ(uint16_t(a.max_request), 512);
    EXPECT_EQ(uint16_t(a.max_reply), 512);
    EXPECT_EQ(uint16_t(a.seed), attach_seed(2, bob->ipx.node(), bob->socket, BOB_PW));
    EXPECT_EQ(uint16_t(a.user_number), 2);
    // The connection id is the record's offset in the data segment: the first record.
    EXPECT_EQ(r.header.connection_id, rig.server->layout().connections);
    ServerConnection c = rig.server->connection_at(r.header.connection_id);
    EXPECT_EQ(c.flags & CONN_IN_USE, CONN_IN_USE);
    EXPECT_EQ(uint16_t(c.user_number), 2);
    EXPECT_EQ(c.next_sequence, 1);
    EXPECT_EQ(rig.server->statistics().active_connections, 1);
}

TEST_F(Attached, AttachTypesAndRefusals) {
    struct Case {
        const char* what;
        uint8_t type;
        std::string user;
        PasswordValue pw;
        int number;        // -1: the user's own
        bool good_proof;
        uint16_t result;
        size_t body;
    };
    const Case cases[] = {
        {"login", ATTACH_TYPE_LOGIN, "ADMIN", ADMIN_PW, 1, true, RESULT_OK, 5},
        {"login with a wrong proof", ATTACH_TYPE_LOGIN, "ADMIN", ADMIN_PW, 1, false, RESULT_BAD_PASSWORD, 0},
        {"login with a wrong user number", ATTACH_TYPE_LOGIN, "ADMIN", ADMIN_PW, 2, true, RESULT_BAD_PASSWORD, 0},
        {"wrong password value", ATTACH_TYPE_ATTACH, "ADMIN", {1, 2, 3, 5}, 1, false, RESULT_BAD_PASSWORD, 0},
        {"unknown user", ATTACH_TYPE_ATTACH, "NOBODY", ADMIN_PW, 1, false, RESULT_BAD_PASSWORD, 0},
        {"name compared exactly", ATTACH_TYPE_ATTACH, "admin", ADMIN_PW, 1, false, RESULT_BAD_PASSWORD, 0},
        {"control", ATTACH_TYPE_CONTROL, "", {}, 0, false, RESULT_OK, 5},
        {"type 5", 5, "ADMIN", ADMIN_PW, 1, false, RESULT_NOT_SUPPORTED, 0},
    };
    uint8_t node = 10;
    for (const Case& c : cases) {
        auto p = rig.peer(node++);
        uint16_t proof = c.good_proof ? proof_for(*p, c.user, c.pw, uint16_t(c.number)) : 0x1111;
        EXPECT_EQ(p->attach(c.type, c.user, c.pw, uint16_t(c.number), proof), c.result) << c.what;
        EXPECT_EQ(p->last.body.size(), c.body) << c.what;
        if (c.result == RESULT_OK && !p->last.body.empty()) {
            EXPECT_EQ(p->last.body[0], c.type) << c.what;
        }
    }
    // Failed attaches leave no record in use: bob and the two that succeeded.
    EXPECT_EQ(rig.server->statistics().active_connections, 3);
}

TEST_F(Attached, TableFullAndSizesAcrossARouter) {
    for (uint8_t n = 20; n < 23; ++n) EXPECT_EQ(rig.peer(n)->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    EXPECT_EQ(rig.peer(30)->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_NO_CONNECTION_SLOT);
    // A client on another network gets 512 bytes at most, and never more than it offered.
    ServerRig big;
    big.files.config.receive_size = 520;
    big.files.config.io_size = 1040;
    big.start();
    auto remote = std::make_unique<Peer>(big.clock, big.net, 3, big.net.add_segment(9));
    big.net.add_router(0, 1, ipx::node_of(0x70), ipx::node_of(0x71));
    remote->server = big.address();
    ASSERT_EQ(remote->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    EXPECT_EQ(word_at(remote->last.body, 1), 512);
    auto local = big.peer(4);
    ASSERT_EQ(local->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW, 0, 0, 300), RESULT_OK);
    EXPECT_EQ(word_at(local->last.body, 1), 300);
    EXPECT_EQ(word_at(local->last.body, 3), 300);
}

TEST_F(Attached, ReconnectKeepsTheRecordAndANewAttachResetsIt) {
    uint16_t id = bob->connection;
    // Something open under the connection: a created file.
    auto r = bob->call(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, "\\KEEP.TXT")));
    ASSERT_EQ(r->header.result, RESULT_OK);
    uint16_t handle = word_at(r->body, 0);
    bob->connection = NO_CONNECTION;
    EXPECT_EQ(bob->attach(ATTACH_TYPE_RECONNECT, "BOB", BOB_PW, 2, proof_for(*bob, "BOB", BOB_PW, 2)), RESULT_OK);
    EXPECT_EQ(bob->last.header.connection_id, id);
    EXPECT_EQ(bob->last.body[0], 0);
    EXPECT_EQ(bob->connection, id);
    EXPECT_EQ(bob->call(REQ_SEEK_FROM_END, word_then(handle, {}))->header.result, RESULT_OK);
    // A failed reconnect leaves the record alone.
    EXPECT_EQ(bob->attach(ATTACH_TYPE_RECONNECT, "BOB", BOB_PW, 2, 0x1234), RESULT_BAD_PASSWORD);
    EXPECT_EQ(bob->call(REQ_SEEK_FROM_END, word_then(handle, {}))->header.result, RESULT_OK);
    // A new attach from the same node resets the record and reuses it: the handle is gone.
    EXPECT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    EXPECT_EQ(bob->connection, id);
    EXPECT_EQ(bob->call(REQ_SEEK_FROM_END, word_then(handle, {}))->header.result, RESULT_DOS_ERROR | 0x06);
    // A reconnect from a node without a record makes a new one and answers 1.
    auto carol = rig.peer(9);
    EXPECT_EQ(carol->attach(ATTACH_TYPE_RECONNECT, "CAROL", {9, 9, 9, 9}, 3, proof_for(*carol, "CAROL", {9, 9, 9, 9}, 3)), RESULT_OK);
    EXPECT_EQ(carol->last.body[0], 1);
}

TEST_F(Attached, AFailedAttachNeverTouchesTheNodesRecord) {
    uint16_t id = bob->connection;
    auto r = bob->call(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, "\\KEEP.TXT")));
    uint16_t handle = word_at(r->body, 0);
    // A wrong password and a control attach from the same node.
    EXPECT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", {0, 0, 0, 0}), RESULT_BAD_PASSWORD);
    bob->connection = id;
    bob->sequence = rig.server->connection_at(id).next_sequence;
    EXPECT_EQ(bob->call(REQ_SEEK_FROM_END, word_then(handle, {}))->header.result, RESULT_OK);
    EXPECT_EQ(bob->attach(ATTACH_TYPE_CONTROL, "", {}), RESULT_OK);
    EXPECT_NE(bob->connection, id);
    bob->connection = id;
    bob->sequence = rig.server->connection_at(id).next_sequence;
    EXPECT_EQ(bob->call(REQ_SEEK_FROM_END, word_then(handle, {}))->header.result, RESULT_OK);
}

TEST_F(Attached, SequenceRule) {
    // A cached reply (create) is sent again without running the handler.
    auto first = bob->call(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, "\\ONCE.TXT")));
    ASSERT_EQ(first->header.result, RESULT_OK);
    unsigned handles = rig.server->statistics().open_handles;
    bob->send(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, "\\ONCE.TXT")), uint8_t(bob->sequence - 1), bob->connection, bob->psp);
    auto again = bob->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(again->header.sequence, first->header.sequence);
    EXPECT_EQ(rig.server->statistics().open_handles, handles);
    EXPECT_EQ(rig.server->statistics().duplicates, 1);
    // An uncached reply (disk space) is run again.
    auto space = bob->call(REQ_DISK_SPACE, word_then(0x0101, {}));
    ASSERT_EQ(space->header.result, RESULT_OK);
    bob->send(REQ_MKDIR, path_body(0x0101, "\\RERUN"), uint8_t(bob->sequence - 1), bob->connection, bob->psp);
    auto rerun = bob->wait();
    ASSERT_TRUE(rerun);
    EXPECT_TRUE(rig.drive.exists("SHARE/RERUN"));  // the retransmission ran as what it carried now
    // Two or more behind, or ahead: no answer at all.
    for (int delta : {-2, -5, 1, 100}) {
        bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), uint8_t(bob->sequence + delta), bob->connection, bob->psp);
        EXPECT_FALSE(bob->wait(50)) << delta;
    }
    // REQ_ATTACH is answered whatever its sequence; the next request carries it plus one.
    bob->sequence = 0xFF;
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    EXPECT_EQ(bob->sequence, 0x00);
    EXPECT_EQ(bob->call(REQ_DISK_SPACE, word_then(0x0101, {}))->header.result, RESULT_OK);
}

TEST_F(Attached, KeptRepliesAreResentEvenWhileRequestsAreHeld) {
    auto first = bob->call(REQ_MKDIR, path_body(0x0101, "\\KEPT"));
    ASSERT_EQ(first->header.result, RESULT_OK);
    x86::Regs r;
    r.set_ax(0x8001);
    rig.pc->machine.interrupt(0x2A, r);
    bob->send(REQ_MKDIR, path_body(0x0101, "\\KEPT"), uint8_t(bob->sequence - 1), bob->connection, bob->psp);
    auto again = bob->wait(20);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header.result, RESULT_OK);  // the kept result, not "already exists"
    r.set_ax(0x8101);
    rig.pc->machine.interrupt(0x2A, r);
}

TEST_F(Attached, AStuckPendingFlagIsClearedByTheTimer) {
    // The flag is left set although nothing of the connection is queued; the buffer that carried its last
    // request listens again with that packet still in it.
    uint16_t id = bob->connection;
    x86::Memory& mem = rig.pc->machine.memory();
    mem.write8({rig.server->data_segment(), uint16_t(id + 24)}, 1);
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    auto busy = bob->wait();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->header.result, RESULT_SERVER_BUSY);
    rig.clock->advance(181 * 55 * x86::Clock::MS);
    EXPECT_EQ(rig.server->connection_at(id).pending, 0);
    EXPECT_GE(rig.server->statistics().stalled_cleared, 1);
    EXPECT_EQ(bob->call(REQ_DISK_SPACE, word_then(0x0101, {}))->header.result, RESULT_OK);
}

TEST_F(Attached, UnknownConnections) {
    const Server::Layout& l = rig.server->layout();
    auto other = rig.peer(5);
    struct Case {
        const char* what;
        Peer* from;
        uint16_t id;
    };
    const Case cases[] = {
        {"not in use", bob.get(), uint16_t(l.connections + 80)},
        {"inside a record", bob.get(), uint16_t(l.connections + 46)},
        {"before the table", bob.get(), uint16_t(l.connections - 80)},
        {"the spare", bob.get(), l.spare},
        {"another node", other.get(), bob->connection},
        {"no connection yet, not an attach", bob.get(), NO_CONNECTION},
    };
    for (const Case& c : cases) {
        c.from->send(REQ_DISK_SPACE, word_then(0x0101, {}), c.from == bob.get() ? bob->sequence : 0, c.id, 1);
        auto r = c.from->wait();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->header.result, RESULT_UNKNOWN_CONNECTION) << c.what;
        EXPECT_EQ(r->header.code, REQ_DISK_SPACE) << c.what;
        EXPECT_TRUE(r->body.empty()) << c.what;
    }
    // Another socket on the same node is another client too.
    Peer second_socket_peer(rig.clock, rig.net, 6);
    (void)second_socket_peer;
    EXPECT_EQ(bob->call(REQ_DISK_SPACE, word_then(0x0101, {}))->header.result, RESULT_OK);
}

TEST_F(Attached, UnusedAndUnsupportedCodes) {
    for (uint16_t code : {0x05, 0x1C, 0x1F, 0x24, 0x25}) {
        auto r = bob->call(code, {});
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->header.result, RESULT_FAILED) << code;
        EXPECT_TRUE(r->body.empty());
    }
    for (uint16_t code : {0x28, 0x50}) {
        auto r = bob->call(code, {});
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->header.result, RESULT_NOT_SUPPORTED) << code;
    }
    // A reply that comes back to the request socket is dropped.
    bob->send(REPLY_CODE, {}, bob->sequence, bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(50));
}

TEST_F(Attached, BusyWhileARequestIsPendingAndForAttachesInFlight) {
    // Hold requests back: a DOS critical section is open on the server.
    x86::Regs r;
    r.set_ax(0x8001);
    rig.pc->machine.interrupt(0x2A, r);
    EXPECT_EQ(rig.server->critical_section_count(), 1);
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(20));
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    auto busy = bob->wait();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->header.result, RESULT_SERVER_BUSY);
    EXPECT_EQ(busy->header.code, REQ_DISK_SPACE);
    // Two attaches from one machine in flight.
    auto carol = rig.peer(7);
    AttachRequest a{};
    a.type = ATTACH_TYPE_ATTACH;
    a.max_data = 512;
    a.user_name = name16("CAROL");
    a.password = {9, 9, 9, 9};
    auto body = bytes_of(a);
    body.resize(ATTACH_REQUEST_SHORT);
    carol->send(REQ_ATTACH, body, 0, NO_CONNECTION, 1);
    EXPECT_FALSE(carol->wait(20));
    carol->send(REQ_ATTACH, body, 0, NO_CONNECTION, 1);
    auto busy2 = carol->wait();
    ASSERT_TRUE(busy2);
    EXPECT_EQ(busy2->header.result, RESULT_SERVER_BUSY);
    // Leaving the critical section runs what waits, in order.
    r.set_ax(0x8101);
    rig.pc->machine.interrupt(0x2A, r);
    auto done = bob->wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.result, RESULT_OK);
    // Both replies were ready at once: the second finds the reply ECB still sending and waits for the
    // client's retransmission.
    auto attached = carol->resend_until_answered(REQ_ATTACH, body, 0, NO_CONNECTION);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->header.result, RESULT_OK);
    // An unbalanced leave keeps the count at zero.
    rig.pc->machine.interrupt(0x2A, r);
    EXPECT_EQ(rig.server->critical_section_count(), 0);
}

TEST_F(Attached, NoBufferLeftGivesBusyAndTheBufferListensAgain) {
    x86::Regs r;
    r.set_ax(0x8001);
    rig.pc->machine.interrupt(0x2A, r);
    // Four buffers: each peer's request is queued until none listens or is free.
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<uint8_t> body;
    for (uint8_t n = 40; n < 43; ++n) {
        peers.push_back(rig.peer(n));
        // Attaches queue as well; use their own sequence.
        AttachRequest a{};
        a.type = ATTACH_TYPE_ATTACH;
        a.user_name = name16("BOB");
        a.password = BOB_PW;
        a.max_data = 512;
        body = bytes_of(a);
        body.resize(ATTACH_REQUEST_SHORT);
        peers.back()->send(REQ_ATTACH, body, 0, NO_CONNECTION, 1);
        peers.back()->m.clock().advance_ms(2);
    }
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    auto busy = bob->wait();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->header.result, RESULT_SERVER_BUSY);
    EXPECT_GE(rig.server->statistics().busy_for_buffers, 1);
    r.set_ax(0x8101);
    rig.pc->machine.interrupt(0x2A, r);
    for (auto& p : peers) {
        auto a = p->resend_until_answered(REQ_ATTACH, body, 0, NO_CONNECTION);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->header.result, RESULT_OK);
    }
    EXPECT_EQ(bob->call(REQ_DISK_SPACE, word_then(0x0101, {}))->header.result, RESULT_OK);
}

TEST_F(Attached, ADownServerAnswersNothing) {
    x86::Regs r;
    r.set_ax(MUX_SERVER);
    rig.pc->machine.interrupt(0x2F, r);
    x86::Regs api;
    api.set_bx(0);
    rig.pc->machine.call(FarPtr{r.es, r.si()}, api);
    EXPECT_TRUE(rig.server->down());
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(100));
}

TEST_F(Attached, DetachFreesTheRecordAfterTheReply) {
    uint16_t id = bob->connection;
    auto r = bob->call(REQ_DETACH, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.result, RESULT_OK);
    EXPECT_EQ(r->header.connection_id, id);
    EXPECT_EQ(rig.server->connection_at(id).flags, 0);
    EXPECT_EQ(uint16_t(rig.server->connection_at(id).user_number), 0);
    EXPECT_EQ(rig.server->statistics().active_connections, 0);
    EXPECT_EQ(bob->call(REQ_DISK_SPACE, word_then(0x0101, {}))->header.result, RESULT_UNKNOWN_CONNECTION);
}

TEST_F(Attached, ServerStatistics) {
    auto r = bob->call(REQ_SERVER_STATS, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.size(), 188u);
    EXPECT_EQ(word_at(r->body, 0), 0x1234);
    EXPECT_EQ(r->body[2], 1);
    EXPECT_EQ(r->body[3], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r->body[21])), "TESTSRV");
    EXPECT_EQ(word_at(r->body, 47), rig.server->request_socket());
    EXPECT_EQ(word_at(r->body, 19), rig.server->layout().resources);
    EXPECT_EQ(word_at(r->body, 88), rig.server->layout().connections);
    EXPECT_EQ(word_at(r->body, 120), 2);  // packets received: the attach and this request
    EXPECT_EQ(word_at(r->body, 178), 1);  // active connections
}

} // namespace
} // namespace servertest
