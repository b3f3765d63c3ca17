/*
 * A simulated server PC is driven here, and what it appends to its ERROR and AUDIT files is
 * compared byte for byte. Control files go to the drive first, then the PC is built, its clock set
 * and the server started, since the start reads those files and stamps entries with that clock.
 * While the server runs, error texts wait in a queue until a timer tick lets the scheduler write
 * them, so the tests advance the clock before they read the log. Audit records are binary and are
 * there as soon as the start is over.
 */
#include "fixture.h"

namespace servertest {
namespace {

const PasswordValue ADMIN_PW = {1, 2, 3, 4};

std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The server PC with its control files written and its clock set, not yet started.
struct Logs : ::testing::Test {
    ServerRig rig;
    // The time is set between build() and the start so that each stamp is known: 14:05:09 shows as
    // 2:05 pm, without the seconds.
    void prepare(dos::Dos::DateTime when = {1996, 3, 7, 14, 5, 9}) {
        rig.files.write(rig.drive);
        fs::create_directories(rig.drive.root / "SHARE");
        fs::create_directories(rig.drive.root / "PUBLIC");
        rig.build();
        rig.pc->dos.set_date_time(when);
    }
    std::string error_log() { return text_of(rig.drive.read("TRELNT/TRLCTL/ERROR")); }
    // 60 ms is a little more than one PC timer tick of about 55 ms, enough for the scheduler to
    // empty the queue once.
    void tick() { rig.clock->advance_ms(60); }
};

TEST_F(Logs, AControlFileThatCannotBeReadAtStartUpIsWrittenToTheErrorLog) {
    struct Case {
        const char* file;
        std::string entry;
    };
    for (const Case& c : {Case{"USER", "29\tThe user database file is corrupt or missing."},
                          Case{"RESOURCE", "26\tThe file that defines network directories and printers\r\n\tis corrupt or missing."}}) {
        ServerRig r;
        r.files.write(r.drive);
        r.build();
        r.pc->dos.set_date_time({1996, 3, 7, 14, 5, 9});
        // Removed only after all the files were written, so that this one is the sole cause of the
        // failed start.
        fs::remove(r.drive.root / "TRELNT" / "TRLCTL" / c.file);
        std::string out = r.start();
        EXPECT_NE(out.find("Status Report 27"), std::string::npos) << c.file;
        EXPECT_TRUE(r.server->down()) << c.file;
        EXPECT_EQ(text_of(r.drive.read("TRELNT/TRLCTL/ERROR")),
                  "\r\nTESTSRV    Date: 3/7/1996  Time: 2:05 pm\r\n" + c.entry + "\r\n") << c.file;
        // No tick has passed since start() returned: a failing start writes its entry itself and
        // leaves nothing to the scheduler.
        EXPECT_EQ(r.server->error_log_queued(), 0u);
    }
}

TEST_F(Logs, TheQueueHoldsTwoTextsAndTheSchedulerAppendsThem) {
    prepare();
    rig.start();
    ASSERT_FALSE(rig.server->down());
    // Replaces the log with known bytes, which must still be there in front of the new entries.
    rig.drive.write_text("TRELNT/TRLCTL/ERROR", "old");
    rig.server->queue_error_log_text(19);
    rig.server->queue_error_log_text(28);
    rig.server->queue_error_log_text(31);  // no slot left: lost
    EXPECT_EQ(rig.server->error_log_queued(), 2u);
    tick();
    EXPECT_EQ(rig.server->error_log_queued(), 0u);
    // Every entry gets its own heading, even when two are written in the same pass.
    const std::string head = "\r\nTESTSRV    Date: 3/7/1996  Time: 2:05 pm\r\n";
    EXPECT_EQ(error_log(), "old" + head +
                               "19\tThe print area control file for a defined printer was not\r\n"
                               "\tfound. SERVER.EXE created one with default values.\r\n" +
                               head +
                               "28\tSERVER.EXE could not update printer control information.\r\n"
                               "\tThe printer may need to be restarted for printer attributes to\r\n"
                               "\ttake effect.\r\n");
    // Freed slots take texts again.
    rig.server->queue_error_log_text(35);
    tick();
    EXPECT_NE(error_log().find("35\tSERVER.EXE cannot initialize network printer because the number\r\n"
                               "\tof configured printers is too small.\r\n"),
              std::string::npos);
    // Text 31 does not turn up later either: a text that finds no slot is dropped, not delayed.
    EXPECT_EQ(error_log().find("31\t"), std::string::npos);
}

TEST_F(Logs, TheTimeIsShownOnATwelveHourClock) {
    struct Case {
        uint8_t hour, minute;
        const char* shown;
    };
    // Hours 0 and 12 both show as 12, and 13 becomes 1. Minutes keep two digits (23:09 gives
    // 11:09) while the hour has no leading zero.
    const Case cases[] = {{0, 5, "12:05 am"}, {1, 0, "1:00 am"}, {11, 59, "11:59 am"},
                          {12, 5, "12:05 pm"}, {13, 30, "1:30 pm"}, {23, 9, "11:09 pm"}};
    prepare();
    rig.start();
    for (const Case& c : cases) {
        fs::remove(rig.drive.root / "TRELNT" / "TRLCTL" / "ERROR");
        rig.pc->dos.set_date_time({2001, 12, 31, c.hour, c.minute, 0});
        rig.server->queue_error_log_text(29);
        tick();
        std::string log = error_log();
        // The entry starts with a line end at 0, so the search from 2 finds the end of the
        // heading, and + 2 keeps that line end.
        EXPECT_EQ(log.substr(0, log.find("\r\n", 2) + 2), std::string("\r\nTESTSRV    Date: 12/31/2001  Time: ") + c.shown + "\r\n")
            << int(c.hour) << ":" << int(c.minute);
    }
}

TEST_F(Logs, ReloadingTooManyResourcesLogsText25) {
    prepare();
    rig.start();
    auto admin = rig.peer(3);
    uint16_t seed = attach_seed(1, admin->ipx.node(), admin->socket, ADMIN_PW);
    ASSERT_EQ(admin->attach(ATTACH_TYPE_LOGIN, "ADMIN", ADMIN_PW, 1, login_proof(seed, name16("ADMIN"), name16("TESTSRV"))), RESULT_OK);
    for (unsigned i = 0; i < 4; ++i) rig.files.add_directory(uint16_t(0x0301 + i), "X" + std::to_string(i), "C:\\SHARE", 0);
    rig.files.write(rig.drive);
    auto r = admin->call(REQ_UPDATE_SETTINGS, {0, 0, 0, 0, 0, 1, 0, 0});
    ASSERT_TRUE(r);
    // The reload succeeds although not everything fits; the error log is what tells of the
    // surplus.
    EXPECT_EQ(r->header.result, RESULT_OK);
    tick();
    EXPECT_NE(error_log().find("25\tMore network directories and printers have been defined\r\n"
                               "\tthan allowed by the configuration of SERVER.EXE.\r\n"),
              std::string::npos);
}

TEST_F(Logs, AStartIsAuditedWhenTheUserFileAsksForIt) {
    for (uint8_t flag : {0, 1}) {
        ServerRig r;
        r.files.write(r.drive);
        auto user = r.drive.read("TRELNT/TRLCTL/USER");
        // Byte 4 of the user file switches the audit on; with 0 not even an empty AUDIT file is
        // made.
        user[4] = flag;
        r.drive.write("TRELNT/TRLCTL/USER", user);
        r.build();
        r.pc->dos.set_date_time({2003, 11, 22, 17, 45, 30});
        r.start();
        if (!flag) {
            EXPECT_FALSE(r.drive.exists("TRELNT/TRLCTL/AUDIT"));
            continue;
        }
        // A record is 26 bytes: a two-byte 3, the 16-byte server name, two zeros, then year less
        // 1900 (2003 gives 103), month, day, hour, minute and second.
        std::vector<uint8_t> want = {3, 0};
        auto name = name16("TESTSRV");
        want.insert(want.end(), name.begin(), name.end());
        want.insert(want.end(), {0, 0, 103, 11, 22, 17, 45, 30});
        EXPECT_EQ(r.drive.read("TRELNT/TRLCTL/AUDIT"), want);
        // A second start appends its record.
        EXPECT_NE(r.run_again("U").find("Status Report 52"), std::string::npos);
        r.start();
        auto both = r.drive.read("TRELNT/TRLCTL/AUDIT");
        // Two records of 26 bytes. The 20 bytes compared next are those of the first record up to
        // its date.
        ASSERT_EQ(both.size(), 52u);
        EXPECT_EQ(std::vector<uint8_t>(both.begin(), both.begin() + 20), std::vector<uint8_t>(want.begin(), want.begin() + 20));
    }
}

} // namespace
} // namespace servertest
