/*
 * Checks when the server runs a request that reaches it while the local machine is busy. A
 * simulated PC hosts the server, peers send it requests, and the tests raise interrupts 2Ah, 28h
 * and 13h or write into the DOS swappable data area to put that PC in a chosen state. Where an
 * answer must be held back, the request goes out with send and is looked for with wait, because
 * call sends and collects the reply in one step. The Scheduling tests share a started rig with bob
 * attached; the other two set up their own, since NET.CFG and the disk hook must exist before the
 * server starts.
 */
#include "fixture.h"

namespace servertest {
namespace {

const PasswordValue ADMIN_PW = {1, 2, 3, 4}, BOB_PW = {5, 6, 7, 8};

struct Scheduling : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<Peer> bob;
    void SetUp() override {
        rig.start();
        bob = rig.peer(2);
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on bob
        // having a connection.
        ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    }
    // Logs in as ADMIN from the given node. The seed is built from the peer's node and socket, so
    // the peer has to exist first, and the same 1 goes into both the seed and the attach call. The
    // result is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<Peer> admin(uint8_t node) {
        auto p = rig.peer(node);
        uint16_t seed = attach_seed(1, p->ipx.node(), p->socket, ADMIN_PW);
        EXPECT_EQ(p->attach(ATTACH_TYPE_LOGIN, "ADMIN", ADMIN_PW, 1, login_proof(seed, name16("ADMIN"), name16("TESTSRV"))), RESULT_OK);
        return p;
    }
    x86::Memory& mem() { return rig.pc->machine.memory(); }
    FarPtr sda() { return rig.pc->dos.sda(); }
    void int2a(uint16_t ax) {
        x86::Regs r;
        r.set_ax(ax);
        rig.pc->machine.interrupt(0x2A, r);
    }
};

TEST_F(Scheduling, ALocalProgramsDosStateIsTheSameAfterARequest) {
    // A local program is inside DOS (InDOS 1) with its own PSP and DTA; a request comes in meanwhile.
    struct Case {
        const char* what;
        uint8_t in_dos;
    };
    for (const Case& c : {Case{"DOS idle", 0}, Case{"DOS busy", 1}}) {
        mem().write8(sda() + dos::SDA_IN_DOS, c.in_dos);
        mem().write16(sda() + dos::SDA_CURRENT_PSP, 0x4321);
        mem().write32(sda() + dos::SDA_DTA, FarPtr{0x4321, 0x80}.to_dword());
        // The copy is taken after the three writes, so the comparisons also cover the values just
        // planted.
        auto before = mem().read_bytes(sda(), 0x1E);
        // Each pass makes two requests, a create and a find, so exactly one of the two swap
        // counters must rise by 2 from here.
        Statistics st = rig.server->statistics();
        // The file name follows the case: \F0 when idle, \F1 when busy, so the second pass does
        // not meet the first one's file.
        auto r = bob->call(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, std::string("\\F") + char('0' + c.in_dos))));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->header.result, RESULT_OK) << c.what;
        EXPECT_EQ(mem().read_bytes(sda(), 0x1E), before) << c.what;
        auto f = bob->call(REQ_FIND_FIRST, word_then(0, path_body(0x0101, "\\*.*")));  // points the DTA elsewhere
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(f->header.result, RESULT_OK) << c.what;
        EXPECT_EQ(mem().read_bytes(sda(), 0x1E), before) << c.what;
        // The whole in-DOS part is saved while DOS is busy, the always-swapped part otherwise.
        EXPECT_EQ(rig.server->statistics().swaps_busy - st.swaps_busy, c.in_dos ? 2u : 0u) << c.what;
        EXPECT_EQ(rig.server->statistics().swaps_idle - st.swaps_idle, c.in_dos ? 0u : 2u) << c.what;
    }
    // The last pass leaves InDOS at 1; clear it before the rig goes away.
    mem().write8(sda() + dos::SDA_IN_DOS, 0);
}

TEST_F(Scheduling, KeyboardWaitLetsWorkRunInsideACriticalSectionOnlyAfterACriticalError) {
    int2a(0x8001);
    // Sent without waiting for an answer: the critical section entered above must hold it, which
    // the empty wait confirms.
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(20));
    int2a(0x8400);  // no critical error: still held
    EXPECT_FALSE(bob->wait(20));
    mem().write8(sda() + dos::SDA_CRITICAL_ERROR, 1);
    int2a(0x8400);
    auto r = bob->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.result, RESULT_OK);
    // Undo both conditions, the error flag first and then the critical section entered at the
    // start.
    mem().write8(sda() + dos::SDA_CRITICAL_ERROR, 0);
    int2a(0x8101);
}

TEST_F(Scheduling, TheLocalClientsRequestHoldsWorkUntilItEnds) {
    int2a(0x8001);
    int2a(0xD800);  // the local client begins a request at count 1
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    auto r = bob->wait();  // the count equals its value at the request's start: work runs
    ASSERT_TRUE(r);
    int2a(0x8001);          // count 2
    // Send takes its sequence number from the caller, so the second request is given the next one
    // by hand.
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), uint8_t(bob->sequence + 1), bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(20));
    int2a(0x8101);          // back to 1, and a timer tick runs the scheduler
    EXPECT_TRUE(bob->wait(100));
    // The client's request ends while the count is still 1; the last call then leaves the critical
    // section.
    int2a(0xD801);
    int2a(0x8101);
}

TEST_F(Scheduling, ClearingTheCriticalSectionRunsQueuedWork) {
    int2a(0x8001);
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(20));
    int2a(0x8201);  // the count is cleared at once
    // No further leave call follows, so the answer can come only from the clearing itself.
    EXPECT_TRUE(bob->wait());
    EXPECT_EQ(rig.server->critical_section_count(), 0);
}

// The first administrator never unlocks, so the second gets its lock only when the server gives up
// the old one.
TEST_F(Scheduling, AHeldResourceLockMakesRequestsWaitUntilItExpires) {
    auto first = admin(5);
    auto second = admin(6);
    // Resource names travel as 16 bytes, filled up with zeros.
    std::vector<uint8_t> share(16, 0);
    std::memcpy(share.data(), "SHARE", 5);
    ASSERT_EQ(first->call(REQ_LOCK_RESOURCE, share)->header.result, RESULT_OK);
    uint64_t sent = rig.clock->now();
    second->send(REQ_LOCK_RESOURCE, share, second->sequence, second->connection, second->psp);
    std::optional<Reply> r;
    // Up to 80 waits, ending at the first reply, so the limit lies beyond the longest delay the
    // test accepts.
    for (unsigned i = 0; i < 80 && !r; ++i) r = second->wait(1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.result, RESULT_OK);
    // The clock counts nanoseconds. 540 ticks of 54.9 ms are about 29.6 s and 1080 are about 59.3
    // s, which gives the bounds below.
    double seconds = double(rig.clock->now() - sent) / 1e9;
    // Between 540 and 1080 counted ticks of 54.9 ms.
    EXPECT_GT(seconds, 29.0);
    EXPECT_LT(seconds, 60.0);
    // More than ten busy results show that the waiting request was tried against the lock
    // repeatedly.
    EXPECT_GT(rig.server->statistics().resource_busy, 10);
    // Locking the control directory holds every attach back in the same way.
    ++second->sequence;
    std::vector<uint8_t> control(16, 0);
    std::memcpy(control.data(), "TRLCTL", 6);
    ASSERT_EQ(second->call(REQ_LOCK_RESOURCE, control)->header.result, RESULT_OK);
    auto late = rig.peer(7);
    AttachRequest a{};
    a.type = ATTACH_TYPE_ATTACH;
    a.max_data = 512;
    a.user_name = name16("BOB");
    a.password = BOB_PW;
    auto body = bytes_of(a);
    // Only the first ATTACH_REQUEST_SHORT bytes of the structure are sent.
    body.resize(ATTACH_REQUEST_SHORT);
    late->send(REQ_ATTACH, body, 0, NO_CONNECTION, 1);
    EXPECT_FALSE(late->wait(500));
    ASSERT_EQ(second->call(REQ_UNLOCK_RESOURCE, control)->header.result, RESULT_OK);
    // The same body goes out again, still with sequence 0 and no connection, and must succeed now
    // that the control directory is unlocked.
    auto attached = late->resend_until_answered(REQ_ATTACH, body, 0, NO_CONNECTION);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->header.result, RESULT_OK);
}

TEST(ServerSharing, NetworkSharingSendsClientCallsThroughTheServerCall) {
    ServerRig rig;
    rig.drive.write_text("NET.CFG", "NETWORK SHARING = ON\r\n");
    rig.start();
    ASSERT_TRUE(rig.server->network_sharing());
    auto bob = rig.peer(2), carol = rig.peer(3);
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    ASSERT_EQ(carol->attach(ATTACH_TYPE_ATTACH, "CAROL", {9, 9, 9, 9}), RESULT_OK);
    auto c = bob->call(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, "\\NET.TXT")));
    ASSERT_EQ(c->header.result, RESULT_OK);
    uint16_t h = word_at(c->body, 0);
    std::vector<uint8_t> data(700);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    // One write of 700 bytes goes out in two requests. The fourth argument is what remains
    // including the current piece: 700 with the first 500 bytes, then 200 with the rest.
    auto w1 = bob->call(REQ_WRITE, io_body(h, 0, 500, 700, std::vector<uint8_t>(data.begin(), data.begin() + 500)));
    auto w2 = bob->call(REQ_WRITE, io_body(h, 500, 200, 200, std::vector<uint8_t>(data.begin() + 500, data.end())));
    EXPECT_EQ(word_at(w2->body, 0), 200);
    EXPECT_EQ(rig.drive.read("SHARE/NET.TXT"), data);
    auto end = bob->call(REQ_SEEK_FROM_END, word_then(h, {}));
    EXPECT_EQ(word_at(end->body, 0), 700);  // DX:AX of the seek come back through the server call
    // The exclusive handle belongs to bob's connection as a machine of its own.
    EXPECT_EQ(carol->call(REQ_OPEN, word_then(0, path_body(0x0101, "\\NET.TXT")))->header.result, RESULT_DOS_ERROR | 0x20);
    // After this close, the open that carol was just refused must succeed, so the refusal came
    // from bob's handle alone.
    EXPECT_EQ(bob->call(REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2})->header.result, RESULT_OK);
    EXPECT_EQ(carol->call(REQ_OPEN, word_then(0, path_body(0x0101, "\\NET.TXT")))->header.result, RESULT_OK);
}

} // namespace
} // namespace servertest

namespace servertest {
namespace {

TEST(ServerDosIdle, WorkHeldByADiskCallRunsFromDosIdleWhichWaitsForLateRequests) {
    ServerRig rig;
    rig.files.write(rig.drive);
    fs::create_directories(rig.drive.root / "SHARE");
    fs::create_directories(rig.drive.root / "PUBLIC");
    rig.build();
    // The disk: each call takes a millisecond, during which packets arrive.
    x86::Machine& m = rig.pc->machine;
    x86::CodeSegment disk(m, 0x7300);
    // Take the old vector before hooking, so the slow disk can pass the call on. The hook is set
    // before the server starts, which puts the server's own handlers in front of it.
    FarPtr bios13 = m.vector(0x13);
    m.hook(0x13, disk.add([&](x86::Regs& r) {
        m.clock().advance_ms(1);
        m.call(bios13, r);
    }));
    rig.start();
    auto bob = rig.peer(2), carol = rig.peer(3);
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    ASSERT_EQ(carol->attach(ATTACH_TYPE_ATTACH, "CAROL", {9, 9, 9, 9}), RESULT_OK);
    // Nothing moves the clock after this send until the disk call does, so the packet arrives
    // inside int 13h.
    bob->send(REQ_DISK_SPACE, word_then(0x0101, {}), bob->sequence, bob->connection, bob->psp);
    x86::Regs r;
    r.set_ah(0x00);
    m.interrupt(0x13, r);
    EXPECT_TRUE(bob->inbox.empty());  // queued while the disk call ran
    Statistics before = rig.server->statistics();
    // Carol's request is still on its way when int 28h is raised, so the idle handler has to wait
    // for it. That one catch is what late_catches must count.
    carol->send(REQ_DISK_SPACE, word_then(0x0101, {}), carol->sequence, carol->connection, carol->psp);
    x86::Regs idle;
    m.interrupt(0x28, idle);
    EXPECT_EQ(rig.server->statistics().late_catches - before.late_catches, 1u);
    auto a = bob->wait(), b = carol->wait();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->header.result, RESULT_OK);
    EXPECT_EQ(b->header.result, RESULT_OK);
}

} // namespace
} // namespace servertest
