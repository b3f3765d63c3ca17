/*
 * Checks the sound card by port writes, as a program would use it, with the interrupt and DMA
 * controllers attached. A playback test programs a DMA channel, sends the DSP a rate and a block
 * command, and advances the machine's clock; the handler on IRQ 5 logs what the card raised and
 * when. Samples fall due by clock time, so a test calls sync before it looks at what was played.
 * The mixer, the MPU port and the DSP reset are tested without any transfer.
 */
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace x86;

namespace {

// The card at 220h, IRQ 5, DMA 1 and 5, MPU at 330h, with a handler on IRQ 5 that records the interrupt
// status it finds, acknowledges what it is told to and sends the EOI.
struct CardFixture : ::testing::Test {
    Machine m;
    hw::InterruptControllers pic{m, 0x00, 0x00};
    hw::DmaControllers dma{m};
    hw::SoundCard card{m, dma};
    CodeSegment code{m, 0x2000};
    std::vector<uint8_t> statuses;
    std::vector<uint64_t> times;
    // When false, the handler still sends its EOI but leaves the card's interrupt line high.
    bool acknowledge = true;

    CardFixture() {
        m.set_vector(0x0D, code.add([this](Regs&) {
            PortBus& p = m.ports();
            // Mixer register 0x82 holds the interrupt sources: bit 0 is 8-bit DMA, bit 1 is 16-bit
            // DMA and bit 2 is the MPU. The first two are acknowledged by reading different ports.
            p.out8(0x224, 0x82);
            uint8_t s = p.in8(0x225);
            statuses.push_back(s);
            times.push_back(m.clock().now());
            if (acknowledge) {
                if (s & 1) p.in8(0x22E);
                if (s & 2) p.in8(0x22F);
            }
            p.out8(0x20, 0x65);
        }));
    }
    void dsp(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) m.ports().out8(0x22C, b);
    }
    // Programs an auto-init read transfer on channel 1. The controller takes the length less one,
    // so 200 bytes go in as 199, and a length of 0 would wrap to 0xFFFF, the full 64 KB.
    void program_dma1(uint32_t phys, uint16_t bytes) {
        PortBus& p = m.ports();
        p.out8(0x0C, 0);
        p.out8(0x0B, 0x59);
        p.out8(0x02, uint8_t(phys));
        p.out8(0x02, uint8_t(phys >> 8));
        p.out8(0x03, uint8_t(bytes - 1));
        p.out8(0x03, uint8_t((bytes - 1) >> 8));
        p.out8(0x83, uint8_t(phys >> 16));
        p.out8(0x0A, 1);
    }
};

TEST_F(CardFixture, ResetAnswersAaAndVersionFollowsE1) {
    PortBus& p = m.ports();
    p.out8(0x226, 1);
    p.out8(0x226, 0);
    EXPECT_EQ(p.in8(0x22E) & 0x80, 0x80);
    EXPECT_EQ(p.in8(0x22A), 0xAA);
    EXPECT_EQ(p.in8(0x22E) & 0x80, 0x00);
    dsp({0xE1});
    // The version comes major byte first, 4 and then 5.
    EXPECT_EQ(p.in8(0x22A), 0x04);
    EXPECT_EQ(p.in8(0x22A), 0x05);
    card.set_reset_answer({});
    p.out8(0x226, 1);
    p.out8(0x226, 0);
    EXPECT_EQ(p.in8(0x22E) & 0x80, 0x00);
    card.set_write_busy(true);
    EXPECT_EQ(p.in8(0x22C) & 0x80, 0x80);
}

TEST_F(CardFixture, ForcedInterruptsArriveOncePerAcknowledge) {
    std::vector<uint8_t> statuses_all;
    for (unsigned per : {0u, 1u, 2u}) {
        statuses.clear();
        card.set_interrupts_per_f2(per);
        dsp({0xF2});
        // The test advances no clock here, so the interrupts must have been taken by the time the
        // command write returns.
        EXPECT_EQ(statuses.size(), per) << per;
        statuses_all.insert(statuses_all.end(), statuses.begin(), statuses.end());
    }
    EXPECT_EQ(statuses_all, (std::vector<uint8_t>{0x01, 0x01, 0x01}));
}

TEST_F(CardFixture, AutoInitOutputPlaysTheBufferAtItsRateAndInterruptsEachBlock) {
    uint32_t phys = 0x40000;
    auto s = m.memory().phys(phys, 200);
    std::iota(s.begin(), s.end(), uint8_t(0));
    program_dma1(phys, 200);
    // The rate goes high byte first, 0x2B11 = 11025, while the block length in the next command
    // goes low byte first and less one.
    dsp({0xD1, 0x41, 0x2B, 0x11});  // 11025 Hz
    dsp({0xC6, 0x00, 99, 0});       // 8-bit mono, 100 bytes a block
    // 50 samples last 4535.15 us, so at 4535 us the fiftieth is not yet due and 49 have been
    // played.
    m.clock().advance_us(4535);     // 50 samples at 11025 Hz
    card.sync();
    EXPECT_EQ(card.played().size(), 49u);
    m.clock().advance_ms(20);  // past two block ends (9.07 ms each)
    ASSERT_EQ(statuses.size(), 2u);
    // 100 samples at 11025 Hz take 9070294.8 ns, which lands on the next whole nanosecond.
    EXPECT_EQ(times[0], 9070295u);
    card.sync();
    // Reading 220 samples goes past the 200-byte DMA buffer, so the check covers the wrap to its
    // start.
    ASSERT_GE(card.played().size(), 220u);
    for (size_t i = 0; i < 220; ++i) ASSERT_EQ(card.played()[i], uint8_t(i % 200)) << i;
    EXPECT_TRUE(card.speaker_on());
    EXPECT_EQ(card.played_rate(), 11025u);

    // Paused, nothing moves and no interrupt comes; continued, the block goes on where it stopped.
    dsp({0xD0});
    size_t before = card.played().size();
    m.clock().advance_ms(50);
    card.sync();
    EXPECT_EQ(card.played().size(), before);
    EXPECT_EQ(statuses.size(), 2u);
    dsp({0xD4});
    // The pause came about 24.5 ms into playback and the third block ends at 27.2 ms, so 10 ms
    // more reaches that end but not the fourth.
    m.clock().advance_ms(10);
    EXPECT_EQ(statuses.size(), 3u);
}

TEST_F(CardFixture, SixteenBitStereoCountsSamplesAndUsesTheSixteenBitChannel) {
    uint32_t phys = 0x60000;
    PortBus& p = m.ports();
    p.out8(0xD8, 0);
    p.out8(0xD6, 0x59);
    p.out8(0xC4, uint8_t(phys >> 1));
    p.out8(0xC4, uint8_t(phys >> 9));
    p.out8(0xC6, 199);
    p.out8(0xC6, 0);
    p.out8(0x8B, uint8_t(phys >> 16));
    p.out8(0xD4, 1);
    dsp({0x41, 0x56, 0x22});  // 22050
    dsp({0xB6, 0x30, 99, 0});  // 100 samples (50 frames) a block
    // 50 frames at 22050 Hz last 2267.6 us, so the block has just ended. Its 100 samples of two
    // bytes make the 200 bytes played.
    m.clock().advance_us(2268);
    ASSERT_EQ(statuses, std::vector<uint8_t>{0x02});
    card.sync();
    EXPECT_EQ(card.played().size(), 200u);
    EXPECT_EQ(card.played_channels(), 2u);
    EXPECT_EQ(card.played_bits(), 16u);
}

TEST_F(CardFixture, OverlappingSourcesRaiseOneEdgeAndAnUnservedSourceStopsFurtherInterrupts) {
    acknowledge = false;  // a handler that acknowledges nothing leaves the line high
    program_dma1(0x40000, 200);
    dsp({0x41, 0x2B, 0x11, 0xC6, 0x00, 99, 0});
    m.clock().advance_ms(10);
    ASSERT_EQ(statuses.size(), 1u);
    card.midi_receive({0x90});
    // Two more blocks end in this time. The EOI was sent, so the interrupt controller is not what
    // holds them back: the line never fell, and without a fall there is no new edge.
    m.clock().advance_ms(30);
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(card.interrupt_status(), 0x05);
}

TEST_F(CardFixture, InputTransfersWriteWhatTheCardRecordsAndSilenceAfterIt) {
    PortBus& p = m.ports();
    uint32_t phys = 0x50000;
    p.out8(0x0C, 0);
    p.out8(0x0B, 0x55);  // write transfer, auto-init, channel 1
    p.out8(0x02, 0);
    p.out8(0x02, 0);
    p.out8(0x03, 99);
    p.out8(0x03, 0);
    p.out8(0x83, uint8_t(phys >> 16));
    p.out8(0x0A, 1);
    card.set_input({1, 2, 3, 4, 5});
    dsp({0x42, 0x2B, 0x11, 0xCE, 0x00, 49, 0});  // 50 bytes a block
    m.clock().advance_ms(5);
    ASSERT_EQ(statuses.size(), 1u);
    // 0x80 is the midpoint of unsigned 8-bit samples, which is silence.
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(m.memory().read8_phys(phys + i), i < 5 ? i + 1 : 0x80) << i;
    EXPECT_TRUE(card.played().empty());
}

TEST_F(CardFixture, MixerKeepsRegistersAndReportsStatusAt82h) {
    PortBus& p = m.ports();
    p.out8(0x224, 0x32);
    p.out8(0x225, 0x88);
    EXPECT_EQ(card.mixer(0x32), 0x88);
    card.set_mixer(0x33, 0x18);
    p.out8(0x224, 0x33);
    EXPECT_EQ(p.in8(0x225), 0x18);
    p.out8(0x224, 0x82);
    p.out8(0x225, 0xFF);  // read-only
    EXPECT_EQ(p.in8(0x225), 0x00);
}

TEST_F(CardFixture, MpuAcknowledgesCommandsLogsUartOutputAndQueuesInput) {
    PortBus& p = m.ports();
    m.cli();  // keep the input interrupt out of the way
    // Both bits are active low: bit 7 clear means input is waiting, bit 6 clear means the port
    // accepts a write.
    EXPECT_EQ(p.in8(0x331) & 0xC0, 0x80);  // ready, no input
    p.out8(0x331, 0xFF);
    EXPECT_EQ(p.in8(0x331) & 0x80, 0x00);
    EXPECT_EQ(p.in8(0x330), 0xFE);
    p.out8(0x330, 0x90);  // not in UART mode: not sent
    p.out8(0x331, 0x3F);
    EXPECT_EQ(p.in8(0x330), 0xFE);
    EXPECT_TRUE(card.mpu_uart_mode());
    p.out8(0x330, 0x90);
    p.out8(0x330, 0x3C);
    EXPECT_EQ(card.midi_sent(), (std::vector<uint8_t>{0x90, 0x3C}));
    card.midi_receive({0xF8, 0x42});
    EXPECT_EQ(card.interrupt_status(), 0x04);
    EXPECT_EQ(p.in8(0x330), 0xF8);
    EXPECT_EQ(p.in8(0x330), 0x42);
    EXPECT_EQ(card.interrupt_status(), 0x00);
    m.sti();
    EXPECT_TRUE(statuses.empty());  // the request went away with the input before interrupts came back
}

} // namespace
