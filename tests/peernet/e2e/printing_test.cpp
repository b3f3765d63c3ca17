// A DOS program on the client PC prints on the server PC's printer: through DOS and through int 17h, into
// the server's spooler and out of its parallel printer, and the server's notice pops up on the client.
#include "two_pcs.h"

namespace e2e {
namespace {

constexpr uint16_t LASER = 0x0301;
const PasswordValue BOB_PW = {5, 6, 7, 8};

struct NetworkPrinting : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<ClientPc> pc;
    void SetUp() override {
        rig.start_with_printer(LASER);
        pc = std::make_unique<ClientPc>(rig, 2);
        ASSERT_EQ(pc->attach(rig, "BOB", BOB_PW), 0);
    }
    const std::string& printed() { return rig.pc->bios.printed(0); }
    void run_seconds(unsigned s) {
        for (unsigned i = 0; i < s * 20; ++i) rig.clock->advance_ms(50);
    }
    x86::Regs api(uint16_t function, x86::Regs r) {
        r.set_bx(function);
        pc->pc->machine.call(pc->client->api_entry(), r);
        return r;
    }
    std::string bottom_row() {
        std::string s;
        for (unsigned x = 0; x < 80; ++x) s.push_back(char(pc->pc->bios.char_at(24, x)));
        return s;
    }
};

TEST_F(NetworkPrinting, WhatAProgramPrintsComesOutOfTheServersPrinterAndTheNoticePopsUp) {
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect("LPT1", "\\\\TESTSRV\\LASER", 3), 0);
        // A setup string for the printer, sent with each job.
        p.mem.write_bytes({p.seg, Program::BUFFER}, std::vector<uint8_t>{0x1B, 'E'});
        x86::Regs s;
        s.set_ax(0x5E02);
        s.set_bx(0);
        s.set_cx(2);
        s.ds = p.seg;
        s.set_si(Program::BUFFER);
        EXPECT_FALSE(p.call(s).carry());
    });
    // A banner page, no form feed at the end, and a notice when printed; the pop-up clears after a second.
    x86::Regs set;
    set.set_ax(0x0100);
    set.set_dl(0x81);
    set.set_dh(1);  // the paper in the printer
    set.set_cl(1);
    set.set_di(180);
    ASSERT_FALSE(api(peernet::client::CLIENT_API_CAPTURE_SETTINGS, set).carry());
    x86::Regs timeout;
    timeout.set_ah(2);
    timeout.set_dx(18);
    api(peernet::client::CLIENT_API_POPUP_CONTROL, timeout);
    std::string before = bottom_row();

    pc->run([&](Program& p) {
        int h = p.open("LPT1", 1);
        ASSERT_GE(h, 0);
        std::string text = "Printed through DOS on LPT1\r\n";
        EXPECT_EQ(p.write(h, std::vector<uint8_t>(text.begin(), text.end())), int(text.size()));
        EXPECT_EQ(p.close(h), 0);
    });
    // The notice arrives once the server has printed the job; the row is watched tick by tick.
    std::string during;
    std::function<void()> watch = [&] {
        if (bottom_row().rfind(">> Your print job", 0) == 0) during = bottom_row();
        else if (during.empty()) rig.clock->schedule_in(20 * x86::Clock::MS, watch);
    };
    rig.clock->schedule_in(0, watch);
    run_seconds(4);
    std::string rule(60, '=');
    EXPECT_EQ(printed(), "\r\n" + rule + "\r\n\nTrellnet Print Server - Version 1.1\r\nTESTSRV/LASER    Device: LPT1\r\n\n"
                         "Date: 1/1/1996  Time: 12:05 pm\r\nClient printer port or file name:  LPT1 Capture\r\n\n"
                         "Print job owner:  BOB\r\n\n" + rule + "\r\n\x0C" "\x1B" "EPrinted through DOS on LPT1\r\n");
    std::string notice = ">> Your print job has printed.";
    EXPECT_EQ(during, notice + std::string(59 - notice.size(), ' ') + "(CTRL-ENTER to clear)");
    EXPECT_EQ(bottom_row(), before);

    // DOS's printer, handle 4, is LPT1 through int 17h: its bytes make a job closed after ten quiet seconds.
    set.set_ax(0x0100);
    set.set_dl(0x00);
    ASSERT_FALSE(api(peernet::client::CLIENT_API_CAPTURE_SETTINGS, set).carry());
    size_t mark = printed().size();
    pc->run([&](Program& p) { EXPECT_EQ(p.write(4, {'P', 'R', 'N', '\r', '\n'}), 5); });
    run_seconds(12);
    EXPECT_EQ(printed().substr(mark), "\x1B" "EPRN\r\n");
    // With PRN redirected as well, a program that opens PRN prints on LPT1's capture.
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect("PRN", "\\\\TESTSRV\\LASER", 3), 0);
        int h = p.open("PRN", 1);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, {'o', 'p', 'e', 'n'}), 4);
        EXPECT_EQ(p.close(h), 0);
    });
    run_seconds(3);
    EXPECT_EQ(printed().substr(mark), "\x1B" "EPRN\r\n\x1B" "Eopen");
    mark = printed().size();
    std::vector<uint8_t> bios_bytes = pattern(150, 3);
    pc->run([&](Program& p) {
        for (uint8_t b : bios_bytes) {
            x86::Regs x;
            x.set_ah(0x00);
            x.set_al(b);
            x.set_dx(0);
            p.p.int86(0x17, x);
            EXPECT_EQ(x.ah(), 0x90);
        }
    });
    run_seconds(5);
    EXPECT_EQ(printed().size(), mark);  // still open: the job waits for ten quiet seconds
    run_seconds(8);
    EXPECT_EQ(printed().substr(mark), "\x1B" "E" + std::string(bios_bytes.begin(), bios_bytes.end()));
    EXPECT_EQ(pc->pc->bios.printed(0), "");  // nothing went to the client's own printer
}

TEST_F(NetworkPrinting, AnIdleClientKeepsItsConnection) {
    for (unsigned i = 0; i < 15 * 600; ++i) rig.clock->advance_ms(100);
    EXPECT_EQ(pc->client->statistics().connections_lost, 0);
    EXPECT_EQ(rig.server->statistics().watchdog_drops, 0);
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\SHARE"), 0);
        int h = p.create("E:\\AWAKE.TXT");
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.close(h), 0);
    });
    EXPECT_EQ(pc->client->statistics().connections_lost, 0);
    EXPECT_TRUE(rig.drive.exists("SHARE/AWAKE.TXT"));
}

} // namespace
} // namespace e2e
