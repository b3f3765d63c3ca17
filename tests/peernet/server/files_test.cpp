/*
 * Sends file requests to the server through simulated peers and checks both the result codes and
 * what ends up in the host folder behind the shared drive. The fixture attaches an ordinary user,
 * a second user and user 1 to one server, so tests can compare what each may do and whether one
 * connection can touch another's handles or searches. Writes may be answered before they reach the
 * disk, so tests look at the folder after the packet, close or detach that forces the data out.
 * Several tests repeat a request under its old sequence number to see the kept reply come back.
 * Each test has its own server and drive.
 */
#include "fixture.h"

#include <numeric>

namespace servertest {
namespace {

const PasswordValue ADMIN_PW = {1, 2, 3, 4}, BOB_PW = {5, 6, 7, 8}, CAROL_PW = {9, 9, 9, 9};
// Resource ids as they travel in front of a path; 0 names the control directory.
constexpr uint16_t SHARE = 0x0101, PUBLIC = 0x0102, CONTROL = 0;

struct Files : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<Peer> bob, carol, admin;
    void SetUp() override {
        // Targets for the path tests, both outside the shared folder. SHAREX begins with the
        // letters of SHARE, so a check that merely compared the start of the path would let it
        // through.
        rig.drive.write_text("SECRET/KEEP.TXT", "outside");
        rig.drive.write_text("SHAREX/KEEP.TXT", "sibling");
        rig.start();
        bob = rig.peer(2);
        carol = rig.peer(3);
        admin = rig.peer(4);
        ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
        ASSERT_EQ(carol->attach(ATTACH_TYPE_ATTACH, "CAROL", CAROL_PW), RESULT_OK);
        // A login needs a proof that the server can work out for itself: the seed comes from user
        // number 1, the node, the socket and the password, and the proof from that seed and the
        // two names padded to 16 bytes. A different socket or padding would give a different
        // proof.
        uint16_t seed = attach_seed(1, admin->ipx.node(), admin->socket, ADMIN_PW);
        ASSERT_EQ(admin->attach(ATTACH_TYPE_LOGIN, "ADMIN", ADMIN_PW, 1, login_proof(seed, name16("ADMIN"), name16("TESTSRV"))), RESULT_OK);
    }
    // Returns EEEEh if no answer came, so that a lost reply fails a comparison with a real result
    // code and is not taken for success.
    uint16_t result(Peer& p, uint16_t code, const std::vector<uint8_t>& body) {
        std::optional<Reply> r = p.call(code, body);
        return r ? r->header.result : 0xEEEE;
    }
    // Opens or creates; returns the handle or fails the test.
    uint16_t create(Peer& p, const std::string& tail, uint16_t attributes = 0, uint16_t id = SHARE) {
        // The body is the attribute word followed by the resource id and the path. If the request
        // goes unanswered the helper reports the failure and returns FFFFh as the handle.
        auto r = p.call(REQ_CREATE_OR_TRUNCATE, word_then(attributes, path_body(id, tail)));
        EXPECT_TRUE(r && r->header.result == RESULT_OK) << tail << " " << (r ? r->header.result : 0);
        return r ? word_at(r->body, 0) : 0xFFFF;
    }
    std::optional<Reply> open(Peer& p, const std::string& tail, uint16_t mode, uint16_t id = SHARE) {
        return p.call(REQ_OPEN, word_then(mode, path_body(id, tail)));
    }
    // Writes `data` as a client's write loop does: packets of `chunk` bytes, each with what is still wanted.
    void write_all(Peer& p, uint16_t handle, uint32_t at, const std::vector<uint8_t>& data, uint16_t chunk = 512) {
        for (size_t off = 0; off < data.size(); off += chunk) {
            uint16_t n = uint16_t(std::min<size_t>(chunk, data.size() - off));
            std::vector<uint8_t> part(data.begin() + long(off), data.begin() + long(off + n));
            // Each packet names its own size and how much is still wanted, itself included. For
            // 3000 bytes in packets of 512 these are 512 of 3000, 512 of 2488 and so on, down to
            // 440 of 440. The server uses the second number to decide whether it may hold the data
            // back.
            auto r = p.call(REQ_WRITE, io_body(handle, uint32_t(at + off), n, uint16_t(data.size() - off), part));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->header.result, RESULT_OK);
            ASSERT_EQ(word_at(r->body, 0), n);
        }
    }
    std::vector<uint8_t> read_all(Peer& p, uint16_t handle, uint32_t at, uint16_t total, uint16_t chunk = 512) {
        std::vector<uint8_t> out;
        // Asks for the rest packet by packet from where the last reply ended. A reply shorter than
        // asked for means the end of the file and stops the loop, so the result can be shorter
        // than total.
        while (out.size() < total) {
            uint16_t want = uint16_t(std::min<size_t>(chunk, total - out.size()));
            auto r = p.call(REQ_READ, io_body(handle, uint32_t(at + out.size()), want, uint16_t(total - out.size())));
            EXPECT_TRUE(r && r->header.result == RESULT_OK);
            if (!r || r->header.result) break;
            uint16_t n = word_at(r->body, 0);
            // The body is exactly the 2-byte count and the data it announces, with nothing behind
            // it.
            EXPECT_EQ(r->body.size(), n + 2u);
            out.insert(out.end(), r->body.begin() + 2, r->body.begin() + 2 + n);
            if (n < want) break;
        }
        return out;
    }
};

// Adding i / 251 keeps the bytes from repeating every 256 positions: with seed 1, position 0 holds
// 1 and position 256 holds 2. A block stored or read at the wrong offset therefore differs from
// the right one.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + i / 251);
    return v;
}

TEST_F(Files, WrittenBytesLandInTheFolderAndReadBack) {
    uint16_t h = create(*bob, "\\DATA.BIN");
    std::vector<uint8_t> data = pattern(3000);
    write_all(*bob, h, 0, data);
    EXPECT_EQ(rig.drive.read("SHARE/DATA.BIN"), data);
    // Shows that the packets took the write-behind path, so the comparison above covers data that
    // was answered before it was written.
    EXPECT_GT(rig.server->statistics().early_writes, 0);
    EXPECT_EQ(result(*bob, REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2}), RESULT_OK);
    // The lower-case name finds the file created in upper case.
    auto o = open(*bob, "\\data.bin", 0);
    ASSERT_EQ(o->header.result, RESULT_OK);
    ASSERT_EQ(o->body.size(), 11u);
    uint16_t rh = word_at(o->body, 0);
    uint32_t size;
    // The size is a doubleword at offset 7, which fills the 11-byte reply to its end.
    std::memcpy(&size, &o->body[7], 4);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(read_all(*bob, rh, 0, 3000), data);
    // The first read filled an IoBuffer; the following ones came from it.
    EXPECT_GE(rig.server->statistics().io_hits, 2u);
    auto end = bob->call(REQ_SEEK_FROM_END, word_then(rh, {}));
    ASSERT_EQ(end->body.size(), 4u);
    EXPECT_EQ(word_at(end->body, 0), 3000);
    // A read past the end comes back short.
    auto tail = bob->call(REQ_READ, io_body(rh, 2990, 100, 100));
    // The file ends at 3000, so a read of 100 from 2990 yields 10 bytes and no error.
    EXPECT_EQ(word_at(tail->body, 0), 10);
    // A write of nothing sets the length.
    uint16_t w = word_at(open(*bob, "\\DATA.BIN", 2)->body, 0);
    // With a count of 0 the offset becomes the new length, as with the DOS write call: the 3000
    // bytes are cut to 100.
    EXPECT_EQ(result(*bob, REQ_WRITE, io_body(w, 100, 0, 0)), RESULT_OK);
    EXPECT_EQ(rig.drive.read("SHARE/DATA.BIN"), std::vector<uint8_t>(data.begin(), data.begin() + 100));
}

TEST_F(Files, WriteBehindHoldsDataUntilItsBufferIsFull) {
    uint16_t h = create(*bob, "\\WB.BIN");
    std::vector<uint8_t> data = pattern(1536);
    auto first = bob->call(REQ_WRITE, io_body(h, 0, 512, 1536, std::vector<uint8_t>(data.begin(), data.begin() + 512)));
    EXPECT_EQ(word_at(first->body, 0), 512);
    EXPECT_TRUE(rig.drive.read("SHARE/WB.BIN").empty());  // answered, not yet written
    // The early reply is kept: a retransmission gets it again and writes nothing twice.
    bob->send(REQ_WRITE, io_body(h, 0, 512, 1536, std::vector<uint8_t>(data.begin(), data.begin() + 512)),
              uint8_t(bob->sequence - 1), bob->connection, bob->psp);
    // The peer's sequence number has already moved on, so one less repeats the request just
    // answered. The server has to recognise it and send the stored reply.
    auto again = bob->wait();
    EXPECT_EQ(again->body, first->body);
    bob->call(REQ_WRITE, io_body(h, 512, 512, 1024, std::vector<uint8_t>(data.begin() + 512, data.begin() + 1024)));
    // Two packets of 512 fill the buffer, and both go to the disk together. The client still has
    // 512 to send, but there is no room left to wait for them.
    EXPECT_EQ(rig.drive.read("SHARE/WB.BIN").size(), 1024u);  // the buffer had no room for the next packet
    // Here the packet's size equals what is still wanted, so nothing is left to wait for and the
    // data is on the disk when the reply arrives.
    bob->call(REQ_WRITE, io_body(h, 1024, 512, 512, std::vector<uint8_t>(data.begin() + 1024, data.end())));
    EXPECT_EQ(rig.drive.read("SHARE/WB.BIN"), data);
}

TEST_F(Files, ACloseFlushesWhatAWriteLeftInItsBuffer) {
    uint16_t h = create(*bob, "\\HALF.BIN");
    std::vector<uint8_t> data = pattern(512);
    // The client announces 2048 bytes and sends 512, so the server goes on waiting for more and
    // the data stays in its buffer until something else forces it out.
    bob->call(REQ_WRITE, io_body(h, 0, 512, 2048, data));  // the client stops after one packet
    EXPECT_TRUE(rig.drive.read("SHARE/HALF.BIN").empty());
    EXPECT_EQ(result(*bob, REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2}), RESULT_OK);
    EXPECT_EQ(rig.drive.read("SHARE/HALF.BIN"), data);
}

TEST_F(Files, ADetachFlushesWhatAWriteLeftInItsBuffer) {
    uint16_t h = create(*bob, "\\GONE.BIN");
    std::vector<uint8_t> data = pattern(512);
    bob->call(REQ_WRITE, io_body(h, 0, 512, 2048, data));
    EXPECT_TRUE(rig.drive.read("SHARE/GONE.BIN").empty());
    // Detaching has to write the buffer out before it closes the handle; the other way round, data
    // already acknowledged to the client would be lost.
    EXPECT_EQ(result(*bob, REQ_DETACH, {}), RESULT_OK);
    EXPECT_EQ(rig.drive.read("SHARE/GONE.BIN"), data);
    EXPECT_EQ(rig.server->statistics().open_handles, 0);
}

TEST_F(Files, AFailedWriteBehindIsReportedByTheNextWriteAndCached) {
    rig.drive.write_text("SHARE/RO.TXT", "read only");
    uint16_t h = word_at(open(*bob, "\\RO.TXT", 0)->body, 0);  // opened for reading
    std::vector<uint8_t> data = pattern(512);
    // The handle cannot write, but the packet is merely put into the buffer, so the server does
    // not find out yet and answers with success.
    EXPECT_EQ(result(*bob, REQ_WRITE, io_body(h, 0, 512, 1536, data)), RESULT_OK);
    EXPECT_EQ(result(*bob, REQ_WRITE, io_body(h, 512, 512, 1024, data)), RESULT_OK);  // flushes, and fails
    // The flush failed after its packet had been acknowledged, so this is the first reply that can
    // carry the error. The repeat below shows that a retransmission gets the same refusal.
    auto third = bob->call(REQ_WRITE, io_body(h, 1024, 512, 512, data));
    EXPECT_EQ(third->header.result, RESULT_DOS_ERROR | dos::ERROR_ACCESS_DENIED);
    bob->send(REQ_WRITE, io_body(h, 1024, 512, 512, data), uint8_t(bob->sequence - 1), bob->connection, bob->psp);
    EXPECT_EQ(bob->wait()->header.result, RESULT_DOS_ERROR | dos::ERROR_ACCESS_DENIED);
    EXPECT_EQ(rig.drive.read("SHARE/RO.TXT"), std::vector<uint8_t>({'r', 'e', 'a', 'd', ' ', 'o', 'n', 'l', 'y'}));
    // The outcome was reported once; a plain write now fails on its own.
    EXPECT_EQ(result(*bob, REQ_WRITE, io_body(h, 0, 4, 4, {1, 2, 3, 4})), RESULT_DOS_ERROR | dos::ERROR_ACCESS_DENIED);
}

TEST_F(Files, WriteCountsAreBoundedByThePacket) {
    uint16_t h = create(*bob, "\\B.BIN");
    // Claims 400 bytes but carries 4.
    EXPECT_EQ(result(*bob, REQ_WRITE, io_body(h, 0, 400, 400, {1, 2, 3, 4})), RESULT_FAILED);
    EXPECT_TRUE(rig.drive.read("SHARE/B.BIN").empty());
}

TEST_F(Files, ReadAheadIsOffWithoutIoBuffersOrWhenOneReplyCarriesEverything) {
    std::vector<uint8_t> data = pattern(2000);
    rig.drive.write("SHARE/R.BIN", data);
    uint16_t h = word_at(open(*bob, "\\R.BIN", 0)->body, 0);
    // Size and total are both 400, so one reply carries everything and there is nothing to read
    // ahead.
    EXPECT_EQ(read_all(*bob, h, 0, 400, 400), std::vector<uint8_t>(data.begin(), data.begin() + 400));
    EXPECT_EQ(rig.server->statistics().io_hits, 0u);
    // Another handle's read releases the connection's read-ahead buffer.
    EXPECT_EQ(read_all(*bob, h, 0, 2000).size(), 2000u);
    uint16_t h2 = word_at(open(*bob, "\\R.BIN", 0)->body, 0);
    uint32_t misses = rig.server->statistics().io_misses;
    read_all(*bob, h2, 0, 1024);
    // Two packets are needed for 1024 bytes. The first misses and fills the buffer and the second
    // is served from it, so the counter rises by exactly one.
    EXPECT_EQ(rig.server->statistics().io_misses, misses + 1);
}

TEST_F(Files, HandlesServeOnlyTheirConnection) {
    uint16_t h = create(*bob, "\\MINE.TXT");
    write_all(*bob, h, 0, {1, 2, 3});
    // Carol sends Bob's handle number with each request that takes a handle here. She gets DOS
    // error 6, invalid handle, just as for a number that was never opened, so the reply does not
    // tell her that the handle exists.
    const std::pair<uint16_t, std::vector<uint8_t>> requests[] = {
        {REQ_READ, io_body(h, 0, 3, 3)},
        {REQ_WRITE, io_body(h, 0, 1, 1, {9})},
        {REQ_SEEK_FROM_END, word_then(h, {})},
        {REQ_COMMIT, word_then(h, {})},
        {REQ_LOCK_RANGE, io_body(h, 0, 1, 0)},
        {REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2}},
        {REQ_READ, io_body(7, 0, 3, 3)},  // never opened
    };
    for (const auto& [code, body] : requests) EXPECT_EQ(result(*carol, code, body), RESULT_DOS_ERROR | 0x06) << code;
    EXPECT_EQ(rig.drive.read("SHARE/MINE.TXT"), std::vector<uint8_t>({1, 2, 3}));
    // Bob's handle still works, so Carol's close did not reach it.
    EXPECT_EQ(result(*bob, REQ_SEEK_FROM_END, word_then(h, {})), RESULT_OK);
}

TEST_F(Files, RangeLocksAndSharing) {
    uint16_t hb = create(*bob, "\\SHARED.TXT");
    write_all(*bob, hb, 0, pattern(100));
    // The creating handle holds the file exclusively, so it has to be closed before both users can
    // open it in mode 42h, read and write with sharing allowed.
    EXPECT_EQ(result(*bob, REQ_CLOSE, {uint8_t(hb), uint8_t(hb >> 8), 0, 0, 0, 2}), RESULT_OK);
    uint16_t b = word_at(open(*bob, "\\SHARED.TXT", 0x42)->body, 0);
    uint16_t c = word_at(open(*carol, "\\SHARED.TXT", 0x42)->body, 0);
    // The body is 10 bytes: the handle at 0, the offset at 2 and the length at 6.
    auto lock = [&](Peer& p, uint16_t h, uint32_t off, uint32_t len, bool on) {
        std::vector<uint8_t> body(10);
        std::memcpy(body.data(), &h, 2);
        std::memcpy(body.data() + 2, &off, 4);
        std::memcpy(body.data() + 6, &len, 4);
        return result(p, on ? REQ_LOCK_RANGE : REQ_UNLOCK_RANGE, body);
    };
    // Bob locks bytes 10 to 29. Carol's lock on 25 to 34 overlaps it, and her read at 15 falls
    // inside; both get error 21h, lock violation. Her read at 40 lies outside and succeeds.
    EXPECT_EQ(lock(*bob, b, 10, 20, true), RESULT_OK);
    EXPECT_EQ(lock(*carol, c, 25, 10, true), RESULT_DOS_ERROR | 0x21);
    EXPECT_EQ(result(*carol, REQ_READ, io_body(c, 15, 4, 4)), RESULT_DOS_ERROR | 0x21);
    EXPECT_EQ(result(*carol, REQ_READ, io_body(c, 40, 4, 4)), RESULT_OK);
    // Giving the exact range is not enough to release it: the lock belongs to the handle that set
    // it.
    EXPECT_EQ(lock(*carol, c, 10, 20, false), RESULT_DOS_ERROR | 0x21);
    EXPECT_EQ(lock(*bob, b, 10, 20, false), RESULT_OK);
    EXPECT_EQ(result(*carol, REQ_READ, io_body(c, 15, 4, 4)), RESULT_OK);
    // A created file is held exclusively (mode 12h): nobody else opens it.
    create(*bob, "\\EXCL.TXT");
    EXPECT_EQ(open(*carol, "\\EXCL.TXT", 0)->header.result, RESULT_DOS_ERROR | 0x20);
    // Created read-only, the creating handle is kept and the file stays open to others.
    create(*bob, "\\RDONLY.TXT", 0x01);
    EXPECT_EQ(open(*carol, "\\RDONLY.TXT", 0)->header.result, RESULT_OK);
}

TEST_F(Files, DirectoriesFindsRenameDeleteAndAttributes) {
    EXPECT_EQ(result(*bob, REQ_MKDIR, path_body(SHARE, "\\SUB")), RESULT_OK);
    EXPECT_TRUE(fs::is_directory(rig.drive.root / "SHARE/SUB"));
    EXPECT_EQ(result(*bob, REQ_MKDIR, path_body(SHARE, "\\SUB")), RESULT_DOS_ERROR | 0x05);
    EXPECT_EQ(result(*bob, REQ_CHDIR, path_body(SHARE, "\\SUB")), RESULT_OK);
    EXPECT_EQ(result(*bob, REQ_CHDIR, path_body(SHARE, "\\NONE")), RESULT_DOS_ERROR | 0x03);
    EXPECT_EQ(result(*bob, REQ_CHDIR, path_body(SHARE, "")), RESULT_OK);
    for (const char* n : {"A.TXT", "B.TXT", "C.DOC"}) rig.drive.write_text(std::string("SHARE/SUB/") + n, n);
    // Find first and next walk the directory.
    auto first = bob->call(REQ_FIND_FIRST, word_then(0x00, path_body(SHARE, "\\SUB\\*.*")));
    ASSERT_EQ(first->header.result, RESULT_OK);
    // The resource id takes 2 bytes and the DOS find data 43. The name stands at offset 30 of that
    // data.
    ASSERT_EQ(first->body.size(), 45u);
    std::vector<std::string> names = {reinterpret_cast<const char*>(&first->body[2 + 30])};
    std::vector<uint8_t> find(first->body.begin() + 2, first->body.end());
    for (;;) {
        // The search state lives in the find data itself, so each request has to send back the
        // block from the reply before. Error 12h, no more files, ends the loop.
        auto next = bob->call(REQ_FIND_NEXT, word_then(SHARE, find));
        if (next->header.result != RESULT_OK) {
            EXPECT_EQ(next->header.result, RESULT_DOS_ERROR | 0x12);
            break;
        }
        ASSERT_EQ(next->body.size(), 45u);
        EXPECT_EQ(word_at(next->body, 0), SHARE);
        find.assign(next->body.begin() + 2, next->body.end());
        names.push_back(reinterpret_cast<const char*>(&find[30]));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "B.TXT", "C.DOC"}));
    // A search state the server did not issue to this connection is not continued.
    auto forged = word_then(SHARE, find);
    // Changes one byte in the first 21 bytes of the find data, the part where DOS keeps its search
    // state. Passed on unchecked, it would steer DOS's search to something the server never
    // approved.
    forged[2 + 15] ^= 0x5A;
    EXPECT_NE(result(*bob, REQ_FIND_NEXT, forged), RESULT_OK);
    auto bobs = bob->call(REQ_FIND_FIRST, word_then(0x00, path_body(SHARE, "\\SUB\\*.*")));
    // Bob's block is genuine but was issued to his connection, so for Carol the search is simply
    // over.
    EXPECT_EQ(result(*carol, REQ_FIND_NEXT, word_then(SHARE, std::vector<uint8_t>(bobs->body.begin() + 2, bobs->body.end()))),
              RESULT_DOS_ERROR | 0x12);
    // Rename, plain and with wildcards (in the old name's directory).
    EXPECT_EQ(result(*bob, REQ_RENAME, [] {
                  auto b = path_body(SHARE, "\\SUB\\A.TXT");
                  auto n = path_body(0, "\\SUB\\Z.TXT");
                  b.insert(b.end(), n.begin() + 2, n.end());
                  return b;
              }()),
              RESULT_OK);
    EXPECT_TRUE(rig.drive.exists("SHARE/SUB/Z.TXT"));
    EXPECT_EQ(result(*bob, REQ_RENAME, [] {
                  auto b = path_body(SHARE, "\\SUB\\*.TXT");
                  auto n = path_body(0, "\\OTHER\\*.BAK");
                  b.insert(b.end(), n.begin() + 2, n.end());
                  return b;
              }()),
              RESULT_OK);
    EXPECT_TRUE(rig.drive.exists("SHARE/SUB/Z.BAK"));
    EXPECT_TRUE(rig.drive.exists("SHARE/SUB/B.BAK"));
    EXPECT_TRUE(rig.drive.exists("SHARE/SUB/C.DOC"));
    // Delete with wildcards.
    EXPECT_EQ(result(*bob, REQ_DELETE, path_body(SHARE, "\\SUB\\*.BAK")), RESULT_OK);
    EXPECT_FALSE(rig.drive.exists("SHARE/SUB/Z.BAK"));
    EXPECT_FALSE(rig.drive.exists("SHARE/SUB/B.BAK"));
    EXPECT_TRUE(rig.drive.exists("SHARE/SUB/C.DOC"));
    // The same pattern again: the files are gone, so DOS error 2, file not found, comes back and
    // not an empty success.
    EXPECT_EQ(result(*bob, REQ_DELETE, path_body(SHARE, "\\SUB\\*.BAK")), RESULT_DOS_ERROR | 0x02);
    // Attributes: only read-only, hidden, system and archive are taken.
    EXPECT_EQ(result(*bob, REQ_FILE_ATTRIBUTES, word_then(0x3F, path_body(SHARE, "\\SUB\\C.DOC"))), RESULT_OK);
    x86::Regs r;
    r.set_ax(0x4300);
    // The 19 bytes are the 18 characters of the path and the terminating NUL that DOS needs.
    rig.pc->machine.memory().write_bytes({0x9000, 0}, std::span(reinterpret_cast<const uint8_t*>("C:\\SHARE\\SUB\\C.DOC"), 19));
    r.ds = 0x9000;
    r.set_dx(0);
    rig.pc->machine.interrupt(0x21, r);
    // 3Fh was asked for, and 08h (volume label) and 10h (directory) are dropped: 01h + 02h + 04h +
    // 20h = 27h.
    EXPECT_EQ(r.cx(), 0x27);
    // The file has just been made read-only, and the delete request removes it all the same.
    EXPECT_EQ(result(*bob, REQ_DELETE, path_body(SHARE, "\\SUB\\C.DOC")), RESULT_OK);
    EXPECT_EQ(result(*bob, REQ_RMDIR, path_body(SHARE, "\\SUB")), RESULT_OK);
    EXPECT_FALSE(rig.drive.exists("SHARE/SUB"));
    // Open of a missing file: 9902h whatever DOS said.
    EXPECT_EQ(open(*bob, "\\NOPE\\X.TXT", 0)->header.result, RESULT_DOS_ERROR | 0x02);
    // Disk space.
    auto space = bob->call(REQ_DISK_SPACE, word_then(SHARE, {}));
    ASSERT_EQ(space->body.size(), 8u);
    EXPECT_EQ(word_at(space->body, 4), 512);
    EXPECT_EQ(word_at(space->body, 6), 8);
    EXPECT_EQ(result(*bob, REQ_DISK_SPACE, word_then(0x0999, {})), RESULT_NO_RESOURCE);
}

TEST_F(Files, RightsOfEachUser) {
    rig.drive.write_text("PUBLIC/README.TXT", "hello");
    struct Case {
        const char* what;
        Peer* who;
        uint16_t code;
        std::vector<uint8_t> body;
        uint16_t result;
    };
    // The rows run in order and build on each other: Carol creates PUBLIC\NEW, and user 1 removes
    // it in the next row.
    const Case cases[] = {
        {"read-only user opens for reading", bob.get(), REQ_OPEN, word_then(0, path_body(PUBLIC, "\\README.TXT")), RESULT_OK},
        {"read-only user opens for writing", bob.get(), REQ_OPEN, word_then(2, path_body(PUBLIC, "\\README.TXT")), RESULT_ACCESS_DENIED},
        {"read-only user lists", bob.get(), REQ_FIND_FIRST, word_then(0, path_body(PUBLIC, "\\*.*")), RESULT_OK},
        {"read-only user changes directory", bob.get(), REQ_CHDIR, path_body(PUBLIC, "\\"), RESULT_OK},
        {"read-only user makes a directory", bob.get(), REQ_MKDIR, path_body(PUBLIC, "\\NEW"), RESULT_ACCESS_DENIED},
        {"read-only user deletes", bob.get(), REQ_DELETE, path_body(PUBLIC, "\\README.TXT"), RESULT_ACCESS_DENIED},
        {"access list grants all", carol.get(), REQ_MKDIR, path_body(PUBLIC, "\\NEW"), RESULT_OK},
        {"user 1 everywhere", admin.get(), REQ_RMDIR, path_body(PUBLIC, "\\NEW"), RESULT_OK},
        {"a printer or unknown id", bob.get(), REQ_MKDIR, path_body(0x0777, "\\X"), RESULT_NO_RESOURCE},
        // The control directory: all rights for user 1, reading for the rest, never the user database.
        {"control: others read", bob.get(), REQ_OPEN, word_then(0, path_body(CONTROL, "\\SERVER")), RESULT_OK},
        {"control: others never read USER", bob.get(), REQ_OPEN, word_then(0, path_body(CONTROL, "\\USER")), RESULT_ACCESS_DENIED},
        {"control: not by another spelling", bob.get(), REQ_OPEN, word_then(0, path_body(CONTROL, "\\user")), RESULT_ACCESS_DENIED},
        {"control: others write nothing", bob.get(), REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(CONTROL, "\\RESOURCE")), RESULT_ACCESS_DENIED},
        {"control: user 1 reads USER", admin.get(), REQ_OPEN, word_then(0, path_body(CONTROL, "\\USER")), RESULT_OK},
        {"control: user 1 writes", admin.get(), REQ_MKDIR, path_body(CONTROL, "\\TMP"), RESULT_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(result(*c.who, c.code, c.body), c.result) << c.what;
    // Returns the rights byte from the reply, or the negated result code, so that a refusal cannot
    // be mistaken for a rights value. Bob's 1 goes with reading alone and Carol's 0 with full
    // rights, matching the table above.
    auto rights = [&](Peer& p, const std::string& name) {
        std::vector<uint8_t> body(17, 0);
        body[0] = RESOURCE_DIRECTORY;
        std::memcpy(&body[1], name.data(), name.size());
        auto r = p.call(REQ_FIND_RESOURCE, body);
        return r->header.result == RESULT_OK ? int(r->body[2]) : -int(r->header.result);
    };
    EXPECT_EQ(rights(*bob, "PUBLIC"), 1);
    EXPECT_EQ(rights(*carol, "PUBLIC"), 0);
    EXPECT_EQ(rights(*bob, "TRLCTL"), 1);
    EXPECT_EQ(rights(*admin, "TRLCTL"), 0);
    EXPECT_EQ(rights(*bob, "NOSUCH"), -int(RESULT_NO_RESOURCE));
}

TEST_F(Files, ControlOnlyConnections) {
    auto control = rig.peer(8);
    ASSERT_EQ(control->attach(ATTACH_TYPE_CONTROL, "", {}), RESULT_OK);
    std::vector<uint8_t> find(17, 0);
    find[0] = RESOURCE_DIRECTORY;
    std::memcpy(&find[1], "SHARE", 5);
    EXPECT_EQ(result(*control, REQ_FIND_RESOURCE, find), RESULT_FAILED);
    // TRLCTL is longer than the SHARE it replaces, so no letter of the old name is left over in
    // the field.
    std::memcpy(&find[1], "TRLCTL", 6);
    EXPECT_EQ(result(*control, REQ_FIND_RESOURCE, find), RESULT_OK);
    // The id is valid and the file does not exist, yet the answer is a refusal: rights are checked
    // before the path is looked up.
    EXPECT_EQ(result(*control, REQ_OPEN, word_then(0, path_body(SHARE, "\\X"))), RESULT_ACCESS_DENIED);
    EXPECT_EQ(result(*control, REQ_DISK_SPACE, word_then(SHARE, {})), RESULT_ACCESS_DENIED);
    EXPECT_EQ(result(*control, REQ_OPEN, word_then(0, path_body(CONTROL, "\\SERVER"))), RESULT_OK);
    EXPECT_EQ(result(*control, REQ_OPEN, word_then(0, path_body(CONTROL, "\\USER"))), RESULT_ACCESS_DENIED);
    EXPECT_EQ(result(*control, REQ_MKDIR, path_body(CONTROL, "\\X")), RESULT_ACCESS_DENIED);
}

TEST_F(Files, AdministrativeRequestsNeedUserOne) {
    std::vector<uint8_t> update = {1, 0x34, 0x12, 0, 0, 0, 0, 0};
    std::vector<uint8_t> set_date = {1, 0xCF, 0x07, 5, 6, 7, 8, 9};  // 1999-05-06 07:08:09
    std::vector<uint8_t> share_name(16, 0);
    std::memcpy(share_name.data(), "SHARE", 5);
    EXPECT_EQ(result(*bob, REQ_UPDATE_SETTINGS, update), RESULT_ACCESS_DENIED);
    // A body of zeros passes for an ordinary user, so the refusal above depends on what the
    // request asks for and not on its code alone.
    EXPECT_EQ(result(*bob, REQ_UPDATE_SETTINGS, std::vector<uint8_t>(8, 0)), RESULT_OK);
    EXPECT_EQ(result(*bob, REQ_DATE_TIME, set_date), RESULT_ACCESS_DENIED);
    EXPECT_EQ(result(*bob, REQ_LOCK_RESOURCE, share_name), RESULT_ACCESS_DENIED);
    EXPECT_EQ(result(*admin, REQ_UPDATE_SETTINGS, update), RESULT_OK);
    EXPECT_EQ(result(*admin, REQ_DATE_TIME, set_date), RESULT_OK);
    // A leading 0 reads the clock and a leading 1 sets it. CFh 07h in the request is the year
    // 07CFh = 1999, low byte first.
    auto now = bob->call(REQ_DATE_TIME, {0});
    ASSERT_EQ(now->body.size(), 7u);
    EXPECT_EQ(word_at(now->body, 0), 1999);
    EXPECT_EQ(now->body[2], 5);
    EXPECT_EQ(now->body[3], 6);
    EXPECT_EQ(now->body[4], 7);
    // There is no month 13. DOS reports a date it rejects with AL = FFh, which becomes the low
    // byte of the result.
    EXPECT_EQ(result(*admin, REQ_DATE_TIME, {1, 0xCF, 0x07, 13, 1, 0, 0, 0}), RESULT_DOS_ERROR | 0xFF);
    EXPECT_EQ(result(*admin, REQ_LOCK_RESOURCE, share_name), RESULT_OK);
    EXPECT_EQ(rig.server->resource(1).lock_flag, 1);
    EXPECT_EQ(result(*bob, REQ_UNLOCK_RESOURCE, share_name), RESULT_ACCESS_DENIED);
    // The lock is still there after Bob's attempt, so this succeeds, and the repeat below fails
    // because nothing is locked any more.
    EXPECT_EQ(result(*admin, REQ_UNLOCK_RESOURCE, share_name), RESULT_OK);
    EXPECT_EQ(result(*admin, REQ_UNLOCK_RESOURCE, share_name), RESULT_FAILED);
}

TEST_F(Files, HostilePathsNeverLeaveTheResource) {
    const char* tails[] = {
        "\\..\\SECRET\\KEEP.TXT", "\\SUB\\..\\..\\SECRET\\KEEP.TXT", "\\A/../../SECRET/KEEP.TXT", "X\\KEEP.TXT",
        "..\\SECRET\\KEEP.TXT", "\\...\\KEEP.TXT", "\\C:\\SECRET\\KEEP.TXT", "\\..", "/../SECRET/KEEP.TXT",
        "\\SUB\\....", "\\..\\SHAREX\\KEEP.TXT",
    };
    auto snapshot = [&] {
        std::map<std::string, std::vector<uint8_t>> files;
        for (const auto& e : fs::recursive_directory_iterator(rig.drive.root))
            if (!fs::path(e.path()).string().starts_with((rig.drive.root / "SHARE").string())) files[e.path().string()] = e.is_regular_file() ? rig.drive.read(fs::relative(e.path(), rig.drive.root)) : std::vector<uint8_t>{};
        return files;
    };
    auto before = snapshot();
    for (const char* t : tails) {
        std::string tail = t;
        // User 1 has all rights on the share, so a refusal here can come only from the path
        // itself. Each request that takes a path is tried, since each could pass it to DOS.
        EXPECT_EQ(result(*admin, REQ_OPEN, word_then(2, path_body(SHARE, tail))), RESULT_ACCESS_DENIED) << tail;
        EXPECT_EQ(result(*admin, REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(SHARE, tail))), RESULT_ACCESS_DENIED) << tail;
        EXPECT_EQ(result(*admin, REQ_DELETE, path_body(SHARE, tail)), RESULT_ACCESS_DENIED) << tail;
        EXPECT_EQ(result(*admin, REQ_MKDIR, path_body(SHARE, tail)), RESULT_ACCESS_DENIED) << tail;
        EXPECT_EQ(result(*admin, REQ_FIND_FIRST, word_then(0x16, path_body(SHARE, tail))), RESULT_ACCESS_DENIED) << tail;
        EXPECT_EQ(result(*admin, REQ_FILE_ATTRIBUTES, word_then(0, path_body(SHARE, tail))), RESULT_ACCESS_DENIED) << tail;
        auto rename = path_body(SHARE, "\\OK.TXT");
        auto target = path_body(0, tail);
        // The old name is harmless and the new one hostile. The target's resource id is cut off
        // because the request has just one.
        rename.insert(rename.end(), target.begin() + 2, target.end());
        // Written afresh for each tail, so the source exists and the refusal cannot be put down to
        // a missing file.
        rig.drive.write_text("SHARE/OK.TXT", "ok");
        EXPECT_EQ(result(*admin, REQ_RENAME, rename), RESULT_ACCESS_DENIED) << tail;
        EXPECT_TRUE(rig.drive.exists("SHARE/OK.TXT")) << tail;
    }
    // A tail that fills its 64 bytes without a NUL, and a combined path that does not fit the work area.
    std::string long_tail(64, 'A');
    long_tail[0] = '\\';
    // Backslashes at 0, 9, 18 and so on up to 63 leave names of 8 letters, each valid in itself.
    // The path is therefore refused for its length, with DOS error 3, path not found.
    for (size_t i = 9; i < 64; i += 9) long_tail[i] = '\\';
    EXPECT_EQ(result(*admin, REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(SHARE, long_tail))), RESULT_DOS_ERROR | 0x03);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Files, ProcessSlotsAndClosingAProcessesFiles) {
    // Six slots: each PSP of a connection takes one.
    for (uint16_t psp = 1; psp <= 6; ++psp) {
        // The process number goes out with each request, so changing it makes the same peer look
        // like another program on the client's PC.
        bob->psp = psp;
        create(*bob, "\\P" + std::to_string(psp) + ".TXT");
    }
    bob->psp = 7;
    // All six slots are taken, and the request is refused although the connection and its user are
    // in order.
    EXPECT_EQ(result(*bob, REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(SHARE, "\\P7.TXT"))), RESULT_NO_PROCESS_SLOT);
    EXPECT_EQ(rig.server->statistics().slots_in_use, 6);
    EXPECT_EQ(rig.server->statistics().open_handles, 6);
    bob->psp = 3;
    EXPECT_EQ(result(*bob, REQ_CLOSE_PROCESS_FILES, {}), RESULT_OK);
    // Process 3 had one file open, so 6 drops to 5 and the other processes keep theirs. Its slot
    // is free afterwards: the second request finds nothing to close, and process 7 can move in.
    EXPECT_EQ(rig.server->statistics().open_handles, 5);
    EXPECT_EQ(result(*bob, REQ_CLOSE_PROCESS_FILES, {}), RESULT_FAILED);
    bob->psp = 7;
    create(*bob, "\\P7.TXT");
    // Detach closes everything the connection held.
    EXPECT_EQ(result(*bob, REQ_DETACH, {}), RESULT_OK);
    EXPECT_EQ(rig.server->statistics().open_handles, 0);
    EXPECT_EQ(rig.server->statistics().slots_in_use, 0);
}

} // namespace
} // namespace servertest

namespace servertest {
namespace {

TEST_F(Files, CloseSetsTheTimeStampUnlessTold0200h) {
    auto stamp = [&](const std::string& tail) {
        auto f = bob->call(REQ_FIND_FIRST, word_then(0, path_body(SHARE, tail)));
        EXPECT_EQ(f->header.result, RESULT_OK) << tail;
        // Time and date stand at offsets 22 and 24 of the DOS find data, which begins after the
        // 2-byte resource id.
        return std::make_pair(word_at(f->body, 2 + 22), word_at(f->body, 2 + 24));
    };
    // DOS counts seconds in twos, so 15 stands for 30, and years from 1980. The time packs to
    // 20480 + 640 + 15 = 21135 and the date to 7680 + 224 + 4 = 7908.
    const uint16_t time = 10 << 11 | 20 << 5 | 15, date = (1995 - 1980) << 9 | 7 << 5 | 4;  // 4 Jul 1995 10:20:30
    uint16_t a = create(*bob, "\\STAMPED.TXT");
    write_all(*bob, a, 0, {1});
    EXPECT_EQ(result(*bob, REQ_CLOSE, {uint8_t(a), uint8_t(a >> 8), uint8_t(time), uint8_t(time >> 8), uint8_t(date), uint8_t(date >> 8)}), RESULT_OK);
    EXPECT_EQ(stamp("\\STAMPED.TXT"), std::make_pair(time, date));
    uint16_t b = create(*bob, "\\KEPT.TXT");
    auto before = stamp("\\KEPT.TXT");
    // The date word is 0200h, which has month 0 and day 0 and so cannot be a real date. The time
    // word sent with it has to be ignored as well.
    EXPECT_EQ(result(*bob, REQ_CLOSE, {uint8_t(b), uint8_t(b >> 8), uint8_t(time), uint8_t(time >> 8), 0x00, 0x02}), RESULT_OK);
    EXPECT_EQ(stamp("\\KEPT.TXT"), before);
}

TEST_F(Files, ABusyReadAheadSendGivesUpAndTheRetransmissionIsServed) {
    std::vector<uint8_t> data = pattern(2000);
    rig.drive.write("SHARE/RA.BIN", data);
    uint16_t h = word_at(open(*bob, "\\RA.BIN", 0)->body, 0);
    // The read-ahead ECB never finishes its last send.
    x86::Memory& mem = rig.pc->machine.memory();
    // Entries of 30h bytes start at 200h in the server's data segment, so the sixth lies at 2F0h.
    // A change to that layout has to be followed here.
    FarPtr ecb{rig.server->data_segment(), uint16_t(0x200 + 5 * 0x30)};
    ipx::Ecb e = mem.read<ipx::Ecb>(ecb);
    e.in_use = ipx::IN_USE_SENDING;
    mem.write(ecb, e);
    bob->send(REQ_READ, io_body(h, 0, 512, 2000), bob->sequence, bob->connection, bob->psp);
    EXPECT_FALSE(bob->wait(50));
    // Giving up has to release the buffer too; otherwise each failed send would take one out of
    // use for good.
    EXPECT_EQ(rig.server->statistics().io_in_use, 0);
    e.in_use = 0;
    mem.write(ecb, e);
    // The same sequence number is sent again. The request was never answered, so the server has to
    // carry it out now and not treat it as finished.
    auto r = bob->resend_until_answered(REQ_READ, io_body(h, 0, 512, 2000), bob->sequence, bob->connection);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<uint8_t>(r->body.begin() + 2, r->body.end()), std::vector<uint8_t>(data.begin(), data.begin() + 512));
}

} // namespace
} // namespace servertest
