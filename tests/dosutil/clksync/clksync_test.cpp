/*
 * Checks the conversion from clock time to BIOS ticks, both directly and by running the program on
 * a fresh simulated PC, where the exit code, tick count and console output show the result.
 */
#include "dosutil/clksync/clksync.h"

#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

namespace {

TEST(Clksync, BcdToBinary) {
    EXPECT_EQ(clksync::bcd_to_bin(0x59), 59u);
    EXPECT_EQ(clksync::bcd_to_bin(0x00), 0u);
    EXPECT_EQ(clksync::bcd_to_bin(0x23), 23u);
}

TEST(Clksync, SetsTheTickCountFromTheRealTimeClock) {
    struct Case {
        unsigned h, m, s;
        uint32_t ticks;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {12, 30, 15, 12 * 65543 + 30 * 1092 + 15 * 18},  // 819546 = 000C815Ah
        {23, 59, 59, 1572979},                           // 43 ticks below the exact count
        {0, 59, 59, 65490},                              // the largest 16-bit minutes and seconds part
        {9, 5, 7, 9 * 65543 + 5 * 1092 + 7 * 18},
    };
    for (const Case& c : cases) {
        pc::DosPc pc;
        pc.rtc.set_time(c.h, c.m, c.s);
        // A nonzero start value makes the midnight case meaningful: its expected 0 can only come
        // from a write.
        pc.machine.memory().write32_phys(bios::BDA_TICKS, 0x12345);
        EXPECT_EQ(pc.dos.run("clksync", clksync::sync_tick_count), 0);
        EXPECT_EQ(pc.bios.tick_count(), c.ticks) << c.h << ":" << c.m << ":" << c.s;
        EXPECT_EQ(pc.dos.console(), "");
    }
    EXPECT_EQ(clksync::ticks_for(12, 30, 15), 0x000C815Au);
}

TEST(Clksync, LeavesTheTickCountAloneWhenTheClockCannotBeRead) {
    pc::DosPc pc;
    pc.rtc.set_time(10, 0, 0);
    pc.rtc.stop();
    // 10:00:00 would give 10 * 65543 = 655430 ticks, so finding 777 afterwards shows that the set
    // time was not used.
    pc.machine.memory().write32_phys(bios::BDA_TICKS, 777);
    EXPECT_EQ(pc.dos.run("clksync", clksync::sync_tick_count), 1);
    EXPECT_EQ(pc.bios.tick_count(), 777u);
}

} // namespace
