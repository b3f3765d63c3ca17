// A DOS program on one PC works with files on a directory that another PC shares.
#include "two_pcs.h"

namespace e2e {
namespace {

// Each test starts with a running server and one client PC attached as ADMIN, but with no drive
// redirected.
struct SharedDrive : ::testing::Test {
    // Declared before pc so that it is destroyed after it: the client PC is built on the rig.
    ServerRig rig;
    std::unique_ptr<ClientPc> pc;
    void SetUp() override {
        // The server has to be running before a client is built on it and attaches.
        rig.start();
        pc = std::make_unique<ClientPc>(rig, 2);
        ASSERT_EQ(pc->attach(rig, "ADMIN", {1, 2, 3, 4}), 0);
    }
};

TEST_F(SharedDrive, FilesAndDirectoriesRoundTripThroughTheNetworkDrive) {
    std::vector<uint8_t> data = pattern(3000, 1);  // several packets each way
    pc->run([&](Program& p) {
        // Lower case on purpose: the data must still land in SHARE, which is checked on the
        // server's drive below.
        ASSERT_EQ(p.redirect('E', "\\\\testsrv\\share"), 0);
        EXPECT_EQ(p.mkdir("E:\\DOCS"), 0);
        int h = p.create("E:\\DOCS\\A.TXT");
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, data), 3000);
        EXPECT_EQ(p.seek(h, 0, 0), 0);
        // Asking for 4000 of 3000 bytes shows that a read stops at the end of the file without an
        // error.
        auto [n, back] = p.read(h, 4000);
        EXPECT_EQ(n, 3000);
        EXPECT_EQ(back, data);
        EXPECT_EQ(p.seek(h, 2, -100), 2900);  // from the end: the server's size
        auto [m, tail] = p.read(h, 50);
        EXPECT_EQ(m, 50);
        EXPECT_EQ(tail, std::vector<uint8_t>(data.begin() + 2900, data.begin() + 2950));
        EXPECT_EQ(p.close(h), 0);
    });
    // Read from the server's own drive, past the client, so a client that merely echoed its own
    // data would fail here.
    EXPECT_EQ(rig.drive.read("SHARE/DOCS/A.TXT"), data);
    pc->run([&](Program& p) {
        EXPECT_EQ(p.rename("E:\\DOCS\\A.TXT", "E:\\DOCS\\B.TXT"), 0);
        int h = p.create("E:\\DOCS\\C.TXT");
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, {'x', 'y'}), 2);
        EXPECT_EQ(p.close(h), 0);
        std::vector<std::string> names = p.list("E:\\DOCS\\*.*");
        // A find promises no order, so the names are sorted before comparing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"B.TXT", "C.TXT"}));
        EXPECT_EQ(p.list("E:\\*.*"), (std::vector<std::string>{"DOCS"}));
        EXPECT_EQ(p.chdir("E:\\DOCS"), 0);
        EXPECT_GE(p.attributes("E:B.TXT"), 0);  // found relative to the new current directory
        EXPECT_EQ(p.remove("E:C.TXT"), 0);
        EXPECT_EQ(p.open("E:C.TXT", 0), -2);
        // Leaves DOCS first, because DOS refuses to remove the current directory with a different
        // error (16), and the next check is about the directory not being empty.
        EXPECT_EQ(p.chdir("E:\\"), 0);
        EXPECT_EQ(p.rmdir("E:\\DOCS"), -5);  // not empty
        EXPECT_EQ(p.remove("E:\\DOCS\\B.TXT"), 0);
        EXPECT_EQ(p.rmdir("E:\\DOCS"), 0);
    });
    EXPECT_FALSE(rig.drive.exists("SHARE/DOCS"));
}

// Edge cases of size and attributes, on a file that was placed on the server before the client
// opened it.
TEST_F(SharedDrive, AttributesSizesAndZeroByteWrites) {
    rig.drive.write("SHARE/OLD.DAT", pattern(300, 2));
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\SHARE"), 0);
        int h = p.open("E:\\OLD.DAT", 2);
        ASSERT_GE(h, 0);
        // A write of 0 bytes at 100 cuts the file there.
        EXPECT_EQ(p.seek(h, 0, 100), 100);
        EXPECT_EQ(p.write(h, {}), 0);
        // Seeking to the end reports the new size, 100 instead of 300.
        EXPECT_EQ(p.seek(h, 2, 0), 100);
        // Reading at the end returns what there is; reading 0 bytes returns nothing.
        EXPECT_EQ(p.seek(h, 0, 90), 90);
        // From 90 to the new end at 100 there are 10 bytes, although 50 were asked for.
        EXPECT_EQ(p.read(h, 50).first, 10);
        EXPECT_EQ(p.read(h, 50).first, 0);
        EXPECT_EQ(p.read(h, 0).first, 0);
        EXPECT_EQ(p.close(h), 0);
        // Set after the close, so the read-only bit cannot affect the handle used above.
        EXPECT_EQ(p.set_attributes("E:\\OLD.DAT", 0x01), 0);
        EXPECT_EQ(p.attributes("E:\\NONE.DAT"), -2);
        EXPECT_EQ(p.create_new("E:\\OLD.DAT"), -0x50);  // the file exists
    });
    std::vector<uint8_t> old = pattern(300, 2);
    EXPECT_EQ(rig.drive.read("SHARE/OLD.DAT"), std::vector<uint8_t>(old.begin(), old.begin() + 100));
    // The server's DOS holds the attribute set over the network.
    rig.pc->dos.run("ATTRIB.EXE", "", [](dos::Process& sp) {
        // Runs as a program on the server PC, so the path is its local C: and the call does not
        // use the network.
        Program q(sp);
        EXPECT_EQ(q.attributes("C:\\SHARE\\OLD.DAT"), 0x01);
        return 0;
    });
}

// Walks one drive letter through refusal, success, listing and cancelling.
TEST_F(SharedDrive, RedirectionListCancelAndRefusals) {
    pc->run([&](Program& p) {
        // The order matters: the refused cases must leave E: free for the one that succeeds, and
        // the last case needs that success to find the letter taken.
        struct Case {
            char letter;
            std::string name;
            int expected;
        } cases[] = {
            {'Q', "\\\\TESTSRV\\SHARE", -0x24},          // beyond LASTDRIVE
            {'E', "\\TESTSRV\\SHARE", -0x27},            // one backslash
            {'E', "\\\\TESTSRV", -0x27},                 // no resource
            {'E', "\\\\TESTSRV\\A_RESOURCE_NAME_TOO_LONG", -0x27},
            {'E', "\\\\OTHER\\SHARE", -0x43},            // server not attached
            {'E', "\\\\TESTSRV\\NOSUCH", -int(RESULT_NO_RESOURCE)},
            {'E', "\\\\TESTSRV\\SHARE", 0},
            {'E', "\\\\TESTSRV\\PUBLIC", -0x55},         // already a network drive
        };
        for (const Case& c : cases) EXPECT_EQ(p.redirect(c.letter, c.name), c.expected) << c.name;
        // The list: entry 0 is E: with its network name; entry 1 does not exist.
        Program::ListEntry e = p.list_entry(0);
        ASSERT_FALSE(e.r.carry());
        EXPECT_EQ(e.local, "E:");
        EXPECT_EQ(e.network, "\\\\TESTSRV\\SHARE");
        EXPECT_EQ(e.r.bl(), 4);
        EXPECT_EQ(e.r.cl(), 0x80);
        // 0x12 is the DOS code for no more entries, which is how a program walking the list knows
        // where to stop.
        EXPECT_EQ(p.list_entry(1).r.ax(), 0x12);
        // D: was never redirected, so there is nothing to cancel.
        EXPECT_EQ(p.cancel('D'), -0x25);
        EXPECT_EQ(p.cancel('E'), 0);
        EXPECT_EQ(p.create("E:\\GONE.TXT"), -3);  // a local drive again, without a folder behind it
    });
    // Confirms that the create after the cancel did not still go to the share.
    EXPECT_FALSE(rig.drive.exists("SHARE/GONE.TXT"));
}

// Checks the refusals by the server's packet count as well as by their error codes.
TEST_F(SharedDrive, ReadOnlyRightsRefuseChangesBeforeAnythingIsSent) {
    rig.drive.write("PUBLIC/README", {'h', 'i'});
    ClientPc bob(rig, 3);  // BOB may only read PUBLIC
    ASSERT_EQ(bob.attach(rig, "BOB", {5, 6, 7, 8}), 0);
    bob.run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\PUBLIC"), 0);
        // Taken after the redirect, so packets of the attach and redirect do not count.
        uint32_t before = rig.server->statistics().packets_received;
        // Create reports network access denied (0x41), while the other three report plain access
        // denied (5).
        EXPECT_EQ(p.create("E:\\NEW.TXT"), -0x41);
        EXPECT_EQ(p.remove("E:\\README"), -5);
        EXPECT_EQ(p.mkdir("E:\\SUB"), -5);
        EXPECT_EQ(p.rename("E:\\README", "E:\\X"), -5);
        // An equal count shows that the client refused all four calls by itself.
        EXPECT_EQ(rig.server->statistics().packets_received, before);
        // Mode 0 is read only, which the rights do allow.
        int h = p.open("E:\\README", 0);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.read(h, 10).second, (std::vector<uint8_t>{'h', 'i'}));
        EXPECT_EQ(p.close(h), 0);
    });
    EXPECT_FALSE(rig.drive.exists("PUBLIC/NEW.TXT"));
    EXPECT_TRUE(rig.drive.exists("PUBLIC/README"));
}

// Uses full network names in create and open with no redirect call before them.
TEST_F(SharedDrive, NamesWithTwoBackslashesReachTheServerWithoutADrive) {
    std::vector<uint8_t> data = pattern(700, 3);
    pc->run([&](Program& p) {
        int h = p.create("\\\\testsrv\\share\\UNC.BIN");
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, data), 700);
        EXPECT_EQ(p.close(h), 0);
        // Spelled in the other case than at the create, so the lookup must ignore case.
        h = p.open("\\\\TESTSRV\\SHARE\\UNC.BIN", 0);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.read(h, 1000).second, data);
        EXPECT_EQ(p.close(h), 0);
        EXPECT_EQ(p.open("\\\\NOBODY\\SHARE\\UNC.BIN", 0), -3);  // not attached: DOS finds no such path
    });
    EXPECT_EQ(rig.drive.read("SHARE/UNC.BIN"), data);
}

// Two PCs attached at once, each with its own user, exchange files through the share in both
// directions.
TEST_F(SharedDrive, TwoClientsShareOneServer) {
    ClientPc second(rig, 3);
    ASSERT_EQ(second.attach(rig, "BOB", {5, 6, 7, 8}), 0);
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\SHARE"), 0);
        int h = p.create("E:\\FROM1.TXT");
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.write(h, {'o', 'n', 'e'}), 3);
        EXPECT_EQ(p.close(h), 0);
    });
    second.run([&](Program& p) {
        // Another letter than on the first PC: letters belong to each PC, and both lead to the
        // same share.
        ASSERT_EQ(p.redirect('D', "\\\\TESTSRV\\SHARE"), 0);
        int h = p.open("D:\\FROM1.TXT", 0);
        ASSERT_GE(h, 0);
        EXPECT_EQ(p.read(h, 10).second, (std::vector<uint8_t>{'o', 'n', 'e'}));
        EXPECT_EQ(p.close(h), 0);
        h = p.create("D:\\FROM2.TXT");
        EXPECT_EQ(p.write(h, {'t', 'w', 'o'}), 3);
        EXPECT_EQ(p.close(h), 0);
    });
    // E: still works in a new program run, so the redirection outlives the program that made it. A
    // failed find would give one "error" entry, so 2 means both files were listed.
    pc->run([&](Program& p) { EXPECT_EQ(p.list("E:\\*.TXT").size(), 2u); });
    EXPECT_EQ(rig.drive.read("SHARE/FROM2.TXT"), (std::vector<uint8_t>{'t', 'w', 'o'}));
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// The size is beyond 64 KB, so file positions no longer fit in one 16-bit word.
TEST_F(SharedDrive, ALargeFileGoesBothWaysIntact) {
    std::vector<uint8_t> data = pattern(400000, 5);
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\SHARE"), 0);
        int h = p.create("E:\\BIG.BIN");
        ASSERT_GE(h, 0);
        // 400000 bytes in steps of 16384 make 24 full chunks and a last one of 6784. The condition
        // keeps an empty chunk from being written, which would set the file size instead of adding
        // data.
        for (size_t at = 0; at < data.size(); at += 0x4000) {
            std::vector<uint8_t> chunk(data.begin() + long(at), data.begin() + long(std::min(data.size(), at + 0x4000)));
            ASSERT_EQ(p.write(h, chunk), int(chunk.size())) << at;
        }
        EXPECT_EQ(p.close(h), 0);
        h = p.open("E:\\BIG.BIN", 0);
        ASSERT_GE(h, 0);
        std::vector<uint8_t> back;
        for (;;) {
            auto [n, bytes] = p.read(h, 0x4000);
            ASSERT_GE(n, 0);
            // A read of 0 bytes without carry is how DOS signals the end of the file.
            if (n == 0) break;
            back.insert(back.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(p.close(h), 0);
        EXPECT_TRUE(back == data);
    });
    EXPECT_TRUE(rig.drive.read("SHARE/BIG.BIN") == data);
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// Extended open (AX=6C00h) takes an action in DX: the low digit says what to do if the file exists
// (1 open, 2 replace), and 0x10 creates it if missing.
TEST_F(SharedDrive, ExtendedOpenActsOnWhetherTheFileExists) {
    struct Case {
        bool exists;
        uint8_t action;
        int expected;  // the action taken (CX), or the DOS error negated
    } cases[] = {
        {false, 0x10, 2},   // created
        {false, 0x01, -2},  // fail when missing
        {true, 0x01, 1},    // opened
        {true, 0x02, 3},    // replaced
        {true, 0x10, -2},   // fail when present
    };
    pc->run([&](Program& p) {
        ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\SHARE"), 0);
        for (const Case& c : cases) {
            // Each case puts the file in place or removes it directly on the server's drive, so no
            // case depends on what the one before left. Removing a file that is not there is no
            // error.
            if (c.exists) rig.drive.write("SHARE/EXT.DAT", {1, 2, 3});
            else std::filesystem::remove(rig.drive.root / "SHARE" / "EXT.DAT");
            x86::Regs r;
            r.set_ax(0x6C00);
            // Access mode 2, reading and writing.
            r.set_bx(0x0002);
            r.set_cx(0);
            r.set_dx(c.action);
            FarPtr n = p.text(Program::NAME1, "E:\\EXT.DAT");
            r.ds = n.seg;
            // This call takes the name in DS:SI, not DS:DX, so on_name cannot be used.
            r.set_si(n.off);
            r = p.call(r);
            EXPECT_EQ(r.carry() ? -int(r.ax()) : int(r.cx()), c.expected) << int(c.action) << " " << c.exists;
            if (!r.carry()) {
                // On success AX is the handle. It is closed before the next case changes or
                // removes the file.
                EXPECT_EQ(p.close(r.ax()), 0);
            }
            // Replacing must empty the file: the three bytes written before the call are gone.
            if (c.expected == 3) {
                EXPECT_TRUE(rig.drive.read("SHARE/EXT.DAT").empty());
            }
        }
    });
}

} // namespace
} // namespace e2e
