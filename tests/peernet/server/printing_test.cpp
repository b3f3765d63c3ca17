/*
 * Print jobs are followed here from a client's requests to the bytes that reach the printer port.
 * A job is opened, its data is written behind a 256-byte record at the start of a spool file, and
 * it is closed; the server then sends it out piece by piece on timer ticks, so nothing prints
 * until the simulated clock is advanced. The queue and the printer's settings are kept in the file
 * SPOOLER next to the spool files, and many tests read that file or the directory to see a job's
 * state. The fixture has a parallel printer ready, while the last two tests build their own PC
 * because they must put a device in place before the server starts.
 */
#include "fixture.h"

namespace servertest {
namespace {

const PasswordValue BOB_PW = {5, 6, 7, 8};
constexpr uint16_t LASER = 0x0301;

// The printer's id comes first, then the settings. Paper 1 is the default because a new printer is
// set to it, so such a job prints without waiting for the operator. The setup string must fit the
// field it is copied to, and its length a single byte.
std::vector<uint8_t> job_body(uint16_t printer, uint8_t flags, uint8_t copies = 1, uint8_t tab = 0, uint8_t paper = 1,
                              const std::string& setup = "", uint16_t date = 0, uint16_t time = 0) {
    JobSettings s{};
    s.date = date;
    s.time = time;
    s.flags = flags;
    s.paper = paper;
    s.copies = copies;
    s.tab_width = tab;
    // Copied without a terminator; the zeros of s{} behind it end the text.
    std::memcpy(s.capture_name, "LPT1 Capture", 12);
    s.setup_length = uint8_t(setup.size());
    std::memcpy(s.setup, setup.data(), setup.size());
    return word_then(printer, bytes_of(s));
}

// The server with one parallel printer "LASER" on LPT1 and a client attached.
struct Printing : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<Peer> bob;
    std::string out;
    void SetUp() override {
        out = rig.start_with_printer(LASER);
        bob = rig.peer(2);
        ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    }
    // Holds everything printed since the start and goes on growing, so a caller that wants to
    // compare with an earlier state has to keep a copy or the length.
    const std::string& printed() { return rig.pc->bios.printed(0); }
    // Columns `from` to `to` of a row of the server's screen.
    std::string screen(unsigned row, unsigned from, unsigned to) const {
        std::string s;
        for (unsigned c = from; c <= to; ++c) s.push_back(char(rig.pc->bios.char_at(row, c)));
        return s;
    }
    void run_seconds(unsigned s) {
        // Steps of 50 ms, shorter than a timer tick, let the server work all along the way and not
        // after one big jump.
        for (unsigned i = 0; i < s * 20; ++i) rig.clock->advance_ms(50);
    }
    // Opens a job, writes the data from offset 256 and closes it; returns the job number.
    int print(const std::vector<uint8_t>& open_body, const std::string& data, bool close = true) {
        // The results -1, -2 and -3 tell whether the open, a write or the close failed. An open
        // reply has 12 bytes, with the handle in the first word and the job number in the last
        // byte.
        auto o = bob->call(REQ_OPEN_PRINT_JOB, open_body);
        if (!o || o->header.result != RESULT_OK || o->body.size() != 12) return -1;
        // Kept in the fixture so that a caller passing close = false can go on writing or close
        // the job itself.
        handle = word_at(o->body, 0);
        // At most 500 bytes go into one request, so 3000 bytes take six. Each request also says
        // how many bytes are left, its own included; empty data sends no write at all.
        for (size_t at = 0; at < data.size(); at += 500) {
            std::vector<uint8_t> bytes(data.begin() + at, data.begin() + std::min(data.size(), at + 500));
            auto w = bob->call(REQ_WRITE, io_body(handle, uint32_t(256 + at), uint16_t(bytes.size()), uint16_t(data.size() - at), bytes));
            if (!w || w->header.result != RESULT_OK) return -2;
        }
        if (close) {
            // The handle is sent low byte first.
            auto c = bob->call(REQ_CLOSE_PRINT_JOB, {uint8_t(handle), uint8_t(handle >> 8), 0, 0, 0, 2});
            if (!c || c->header.result != RESULT_OK) return -3;
        }
        return o->body[11];
    }
    std::vector<std::string> area_files() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(rig.drive.root / "TRELNT" / "TRLCTL" / "SLPT1")) names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order. Even sorted, a spool file may come before or
        // after SPOOLER, which is why callers look at files[0] before they choose.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string text_of_error_log() {
        auto b = rig.drive.read("TRELNT/TRLCTL/ERROR");
        return {b.begin(), b.end()};
    }
    uint16_t handle = 0;
};

TEST_F(Printing, AMissingControlFileIsCreatedWithDefaultsFromTheAreaName) {
    EXPECT_NE(out.find(report({"Status Report 11:  The print area control file for a defined printer was not",
                               "found. SERVER.EXE created one with default values."})),
              std::string::npos);
    auto spooler = rig.drive.read("TRELNT/TRLCTL/SLPT1/SPOOLER");
    ASSERT_GE(spooler.size(), 300u + 20 * 51);
    PrinterControl p;
    // The settings are the first thing in SPOOLER; the queue follows them at byte 142.
    std::memcpy(&p, spooler.data(), sizeof p);
    EXPECT_EQ(uint16_t(p.signature), SIGNATURE);
    EXPECT_EQ(p.tick_divider, 2);
    EXPECT_EQ(uint16_t(p.burst), 227);
    EXPECT_EQ(p.paper, 1);
    EXPECT_EQ(p.port_type, PORT_PARALLEL);
    EXPECT_EQ(uint16_t(p.port), 0);
    // In UART terms 03h is 8 data bits, no parity and one stop bit, and divisor 0Ch gives 115200 /
    // 12 = 9600 baud. They are filled in for a parallel printer too.
    EXPECT_EQ(p.line_control, 0x03);
    EXPECT_EQ(p.divisor, 0x0C);
    EXPECT_EQ(p.xon, 1);
    // The printer is in the table, and the BIOS reports one parallel port less.
    ASSERT_EQ(rig.server->find_printer_entry(LASER), 0);
    EXPECT_EQ(uint16_t(rig.server->printer(0).offline_timeout), 180);
    // The top two bits of the BIOS equipment word count the parallel ports, so local programs no
    // longer find LPT1.
    EXPECT_EQ(rig.pc->machine.memory().read16_phys(0x410) >> 14, 0);
    // The log text is only queued at the start; the scheduler needs some ticks to write it.
    run_seconds(1);
    EXPECT_NE(text_of_error_log().find("19\tThe print area control file"), std::string::npos);
}

TEST_F(Printing, JobsPrintAsTheirSettingsAsk) {
    struct Case {
        const char* what;
        uint8_t flags, copies, tab;
        std::string data, job_setup, printed;
    };
    // A tab becomes a fixed number of blanks: with width 8, A is followed by 8 of them and not by
    // the 7 that would reach the next tab stop. Width 0 leaves tabs alone and 40 is cut to 32. The
    // job's setup string goes out once, before the first copy.
    const Case cases[] = {
        {"plain", 0, 1, 0, "Hello\tWorld\r\n", "", "Hello\tWorld\r\n"},
        {"final form feed", JF_FINAL_FF, 1, 0, "Page", "", "Page\x0C"},
        {"three copies, setup once", 0, 3, 0, "AB", "\x1B" "E", "\x1B" "EABABAB"},
        {"tabs as blanks", JF_EXPAND_TABS, 1, 8, "A\tB", "", "A        B"},
        {"tab width 0 keeps tabs", JF_EXPAND_TABS, 1, 0, "A\tB", "", "A\tB"},
        {"tab width capped at 32", JF_EXPAND_TABS, 1, 40, "\t|", "", std::string(32, ' ') + "|"},
    };
    // Marks where this case's output begins, as the port's text is never cleared.
    size_t before = 0;
    for (const Case& c : cases) {
        // Every job gets number 0, because the one before it has left the queue and freed the
        // number.
        ASSERT_EQ(print(job_body(LASER, c.flags, c.copies, c.tab, 1, c.job_setup), c.data), 0) << c.what;
        run_seconds(3);
        EXPECT_EQ(printed().substr(before), c.printed) << c.what;
        before = printed().size();
        // The spool file is gone and the queue is empty again.
        EXPECT_EQ(area_files(), std::vector<std::string>{"SPOOLER"}) << c.what;
    }
}

TEST_F(Printing, TheBannerPageComesFirst) {
    ASSERT_EQ(print(job_body(LASER, JF_BANNER), "X"), 0);
    run_seconds(3);
    std::string rule(60, '=');
    // The banner takes its text from the server, the printer, the clock and the job, including the
    // capture name set by job_body(). It ends with a form feed, so the job's own data starts on a
    // new page.
    EXPECT_EQ(printed(), "\r\n" + rule + "\r\n\nTrellnet Print Server - Version 1.1\r\nTESTSRV/LASER    Device: LPT1\r\n\n"
                         "Date: 1/1/1996  Time: 12:05 pm\r\nClient printer port or file name:  LPT1 Capture\r\n\n"
                         "Print job owner:  BOB\r\n\n" + rule + "\r\n\x0C" "X");
}

TEST_F(Printing, AJobPrintedWhileWrittenWaitsForItsData) {
    // The job stays open, and what has been written so far still goes to the printer.
    ASSERT_EQ(print(job_body(LASER, JF_WHILE_WRITTEN), "first ", false), 0);
    run_seconds(2);
    EXPECT_EQ(printed(), "first ");
    // 262 is 256 plus the six characters of "first ", so the data continues without a gap.
    auto w = bob->call(REQ_WRITE, io_body(handle, 262, 6, 6, {'s', 'e', 'c', 'o', 'n', 'd'}));
    ASSERT_TRUE(w);
    run_seconds(2);
    EXPECT_EQ(printed(), "first second");
    EXPECT_EQ(area_files().size(), 2u) << "still open";
    auto c = bob->call(REQ_CLOSE_PRINT_JOB, {uint8_t(handle), uint8_t(handle >> 8), 0, 0, 0, 2});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.result, RESULT_OK);
    run_seconds(2);
    // The close prints nothing again; it only lets the server finish the job and delete its spool
    // file.
    EXPECT_EQ(printed(), "first second");
    EXPECT_EQ(area_files(), std::vector<std::string>{"SPOOLER"});
}

TEST_F(Printing, JobNumbersAndTheRecordAtTheStartOfTheSpoolFile) {
    // Held jobs stay in the queue; each takes the lowest free number.
    EXPECT_EQ(print(job_body(LASER, JF_HOLD), "one"), 0);
    EXPECT_EQ(print(job_body(LASER, JF_HOLD), "two"), 1);
    run_seconds(2);
    EXPECT_EQ(printed(), "");
    auto files = area_files();
    // SPOOLER and one spool file for each held job.
    ASSERT_EQ(files.size(), 3u);
    // Either spool file will do: both jobs have three bytes of data and the same owner and
    // printer.
    auto spool = rig.drive.read("TRELNT/TRLCTL/SLPT1/" + (files[0] == "SPOOLER" ? files[1] : files[0]));
    // The record takes the first 256 bytes, which is why clients write their data from that offset
    // on.
    ASSERT_EQ(spool.size(), 256u + 3);
    PrintJobRecord rec;
    std::memcpy(&rec, spool.data(), sizeof rec);
    EXPECT_STREQ(rec.owner, "BOB");
    EXPECT_EQ(uint16_t(rec.owner_connection), bob->connection);
    EXPECT_EQ(uint16_t(rec.resource_id), LASER);
    EXPECT_STREQ(rec.path, "C:\\TRELNT\\TRLCTL\\SLPT1");
    EXPECT_EQ(std::vector<uint16_t>(rec.marker, rec.marker + 3), std::vector<uint16_t>(SPOOL_MARKER, SPOOL_MARKER + 3));
    auto spooler = rig.drive.read("TRELNT/TRLCTL/SLPT1/SPOOLER");
    QueueHeader q;
    std::memcpy(&q, spooler.data() + 142, sizeof q);
    EXPECT_EQ(uint16_t(q.count), 2);
    EXPECT_EQ(q.entries[0].status, JOB_ON_HOLD);
    EXPECT_EQ(q.entries[1].job, 1);
    // In this table FFh marks a job number that is taken and 0 one that is free, so the next job
    // would get 2.
    EXPECT_EQ(q.numbers[0], 0xFF);
    EXPECT_EQ(q.numbers[2], 0);
}

TEST_F(Printing, RefusalsOfThePrintRequests) {
    struct Case {
        const char* what;
        uint16_t code;
        std::vector<uint8_t> body;
        uint16_t result;
    };
    // Printer requests name the resource in a 16-byte field padded with zeros.
    std::vector<uint8_t> laser(16, 0), share(16, 0);
    std::memcpy(laser.data(), "LASER", 5);
    std::memcpy(share.data(), "SHARE", 5);
    std::vector<uint8_t> cancel_far = laser;
    // A cancel request has the job number as one byte in front of the name.
    cancel_far.insert(cancel_far.begin(), 51);
    const Case cases[] = {
        {"open on a directory", REQ_OPEN_PRINT_JOB, job_body(0x0101, 0), RESULT_NO_RESOURCE},
        {"open on no resource", REQ_OPEN_PRINT_JOB, job_body(0x0999, 0), RESULT_NO_RESOURCE},
        {"close of a handle that is no print job", REQ_CLOSE_PRINT_JOB, {0, 0, 0, 0, 0, 2}, RESULT_FAILED},
        {"status of a directory", REQ_PRINTER_STATUS, share, RESULT_NO_RESOURCE},
        {"cancel of job 51", REQ_CANCEL_PRINT_JOB, cancel_far, RESULT_FAILED},
    };
    for (const Case& c : cases) {
        auto r = bob->call(c.code, c.body);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->header.result, c.result) << c.what;
    }
    auto s = bob->call(REQ_PRINTER_STATUS, laser);
    ASSERT_TRUE(s);
    // The status reply is as long as the settings at the start of SPOOLER and begins with the same
    // signature.
    ASSERT_EQ(s->body.size(), 142u);
    EXPECT_EQ(word_at(s->body, 0), SIGNATURE);
    EXPECT_EQ(word_at(s->body, 89), LASER);
}

TEST_F(Printing, TheSpoolRecordBelongsToTheServer) {
    // A client cannot rewrite the record that names the file the server deletes after printing.
    ASSERT_EQ(print(job_body(LASER, JF_HOLD), "data", false), 0);
    // Byte 102 lies inside the 256-byte record, so the server refuses the write even though the
    // handle is the client's own.
    auto w = bob->call(REQ_WRITE, io_body(handle, 102, 4, 4, {'X', 'X', 'X', 'X'}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->header.result, RESULT_ACCESS_DENIED);
    // Another user's job cannot be cancelled.
    auto carol = rig.peer(4);
    ASSERT_EQ(carol->attach(ATTACH_TYPE_ATTACH, "CAROL", {9, 9, 9, 9}), RESULT_OK);
    // Byte 0 stays zero and selects job 0. Both users send this same body, so only the sender
    // decides the result.
    std::vector<uint8_t> body(17, 0);
    std::memcpy(body.data() + 1, "LASER", 5);
    auto c = carol->call(REQ_CANCEL_PRINT_JOB, body);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.result, RESULT_ACCESS_DENIED);
    auto own = bob->call(REQ_CANCEL_PRINT_JOB, body);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->header.result, RESULT_OK);
    // The cancel deletes the spool file although the client never closed the job.
    EXPECT_EQ(area_files(), std::vector<std::string>{"SPOOLER"});
}

TEST_F(Printing, ACancelledJobStopsAtTheNextStep) {
    std::string data(3000, 'z');
    ASSERT_EQ(print(job_body(LASER, 0), data), 0);
    // Two bursts of 227 bytes go out on every third counted tick.
    for (unsigned i = 0; i < 8; ++i) rig.clock->advance_ms(55);
    size_t sent = printed().size();
    EXPECT_GT(sent, 0u);
    // Two such turns send 4 x 227 = 908 bytes, so the 3000-byte job is still under way when it is
    // cancelled.
    EXPECT_LT(sent, 1024u);
    std::vector<uint8_t> body(17, 0);
    std::memcpy(body.data() + 1, "LASER", 5);
    auto c = bob->call(REQ_CANCEL_PRINT_JOB, body);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.result, RESULT_OK);
    run_seconds(3);
    // One burst may still go out after the cancel, but no more than that.
    EXPECT_LE(printed().size(), sent + 227);
    EXPECT_EQ(area_files(), std::vector<std::string>{"SPOOLER"});
}

TEST_F(Printing, TheOwnerIsToldWhenTheJobHasPrinted) {
    // The client's message socket on bob's machine.
    constexpr uint16_t SEG = 0x4000;
    x86::Regs r;
    r.set_bx(ipx::FN_OPEN_SOCKET);
    // FFh in AL keeps the socket open until it is closed explicitly. IPX takes the socket number
    // in DX high byte first, so 2490h in the register is socket 9024h.
    r.set_al(0xFF);
    r.set_dx(0x2490);
    bob->m.call(bob->ipx.entry(), r);
    x86::CodeSegment code(bob->m, 0x5000);
    std::vector<std::vector<uint8_t>> got;
    ipx::Ecb e{};
    // IPX calls this routine when a packet has arrived. It copies what follows the 30-byte IPX
    // header, using the length in the header and not the size of the buffer.
    e.esr = code.add([&](x86::Regs&) {
                    ipx::Header h = bob->m.memory().read<ipx::Header>(FarPtr{SEG, 0x100});
                    got.push_back(bob->m.memory().read_bytes(FarPtr{SEG, 0x100 + 30}, h.length() - 30u));
                }).to_dword();
    e.set_socket(SOCKET_CLIENT_MESSAGE);
    e.fragment_count = 1;
    // The control block and its fragment entry must be in memory before the listen call, which
    // passes just their address in ES:SI. The fragment entry belongs at 24h, right behind the
    // fixed part of the block; its 90 bytes hold the header and 60 bytes of message.
    bob->m.memory().write(FarPtr{SEG, 0}, e);
    bob->m.memory().write(FarPtr{SEG, 0x24}, ipx::Fragment{FarPtr{SEG, 0x100}.to_dword(), 90});
    x86::Regs l;
    l.set_bx(ipx::FN_LISTEN);
    l.es = SEG;
    l.set_si(0);
    bob->m.call(bob->ipx.entry(), l);
    // This job does not ask for a message, so its end must not produce one.
    ASSERT_GE(print(job_body(LASER, 0), "quiet"), 0);
    ASSERT_GE(print(job_body(LASER, JF_NOTIFY), "tell me"), 0);
    run_seconds(3);
    EXPECT_EQ(printed(), "quiettell me");
    ASSERT_EQ(got.size(), 1u);
    std::string text = ">> Your print job has printed.";
    // The message is always 60 bytes: one leading byte, the text, and blanks up to the end.
    std::vector<uint8_t> want(60, ' ');
    want[0] = 0x92;
    std::memcpy(want.data() + 1, text.data(), text.size());
    EXPECT_EQ(got[0], want);
}

TEST_F(Printing, TheNetworkPrintersPortIsTheServers) {
    struct Case {
        uint16_t port;
        uint8_t ah;
    };
    // LPT1 is the network printer's; LPT2 goes on to the BIOS, which has none.
    for (const Case& c : {Case{0, 0x08}, Case{1, 0x30}}) {
        // Function 02h asks for the printer's status. For the network printer's port the server
        // answers 08h, the I/O error bit, so that a local program does not print into a network
        // job.
        x86::Regs r;
        r.set_ah(0x02);
        r.set_dx(c.port);
        rig.pc->machine.interrupt(0x17, r);
        EXPECT_EQ(r.ah(), c.ah) << c.port;
    }
    // Only calls from outside are turned away; the server's own output still reaches LPT1.
    ASSERT_EQ(print(job_body(LASER, 0), "mine"), 0);
    run_seconds(2);
    EXPECT_EQ(printed(), "mine");
}

TEST_F(Printing, AnotherPaperTypeWaitsForTheOperator) {
    // The job asks for paper 2 while the printer is set to 1, so it is taken up but must not print
    // yet.
    ASSERT_EQ(print(job_body(LASER, 0, 1, 0, 2), "form 2"), 0);
    // The printer's status screen shows until the operator presses Escape at 3 s.
    PrinterControl waiting{};
    // A value other than the expected empty text, so the check fails if the scheduled look never
    // happens.
    std::string printed_while_waiting = "?";
    std::vector<std::string> rows;
    uint64_t t0 = rig.clock->now();
    // The look at 2 s has to be scheduled: the status screen is gone again by the time
    // run_seconds() returns.
    rig.clock->schedule_at(t0 + 2 * x86::Clock::SECOND, [&] {
        waiting = rig.server->printer(0);
        printed_while_waiting = printed();
        // Columns 13 to 68 are 56 characters, which is the box with its two borders.
        for (unsigned r = 1; r <= 9; ++r) rows.push_back(screen(r, 13, 68));
    });
    rig.pc->keyboard.press_at(t0 + 3 * x86::Clock::SECOND, 0x01);
    run_seconds(6);
    EXPECT_EQ(printed_while_waiting, "");
    EXPECT_EQ(waiting.flags & (PRN_NEW_FORM | PRN_PRINTING), PRN_NEW_FORM | PRN_PRINTING);
    EXPECT_EQ(waiting.notice, NOTICE_SHOWN);
    EXPECT_EQ(waiting.job_paper, 2);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], "\xC9" + std::string(29, '\xCD') + " Trellnet Printer Status \xBB");
    // Labels two columns in, values ending at column 58.
    auto line = [](const std::string& label, const std::string& value) {
        // A row is a border, 54 blanks and a border. Index 45 is column 13 + 45 = 58, so LASER,
        // five characters long, starts at index 41.
        std::string l = "\xBA" + std::string(54, ' ') + "\xBA";
        l.replace(2, label.size(), label);
        l.replace(46 - value.size(), value.size(), value);
        return l;
    };
    const std::pair<const char*, const char*> inner[] = {{"Printer name:", "LASER"},
                                                         {"Current printer flags:", " Printer is printing"},
                                                         {"Current printer state:", "Waiting for new form"},
                                                         {"Current printer paper type:", "1"},
                                                         {"", ""},
                                                         {"Please change paper to type number:", "2"},
                                                         {"", ""}};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(rows[1 + i], line(inner[i].first, inner[i].second)) << i;
    EXPECT_EQ(rows[8].substr(0, 30), "\xC8 Valid keys:  Escape (Exit) \xCD");
    // Once the operator has seen it, the printer takes the job's paper type and the job prints.
    EXPECT_NE(printed().find("form 2"), std::string::npos);
    // The new paper type is kept as the printer's setting and is not just noted for this one job.
    EXPECT_EQ(rig.server->printer(0).paper, 2);
    EXPECT_FALSE(rig.server->printer(0).flags & PRN_NEW_FORM);
}

TEST_F(Printing, TheConsoleMenuShowsEachPrintersStatus) {
    uint64_t t0 = rig.clock->now();
    // Times in ms from the start of the test. Each look at the screen lies half a second after the
    // key that should have changed it.
    auto at = [&](unsigned ms) { return t0 + ms * x86::Clock::MS; };
    std::vector<std::string> status, menu;
    // Alt, left Shift and N as keyboard scan codes; together they open the console menu.
    rig.pc->keyboard.press_chord_at(at(100), {0x38, 0x2A, 0x31});
    rig.pc->keyboard.press_at(at(1000), 0x04);  // 3
    rig.clock->schedule_at(at(1500), [&] {
        for (unsigned r = 1; r <= 9; ++r) status.push_back(screen(r, 13, 68));
    });
    // The first Escape leads from the status screen back to the menu, the second one closes the
    // menu.
    rig.pc->keyboard.press_at(at(2000), 0x01);
    rig.clock->schedule_at(at(2500), [&] { menu.push_back(screen(1, 57, 72)); });
    rig.pc->keyboard.press_at(at(3000), 0x01);
    run_seconds(4);
    ASSERT_EQ(status.size(), 9u);
    EXPECT_EQ(status[1].substr(2, 13), "Printer name:");
    EXPECT_EQ(status[1].substr(41, 5), "LASER");
    // The state is centred in its 20 columns: seven blanks on each side of the six letters.
    EXPECT_EQ(status[3].substr(26, 20), "       Normal       ");
    // This row asks for a change of paper in other states and is blank while none is wanted.
    EXPECT_EQ(status[6], "\xBA" + std::string(54, ' ') + "\xBA");
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0], " TRELNT Server \xBB");
    EXPECT_NE(screen(1, 57, 72), menu[0]);
}

TEST_F(Printing, JobsLeftInTheAreaAreFoundOnHoldAtTheNextStart) {
    // Left open, so the job is unfinished and its spool file is still in the area when the server
    // is unloaded.
    ASSERT_EQ(print(job_body(LASER, JF_NOTIFY), "left over", false), 0);
    EXPECT_NE(rig.run_again("U").find("Status Report 52"), std::string::npos);
    // A new Server object stands for the program being loaded again. It has no memory of the job
    // and must find it on the drive.
    rig.server = std::make_unique<Server>(rig.pc->dos, *rig.ipx);
    std::string again = rig.start();
    EXPECT_NE(again.find(report({"Status Report 17:  Print jobs were found in printer area. All jobs were placed", "on HOLD."})),
              std::string::npos);
    auto files = area_files();
    ASSERT_EQ(files.size(), 2u);
    auto spooler = rig.drive.read("TRELNT/TRLCTL/SLPT1/SPOOLER");
    QueueHeader q;
    std::memcpy(&q, spooler.data() + 142, sizeof q);
    EXPECT_EQ(uint16_t(q.count), 1);
    EXPECT_EQ(q.entries[0].status, JOB_ON_HOLD);
    // The job is entered in the queue anew and gets the lowest number again.
    EXPECT_EQ(q.entries[0].job, 0);
    auto spool = rig.drive.read("TRELNT/TRLCTL/SLPT1/" + (files[0] == "SPOOLER" ? files[1] : files[0]));
    PrintJobRecord rec;
    std::memcpy(&rec, spool.data(), sizeof rec);
    // Hold replaces the job's former flags, so the wish for a message is gone too. The change is
    // also written to the spool file's record.
    EXPECT_EQ(rec.settings.flags, JF_HOLD);
    run_seconds(2);
    EXPECT_EQ(printed(), "");
    // The same event is report 17 on the screen but text 31 in the log; the two have separate
    // numbers.
    EXPECT_NE(text_of_error_log().find("31\tPrint jobs were found in printer area.\r\n\tAll jobs were placed on HOLD.\r\n"),
              std::string::npos);
}

TEST_F(Printing, AJobHeldUntilATimePrintsOnceItIsDue) {
    struct Case {
        uint16_t time;
        bool printed;
    };
    // The clock starts at 12:05 on 1 January; the periodic pass comes every 3242 counted ticks (178 s).
    for (const Case& c : {Case{0x0D00, false}, Case{0x0C07, true}}) {
        // A copy, because the text behind printed() changes while the clock runs.
        std::string before = printed();
        // The date is month and day, the time hour and minute, one byte each: 0C07h is 12:07 and
        // 0D00h is 13:00.
        ASSERT_GE(print(job_body(LASER, JF_HOLD_UNTIL, 1, 0, 1, "", 0x0101, c.time), "due"), 0);
        run_seconds(60);
        EXPECT_EQ(printed(), before);
        // Passes come at about 178 s and 356 s. The second job enters at about 210 s, already due,
        // yet it waits: at 270 s nothing has printed, at 420 s it has. The first job, due at
        // 13:00, is not reached within the test.
        run_seconds(150);
        EXPECT_EQ(printed(), c.printed ? before + "due" : before) << std::hex << c.time;
    }
}

TEST_F(Printing, ReloadingTheResourcesAddsAndRemovesPrinters) {
    auto admin = rig.peer(3);
    uint16_t seed = attach_seed(1, admin->ipx.node(), admin->socket, {1, 2, 3, 4});
    ASSERT_EQ(admin->attach(ATTACH_TYPE_LOGIN, "ADMIN", {1, 2, 3, 4}, 1, login_proof(seed, name16("ADMIN"), name16("TESTSRV"))), RESULT_OK);
    std::vector<uint8_t> laser(16, 0);
    std::memcpy(laser.data(), "LASER", 5);
    // The printer is the last resource in the list; the copy is used to put it back in the second
    // step.
    SharedResource printer = rig.files.resources.back();
    struct Step {
        bool listed;
        uint16_t status;
        unsigned bios_lpts;
    };
    for (const Step& st : {Step{false, RESULT_NO_RESOURCE, 1}, Step{true, RESULT_OK, 0}}) {
        // The last entry is exchanged and never just removed, so the list keeps its length. A
        // second copy of the first resource stands in for the printer while it is away.
        rig.files.resources.pop_back();
        if (st.listed) rig.files.resources.push_back(printer);
        else rig.files.resources.push_back(rig.files.resources.front());
        rig.files.write(rig.drive);
        ASSERT_EQ(admin->call(REQ_UPDATE_SETTINGS, {0, 0, 0, 0, 0, 1, 0, 0})->header.result, RESULT_OK);
        auto r = admin->call(REQ_PRINTER_STATUS, laser);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.result, st.status) << st.listed;
        // Removing the printer gives LPT1 back to the BIOS count, and adding it takes the port
        // away once more.
        EXPECT_EQ(rig.pc->machine.memory().read16_phys(0x410) >> 14, st.bios_lpts) << st.listed;
    }
    // The printer that was put back must also take and print jobs, not merely be listed.
    ASSERT_GE(print(job_body(LASER, 0), "back"), 0);
    run_seconds(2);
    EXPECT_EQ(printed(), "back");
}

TEST_F(Printing, UnlockingAPrinterReadsItsSettingsAgain) {
    auto admin = rig.peer(3);
    uint16_t seed = attach_seed(1, admin->ipx.node(), admin->socket, {1, 2, 3, 4});
    ASSERT_EQ(admin->attach(ATTACH_TYPE_LOGIN, "ADMIN", {1, 2, 3, 4}, 1, login_proof(seed, name16("ADMIN"), name16("TESTSRV"))), RESULT_OK);
    std::vector<uint8_t> laser(16, 0);
    std::memcpy(laser.data(), "LASER", 5);
    // The settings file is changed between lock and unlock, as the unlock is what makes the server
    // read it again.
    ASSERT_EQ(admin->call(REQ_LOCK_RESOURCE, laser)->header.result, RESULT_OK);
    auto spooler = rig.drive.read("TRELNT/TRLCTL/SLPT1/SPOOLER");
    // The low byte of a word. Its high byte is already 0, because the default of 227 fits in one
    // byte.
    spooler[4] = 100;  // burst
    // The length of the string, whose characters start at byte 8.
    spooler[7] = 2;    // setup string
    spooler[8] = 0x1B;
    spooler[9] = '@';
    rig.drive.write("TRELNT/TRLCTL/SLPT1/SPOOLER", spooler);
    // The server works from its copy in memory, so the changed file has no effect yet.
    EXPECT_EQ(uint16_t(rig.server->printer(0).burst), 227);
    ASSERT_EQ(admin->call(REQ_UNLOCK_RESOURCE, laser)->header.result, RESULT_OK);
    EXPECT_EQ(uint16_t(rig.server->printer(0).burst), 100);
    ASSERT_GE(print(job_body(LASER, 0), "x"), 0);
    run_seconds(2);
    // The printer's setup string goes to the port when the job starts and after its last copy.
    EXPECT_EQ(printed(), "\x1B@x\x1B@");
}

TEST_F(Printing, ShuttingDownClosesTheSpoolFiles) {
    // A job that prints while it is written keeps its spool file open in the printer.
    ASSERT_EQ(print(job_body(LASER, JF_WHILE_WRITTEN), "open", false), 0);
    run_seconds(1);
    ASSERT_EQ(printed(), "open");
    auto files = area_files();
    std::string spool = "C:\\TRELNT\\TRLCTL\\SLPT1\\" + (files[0] == "SPOOLER" ? files[1] : files[0]);
    // A local program that asks for the file alone.
    auto exclusive_open = [&] {
        // Runs a small DOS program, so that the open comes from a process other than the server.
        bool opened = false;
        rig.pc->dos.run("OPEN.EXE", "", [&](dos::Process& p) {
            // The path goes to offset 80h of the program's PSP, the command tail area. The extra
            // byte is the zero that DOS needs at its end.
            rig.pc->machine.memory().write_bytes(FarPtr{p.psp, 0x80}, std::span(reinterpret_cast<const uint8_t*>(spool.c_str()), spool.size() + 1));
            x86::Regs r;
            // Function 3Dh opens the file; 12h asks for reading and writing and denies everyone
            // else access, so it fails with carry set while another program has the file open.
            r.set_ax(0x3D12);
            r.ds = p.psp;
            r.set_dx(0x80);
            rig.pc->machine.interrupt(0x21, r);
            opened = !r.carry();
            if (opened) {
                // Closed at once, or this handle would itself stand in the way of the next
                // attempt.
                x86::Regs c;
                c.set_ah(0x3E);
                c.set_bx(r.ax());
                rig.pc->machine.interrupt(0x21, c);
            }
            return 0;
        });
        return opened;
    };
    // Shows that the server really holds the file, without which the success after the shutdown
    // would prove nothing.
    EXPECT_FALSE(exclusive_open());
    x86::Regs mux;
    mux.set_ax(MUX_SERVER);
    rig.pc->machine.interrupt(0x2F, mux);
    x86::Regs api;
    // Function 0 of the server's interface shuts it down.
    api.set_bx(0);
    rig.pc->machine.call(FarPtr{mux.es, mux.si()}, api);
    EXPECT_EQ(api.ax(), 0);
    EXPECT_TRUE(exclusive_open());
}

TEST(PrintingPort, OutOfPaperStopsThePrinter) {
    ServerRig rig;
    rig.files.config.printers = 1;
    rig.files.config.printer_buffer_size = 1024;
    SharedResource p{};
    p.id = LASER;
    p.type = RESOURCE_PRINTER;
    put_name(p.name, 16, "LASER");
    put_name(p.local_path, 48, "LPT1");
    rig.files.resources.push_back(p);
    rig.files.write(rig.drive);
    // The area directory exists but has no SPOOLER, so the server starts with the default
    // settings.
    fs::create_directories(rig.drive.root / "TRELNT" / "TRLCTL" / "SLPT1");
    rig.build();
    // A printer that is out of paper, in front of the BIOS.
    x86::CodeSegment code(rig.pc->machine, 0x6000);
    // The BIOS handler is kept for everything but the faked status. The hook must be in place
    // before the start so that it lies between the server and the BIOS.
    FarPtr bios = rig.pc->machine.vector(0x17);
    bool paper = false;
    rig.pc->machine.hook(0x17, code.add([&](x86::Regs& r) {
        // A0h is the BIOS status for not busy (80h) with out of paper (20h). Once paper is true,
        // the call goes on to the BIOS.
        if (r.ah() == 0x02 && !paper) return r.set_ah(0xA0);
        rig.pc->machine.call(bios, r);
    }));
    rig.start();
    auto bob = rig.peer(2);
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    auto o = bob->call(REQ_OPEN_PRINT_JOB, job_body(LASER, 0));
    ASSERT_TRUE(o);
    uint16_t h = word_at(o->body, 0);
    ASSERT_EQ(bob->call(REQ_WRITE, io_body(h, 256, 3, 3, {'a', 'b', 'c'}))->header.result, RESULT_OK);
    ASSERT_EQ(bob->call(REQ_CLOSE_PRINT_JOB, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2})->header.result, RESULT_OK);
    // The operator closes the printer's status screen; the printer is still out of paper.
    rig.pc->keyboard.press_at(rig.clock->now() + x86::Clock::SECOND, 0x01);
    for (unsigned i = 0; i < 40; ++i) rig.clock->advance_ms(50);
    EXPECT_EQ(rig.pc->bios.printed(0), "");
    // Closing the screen does not clear the condition; the printer's own status does.
    EXPECT_TRUE(rig.server->printer(0).flags & PRN_NO_PAPER);
    // Nothing else happens from here on: the server itself notices the paper and resumes the job,
    // which prints whole and once.
    paper = true;
    for (unsigned i = 0; i < 40; ++i) rig.clock->advance_ms(50);
    EXPECT_EQ(rig.pc->bios.printed(0), "abc");
    EXPECT_FALSE(rig.server->printer(0).flags & PRN_NO_PAPER);
}

// A UART with a serial printer behind it: what was written to each register, in order, and the bytes sent.
struct SerialPrinter : x86::PortDevice {
    // Registers are stored as offsets from 3F8h, so 3 is line control and 4 modem control.
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    std::string sent;
    std::string incoming;  // characters the printer sends back (XON, XOFF)
    bool dsr = true;
    // The last line control value. While its bit 7 is set, offsets 0 and 1 reach the divisor and
    // not the data and interrupt registers.
    uint8_t lcr = 0;
    uint8_t in8(uint16_t port) override {
        switch (port - 0x3F8) {
        // Reading the data register takes one character away, so a single XOFF is seen once and
        // the server has to remember it.
        case 0: {
            uint8_t c = incoming.empty() ? 0 : uint8_t(incoming[0]);
            if (!incoming.empty()) incoming.erase(0, 1);
            return c;
        }
        // 60h reports the transmitter as ready all the time, so only flow control or DSR can hold
        // the data back. Bit 0 tells that a received character is waiting.
        case 5: return uint8_t(0x60 | (incoming.empty() ? 0 : 0x01));
        // Bit 5 of the modem status is DSR, which the printer drops when it is not ready.
        case 6: return dsr ? 0x20 : 0x00;
        default: return 0;
        }
    }
    void out8(uint16_t port, uint8_t v) override {
        writes.push_back({uint16_t(port - 0x3F8), v});
        if (port == 0x3FB) lcr = v;
        // With the divisor latch open a write to 3F8h is half of the baud rate, so it must not
        // count as a printed character.
        if (port == 0x3F8 && !(lcr & 0x80)) sent.push_back(char(v));
    }
};

TEST(PrintingSerial, TheUartIsSetUpAndFlowControlIsObeyed) {
    ServerRig rig;
    rig.files.config.printers = 1;
    rig.files.config.printer_buffer_size = 1024;
    SharedResource p{};
    p.id = LASER;
    p.type = RESOURCE_PRINTER;
    put_name(p.name, 16, "LASER");
    put_name(p.local_path, 48, "COM1");
    rig.files.resources.push_back(p);
    rig.files.write(rig.drive);
    fs::create_directories(rig.drive.root / "TRELNT" / "TRLCTL" / "SCOM1");
    rig.build();
    SerialPrinter uart;
    rig.pc->machine.ports().claim(0x3F8, 8, uart);
    // The BIOS data area keeps the port address of COM1 here; it has to be filled in before the
    // server starts and looks for the port.
    rig.pc->machine.memory().write16_phys(0x400, 0x3F8);
    rig.start();
    ASSERT_EQ(rig.server->printer(0).port_type, PORT_SERIAL);
    x86::Regs q;
    q.set_ah(0x03);
    q.set_dx(0);
    // Function 03h asks for the port's status, and the server answers in place of the BIOS.
    rig.pc->machine.interrupt(0x14, q);
    EXPECT_EQ(q.ah(), 0x08) << "COM1 is the network printer's";
    auto bob = rig.peer(2);
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    // Printing while written lets one open job carry all the steps below: each write should print
    // as soon as the printer allows it.
    auto o = bob->call(REQ_OPEN_PRINT_JOB, job_body(LASER, JF_WHILE_WRITTEN));
    ASSERT_TRUE(o);
    ASSERT_EQ(o->header.result, RESULT_OK);
    uint16_t h = word_at(o->body, 0);
    // Divisor latch, divisor 0Ch and 0, line control 03h, DTR and RTS, no interrupts.
    EXPECT_EQ(uart.writes, (std::vector<std::pair<uint16_t, uint8_t>>{{3, 0x80}, {0, 0x0C}, {1, 0}, {3, 0x03}, {4, 0x03}, {1, 0}}));
    uart.incoming = "\x13";  // XOFF
    ASSERT_EQ(bob->call(REQ_WRITE, io_body(h, 256, 3, 3, {'o', 'n', 'e'}))->header.result, RESULT_OK);
    for (unsigned i = 0; i < 40; ++i) rig.clock->advance_ms(50);
    // Two seconds have passed since the write, and the XOFF still holds back even the first
    // character.
    EXPECT_EQ(uart.sent, "");
    uart.incoming = "\x11";  // XON
    for (unsigned i = 0; i < 40; ++i) rig.clock->advance_ms(50);
    EXPECT_EQ(uart.sent, "one");
    uart.dsr = false;
    // 259 is 256 plus the three bytes of "one".
    ASSERT_EQ(bob->call(REQ_WRITE, io_body(h, 259, 3, 3, {'t', 'w', 'o'}))->header.result, RESULT_OK);
    for (unsigned i = 0; i < 40; ++i) rig.clock->advance_ms(50);
    EXPECT_EQ(uart.sent, "one");
    // A missing DSR counts as a failure of the printer.
    EXPECT_GT(uint16_t(rig.server->printer(0).failures), 0);
    uart.dsr = true;
    for (unsigned i = 0; i < 40; ++i) rig.clock->advance_ms(50);
    // The data continues where it stopped, with nothing lost or sent twice.
    EXPECT_EQ(uart.sent, "onetwo");
}

} // namespace
} // namespace servertest
