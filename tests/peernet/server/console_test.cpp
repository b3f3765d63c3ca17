/*
 * Drives the server's console from its simulated keyboard and judges it by what the screen, the
 * speaker output, the audit file and the restart log show. A test first starts the server, then
 * schedules key presses and pictures at times counted from the end of that start, and only then
 * lets the clock run. Nothing scheduled happens before run_until, so pictures are compared after
 * it returns. Most tests take a picture before the first key and expect the same cells back once
 * the console has closed. Times between key and picture leave the server room to draw.
 */
#include "fixture.h"

#include <functional>

namespace servertest {
namespace {

const PasswordValue BOB_PW = {5, 6, 7, 8};
// Scan codes in the order they are pressed, with the modifier keys ahead of the key they modify.
const std::vector<uint8_t> ALT_SHIFT_N = {0x38, 0x2A, 0x31}, CTRL_ALT_DEL = {0x1D, 0x38, 0x53};
constexpr uint8_t ESC = 0x01, ENTER = 0x1C, KEY_1 = 0x02, KEY_2 = 0x03, KEY_3 = 0x04, KEY_X = 0x2D;
constexpr uint64_t MS = x86::Clock::MS;

// What the server's PC shows at one moment: the cells of page 0, the cursor and its shape.
struct Shot {
    // 80 x 25 words in row order, each with the character in its low byte and the colour attribute
    // in its high byte.
    std::vector<uint16_t> cells;
    std::pair<unsigned, unsigned> cursor;
    uint16_t shape = 0;
    std::string row(unsigned r) const {
        std::string s;
        for (unsigned c = 0; c < 80; ++c) s.push_back(char(cells[r * 80 + c] & 0xFF));
        return s;
    }
    uint8_t attribute(unsigned r, unsigned c) const { return uint8_t(cells[r * 80 + c] >> 8); }
    // Compares the cells together with the cursor's position and shape, so equal pictures also
    // prove that the cursor was put back.
    bool operator==(const Shot&) const = default;
};

// The server's PC with a client attached, a screen full of text and the cursor at row 10, column 5; keys typed
// on its keyboard and pictures of its screen taken at chosen moments.
struct ConsolePc {
    ServerRig rig;
    std::unique_ptr<Peer> bob;
    uint64_t t0 = 0;

    // The order matters: the control files have to be on the drive before the rig is built from
    // them, the DOS date is set before the server starts, and before_start gets its chance between
    // the two. With audit set, the audit file holds one 26-byte record by the time a test sends
    // its first key.
    void start(bool audit = false, const std::function<void(ServerRig&)>& before_start = {}) {
        rig.files.write(rig.drive);
        if (audit) {
            auto user = rig.drive.read("TRELNT/TRLCTL/USER");
            // The flag is set in the file itself, by changing byte 4 of the user database, before
            // the server is built and reads it.
            user[4] = 1;
            rig.drive.write("TRELNT/TRLCTL/USER", user);
        }
        fs::create_directories(rig.drive.root / "SHARE");
        fs::create_directories(rig.drive.root / "PUBLIC");
        rig.build();
        // A fixed date makes the audit record's date and time predictable; the shut-down test
        // compares them byte by byte.
        rig.pc->dos.set_date_time({2026, 12, 27, 14, 30, 5});
        if (before_start) before_start(rig);
        rig.start();
        bob = rig.peer(2);
        EXPECT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
        x86::Memory& m = rig.pc->machine.memory();
        // Letters run through the alphabet across row ends. As 80 = 3 * 26 + 2, each row starts
        // two letters further on than the one above (row 0 with a, row 1 with c), so text restored
        // one row or column off is noticed.
        for (unsigned i = 0; i < 80 * 25; ++i) m.write16_phys(0xB8000 + 2 * i, uint16_t(0x0700 | ('a' + i % 26)));
        m.write16_phys(bios::BDA_CURSOR_POSITIONS, 0x0A05);
        // Output from starting up is dropped here, so the bells that a test counts come from its
        // own keys.
        rig.pc->bios.clear_teletype();
        // Taken last, so that the times given to key_at, at and run_until do not depend on how
        // long the start and the attach took.
        t0 = rig.clock->now();
    }
    Shot shot() const {
        Shot s;
        for (unsigned i = 0; i < 80 * 25; ++i) s.cells.push_back(rig.pc->machine.memory().read16_phys(0xB8000 + 2 * i));
        s.cursor = rig.pc->bios.cursor();
        s.shape = rig.pc->bios.cursor_shape();
        return s;
    }
    void key_at(uint64_t ms, std::vector<uint8_t> chord) { rig.pc->keyboard.press_chord_at(t0 + ms * MS, std::move(chord)); }
    void at(uint64_t ms, std::function<void()> fn) { rig.clock->schedule_at(t0 + ms * MS, std::move(fn)); }
    // Keeps a reference to the caller's picture and fills it when the time comes. The picture has
    // to outlive the run, and it stays empty if the clock never gets that far.
    void shot_at(uint64_t ms, Shot& into) {
        at(ms, [this, &into] { into = shot(); });
    }
    // Moves on in steps of 50 ms and stops at the first step at or past the given time, so the
    // clock can end slightly later than asked. Events due within that last step have then run too.
    void run_until(uint64_t ms) {
        while (rig.clock->now() < t0 + ms * MS) rig.clock->advance_ms(50);
    }
    std::vector<uint8_t> audit() const { return rig.drive.read("TRELNT/TRLCTL/AUDIT"); }
};

struct Console : ::testing::Test, ConsolePc {};

// The body is a type byte followed by a 16-byte name padded with zeros, 17 bytes in all. The name
// is copied unchecked, so it must not be longer than 16 characters.
std::vector<uint8_t> find_body(const std::string& name) {
    std::vector<uint8_t> body(17, 0);
    body[0] = RESOURCE_DIRECTORY;
    std::memcpy(&body[1], name.data(), name.size());
    return body;
}

// The text of a window's top or bottom border, or of an inner row between its side frames.
std::string span(const Shot& s, unsigned row, unsigned from, unsigned to) { return s.row(row).substr(from, to - from + 1); }

TEST_F(Console, MenuAndInfoWindowsAndTheScreenRestoredExactly) {
    start();
    // Another program hooked the keyboard after the server; while the console shows, the server's handler is
    // first, and the chain is as it was afterwards.
    x86::CodeSegment other(rig.pc->machine, 0x6000);
    FarPtr previous = rig.pc->machine.vector(0x09);
    unsigned other_saw = 0;
    // Counts each keyboard interrupt that reaches this program and passes it on to the handler
    // that was there before. Without that call the server would not see the hot key.
    rig.pc->machine.hook(0x09, other.add([&](x86::Regs& r) {
        ++other_saw;
        rig.pc->machine.call(previous, r);
    }));
    // Read after the hook, so it is the other program's handler that has to be back in the vector
    // once the console has closed.
    FarPtr keyboard = rig.pc->machine.vector(0x09);
    Shot before = shot();
    Shot menu, info, menu_again, after;
    key_at(100, ALT_SHIFT_N);
    shot_at(600, menu);
    key_at(1000, {KEY_1});
    shot_at(1500, info);
    key_at(2000, {ESC});
    shot_at(2500, menu_again);
    key_at(3000, {ESC});
    shot_at(4000, after);
    run_until(4500);

    // The menu: a double frame at rows 1-7, columns 9-72, its title ending one column before the right corner.
    std::string top = "\xC9" + std::string(47, '\xCD') + " TRELNT Server \xBB";
    // Columns 9 to 72 are 64 cells: a corner, 47 bars, the 15 characters of the title with its
    // blanks, and the other corner.
    EXPECT_EQ(span(menu, 1, 9, 72), top);
    std::string keys = " Valid keys:  Escape (Exit), Number ";
    EXPECT_EQ(span(menu, 7, 9, 72), "\xC8" + keys + std::string(62 - keys.size(), '\xCD') + "\xBC");
    EXPECT_EQ(span(menu, 2, 9, 72), "\xBA " + std::string("1.  Info") + std::string(53, ' ') + "\xBA");
    EXPECT_EQ(span(menu, 3, 11, 19), "2.  Stats");
    EXPECT_EQ(span(menu, 4, 11, 22), "3.  Printers");
    EXPECT_EQ(span(menu, 6, 11, 19), "Request: ");
    // Frame cells are 4Fh, white on red, and the inside is 1Fh, white on blue. Cell (2, 9) belongs
    // to the side frame and (2, 10) is the first one inside it.
    EXPECT_EQ(menu.attribute(1, 9), 0x4F);
    EXPECT_EQ(menu.attribute(7, 40), 0x4F);
    EXPECT_EQ(menu.attribute(2, 9), 0x4F);
    EXPECT_EQ(menu.attribute(2, 10), 0x1F);
    EXPECT_EQ(menu.attribute(6, 71), 0x1F);
    // Row 0, the columns left of the window and the row below it still hold the old text, so the
    // console drew nothing outside its frame.
    EXPECT_EQ(menu.row(0), before.row(0));
    EXPECT_EQ(span(menu, 1, 0, 8), span(before, 1, 0, 8));
    EXPECT_EQ(span(menu, 8, 0, 79), span(before, 8, 0, 79));
    // Bit 5 of the start line, the high byte, hides the text cursor.
    EXPECT_EQ(menu.shape, 0x2000);

    // Server Info: rows 1-10, columns 13-68, numbers ending at column 67.
    EXPECT_EQ(span(info, 1, 13, 68), "\xC9" + std::string(41, '\xCD') + " Server Info \xBB");
    EXPECT_EQ(span(info, 10, 13, 42), "\xC8 Valid keys:  Escape (Exit) \xCD");
    EXPECT_EQ(span(info, 2, 15, 34), "Server name: TESTSRV");
    // Frame, blank and the 37-character label take columns 13 to 51, 15 blanks follow, and the
    // count ends in column 67, directly before the frame at 68.
    EXPECT_EQ(span(info, 3, 13, 68), "\xBA Current number of active connections:" + std::string(15, ' ') + "1\xBA");
    EXPECT_EQ(span(info, 4, 15, 45), "Current files open by Trellnet:");
    for (unsigned r = 5; r <= 9; ++r) EXPECT_EQ(span(info, r, 15, 16), std::string(1, char('A' + r - 5)) + ":");
    EXPECT_EQ(span(info, 9, 66, 67), " 0");
    EXPECT_EQ(info.row(11), before.row(11));
    EXPECT_EQ(span(info, 1, 0, 12), span(before, 1, 0, 12));

    // Leaving the Info window brings back the menu exactly, cursor included; the second Escape
    // then closes the menu itself.
    EXPECT_EQ(menu_again, menu);
    EXPECT_EQ(after, before);
    EXPECT_EQ(rig.pc->machine.vector(0x09), keyboard);
    EXPECT_EQ(other_saw, 6u);  // the hot key's makes and breaks, none of the keys typed into the console
    EXPECT_EQ(rig.pc->bios.teletype(), "");
}

TEST_F(Console, StatsScreensAndKeysTheMenuIgnoresOrRefuses) {
    start();
    Shot stats1, stats2, menu;
    key_at(100, ALT_SHIFT_N);
    key_at(500, {0x39});  // blank: ignored
    key_at(700, {KEY_X});  // beeps
    key_at(1000, {KEY_2});
    shot_at(1500, stats1);
    key_at(2000, {ENTER});
    shot_at(2500, stats2);
    key_at(3000, {ESC});
    shot_at(3500, menu);
    key_at(4000, {ESC});
    run_until(4500);
    // The three bells are for the one refused key, X. The blank at 500 ms adds none.
    EXPECT_EQ(rig.pc->bios.teletype(), "\a\a\a");
    EXPECT_EQ(span(stats1, 1, 59, 68), " Stats 1 \xBB");
    std::string keys = " Valid keys:  Escape (Exit),  Enter (More Stats) ";
    EXPECT_EQ(span(stats1, 10, 13, 68), "\xC8" + keys + std::string(54 - keys.size(), '\xCD') + "\xBC");
    const char* first[] = {"F:", "G:", "H:", "I:", "J:", "K:", "L:", "M:"};
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(span(stats1, 2 + i, 15, 16), first[i]);
    // One attach and the request before it came in: packets received.
    std::string packets = std::to_string(rig.server->statistics().packets_received);
    // The number is right-aligned in the 8 columns 60 to 67. The counter is read after the run
    // while the picture dates from 1500 ms; the two agree because Bob sends nothing after his
    // attach.
    EXPECT_EQ(span(stats1, 2, 60, 67), std::string(8 - packets.size(), ' ') + packets);
    EXPECT_EQ(span(stats2, 1, 59, 68), " Stats 2 \xBB");
    const char* second[] = {"N:", "O:", "P:", "Q:", "R:", "S:", "T:"};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(span(stats2, 2 + i, 15, 16), second[i]);
    // This screen has seven counters to the first one's eight, so its last inner row has to be
    // blank and must not show what Stats 1 left there.
    EXPECT_EQ(span(stats2, 9, 14, 67), std::string(54, ' '));
    EXPECT_EQ(span(menu, 1, 57, 72), " TRELNT Server \xBB");
}

TEST_F(Console, RequestsGoOnWhileTheConsoleWaitsAndASecondHotKeyDoesNothing) {
    start();
    Shot before = shot();
    std::optional<Reply> answered;
    Shot closed;
    // The console lets DOS's idle call go round while it waits.
    x86::CodeSegment idle(rig.pc->machine, 0x6000);
    FarPtr int28 = rig.pc->machine.vector(0x28);
    unsigned idle_calls = 0;
    // The hook counts the calls and hands each one on, so programs that were waiting for DOS's
    // idle call still get it.
    rig.pc->machine.hook(0x28, idle.add([&](x86::Regs& r) {
        ++idle_calls;
        rig.pc->machine.call(int28, r);
    }));
    key_at(100, ALT_SHIFT_N);
    // Falls between the opening of the menu at 100 ms and its Escape at 2000 ms, so an answer
    // shows that requests are served while the console waits for a key. The optional stays empty
    // if none arrives.
    at(800, [&] { answered = bob->call(REQ_FIND_RESOURCE, find_body("PUBLIC")); });
    key_at(1200, ALT_SHIFT_N);
    key_at(2000, {ESC});
    run_until(2200);
    Shot before_close = shot();
    // Runs on well past the close, so that a console opened late by the second hot key would show
    // in the last picture.
    run_until(6000);
    closed = shot();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->header.result, RESULT_OK);
    EXPECT_GT(idle_calls, 1000u);
    // The menu closed with its Escape and no second one opened.
    EXPECT_EQ(before_close, before);
    EXPECT_EQ(closed, before);
}

TEST(ConsoleDisplay, ColoursByDisplayAndNoWindowInGraphics) {
    struct Case {
        const char* what;
        uint8_t mode;
        bool mono_monitor;
        bool window;
        uint8_t frame, inside;
    };
    const Case cases[] = {
        {"colour text", 3, false, true, 0x4F, 0x1F},
        {"40-column text mode 2", 2, false, true, 0x4F, 0x1F},
        {"EGA on a monochrome monitor", 3, true, true, 0x70, 0x07},
        {"monochrome text", 7, true, true, 0x70, 0x07},
        {"graphics", 0x12, false, false, 0, 0},
    };
    for (const Case& k : cases) {
        ConsolePc c;
        c.start();
        c.rig.pc->bios.set_monochrome_monitor(k.mono_monitor);
        x86::Regs m;
        m.set_ax(k.mode);
        c.rig.pc->machine.interrupt(0x10, m);
        // Remembers how many BIOS video calls were made before the hot key, so that only those
        // made by the console are looked at.
        size_t calls = c.rig.pc->bios.video_calls().size();
        c.key_at(100, ALT_SHIFT_N);
        bool drawn = false;
        uint8_t frame = 0, inside = 0;
        c.at(600, [&] {
            for (size_t i = calls; i < c.rig.pc->bios.video_calls().size(); ++i) {
                const auto& v = c.rig.pc->bios.video_calls()[i];
                // Function 09h writes a character with the attribute in BL. The first such call
                // gives the frame's colour and the first differing attribute after it the colour
                // inside. In graphics mode there is no such call, and both stay 0 as the table
                // expects.
                if (v.ax >> 8 != 0x09) continue;
                if (!drawn) frame = uint8_t(v.bx);
                else if (!inside && uint8_t(v.bx) != frame) inside = uint8_t(v.bx);
                drawn = true;
            }
        });
        c.key_at(1000, {ESC});
        c.run_until(1500);
        EXPECT_EQ(drawn, k.window) << k.what;
        EXPECT_EQ(frame, k.frame) << k.what;
        EXPECT_EQ(inside, k.inside) << k.what;
        // Where no window can be drawn, three bells answer the hot key instead.
        EXPECT_EQ(c.rig.pc->bios.teletype(), k.window ? "" : "\a\a\a") << k.what;
        EXPECT_TRUE(c.rig.pc->bios.restarts().empty()) << k.what;
    }
}

TEST_F(Console, TheShutDownKeyInGraphicsModeRestartsAtOnce) {
    start(true);
    x86::Regs m;
    m.set_ax(0x12);
    rig.pc->machine.interrupt(0x10, m);
    key_at(100, CTRL_ALT_DEL);
    run_until(600);
    // 1234h in the BIOS's warm-boot word asks for a restart without the full power-on test. A
    // single entry means that the machine was restarted just once.
    EXPECT_EQ(rig.pc->bios.restarts(), std::vector<uint16_t>{0x1234});
    EXPECT_TRUE(rig.server->down());
    // Two records of 26 bytes: the one present after the start and the shut-down's, which begins
    // at offset 26 with its code 4.
    ASSERT_EQ(audit().size(), 52u);
    EXPECT_EQ(audit()[26], 4);
}

// A program that asks for notice before a restart: what it saw when the server called it.
struct RestartListener {
    x86::CodeSegment code;
    unsigned calls = 0;
    // FFFFh is a start value that differs from the expected BX of 0, so the test can tell a
    // register that was passed from one that was not.
    uint16_t bx = 0xFFFF, warm = 0xFFFF;
    size_t audit_bytes = 0;
    bool server_down = false;
    // Answers the multiplex call with AX = D8C0h by setting AL to FFh and giving the address to
    // call in ES:DI; other calls go to the previous handler. The hooks keep pointers to this
    // object and to the rig, so it has to stay in place until the clock has stopped.
    RestartListener(ServerRig& rig) : code(rig.pc->machine, 0x6000) {
        x86::Machine& m = rig.pc->machine;
        FarPtr entry = code.add([&](x86::Regs& r) {
            ++calls;
            bx = r.bx();
            warm = m.memory().read16_phys(bios::BDA_WARM_BOOT);
            audit_bytes = rig.drive.read("TRELNT/TRLCTL/AUDIT").size();
            server_down = rig.server->down();
        });
        FarPtr before = m.vector(0x2F);
        m.hook(0x2F, code.add([&m, before, entry](x86::Regs& r) {
            if (r.ax() != 0xD8C0) return m.call(before, r);
            r.set_al(0xFF);
            r.es = entry.seg;
            r.set_di(entry.off);
        }));
    }
};

TEST_F(Console, ShutDownScreenAndASecondCtrlAltDelRestarts) {
    start(true);
    RestartListener listener(rig);
    Shot screen;
    key_at(100, CTRL_ALT_DEL);
    shot_at(800, screen);
    key_at(1000, CTRL_ALT_DEL);
    run_until(1500);
    EXPECT_EQ(span(screen, 1, 13, 68), "\xC9" + std::string(27, '\xCD') + " Trellnet Server Shut Down \xBB");
    std::string keys = " Valid keys:  Escape (Abort), Number, CTL-ALT-DEL ";
    EXPECT_EQ(span(screen, 9, 13, 68), "\xC8" + keys + std::string(54 - keys.size(), '\xCD') + "\xBC");
    EXPECT_EQ(span(screen, 2, 13, 68), "\xBA Current number of active connections:" + std::string(15, ' ') + "1\xBA");
    EXPECT_EQ(span(screen, 3, 15, 45), "Current files open by Trellnet:");
    EXPECT_EQ(span(screen, 5, 15, 50), "1. Disable server without rebooting.");
    EXPECT_EQ(span(screen, 6, 15, 50), "2. (or CTL-ALT-DEL)  Reboot machine.");
    EXPECT_EQ(span(screen, 8, 15, 23), "Request: ");
    EXPECT_EQ(rig.pc->bios.teletype(), "\a\a\a");  // the screen beeps when it opens
    // The restart: audited and shut down before the notice, the warm-boot word set after it, then the reset.
    EXPECT_EQ(listener.calls, 1u);
    EXPECT_EQ(listener.bx, 0);
    EXPECT_TRUE(listener.server_down);
    EXPECT_EQ(listener.audit_bytes, 52u);
    EXPECT_NE(listener.warm, 0x1234);
    EXPECT_EQ(rig.pc->bios.restarts(), std::vector<uint16_t>{0x1234});
    std::vector<uint8_t> want = {4, 0};
    auto name = name16("TESTSRV");
    want.insert(want.end(), name.begin(), name.end());
    // The year is stored less 1900, so 2026 becomes 126, followed by month, day, hour and minute.
    want.insert(want.end(), {0, 0, 126, 12, 27, 14, 30});
    auto a = audit();
    ASSERT_EQ(a.size(), 52u);
    // The 2 leading bytes, the 16-byte name and these 7 make 25. The comparison ends at offset 51
    // and leaves out the record's last byte.
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 26, a.begin() + 51), want);
    // The client's connection was reset by the shut-down.
    EXPECT_FALSE(bob->call(REQ_FIND_RESOURCE, find_body("PUBLIC")));
}

TEST(ConsoleShutDown, TheScreensKeys) {
    struct Case {
        const char* what;
        std::vector<uint8_t> key;
        bool down, restart;
    };
    const Case cases[] = {
        {"Escape aborts", {ESC}, false, false},
        {"1 disables the server", {KEY_1}, true, false},
        {"2 restarts the machine", {KEY_2}, true, true},
    };
    for (const Case& k : cases) {
        ConsolePc c;
        c.start(true);
        Shot before = c.shot();
        c.key_at(100, CTRL_ALT_DEL);
        // X is not one of the screen's keys. The screen has to stay open after it, or the key
        // under test at 1000 ms would not be taken.
        c.key_at(800, {KEY_X});
        c.key_at(1000, k.key);
        c.run_until(1600);
        EXPECT_EQ(c.rig.server->down(), k.down) << k.what;
        EXPECT_EQ(c.rig.pc->bios.restarts().size(), k.restart ? 1u : 0u) << k.what;
        EXPECT_EQ(c.rig.pc->bios.teletype(), "\a\a\a\a\a\a") << k.what;  // on opening, and for the refused key
        // One more record of 26 bytes if the server went down; an aborted shut-down leaves no
        // trace in the audit file.
        EXPECT_EQ(c.audit().size(), k.down ? 52u : 26u) << k.what;
        if (!k.restart) {
            EXPECT_EQ(c.shot(), before) << k.what;
        }
    }
}

TEST_F(Console, CtrlAltDelGoesToTheBiosWhileTheServerIsDown) {
    start(true);
    key_at(100, CTRL_ALT_DEL);
    key_at(1000, {KEY_1});
    // Sent while the server is already disabled. Another shut-down screen would have added three
    // bells and perhaps a third record, and the checks below find neither.
    key_at(2000, CTRL_ALT_DEL);
    run_until(2500);
    EXPECT_TRUE(rig.server->down());
    // The BIOS restarted the machine on its own; the server audited only its disable.
    EXPECT_EQ(rig.pc->bios.restarts(), std::vector<uint16_t>{0x1234});
    EXPECT_EQ(audit().size(), 52u);
    EXPECT_EQ(rig.pc->bios.teletype(), "\a\a\a");
}

TEST_F(Console, AScreenFileThatCannotBeWrittenLeavesTheConsoleClosed) {
    start();
    // A directory with the screen file's name keeps the server from creating the file. The old
    // screen could then not be put back, so the console beeps and draws nothing.
    fs::create_directories(rig.drive.root / "TRELNT" / "TRLCTL" / "SCREEN");
    Shot before = shot();
    Shot during;
    key_at(100, ALT_SHIFT_N);
    shot_at(800, during);
    run_until(1500);
    EXPECT_EQ(during.cells, before.cells);
    EXPECT_EQ(rig.pc->bios.teletype(), "\a\a\a");
    // The console is closed: the next key goes to the BIOS.
    rig.pc->keyboard.press(0x1E);
    x86::Regs k;
    k.set_ah(0x01);
    // Function 01h looks at the keyboard buffer without taking the key; a clear zero flag means
    // that one is waiting. Had the console still been open, it would have taken the key itself.
    rig.pc->machine.interrupt(0x16, k);
    EXPECT_FALSE(k.zero());
}

TEST_F(Console, AScreenFileThatReadsBackShortRestoresOnlyWhatItHolds) {
    start();
    Shot before = shot();
    Shot menu;
    key_at(100, ALT_SHIFT_N);
    shot_at(800, menu);
    // Two rows of the window's 7 (64 cells of 2 bytes each) and half of the third are left.
    at(900, [&] { fs::resize_file(rig.drive.root / "TRELNT" / "TRLCTL" / "SCREEN", 2 * 128 + 64); });
    key_at(1000, {ESC});
    run_until(1500);
    Shot after = shot();
    EXPECT_EQ(after.row(1), before.row(1));
    EXPECT_EQ(after.row(2), before.row(2));
    EXPECT_EQ(span(after, 3, 0, 40), span(before, 3, 0, 40));
    EXPECT_EQ(span(after, 3, 41, 79), span(menu, 3, 41, 79));
    EXPECT_EQ(after.row(4), menu.row(4));
    EXPECT_EQ(after.row(7), menu.row(7));
    // The cursor comes back all the same.
    EXPECT_EQ(after.cursor, before.cursor);
    EXPECT_EQ(after.shape, before.shape);
}

} // namespace
} // namespace servertest

namespace servertest {
namespace {

TEST(ConsoleHotKeys, WhichKeysTheServerTakes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> chord;
        // Tells the two windows apart by the column of their left frame: 9 for the menu and 13 for
        // the shut-down screen.
        unsigned window_left;  // 0: no window, the key goes on to the BIOS
    };
    const Case cases[] = {
        {"Alt+Shift+N", {0x38, 0x2A, 0x31}, 9},
        {"Alt+right Shift+N", {0x38, 0x36, 0x31}, 9},
        {"Alt+N", {0x38, 0x31}, 0},
        {"Shift+N", {0x2A, 0x31}, 0},
        {"Ctrl+Alt+Del", {0x1D, 0x38, 0x53}, 13},
        {"Ctrl+Del", {0x1D, 0x53}, 0},
        {"Alt+Del", {0x38, 0x53}, 0},
    };
    for (const Case& k : cases) {
        ConsolePc c;
        c.start();
        c.key_at(100, k.chord);
        bool key_in_bios = false;
        uint8_t corner_menu = 0, corner_other = 0;
        c.at(500, [&] {
            x86::Regs r;
            r.set_ah(0x01);
            // Peeks at the keyboard buffer while any window is still open. A chord that the server
            // takes must not turn up there, and one it leaves alone must.
            c.rig.pc->machine.interrupt(0x16, r);
            key_in_bios = !r.zero();
            corner_menu = c.rig.pc->bios.char_at(1, 9);
            corner_other = c.rig.pc->bios.char_at(1, 13);
        });
        // Closes the menu or aborts the shut-down, so that no row of the table may end in a
        // restart.
        c.key_at(1000, {ESC});
        c.run_until(1500);
        EXPECT_EQ(key_in_bios, k.window_left == 0) << k.what;
        EXPECT_EQ(corner_menu == 0xC9, k.window_left == 9) << k.what;
        EXPECT_EQ(corner_other == 0xC9, k.window_left == 13) << k.what;
        EXPECT_TRUE(c.rig.pc->bios.restarts().empty()) << k.what;
    }
}

} // namespace
} // namespace servertest
