/*
 * Runs the sound drivers' hardware layer against an emulated card, DMA controllers and interrupt
 * controllers, and checks the port traffic it makes and the state it leaves behind. Each test
 * builds its own fixture, so no card state, mask or vector carries over. A test usually sets the
 * card or the transfer up first, then records the ports around the one call it is about. Where the
 * virtual device takes part, with_vxd() must come before that call, since the fixture starts
 * without one.
 */
#include "platform/hw/dma.h"
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"
#include "platform/win16/windows_pc.h"
#include "sound/common/hardware.h"
#include "tests/sound/common/fake_vxd.h"
#include "tests/sound/common/fresh_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

using namespace x86;

namespace {

inline std::filesystem::path fresh_dir() { return soundtest::fresh_dir("sound_hw_test"); }

// Members are built in the order written, so dir must come before pc, and pc before the
// controllers that refer to its machine. The constructor makes the card before the SoundHardware,
// and the destructor takes the two down in reverse.
struct HwFixture {
    std::filesystem::path dir = fresh_dir();
    win16::WindowsPc pc{dir};
    hw::InterruptControllers pic{pc.machine};
    hw::DmaControllers dma{pc.machine};
    std::unique_ptr<hw::SoundCard> card;
    uint16_t ds = pc.kernel.GlobalAlloc(0, 0x200);
    uint16_t code = pc.kernel.GlobalAlloc(0, 0x100);
    std::unique_ptr<sound::SoundHardware> h;
    std::vector<uint8_t> midi;
    std::unique_ptr<fake::SoundVxd> vxd;

    explicit HwFixture(uint8_t irq = 5) {
        hw::SoundCard::Config c;
        c.irq = irq;
        card = std::make_unique<hw::SoundCard>(pc.machine, dma, c);
        h = std::make_unique<sound::SoundHardware>(sound::SoundPlatform{pc.machine, pc.kernel, pc.mmsystem}, ds, 0x10,
                                                   code);
        h->store_config(0x220, 0x330, irq, 1, 5, 50);
        h->verify_interrupt = 1;
        h->midi_in_byte = [this](uint8_t b) { midi.push_back(b); };
    }
    ~HwFixture() {
        h.reset();
        card.reset();
        // With an error_code a failed removal is ignored; the other overload could throw out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void with_vxd() {
        vxd = std::make_unique<fake::SoundVxd>(pc.machine);
        // The fake must have hooked int 2Fh by now, because the entry is looked up through that
        // interrupt.
        h->get_vxd_entry();
    }
    // Only what f does is returned, so port traffic from setting up the fixture never shows in a
    // comparison.
    std::vector<PortAccess> record(const std::function<void()>& f) {
        pc.machine.ports().start_recording();
        f();
        return pc.machine.ports().stop_recording();
    }
};

// Drops the reads, so that polling a status port does not shift the positions of the writes being
// compared.
std::vector<PortAccess> outs(const std::vector<PortAccess>& all) {
    std::vector<PortAccess> v;
    for (const auto& a : all)
        if (a.dir == PortAccess::Dir::Out) v.push_back(a);
    return v;
}

TEST(Hardware, InputTransfersAddBit3ToTheCommandAndProgramAWriteTransfer) {
    HwFixture f;
    f.h->dsp_set_rate(11025, 0);
    // CEh is C6h plus 08h, for 8-bit input, and BEh is B6h plus 08h, for 16-bit input.
    for (auto [sixteen, stereo, command] : {std::tuple{false, false, 0xCE}, std::tuple{true, true, 0xBE}}) {
        f.h->set_transfer_format(true, stereo, sixteen);
        EXPECT_EQ(f.h->xfer.command, command);
    }
    f.h->set_transfer_format(true, false, false);
    f.h->dma.physical = 0x123456;
    auto rec = outs(f.record([&] { f.h->dma_start_transfer(true); }));
    ASSERT_GE(rec.size(), 2u);
    // Mode 55h is 01 0 1 01 01 in binary: single transfers, address counting up, auto-initialise,
    // write to memory, channel 1. Recording needs the write direction, because the card's data
    // goes into memory.
    EXPECT_EQ(rec[1], port_out(0x0B, 0x55));
    // The page register of channel 1 takes bits 16 to 23 of the address: 12h of 123456h.
    EXPECT_EQ(rec[6], port_out(0x83, 0x12));
    EXPECT_EQ(f.card->commands().back(), 0xCE);
    EXPECT_EQ(f.h->xfer.ack_port, 0x22E);
}

TEST(Hardware, PausingMasksTheChannelOfTheTransfer) {
    HwFixture f;
    // Both mask values are 4 (set the mask) plus the channel number within its controller. Port
    // 0Ah gets 4 + 1 for channel 1; port D4h also gets 4 + 1, because channel 5 is number 1 on the
    // second controller.
    for (auto [sixteen, pause, mask] : {std::tuple{false, 0xD0, port_out(0x0A, 0x05)},
                                        std::tuple{true, 0xD5, port_out(0xD4, 0x05)}}) {
        f.h->set_transfer_format(false, false, sixteen);
        f.h->xfer.running = 1;
        auto rec = outs(f.record([&] { f.h->dsp_pause_dma(); }));
        EXPECT_EQ(rec, (std::vector<PortAccess>{port_out(0x22C, pause), mask}));
        EXPECT_EQ(f.h->xfer.running, 0);
    }
}

TEST(Hardware, DspResetWaitsUpTo25ReadsForAa) {
    // With 24 wrong bytes AAh is the 25th read and still counts; with 25 it would be the 26th, and
    // the reset fails.
    for (auto [junk, ok] : {std::pair{0u, true}, std::pair{24u, true}, std::pair{25u, false}}) {
        HwFixture f;
        std::vector<uint8_t> answer(junk, 0x12);
        answer.push_back(0xAA);
        f.card->set_reset_answer(answer);
        EXPECT_EQ(f.h->dsp_reset(), ok ? 0 : 0xFFFF) << junk;
    }
    HwFixture f;
    f.card->set_reset_answer({});
    EXPECT_EQ(f.h->dsp_reset(), 0xFFFF);
    // A DSP that stays busy must make the write give up and return false, with no command reaching
    // the card.
    f.card->set_write_busy(true);
    EXPECT_FALSE(f.h->dsp_write(0xD1));
    EXPECT_TRUE(f.card->commands().empty());
    EXPECT_EQ(f.h->dsp_probe(0x220).error, 4);
}

TEST(Hardware, ProbeOfTheMissingPortTouchesNoPort) {
    HwFixture f;
    // FFFFh stands for no port. The recording holds reads as well as writes here, so an empty one
    // shows that the probe did not even poll.
    auto rec = f.record([&] { EXPECT_EQ(f.h->dsp_probe(0xFFFF).error, 4); });
    EXPECT_TRUE(rec.empty());
}

TEST(Hardware, ProbeTakesTheVersionFromTheVirtualDeviceForItsPort) {
    HwFixture f;
    f.with_vxd();
    // Differs from the 0405h that the card itself reports, so the result shows which of the two
    // was asked.
    f.vxd->version = 0x0404;
    auto rec = f.record([&] {
        auto p = f.h->dsp_probe(0x220);
        EXPECT_EQ(p.error, 0);
        EXPECT_EQ(p.version, 0x0404);
    });
    EXPECT_TRUE(rec.empty());
    f.vxd->port = 0x240;  // another card: the ports are probed
    EXPECT_EQ(f.h->dsp_probe(0x220).version, 0x0405);
}

TEST(Hardware, OnlyTheFirstAcquireAndTheLastReleaseReachTheVirtualDevice) {
    HwFixture f;
    f.with_vxd();
    // The first acquire is refused with 2 and leaves the count at 0. The second gets 8000h, which
    // counts as success, and makes it 1. The third only raises the count to 2, without a call.
    f.vxd->acquire_answers = {2, 0x8000};
    EXPECT_EQ(f.h->acquire_card(), 2);  // not the owner: not counted
    EXPECT_EQ(f.h->owner_count, 0);
    auto rec = outs(f.record([&] { EXPECT_EQ(f.h->acquire_card(), 0); }));
    EXPECT_EQ(rec, std::vector<PortAccess>{port_out(0x22C, 0xD1)});  // used elsewhere: speaker on again
    EXPECT_EQ(f.h->acquire_card(), 0);
    EXPECT_EQ(f.h->owner_count, 2);
    EXPECT_EQ(f.h->release_card(), 0);
    EXPECT_EQ(f.h->release_card(), 0);
    EXPECT_EQ(f.h->release_card(), 0);  // one too many changes nothing
    EXPECT_EQ(f.h->owner_count, 0);
    using C = fake::SoundVxd::Call;
    // Two acquires appear because the refused one was also sent. The single release is the one
    // that took the count from 1 to 0.
    EXPECT_EQ(f.vxd->calls, (std::vector<C>{{1, 0x220, 6}, {1, 0x220, 6}, {2, 0x220, 2}}));
}

TEST(Hardware, TheVirtualDevicesBufferIsUsedAndNotFreed) {
    HwFixture f;
    f.with_vxd();
    f.vxd->has_buffer = true;
    f.vxd->buffer_selector = f.pc.kernel.GlobalAlloc(0, 0x8000);
    f.vxd->buffer_physical = f.pc.kernel.physical_address(f.vxd->buffer_selector);
    ASSERT_TRUE(f.h->dma_buffer_alloc(0x7FE0));
    EXPECT_EQ(f.h->dma.selector, f.vxd->buffer_selector);
    EXPECT_EQ(f.h->dma.physical, f.vxd->buffer_physical);
    // The device supplies the physical address along with the selector, so nothing has to be
    // locked to find it.
    EXPECT_EQ(f.pc.vds.lock_calls(), 0u);
    f.h->dma_buffer_free(0x7FE0);
    // The block keeps its full size after the free, so it was left to the device that owns it.
    EXPECT_EQ(f.pc.kernel.GlobalSize(f.vxd->buffer_selector), 0x8000u);
    f.vxd->buffer_size = 0x4000;  // too small: a buffer of our own
    ASSERT_TRUE(f.h->dma_buffer_alloc(0x7FE0));
    EXPECT_NE(f.h->dma.selector, f.vxd->buffer_selector);
    EXPECT_GE(f.pc.vds.lock_calls(), 1u);
}

// One run of the interrupt line test. per_f2 is how many interrupts the card raises for one F2h
// command; exactly one passes. A result of 6 means the line was refused, and with verify off the
// answer is 0 without a test.
struct IrqCase {
    const char* name;
    uint8_t irq;
    unsigned per_f2;
    bool verify;
    uint16_t result;
};

TEST(Hardware, InterruptLineTest) {
    const IrqCase cases[] = {
        {"clean", 5, 1, true, 0},       {"on the slave", 10, 1, true, 0}, {"no interrupt", 5, 0, true, 6},
        {"two per F2h", 5, 2, true, 6}, {"IRQ 0", 0, 1, true, 6},         {"IRQ 16", 16, 1, true, 6},
        {"test off", 7, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HwFixture f(c.irq == 10 ? 10 : 5);
        f.card->set_interrupts_per_f2(c.per_f2);
        f.h->verify_interrupt = c.verify;
        FarPtr old{0x0BAD, 0x0042};
        uint8_t vector = uint8_t(c.irq < 8 ? c.irq + 8 : c.irq + 0x68);
        f.pc.machine.set_vector(vector, old);
        uint8_t m0 = f.pic.mask(0), m1 = f.pic.mask(1);
        auto rec = outs(f.record([&] { EXPECT_EQ(f.h->verify_irq(0x220, c.irq), c.result); }));
        // Whatever the outcome, the old vector, both masks and the page lock count must be as they
        // were before, or a failed test would leave the machine changed.
        EXPECT_EQ(f.pc.machine.vector(vector), old);
        EXPECT_EQ(f.pic.mask(0), m0);
        EXPECT_EQ(f.pic.mask(1), m1);
        EXPECT_EQ(f.pc.kernel.page_lock_count(f.code), 0);
        if (c.irq == 10) {
            // The handler's EOI goes to the slave first, then the cascade line on the master.
            auto a0 = std::find(rec.begin(), rec.end(), port_out(0xA0, 0x62));
            ASSERT_NE(a0, rec.end());
            EXPECT_EQ(*(a0 + 1), port_out(0x20, 0x62));
        }
    }
}

// One state of the card when its handler runs, and what the handler should do with it.
// stack_entries is 1 as soon as any source is pending, even if nobody holds the card for it, and 0
// when none is.
struct IsrCase {
    const char* name;
    uint8_t holders;
    bool dma8, dma16, midi;
    unsigned stack_entries;
    unsigned output_halves;
    size_t midi_bytes;
    std::vector<uint16_t> acks;  // acknowledge ports read
};

TEST(Hardware, CardInterruptDispatchesOnItsStatus) {
    const IsrCase cases[] = {
        {"nothing", sound::WAVE_OUT_HOLDS, false, false, false, 0, 0, 0, {}},
        {"stray 8-bit", 0, true, false, false, 1, 0, 0, {0x22E}},
        {"stray 16-bit", 0, false, true, false, 1, 0, 0, {0x22F}},
        {"wave output half", sound::WAVE_OUT_HOLDS, true, false, false, 1, 1, 0, {0x22E}},
        {"MIDI input only", sound::MIDI_IN_PARSED, false, false, true, 1, 0, 2, {}},
        {"MIDI input and a half together", sound::MIDI_IN_PARSED | sound::WAVE_OUT_HOLDS, true, false, true, 1, 1, 2,
         {0x22E}},
        {"MIDI input not parsed", 0, false, false, true, 1, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HwFixture f;
        f.pc.machine.cli();  // raise the sources without delivering them; the handler is called directly
        unsigned halves = 0;
        f.h->output_half_done = [&] { ++halves; };
        f.h->xfer.holders = c.holders;
        f.h->xfer.running = 1;
        f.h->set_transfer_format(false, false, false);
        if (c.dma8) f.pc.machine.ports().out8(0x22C, 0xF2);
        if (c.dma16) {
            // A 16-bit interrupt is raised by a real transfer: output command B0h, mode 10h and a
            // count of 0, which means one sample. The clock must then advance for the transfer to
            // end.
            for (uint8_t b : {0xB0, 0x10, 0x00, 0x00}) f.pc.machine.ports().out8(0x22C, b);
            f.pc.machine.clock().advance_ms(1);
        }
        if (c.midi) f.card->midi_receive({0x90, 0x3C});
        auto rec = f.record([&] { f.h->card_isr(); });
        EXPECT_EQ(f.pc.mmsystem.stack_entries(), c.stack_entries);
        EXPECT_EQ(f.pc.mmsystem.stack_depth(), 0u);
        EXPECT_EQ(halves, c.output_halves);
        EXPECT_EQ(f.midi.size(), c.midi_bytes);
        std::vector<uint16_t> acks;
        // MIDI input adds nothing to this list: only the two DSP acknowledge ports are collected.
        for (const auto& a : rec)
            if (a.dir == PortAccess::Dir::In && (a.port == 0x22E || a.port == 0x22F)) acks.push_back(a.port);
        EXPECT_EQ(acks, c.acks);
        EXPECT_EQ(rec.back(), port_out(0x20, 0x65));
        EXPECT_EQ(f.card->interrupt_status(), 0);  // nothing is left unacknowledged
        EXPECT_FALSE(f.pc.machine.interrupts_enabled());
    }
}

// The drain reads until the MPU-401 has no input; a persistence below the bound of 4096 bytes does not stop it
// earlier, and the bound (or a larger persistence) keeps a status stuck at "input waiting" from holding the
// processor.
TEST(Hardware, MidiInputIsDrainedUntilTheMpuHasNoneWithinABound) {
    // 120 bytes exceed the persistence of 50 and still all arrive. 5000 stop at the bound of 4096,
    // a persistence of 0 acts as 65536, and 6000 replaces the bound, so all 5000 arrive.
    for (auto [persistence, queued, drained] :
         {std::tuple{50u, 120u, 120u}, std::tuple{50u, 5000u, 4096u}, std::tuple{0u, 70000u, 65536u},
          std::tuple{6000u, 5000u, 5000u}}) {
        HwFixture f;
        f.h->config.midi_in_persistence = uint16_t(persistence);
        f.h->xfer.holders = sound::MIDI_IN_PARSED;
        f.pc.machine.cli();
        f.card->midi_receive(std::vector<uint8_t>(queued, 0x42));
        f.h->midi_in_drain();
        EXPECT_EQ(f.midi.size(), drained) << persistence;
        // The MPU's status bit stays set exactly when bytes remain, such as 5000 - 4096 = 904.
        EXPECT_EQ(f.card->interrupt_status() & 4, drained < queued ? 4 : 0);
    }
}

TEST(Hardware, MpuResetWaitsForItsAcknowledge) {
    HwFixture f;
    EXPECT_EQ(f.h->mpu_command_ack(0xFF), 0u);
    f.card->set_mpu_acknowledges(false);
    EXPECT_EQ(f.h->mpu_command_ack(0xFF), 1u);
    // The interrupt flag must be on again after the wait that timed out, too.
    EXPECT_TRUE(f.pc.machine.interrupts_enabled());
}

TEST(Hardware, CopiesContinueInTheNextSelectorOfAHugeBlock) {
    HwFixture f;
    uint16_t huge = f.pc.kernel.GlobalAlloc(0, 0x20000);
    f.h->dma.selector = f.pc.kernel.GlobalAlloc(0, 0x100);
    // The 16-bit offset wraps after 16 bytes, so values 16 to 31 land at the start of the same
    // selector. A copy that wrapped in the same way would pick those up.
    for (int i = 0; i < 32; ++i) f.pc.machine.memory().write8({huge, uint16_t(0xFFF0 + i)}, uint8_t(i));
    f.pc.machine.memory().write8({uint16_t(huge + 8), 0x000F}, 0x77);
    FarPtr next = f.h->copy_to_dma(0, {huge, 0xFFF0}, 32);
    EXPECT_EQ(next, (FarPtr{uint16_t(huge + 8), 0x10}));
    auto got = f.pc.machine.memory().read_bytes({f.h->dma.selector, 0}, 32);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i);
    // The last byte must be the 77h from the next selector, not the 31 that a wrapped offset would
    // find.
    EXPECT_EQ(got[31], 0x77);
    FarPtr back = f.h->copy_from_dma({huge, 0xFFF8}, 0, 16);
    // Eight bytes fill FFF8h to FFFFh and the other eight go to offsets 0 to 7 of the next
    // selector, so the returned pointer is at 8.
    EXPECT_EQ(back, (FarPtr{uint16_t(huge + 8), 0x08}));
    EXPECT_EQ(f.pc.machine.memory().read8({uint16_t(huge + 8), 0x07}), 15);
}

} // namespace
