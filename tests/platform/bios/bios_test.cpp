#include "platform/bios/bios.h"

#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(pc.bios.tick_count(), 182u) << "18.2 ticks a second";
    x86::Regs set;
    set.set_ah(0x01);
    set.set_cx(0x0018);
    set.set_dx(0x00AF);  // one tick before midnight
    pc.machine.interrupt(0x1A, set);
    pc.machine.clock().advance_ms(60);
    x86::Regs r = call(pc.machine, 0x1A, 0x0000);
    EXPECT_EQ(uint32_t(r.cx()) << 16 | r.dx(), 0u);
    EXPECT_EQ(r.al(), 1) << "midnight flag";
    EXPECT_EQ(call(pc.machine, 0x1A, 0x0000).al(), 0) << "the flag is cleared by reading it";
}

TEST(Bios, RealTimeClockInBcdAndAFailedReadLeavesTheRegisters) {
    pc::DosPc pc;
    pc.rtc.set_time(23, 59, 58);
    pc.machine.clock().advance_ms(1500);
    x86::Regs r = call(pc.machine, 0x1A, 0x0200);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.cx(), 0x2359);
    EXPECT_EQ(r.dh(), 0x59);
    pc.rtc.stop();
    x86::Regs failed;
    failed.set_ah(0x02);
    failed.set_cx(0xABCD);
    pc.machine.interrupt(0x1A, failed);
    EXPECT_TRUE(failed.carry());
    EXPECT_EQ(failed.cx(), 0xABCD);
}

TEST(Bios, KeysArriveThroughTheKeyboardInterruptAndWaitingAdvancesTime) {
    pc::DosPc pc;
    EXPECT_TRUE(call(pc.machine, 0x16, 0x0100).zero());
    pc.keyboard.press_at(2 * x86::Clock::SECOND, 0x1E);  // 'a'
    x86::Regs r = call(pc.machine, 0x16, 0x0000);
    EXPECT_EQ(r.ax(), 0x1E61);
    EXPECT_GE(pc.machine.clock().now(), 2 * x86::Clock::SECOND);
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
    const Case cases[] = {{2, false, 25, 16}, {1, true, 43, 8}, {2, true, 50, 8}, {1, false, 25, 14}};
    for (const Case& c : cases) {
        call(pc.machine, 0x10, uint16_t(0x1200 | c.scan_lines_al), 0x0030);
        call(pc.machine, 0x10, 0x0003);
        if (c.load_8x8) call(pc.machine, 0x10, 0x1112);
        x86::Regs info = call(pc.machine, 0x10, 0x1130);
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
