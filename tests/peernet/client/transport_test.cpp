/*
 * Drives the resident client's request transport against a scripted server on a simulated network.
 * A test attaches, installs a script that drops, delays or spoils answers, sends a request through
 * the client's API or from inside a DosCall, and then compares the packets the server saw with the
 * client's slot, timeout and statistics. Time is simulated in ticks, so resend gaps can be
 * measured from the arrival times. The fixture loads the client before each test body; tests that
 * need another DOS version, retry count or NET.CFG build their own rig and set these before
 * loading.
 */
#include "rig.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using namespace peernet::client;
// What the attach seed and the login proof come to for the rig's attach (user ALICE, value 1 2 3 4, the
// client at node 1 with its first dynamic socket) and a login to PRINTSRV.
constexpr uint16_t PINNED_SEED = 0xA752, PINNED_PROOF = 0xA43D;

// Builds a name as the packets and slots hold it: 16 bytes, padded with zeros and cut if longer. A
// name of full length has no terminator, so these arrays must be compared whole and not as C
// strings.
Name name16(const std::string& s) {
    Name n{};
    std::memcpy(n.data(), s.data(), std::min<size_t>(16, s.size()));
    return n;
}

// The fixture holds a rig whose client is already loaded, plus helpers to attach, reach a slot and
// script the server. Scripts may capture the fixture or test locals by reference, so the rig must
// not send anything after those locals are gone.
class Transport : public ::testing::Test {
protected:
    Rig rig;
    std::vector<uint16_t> netint;  // int 2Ah calls seen below the client, in order

    void SetUp() override {
        x86::Machine& m = rig.pc.machine;
        FarPtr previous = m.vector(0x2A);
        // The previous vector is a local of SetUp and is captured by value, since the handler runs
        // long after SetUp has returned. The machine belongs to the rig, so a reference to it
        // stays valid for the whole test.
        m.bind({0x7200, 0}, [this, &m, previous](x86::Regs& r) {
            netint.push_back(r.ax());
            m.call(previous, r);
        });
        // The recorder goes in before the load, so that it sits below the client and sees the
        // calls the client makes or passes down. If the load fails, the assertion in SetUp keeps
        // gtest from running the test body.
        m.set_vector(0x2A, {0x7200, 0});
        ASSERT_EQ(rig.load(), 0);
    }
    uint8_t attach() {
        x86::Regs r = rig.attach(rig.block());
        EXPECT_FALSE(r.carry()) << std::hex << r.ax();
        return uint8_t(r.bx());
    }
    // Connection numbers count from 1 and the table from 0, so connection 1 is entry 0. The number
    // must not be 0, which would index in front of the table.
    ConnectionSlot& slot(uint8_t n) { return rig.client.slots()[n - 1]; }
    // Answers per request, in order; after the list the standard answer.
    void script(std::vector<std::function<Answer(const Seen&)>> steps) {
        // A std::function may be copied, and each copy of the lambda has to take from the same
        // queue, hence the shared pointer. Every request the server hands to the script uses up a
        // step, including resends and the attach of a reconnect.
        auto shared = std::make_shared<std::deque<std::function<Answer(const Seen&)>>>(steps.begin(), steps.end());
        rig.server.script = [this, shared](const Seen& s) {
            if (shared->empty()) return rig.server.standard(s);
            // The step is copied out before it is removed, because popping destroys the queue's
            // own object.
            auto f = shared->front();
            shared->pop_front();
            return f(s);
        };
    }
    static Answer drop(const Seen&) { return Answer::dropped(); }
    // The standard answer, held back for a number of ticks. Whether it beats the resend depends on
    // the slot's timeout, which is 4 ticks after a fresh attach.
    Answer later(const Seen& s, unsigned ticks) {
        Answer a = rig.server.standard(s);
        a.delay_ns = ticks * TICK_NS;
        return a;
    }
};

TEST_F(Transport, AttachSendsTheExactRequestAndKeepsWhatTheReplyGives) {
    uint8_t conn = attach();
    EXPECT_EQ(conn, 1);
    ASSERT_EQ(rig.server.seen.size(), 1u);
    const Seen& s = rig.server.seen[0];
    EXPECT_EQ(s.header.sequence, 0);
    EXPECT_EQ(+s.header.connection_id, 0xFFFF);
    EXPECT_EQ(+s.header.code, REQ_ATTACH);
    EXPECT_EQ(+s.header.result, 0);
    EXPECT_EQ(s.source.socket(), rig.client.request_socket());
    // An attach body is 23 bytes: the type, the offered data size with its low byte first (00 02
    // is 512), the 16-byte name and the four password bytes. Login and reconnect requests carry 4
    // bytes more, for the user number and the proof.
    std::vector<uint8_t> expected = {ATTACH_TYPE_ATTACH, 0x00, 0x02,  // 576 - 64 offered
                                     'A', 'L', 'I', 'C', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(s.body, expected);
    ConnectionSlot& sl = slot(conn);
    EXPECT_EQ(sl.state, SLOT_ATTACHED);
    EXPECT_EQ(+sl.connection_id, ScriptedServer::CONNECTION_ID);
    EXPECT_EQ(sl.server_name, name16("FILESRV"));
    EXPECT_EQ(+sl.max_request, 512) << "the smaller of the answer and the offer";
    // The attach itself went out with sequence 0, and its good reply moved the slot on to 1.
    EXPECT_EQ(sl.sequence, 1);
    EXPECT_EQ(rig.client.user_number(), ScriptedServer::USER_NUMBER);
    EXPECT_EQ(rig.client.attach_seed(),
              attach_seed(ScriptedServer::USER_NUMBER, ipx::node_of(1), rig.client.request_socket(), {1, 2, 3, 4}));
    EXPECT_EQ(rig.pc.dos.machine_name(), "ALICE          ");
    EXPECT_EQ(rig.pc.dos.machine_name_number(), 0x05);
    // Every request is bracketed by int 2Ah D800h and D801h.
    EXPECT_EQ(netint, (std::vector<uint16_t>{0xD800, 0xD801}));
}

TEST_F(Transport, LoginProofAndDetach) {
    ScriptedServer second(rig.clock, rig.net, 0, ipx::node_of(3), "PRINTSRV");
    attach();
    // The user and password in this block differ from those of the attach on purpose. A login must
    // send the ones remembered from the attach, so neither "ignored" nor the nines may turn up in
    // the request.
    FarPtr b = rig.block("PRINTSRV", "ignored", {9, 9, 9, 9}, 0x40);
    // The block holds the server's address at offset 10h. Only the node is changed, which sends
    // the login to the second server on the same network.
    ipx::Address a = rig.pc.machine.memory().read<ipx::Address>(b + 0x10);
    a.node = ipx::node_of(3);
    rig.pc.machine.memory().write(b + 0x10, a);
    x86::Regs r;
    r.es = b.seg;
    r.set_di(b.off);
    r = rig.api(CLIENT_API_LOGIN, r);
    ASSERT_FALSE(r.carry()) << std::hex << r.ax();
    EXPECT_EQ(r.bx(), 2);
    ASSERT_EQ(second.seen.size(), 1u);
    const std::vector<uint8_t>& body = second.seen[0].body;
    ASSERT_EQ(body.size(), 27u);
    EXPECT_EQ(body[0], ATTACH_TYPE_LOGIN);
    AttachRequest req;
    // The size assertion above guards this copy, which reads 27 bytes from the body.
    std::memcpy(&req, body.data(), 27);
    EXPECT_EQ(req.user_name, name16("ALICE")) << "the user of the last attach";
    EXPECT_EQ(req.password, (PasswordValue{1, 2, 3, 4}));
    EXPECT_EQ(+req.user_number, ScriptedServer::USER_NUMBER);
    EXPECT_EQ(+req.proof, login_proof(rig.client.attach_seed(), name16("ALICE"), name16("PRINTSRV")));
    // The same bytes as always for these inputs.
    EXPECT_EQ(rig.client.attach_seed(), PINNED_SEED);
    // The proof is the last word of the body with its low byte first: A43Dh arrives as 3D A4.
    // Comparing with a fixed number catches a change in the algorithm itself, which the recomputed
    // value two checks earlier would follow unnoticed.
    EXPECT_EQ(body[25] | body[26] << 8, PINNED_PROOF);
    uint16_t seed = rig.client.attach_seed();
    EXPECT_EQ(rig.client.attach_seed(), seed) << "login keeps the seed";
    // Detach sends REQ_DETACH with the connection's id and next sequence, and frees the slot.
    r = {};
    r.set_dl(1);
    EXPECT_FALSE(rig.api(CLIENT_API_DETACH, r).carry());
    auto detaches = rig.server.of_code(REQ_DETACH);
    ASSERT_EQ(detaches.size(), 1u);
    // The sequence is counted per connection: the attach used 0 on this one, and the login in
    // between went over connection 2.
    EXPECT_EQ(detaches[0].header.sequence, 1);
    EXPECT_EQ(+detaches[0].header.connection_id, ScriptedServer::CONNECTION_ID);
    EXPECT_TRUE(detaches[0].body.empty());
    EXPECT_EQ(slot(1).state, SLOT_FREE);
    // Detaching a lost connection sends nothing.
    slot(2).state = SLOT_LOST;
    r.set_dl(2);
    EXPECT_FALSE(rig.api(CLIENT_API_DETACH, r).carry());
    EXPECT_EQ(second.of_code(REQ_DETACH).size(), 0u);
    EXPECT_EQ(slot(2).state, SLOT_FREE);
}

TEST_F(Transport, FailedLoginKeepsTheUserNumberAndAFailedAttachClearsIt) {
    attach();
    ScriptedServer second(rig.clock, rig.net, 0, ipx::node_of(3), "OTHER");
    // This server refuses whatever it gets, so the same block can serve first for a failed login
    // and later for a failed attach. Only the attach may clear the user number, because a login
    // merely borrows the identity the first attach set up.
    second.script = [](const Seen&) {
        Answer a;
        a.result = RESULT_BAD_PASSWORD;
        return a;
    };
    FarPtr b = rig.block("OTHER", "alice", {1, 2, 3, 4}, 0x40);
    ipx::Address a = rig.pc.machine.memory().read<ipx::Address>(b + 0x10);
    a.node = ipx::node_of(3);
    rig.pc.machine.memory().write(b + 0x10, a);
    x86::Regs r;
    r.es = b.seg;
    r.set_di(b.off);
    r = rig.api(CLIENT_API_LOGIN, r);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), RESULT_BAD_PASSWORD);
    EXPECT_EQ(rig.client.user_number(), ScriptedServer::USER_NUMBER);
    EXPECT_EQ(slot(2).state, SLOT_FREE);
    r = rig.api(CLIENT_API_CONTROL_ATTACH, r);
    EXPECT_EQ(rig.client.user_number(), ScriptedServer::USER_NUMBER);
    r = rig.attach(b);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(rig.client.user_number(), 0);
}

TEST_F(Transport, AnAttachReplyTooShortOrWithoutRoomForDataFailsTheAttach) {
    struct Case {
        const char* what;
        size_t length;
        uint16_t max_request, max_reply;
        bool ok;
    };
    // The row that succeeds has to stay last. It leaves slot 1 attached to FILESRV, and a further
    // attach to that name would be refused as already attached, whereas each failing row frees the
    // slot for the next one.
    const Case cases[] = {
        {"no body", 0, 1024, 1024, false},
        {"the reply of the other types", ATTACH_REPLY_SHORT, 1024, 1024, false},
        {"one byte short", sizeof(AttachReply) - 1, 1024, 1024, false},
        {"no request data", sizeof(AttachReply), 0, 1024, false},
        {"no reply data", sizeof(AttachReply), 1024, 0, false},
        {"one byte each way", sizeof(AttachReply), 1, 1, true},
    };
    for (const Case& c : cases) {
        rig.server.max_request = c.max_request;
        rig.server.max_reply = c.max_reply;
        rig.server.script = [&](const Seen& s) {
            Answer a = rig.server.standard(s);
            // The smaller length is taken so that the answer is only ever cut; a plain resize
            // could also fill it up with zero bytes.
            a.body.resize(std::min(a.body.size(), c.length));
            return a;
        };
        x86::Regs r = rig.attach(rig.block());
        ASSERT_EQ(r.carry(), !c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(+slot(1).max_request, 1) << c.what;
            EXPECT_EQ(+slot(1).max_reply, 1) << c.what;
            continue;
        }
        EXPECT_EQ(r.ax(), ERROR_CONNECTION_LOST) << c.what;
        EXPECT_EQ(slot(1).state, SLOT_FREE) << c.what;
        EXPECT_EQ(rig.client.user_number(), 0) << c.what;
    }
}

TEST_F(Transport, AReconnectReplyWithoutRoomForDataLeavesTheSlotLost) {
    uint8_t conn = attach();
    // The server now accepts the reconnect but grants no room for request data. The client must
    // treat that as a failure without first overwriting the sizes already in the slot.
    rig.server.max_request = 0;
    x86::Regs r;
    r.set_dl(conn);
    EXPECT_TRUE(rig.api(CLIENT_API_RECONNECT, r).carry());
    EXPECT_EQ(slot(conn).state, SLOT_LOST);
    EXPECT_EQ(+slot(conn).max_request, 512) << "the sizes of the last good attach stay";
}

// A server that takes every reconnect but never answers the request itself: the request ends as lost after a
// bounded number of reconnects, for API requests and for DOS calls alike.
TEST_F(Transport, ReconnectsWithinOneRequestAreBounded) {
    uint8_t conn = attach();
    // Reattaching always works with this script, but the request that follows is refused again.
    // Without a limit the client would go round between reconnect and resend for ever.
    auto unknown = [this](const Seen& s) {
        if (s.header.code == REQ_ATTACH) return rig.server.standard(s);
        Answer a;
        a.result = RESULT_UNKNOWN_CONNECTION;
        a.error_reply = true;
        return a;
    };
    auto silent = [this](const Seen& s) {
        return s.header.code == REQ_ATTACH ? rig.server.standard(s) : Answer::dropped();
    };
    // Answering Retry every time takes the user out of the picture, so only the client's own limit
    // can end the DOS calls.
    rig.pc.dos.critical_error_handler = [](const dos::CriticalError&) { return uint8_t(1); };  // always Retry
    FragmentDescriptor reply[1] = {{FarPtr{Rig::APP, 0x400}.to_dword(), 16}};
    struct Case {
        const char* what;
        std::function<Answer(const Seen&)> script;
        bool dos_call;
    };
    const Case cases[] = {
        {"unknown connection, API", unknown, false},
        {"unknown connection, DOS call", unknown, true},
        {"no answer, DOS call", silent, true},
    };
    for (const Case& c : cases) {
        // The case before left the slot lost, and an API request on a lost slot would be refused
        // without sending anything.
        slot(conn).state = SLOT_ATTACHED;
        rig.server.script = c.script;
        rig.server.seen.clear();
        Client::Outcome o;
        if (c.dos_call) {
            // While this object lives, requests count as part of a DOS call, which allows critical
            // error prompts and reconnects of a lost slot. It must therefore span the send, and
            // its scope ends the DOS call again before the next case.
            Client::DosCall call(rig.client, 0x16, 2, FarPtr{Rig::APP, 0x1000});
            o = rig.client.send_request(conn, REQ_OPEN, {}, reply);
        } else {
            o = rig.client.send_request(conn, REQ_OPEN, {}, reply);
        }
        EXPECT_FALSE(o.ok) << c.what;
        EXPECT_EQ(+o.result, ERROR_CONNECTION_LOST) << c.what;
        EXPECT_EQ(rig.server.of_code(REQ_ATTACH).size(), Client::RECONNECT_LIMIT) << c.what;
        EXPECT_EQ(slot(conn).state, SLOT_LOST) << c.what;
    }
}

// Checks the rig's server and not the client: its standard answer must cope with an attach request
// that has no body, which a raw API request can produce.
TEST_F(Transport, AnAttachWithoutABodyIsRefusedByTheRigsServer) {
    uint8_t conn = attach();
    x86::Regs r = rig.raw(conn, REQ_ATTACH);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), RESULT_FAILED);
}

TEST_F(Transport, SlotChoice) {
    uint8_t conn = attach();
    x86::Regs r = rig.attach(rig.block());
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), ERROR_ALREADY_ATTACHED);
    // Every slot taken: no room; a lost slot of that name is reused.
    for (auto& s : rig.client.slots()) s.state = SLOT_ATTACHED;
    slot(conn).server_name = name16("ELSEWHERE");
    r = rig.attach(rig.block("NEWSRV"));
    EXPECT_EQ(r.ax(), ERROR_NO_FREE_SLOT);
    // Slots 3 and 5 are both lost, but only 3 carries the wanted name. The last lost slot would be
    // 5, so getting 3 shows that the match by name is tried first.
    slot(3).state = SLOT_LOST;
    slot(3).server_name = name16("NEWSRV");
    slot(5).state = SLOT_LOST;
    r = rig.attach(rig.block("NEWSRV"));
    EXPECT_FALSE(r.carry()) << std::hex << r.ax();
    EXPECT_EQ(r.bx(), 3);
    // Otherwise the last lost slot of the table.
    slot(3).server_name = name16("X");
    // Slot 3 was attached again by the step before and is put back to lost under another name.
    // With no name match left, the choice between 3 and 5 falls on the later one.
    slot(3).state = SLOT_LOST;
    r = rig.attach(rig.block("THIRD"));
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.bx(), 5);
}

TEST_F(Transport, NoRouteToTheServer) {
    FarPtr b = rig.block();
    ipx::Address a = rig.pc.machine.memory().read<ipx::Address>(b + 0x10);
    // No route leads to this network, so IPX fails the send itself. The client reports IPX's
    // completion code in the low byte under 53h, gives the slot back, and no packet reaches the
    // server.
    a.set_network_number(0x99);
    rig.pc.machine.memory().write(b + 0x10, a);
    x86::Regs r = rig.attach(b);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), 0x5300 | ipx::COMPLETE_NO_PATH);
    EXPECT_EQ(slot(1).state, SLOT_FREE);
    EXPECT_TRUE(rig.server.seen.empty());
}

TEST_F(Transport, TimeoutDoublesOnTheFirstExpiryAndAveragesAfterwards) {
    uint8_t conn = attach();
    EXPECT_EQ(+slot(conn).timeout, 4);
    // First send dropped: the resend goes out 4 ticks later and waits 8.
    script({drop, [this](const Seen& s) { return later(s, 2); }});
    rig.server.seen.clear();
    EXPECT_FALSE(rig.raw(conn, REQ_SERVER_STATS).carry());
    ASSERT_EQ(rig.server.seen.size(), 2u);
    uint64_t gap = rig.server.seen[1].at_ns - rig.server.seen[0].at_ns;
    // The expected gap is the timeout of 4 ticks, with one tick allowed either way because a wait
    // can begin anywhere within a tick.
    EXPECT_GE(gap, 3 * TICK_NS);
    EXPECT_LE(gap, 5 * TICK_NS);
    EXPECT_EQ(rig.server.seen[1].header.sequence, rig.server.seen[0].header.sequence) << "the same sequence";
    EXPECT_EQ(+slot(conn).timeout, 8) << "a retransmitted request does not average";
    // Answered after 2 ticks without retransmission: (3 * 8 + 2 + 4) / 4 = 7.
    script({[this](const Seen& s) { return later(s, 2); }});
    EXPECT_FALSE(rig.raw(conn, REQ_SERVER_STATS).carry());
    // The sum is 30, and 30 / 4 is cut to 7. The added 4 keeps the value somewhat above the
    // measured time, so a steady link does not settle on a timeout it would just miss.
    EXPECT_EQ(+slot(conn).timeout, 7);
    Statistics st = rig.client.statistics();
    EXPECT_EQ(+st.requests_sent, 3u);
    EXPECT_EQ(+st.timeouts, 1);
}

TEST_F(Transport, TimeoutNeverExceedsEighteenTicks) {
    uint8_t conn = attach();
    // Each round drops one send and so doubles the timeout: 4 becomes 8, then 16, then 32 held to
    // 18, and there it stays. The resend is answered, but a retransmitted request is left out of
    // the average, so the value is not pulled down between rounds.
    for (uint16_t expected : {8, 16, 18, 18}) {
        script({drop});
        EXPECT_FALSE(rig.raw(conn, REQ_SERVER_STATS).carry());
        EXPECT_EQ(+slot(conn).timeout, expected);
    }
    // A slow answer averages towards the time it took, capped.
    script({[this](const Seen& s) { return later(s, 17); }});
    EXPECT_FALSE(rig.raw(conn, REQ_SERVER_STATS).carry());
    // With 17 ticks measured the sum is 3 * 18 + 17 + 4 = 75, and 75 / 4 is 18. One tick more
    // would give 76 / 4 = 19, which the limit brings back to 18.
    EXPECT_EQ(+slot(conn).timeout, 18);
}

TEST_F(Transport, TheIntervalMarkerMayWrapDuringAWait) {
    uint8_t conn = attach();
    // Move the clock so that the tick count wraps from FFFFh to 0 while the client waits.
    while (rig.ticks() != 0xFFFE) rig.clock->advance(TICK_NS / 2);
    script({[this](const Seen& s) { return later(s, 3); }});
    EXPECT_FALSE(rig.raw(conn, REQ_SERVER_STATS).carry());
    EXPECT_EQ(+rig.client.statistics().timeouts, 0);
    EXPECT_EQ(rig.server.seen.size(), 2u);
}

TEST_F(Transport, RetryCountSendsAndThenTheConnectionIsLost) {
    struct Case {
        uint16_t retry_count;
        size_t sends;
    };
    for (Case c : {Case{3, 3}, Case{1, 1}}) {
        // A separate rig is used because the fixture's client is already loaded, and here the
        // retry count is set before the load.
        Rig r2;
        r2.client_ipx->config().retry_count = c.retry_count;
        ASSERT_EQ(r2.load(), 0);
        ASSERT_FALSE(r2.attach(r2.block()).carry());
        r2.server.seen.clear();
        r2.server.script = drop;
        x86::Regs r = r2.raw(1, REQ_SERVER_STATS);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(r.ax(), ERROR_CONNECTION_LOST);
        EXPECT_EQ(r2.server.seen.size(), c.sends) << c.retry_count;
        EXPECT_EQ(r2.client.slots()[0].state, SLOT_LOST);
        EXPECT_EQ(+r2.client.statistics().connections_lost, 1);
        // The last send has to time out as well before the connection is given up, so timeouts and
        // sends are equal.
        EXPECT_EQ(+r2.client.statistics().timeouts, c.sends);
        // A lost connection is not used again by API requests.
        r = r2.raw(1, REQ_SERVER_STATS);
        EXPECT_EQ(r.ax(), ERROR_BAD_CONNECTION);
    }
}

// A count of 0 behaves like a byte counter that is decremented before it is tested: it wraps to
// 255 and allows 256 sends.
TEST_F(Transport, RetryCountZeroMeans256Sends) {
    Rig r2;
    r2.client_ipx->config().retry_count = 0;
    ASSERT_EQ(r2.load(), 0);
    ASSERT_FALSE(r2.attach(r2.block()).carry());
    r2.server.seen.clear();
    r2.server.script = drop;
    EXPECT_EQ(r2.raw(1, REQ_SERVER_STATS).ax(), ERROR_CONNECTION_LOST);
    EXPECT_EQ(r2.server.seen.size(), 256u);
}

TEST_F(Transport, BusyRenewsTheRetriesAndWaitsTwiceTheTimeout) {
    rig.client_ipx->config().retry_count = 2;
    Rig& r = rig;
    uint8_t conn = attach();
    auto busy = [](const Seen&) {
        Answer a;
        a.result = RESULT_SERVER_BUSY;
        a.error_reply = true;
        return a;
    };
    // Five busy answers are more than the configured two retries, so the request can only succeed
    // if a busy answer does not use them up. The sixth send gets the standard answer.
    script({busy, busy, busy, busy, busy});
    r.server.seen.clear();
    uint8_t before = slot(conn).sequence;
    EXPECT_FALSE(r.raw(conn, REQ_SERVER_STATS).carry());
    // Each busy answer is followed by a resend of the same request after twice the timeout.
    ASSERT_EQ(r.server.seen.size(), 6u);
    for (const Seen& s : r.server.seen) EXPECT_EQ(s.header.sequence, before);
    uint64_t gap = r.server.seen[2].at_ns - r.server.seen[1].at_ns;
    // Twice the timeout of 4 is 8 ticks, less one for where in a tick the wait began, so at least
    // 7. The gap is measured between the second and third sends.
    EXPECT_GE(gap, 2 * 4 * TICK_NS - TICK_NS);
    // Busy answers leave the sequence alone and only the final good reply advances it, once. The
    // cast keeps the comparison right when the byte wraps from 255 to 0.
    EXPECT_EQ(slot(conn).sequence, uint8_t(before + 1));
    EXPECT_EQ(+r.client.statistics().connections_lost, 0);
    EXPECT_TRUE(r.pc.dos.critical_errors.empty());
}

TEST_F(Transport, AServerThatStaysBusyCountsAsUnanswered) {
    uint8_t conn = attach();
    rig.server.script = [](const Seen&) {
        Answer a;
        a.result = RESULT_SERVER_BUSY;
        a.error_reply = true;
        return a;
    };
    rig.server.seen.clear();
    x86::Regs r = rig.raw(conn, REQ_SERVER_STATS);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), ERROR_CONNECTION_LOST);
    // Renewing the retries on each busy answer would never end by itself, so it is limited: the
    // first send plus BUSY_LIMIT repeats, and then the request fails like one that got no answer.
    EXPECT_EQ(rig.server.seen.size(), Client::BUSY_LIMIT + 1);
}

TEST_F(Transport, ForeignRepliesAreCountedAndIgnored) {
    uint8_t conn = attach();
    struct Case {
        const char* what;
        std::function<void(Answer&, const Seen&)> spoil;
        // A pointer to member lets one loop check a different counter for each row.
        uint16_t Statistics::*counter;
    };
    const Case cases[] = {
        {"stale sequence", [](Answer& a, const Seen& s) { a.sequence = uint8_t(s.header.sequence - 1); },
         &Statistics::other_sequence},
        {"other connection id", [](Answer& a, const Seen&) { a.connection_id = 0x0200; }, &Statistics::other_connection},
        {"other socket", [](Answer& a, const Seen&) { a.from_socket = 0x4999; }, &Statistics::other_address},
    };
    for (const Case& c : cases) {
        Statistics before = rig.client.statistics();
        // Only a spoiled reply answers the first send: the request times out once and the resend is answered.
        // It comes 2 ticks after the send: a deadline moved by it would put the resend 2 ticks late.
        uint64_t timeout = slot(conn).timeout;
        script({[&](const Seen& s) {
            Answer a = rig.server.standard(s);
            c.spoil(a, s);
            a.delay_ns = 2 * TICK_NS;
            return a;
        }});
        rig.server.seen.clear();
        x86::Regs r = rig.raw(conn, REQ_SERVER_STATS);
        EXPECT_FALSE(r.carry()) << c.what;
        Statistics after = rig.client.statistics();
        EXPECT_EQ(after.*c.counter, uint16_t(before.*c.counter + 1)) << c.what;
        ASSERT_EQ(rig.server.seen.size(), 2u) << c.what;
        EXPECT_LT(rig.server.seen[1].at_ns - rig.server.seen[0].at_ns, (timeout + 1) * TICK_NS)
            << c.what << ": the deadline stayed";
    }
}

TEST_F(Transport, AReplyFromAnotherNodeIsIgnoredEvenWithTheServersSocket) {
    uint8_t conn = attach();
    // Another machine answers first, from a socket of the same number, with the right sequence and id.
    ScriptedServer impostor(rig.clock, rig.net, 0, ipx::node_of(3), "IMPOSTOR");
    bool first = true;
    script({[&](const Seen& s) {
        Answer a = rig.server.standard(s);
        if (first) {
            first = false;
            // Copying the request's header gives the false reply the right sequence and connection
            // id, and both servers use the same socket number. The node is then the only thing
            // left that tells them apart.
            RequestHeader h = s.header;
            h.code = REPLY_CODE;
            h.result = 0;
            std::vector<uint8_t> reply(sizeof h);
            std::memcpy(reply.data(), &h, sizeof h);
            impostor.message(ipx::node_of(1), reply, true, 0, rig.client.request_socket());
            a.delay_ns = 6 * TICK_NS;  // the real answer comes after the resend
        }
        return a;
    }});
    Statistics before = rig.client.statistics();
    x86::Regs r = rig.raw(conn, REQ_SERVER_STATS);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(rig.client.statistics().other_address, uint16_t(before.other_address + 1));
}

TEST_F(Transport, UnknownConnectionReconnectsAndResends) {
    uint8_t conn = attach();
    auto unknown = [](const Seen&) {
        Answer a;
        a.result = RESULT_UNKNOWN_CONNECTION;
        a.error_reply = true;
        return a;
    };
    script({unknown});
    rig.server.seen.clear();
    uint8_t seq = slot(conn).sequence;
    EXPECT_FALSE(rig.raw(conn, REQ_SERVER_STATS).carry());
    // The three packets are the refused request, the reconnect and the resend. The lookup is
    // counted separately, in the server's own list.
    ASSERT_EQ(rig.server.seen.size(), 3u);
    EXPECT_EQ(rig.server.lookups.size(), 1u);
    const Seen& reattach = rig.server.seen[1];
    EXPECT_EQ(+reattach.header.code, REQ_ATTACH);
    EXPECT_EQ(reattach.header.sequence, seq) << "error replies leave the sequence alone";
    EXPECT_EQ(+reattach.header.connection_id, 0xFFFF);
    ASSERT_EQ(reattach.body.size(), 27u);
    AttachRequest req;
    std::memcpy(&req, reattach.body.data(), 27);
    EXPECT_EQ(req.type, ATTACH_TYPE_RECONNECT);
    EXPECT_EQ(+req.proof, login_proof(rig.client.attach_seed(), name16("ALICE"), name16("FILESRV")));
    EXPECT_EQ(+rig.server.seen[2].header.code, REQ_SERVER_STATS);
    EXPECT_EQ(rig.server.seen[2].header.sequence, uint8_t(seq + 1)) << "resent with the new sequence";
    EXPECT_EQ(+slot(conn).timeout, 4);
    // When the server made a new connection, an API request may not be sent again.
    rig.server.reconnect_flag = 1;
    script({unknown});
    x86::Regs r = rig.raw(conn, REQ_SERVER_STATS);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), ERROR_CONNECTION_LOST);
    EXPECT_EQ(slot(conn).state, SLOT_ATTACHED);
}

TEST_F(Transport, ReconnectMarksTheOldConnectionsFilesLost) {
    uint8_t conn = attach();
    // A remote file open on connection 1, as the redirector leaves it in an SFT.
    x86::Memory& mem = rig.pc.machine.memory();
    FarPtr sft = rig.pc.dos.sft_entry(5);
    mem.write16(sft + 0x00, 1);
    // Bit 15 of the device information word marks the entry as a network file. Offset 1Fh holds
    // the connection number, which is how the client finds the files that belong to a slot.
    mem.write16(sft + 0x05, 0x8042);
    mem.write8(sft + 0x1F, conn);
    FarPtr other = rig.pc.dos.sft_entry(6);
    mem.write16(other + 0x00, 1);
    mem.write16(other + 0x05, 0x8042);
    // This entry belongs to another connection and must come through unchanged, which shows that
    // the sweep compares the number and does not take every network file.
    mem.write8(other + 0x1F, 7);
    rig.server.reconnect_flag = 1;
    x86::Regs r;
    r.set_dl(conn);
    EXPECT_FALSE(rig.api(CLIENT_API_RECONNECT, r).carry());
    EXPECT_EQ(mem.read8(sft + 0x1F), 0xFF);
    EXPECT_EQ(mem.read8(other + 0x1F), 7);
    // Detach also leaves nothing that could reach another server under this slot.
    mem.write8(sft + 0x1F, conn);
    r.set_dl(conn);
    rig.api(CLIENT_API_DETACH, r);
    EXPECT_EQ(mem.read8(sft + 0x1F), 0xFF);
}

TEST_F(Transport, LookupBroadcastAndWhatItAccepts) {
    uint8_t conn = attach();
    // Emptying the capture makes the lookup query the first packet on the wire and its answer the
    // second, as the indexes below assume.
    rig.net.wire.clear();
    x86::Regs r;
    r.set_dl(conn);
    EXPECT_FALSE(rig.api(CLIENT_API_RECONNECT, r).carry());
    // The query: 56 bytes to the broadcast node's lookup socket from the request socket.
    ASSERT_FALSE(rig.net.wire.empty());
    const std::vector<uint8_t>& q = rig.net.wire[0];
    // The 56 bytes are the 30-byte IPX header and 26 bytes of query. Network 0 in the destination
    // stands for the local network, so the broadcast stays on it.
    ASSERT_EQ(q.size(), 56u);
    ipx::Header h;
    std::memcpy(&h, q.data(), 30);
    EXPECT_EQ(h.packet_type, PACKET_TYPE_REQUEST);
    EXPECT_EQ(h.destination.node, ipx::BROADCAST_NODE);
    EXPECT_EQ(h.destination.network_number(), 0u);
    EXPECT_EQ(h.destination.socket(), SOCKET_SERVER_LOOKUP);
    EXPECT_EQ(h.source.socket(), rig.client.request_socket());
    std::vector<uint8_t> payload(q.begin() + 30, q.end());
    std::vector<uint8_t> expected = {0x01, LOOKUP_QUERY_BY_NAME, 0xFF, 0x07, 0x05, 0x00, 0x00, 0x00,
                                     'F',  'I',  'L', 'E', 'S', 'R', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(payload, expected);
    // The answer was longer than the 56-byte listen and still counted.
    EXPECT_GT(rig.net.wire[1].size(), 56u);
    EXPECT_EQ(slot(conn).server.socket(), ScriptedServer::REQUEST_SOCKET);
    // Answers without the reply signature or for another name are ignored: the lookup then fails.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> tamper;
    };
    const Case cases[] = {
        {"no signature", [](std::vector<uint8_t>& p) { p[1] = 0x03; }},
        {"another name", [](std::vector<uint8_t>& p) { p[8] = 'X'; }},
        {"cut before the request socket", [](std::vector<uint8_t>& p) { p.resize(offsetof(LookupReply, request_socket_be) + 1); }},
    };
    for (const Case& c : cases) {
        rig.server.lookup_tamper = c.tamper;
        rig.server.lookups.clear();
        EXPECT_EQ(rig.api(CLIENT_API_RECONNECT, r).ax(), RESULT_BAD_PASSWORD) << c.what;
        EXPECT_EQ(rig.server.lookups.size(), 3u) << c.what << ": BROADCAST RETRIES tries";
    }
}

TEST_F(Transport, CriticalErrorPromptForDosCalls) {
    uint8_t conn = attach();
    rig.server.script = drop;
    // Lookups go unanswered too, so the client cannot reconnect on its own and has to ask the
    // user.
    rig.server.answer_lookups = false;
    FragmentDescriptor reply[1] = {{FarPtr{Rig::APP, 0x400}.to_dword(), 16}};
    int prompts = 0;
    std::vector<uint16_t> around;
    rig.pc.dos.critical_error_handler = [&](const dos::CriticalError& e) {
        ++prompts;
        // A copy is taken at the moment of the prompt, because the list keeps growing once the
        // handler returns.
        around = netint;
        // In the DOS critical error flags 08h permits Fail and 10h permits Retry, so 18h offers
        // these two and not Ignore. The handler's return values follow the same interface: 1 is
        // Retry and 3 is Fail.
        EXPECT_EQ(e.allowed, 0x18);
        EXPECT_EQ(e.drive, 2);
        EXPECT_EQ(e.error, 0x0C);
        EXPECT_EQ(e.device, (FarPtr{rig.client.data_segment(), Client::D_DEVICE_HEADER}));
        EXPECT_EQ(rig.pc.machine.memory().read_bytes(e.device + 10, 8),
                  (std::vector<uint8_t>{'T', 'R', 'E', 'L', 'N', 'T', ' ', ' '}));
        // The text through int 2Fh AX=0533h names the lost server.
        x86::Regs t;
        t.set_ax(0x0533);
        rig.pc.machine.interrupt(0x2F, t);
        EXPECT_FALSE(t.carry());
        EXPECT_EQ(rig.pc.machine.memory().read_cstring({t.es, t.di()}, 80),
                  "No response from server FILESRV         \r\nCheck network cabling or server");
        return uint8_t(3);  // fail
    };
    netint.clear();
    Client::Outcome o;
    {
        Client::DosCall call(rig.client, 0x16, 2, FarPtr{Rig::APP, 0x1000});
        o = rig.client.send_request(conn, REQ_OPEN, {}, reply);
    }
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(+o.result, ERROR_CONNECTION_LOST);
    EXPECT_EQ(prompts, 1);
    // D801h before the prompt and D800h after it, inside the request's own pair.
    ASSERT_GE(around.size(), 2u);
    // The shortest valid course is D800h, D801h, the prompt, D800h, D801h. The client leaves its
    // bracket while the user is thinking and enters it again afterwards, so every start still has
    // its end.
    EXPECT_EQ(around.front(), 0xD800);
    EXPECT_EQ(around.back(), 0xD801);
    EXPECT_EQ(netint.back(), 0xD801);
    EXPECT_EQ(netint[netint.size() - 2], 0xD800);
    // The DOS error fields say "network" (DOS 4 layout).
    x86::Memory& mem = rig.pc.machine.memory();
    // 33h is the DOS extended error for a remote computer that is not listening, and the byte just
    // below it is the locus, where 3 means the network.
    EXPECT_EQ(mem.read16({dos::Dos::DATA_SEGMENT, 0x0324}), 0x33);
    EXPECT_EQ(mem.read8({dos::Dos::DATA_SEGMENT, 0x0323}), 0x03);
    // Retry with the server back: reconnect and resend.
    rig.server.script = nullptr;
    rig.server.answer_lookups = true;
    // Retry a few times at most, so that a fault fails the test instead of hanging it.
    rig.pc.dos.critical_error_handler = [n = 0](const dos::CriticalError&) mutable { return uint8_t(++n <= 5 ? 1 : 3); };
    slot(conn).state = SLOT_ATTACHED;
    // Opens are dropped until a lookup query has reached the server. Sending the same packet again
    // is therefore not enough; the client has to look the server up first.
    rig.server.script = [&](const Seen& s) { return s.header.code == REQ_OPEN && rig.server.lookups.empty()
                                                         ? Answer::dropped()
                                                         : rig.server.standard(s); };
    rig.server.answer_lookups = false;
    rig.server.lookups.clear();
    int retried = 0;
    rig.pc.dos.critical_error_handler = [&](const dos::CriticalError&) {
        ++retried;
        // The server's lookups come back only when the prompt appears, so one Retry must be enough
        // to reconnect and finish the open.
        rig.server.answer_lookups = true;
        return uint8_t(retried <= 5 ? 1 : 3);
    };
    {
        Client::DosCall call(rig.client, 0x16, 2, FarPtr{Rig::APP, 0x1000});
        o = rig.client.send_request(conn, REQ_OPEN, {}, reply);
    }
    EXPECT_TRUE(o.ok) << std::hex << o.result;
    EXPECT_EQ(retried, 1);
    // API requests never prompt.
    rig.server.script = drop;
    rig.pc.dos.critical_errors.clear();
    EXPECT_EQ(rig.raw(conn, REQ_SERVER_STATS).ax(), ERROR_CONNECTION_LOST);
    EXPECT_TRUE(rig.pc.dos.critical_errors.empty());
}

TEST_F(Transport, ALostSlotIsReconnectedForResendableDosCallsOnly) {
    uint8_t conn = attach();
    slot(conn).state = SLOT_LOST;
    FragmentDescriptor reply[1] = {{FarPtr{Rig::APP, 0x400}.to_dword(), 16}};
    {
        // The refused read must also leave the server untouched. The attach count at the end shows
        // it: the fixture's attach and the one reconnect for the open make two.
        Client::DosCall call(rig.client, 0x08, 2, FarPtr{Rig::APP, 0x1000});  // read: not in the table
        EXPECT_EQ(rig.client.send_request(conn, REQ_READ, {}, reply).result, ERROR_BAD_CONNECTION);
    }
    {
        Client::DosCall call(rig.client, 0x16, 2, FarPtr{Rig::APP, 0x1000});  // open
        EXPECT_TRUE(rig.client.send_request(conn, REQ_OPEN, {}, reply).ok);
    }
    EXPECT_EQ(slot(conn).state, SLOT_ATTACHED);
    EXPECT_EQ(rig.server.of_code(REQ_ATTACH).size(), 2u);
}

} // namespace

namespace {

TEST_F(Transport, AnApiRequestFromAnEventRoutineNeverSharesTheTransport) {
    uint8_t conn = attach();
    // While the first request waits for its slow answer, an event routine on the client's machine makes an
    // API request of its own.
    x86::Machine& m = rig.pc.machine;
    x86::Regs nested;
    bool ran = false;
    // The routine runs from IPX's event handling in the middle of the outer request's wait. The
    // request it makes would overwrite the same buffers and event blocks, so the client must
    // answer busy at once and send nothing.
    m.bind({0x7500, 0}, [&](x86::Regs&) {
        ran = true;
        nested = rig.raw(conn, REQ_SERVER_STATS);
    });
    ipx::Ecb event{};
    event.esr = FarPtr{0x7500, 0}.to_dword();
    m.memory().write(FarPtr{0x7600, 0}, event);
    x86::Regs r;
    r.set_bx(ipx::FN_SCHEDULE_SPECIAL_EVENT);
    // The event is due after 1 tick and the outer answer after 3, so the routine is sure to run
    // while the first request is still waiting.
    r.set_ax(1);
    r.es = 0x7600;
    r.set_si(0);
    m.call(rig.client_ipx->entry(), r);
    script({[this](const Seen& s) { return later(s, 3); }});
    rig.server.seen.clear();
    x86::Regs outer = rig.raw(conn, REQ_SERVER_STATS);
    // Checked first, since the nested registers mean nothing if the event did not run.
    ASSERT_TRUE(ran);
    EXPECT_TRUE(nested.carry());
    EXPECT_EQ(nested.ax(), RESULT_SERVER_BUSY);
    EXPECT_FALSE(outer.carry()) << std::hex << outer.ax();
    EXPECT_EQ(rig.server.seen.size(), 1u) << "only the first request went out";
}

} // namespace

namespace {

// Under DOS 3 the error fields sit in the DOS 3 column of the swappable data area.
TEST(TransportDos3, ThePromptPostsTheErrorWhereDos3KeepsIt) {
    Rig rig;
    // The version has to be set before the load, which is why this test does not use the fixture:
    // its client would already have chosen the layout for another version.
    rig.pc.dos.set_version(3, 30);
    ASSERT_EQ(rig.load(), 0);
    ASSERT_FALSE(rig.attach(rig.block()).carry());
    rig.server.script = [](const Seen&) { return Answer::dropped(); };
    rig.server.answer_lookups = false;
    uint16_t posted = 0;
    uint8_t locus = 0;
    rig.pc.dos.critical_error_handler = [&](const dos::CriticalError&) {
        // Read inside the handler, because the fields must be in place by the time the prompt
        // appears. The word and the locus byte below it are at 02D2h and 02D1h here, compared with
        // 0324h and 0323h in the DOS 4 layout.
        posted = rig.pc.machine.memory().read16({dos::Dos::DATA_SEGMENT, 0x02D2});
        locus = rig.pc.machine.memory().read8({dos::Dos::DATA_SEGMENT, 0x02D1});
        return uint8_t(3);
    };
    FragmentDescriptor reply[1] = {{FarPtr{Rig::APP, 0x400}.to_dword(), 16}};
    // The drive number given here has to reach the prompt unchanged. 1Ah is 26, one past Z when A
    // is 0, so it must not be limited to the letters.
    Client::DosCall call(rig.client, 0x13, 0x1A, FarPtr{Rig::APP, 0x1000});
    EXPECT_EQ(rig.client.send_request(1, REQ_DELETE, {}, reply).result, ERROR_CONNECTION_LOST);
    EXPECT_EQ(posted, 0x33);
    EXPECT_EQ(locus, 0x03);
    ASSERT_EQ(rig.pc.dos.critical_errors.size(), 1u);
    EXPECT_EQ(rig.pc.dos.critical_errors[0].drive, 0x1A);
}

} // namespace

namespace {

TEST_F(Transport, AReconnectSendsItsAttachAtMostThreeTimes) {
    uint8_t conn = attach();
    rig.server.seen.clear();
    rig.server.script = [](const Seen&) { return Answer::dropped(); };  // the lookup is answered, nothing else
    x86::Regs r;
    r.set_dl(conn);
    r = rig.api(CLIENT_API_RECONNECT, r);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), RESULT_BAD_PASSWORD);
    // Three sends although the IPX retry count is 20: a reconnect works with a smaller count of
    // its own. The count must be put back even when the reconnect fails, or later requests would
    // give up too early.
    EXPECT_EQ(rig.server.of_code(REQ_ATTACH).size(), 3u);
    EXPECT_EQ(slot(conn).state, SLOT_LOST);
    EXPECT_EQ(rig.client.retry_count(), 20) << "the IPX retry count is back";
}

TEST(TransportLookup, BroadcastRetriesZeroMeans256Tries) {
    Rig rig;
    // Written before the load, which is when the client takes its settings. The short broadcast
    // timeout keeps 256 unanswered tries from using much simulated time.
    rig.drive_c.write("NET.CFG", "BROADCAST RETRIES=0\r\nBROADCAST TIMEOUT=1\r\n");
    ASSERT_EQ(rig.load(), 0);
    ASSERT_FALSE(rig.attach(rig.block()).carry());
    rig.server.answer_lookups = false;
    x86::Regs r;
    r.set_dl(1);
    EXPECT_TRUE(rig.api(CLIENT_API_RECONNECT, r).carry());
    // As with the IPX retry count, 0 stands for 256 and not for no tries at all; without this
    // setting the lookup test above sees 3.
    EXPECT_EQ(rig.server.lookups.size(), 256u);
}

} // namespace
