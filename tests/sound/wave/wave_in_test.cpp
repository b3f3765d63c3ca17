/*
 * Plays a recording application against wave input on the simulated card: open, queue blocks,
 * start, let the clock run, then stop, reset or close. The card fills a DMA buffer half by half,
 * and at each half's interrupt the driver copies the bytes into the block at the head of its queue
 * and returns blocks as they fill. The rig notes each returned block inside the callback, and the
 * tests compare it with the input they gave the card. Times are chosen in halves: at 11025 Hz,
 * 8-bit mono, a half is 1376 bytes or 124.8 ms.
 */
#include "tests/sound/wave/wave_in_rig.h"

using namespace rig;

namespace {

// The flags of a block the driver holds; on return in-queue gives way to done, while prepared
// stays set throughout.
constexpr uint32_t QUEUED = w::WHDR_PREPARED | w::WHDR_INQUEUE;
constexpr uint32_t RETURNED = w::WHDR_PREPARED | w::WHDR_DONE;

// Copies n bytes from an offset. There is no bounds check, so from + n must not pass the end of v.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return {v.begin() + std::ptrdiff_t(from), v.begin() + std::ptrdiff_t(from + n)};
}

// Keeps only the writes to one port, in order, cut to a byte. Status reads and writes to other
// ports drop out, so a command sequence can be compared whole.
std::vector<uint8_t> outs_to(const std::vector<x86::PortAccess>& rec, uint16_t port) {
    std::vector<uint8_t> v;
    for (const auto& p : rec)
        if (p.dir == x86::PortAccess::Dir::Out && p.port == port) v.push_back(uint8_t(p.value));
    return v;
}

struct FormatCase {
    uint32_t rate;
    uint16_t channels, bits;
    uint16_t half;
    uint8_t command, mode;
    // Counted in samples, not bytes: a half of 5512 bytes gives 5511 for 8-bit and 5512 / 2 - 1 =
    // 2755 for 16-bit.
    uint16_t count;  // DSP block count minus one
};

TEST(WaveIn, RecordsTheCardsSamplesIntoTheBlocksInOrderInEveryFormat) {
    // The half follows the byte rate, not the single fields: the four formats of 44100 bytes a
    // second share 5512, about 125 ms, and 11025 bytes a second gives 1376. The 8000 Hz row covers
    // the large half of 16368 bytes, about 511 ms, in which a single interrupt fills two blocks
    // and part of the third.
    const FormatCase cases[] = {
        {11025, 1, 8, 1376, 0xCE, 0x00, 1375},  {22050, 2, 8, 5512, 0xCE, 0x20, 5511},
        {44100, 1, 8, 5512, 0xCE, 0x00, 5511},  {11025, 2, 16, 5512, 0xBE, 0x30, 2755},
        {22050, 1, 16, 5512, 0xBE, 0x10, 2755}, {8000, 2, 16, 16368, 0xBE, 0x30, 8183},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << "ch " << c.bits << "-bit");
        InRig r;
        r.load();
        ASSERT_EQ(r.open_in(SoundRig::pcm(c.rate, c.channels, c.bits)), 0u);
        const sound::TransferFormat& x = r.drv->hardware().xfer;
        EXPECT_EQ(x.half_size, c.half);
        EXPECT_EQ(x.command, c.command);
        EXPECT_EQ(x.mode, c.mode);
        EXPECT_EQ(x.block_count, c.count);

        uint16_t align = uint16_t(c.channels * c.bits / 8);
        // Rounded down to whole sample frames. The sizes are no multiples of any half in the
        // table, so blocks end in the middle of a half and the rest must go on into the next
        // block.
        const uint16_t sizes[] = {uint16_t(3000 / align * align), uint16_t(9000 / align * align),
                                  uint16_t(5000 / align * align)};
        size_t total = 0;
        std::vector<FarPtr> hs;
        for (uint16_t s : sizes) {
            hs.push_back(r.block(s));
            ASSERT_EQ(r.add(hs.back()), 0u);
            total += s;
        }
        // Three halves more than the blocks need: the card goes on recording to the end of a half
        // after the last block is full, and must not run out of input before then.
        auto samples = pattern(total + 3 * c.half, c.rate);
        r.card->set_input(samples);

        r.pc.machine.ports().start_recording();
        ASSERT_EQ(r.wid(w::WIDM_START), 0u);
        auto rec = r.pc.machine.ports().stop_recording();
        // The rate goes out high byte first and the count low byte first: 11025 = 2B11h is sent as
        // 2B, 11, and 1375 = 055Fh as 5F, 05. D3h turns the speaker off before recording.
        EXPECT_EQ(outs_to(rec, 0x22C), (std::vector<uint8_t>{0xD3, 0x42, uint8_t(c.rate >> 8), uint8_t(c.rate),
                                                             c.command, c.mode, uint8_t(c.count),
                                                             uint8_t(c.count >> 8)}));
        // Channel 5 is number 1 on the second controller, so both widths write the same mode byte
        // and only the port tells them apart.
        if (c.bits == 16)
            EXPECT_EQ(outs_to(rec, 0xD6), std::vector<uint8_t>{0x55});  // channel 5, write, auto-initialised
        else
            EXPECT_EQ(outs_to(rec, 0x0B), std::vector<uint8_t>{0x55});  // channel 1

        r.run_until_returned(3);
        ASSERT_EQ(r.returned.size(), 3u);
        size_t at = 0;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const auto& got = r.returned[i];
            EXPECT_EQ(got.header, hs[i].to_dword());
            EXPECT_EQ(got.flags, RETURNED);
            EXPECT_EQ(got.recorded, sizes[i]);
            EXPECT_EQ(got.data, slice(samples, at, sizes[i]));
            // A block that fills is returned from within the interrupt, unlike one handed back by
            // a stop.
            EXPECT_TRUE(got.at_interrupt);
            at += sizes[i];
        }
        // The position counts bytes stored in blocks, 17000 here, not what the card captured after
        // the last block was full.
        EXPECT_EQ(r.position(), total);
        EXPECT_EQ(r.pc.mmsystem.stack_depth(), 0u);
    }
}

TEST(WaveIn, SixteenBitSamplesOnAnEightBitChannelAreRecordedWhole) {
    // The card's 16-bit channel and the hdmachannel key must both say 3, or the transfer would be
    // set up on a channel the card does not use.
    InRig r({.base = 0x220, .irq = 5, .dma8 = 1, .dma16 = 3, .midi = 0x330, .version = 0x0405},
            "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=3\nmidiport=330\n");
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(22050, 1, 16)), 0u);
    auto samples = pattern(15000, 15);
    r.card->set_input(samples);
    FarPtr h = r.block(15000);
    r.add(h);
    r.wid(w::WIDM_START);
    const auto& ch = r.dma.channel(3);
    EXPECT_EQ(ch.mode, 0x57);  // write, auto-initialised, channel 3
    // An 8-bit channel counts bytes, even for 16-bit samples: two halves of 5512 bytes, less one,
    // is 11023. A count in words would cover only half the buffer.
    EXPECT_EQ(ch.base_count, 2 * 5512 - 1);
    r.run_until_returned(1);
    ASSERT_EQ(r.returned.size(), 1u);
    EXPECT_EQ(r.returned[0].data, samples);
}

// The 4096-byte block takes 1376 + 1376 + 1344 bytes; the remaining 32 bytes of the third half
// have no block to go to and are dropped.
TEST(WaveIn, ABlockFillsOverSeveralHalvesAndTheRestOfTheLastHalfIsDropped) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    auto samples = pattern(6 * 1376, 7);
    r.card->set_input(samples);
    FarPtr h = r.block(4096);
    ASSERT_EQ(r.add(h), 0u);
    ASSERT_EQ(r.wid(w::WIDM_START), 0u);
    r.run_ms(250);  // two halves (249.6 ms): 2752 bytes in, not full yet
    EXPECT_TRUE(r.returned.empty());
    EXPECT_EQ(uint32_t(r.hdr(h).dwBytesRecorded), 2752u);
    EXPECT_EQ(uint32_t(r.hdr(h).dwFlags), QUEUED);
    r.run_ms(125);  // the third half fills it
    ASSERT_EQ(r.returned.size(), 1u);
    EXPECT_EQ(r.returned[0].recorded, 4096u);
    EXPECT_EQ(r.returned[0].data, slice(samples, 0, 4096));
    EXPECT_EQ(r.position(), 4096u);

    // With no block queued the fourth half is lost; a block added now starts with the fifth.
    r.run_ms(125);
    // Lost bytes do not move the position.
    EXPECT_EQ(r.position(), 4096u);
    FarPtr next = r.block(1376);
    // Recording never stopped, so adding the block is enough and no new start is needed.
    ASSERT_EQ(r.add(next), 0u);
    r.run_until_returned(2);
    ASSERT_EQ(r.returned.size(), 2u);
    // Four halves have gone by, so the block begins at byte 4 * 1376 = 5504 of the input.
    EXPECT_EQ(r.returned[1].data, slice(samples, 4 * 1376, 1376));
}

// One half of 1376 bytes fills the first block with 1000 and puts the other 376 at the start of
// the second.
TEST(WaveIn, AHalfSpreadsOverTwoBlocks) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    auto samples = pattern(1376, 8);
    r.card->set_input(samples);
    FarPtr a = r.block(1000), b = r.block(1000);
    r.add(a);
    r.add(b);
    r.wid(w::WIDM_START);
    r.run_ms(125);
    ASSERT_EQ(r.returned.size(), 1u);
    EXPECT_EQ(r.returned[0].header, a.to_dword());
    EXPECT_EQ(r.returned[0].data, slice(samples, 0, 1000));
    // The second block is still queued, but its count and data are already up to date in memory.
    EXPECT_EQ(uint32_t(r.hdr(b).dwBytesRecorded), 376u);
    EXPECT_EQ(r.mem().read_bytes(FarPtr::from_dword(r.hdr(b).lpData), 376), slice(samples, 1000, 376));
}

TEST(WaveIn, StopPausesTheDspAndReturnsTheHeadBlockWithWhatItHolds) {
    struct Case {
        uint16_t bits;
        uint8_t pause;
        uint16_t mask_port;
        uint8_t mask;
    };
    // The width decides both the pause command and the DMA controller: D0h with mask port 0Ah for
    // 8-bit, D5h with D4h for 16-bit. The mask value is 5 both times, the mask bit 4 plus channel
    // 1 of either controller.
    for (const Case c : {Case{8, 0xD0, 0x0A, 0x05}, Case{16, 0xD5, 0xD4, 0x05}}) {
        SCOPED_TRACE(c.bits);
        InRig r;
        r.load();
        ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, c.bits)), 0u);
        // Read from the driver because it differs between the two widths.
        uint16_t half = r.drv->hardware().xfer.half_size;
        auto samples = pattern(half, 9);
        r.card->set_input(samples);
        FarPtr a = r.block(4096), b = r.block(4096);
        r.add(a);
        r.add(b);
        r.wid(w::WIDM_START);
        // Just past one half and well short of two, so the 4096-byte block holds part of its data
        // when the stop comes.
        r.run_ms(126);
        EXPECT_TRUE(r.returned.empty());
        r.pc.machine.ports().start_recording();
        ASSERT_EQ(r.wid(w::WIDM_STOP), 0u);
        auto rec = r.pc.machine.ports().stop_recording();
        // After the pause the speaker goes back on with D1h, undoing what the start did for
        // recording.
        EXPECT_EQ(outs_to(rec, 0x22C), (std::vector<uint8_t>{c.pause, 0xD1}));
        EXPECT_EQ(outs_to(rec, c.mask_port), std::vector<uint8_t>{c.mask});
        EXPECT_FALSE(r.card->transfer_active());
        EXPECT_TRUE(r.card->speaker_on());
        ASSERT_EQ(r.returned.size(), 1u);
        EXPECT_EQ(r.returned[0].header, a.to_dword());
        EXPECT_EQ(r.returned[0].flags, RETURNED);
        EXPECT_EQ(r.returned[0].recorded, half);
        EXPECT_EQ(r.returned[0].data, samples);
        // The block comes back during the stop call itself, not from an interrupt.
        EXPECT_FALSE(r.returned[0].at_interrupt);
        // Stopped, nothing more comes; a second stop does nothing.
        r.run_ms(500);
        r.wid(w::WIDM_STOP);
        EXPECT_EQ(r.returned.size(), 1u);
        // Stop gives back only the head block; the second keeps its place in the queue for the
        // next start.
        EXPECT_EQ(uint32_t(r.hdr(b).dwFlags), QUEUED);
        // Started again, recording goes on into the next block.
        auto more = pattern(half, 10);
        r.card->set_input(more);
        r.wid(w::WIDM_START);
        r.run_ms(126);
        r.wid(w::WIDM_STOP);
        ASSERT_EQ(r.returned.size(), 2u);
        EXPECT_EQ(r.returned[1].header, b.to_dword());
        // The second block holds the new input from its first byte, with nothing left over from
        // before the stop.
        EXPECT_EQ(r.returned[1].data, more);
    }
}

TEST(WaveIn, StopWithNothingQueuedSendsNoCallback) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    // Starting with an empty queue is allowed; the halves that arrive are simply lost.
    r.wid(w::WIDM_START);
    r.run_ms(300);
    // Drops the callback sent by the open, so that an empty list proves the stop sent none.
    r.pc.mmsystem.clear_callbacks();
    EXPECT_EQ(r.wid(w::WIDM_STOP), 0u);
    EXPECT_TRUE(r.pc.mmsystem.callbacks().empty());
    EXPECT_EQ(r.drv->wave_in_flags() & sound::STREAM_STARTED, 0);
}

// Reset differs from stop in two ways: it empties the whole queue, and it sets the position back
// to 0.
TEST(WaveIn, ResetReturnsThePartBlockWithItsCountAndTheOthersEmptyInQueueOrder) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    auto samples = pattern(1376, 11);
    r.card->set_input(samples);
    FarPtr a = r.block(3000), b = r.block(3000), c = r.block(3000);
    for (FarPtr h : {a, b, c}) r.add(h);
    r.wid(w::WIDM_START);
    r.run_ms(126);
    EXPECT_EQ(r.position(), 1376u);
    ASSERT_EQ(r.wid(w::WIDM_RESET), 0u);
    EXPECT_EQ(r.returned_headers(), (std::vector<uint32_t>{a.to_dword(), b.to_dword(), c.to_dword()}));
    EXPECT_EQ(r.returned[0].recorded, 1376u);
    EXPECT_EQ(r.returned[0].data, samples);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.returned[i].flags, RETURNED) << i;
    EXPECT_EQ(r.returned[1].recorded, 0u);
    EXPECT_EQ(r.returned[2].recorded, 0u);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.card->transfer_active());
    // The queue is empty now, so the device closes.
    EXPECT_EQ(r.wid(w::WIDM_CLOSE), 0u);
}

TEST(WaveIn, ACallbackThatQueuesItsBlockAgainLosesNoBlockAndNoByte) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    // Five halves are 6880 bytes, enough for the six returns of 1000 bytes checked below; the
    // sixth is completed within the fifth half.
    auto samples = pattern(5 * 1376, 12);
    r.card->set_input(samples);
    FarPtr a = r.block(1000), b = r.block(1000);
    r.add(a);
    r.add(b);
    // The block is queued again while the driver is still in the middle of returning it. It goes
    // to the tail, so a and b keep alternating.
    r.on_data = [&](FarPtr h) { EXPECT_EQ(r.add(h), 0u); };
    r.wid(w::WIDM_START);
    r.run_until_returned(6);
    ASSERT_GE(r.returned.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.returned[i].header, (i % 2 ? b : a).to_dword());
        // Return i must start at byte 1000 * i. The second block, bytes 1000 to 1999, crosses the
        // end of the first half at 1376, where a repeated or skipped piece would show.
        EXPECT_EQ(r.returned[i].data, slice(samples, 1000 * i, 1000));
    }
    // Reset returns the queued blocks through the same callback, which would queue them again if
    // the hook were still in place.
    r.on_data = nullptr;
    r.wid(w::WIDM_RESET);
}

// A block of size 0 is full at once and takes no bytes from the half, so a callback that queues it
// again could keep one interrupt busy without end. The driver has to limit the returns for each
// half.
TEST(WaveIn, AnEmptyBlockQueuedAgainByItsCallbackDoesNotHoldTheInterruptForEver) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    FarPtr empty = r.block(0);
    r.add(empty);
    r.on_data = [&](FarPtr h) {
        // The cap ends the test even if the driver sets no limit, and lies far enough above 1025
        // to make that visible as a failure.
        if (r.returned.size() < 5000) r.add(h);
    };
    r.wid(w::WIDM_START);
    r.run_ms(126);  // one half
    size_t first = r.returned.size();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, 1025u);
    r.run_ms(125);  // the next half goes on returning it
    // Reaching the limit must not lose the block: it is still queued, and the next interrupt takes
    // it up again.
    EXPECT_GT(r.returned.size(), first);
    r.on_data = nullptr;
    r.wid(w::WIDM_RESET);
}

TEST(WaveIn, QueueingChecksTheBlock) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    // Flags of 0 mean the block was never prepared, which is refused.
    EXPECT_EQ(r.add(r.block(100, 0)), w::WAVERR_UNPREPARED);
    // Flags beyond done, prepared and in-queue are dropped; a stale count and done bit go.
    FarPtr h = r.block(100, 0xFFF0'0000 | w::WHDR_PREPARED | w::WHDR_DONE | w::WHDR_BEGINLOOP);
    w::WaveHdr v = r.hdr(h);
    // Left over from an imagined earlier use; recording adds to this count, so queueing has to
    // clear it.
    v.dwBytesRecorded = 77;
    r.mem().write(h, v);
    ASSERT_EQ(r.add(h), 0u);
    EXPECT_EQ(uint32_t(r.hdr(h).dwFlags), QUEUED);
    EXPECT_EQ(uint32_t(r.hdr(h).dwBytesRecorded), 0u);
    // The reserved field ties the block to its open: the driver's data segment in the high word
    // and the value the open handed back in the low word.
    EXPECT_EQ(uint32_t(r.hdr(h).reserved), uint32_t(r.drv->data_segment()) << 16 | r.in_user);
    // A block already in the queue cannot be added twice, and the device cannot be closed until
    // the queue is empty. Neither refusal returns the block.
    EXPECT_EQ(r.add(h), w::WAVERR_STILLPLAYING);
    EXPECT_EQ(r.wid(w::WIDM_CLOSE), w::WAVERR_STILLPLAYING);
    EXPECT_TRUE(r.returned.empty());
    // Recording never started, yet reset returns the waiting block, which is what lets the close
    // below succeed.
    r.wid(w::WIDM_RESET);
    EXPECT_EQ(r.returned_headers(), std::vector<uint32_t>{h.to_dword()});
    r.pc.mmsystem.clear_callbacks();
    EXPECT_EQ(r.wid(w::WIDM_CLOSE), 0u);
    ASSERT_EQ(r.pc.mmsystem.callbacks().size(), 1u);
    EXPECT_EQ(r.pc.mmsystem.callbacks()[0].msg, w::WIM_CLOSE);
    EXPECT_EQ(r.drv->hardware().xfer.holders, 0);
    EXPECT_EQ(r.drv->wave_in_flags(), 0);
}

TEST(WaveIn, OpenChecksTheFormatAndProgramsTheRate) {
    InRig r;
    r.load();
    struct Case {
        w::PcmWaveFormat f;
        uint32_t result;
    };
    w::PcmWaveFormat bad_avg = SoundRig::pcm(11025, 1, 8);
    // 11026 bytes a second for a format that needs 11025: the average must agree with the other
    // fields.
    bad_avg.nAvgBytesPerSec += 1;
    const Case cases[] = {
        {SoundRig::pcm(4999, 1, 8), w::WAVERR_BADFORMAT}, {SoundRig::pcm(45001, 1, 8), w::WAVERR_BADFORMAT},
        {SoundRig::pcm(11025, 3, 8), w::WAVERR_BADFORMAT}, {SoundRig::pcm(11025, 1, 12), w::WAVERR_BADFORMAT},
        {bad_avg, w::WAVERR_BADFORMAT},
    };
    for (const auto& c : cases) EXPECT_EQ(r.open_in(c.f), c.result) << c.f.nSamplesPerSec;
    EXPECT_EQ(r.drv->wave_in_flags(), 0);
    // A query only checks the format: it succeeds without opening the device, and the flags stay
    // 0.
    EXPECT_EQ(r.open_in(SoundRig::pcm(45000, 2, 16), w::CALLBACK_FUNCTION | w::WAVE_FORMAT_QUERY), 0u);
    EXPECT_EQ(r.drv->wave_in_flags(), 0);

    r.pc.machine.ports().start_recording();
    r.pc.mmsystem.clear_callbacks();
    ASSERT_EQ(r.open_in(SoundRig::pcm(22050, 2, 16)), 0u);
    auto rec = r.pc.machine.ports().stop_recording();
    // The open already sets the rate, 22050 = 5622h, high byte first; the transfer command waits
    // for the start.
    EXPECT_EQ(outs_to(rec, 0x22C), (std::vector<uint8_t>{0x42, 0x56, 0x22}));
    ASSERT_EQ(r.pc.mmsystem.callbacks().size(), 1u);
    const auto& cb = r.pc.mmsystem.callbacks()[0];
    EXPECT_EQ(cb.msg, w::WIM_OPEN);
    EXPECT_EQ(cb.callback, SoundRig::CALLBACK);
    EXPECT_EQ(cb.instance, SoundRig::INSTANCE);
    EXPECT_EQ(cb.device, SoundRig::HWAVE);
    // The 3 is the high word of the open flags: CALLBACK_FUNCTION is 00030000h.
    EXPECT_EQ(cb.flags, 0x0003 | w::DCB_NOSWITCH);
    EXPECT_EQ(r.drv->wave_in_flags(), sound::STREAM_OPEN);
    EXPECT_EQ(r.drv->hardware().xfer.holders, sound::WAVE_IN_HOLDS);
}

// The card serves one direction at a time, and a second open of the same direction is refused as
// well.
TEST(WaveIn, InputAndOutputExcludeEachOther) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    EXPECT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_ALLOCATED);
    // A query needs no hold on the card, so it works while output has it.
    EXPECT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8), w::CALLBACK_FUNCTION | w::WAVE_FORMAT_QUERY), 0u);
    ASSERT_EQ(r.wod(w::WODM_CLOSE), 0u);

    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_ALLOCATED);
    EXPECT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_ALLOCATED);
    // The refused opens must not raise the count; otherwise the single close below would leave the
    // card taken.
    EXPECT_EQ(r.drv->hardware().owner_count, 1u);
    ASSERT_EQ(r.wid(w::WIDM_CLOSE), 0u);
    EXPECT_EQ(r.drv->hardware().owner_count, 0u);
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
}

// The local heap is too small for the open's own data. The open has to give back its hold on the
// card, or nothing could use it afterwards.
TEST(WaveIn, NoLocalMemoryFailsTheOpenAndFreesTheCard) {
    InRig r;
    r.load(16);  // no room for an instance
    EXPECT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_NOMEM);
    EXPECT_EQ(r.drv->wave_in_flags(), 0);
    EXPECT_EQ(r.drv->hardware().xfer.holders, 0);
    EXPECT_EQ(r.drv->hardware().owner_count, 0u);
}

TEST(WaveIn, PositionInSamplesFollowsTheBlockAlignment) {
    struct Case {
        uint16_t channels, bits;
    };
    for (const Case c : {Case{2, 16}, Case{1, 16}, Case{2, 8}, Case{1, 8}}) {
        SCOPED_TRACE(c.channels * c.bits);
        InRig r;
        r.load();
        ASSERT_EQ(r.open_in(SoundRig::pcm(11025, c.channels, c.bits)), 0u);
        // No input is set, as only the number of bytes matters here.
        r.add(r.block(20000));
        r.wid(w::WIDM_START);
        r.run_until_returned(1);
        r.wid(w::WIDM_STOP);
        EXPECT_EQ(r.position(), 20000u);
        FarPtr t = r.alloc(sizeof(w::MmTime));
        // Asks for milliseconds, which the driver does not supply. It answers in samples and
        // rewrites wType to say so, and the caller must look at that field before using the value.
        r.mem().write(t, w::MmTime{w::TIME_MS, 0, {0, 0}});
        EXPECT_EQ(r.wid(w::WIDM_GETPOS, t.to_dword(), sizeof(w::MmTime)), 0u);
        w::MmTime got = r.mem().read<w::MmTime>(t);
        EXPECT_EQ(got.wType, w::TIME_SAMPLES);
        // With 4 bytes to a frame 20000 bytes are 5000 samples, with 2 they are 10000 and with 1
        // they stay 20000.
        EXPECT_EQ(uint32_t(got.value), 20000u / (c.channels * c.bits / 8));
    }
}

TEST(WaveIn, DisableStopsAStartedDeviceAndEnableStartsItAgain) {
    InRig r;
    r.load();
    ASSERT_EQ(r.open_in(SoundRig::pcm(11025, 1, 8)), 0u);
    r.card->set_input(pattern(1376, 13));
    // The second block is exactly one half long, so the first interrupt after the enable completes
    // it.
    FarPtr a = r.block(2000), b = r.block(1376);
    r.add(a);
    r.add(b);
    r.wid(w::WIDM_START);
    r.run_ms(126);
    ASSERT_EQ(r.proc(w::DRV_DISABLE), 1u);
    // Disabling acts like a stop: the head block comes back with its 1376 of 2000 bytes and the
    // second stays queued.
    ASSERT_EQ(r.returned.size(), 1u);
    EXPECT_EQ(r.returned[0].recorded, 1376u);
    // The was-running flag is what tells the later enable to start recording again; the card
    // itself is released meanwhile.
    EXPECT_EQ(r.drv->wave_in_flags(),
              sound::STREAM_OPEN | sound::STREAM_SUSPENDED | sound::STREAM_WAS_RUNNING);
    EXPECT_EQ(r.drv->hardware().owner_count, 0u);
    EXPECT_EQ(r.wid(w::WIDM_START), w::MMSYSERR_NOTENABLED);
    EXPECT_EQ(r.wid(w::WIDM_GETNUMDEVS), 0u);

    auto more = pattern(1376, 14);
    // Set before the enable, because the enable restarts the recording without another WIDM_START.
    r.card->set_input(more);
    ASSERT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.drv->wave_in_flags(), sound::STREAM_OPEN | sound::STREAM_STARTED);
    EXPECT_EQ(r.drv->hardware().owner_count, 1u);
    r.run_until_returned(2);
    ASSERT_EQ(r.returned.size(), 2u);
    EXPECT_EQ(r.returned[1].header, b.to_dword());
    EXPECT_EQ(r.returned[1].data, more);
    r.wid(w::WIDM_STOP);

    // An open device that was not recording stays stopped across a disable.
    ASSERT_EQ(r.proc(w::DRV_DISABLE), 1u);
    EXPECT_EQ(r.drv->wave_in_flags(), sound::STREAM_OPEN | sound::STREAM_SUSPENDED);
    ASSERT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.drv->wave_in_flags(), sound::STREAM_OPEN);
    EXPECT_FALSE(r.card->transfer_active());
    EXPECT_EQ(r.wid(w::WIDM_CLOSE), 0u);
}

TEST(WaveIn, DeviceMessagesAndCapabilities) {
    InRig r;
    r.load();
    EXPECT_EQ(r.wid(w::WIDM_GETNUMDEVS), 1u);
    EXPECT_EQ(r.wid(w::WIDM_GETNUMDEVS, 0, 0, 1), w::MMSYSERR_BADDEVICEID);
    FarPtr caps = r.alloc(64);
    // The filler shows how far the driver writes.
    r.mem().write_bytes(caps, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(r.wid(w::WIDM_GETDEVCAPS, caps.to_dword(), 64), 0u);
    auto c = r.mem().read<w::WaveInCaps>(caps);
    EXPECT_EQ(uint16_t(c.wMid), 2);
    EXPECT_EQ(uint16_t(c.wPid), 7);
    EXPECT_EQ(uint16_t(c.vDriverVersion), 0x0104);
    EXPECT_STREQ(c.szPname, "MIRFO Wave In");
    EXPECT_EQ(uint32_t(c.dwFormats), 0x0FFFu);
    EXPECT_EQ(uint16_t(c.wChannels), 2);
    // The structure ends at byte 44; nothing after it may be touched, although the caller offered
    // 64 bytes.
    EXPECT_EQ(r.mem().read8(caps + 44), 0xEE);
    r.mem().write_bytes(caps, std::vector<uint8_t>(64, 0xEE));
    // A smaller size cuts the copy short: with 4 bytes the product number at offset 2 arrives and
    // the version at offset 4 keeps its filler.
    r.wid(w::WIDM_GETDEVCAPS, caps.to_dword(), 4);
    EXPECT_EQ(r.mem().read16(caps + 2), 7);
    EXPECT_EQ(r.mem().read16(caps + 4), 0xEEEE);
    for (uint16_t msg : {w::WIDM_PREPARE, w::WIDM_UNPREPARE, uint16_t(61), uint16_t(3)})
        EXPECT_EQ(r.wid(msg), w::MMSYSERR_NOTSUPPORTED) << msg;
    // Without an open device the messages that need one are refused and touch nothing.
    r.pc.machine.ports().start_recording();
    for (uint16_t msg : {w::WIDM_START, w::WIDM_STOP, w::WIDM_RESET, w::WIDM_CLOSE, w::WIDM_GETPOS,
                         w::WIDM_ADDBUFFER})
        EXPECT_EQ(r.wid(msg), w::MMSYSERR_INVALHANDLE) << msg;
    EXPECT_TRUE(r.pc.machine.ports().stop_recording().empty());
}

TEST(WaveIn, WhileNotEnabledOnlyTheCountAndInitAnswer) {
    InRig r({}, "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=5\n");  // no midiport
    // Built by hand because load() also sends DRVM_INIT, which would show the box and clear the
    // error before the checks.
    r.drv = std::make_unique<sound::Mirfosnd>(r.pc.machine, r.pc.kernel, r.pc.user, r.pc.mmsystem);
    const w::DriverModule& m = r.drv->module();
    // The entry point succeeds in spite of the missing key; the error is only kept for later.
    ASSERT_TRUE(r.drv->sound_lib_entry({m.instance, m.data_segment, m.heap_size, ""}));
    EXPECT_EQ(r.drv->pending_error(), 9);
    EXPECT_EQ(r.wid(w::WIDM_GETNUMDEVS), 0u);
    EXPECT_EQ(r.wid(w::WIDM_OPEN), w::MMSYSERR_NOTENABLED);
    EXPECT_EQ(r.wid(w::WIDM_GETDEVCAPS), w::MMSYSERR_NOTENABLED);
    // The wave input entry shows the pending box just as wave output does, and clears the error,
    // so the second DRVM_INIT adds no box.
    EXPECT_EQ(r.wid(w::DRVM_INIT), 0u);
    ASSERT_EQ(r.pc.user.message_boxes().size(), 1u);
    EXPECT_EQ(r.pc.user.message_boxes()[0].text, "Incorrect MIDIPORT setting in the SYSTEM.INI file");
    EXPECT_EQ(r.drv->pending_error(), 0);
    EXPECT_EQ(r.wid(w::DRVM_INIT), 0u);
    EXPECT_EQ(r.pc.user.message_boxes().size(), 1u);
}

} // namespace
