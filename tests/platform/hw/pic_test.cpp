#include "platform/hw/pic.h"

#include <gtest/gtest.h>

#include <vector>

using namespace x86;

namespace {

// A machine with the controller pair and a handler on every hardware vector that logs its vector and, when
// told to, sends the EOI itself.
struct PicFixture : ::testing::Test {
    Machine m;
    hw::InterruptControllers pic{m, 0x00, 0x00};
    CodeSegment code{m, 0x2000};
    std::vector<uint8_t> taken;
    bool auto_eoi = false;

    PicFixture() {
        for (unsigned irq = 0; irq < 16; ++irq) {
            uint8_t v = uint8_t(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
            m.set_vector(v, code.add([this, v, irq](Regs&) {
                taken.push_back(v);
                if (!auto_eoi) return;
                if (irq >= 8) m.ports().out8(0xA0, uint8_t(0x60 | (irq & 7)));
                m.ports().out8(0x20, uint8_t(irq >= 8 ? 0x62 : 0x60 | irq));
            }));
        }
    }
};

TEST_F(PicFixture, MaskedLinesWaitAndAnEdgeIsNeededForEachRequest) {
    m.ports().out8(0x21, 0x20);  // IRQ 5 masked
    m.raise_irq(5);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(pic.requests(0), 0x20);
    m.ports().out8(0x21, 0x00);
    ASSERT_EQ(taken, std::vector<uint8_t>{0x0D});
    EXPECT_EQ(pic.in_service(0), 0x20);
    // The line is still high: raising it again is no new edge, so nothing is requested.
    m.ports().out8(0x20, 0x65);
    m.raise_irq(5);
    EXPECT_EQ(taken.size(), 1u);
    m.lower_irq(5);
    m.raise_irq(5);
    EXPECT_EQ(taken.size(), 2u);
}

TEST_F(PicFixture, InServiceBlocksEqualAndLowerPriorityUntilItsEoi) {
    m.raise_irq(5);
    m.raise_irq(7);  // lower priority than 5: waits
    m.raise_irq(3);  // higher priority: nests
    EXPECT_EQ(taken, (std::vector<uint8_t>{0x0D, 0x0B}));
    m.ports().out8(0x20, 0x20);  // non-specific EOI ends the highest in service (3)
    EXPECT_EQ(pic.in_service(0), 0x20);
    EXPECT_EQ(taken.size(), 2u);
    m.ports().out8(0x20, 0x65);  // specific EOI for 5 lets 7 through
    EXPECT_EQ(taken, (std::vector<uint8_t>{0x0D, 0x0B, 0x0F}));
}

TEST_F(PicFixture, SlaveLinesArriveThroughTheCascadeAndNeedBothEois) {
    m.raise_irq(10);
    ASSERT_EQ(taken, std::vector<uint8_t>{0x72});
    EXPECT_EQ(pic.in_service(0), 0x04);
    EXPECT_EQ(pic.in_service(1), 0x04);
    m.lower_irq(10);
    m.raise_irq(11);  // blocked by the master's cascade bit until both EOIs
    m.ports().out8(0xA0, 0x62);
    EXPECT_EQ(taken.size(), 1u);
    m.ports().out8(0x20, 0x62);
    EXPECT_EQ(taken, (std::vector<uint8_t>{0x72, 0x73}));
}

TEST_F(PicFixture, Ocw3SelectsTheRegisterThatTheCommandPortReads) {
    m.ports().out8(0x21, 0x80);
    m.raise_irq(7);
    m.raise_irq(4);
    EXPECT_EQ(m.ports().in8(0x20), 0x80);  // IRR by default
    m.ports().out8(0x20, 0x0B);
    EXPECT_EQ(m.ports().in8(0x20), 0x10);  // ISR
    m.ports().out8(0x20, 0x0A);
    EXPECT_EQ(m.ports().in8(0x20), 0x80);
    EXPECT_EQ(m.ports().in8(0x21), 0x80);  // the mask register
}

TEST_F(PicFixture, HandlersThatSendTheirEoiSeeEveryRequestInPriorityOrder) {
    auto_eoi = true;
    m.cli();
    for (unsigned irq : {9u, 6u, 1u, 14u}) m.raise_irq(irq);
    m.sti();
    EXPECT_EQ(taken, (std::vector<uint8_t>{0x09, 0x71, 0x76, 0x0E}));
    EXPECT_EQ(pic.in_service(0), 0);
    EXPECT_EQ(pic.in_service(1), 0);
}

TEST_F(PicFixture, InitialisationSequenceSetsTheVectorBase) {
    for (uint8_t b : {uint8_t(0x11), uint8_t(0x50)}) m.ports().out8(b == 0x11 ? 0x20 : 0x21, b);
    m.ports().out8(0x21, 0x04);
    m.ports().out8(0x21, 0x01);
    m.ports().out8(0x21, 0x00);  // after ICW4 this is the mask again
    m.set_vector(0x53, code.add([this](Regs&) { taken.push_back(0x53); }));
    m.raise_irq(3);
    EXPECT_EQ(taken, std::vector<uint8_t>{0x53});
}

} // namespace
