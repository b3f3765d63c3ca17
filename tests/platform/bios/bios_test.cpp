/*
 * Calls the emulated BIOS through software interrupts and compares the returned registers with
 * what the machine's devices, its memory and the BIOS object's own records show. Each test builds
 * its own DosPc, so cursor, keys, clock and printers start afresh. Time is virtual: it moves when
 * a test advances the clock or when a blocking call waits, which makes exact tick and key times
 * possible.
 */
#include "platform/bios/bios.h"

#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

namespace {

// Sets just AX and BX. Calls that need CX or DX, or that check a register is preserved, fill their
// own Regs.
x86::Regs call(x86::Machine& m, uint8_t n, uint16_t ax, uint16_t bx = 0) {
    x86::Regs r;
    r.set_ax(ax);
    r.set_bx(bx);
    m.interrupt(n, r);
    return r;
}

TEST(Bios, SystemTickCountsTheTimeOfDayAndWrapsAtMidnight) {
    pc::DosPc pc;
    pc.machine.clock().advance_ms(10'000);
    // 10 s at about 18.2 ticks a second gives 182 whole ticks.
    EXPECT_EQ(pc.bios.tick_count(), 182u) << "18.2 ticks a second";
    x86::Regs set;
    set.set_ah(0x01);
    set.set_cx(0x0018);
    // CX:DX is 001800AFh, or 1573039; a day has 1573040 ticks.
    set.set_dx(0x00AF);  // one tick before midnight
    pc.machine.interrupt(0x1A, set);
    // A tick lasts about 55 ms, so 60 ms brings exactly one here and the count wraps to 0.
    pc.machine.clock().advance_ms(60);
    x86::Regs r = call(pc.machine, 0x1A, 0x0000);
    EXPECT_EQ(uint32_t(r.cx()) << 16 | r.dx(), 0u);
    EXPECT_EQ(r.al(), 1) << "midnight flag";
    EXPECT_EQ(call(pc.machine, 0x1A, 0x0000).al(), 0) << "the flag is cleared by reading it";
}

TEST(Bios, RealTimeClockInBcdAndAFailedReadLeavesTheRegisters) {
    pc::DosPc pc;
    pc.rtc.set_time(23, 59, 58);
    // 58 s plus 1.5 s reads as 59, since the clock reports whole seconds.
    pc.machine.clock().advance_ms(1500);
    x86::Regs r = call(pc.machine, 0x1A, 0x0200);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.cx(), 0x2359);
    EXPECT_EQ(r.dh(), 0x59);
    pc.rtc.stop();
    x86::Regs failed;
    failed.set_ah(0x02);
    // A recognisable value, to show that a failed read leaves CX alone.
    failed.set_cx(0xABCD);
    pc.machine.interrupt(0x1A, failed);
    EXPECT_TRUE(failed.carry());
    EXPECT_EQ(failed.cx(), 0xABCD);
}

TEST(Bios, KeysArriveThroughTheKeyboardInterruptAndWaitingAdvancesTime) {
    pc::DosPc pc;
    EXPECT_TRUE(call(pc.machine, 0x16, 0x0100).zero());
    // The key is due in two seconds and the wait below has to move the clock there itself; nothing
    // else in the test advances it.
    pc.keyboard.press_at(2 * x86::Clock::SECOND, 0x1E);  // 'a'
    x86::Regs r = call(pc.machine, 0x16, 0x0000);
    // The scan code 1Eh is in the high byte and the character 61h in the low byte.
    EXPECT_EQ(r.ax(), 0x1E61);
    EXPECT_GE(pc.machine.clock().now(), 2 * x86::Clock::SECOND);
    // Reading with function 00h removed the key, whereas 01h only looks at it.
    EXPECT_TRUE(call(pc.machine, 0x16, 0x0100).zero());
    pc.keyboard.press(0x39);
    r = call(pc.machine, 0x16, 0x0100);
    EXPECT_FALSE(r.zero());
    EXPECT_EQ(r.ax(), 0x3920);
    EXPECT_FALSE(call(pc.machine, 0x16, 0x0100).zero()) << "peeking leaves the key";
}

TEST(Bios, VideoCallsAreRecordedAndTextRowsFollowTheFontCalls) {
    pc::DosPc pc;
    struct Case {
        uint8_t scan_lines_al;
        bool load_8x8;
        unsigned rows;
        uint16_t char_height;
    };
    // Rows are scan lines divided by character height, rounded down. AL 2 selects 400 lines:
    // 400/16 is 25 and 400/8 is 50. AL 1 selects 350: 350/14 is 25 and 350/8 is 43.
    const Case cases[] = {{2, false, 25, 16}, {1, true, 43, 8}, {2, true, 50, 8}, {1, false, 25, 14}};
    for (const Case& c : cases) {
        // The order matters: the scan-line choice takes effect at the next mode set, and the mode
        // set loads the default font, so the 8x8 font has to come after it.
        call(pc.machine, 0x10, uint16_t(0x1200 | c.scan_lines_al), 0x0030);
        call(pc.machine, 0x10, 0x0003);
        if (c.load_8x8) call(pc.machine, 0x10, 0x1112);
        x86::Regs info = call(pc.machine, 0x10, 0x1130);
        // DL holds the number of the last row, one less than the row count.
        EXPECT_EQ(info.dl() + 1u, c.rows);
        EXPECT_EQ(info.cx(), c.char_height);
        EXPECT_EQ(pc.bios.text_rows(), c.rows);
    }
    call(pc.machine, 0x10, 0x0E41);
    EXPECT_EQ(pc.bios.teletype(), "A");
    EXPECT_EQ(pc.bios.video_calls().back(), (bios::Bios::VideoCall{0x0E41, 0, 0, 0}));
    EXPECT_EQ(call(pc.machine, 0x10, 0x0F00).al(), 3);
}

} // namespace

namespace {

TEST(BiosScreen, CellsCursorAndPagesThroughTheVideoCalls) {
    pc::DosPc pc;
    x86::Regs r;
    r.set_ax(0x0200);
    r.set_bx(0x0100);  // page 1
    r.set_dx(0x1804);  // row 24, column 4
    pc.machine.interrupt(0x10, r);
    r = {};
    // Function 09h writes the character three times with attribute 70h but leaves the cursor at
    // column 4, as the later read of the position confirms.
    r.set_ax(0x0941);
    r.set_bx(0x0170);
    r.set_cx(3);
    pc.machine.interrupt(0x10, r);
    for (unsigned col = 4; col < 7; ++col) {
        EXPECT_EQ(pc.bios.char_at(24, col, 1), 'A');
        EXPECT_EQ(pc.bios.attribute_at(24, col, 1), 0x70);
    }
    EXPECT_EQ(pc.bios.char_at(24, 7, 1), ' ');
    EXPECT_EQ(pc.bios.char_at(24, 4, 0), ' ') << "other pages untouched";
    r = {};
    r.set_ax(0x0800);
    r.set_bx(0x0100);
    pc.machine.interrupt(0x10, r);
    // Attribute in AH, character in AL.
    EXPECT_EQ(r.ax(), 0x7041);
    r = {};
    r.set_ax(0x0100);
    r.set_cx(0x2000);
    pc.machine.interrupt(0x10, r);
    r = {};
    r.set_ax(0x0300);
    r.set_bx(0x0100);
    pc.machine.interrupt(0x10, r);
    EXPECT_EQ(r.dx(), 0x1804);
    EXPECT_EQ(r.cx(), 0x2000);
    // Teletype draws on the active page and scrolls at the bottom.
    for (int i = 0; i < 26; ++i) {
        r = {};
        r.set_ax(uint16_t(0x0E00 | ('a' + i)));
        pc.machine.interrupt(0x10, r);
        r.set_ax(0x0E0D);
        pc.machine.interrupt(0x10, r);
        r.set_ax(0x0E0A);
        pc.machine.interrupt(0x10, r);
    }
    // 26 lines go onto 25 rows. The first 24 line feeds move the cursor down to row 24 and the
    // last two scroll, so 'a' and 'b' are gone and 'z' stands on row 23.
    EXPECT_EQ(pc.bios.char_at(0, 0), 'c');
    EXPECT_EQ(pc.bios.char_at(23, 0), 'z');
    EXPECT_EQ(pc.bios.cursor(0), (std::pair<unsigned, unsigned>{24, 0}));
    EXPECT_EQ(pc.machine.memory().read8_phys(bios::BDA_ROWS_MINUS_ONE), 24);
}

TEST(BiosPrinters, EquipmentWordPortWordsAndInt17) {
    pc::DosPc pc;
    pc.bios.set_printers(2);
    x86::Regs r;
    pc.machine.interrupt(0x11, r);
    // The top two bits of the equipment word hold the number of printers.
    EXPECT_EQ(r.ax() >> 14, 2);
    EXPECT_EQ(pc.machine.memory().read16_phys(bios::BDA_PRINTER_PORTS + 2), 0x278);
    // The third port word is 0 because just two printers were set.
    EXPECT_EQ(pc.machine.memory().read16_phys(bios::BDA_PRINTER_PORTS + 4), 0);
    struct Case {
        uint16_t ax, dx;
        uint8_t ah;
    };
    // The high byte of AX is the function: 00h prints, 01h initialises, 02h asks for the status.
    // Port 2 has no printer, so printing there returns 01h and the text is dropped.
    const Case cases[] = {{0x0041, 0, 0x90}, {0x0042, 1, 0x90}, {0x0043, 2, 0x01}, {0x0200, 0, 0x90}, {0x0200, 2, 0x30},
                          {0x0100, 1, 0x90}};
    for (const Case& c : cases) {
        r = {};
        r.set_ax(c.ax);
        r.set_dx(c.dx);
        pc.machine.interrupt(0x17, r);
        EXPECT_EQ(r.ah(), c.ah) << std::hex << c.ax << " " << c.dx;
    }
    EXPECT_EQ(pc.bios.printed(0), "A");
    EXPECT_EQ(pc.bios.printed(1), "B");
    EXPECT_EQ(pc.bios.printed(2), "");
    r = {};
    r.set_ah(0x02);
    pc.machine.interrupt(0x13, r);
    EXPECT_TRUE(r.carry());
}

} // namespace
