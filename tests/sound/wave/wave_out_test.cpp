/*
 * Runs the wave output side of a sound driver on an emulated PC and compares what the card really
 * played, byte by byte, with what was queued. A test loads the driver into its own SoundRig, opens
 * a format, wraps data in headers, writes them, and lets virtual time pass with run_ms or
 * play_out; then it looks at the played bytes, the returned headers, the driver's state or the
 * hardware registers. Playback goes through a buffer of two halves with an interrupt at the end of
 * each, and most expected numbers follow from that. At 11025 Hz, 8-bit mono, a half is 1376 bytes
 * or 124.8 ms.
 */
#include "tests/sound/wave/rig.h"

#include <algorithm>

using namespace rig;

namespace {

// Runs the virtual clock until the transfer has stopped (or `limit_ms` passed).
void play_out(SoundRig& r, uint64_t limit_ms = 20000) {
    // Both sides have to be idle: the driver's own running flag and the transfer on the card can
    // change at different moments. Reaching the limit reports nothing here, so a playback that
    // hangs shows up only in the checks the caller makes afterwards.
    for (uint64_t t = 0; t < limit_ms && (r.drv->hardware().xfer.running || r.card->transfer_active()); t += 5)
        r.run_ms(5);
    // One more step after the stop, so that anything still due right behind the last interrupt has
    // happened before the caller looks.
    r.run_ms(5);
}

// Queues the blocks while the device is paused and then restarts it, so that the start fill sees them all
// (a block written while a transfer runs is copied into the silence at once).
void queue_all(SoundRig& r, const std::vector<FarPtr>& hs) {
    // The pause comes before the first write because a write to an idle, unpaused device starts
    // the transfer with that one block alone.
    r.wod(w::WODM_PAUSE);
    // A failed ASSERT leaves only this helper, not the calling test; the restart is then skipped
    // and the test goes on with a paused device.
    for (FarPtr h : hs) ASSERT_EQ(r.write(h), 0u);
    r.wod(w::WODM_RESTART);
}

struct FormatCase {
    uint32_t rate;
    uint16_t channels, bits;
    // Bytes in one half of the transfer buffer; the buffer itself is twice as long.
    uint16_t half;
    uint8_t command, mode;
    // A block is one half, counted in samples of the given width: 5512 bytes of 16-bit data give
    // 5512 / 2 - 1 = 2755, and 2756 bytes of 8-bit data give 2755 as well. Stereo doesn't change
    // the count, since each channel's sample counts separately.
    uint16_t count;  // DSP block count minus one
};

TEST(WaveOut, EveryTransferFormatPlaysItsSamplesInOrder) {
    const FormatCase cases[] = {
        {11025, 2, 16, 5512, 0xB6, 0x30, 2755}, {22050, 2, 16, 11024, 0xB6, 0x30, 5511},
        {44100, 2, 16, 16368, 0xB6, 0x30, 8183}, {11025, 1, 16, 2756, 0xB6, 0x10, 1377},
        {22050, 1, 16, 5512, 0xB6, 0x10, 2755}, {8000, 1, 16, 11024, 0xB6, 0x10, 5511},
        {11025, 2, 8, 2756, 0xC6, 0x20, 2755},  {22050, 2, 8, 5512, 0xC6, 0x20, 5511},
        {11024, 2, 8, 11024, 0xC6, 0x20, 11023}, {11025, 1, 8, 1376, 0xC6, 0x00, 1375},
        {22050, 1, 8, 2756, 0xC6, 0x00, 2755},  {5000, 1, 8, 5512, 0xC6, 0x00, 5511},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << "ch " << c.bits << "-bit");
        SoundRig r;
        r.load();
        ASSERT_EQ(r.open(SoundRig::pcm(c.rate, c.channels, c.bits)), 0u);
        // The format is settled at open, so these fields are checked before any block has been
        // written.
        const sound::TransferFormat& x = r.drv->hardware().xfer;
        EXPECT_EQ(x.half_size, c.half);
        EXPECT_EQ(x.command, c.command);
        EXPECT_EQ(x.mode, c.mode);
        EXPECT_EQ(x.block_count, c.count);

        uint16_t align = uint16_t(c.channels * c.bits / 8);
        // Rounding down to a multiple of the frame size keeps a block from ending inside a sample
        // frame. The two seeds differ, so swapped or repeated blocks can't pass for the right
        // ones.
        auto a = pattern(3000u / align * align, c.rate), b = pattern(7000u / align * align, c.rate + 1);
        FarPtr ha = r.header(a), hb = r.header(b);
        // Only the first write is recorded, because that is the one that programs the DMA
        // controller and starts the DSP. The second write finds the transfer running and stays out
        // of the comparison.
        r.pc.machine.ports().start_recording();
        ASSERT_EQ(r.write(ha), 0u);
        auto rec = r.pc.machine.ports().stop_recording();
        ASSERT_EQ(r.write(hb), 0u);
        play_out(r);
        // Silence is the middle of the sample range: 0 for signed 16-bit samples, 80h for unsigned
        // 8-bit ones.
        EXPECT_TRUE(plays(r.card->played(), cat({a, b}), c.bits == 16 ? 0x00 : 0x80));
        EXPECT_EQ(r.card->played_rate(), c.rate);
        EXPECT_EQ(r.card->played_channels(), c.channels);
        EXPECT_EQ(r.card->played_bits(), c.bits);
        auto done = r.done_headers();
        // Blocks that finish in the same fill come back newest first, so the order depends on the
        // format's buffer size. Sorting leaves just the question whether both came back once.
        std::sort(done.begin(), done.end());
        EXPECT_EQ(done, (std::vector<uint32_t>{ha.to_dword(), hb.to_dword()}));

        // The DMA programming and the DSP start, byte for byte.
        uint32_t phys = r.drv->hardware().dma.physical;
        std::vector<x86::PortAccess> outs;
        for (const auto& p : rec)
            if (p.dir == x86::PortAccess::Dir::Out) outs.push_back(p);
        using x86::port_out;
        std::vector<x86::PortAccess> expected;
        if (c.bits == 16) {  // channel 5
            // A 16-bit DMA channel takes its address and count in words. The whole buffer is 2 *
            // half bytes, which is half words, so the count register gets half - 1: for 5512 that
            // is 5511 = 1587h, sent as 87h and then 15h. The page register still takes bits 16-23
            // of the byte address.
            uint16_t words = uint16_t(phys >> 1);
            expected = {port_out(0xD8, 0), port_out(0xD6, 0x59), port_out(0xC4, words & 0xFF),
                        port_out(0xC4, words >> 8), port_out(0xC6, (c.half - 1) & 0xFF),
                        port_out(0xC6, (c.half - 1) >> 8), port_out(0x8B, (phys >> 16) & 0xFF), port_out(0xD4, 1)};
        } else {  // channel 1
            // An 8-bit channel counts bytes, so the whole buffer is 2 * half - 1: for 1376 that is
            // 2751 = 0ABFh, sent as BFh and then 0Ah.
            uint16_t count = uint16_t(2 * c.half - 1);
            expected = {port_out(0x0C, 0), port_out(0x0B, 0x59), port_out(0x02, phys & 0xFF),
                        port_out(0x02, (phys >> 8) & 0xFF), port_out(0x03, count & 0xFF), port_out(0x03, count >> 8),
                        port_out(0x83, (phys >> 16) & 0xFF), port_out(0x0A, 1)};
        }
        // The DSP gets the length of one half while the DMA controller got the whole buffer; that
        // is what gives an interrupt per half while the DMA runs round both.
        for (uint8_t v : {c.command, c.mode, uint8_t(c.count), uint8_t(c.count >> 8)})
            expected.push_back(port_out(0x22C, v));
        EXPECT_EQ(outs, expected);
    }
}

// With 16-bit samples routed to channel 3, the format still has 5512-byte halves, but this channel
// counts bytes. The count must be 2 * 5512 - 1 = 11023, where channel 5 would take 5511 for the
// same buffer. The low two bits of the mode byte select the channel, hence 5Bh here against 59h
// for channels 1 and 5.
TEST(WaveOut, SixteenBitSamplesOnAnEightBitChannelUseAByteCountOfTheWholeBuffer) {
    SoundRig r({.base = 0x220, .irq = 5, .dma8 = 1, .dma16 = 3, .midi = 0x330, .version = 0x0405}, false,
               "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=3\nmidiport=330\n");
    r.load();
    ASSERT_EQ(r.open(SoundRig::pcm(22050, 1, 16)), 0u);
    auto a = pattern(20000, 3);
    ASSERT_EQ(r.write(r.header(a)), 0u);
    const auto& ch = r.dma.channel(3);
    EXPECT_EQ(ch.base_count, 2 * 5512 - 1);
    EXPECT_EQ(ch.mode, 0x5B);
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), a, 0x00));
}

// The 1000 bytes fit into the first half, and the other 376 bytes of it are silence. The transfer
// must end at the first interrupt instead of playing the empty second half, and the header must
// not come back before that interrupt even though its data was copied at the start.
TEST(WaveOut, ASingleShortBlockStopsAtTheFirstInterruptAndComesBackThen) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(1000, 4);
    FarPtr h = r.header(a);
    r.write(h);
    EXPECT_EQ(r.drv->hardware().xfer.half_toggle, 0);
    EXPECT_TRUE(r.done_headers().empty());
    r.run_ms(124);  // the first half (1376 bytes) ends at 124.8 ms
    EXPECT_TRUE(r.done_headers().empty());
    // This step goes from 124 to 125 ms and so crosses the interrupt at 1376 / 11025 s = 124.8 ms.
    r.run_ms(1);
    ASSERT_EQ(r.done_headers(), std::vector<uint32_t>{h.to_dword()});
    EXPECT_FALSE(r.card->transfer_active());
    EXPECT_EQ(r.card->played().size(), 1376u);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
    w::WaveHdr after = r.hdr(h);
    // The whole flag word is compared, which also shows that WHDR_INQUEUE has been cleared.
    EXPECT_EQ(uint32_t(after.dwFlags), w::WHDR_PREPARED | w::WHDR_DONE);
    const auto& cb = r.pc.mmsystem.callbacks().back();
    EXPECT_TRUE(cb.at_interrupt);
    EXPECT_EQ(cb.callback, SoundRig::CALLBACK);
    EXPECT_EQ(cb.instance, SoundRig::INSTANCE);
    EXPECT_EQ(cb.device, SoundRig::HWAVE);
    EXPECT_EQ(cb.flags, 0x0003 | w::DCB_NOSWITCH);
    EXPECT_EQ(r.pc.mmsystem.stack_depth(), 0u);
}

TEST(WaveOut, ABlockQueuedIntoTheSilenceOfAStoppingTransferIsHeardWhole) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(1000, 5), b = pattern(3000, 6);
    r.write(r.header(a));
    // By 50 ms about 551 bytes have played, so the first block is still sounding and the buffer
    // behind it holds nothing but silence.
    r.run_ms(50);
    r.write(r.header(b));
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), cat({a, b}), 0x80));
}

// Samples without the silence value, so that where a block starts in the played stream is plain.
std::vector<uint8_t> audible(size_t n, unsigned seed, uint8_t silence) {
    // The silence value moves up by one, 80h to 81h or 00h to 01h. This is done per byte, also for
    // 16-bit data, because the search for the second block's start goes byte by byte.
    auto v = pattern(n, seed);
    for (auto& b : v)
        if (b == silence) b = uint8_t(silence + 1);
    return v;
}

// A second block written at any moment of a running transfer (while the first block plays, while the
// silence after it plays, after the transfer stopped) is heard whole, after the first and only after some
// silence, and each block comes back only once its last byte has played.
TEST(WaveOut, ABlockWrittenAtAnyPointOfATransferIsHeardWholeAndInOrder) {
    struct Case {
        uint16_t bits;  // at 11025 Hz mono: halves of 1376 bytes on channel 1, of 2756 bytes on channel 5
        size_t first;
    };
    for (Case c : {Case{8, 1000}, Case{8, 2000}, Case{8, 6000}, Case{16, 2000}, Case{16, 4000}}) {
        // The playing time of the first block plus a little more than two halves (about 250 ms),
        // so the last writes come after the transfer has stopped. For 1000 bytes of 8-bit data
        // that is 90 + 260 = 350 ms.
        uint64_t span_ms = c.first * 1000 / (11025 * c.bits / 8) + 260;
        // Steps of 7 ms don't divide the length of a half evenly, so the writes fall at varying
        // distances from the interrupts.
        for (uint64_t at = 0; at <= span_ms; at += 7) {
            SCOPED_TRACE(testing::Message() << c.bits << "-bit, " << c.first << "-byte block, second written at "
                                            << at << " ms");
            SoundRig r;
            r.load();
            r.open(SoundRig::pcm(11025, 1, c.bits));
            uint8_t silence = c.bits == 16 ? 0x00 : 0x80;
            auto a = audible(c.first, 5, silence), b = audible(3000, 6, silence);
            FarPtr ha = r.header(a), hb = r.header(b);
            std::vector<std::pair<uint32_t, size_t>> done;  // header, bytes played by then
            // The parameter c hides the loop's Case c inside this lambda. The byte count is taken
            // during the callback itself, since by the end of the test it would no longer show
            // whether a block came back early.
            r.pc.mmsystem.on_callback = [&](const w::MmSystem::Callback& c) {
                r.card->sync();
                if (c.msg == w::WOM_DONE) done.push_back({c.param1, r.card->played().size()});
            };
            ASSERT_EQ(r.write(ha), 0u);
            r.run_ms(at);
            ASSERT_EQ(r.write(hb), 0u);
            play_out(r);
            const auto& p = r.card->played();
            // The size has to be checked first, because std::equal with three iterators reads
            // a.size() bytes from p without looking at its end. The same goes for the check before
            // the second comparison.
            ASSERT_GE(p.size(), a.size());
            ASSERT_TRUE(std::equal(a.begin(), a.end(), p.begin()));
            // Neither block contains the silence value, so the first other byte after a must be
            // the first byte of b. The gap may have length zero.
            size_t gap = a.size();
            while (gap < p.size() && p[gap] == silence) ++gap;
            ASSERT_GE(p.size(), gap + b.size());
            ASSERT_TRUE(std::equal(b.begin(), b.end(), p.begin() + std::ptrdiff_t(gap)))
                << "the second block starts at byte " << gap;
            // Nothing but silence may follow, which rules out a stale half being played again
            // after b.
            EXPECT_TRUE(std::all_of(p.begin() + std::ptrdiff_t(gap + b.size()), p.end(),
                                    [&](uint8_t x) { return x == silence; }));
            ASSERT_EQ(done.size(), 2u);
            // The limit for the first block is its own length, and for the second the place where
            // it really ended, gap included.
            for (auto [h, played] : done)
                EXPECT_GE(played, h == ha.to_dword() ? a.size() : gap + b.size()) << std::hex << h;
        }
    }
}

// The start fill takes 2752 bytes: the blocks of 300, 400 and 500 bytes whole and 1552 bytes of
// the 4000-byte one. The running ends are 300, 700, 1200, 5200 and 5800, so the last two blocks
// finish in different halves and come back separately.
TEST(WaveOut, BlocksComeBackOnlyAfterTheirLastByteWasPlayedNewestFirstInABatch) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    std::vector<std::vector<uint8_t>> data;
    std::vector<FarPtr> hs;
    for (size_t n : {300u, 400u, 500u, 4000u, 600u}) {
        data.push_back(pattern(n, unsigned(n)));
        hs.push_back(r.header(data.back()));
    }
    std::vector<size_t> played_at_done;
    r.pc.mmsystem.on_callback = [&](const w::MmSystem::Callback& c) {
        if (c.msg == w::WOM_DONE) played_at_done.push_back(r.card->played().size());
    };
    queue_all(r, hs);
    play_out(r);
    // The first three finished in the start fill and come back together, the third first.
    std::vector<uint32_t> expected = {hs[2].to_dword(), hs[1].to_dword(), hs[0].to_dword(), hs[3].to_dword(),
                                      hs[4].to_dword()};
    EXPECT_EQ(r.done_headers(), expected);
    size_t end[5];
    size_t sum = 0;
    for (int i = 0; i < 5; ++i) end[i] = sum += data[i].size();
    // Maps each callback to the block it belongs to. The first callback is for block 2 and so may
    // come only after 1200 bytes, the end of that block, not after the 300 of block 0.
    const int order[5] = {2, 1, 0, 3, 4};
    ASSERT_EQ(played_at_done.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_GE(played_at_done[i], end[order[i]]) << i;
    EXPECT_TRUE(plays(r.card->played(), cat({data[0], data[1], data[2], data[3], data[4]}), 0x80));
}

// The longest case here is 5000 bytes, which fits into the 5512-byte buffer of this format. With
// queue_all the start fill therefore works through each loop completely, and no result depends on
// when an interrupt comes.
TEST(WaveOut, LoopsRepeatTheirBlocks) {
    auto a = pattern(700, 7), b = pattern(900, 8), c = pattern(500, 9), d = pattern(300, 10), e = pattern(800, 11);
    struct LoopCase {
        const char* name;
        std::vector<std::pair<const std::vector<uint8_t>*, uint32_t>> blocks;  // data, flags
        // The total number of passes, not of repeats: 3 means heard three times, and 0 leaves the
        // loop out altogether.
        uint32_t loops;
        std::vector<const std::vector<uint8_t>*> heard;
    };
    const uint32_t B = w::WHDR_BEGINLOOP, E = w::WHDR_ENDLOOP;
    const LoopCase cases[] = {
        {"one block three times", {{&a, 0}, {&b, B | E}, {&c, 0}}, 3, {&a, &b, &b, &b, &c}},
        {"no repetition skips the loop", {{&a, 0}, {&b, B | E}, {&c, 0}}, 0, {&a, &c}},
        {"three blocks twice", {{&a, B}, {&b, 0}, {&c, E}, {&d, 0}}, 2, {&a, &b, &c, &a, &b, &c, &d}},
        {"an end without a begin is no loop", {{&a, 0}, {&b, E}, {&c, 0}}, 5, {&a, &b, &c}},
        {"a second begin inside a loop is a plain block", {{&a, B}, {&b, B}, {&c, E}, {&e, 0}}, 2,
         {&a, &b, &c, &a, &b, &c, &e}},
    };
    for (const auto& lc : cases) {
        SCOPED_TRACE(lc.name);
        SoundRig r;
        r.load();
        r.open(SoundRig::pcm(22050, 1, 8));
        std::vector<FarPtr> hs;
        // Each header of a case carries the same loop count, including the plain blocks, which
        // must play once regardless.
        for (auto [data, flags] : lc.blocks) hs.push_back(r.header(*data, w::WHDR_PREPARED | flags, lc.loops));
        queue_all(r, hs);
        play_out(r);
        std::vector<uint8_t> expected;
        for (auto* p : lc.heard) expected.insert(expected.end(), p->begin(), p->end());
        EXPECT_TRUE(plays(r.card->played(), expected, 0x80));
        EXPECT_EQ(r.done_headers().size(), hs.size());  // every block once
        // A block skipped by a zero loop count must be marked done and taken off the queue just
        // like one that was heard.
        for (FarPtr h : hs) EXPECT_EQ(uint32_t(r.hdr(h).dwFlags & (w::WHDR_DONE | w::WHDR_INQUEUE)), w::WHDR_DONE);
    }
}

// One pass is 4000 bytes, and 600 ms are 6615 bytes, so the break comes during the second pass.
// The data already in the buffer is still heard, which is why the loop can stop in the middle of a
// block.
TEST(WaveOut, BreakLoopFinishesWhatIsBufferedAndGoesOnBehindTheEndBlock) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(2000, 12), b = pattern(2000, 13), c = pattern(3000, 14);
    FarPtr ha = r.header(a, w::WHDR_PREPARED | w::WHDR_BEGINLOOP, 100);
    FarPtr hb = r.header(b, w::WHDR_PREPARED | w::WHDR_ENDLOOP, 100);
    queue_all(r, {ha, hb, r.header(c)});
    r.run_ms(600);  // about 1.6 passes of the loop heard
    EXPECT_EQ(r.wod(w::WODM_BREAKLOOP), 0u);
    play_out(r);
    const auto& p = r.card->played();
    // Heard: whole passes of a+b, then the pass that was in the buffer cut where the refill came, then c.
    auto loop = cat({a, b});
    size_t at = 0;
    // Counts whole passes; the size check keeps std::equal from reading past the end of the played
    // data.
    while (at + loop.size() <= p.size() && std::equal(loop.begin(), loop.end(), p.begin() + std::ptrdiff_t(at)))
        at += loop.size();
    ASSERT_GE(at, loop.size());
    // The cut ends at the first byte that differs from the loop. The pattern seeds must therefore
    // not make c begin with the very byte the loop would have had there, or the cut would swallow
    // it.
    size_t cut = 0;
    while (at + cut < p.size() && cut < loop.size() && p[at + cut] == loop[cut]) ++cut;
    auto rest = std::vector<uint8_t>(p.begin() + std::ptrdiff_t(at + cut), p.end());
    EXPECT_TRUE(plays(rest, c, 0x80));
    // At 600 ms the fifth half is playing and the sixth is already filled, so loop data can reach
    // at most 6 * 1376 = 8256 bytes.
    EXPECT_LT(at + cut, size_t(9000));  // well before 100 passes
}

TEST(WaveOut, ALoopWhoseEndHasNotComeStartsOverWhenItArrives) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(1000, 15), b = pattern(1500, 16);
    r.write(r.header(a, w::WHDR_PREPARED | w::WHDR_BEGINLOOP, 1));
    // More than one half of 124.8 ms, so the block has been heard and the transfer has stopped
    // while the loop is still waiting for its end block.
    r.run_ms(200);
    EXPECT_TRUE(r.done_headers().empty());  // the loop keeps its block
    EXPECT_FALSE(r.card->transfer_active());
    r.write(r.header(b, w::WHDR_PREPARED | w::WHDR_ENDLOOP, 1));
    play_out(r);
    // a, the silence while the loop waited for its end, then the loop from its start: a, b.
    std::vector<uint8_t> p = r.card->played();
    // One half for a alone (1000 bytes and silence), then two halves for a and b together (2500
    // bytes and silence).
    ASSERT_EQ(p.size(), 1376u + 2752u);
    EXPECT_TRUE(plays(std::vector<uint8_t>(p.begin(), p.begin() + 1376), a, 0x80));
    EXPECT_TRUE(plays(std::vector<uint8_t>(p.begin() + 1376, p.end()), cat({a, b}), 0x80));
    EXPECT_EQ(r.done_headers().size(), 2u);
}

// The first block starts playing as soon as it is written. When the end block arrives the loop
// begins again from its first block, so a is heard twice although the loop count is 1.
TEST(WaveOut, LoopBlocksWrittenOneByOneWhilePlayingRestartTheLoopAtEachWrite) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(500, 29), b = pattern(500, 30);
    r.write(r.header(a, w::WHDR_PREPARED | w::WHDR_BEGINLOOP, 1));
    r.write(r.header(b, w::WHDR_PREPARED | w::WHDR_ENDLOOP, 1));
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), cat({a, a, b}), 0x80));
}

TEST(WaveOut, PauseStopsAfterTheBufferedHalvesAndRestartGoesOnFromTheNextByte) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(20000, 17);
    FarPtr h = r.header(a);
    r.write(h);
    r.run_ms(300);
    // The message returns only when the transfer has ended: virtual time runs on inside the call,
    // and the card is idle right after it without any run_ms.
    EXPECT_EQ(r.wod(w::WODM_PAUSE), 0u);
    EXPECT_FALSE(r.card->transfer_active());
    size_t heard = r.card->played().size();
    r.run_ms(1000);
    EXPECT_EQ(r.card->played().size(), heard);
    EXPECT_TRUE(r.done_headers().empty());
    // Paused at 300 ms in the third half: the fourth, already filled, still plays.
    EXPECT_EQ(heard, 4u * 1376u);
    EXPECT_EQ(r.wod(w::WODM_RESTART), 0u);
    play_out(r);
    // The bytes before and after the pause must join up to the original block, with none lost or
    // repeated at byte 5504.
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
    EXPECT_EQ(r.done_headers(), std::vector<uint32_t>{h.to_dword()});
}

// The pause belongs to the opened stream and must end with its close; otherwise the write on the
// new stream would be queued without starting a transfer.
TEST(WaveOut, AnOpenAfterAClosedPausedOnePlaysAtOnce) {
    SoundRig r;
    r.load();
    ASSERT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    EXPECT_EQ(r.wod(w::WODM_PAUSE), 0u);
    ASSERT_EQ(r.wod(w::WODM_CLOSE), 0u);
    ASSERT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    auto a = pattern(3000, 31);
    ASSERT_EQ(r.write(r.header(a)), 0u);
    EXPECT_TRUE(r.drv->hardware().xfer.running);
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
    EXPECT_EQ(r.done_headers().size(), 1u);
}

// A mono 8-bit half of 5512 bytes lasts 1102 ms at 5000 Hz. A pause at 100 ms lets both halves
// play out, until about 2205 ms, so the stop takes longer than 2000 ms without anything being
// wrong. A timeout would show as an enable count of 0 and no devices.
TEST(WaveOut, PauseAtTheLowestRateDoesNotTimeOut) {
    for (auto f : {SoundRig::pcm(5000, 1, 8), SoundRig::pcm(5000, 2, 8), SoundRig::pcm(5000, 1, 16)}) {
        SoundRig r;
        r.load();
        r.open(f);
        r.write(r.header(pattern(30000, 18)));
        r.run_ms(100);
        EXPECT_EQ(r.wod(w::WODM_PAUSE), 0u);
        EXPECT_EQ(r.drv->enable_count(), 1);
        EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS), 1u);
    }
}

TEST(WaveOut, AStopThatTimesOutResetsTheDspAndGivesTheHardwareBack) {
    SoundRig r;
    FarPtr before{0x0BAD, 0x0042};
    // Set before the load, so that this is the vector the driver finds and has to put back. IRQ 5
    // arrives at vector 0Dh, as the first interrupt controller starts at 08h.
    r.pc.machine.set_vector(0x0D, before);
    r.load();
    r.open(SoundRig::pcm(22050, 1, 8));
    FarPtr h = r.header(pattern(8000, 19));
    r.write(h);
    // From here on no half reports its end, and the pause waits in vain for the interrupt that
    // would stop the transfer.
    r.card->hold_transfer_interrupts(true);
    uint64_t t0 = r.pc.machine.clock().now_ms();
    // The pause itself still answers with success; the loss of the hardware shows only in the
    // messages after it.
    EXPECT_EQ(r.wod(w::WODM_PAUSE), 0u);
    EXPECT_GE(r.pc.machine.clock().now_ms() - t0, 2000u);
    EXPECT_FALSE(r.card->transfer_active());
    EXPECT_EQ(r.drv->enable_count(), 0);
    EXPECT_EQ(r.wod(w::WODM_GETNUMDEVS), 0u);
    EXPECT_EQ(r.wod(w::WODM_WRITE, h.to_dword()), w::MMSYSERR_NOTENABLED);
    EXPECT_EQ(r.pc.machine.vector(0x0D), before);
    // Bit 5 stands for IRQ 5; a set bit means the line is masked again.
    EXPECT_EQ(r.pic.mask(0) & 0x20, 0x20);
    EXPECT_EQ(r.drv->hardware().dma.selector, 0);
    // A later enable installs afresh and keeps the original vector for the disable.
    r.card->hold_transfer_interrupts(false);
    EXPECT_EQ(r.proc(w::DRV_ENABLE), 0u);
    EXPECT_EQ(r.pc.machine.vector(0x0D), r.drv->hardware().card_isr_address());
    r.proc(w::DRV_DISABLE);
    EXPECT_EQ(r.pc.machine.vector(0x0D), before);
}

TEST(WaveOut, CloseAfterATimedOutStopReturnsTheBlocksItStillHolds) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(22050, 1, 8));
    FarPtr h = r.header(pattern(1000, 20));
    r.write(h);
    r.card->hold_transfer_interrupts(true);
    r.run_ms(10);
    // The block is wholly copied, the queue is empty, the transfer never reports its end.
    EXPECT_EQ(r.drv->WODMESSAGE(0, w::WODM_CLOSE, r.user, 0, 0), 0u);
    auto cbs = r.pc.mmsystem.callbacks();
    ASSERT_EQ(cbs.size(), 3u);
    EXPECT_EQ(cbs[1].msg, w::WOM_DONE);
    EXPECT_EQ(cbs[1].param1, h.to_dword());
    EXPECT_EQ(cbs[2].msg, w::WOM_CLOSE);
    EXPECT_EQ(r.pc.kernel.local_blocks(r.drv->data_segment()), 0u);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
}

// The start fill takes 500 and 600 bytes whole and 1652 bytes of the 9000-byte block. At 60 ms the
// first interrupt hasn't come yet, so no block has been returned before the reset.
TEST(WaveOut, ResetReturnsTheDoneListThenTheQueueInOrder) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    std::vector<FarPtr> hs;
    for (size_t n : {500u, 600u, 9000u, 700u, 800u}) hs.push_back(r.header(pattern(n, unsigned(n))));
    queue_all(r, hs);
    r.run_ms(60);
    EXPECT_EQ(r.wod(w::WODM_RESET), 0u);
    EXPECT_FALSE(r.card->transfer_active());
    // 500 and 600 were on the done list (newest first), the 9000-byte block was being copied.
    EXPECT_EQ(r.done_headers(), (std::vector<uint32_t>{hs[1].to_dword(), hs[0].to_dword(), hs[2].to_dword(),
                                                        hs[3].to_dword(), hs[4].to_dword()}));
    // Blocks that were never heard are marked done as well, so the application can reuse all of
    // them.
    for (FarPtr h : hs) EXPECT_EQ(uint32_t(r.hdr(h).dwFlags), w::WHDR_PREPARED | w::WHDR_DONE);
    FarPtr t = r.alloc(8);
    // The value starts out nonzero, so reading 0 afterwards proves that the driver wrote it.
    r.mem().write(t, w::MmTime{w::TIME_BYTES, 0xFFFF, {}});
    r.wod(w::WODM_GETPOS, t.to_dword(), 8);
    EXPECT_EQ(uint32_t(r.mem().read<w::MmTime>(t).value), 0u);
    // The device plays again from a fresh start.
    r.pc.mmsystem.clear_callbacks();
    r.card->clear_played();
    auto a = pattern(3000, 21);
    r.write(r.header(a));
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
}

struct OpenCase {
    const char* name;
    w::PcmWaveFormat f;
    // Expected both from the format query and from the real open.
    uint32_t result;
};

TEST(WaveOut, OpenChecksTheFormat) {
    auto f = SoundRig::pcm;
    auto with = [](w::PcmWaveFormat v, auto change) {
        change(v);
        return v;
    };
    // Each entry departs from a good format in one respect. 10000h + 11025 would pass if only the
    // low word of the rate were checked. With align 0 the average is set to 0 too, so rate times
    // align still agrees and the align itself is what gets refused. Align 4 passes because 11025 *
    // 4 = 44100 matches the average.
    const OpenCase cases[] = {
        {"4999 Hz", f(4999, 1, 8), w::WAVERR_BADFORMAT},
        {"5000 Hz", f(5000, 1, 8), 0},
        {"45000 Hz", f(45000, 2, 16), 0},
        {"45001 Hz", f(45001, 1, 8), w::WAVERR_BADFORMAT},
        {"rate with a high word", f(0x10000 + 11025, 1, 8), w::WAVERR_BADFORMAT},
        {"avg bytes off by one", with(f(11025, 1, 8), [](auto& v) { v.nAvgBytesPerSec++; }), w::WAVERR_BADFORMAT},
        {"12 bits", with(f(11025, 1, 16), [](auto& v) { v.wBitsPerSample = 12; }), w::WAVERR_BADFORMAT},
        {"3 channels", with(f(11025, 1, 8), [](auto& v) { v.nChannels = 3; }), w::WAVERR_BADFORMAT},
        {"align 0", with(f(11025, 1, 8), [](auto& v) { v.nBlockAlign = 0; v.nAvgBytesPerSec = 0; }),
         w::WAVERR_BADFORMAT},
        {"not PCM", with(f(11025, 1, 8), [](auto& v) { v.wFormatTag = 2; }), w::WAVERR_BADFORMAT},
        {"align 4 on 8-bit mono", with(f(11025, 1, 8), [](auto& v) { v.nBlockAlign = 4; v.nAvgBytesPerSec = 44100; }),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundRig r;
        r.load();
        // The query goes first and must leave the hardware unowned; otherwise the real open after
        // it would be refused for the wrong reason.
        EXPECT_EQ(r.open(c.f, w::CALLBACK_FUNCTION | w::WAVE_FORMAT_QUERY), c.result);
        EXPECT_EQ(r.drv->hardware().owner_count, 0);
        EXPECT_EQ(r.open(c.f), c.result);
        // Asked only after a successful open, since back() needs at least one callback in the
        // list.
        if (c.result == 0) {
            EXPECT_EQ(r.pc.mmsystem.callbacks().back().msg, w::WOM_OPEN);
        }
    }
}

TEST(WaveOut, EightBitMonoWithAlignFourPlaysAsEightBitMono) {
    SoundRig r;
    r.load();
    auto fmt = SoundRig::pcm(11025, 1, 8);
    fmt.nBlockAlign = 4;
    fmt.nAvgBytesPerSec = 44100;
    ASSERT_EQ(r.open(fmt), 0u);
    // Command and mode follow from the channels and bits alone; they are the same values as for
    // ordinary 8-bit mono.
    EXPECT_EQ(r.drv->hardware().xfer.command, 0xC6);
    EXPECT_EQ(r.drv->hardware().xfer.mode, 0x00);
}

TEST(WaveOut, OpenRefusals) {
    SoundRig r;
    r.load();
    ASSERT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_ALLOCATED);
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8), w::WAVE_FORMAT_QUERY), 0u);  // a query still answers
    EXPECT_EQ(r.drv->hardware().owner_count, 1);

    SoundRig small;
    small.load(16);  // no room for an instance
    EXPECT_EQ(small.open(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_NOMEM);
    // An open that fails for lack of memory must not keep a claim on the hardware or leave the
    // stream marked as open.
    EXPECT_EQ(small.drv->hardware().owner_count, 0);
    EXPECT_EQ(small.drv->wave_out_flags(), 0);
}

TEST(WaveOut, WriteAndCloseErrors) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    FarPtr unprepared = r.header(pattern(100, 22), 0);
    EXPECT_EQ(r.write(unprepared), w::WAVERR_UNPREPARED);
    // 5000 bytes are more than the 2752-byte buffer, so part of the block is still queued when the
    // second write and the close are tried.
    FarPtr h = r.header(pattern(5000, 23), w::WHDR_PREPARED | 0x7F000000);
    EXPECT_EQ(r.write(h), 0u);
    EXPECT_EQ(uint32_t(r.hdr(h).dwFlags), w::WHDR_PREPARED | w::WHDR_INQUEUE);  // only bits 0-4 kept
    // The driver's data segment in the high word and the instance's offset in the low word: a far
    // pointer from the header to its instance.
    EXPECT_EQ(uint32_t(r.hdr(h).reserved), uint32_t(r.drv->data_segment()) << 16 | r.user);
    EXPECT_EQ(r.write(h), w::WAVERR_STILLPLAYING);
    EXPECT_EQ(r.wod(w::WODM_CLOSE), w::WAVERR_STILLPLAYING);
    play_out(r);
    EXPECT_EQ(r.wod(w::WODM_CLOSE), 0u);
    EXPECT_EQ(r.pc.mmsystem.callbacks().back().msg, w::WOM_CLOSE);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    EXPECT_EQ(r.pc.kernel.local_blocks(r.drv->data_segment()), 0u);
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);  // free again
}

TEST(WaveOut, InstanceMessagesNeedTheOpenInstance) {
    SoundRig r;
    r.load();
    FarPtr t = r.alloc(8);
    // This is two bytes into the place that the false handle 10h below would name. The value must
    // be the same after the four refused messages.
    uint32_t before = r.mem().read32({r.drv->data_segment(), 0x12});
    r.user = 0x10;  // not open: dwUser would point into the driver's own data
    for (uint16_t msg : {w::WODM_GETPOS, w::WODM_RESET, w::WODM_CLOSE, w::WODM_WRITE})
        EXPECT_EQ(r.wod(msg, t.to_dword(), 8), w::MMSYSERR_INVALHANDLE) << msg;
    EXPECT_EQ(r.mem().read32({r.drv->data_segment(), 0x12}), before);
    r.open(SoundRig::pcm(11025, 1, 8));
    uint32_t good = r.user;
    // An offset close to the real one is refused too; only the exact handle of the open instance
    // is accepted.
    r.user = good + 2;
    EXPECT_EQ(r.wod(w::WODM_GETPOS, t.to_dword(), 8), w::MMSYSERR_INVALHANDLE);
    r.user = good;
    EXPECT_EQ(r.wod(w::WODM_GETPOS, t.to_dword(), 8), 0u);
}

// No time passes between the write and the question, so the answer counts bytes copied, not heard.
// The smallest buffer among these formats has 5512 bytes and takes all 4000.
TEST(WaveOut, PositionCountsBytesCopiedAndConvertsToSamples) {
    struct Case {
        w::PcmWaveFormat f;
        // Base-2 logarithm of the frame size: 16-bit stereo has 4 bytes per frame, so 4000 >> 2 =
        // 1000 samples.
        unsigned shift;
    };
    for (const Case& c : {Case{SoundRig::pcm(22050, 2, 16), 2}, Case{SoundRig::pcm(22050, 1, 16), 1},
                          Case{SoundRig::pcm(22050, 2, 8), 1}, Case{SoundRig::pcm(22050, 1, 8), 0}}) {
        SoundRig r;
        r.load();
        r.open(c.f);
        r.write(r.header(pattern(4000, 24)));
        FarPtr t = r.alloc(8);
        r.mem().write(t, w::MmTime{w::TIME_BYTES, 0, {}});
        EXPECT_EQ(r.wod(w::WODM_GETPOS, t.to_dword(), 8), 0u);
        EXPECT_EQ(uint32_t(r.mem().read<w::MmTime>(t).value), 4000u);  // all of it is in the buffer already
        // Milliseconds aren't supported, so the driver answers in samples and changes wType to say
        // so. A caller has to look at wType again after the call.
        r.mem().write(t, w::MmTime{w::TIME_MS, 0, {}});
        r.wod(w::WODM_GETPOS, t.to_dword(), 8);
        EXPECT_EQ(uint16_t(r.mem().read<w::MmTime>(t).wType), w::TIME_SAMPLES);
        EXPECT_EQ(uint32_t(r.mem().read<w::MmTime>(t).value), 4000u >> c.shift);
        // The time structure needs 8 bytes, so a size of 7 must be refused.
        EXPECT_EQ(r.wod(w::WODM_GETPOS, t.to_dword(), 7), w::MMSYSERR_ERROR);
    }
}

TEST(WaveOut, VolumeGoesToTheMixerAndIsRebuiltWhenChangedElsewhere) {
    SoundRig r;
    r.load();
    EXPECT_EQ(r.wod(w::WODM_SETVOLUME, 0xC0008000), 0u);
    // The low word is the left channel and goes to register 32h, the high word is the right one
    // and goes to 33h. Only the high byte of each word counts.
    EXPECT_EQ(r.card->mixer(0x32), 0x80);
    EXPECT_EQ(r.card->mixer(0x33), 0xC0);
    FarPtr v = r.alloc(4);
    r.wod(w::WODM_GETVOLUME, v.to_dword());
    EXPECT_EQ(r.mem().read32(v), 0xC0008000u);
    r.wod(w::WODM_SETVOLUME, 0x12345678);
    r.wod(w::WODM_GETVOLUME, v.to_dword());
    EXPECT_EQ(r.mem().read32(v), 0x12345678u);  // the cache, while the registers still match
    r.card->set_mixer(0x32, 0xF8);
    r.card->set_mixer(0x33, 0x80);
    r.wod(w::WODM_GETVOLUME, v.to_dword());
    // Rebuilt from the registers: the five level bits are repeated to fill 16 bits. F8h is level
    // 31 and gives FFFFh on the left; 80h is level 16, 10000b, and gives 8421h on the right.
    EXPECT_EQ(r.mem().read32(v), 0x8421FFFFu);
}

// Only bits 3-7 of each word's high byte reach the register, and only bits 3-7 of a register count when it
// is read back: each of the low three bits matters in one of these cases.
TEST(WaveOut, VolumeUsesExactlyTheFiveLevelBits) {
    struct Case {
        uint32_t set;
        uint8_t left, right;    // the registers written
        uint8_t outside_left;   // then written by another program
        uint32_t get;           // what GETVOLUME returns then
    };
    // In the first case the left register changes from 08h to 8Fh, which counts as 88h: level 17,
    // 10001b, repeated to 8C63h. One register that differs causes both words to be rebuilt, so the
    // right word's 07FFh comes back as 0, as does the 0400h in the last case.
    const Case cases[] = {
        {0x07FF0FFF, 0x08, 0x00, 0x8F, 0x00008C63},
        {0xFFFFF7FF, 0xF0, 0xF8, 0xF7, 0xFFFFF7FF},  // F7h reads as F0h, what was set: the cache
        {0x0C000B00, 0x08, 0x08, 0x0F, 0x0C000B00},
        {0x0400FC00, 0xF8, 0x00, 0x04, 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.set);
        SoundRig r;
        r.load();
        EXPECT_EQ(r.wod(w::WODM_SETVOLUME, c.set), 0u);
        EXPECT_EQ(r.card->mixer(0x32), c.left);
        EXPECT_EQ(r.card->mixer(0x33), c.right);
        r.card->set_mixer(0x32, c.outside_left);
        FarPtr v = r.alloc(4);
        r.wod(w::WODM_GETVOLUME, v.to_dword());
        EXPECT_EQ(r.mem().read32(v), c.get);
    }
}

TEST(WaveOut, DisableSuspendsAPlayingStreamAndEnableResumesIt) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(12000, 25);
    r.write(r.header(a));
    r.run_ms(200);
    r.proc(w::DRV_DISABLE);
    EXPECT_FALSE(r.card->transfer_active());
    // STREAM_WAS_RUNNING records that a transfer was going on, and that is what makes the enable
    // start it again.
    EXPECT_EQ(r.drv->wave_out_flags(), sound::STREAM_OPEN | sound::STREAM_SUSPENDED | sound::STREAM_WAS_RUNNING);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    // Time that passes while the driver is disabled must not use up any of the stream.
    r.run_ms(500);
    r.proc(w::DRV_ENABLE);
    EXPECT_EQ(r.drv->wave_out_flags(), sound::STREAM_OPEN);
    EXPECT_TRUE(r.card->transfer_active());
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
}

TEST(WaveOut, AStreamPausedByTheApplicationStaysPausedAcrossDisableAndEnable) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    r.write(r.header(pattern(12000, 26)));
    r.run_ms(100);
    r.wod(w::WODM_PAUSE);
    r.proc(w::DRV_DISABLE);
    // Without STREAM_WAS_RUNNING the enable takes the hardware back, as the owner count shows, but
    // leaves the starting to WODM_RESTART.
    EXPECT_EQ(r.drv->wave_out_flags(), sound::STREAM_OPEN | sound::STREAM_SUSPENDED);
    r.proc(w::DRV_ENABLE);
    EXPECT_FALSE(r.card->transfer_active());
    EXPECT_EQ(r.drv->hardware().owner_count, 1);
    r.wod(w::WODM_RESTART);
    EXPECT_TRUE(r.card->transfer_active());
}

TEST(WaveOut, ACallbackMayCallBackIntoTheDriver) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(2000, 27), b = pattern(2000, 28);
    FarPtr hb = r.header(b);
    bool queued = false;
    r.pc.mmsystem.on_callback = [&](const w::MmSystem::Callback& c) {
        // The flag is set before the write and lets only the first returned block trigger it;
        // otherwise b's own return would queue b again without end.
        if (c.msg == w::WOM_DONE && !queued) {
            queued = true;
            EXPECT_EQ(r.write(hb), 0u);  // from inside the interrupt
        }
    };
    r.write(r.header(a));
    play_out(r);
    EXPECT_TRUE(queued);
    // b is heard after a, with the silence that was in the buffer when a came back in between.
    std::vector<uint8_t> p = r.card->played();
    ASSERT_TRUE(std::equal(a.begin(), a.end(), p.begin()));
    // The position of b depends on how much silence was buffered when the callback ran, so it is
    // searched for instead of assumed.
    auto it = std::search(p.begin(), p.end(), b.begin(), b.end());
    ASSERT_NE(it, p.end());
    EXPECT_TRUE(std::all_of(p.begin() + std::ptrdiff_t(a.size()), it, [](uint8_t v) { return v == 0x80; }));
    EXPECT_EQ(r.done_headers().size(), 2u);
}

} // namespace

namespace {

// The interrupt line is edge-triggered: while one source keeps it high, the other can't cause a
// second interrupt. The handler must serve both sources in one call, or no later half would be
// reported and playback would stall.
TEST(WaveOut, MidiInputThatCoincidesWithAHalfDoesNotStallPlayback) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(8000, 41);
    r.write(r.header(a));
    // Both sources become pending while interrupts are off, so the line rises once for the two of them.
    x86::Clock& clock = r.pc.machine.clock();
    // The time at which 1376 bytes have played, in clock ticks. Multiplying before dividing keeps
    // the fraction of a second. Interrupts are off from 1000 ticks before this moment until 1000
    // ticks after it.
    uint64_t first_half_end = 1376ull * x86::Clock::SECOND / 11025;
    clock.schedule_at(first_half_end - 1000, [&] {
        r.pc.machine.cli();
        r.card->midi_receive({0xF8});
    });
    clock.schedule_at(first_half_end + 1000, [&] { r.pc.machine.sti(); });
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
    EXPECT_EQ(r.done_headers().size(), 1u);
    EXPECT_FALSE(r.card->transfer_active());
}

} // namespace

namespace {

// Empty blocks never fill the buffer, so a copy that ends only when the buffer is full or the loop
// count is used up would go round 4294967295 times. The driver has to give up on the loop earlier,
// play the next block and still return the empty one.
TEST(WaveOut, ALoopOfEmptyBlocksIsPassedOverAfterABoundedNumberOfPasses) {
    SoundRig r;
    r.load();
    r.open(SoundRig::pcm(11025, 1, 8));
    auto a = pattern(900, 42);
    FarPtr empty = r.header({}, w::WHDR_PREPARED | w::WHDR_BEGINLOOP | w::WHDR_ENDLOOP, 0xFFFFFFFF);
    queue_all(r, {empty, r.header(a)});
    play_out(r);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
    EXPECT_EQ(r.done_headers().size(), 2u);
}

} // namespace
