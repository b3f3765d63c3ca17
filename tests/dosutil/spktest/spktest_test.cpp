#include "dosutil/spktest/spktest.h"

#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using Segment = hw::Timer::Segment;
constexpr uint64_t MS = x86::Clock::MS;
constexpr uint8_t SCAN_SPACE = 0x39;

class SpktestRun : public ::testing::Test {
protected:
    // Runs the program with a key struck at `key_ms` of virtual time; returns the exit code.
    int run_with_key_at(uint64_t key_ms) {
        pc.keyboard.press_at(key_ms * MS, SCAN_SPACE);
        return pc.dos.run("spktest", spktest::play_tune);
    }
    // The speaker's log in milliseconds: {frequency, start, length}.
    std::vector<std::array<uint64_t, 3>> log_ms() const {
        std::vector<std::array<uint64_t, 3>> out;
        for (const Segment& s : pc.timer.log()) out.push_back({s.frequency, s.start_ns / MS, s.length_ns / MS});
        return out;
    }
    static uint64_t pass_ms() {
        return 200 * uint64_t(std::accumulate(spktest::tune_durations.begin(), spktest::tune_durations.end(), 0));
    }
    pc::DosPc pc;
};

TEST_F(SpktestRun, EachUnitIsNinetyPercentToneAndTenPercentSilence) {
    EXPECT_EQ(run_with_key_at(100), 0);
    EXPECT_EQ(pc.dos.console(), "Testing sound... press any key to stop\r\n");
    // Step 1 is note 10 (891 Hz) for 4 units; the key waited until the end of that step.
    EXPECT_EQ(log_ms(), (std::vector<std::array<uint64_t, 3>>{{891, 0, 720}, {0, 720, 80}}));
    EXPECT_EQ(pc.machine.clock().now_ms(), 800u);
    EXPECT_FALSE(pc.timer.sounding());
}

TEST_F(SpktestRun, KeyEndsTheTuneAtTheEndOfTheStepItArrivedInAndIsConsumed) {
    // Steps 1-4: 4, 4, 4, 6 units; a key at 2.5 s falls in step 4 (2.4 s to 3.6 s).
    EXPECT_EQ(run_with_key_at(2500), 0);
    EXPECT_EQ(pc.machine.clock().now_ms(), 3600u);
    auto log = log_ms();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[6], (std::array<uint64_t, 3>{841, 2400, 1080})) << "note 9, 6 units";
    EXPECT_EQ(log[7], (std::array<uint64_t, 3>{0, 3480, 120}));
    x86::Regs r;
    r.set_ah(0x01);
    pc.machine.interrupt(0x16, r);
    EXPECT_TRUE(r.zero()) << "the key was read";
}

TEST_F(SpktestRun, FinalRestEndsThePassAndTheTuneRestartsWithoutAPause) {
    ASSERT_EQ(pass_ms(), 34400u);
    // A key during the 8-unit rest of step 46 stops right after it.
    EXPECT_EQ(run_with_key_at(pass_ms() - 500), 0);
    EXPECT_EQ(pc.machine.clock().now_ms(), pass_ms());
    EXPECT_EQ(log_ms().back(), (std::array<uint64_t, 3>{0, pass_ms() - 1760, 1760}))
        << "step 45's 160 ms gap and step 46's rest are one silence";
}

TEST_F(SpktestRun, SecondPassStartsRightAfterTheFirst) {
    EXPECT_EQ(run_with_key_at(pass_ms() + 100), 0);
    EXPECT_EQ(log_ms().back(), (std::array<uint64_t, 3>{0, pass_ms() + 720, 80}));
    EXPECT_EQ(log_ms()[log_ms().size() - 2], (std::array<uint64_t, 3>{891, pass_ms(), 720}));
}

TEST_F(SpktestRun, ProgramsTheDivisorAndSwitchesTheGateOnlyWhenOff) {
    pc.machine.ports().out8(0x61, 0x03);  // gate and speaker already on
    pc.machine.ports().start_recording();
    EXPECT_EQ(run_with_key_at(100), 0);
    std::vector<x86::PortAccess> timer_traffic;
    for (const auto& a : pc.machine.ports().stop_recording())
        if (a.port == 0x42 || a.port == 0x43 || a.port == 0x61) timer_traffic.push_back(a);
    using x86::port_in;
    using x86::port_out;
    // 1193181 / 891 = 1339 = 053Bh.
    EXPECT_EQ(timer_traffic, (std::vector<x86::PortAccess>{
                                 port_out(0x43, 0xB6), port_out(0x42, 0x3B), port_out(0x42, 0x05),
                                 port_in(0x61, 0x03),                          // on already: left alone
                                 port_in(0x61, 0x03), port_out(0x61, 0x00),    // off after the tone
                                 port_in(0x61, 0x00), port_out(0x61, 0x00)})); // off at exit
}

TEST(SpktestTables, DivisorsOfTheNotesTheTuneUses) {
    const std::pair<int, uint16_t> expected[] = {{9, 1418}, {10, 1339}, {12, 1193}, {14, 1063},
                                                 {15, 1003}, {17, 893}, {19, 796}};
    for (auto [note, divisor] : expected)
        EXPECT_EQ(spktest::TIMER_CLOCK_HZ / uint32_t(spktest::note_frequencies[size_t(note)]), divisor) << note;
}

} // namespace
