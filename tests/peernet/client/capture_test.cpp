// Print capture against the scripted server: printer redirection and the BIOS data, int 17h's answers and
// buffer, the jobs opened, filled and closed by the worker, by DOS and by the API, printer setup and mode.
#include "rig.h"
#include "tests/peernet/e2e/dos_program.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace rig;
using e2e::Program;
using peernet::client::CaptureSlot;

// Resource numbers the scripted server hands out by name. The open request carries them back, so a
// test can tell which printer a job went to.
constexpr uint16_t LASER = 0x0301, INK = 0x0302, DATA = 0x0777;
// BIOS data area: the port word of LPT2 and the equipment word, whose top two bits are the printer
// count.
constexpr uint32_t BDA_LPT2 = 0x40A, BDA_EQUIPMENT = 0x410;

// Fixture with one attached connection. The server answers from answer(), the tests drive the
// client through DOS programs, int 17h or the API, and ticks() gives the worker its time. What
// matters is then read from the requests the server has seen.
struct Capture : ::testing::Test {
    Rig r;
    std::map<uint16_t, Answer> answers;  // per request code, instead of the standard answer
    // Handle of the next print job. The job number is derived from it, 40h giving 1, so successive
    // jobs can be told apart by either.
    uint16_t next_handle = 0x40;
    uint8_t rights = 0;

    void SetUp() override {
        // Set ahead of the attach so the connection is made under this limit. The 80-byte steps in
        // the DOS write test come from it.
        r.server.max_request = 80;
        ASSERT_EQ(r.load(), 0);
        ASSERT_FALSE(r.attach(r.block()).carry());
        // The script takes over after the attach, which gets the server's standard answer. Later
        // attaches, as in a reconnect, are handed back to that standard answer by answer().
        r.server.script = [this](const Seen& s) { return answer(s); };
    }
    Answer answer(const Seen& s) {
        uint16_t code = s.header.code;
        // An override wins over everything below and stays in force until the test clears the map,
        // so a refusal can last for several requests.
        if (auto it = answers.find(code); it != answers.end()) return it->second;
        Answer a;
        if (code == REQ_FIND_RESOURCE) {
            // The body is a type byte followed by the NUL-terminated name.
            std::string name(reinterpret_cast<const char*>(s.body.data() + 1));
            uint16_t id = name == "LASER" ? LASER : name == "INK" ? INK : DATA;
            a.body = {uint8_t(id), uint8_t(id >> 8), rights};
        } else if (code == REQ_OPEN_PRINT_JOB) {
            // Twelve bytes with the handle at 0 and the job number at 11; the other bytes stay
            // zero.
            a.body.assign(12, 0);
            a.body[0] = uint8_t(next_handle);
            a.body[11] = uint8_t(next_handle - 0x3F);  // the job number
            ++next_handle;
        } else if (code == REQ_WRITE) {
            // Echoes the length word of the request, which reports the whole block as written.
            a.body = {s.body[6], s.body[7]};
        } else if (code == REQ_ATTACH) {
            return r.server.standard(s);
        }
        return a;
    }
    void run(const std::function<void(Program&)>& body) {
        r.pc.dos.run("APP.EXE", "", [&](dos::Process& p) {
            Program prog(p);
            body(prog);
            return 0;
        });
    }
    // Returns 0 on success and otherwise the negated error code, so DOS error 55h comes back as
    // -55h.
    int redirect(const std::string& device, const std::string& net = "\\\\FILESRV\\LASER") {
        int e = 0;
        run([&](Program& p) { e = p.redirect(device, net, 3); });
        return e;
    }
    // The port is zero-based as in the BIOS: 0 is LPT1, 1 is LPT2. The returned AH is the printer
    // status.
    uint8_t int17(uint8_t ah, uint8_t al = 0, uint16_t port = 0) {
        x86::Regs x;
        x.set_ah(ah);
        x.set_al(al);
        x.set_dx(port);
        r.pc.machine.interrupt(0x17, x);
        return x.ah();
    }
    // Moves the clock on by timer ticks. Capture events and the inactivity time-out fall due while
    // it runs.
    void ticks(unsigned n) { r.clock->advance(n * TICK_NS); }
    x86::Memory& mem() { return r.pc.machine.memory(); }
    // The data of every REQ_WRITE so far, with the offsets they went to.
    std::string written(std::vector<uint32_t>* offsets = nullptr) {
        std::string out;
        for (const Seen& s : r.server.of_code(REQ_WRITE)) {
            uint32_t at;
            // Copied because the offset is not aligned for a 32-bit read in the byte vector.
            std::memcpy(&at, s.body.data() + 2, 4);
            if (offsets) offsets->push_back(at);
            out.append(s.body.begin() + 10, s.body.end());
        }
        return out;
    }
    uint16_t psp_of(const Seen& s) const { return s.header.psp; }
    // A redirector call made as DOS makes it, with the int 21h function as the stack word.
    x86::Regs redirector(uint8_t sub, x86::Regs q, uint16_t stack_word = 0) {
        const uint16_t ss = dos::Dos::DATA_SEGMENT, sp = 0x1E00;
        // The word lies six bytes above SP, the room that IP, CS and flags of an interrupt frame
        // take.
        mem().write16({ss, uint16_t(sp + 6)}, stack_word);
        q.set_ax(uint16_t(0x1100 | sub));
        q.ss = ss;
        q.set_sp(sp);
        r.pc.machine.interrupt(0x2F, q);
        return q;
    }
};

TEST_F(Capture, RedirectingAPrinterChecksInOrderAndSetsUpItsCapture) {
    // The order matters: the row "made" leaves LPT1 redirected, which is why the row after it is
    // refused with 55h. The device and network names are accepted in lower case.
    struct Case {
        const char* what;
        std::string device, net;
        uint8_t type;
        int error;
    } cases[] = {
        {"another type", "LPT1", "\\\\FILESRV\\LASER", 5, 0x01},
        {"no such device", "LPT4", "\\\\FILESRV\\LASER", 3, 0x24},
        {"no server name", "LPT1", "\\\\FILESRV", 3, 0x27},
        {"too long for the slot", "LPT1", "\\\\FILESRV\\" + std::string(26, 'X'), 3, 0x27},
        {"not attached", "LPT1", "\\\\ELSEWHERE\\LASER", 3, 0x43},
        {"made", "lpt1", "\\\\filesrv\\laser", 3, 0},
        {"made again", "LPT1", "\\\\FILESRV\\LASER", 3, 0x55},
    };
    for (const Case& c : cases) {
        int e = 0;
        run([&](Program& p) { e = p.redirect(c.device, c.net, c.type); });
        EXPECT_EQ(e, -c.error) << c.what;
    }
    const Seen find = r.server.of_code(REQ_FIND_RESOURCE).back();
    EXPECT_EQ(find.body[0], RESOURCE_PRINTER);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(find.body.data() + 1)), "LASER");
    // The server's refusal comes back as it is.
    Answer refused;
    refused.result = 0x8035;
    answers[REQ_FIND_RESOURCE] = refused;
    EXPECT_EQ(redirect("LPT2"), -0x8035);
    answers.clear();

    const CaptureSlot& s = r.client.capture_slots()[1];
    EXPECT_TRUE(s.captured);
    // A fresh capture has no job until something is printed; its time-out is 180 ticks, about ten
    // seconds.
    EXPECT_EQ(s.job_handle, peernet::client::NO_JOB);
    EXPECT_EQ(s.timeout, 180);
    EXPECT_EQ(s.settings.flags, 0x10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.network_name.data())), "\\\\FILESRV\\LASER");
    // The redirection list names it.
    run([&](Program& p) {
        Program::ListEntry e = p.list_entry(0);
        ASSERT_FALSE(e.r.carry());
        EXPECT_EQ(e.r.bl(), 3);
        EXPECT_EQ(e.r.ch(), 0);
        EXPECT_EQ(e.local, "LPT1");
        EXPECT_EQ(e.network, "\\\\FILESRV\\LASER");
    });
}

TEST_F(Capture, TheBiosPrinterDataFollowRedirectAndCancel) {
    // One printer in the BIOS: LPT1 has a port, LPT2 gets the network marker and raises the count.
    ASSERT_EQ(mem().read16_phys(BDA_EQUIPMENT) >> 14, 1);
    uint16_t lpt1_port = mem().read16_phys(0x408);
    ASSERT_EQ(redirect("LPT1"), 0);
    ASSERT_EQ(redirect("LPT2", "\\\\FILESRV\\INK"), 0);
    // A real port address is left alone. LPT2 had none, so its word gets the marker, and the
    // printer count goes from 1 to 2.
    EXPECT_EQ(mem().read16_phys(0x408), lpt1_port);
    EXPECT_EQ(mem().read16_phys(BDA_LPT2), 0x6E6C);
    EXPECT_EQ(mem().read16_phys(BDA_EQUIPMENT) >> 14, 2);
    // Cancelling the first entry moves the second up; its capture still names it.
    int e = 0;
    run([&](Program& p) { e = p.cancel("LPT1"); });
    EXPECT_EQ(e, 0);
    // The slot refers to its redirection by list index, so when the list closes up, the index must
    // go from 1 to 0 with it. A stale index would name the wrong entry.
    EXPECT_EQ(r.client.capture_slots()[2].redirection, 0);
    EXPECT_EQ(+r.client.drive_entries()[0].resource_id, INK);
    run([&](Program& p) { e = p.cancel("LPT2"); });
    EXPECT_EQ(e, 0);
    // Cancelling takes the marker away and lowers the count again. A second cancel finds nothing
    // and fails with 25h.
    EXPECT_EQ(mem().read16_phys(BDA_LPT2), 0);
    EXPECT_EQ(mem().read16_phys(BDA_EQUIPMENT) >> 14, 1);
    run([&](Program& p) { e = p.cancel("LPT2"); });
    EXPECT_EQ(e, -0x25);
}

TEST_F(Capture, AnInt17StreamBecomesOneJobClosedAfterTheInactivityTimeOut) {
    ASSERT_EQ(redirect("LPT1"), 0);
    std::string data;
    for (unsigned i = 0; i < 150; ++i) data.push_back(char('A' + i % 26));
    for (char c : data) EXPECT_EQ(int17(0x00, uint8_t(c)), 0x90);
    // At 60 bytes the worker sent at once; the rest goes at the next capture event.
    ticks(4);
    auto opens = r.server.of_code(REQ_OPEN_PRINT_JOB);
    ASSERT_EQ(opens.size(), 1u);
    // Two bytes of resource number, then 86 of settings: 22 fixed bytes and 64 for the setup
    // string. Within the settings the flags come first and the capture name starts at 8.
    EXPECT_EQ(opens[0].body.size(), 2u + 86u);
    EXPECT_EQ(opens[0].body[0] | opens[0].body[1] << 8, LASER);
    EXPECT_EQ(opens[0].body[2], 0x10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opens[0].body.data() + 2 + 8)), "LPT1 Capture");
    // Print jobs run under PSP 1 and not the program's own, so the worker, DOS calls and the API
    // can all continue the same job.
    EXPECT_EQ(psp_of(opens[0]), 1);
    std::vector<uint32_t> offsets;
    EXPECT_EQ(written(&offsets), data);
    // Data offsets in a job start at 256. Consecutive writes are at most 64 apart, the size of the
    // capture buffer.
    EXPECT_EQ(offsets.front(), 256u);
    for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LE(offsets[i] - offsets[i - 1], 64u);
    for (const Seen& s : r.server.of_code(REQ_WRITE)) EXPECT_EQ(psp_of(s), 1);
    // About ten seconds after the last byte the job is closed.
    ticks(170);
    EXPECT_TRUE(r.server.of_code(REQ_CLOSE_PRINT_JOB).empty());
    ticks(10);
    auto closes = r.server.of_code(REQ_CLOSE_PRINT_JOB);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].body, (std::vector<uint8_t>{0x40, 0, 0, 0, 0x00, 0x02}));
    EXPECT_EQ(r.client.capture_slots()[1].job_handle, peernet::client::NO_JOB);
    // The number outlives the job: the handle is reset by the close but the job number can still
    // be asked for.
    EXPECT_EQ(r.client.capture_slots()[1].job_number, 1);
}

TEST_F(Capture, Int17AnswersAndItsBuffer) {
    ASSERT_EQ(redirect("LPT1"), 0);
    Answer refused;
    refused.result = 0x8035;
    // With the open refused nothing can leave the buffer, which is the way to fill all 64 bytes of
    // it. The bytes are still answered with 90h, ready, because they were stored.
    answers[REQ_OPEN_PRINT_JOB] = refused;  // the data stay in the buffer
    EXPECT_EQ(int17(0x02), 0x90);
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(int17(0x00, uint8_t(i)), 0x90) << i;
    EXPECT_EQ(int17(0x00, 0xEE), 0x01);  // dropped, with the time-out bit
    // A full buffer reads as a printer that is not ready.
    EXPECT_EQ(int17(0x02), 0x00);
    EXPECT_EQ(int17(0x03), 0x03);  // anything else comes back as it was
    EXPECT_EQ(int17(0x01), 0x10);  // initialise: the buffer is emptied
    EXPECT_EQ(int17(0x02), 0x90);
    EXPECT_EQ(r.client.capture_slots()[1].count, 0);
    // A port that is not captured is the BIOS's: LPT2 has no printer there.
    EXPECT_EQ(int17(0x00, 'x', 1), 0x01);
    // With the server willing again, the single byte arriving alone proves that the 64 from before
    // the initialise are gone.
    answers.clear();
    int17(0x00, 'k');
    ticks(4);
    EXPECT_EQ(written(), "k");
}

TEST_F(Capture, PrnIsCapturedThroughDosOnlyAndUsesItsOwnSlotWithoutLpt1) {
    ASSERT_EQ(redirect("PRN", "\\\\FILESRV\\INK"), 0);
    // int 17h port 0 is LPT1, which is not captured: the BIOS printer gets the byte.
    EXPECT_EQ(int17(0x00, 'b'), 0x90);
    EXPECT_EQ(r.pc.bios.printed(0), "b");
    run([&](Program& p) {
        // The name is opened through DOS, where the client recognises PRN even though int 17h port
        // 0 above went to the BIOS.
        int h = p.open("PRN", 1);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, {'h', 'i'}), 2);
        EXPECT_EQ(p.close(h), 0);
    });
    auto opens = r.server.of_code(REQ_OPEN_PRINT_JOB);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].body[0] | opens[0].body[1] << 8, INK);
    // No ticks have been advanced: both bytes are at the server by the time the program ends,
    // without waiting for the worker.
    EXPECT_EQ(written(), "hi");
    // With LPT1 redirected too, PRN is LPT1.
    ASSERT_EQ(redirect("LPT1"), 0);
    run([&](Program& p) {
        int h = p.open("PRN", 1);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, {'y', 'o'}), 2);
        p.close(h);
    });
    opens = r.server.of_code(REQ_OPEN_PRINT_JOB);
    ASSERT_EQ(opens.size(), 2u);
    // The PRN redirection to INK still exists, yet LPT1's printer gets the job once LPT1 is
    // captured.
    EXPECT_EQ(opens[1].body[0] | opens[1].body[1] << 8, LASER);
}

TEST_F(Capture, DosWritesAreBufferedOrSentAndDosCloseEndsTheJob) {
    ASSERT_EQ(redirect("LPT1"), 0);
    std::vector<uint8_t> block(200);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i);
    run([&](Program& p) {
        int h = p.open("lpt1.txt", 1);  // the device, whatever the extension
        ASSERT_GE(h, 0);
        // A single byte goes into the buffer: the job is already open but no write has been sent
        // yet.
        EXPECT_EQ(p.write(h, {0xAA}), 1);
        EXPECT_TRUE(r.server.of_code(REQ_WRITE).empty());
        EXPECT_EQ(r.server.of_code(REQ_OPEN_PRINT_JOB).size(), 1u);
        // A block is sent directly, and the waiting byte has to go first to keep the order.
        EXPECT_EQ(p.write(h, block), 200);
        EXPECT_EQ(p.close(h), 0);
    });
    auto writes = r.server.of_code(REQ_WRITE);
    // The buffered byte first, then the block in packets of the connection's request size.
    ASSERT_EQ(writes.size(), 4u);
    std::vector<uint32_t> offsets;
    std::string all = written(&offsets);
    // The buffered byte takes 256, then the 200 bytes go as 80, 80 and 40 at 257, 337 and 417.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{256, 257, 337, 417}));
    EXPECT_EQ(uint8_t(all[0]), 0xAA);
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1, all.end()), block);
    for (const Seen& s : writes) EXPECT_EQ(psp_of(s), 1);
    // Nothing was left in the buffer at the DOS close, so the close request went out at once.
    ASSERT_EQ(r.server.of_code(REQ_CLOSE_PRINT_JOB).size(), 1u);
    EXPECT_EQ(psp_of(r.server.of_code(REQ_CLOSE_PRINT_JOB)[0]), 1);
}

TEST_F(Capture, ClosingWithBytesBufferedLeavesTheJobToTheWorker) {
    ASSERT_EQ(redirect("LPT1"), 0);
    run([&](Program& p) {
        int h = p.open("LPT1", 1);
        EXPECT_EQ(p.write(h, {'z'}), 1);
        EXPECT_EQ(p.close(h), 0);
    });
    // The byte is still waiting. Ending the job now would lose it, so the DOS close leaves that to
    // the worker.
    EXPECT_TRUE(r.server.of_code(REQ_CLOSE_PRINT_JOB).empty());
    ticks(4);
    EXPECT_EQ(written(), "z");
    EXPECT_TRUE(r.server.of_code(REQ_CLOSE_PRINT_JOB).empty());
    // Past the 180-tick time-out, which ends the job as it does for an int 17h stream.
    ticks(185);
    EXPECT_EQ(r.server.of_code(REQ_CLOSE_PRINT_JOB).size(), 1u);
}

TEST_F(Capture, AFailedFlushFailsTheByteSoNothingOvertakesTheBuffer) {
    ASSERT_EQ(redirect("LPT1"), 0);
    std::string sent;
    run([&](Program& p) {
        int h = p.open("LPT1", 1);
        // Sixty single bytes bring the buffer to the point where the next byte forces a flush.
        for (unsigned i = 0; i < 60; ++i) ASSERT_EQ(p.write(h, {uint8_t('a' + i % 26)}), 1);
        Answer full;
        full.result = 0x9927;  // DOS error 27h on the server
        answers[REQ_WRITE] = full;
        // The flush is refused, so the write fails and the new byte is not stored. The sixty stay
        // buffered for another try. Through DOS the server's 9927h is reported as its low byte,
        // 27h.
        EXPECT_EQ(p.write(h, {'!'}), -0x27);
        answers.clear();
        // This write repeats the flush, now accepted, and then buffers its own byte, which the
        // worker sends later.
        EXPECT_EQ(p.write(h, {'#'}), 1);
        p.close(h);
    });
    ticks(4);
    std::string expected;
    for (unsigned i = 0; i < 60; ++i) expected.push_back(char('a' + i % 26));
    // The refused flush, the same bytes again, and only then the next byte; the failed one never.
    EXPECT_EQ(written(), expected + expected + "#");
}

TEST_F(Capture, ATimeOutOfZeroKeepsTheJobOpenUntilItIsEnded) {
    ASSERT_EQ(redirect("LPT1"), 0);
    x86::Regs set;
    // LPT1 is the first and sole redirection here, hence index 0. The flags and copies are
    // ordinary values; DI=0 is the time-out under test.
    set.set_ax(0x0100);  // index 0, set
    set.set_dl(0x10);
    set.set_cl(1);
    set.set_di(0);
    ASSERT_FALSE(r.api(peernet::client::CLIENT_API_CAPTURE_SETTINGS, set).carry());
    int17(0x00, 'q');
    // More than twice the usual 180 ticks, so a close by time-out would have shown up.
    ticks(400);
    EXPECT_EQ(written(), "q");
    EXPECT_TRUE(r.server.of_code(REQ_CLOSE_PRINT_JOB).empty());
    run([&](Program& p) {
        x86::Regs m;
        // 5D07h reads the printer mode, 5D08h sets it and 5D09h ends the open output. Setting the
        // mode does not close the job.
        m.set_ax(0x5D07);
        m = p.call(m);
        EXPECT_FALSE(m.carry());
        EXPECT_EQ(m.dl(), 1);
        m = {};
        m.set_ax(0x5D08);
        EXPECT_FALSE(p.call(m).carry());
        EXPECT_TRUE(r.server.of_code(REQ_CLOSE_PRINT_JOB).empty());
        int17(0x00, 'r');  // waiting in the buffer: 5D09h sends it, then ends the job
        m = {};
        m.set_ax(0x5D09);
        EXPECT_FALSE(p.call(m).carry());
    });
    // Both bytes went into one job, which is closed a single time.
    EXPECT_EQ(written(), "qr");
    EXPECT_EQ(r.server.of_code(REQ_CLOSE_PRINT_JOB).size(), 1u);
}

TEST_F(Capture, PrinterSetupStringsAreSetReadAndSentWithTheJob) {
    ASSERT_EQ(redirect("LPT1"), 0);
    // Gives the redirection list a drive at index 1, for the call below that must be refused as
    // not a printer.
    run([&](Program& p) { ASSERT_EQ(p.redirect('E', "\\\\FILESRV\\DATA"), 0); });
    std::vector<uint8_t> setup(100);
    for (size_t i = 0; i < setup.size(); ++i) setup[i] = uint8_t(0x1B + i);
    run([&](Program& p) {
        // BX is the index in the redirection list, DS:SI the string to set and ES:DI the place to
        // read it back to.
        auto call = [&](uint16_t ax, uint16_t bx, uint16_t cx) {
            x86::Regs q;
            q.set_ax(ax);
            q.set_bx(bx);
            q.set_cx(cx);
            q.ds = p.seg;
            q.set_si(Program::BUFFER);
            q.es = p.seg;
            q.set_di(0x3000);
            return p.call(q);
        };
        p.mem.write_bytes({p.seg, Program::BUFFER}, setup);
        EXPECT_FALSE(call(0x5E02, 0, 100).carry());
        x86::Regs got = call(0x5E03, 0, 0);
        EXPECT_FALSE(got.carry());
        // Of the 100 bytes given, the first 64 are kept, and the call succeeds all the same.
        EXPECT_EQ(got.cx(), 64);
        EXPECT_EQ(p.mem.read_bytes({p.seg, 0x3000}, 64), std::vector<uint8_t>(setup.begin(), setup.begin() + 64));
        x86::Regs drive = call(0x5E02, 1, 4);
        EXPECT_TRUE(drive.carry());
        // The same answers as in the API: 57h for an entry that is not a printer, 12h for an index
        // past the end.
        EXPECT_EQ(drive.ax(), 0x57);
        x86::Regs none = call(0x5E03, 5, 0);
        EXPECT_TRUE(none.carry());
        EXPECT_EQ(none.ax(), 0x12);
    });
    int17(0x00, 'j');
    ticks(4);
    auto open = r.server.of_code(REQ_OPEN_PRINT_JOB).at(0);
    // The settings hold the string's length at 21 and its bytes from 22 to the end of the body.
    EXPECT_EQ(open.body[2 + 21], 64);
    EXPECT_EQ(std::vector<uint8_t>(open.body.begin() + 2 + 22, open.body.end()),
              std::vector<uint8_t>(setup.begin(), setup.begin() + 64));
}

TEST_F(Capture, DetachingEndsTheCaptureAsCancelDoes) {
    ASSERT_EQ(redirect("LPT2", "\\\\FILESRV\\INK"), 0);
    ASSERT_EQ(mem().read16_phys(BDA_LPT2), 0x6E6C);
    x86::Regs d;
    d.set_dl(1);
    ASSERT_FALSE(r.api(peernet::client::CLIENT_API_DETACH, d).carry());
    // Detaching the connection undoes the capture, the list entry and the BIOS data together, just
    // as a cancel does.
    EXPECT_FALSE(r.client.capture_slots()[2].captured);
    EXPECT_EQ(r.client.drive_entries()[0].type, 0);
    EXPECT_EQ(mem().read16_phys(BDA_LPT2), 0);
    EXPECT_EQ(mem().read16_phys(BDA_EQUIPMENT) >> 14, 1);
    // An SFT that still carries the capture marker of that slot is refused.
    FarPtr sft{0x7000, 0};
    auto zero = mem().span(sft, 0x40);
    std::fill(zero.begin(), zero.end(), 0);
    mem().write16(sft, 1);
    mem().write16(sft + 0x05, 0x8880);
    mem().write16(sft + 0x1B, 0xFFFD);
    // The SFT names its capture by the buffer's offset. That still points at slot 2, so the client
    // has to notice that the slot is no longer captured.
    mem().write16(sft + 0x1D, r.client.capture_buffer(2).off);
    x86::Regs w;
    w.es = sft.seg;
    w.set_di(sft.off);
    w.set_cx(1);
    // Function 1109h is the redirector's write. It must fail here, as no printer is left to take
    // the byte.
    w = redirector(0x09, w);
    EXPECT_TRUE(w.carry());
    EXPECT_EQ(w.ax(), 0x3B);
}

TEST_F(Capture, TheWorkerRemakesALostConnectionOncePerRun) {
    ASSERT_EQ(redirect("LPT1"), 0);
    int17(0x00, '1');
    ticks(4);
    ASSERT_EQ(r.server.of_code(REQ_OPEN_PRINT_JOB).size(), 1u);
    // The connection is lost and the server made a new one: the old job is gone, a new one takes the data.
    r.client.slots()[0].state = peernet::client::SLOT_LOST;
    r.server.reconnect_flag = 1;
    int17(0x00, '2');
    ticks(4);
    bool reconnected = false;
    // The attach from SetUp is in the list too, so the loop looks for one of the reconnect type
    // among them.
    for (const Seen& s : r.server.of_code(REQ_ATTACH)) reconnected |= s.body[0] == ATTACH_TYPE_RECONNECT;
    EXPECT_TRUE(reconnected);
    auto opens = r.server.of_code(REQ_OPEN_PRINT_JOB);
    ASSERT_EQ(opens.size(), 2u);
    auto writes = r.server.of_code(REQ_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    // The first job had handle 40h. Data sent to that one would be lost with the old connection.
    EXPECT_EQ(writes[1].body[0], 0x41);  // the new job's handle
}

TEST_F(Capture, QualifyAnswersCapturedDeviceNamesOnly) {
    ASSERT_EQ(redirect("LPT1"), 0);
    struct Case {
        std::string name;
        // The answers show the rules: case, directory and extension are ignored, the rest of the
        // name must match in full, and the device must itself be captured. LPT2 and PRN are not.
        bool answered;
    } cases[] = {{"lpt1", true}, {"C:\\DIR\\LPT1.TXT", true}, {"LPT2", false}, {"PRN", false}, {"LPT1X", false}};
    for (const Case& c : cases) {
        mem().write_bytes({0x7000, 0}, std::span(reinterpret_cast<const uint8_t*>(c.name.c_str()), c.name.size() + 1));
        x86::Regs q;
        q.ds = 0x7000;
        q.set_si(0);
        q.es = 0x7000;
        q.set_di(0x100);
        q = redirector(0x23, q);
        EXPECT_EQ(!q.carry(), c.answered) << c.name;
        if (c.answered) {
            EXPECT_EQ(mem().read_cstring({0x7000, 0x100}, 10), "LPT1") << c.name;
            EXPECT_EQ(r.client.qualify_result(), 1) << c.name;
        }
    }
}

} // namespace

namespace {

TEST_F(Capture, TheWorkerWaitsWhileARequestIsInFlight) {
    ASSERT_EQ(redirect("LPT1"), 0);
    int17(0x00, 'w');
    // An API request whose answer takes ten ticks: capture events fall due meanwhile, and none starts a request.
    Answer slow;
    // Longer than the four ticks in which the worker otherwise empties the buffer, so it has
    // reason to run before the answer is in.
    slow.delay_ns = 10 * TICK_NS;
    answers[REQ_SERVER_STATS] = slow;
    unsigned begun = 0;
    // Kept so the counting stub can pass calls on, and read before the vector is changed, or the
    // stub would call itself.
    x86::FarPtr previous = r.pc.machine.vector(0x2A);
    r.pc.machine.bind({0x7300, 0}, [&](x86::Regs& x) {
        // D800h on int 2Ah marks the start of a request, so the count of 1 below is the raw
        // request itself and none from the worker.
        if (x.ax() == 0xD800) ++begun;
        r.pc.machine.call(previous, x);
    });
    r.pc.machine.set_vector(0x2A, {0x7300, 0});
    EXPECT_FALSE(r.raw(1, REQ_SERVER_STATS).carry());
    EXPECT_EQ(begun, 1u);
    EXPECT_TRUE(r.server.of_code(REQ_OPEN_PRINT_JOB).empty());
    // The byte was delayed and not lost: once the answer is in, the next capture event sends it.
    ticks(4);
    EXPECT_EQ(written(), "w");
}

} // namespace
