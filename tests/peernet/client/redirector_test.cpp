// The redirector's requests and answers against the scripted server: what goes on the wire for each DOS
// call, the rights pre-check, the error mapping and DOS's fields.
#include "rig.h"
#include "tests/peernet/e2e/dos_program.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using e2e::Program;

// The two bytes differ (77h low, 07h high), so a request that carried them in the wrong order
// would fail the comparisons in the tests.
constexpr uint16_t RESOURCE_ID = 0x0777;

// Each test gets its own PC with the client loaded and one connection attached. Programs run
// inside run(), and what the server recorded stays readable after they have ended.
struct Redirected : ::testing::Test {
    Rig r;
    // Goes out as the third byte of the find-resource answer and is read when that request
    // arrives, so a test has to set it before it redirects a drive.
    uint8_t rights = 0;
    // Per request code: the result and body the scripted server answers with (default: success, no body).
    std::map<uint16_t, Answer> answers;

    void SetUp() override { start(); }
    // Major version 3 is presented as 3.31, any other with minor version 0. The order matters: the
    // version is in place before the client loads, and the script goes in after the attach,
    // because answer() would meet an attach request with an empty body instead of an attach reply.
    void start(uint8_t dos_major = 5) {
        r.pc.dos.set_version(dos_major, dos_major == 3 ? 31 : 0);
        ASSERT_EQ(r.load(), 0);
        ASSERT_FALSE(r.attach(r.block()).carry());  // with the scripted server's own attach answer
        r.server.script = [this](const Seen& s) { return answer(s); };
    }
    Answer answer(const Seen& s) {
        if (s.header.code == REQ_FIND_RESOURCE) {
            Answer a;
            a.body = {uint8_t(RESOURCE_ID), uint8_t(RESOURCE_ID >> 8), rights};
            return a;
        }
        uint16_t code = s.header.code;  // a copy: the packed field cannot be bound by reference
        // The map is searched again at each request, so a test can change an answer between two
        // calls of the same program.
        auto it = answers.find(code);
        return it == answers.end() ? Answer{} : it->second;
    }
    // Each call starts a new process. An ASSERT that fails in the body leaves only the body: the
    // process still ends with 0 and the test goes on after run().
    void run(const std::function<void(Program&)>& body) {
        r.pc.dos.run("APP.EXE", "", [&](dos::Process& p) {
            Program prog(p);
            body(prog);
            return 0;
        });
    }
    void redirect(Program& p) { ASSERT_EQ(p.redirect('E', "\\\\FILESRV\\DATA"), 0); }
    // Builds the file data that answers an open or a create: handle at 0, attribute at 2, time and
    // date at 3 to 6 (left zero), size at 7, low bytes first. directory_data(0x1234, 300) gives 34
    // 12 20 00 00 00 00 2C 01 00 00.
    static std::vector<uint8_t> directory_data(uint16_t handle, uint32_t size) {
        std::vector<uint8_t> b(11, 0);
        b[0] = uint8_t(handle), b[1] = uint8_t(handle >> 8);
        b[2] = 0x20;
        std::memcpy(b.data() + 7, &size, 4);
        return b;
    }
    // Takes a fixed 64 bytes from `at` and cuts them at the first zero, so the body must reach
    // that far and hold a zero there. Bytes after the terminator do not take part in the
    // comparison.
    std::vector<uint8_t> path_tail(const Seen& s, size_t at) const {
        std::string t(reinterpret_cast<const char*>(s.body.data() + at), 64);
        t.resize(t.find('\0'));
        return {t.begin(), t.end()};
    }
};

TEST_F(Redirected, FailuresAreMappedToDosErrorsAndPostedAsNetworkErrors) {
    // 9905h and 9820h come back as their low byte, while the named results are translated one by
    // one. 1234h belongs to neither group and ends as 3Bh, like RESULT_FAILED.
    struct Case {
        uint16_t result, dos_error;
    } cases[] = {{0x9905, 0x05}, {0x9820, 0x20}, {RESULT_NOT_SUPPORTED, 0x32}, {RESULT_NO_RESOURCE, 0x35},
                 {RESULT_BAD_PASSWORD, 0x56}, {RESULT_NO_CONNECTION_SLOT, 0x4E}, {RESULT_NO_PROCESS_SLOT, 0x4E},
                 {RESULT_FAILED, 0x3B}, {0x1234, 0x3B}};
    run([&](Program& p) {
        redirect(p);
        for (const Case& c : cases) {
            Answer a;
            a.result = c.result;
            answers[REQ_MKDIR] = a;
            EXPECT_EQ(p.mkdir("E:\\NEW"), -int(c.dos_error)) << std::hex << c.result;
            x86::Regs e;
            // Function 59h reports on the last failure, so it is asked directly after the call
            // that failed and before the next case replaces the error.
            e.set_ah(0x59);
            e = p.call(e);
            EXPECT_EQ(e.ax(), c.dos_error);
            EXPECT_EQ(e.bh(), 0x02);  // class
            EXPECT_EQ(e.bl(), 0x02);  // action
            EXPECT_EQ(e.ch(), 0x03);  // locus: network
        }
    });
    // One request for each case: none of these failures makes the client send the request again.
    EXPECT_EQ(r.server.of_code(REQ_MKDIR).size(), std::size(cases));
    Seen s = r.server.of_code(REQ_MKDIR).front();
    EXPECT_EQ(s.body[0] | s.body[1] << 8, RESOURCE_ID);
    // The path goes out without its drive letter, directly behind the two bytes of the resource
    // id.
    EXPECT_EQ(path_tail(s, 2), (std::vector<uint8_t>{'\\', 'N', 'E', 'W'}));
}

TEST_F(Redirected, TheRightsByteDecidesWhatIsSent) {
    // rights 0 allow everything, 1 reading, 2 writing, creating and deleting, 3 nothing; create refuses with 41h.
    struct Op {
        const char* name;
        // A call marked 0 passes under rights 0 and 1, one marked 1 under rights 0 and 2, and one
        // marked 2 under rights 0 alone.
        int access;
        std::function<int(Program&)> call;
        uint16_t code;
    };
    // A successful create returns a handle, which std::min turns into 0, while a negative error
    // stays as it is. That lets create share the expected values of the other calls.
    std::vector<Op> ops = {
        {"create", 1, [](Program& p) { return std::min(p.create("E:\\F.TXT"), 0); }, REQ_CREATE_OR_TRUNCATE},
        {"delete", 1, [](Program& p) { return p.remove("E:\\F.TXT"); }, REQ_DELETE},
        {"mkdir", 2, [](Program& p) { return p.mkdir("E:\\D"); }, REQ_MKDIR},
        {"rename", 2, [](Program& p) { return p.rename("E:\\A", "E:\\B"); }, REQ_RENAME},
        {"attributes", 2, [](Program& p) { return p.set_attributes("E:\\A", 1); }, REQ_FILE_ATTRIBUTES},
        {"chdir", 0, [](Program& p) { return p.chdir("E:\\D"); }, REQ_CHDIR},
    };
    // An open file needs a handle and a size, so create is answered with file data; the other
    // calls here get an empty success.
    Answer created;
    created.body = directory_data(0x55, 0);
    answers[REQ_CREATE_OR_TRUNCATE] = created;
    for (uint8_t rights_byte : {0, 1, 2, 3}) {
        rights = rights_byte;
        run([&](Program& p) {
            redirect(p);
            for (const Op& op : ops) {
                size_t before = r.server.of_code(op.code).size();
                // Under rights 2, delete (access 1) passes and sends one request, while chdir
                // (access 0) fails with error 5 and sends none.
                bool allowed = rights_byte == 0 || (rights_byte == 1 && op.access == 0) || (rights_byte == 2 && op.access == 1);
                int expected = allowed ? 0 : op.code == REQ_CREATE_OR_TRUNCATE ? -0x41 : -5;
                EXPECT_EQ(op.call(p), expected) << op.name << " rights " << int(rights_byte);
                // An unchanged count shows that the refusal came from the client itself and not
                // from the server.
                EXPECT_EQ(r.server.of_code(op.code).size(), before + (allowed ? 1 : 0)) << op.name;
            }
            // Without this the next round could not redirect E: again, as a drive that is already
            // redirected is refused with error 55h.
            EXPECT_EQ(p.cancel('E'), 0);
        });
    }
}

TEST_F(Redirected, ReadsAndWritesOnTheWire) {
    Answer opened;
    opened.body = directory_data(0x1234, 300);
    answers[REQ_OPEN] = opened;
    run([&](Program& p) {
        redirect(p);
        int h = p.open("E:\\FILE.DAT", 2);
        ASSERT_GE(h, 0);
        // A read whose reply brings 0 bytes leaves the buffer's first byte as it was.
        Answer empty;
        // The first two bytes are the count, here 0. EEh is a stray byte behind it, which would
        // overwrite the 5Ah in the buffer if the client copied by packet length instead of by
        // count.
        empty.body = {0, 0, 0xEE};
        answers[REQ_READ] = empty;
        p.mem.write8({p.seg, Program::BUFFER}, 0x5A);
        EXPECT_EQ(p.read(h, 10).first, 0);
        EXPECT_EQ(p.mem.read8({p.seg, Program::BUFFER}), 0x5A);
        // A read of 0 bytes sends nothing.
        size_t reads = r.server.of_code(REQ_READ).size();
        EXPECT_EQ(p.read(h, 0).first, 0);
        EXPECT_EQ(r.server.of_code(REQ_READ).size(), reads);
        // A write of 0 bytes at 100 asks for the length to become 100.
        EXPECT_EQ(p.seek(h, 0, 100), 100);
        EXPECT_EQ(p.write(h, {}), 0);
        Seen w = r.server.of_code(REQ_WRITE).back();
        EXPECT_EQ(w.body.size(), 10u);
        uint32_t offset;
        // The offset starts at byte 2 of the body and is copied out, since nothing guarantees its
        // alignment there.
        std::memcpy(&offset, w.body.data() + 2, 4);
        EXPECT_EQ(offset, 100u);
        EXPECT_EQ(w.body[6] | w.body[7] << 8, 0);
        // Seeking 0 bytes from the current position reads the position back: the empty write has
        // not moved it.
        EXPECT_EQ(p.seek(h, 1, 0), 100);
        // The handle shared by another process: closing it commits and sends no close.
        x86::FarPtr sft = r.pc.dos.sft_entry(r.pc.machine.memory().read8(
            x86::FarPtr::from_dword(r.pc.machine.memory().read32({p.p.psp, 0x34})) + uint16_t(h)));
        // The first word of an SFT entry counts the handles that refer to it. With 2 the close is
        // not the last one, and it must leave 1 behind.
        r.pc.machine.memory().write16(sft, 2);
        EXPECT_EQ(p.close(h), 0);
        EXPECT_EQ(r.server.of_code(REQ_COMMIT).size(), 1u);
        EXPECT_EQ(r.server.of_code(REQ_CLOSE).size(), 0u);
        EXPECT_EQ(r.pc.machine.memory().read16(sft), 1);
    });
}

TEST_F(Redirected, TheLastCloseKeepsTheServersTimeStampUnlessDosSetIt) {
    Answer opened;
    opened.body = directory_data(0x0042, 0);
    // None of these four bytes may turn up in a close request, which is why they are all different
    // from the values expected there.
    opened.body[3] = 0x11, opened.body[4] = 0x22, opened.body[5] = 0x33, opened.body[6] = 0x44;  // time, date
    answers[REQ_OPEN] = opened;
    run([&](Program& p) {
        redirect(p);
        int h = p.open("E:\\FILE.DAT", 2);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.close(h), 0);
        h = p.open("E:\\FILE.DAT", 2);
        x86::Regs t;
        t.set_ax(0x5701);  // set the file's date and time
        t.set_bx(uint16_t(h));
        t.set_cx(0x0102);
        t.set_dx(0x0304);
        p.call(t);
        // The far pointer at PSP:34h leads to the process's handle table. The byte at index h in
        // it is the number of the SFT entry behind the handle.
        x86::FarPtr sft = r.pc.dos.sft_entry(r.pc.machine.memory().read8(
            x86::FarPtr::from_dword(r.pc.machine.memory().read32({p.p.psp, 0x34})) + uint16_t(h)));
        x86::Memory& mem = r.pc.machine.memory();
        mem.write16(sft + 5, uint16_t(mem.read16(sft + 5) | 0x4000));  // DOS marks the date as set
        EXPECT_EQ(p.close(h), 0);
    });
    auto closes = r.server.of_code(REQ_CLOSE);
    ASSERT_EQ(closes.size(), 2u);
    // Bytes 2 to 5 of a close are time and date. The first close sends 0 and 0200h, not the 11h
    // 22h 33h 44h from the open reply.
    EXPECT_EQ(closes[0].body, (std::vector<uint8_t>{0x42, 0, 0, 0, 0x00, 0x02}));
    // With the date marked as set, the values from call 5701h go out low byte first: CX 0102h as
    // 02 01 and DX 0304h as 04 03.
    EXPECT_EQ(closes[1].body, (std::vector<uint8_t>{0x42, 0, 0x02, 0x01, 0x04, 0x03}));
}

TEST_F(Redirected, ReadsIntoDosOwnDataGoThroughTheBounceBufferInChunks) {
    Answer opened;
    opened.body = directory_data(0x0042, 5000);
    answers[REQ_OPEN] = opened;
    // The present script is copied into the new one before the assignment replaces it, so requests
    // other than reads still reach answer().
    r.server.script = [inner = r.server.script](const Seen& s) {
        if (s.header.code != REQ_READ) return inner(s);
        uint16_t count = uint16_t(s.body[6] | s.body[7] << 8);
        Answer a;
        a.body = {uint8_t(count), uint8_t(count >> 8)};
        // The digits start again at 30h in each reply, which makes the chunk borders visible in
        // the program's buffer.
        for (uint16_t i = 0; i < count; ++i) a.body.push_back(uint8_t(0x30 + i % 10));
        return a;
    };
    run([&](Program& p) {
        redirect(p);
        int h = p.open("E:\\FILE.DAT", 0);
        ASSERT_GE(h, 0);
        x86::Regs rd;
        rd.set_ah(0x3F);
        rd.set_bx(uint16_t(h));
        rd.set_cx(1000);
        // The buffer lies in DOS's own data segment instead of the program's, and this is what
        // sends the read through the bounce buffer.
        rd.ds = dos::Dos::DATA_SEGMENT;
        rd.set_dx(0x0800);
        rd = p.call(rd);
        ASSERT_FALSE(rd.carry());
        EXPECT_EQ(rd.ax(), 1000);
        // Had one reply filled the whole buffer, the byte at 396 would be 30h + 6.
        EXPECT_EQ(p.mem.read8({dos::Dos::DATA_SEGMENT, 0x0800 + 396}), 0x30);  // the second chunk starts afresh
        // The third chunk starts at 2 * 396 = 792, so the last byte is number 207 of its reply:
        // 30h + 7.
        EXPECT_EQ(p.mem.read8({dos::Dos::DATA_SEGMENT, 0x0800 + 999}), 0x30 + (999 - 792) % 10);
    });
    std::vector<unsigned> counts;
    for (const Seen& s : r.server.of_code(REQ_READ)) counts.push_back(s.body[6] | s.body[7] << 8);
    // 396 + 396 + 208 = 1000: the last request asks only for what is left.
    EXPECT_EQ(counts, (std::vector<unsigned>{396, 396, 208}));
}

TEST_F(Redirected, TheVolumeLabelIsTheResourceNameAndNeedsNoRequest) {
    run([&](Program& p) {
        redirect(p);
        // Counted after the redirection, which sends requests of its own.
        size_t before = r.server.seen.size();
        x86::Regs d;
        d.set_ah(0x1A);
        d.ds = p.seg;
        d.set_dx(Program::DTA);
        p.call(d);
        x86::Regs f;
        f.set_ah(0x4E);
        // Attribute 08h alone asks for the volume label; with other attributes the search would go
        // to the server.
        f.set_cx(0x08);
        FarPtr n = p.text(Program::NAME1, "E:\\*.*");
        f.ds = n.seg;
        f.set_dx(n.off);
        f = p.call(f);
        EXPECT_FALSE(f.carry());
        // In a search record the name starts at 30 and the attribute stands at 21. The label is
        // the last part of \\FILESRV\DATA.
        EXPECT_EQ(p.mem.read_cstring({p.seg, uint16_t(Program::DTA + 30)}, 13), "DATA");
        EXPECT_EQ(p.mem.read8({p.seg, uint16_t(Program::DTA + 21)}), 0x08);
        EXPECT_EQ(r.server.seen.size(), before);
    });
}

TEST_F(Redirected, FindFirstAndNextCarryTheSearchState) {
    auto find_reply = [](const std::string& name, uint8_t state) {
        Answer a;
        a.body = {0x16, 0};
        // A search record has 43 bytes, and the 13 from offset 30 on hold the name. The zero fill
        // ends it, so a name may have 12 characters at most.
        std::vector<uint8_t> f(43, 0);
        f[0] = state;
        f[1] = 0xA1;  // the server's own search state
        f[21] = 0x20;
        f[26] = 12;  // size
        std::memcpy(f.data() + 30, name.data(), name.size());
        a.body.insert(a.body.end(), f.begin(), f.end());
        return a;
    };
    answers[REQ_FIND_FIRST] = find_reply("ONE.TXT", 0x03);
    answers[REQ_FIND_NEXT] = find_reply("TWO.TXT", 0x03);
    Answer done;
    done.result = RESULT_DOS_ERROR | 0x12;
    run([&](Program& p) {
        redirect(p);
        r.server.script = [inner = r.server.script, &done, this](const Seen& s) {
            // The server records a request before it calls the script, so the count includes the
            // present one. The first find-next still gets TWO.TXT, the second gets error 12h, no
            // more files, and the listing ends.
            if (s.header.code == REQ_FIND_NEXT && r.server.of_code(REQ_FIND_NEXT).size() > 1) return done;
            return inner(s);
        };
        EXPECT_EQ(p.list("E:\\*.TXT", 0), (std::vector<std::string>{"ONE.TXT", "TWO.TXT"}));
    });
    Seen first = r.server.of_code(REQ_FIND_FIRST).front();
    EXPECT_EQ(first.body[0], 0x00);  // the search attribute the program gave
    EXPECT_EQ(first.body[2] | first.body[3] << 8, RESOURCE_ID);
    Seen next = r.server.of_code(REQ_FIND_NEXT).front();
    EXPECT_EQ(next.body[0] | next.body[1] << 8, RESOURCE_ID);
    EXPECT_EQ(next.body[2], 4);      // the drive (E:) in place of the server's first byte
    EXPECT_EQ(next.body[3], 0xA1);   // the rest of the search state as the server gave it
    // The search record starts at byte 2 of the request, so this is its attribute byte, sent back
    // as the server filled it in.
    EXPECT_EQ(next.body[2 + 21], 0x20);
}

TEST_F(Redirected, AListingThroughAServerAndResourceNameReachesEveryEntry) {
    auto find_reply = [](const std::string& name) {
        Answer a;
        a.body = {0x16, 0};
        std::vector<uint8_t> f(43, 0);
        f[1] = 0xB2;
        f[21] = 0x20;
        f[22] = 0x34, f[23] = 0x12;  // time
        f[24] = 0x78, f[25] = 0x56;  // date
        std::memcpy(f.data() + 30, name.data(), name.size());
        a.body.insert(a.body.end(), f.begin(), f.end());
        return a;
    };
    answers[REQ_FIND_FIRST] = find_reply("A.TXT");
    answers[REQ_FIND_NEXT] = find_reply("B.TXT");
    Answer done;
    done.result = RESULT_DOS_ERROR | 0x12;
    r.server.script = [inner = r.server.script, &done, this](const Seen& s) {
        // Two find-next requests get B.TXT and the third ends the search, so the listing has three
        // entries in all.
        if (s.header.code == REQ_FIND_NEXT && r.server.of_code(REQ_FIND_NEXT).size() > 2) return done;
        return inner(s);
    };
    run([&](Program& p) {
        // No drive is redirected in this test: the server and resource are taken from the path
        // itself.
        EXPECT_EQ(p.list("\\\\FILESRV\\DATA\\*.TXT", 0), (std::vector<std::string>{"A.TXT", "B.TXT", "B.TXT"}));
        // The program's DTA carries the entry's time and date.
        EXPECT_EQ(p.mem.read16({p.seg, uint16_t(Program::DTA + 22)}), 0x1234);
        // The search that ended the listing has not cleared the record: the date of the last entry
        // found is still there.
        EXPECT_EQ(p.mem.read16({p.seg, uint16_t(Program::DTA + 24)}), 0x5678);
    });
    auto nexts = r.server.of_code(REQ_FIND_NEXT);
    // Two requests brought an entry and the last one brought the end of the search.
    ASSERT_EQ(nexts.size(), 3u);
    EXPECT_EQ(nexts[0].body[0] | nexts[0].body[1] << 8, RESOURCE_ID);
    EXPECT_EQ(nexts[0].body[3], 0xB2);
}

struct Dos3Redirected : Redirected {
    void SetUp() override { start(3); }
};

TEST_F(Dos3Redirected, LockFailuresAreRetriedAsOftenAsDosSharingRetriesSay) {
    Answer opened;
    opened.body = directory_data(0x0042, 100);
    answers[REQ_OPEN] = opened;
    Answer refused;
    refused.result = RESULT_DOS_ERROR | 0x21;
    answers[REQ_LOCK_RANGE] = refused;
    // Written straight into DOS's data, where the client has to look the count up. Three retries
    // after the first attempt make four requests.
    r.pc.machine.memory().write16({dos::Dos::DATA_SEGMENT, dos::SHARING_RETRY_COUNT}, 3);
    // No delay between the attempts, so the test does not have to wait.
    r.pc.machine.memory().write16({dos::Dos::DATA_SEGMENT, dos::SHARING_RETRY_DELAY}, 0);
    run([&](Program& p) {
        redirect(p);
        int h = p.open("E:\\FILE.DAT", 2);
        ASSERT_GE(h, 0);
        x86::Regs l;
        // Function 5C00h locks a range: CX:DX is its offset, here 00010002h, and SI:DI its length,
        // here 00030004h.
        l.set_ax(0x5C00);
        l.set_bx(uint16_t(h));
        l.set_cx(0x0001);
        l.set_dx(0x0002);
        l.set_si(0x0003);
        l.set_di(0x0004);
        l = p.call(l);
        EXPECT_TRUE(l.carry());
        EXPECT_EQ(l.ax(), 0x21);
    });
    auto locks = r.server.of_code(REQ_LOCK_RANGE);
    ASSERT_EQ(locks.size(), 4u);
    // After the handle come offset and length, each with its low word first: DX, CX, DI, SI.
    EXPECT_EQ(locks[0].body, (std::vector<uint8_t>{0x42, 0, 0x02, 0, 0x01, 0, 0x04, 0, 0x03, 0}));
}

} // namespace

namespace {

// Drives up to H, for several redirections at once.
struct ManyDrives : Redirected {
    // LASTDRIVE is raised before the client loads, so that F:, G: and H: have a CDS from the
    // start.
    void SetUp() override {
        r.pc.dos.set_lastdrive('H');
        start();
    }
    x86::FarPtr cds(char letter) { return r.pc.dos.cds(unsigned(letter - 'A')); }
    // The flag word stands at 43h in a CDS; 0 there means that the drive is not valid.
    uint16_t cds_flags(char letter) { return r.pc.machine.memory().read16(cds(letter) + 0x43); }
};

TEST_F(ManyDrives, CancellingTheMiddleRedirectionMovesTheLaterOnesUp) {
    run([&](Program& p) {
        // The three redirections take the entries 0, 1 and 2 in this order.
        for (char d : {'E', 'F', 'G'}) ASSERT_EQ(p.redirect(d, "\\\\FILESRV\\DATA"), 0);
        EXPECT_EQ(p.cancel('F'), 0);
        EXPECT_EQ(p.cancel('F'), -0x25);
        // G is entry 1 now, and its CDS names that entry.
        Program::ListEntry e = p.list_entry(1);
        ASSERT_FALSE(e.r.carry());
        EXPECT_EQ(e.local, "G:");
        EXPECT_EQ(e.r.ch(), 1);
        // The word at 45h is the offset of the drive's entry in the client's data: D_HEAP plus one
        // entry size for entry 1. If it still named entry 2 after the move, calls on G: would use
        // the wrong entry.
        EXPECT_EQ(p.mem.read16(cds('G') + 0x45), peernet::client::Client::D_HEAP + sizeof(peernet::client::DriveEntry));
        // A call on G still reaches the server through the moved entry.
        EXPECT_EQ(p.mkdir("G:\\NEW"), 0);
        // The cancelled drive gives error 3, path not found.
        EXPECT_EQ(p.mkdir("F:\\NEW"), -0x03);
    });
    EXPECT_EQ(cds_flags('F'), 0);
}

TEST_F(ManyDrives, DetachRemovesTheConnectionsDriveRedirections) {
    run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\FILESRV\\DATA"), 0);
        ASSERT_EQ(p.redirect('F', "\\\\FILESRV\\DATA"), 0);
    });
    x86::Regs d;
    // DL names the connection, here the first one, which the fixture attached.
    d.set_dl(1);
    ASSERT_FALSE(r.api(peernet::client::CLIENT_API_DETACH, d).carry());
    for (char letter : {'E', 'F'}) {
        EXPECT_EQ(cds_flags(letter), 0) << letter;
        // The drive's current path is back at its root, for example E:\, and no longer names the
        // server.
        EXPECT_EQ(r.pc.machine.memory().read_cstring(cds(letter), 4), std::string(1, letter) + ":\\") << letter;
    }
    for (const auto& e : r.client.drive_entries()) EXPECT_EQ(e.type, 0);
}

TEST_F(ManyDrives, ASubstitutedOrNetworkDriveIsNotRedirected) {
    r.pc.machine.memory().write16(cds('F') + 0x43, 0x5000);  // physical, substituted
    run([&](Program& p) {
        EXPECT_EQ(p.redirect('F', "\\\\FILESRV\\DATA"), -0x29);
        ASSERT_EQ(p.redirect('E', "\\\\FILESRV\\DATA"), 0);
        // The same request that has just succeeded is refused the second time, with 55h instead of
        // the 29h of a substituted drive.
        EXPECT_EQ(p.redirect('E', "\\\\FILESRV\\DATA"), -0x55);
    });
}

TEST_F(ManyDrives, DiskSpaceAnswersInDosRegistersAndRequestsCarryTheProgramsPsp) {
    Answer space;
    space.body = {0x02, 0x01, 0x04, 0x03, 0x00, 0x02, 0x08, 0x00};  // free, total, bytes per sector, sectors
    answers[REQ_DISK_SPACE] = space;
    uint16_t psp = 0;
    run([&](Program& p) {
        // Kept for the comparison after run(), when the process has ended.
        psp = p.p.psp;
        ASSERT_EQ(p.redirect('E', "\\\\FILESRV\\DATA"), 0);
        x86::Regs q;
        q.set_ah(0x36);
        // Function 36h counts drives from 1, so E: is 5; the find-next request counts from 0 and
        // has 4 for it.
        q.set_dl(5);
        q = p.call(q);
        // The four words of the reply come back as DX, BX, CX and AX, in the order they have on
        // the wire.
        EXPECT_EQ(q.ax(), 8);
        EXPECT_EQ(q.bx(), 0x0304);
        EXPECT_EQ(q.cx(), 0x0200);
        EXPECT_EQ(q.dx(), 0x0102);
        Answer refused;
        refused.result = 0x8005;
        answers[REQ_DISK_SPACE] = refused;
        q = {};
        q.set_ah(0x36);
        q.set_dl(5);
        // This function reports a failure as FFFFh in AX, so the carry flag is not looked at.
        EXPECT_EQ(p.call(q).ax(), 0xFFFF);
        EXPECT_EQ(p.mkdir("E:\\X"), 0);
    });
    auto made = r.server.of_code(REQ_MKDIR);
    ASSERT_EQ(made.size(), 1u);
    // The plus sign makes a copy, because the packed header field cannot be bound by reference.
    EXPECT_EQ(+made[0].header.psp, psp);
    EXPECT_EQ(r.server.of_code(REQ_DISK_SPACE)[0].body, (std::vector<uint8_t>{uint8_t(RESOURCE_ID), uint8_t(RESOURCE_ID >> 8)}));
}

} // namespace
