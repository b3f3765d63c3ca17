// The host's CD-ROM service on its own: driven by raw port accesses and window copies, with hand-made images.
#include "host/cdrom/cd_host.h"
#include "tests/cdrom/disc_images.h"

#include <gtest/gtest.h>

using namespace hostcd;
using testdisc::TempDir;

namespace {

// Turns words into bytes, low byte first, so le({3, 0}) gives 3, 0, 0, 0. Commands and expected
// replies are written as words and sent or compared as bytes.
std::vector<uint8_t> le(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> out;
    for (uint16_t w : words) out.push_back(uint8_t(w)), out.push_back(uint8_t(w >> 8));
    return out;
}

// One transaction through the data ports, as the PC side does it; returns `reply` bytes.
std::vector<uint8_t> transact(x86::Machine& m, unsigned ch, const std::vector<uint8_t>& command, size_t reply,
                              uint16_t base = 0x300) {
    // Writes to the base port carry a step in the high digit and the channel in the low one: 00h
    // opens the command, 40h ends it, 10h starts the receive and 60h ends the transaction. Each
    // channel has its own data port, 304h for channel 0 and 306h for channel 1 at the default
    // base.
    auto& p = m.ports();
    p.out8(base, uint8_t(0x00 + ch));
    for (uint8_t b : command) p.out8(uint16_t(base + 4 + 2 * ch), b);
    p.out8(base, uint8_t(0x40 + ch));
    p.out8(base, uint8_t(0x10 + ch));
    std::vector<uint8_t> out;
    // The caller chooses how much to read, so a short `reply` leaves the rest of the host's answer
    // unread when 60h ends the transaction.
    for (size_t i = 0; i < reply; ++i) out.push_back(p.in8(uint16_t(base + 4 + 2 * ch)));
    p.out8(base, uint8_t(0x60 + ch));
    return out;
}

// The result code is the first word of a reply, so the transaction must have read at least two
// bytes.
uint16_t result_of(const std::vector<uint8_t>& reply) { return uint16_t(reply[0] | reply[1] << 8); }

// A cue sheet over one BIN: a MODE1/2352 data track of `data` sectors (user data stamped with the LBA), then
// an audio track of `audio` sectors.
std::filesystem::path raw_cue(const TempDir& dir, uint32_t data, uint32_t audio) {
    // `data` must be at least 2, since the audio track's INDEX 00 is placed two sectors before the
    // end of the data and the subtraction is unsigned.
    std::vector<uint8_t> bin;
    for (uint32_t s = 0; s < data; ++s) {
        std::vector<uint8_t> sector(2352, 0);
        // The 2048 user bytes of a raw sector start at offset 16; the rest stays zero. The stamp
        // wraps at 256, so sector 299 begins with 43.
        for (int i = 0; i < 2048; ++i) sector[16 + i] = uint8_t(s + i);
        bin.insert(bin.end(), sector.begin(), sector.end());
    }
    bin.insert(bin.end(), size_t(audio) * 2352, 0x7F);
    testdisc::write_file(dir.path() / "raw.bin", bin);
    char cue[256];
    // Cue times are minutes, seconds and frames, with 75 frames to a second and 4500 to a minute.
    // With 300 data sectors INDEX 01 is 00:04:00 and INDEX 00, at sector 298, is 00:03:73.
    std::snprintf(cue, sizeof cue,
                  "REM made by the test\nFILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                  "  TRACK 02 AUDIO\n    INDEX 00 %02u:%02u:%02u\n    INDEX 01 %02u:%02u:%02u\n",
                  (data - 2) / 4500, (data - 2) / 75 % 60, (data - 2) % 75, data / 4500, data / 75 % 60, data % 75);
    // The stream is a temporary that closes at the end of the statement, so the sheet is
    // completely written before its path is handed out.
    std::ofstream(dir.path() / "raw.cue") << cue;
    return dir.path() / "raw.cue";
}

} // namespace

TEST(HostDisc, CueSheetTracksAndSectors) {
    TempDir dir;
    Disc d = Disc::from_cue(raw_cue(dir, 300, 200));
    ASSERT_EQ(d.tracks().size(), 2u);
    EXPECT_EQ(d.tracks()[0].start, 0u);
    EXPECT_EQ(d.tracks()[1].start, 300u);  // INDEX 01, not the pre-gap
    EXPECT_EQ(d.tracks()[0].control, CONTROL_DATA);
    EXPECT_EQ(d.tracks()[1].control, CONTROL_AUDIO);
    EXPECT_EQ(d.size(), 500u);
    std::array<uint8_t, 2048> block{};
    ASSERT_EQ(d.read_block(299, block), Disc::Read::Ok);
    EXPECT_EQ(block[0], uint8_t(299));
    EXPECT_EQ(block[5], uint8_t(304));
    // The two failures are told apart at their first sectors: 300 exists but is audio, while 500
    // is one past the last sector, 499.
    EXPECT_EQ(d.read_block(300, block), Disc::Read::NotData);
    EXPECT_EQ(d.read_block(500, block), Disc::Read::OutOfRange);
    EXPECT_EQ(d.track_at(499)->number, 2);
    EXPECT_EQ(d.track_at(500), nullptr);
}

// Runs of blocks come from one read of the file where they are consecutive sectors of one data track, and
// block by block otherwise; either way the bytes are those of the single blocks and the first failure decides.
TEST(HostDisc, RunsOfBlocksReadAsSingleBlocksDo) {
    // The cooked image mixes sector sizes in one file: 100 data sectors of 2048 bytes, then 50
    // audio sectors of 2352. INDEX 01 00:01:25 is sector 75 + 25 = 100, which therefore lies at
    // byte 204800 of the file.
    TempDir dir;
    std::vector<uint8_t> bin;
    for (uint32_t s = 0; s < 100; ++s)
        for (int i = 0; i < 2048; ++i) bin.push_back(uint8_t(s * 3 + i));
    bin.insert(bin.end(), size_t(50) * 2352, 0x7F);
    testdisc::write_file(dir.path() / "cooked.bin", bin);
    std::ofstream(dir.path() / "cooked.cue") << "FILE \"cooked.bin\" BINARY\n  TRACK 01 MODE1/2048\n"
                                                "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:25\n";
    Disc cooked = Disc::from_cue(dir.path() / "cooked.cue");
    Disc raw = Disc::from_cue(raw_cue(dir, 40, 10));
    // Cuts the audio off again, so the ISO holds exactly the 100 data blocks and its first invalid
    // block is 100.
    bin.resize(size_t(100) * 2048);
    testdisc::write_file(dir.path() / "plain.iso", bin);
    Disc iso = Disc::from_iso(dir.path() / "plain.iso");
    struct Case {
        const char* what;
        const Disc& disc;
        uint32_t lba, count;
        Disc::Read result;
    };
    const Case cases[] = {
        {"inside a cooked data track", cooked, 90, 10, Disc::Read::Ok},
        {"from a cooked track into audio", cooked, 95, 10, Disc::Read::NotData},
        {"audio", cooked, 120, 2, Disc::Read::NotData},
        {"a whole image", iso, 0, 100, Disc::Read::Ok},
        {"past the end", iso, 98, 4, Disc::Read::OutOfRange},
        {"raw sectors", raw, 3, 30, Disc::Read::Ok},
        {"from raw sectors into audio", raw, 35, 10, Disc::Read::NotData},
        {"none", cooked, 10, 0, Disc::Read::Ok},
    };
    for (const Case& c : cases) {
        // Both buffers start with the same filler, and a block that one of the two ways failed to
        // write would show up as a difference.
        std::vector<uint8_t> run(size_t(c.count) * 2048, 0xEE), single(run.size(), 0xEE);
        EXPECT_EQ(c.disc.read_blocks(c.lba, c.count, run), c.result) << c.what;
        for (uint32_t i = 0; i < c.count; ++i) {
            auto block = std::span<uint8_t, 2048>(single.data() + size_t(i) * 2048, 2048);
            if (c.disc.read_block(c.lba + i, block) != Disc::Read::Ok) break;
        }
        // The blocks before the first failure are there in both.
        size_t good = 0;
        // Counts the leading blocks that lie in a data track. The null test must come first,
        // because track_at gives null past the end. From block 95 of the cooked disc this gives 5
        // (95 to 99), from block 98 of the ISO it gives 2.
        while (good < c.count && c.disc.track_at(c.lba + uint32_t(good)) &&
               c.disc.track_at(c.lba + uint32_t(good))->control == CONTROL_DATA)
            ++good;
        // After a failure only the blocks before it are compared; what the run leaves in the rest
        // of its buffer is left open.
        if (c.result == Disc::Read::Ok) EXPECT_EQ(run, single) << c.what;
        else EXPECT_TRUE(std::equal(run.begin(), run.begin() + long(good * 2048), single.begin())) << c.what;
    }
}

TEST(HostDisc, BadImagesAreRefusedWithAReason) {
    TempDir dir;
    // Four raw sectors, enough for the sheets whose only error is in the text. The last case puts
    // track 2 at 00:01:00, sector 75, well beyond them.
    testdisc::write_file(dir.path() / "a.bin", std::vector<uint8_t>(2352 * 4, 0));
    testdisc::write_file(dir.path() / "tiny.iso", std::vector<uint8_t>(100, 0));
    struct Case {
        const char* name;
        std::string cue;
    };
    const Case cases[] = {
        {"missing file", "FILE \"nothere.bin\" BINARY\n TRACK 01 MODE1/2352\n INDEX 01 00:00:00\n"},
        {"two files", "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\nFILE \"a.bin\" BINARY\n"},
        {"unknown mode", "FILE \"a.bin\" BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n"},
        {"bad time", "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:61:00\n"},
        {"track without index", "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n TRACK 02 AUDIO\n INDEX 01 00:00:01\n"},
        {"no track", "FILE \"a.bin\" BINARY\n"},
        {"wave file", "FILE \"a.bin\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"},
        {"start beyond the file", "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                                  " TRACK 02 AUDIO\n INDEX 01 00:01:00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the stream truncates the file, so nothing of the previous case's sheet remains.
        std::ofstream(dir.path() / "t.cue") << c.cue;
        EXPECT_THROW(Disc::from_cue(dir.path() / "t.cue"), DiscError);
    }
    // 100 bytes are less than a single 2048-byte block.
    EXPECT_THROW(Disc::from_iso(dir.path() / "tiny.iso"), DiscError);
    EXPECT_THROW(Disc::from_iso(dir.path() / "none.iso"), DiscError);
}

TEST(HostService, ProbeAndServiceThroughTheDataPorts) {
    x86::Machine m;
    HostOptions o;
    // With the windows off, all transactions here go through the data ports.
    o.windows = false;
    o.drives = 2;
    CdHost host(m, o);
    // Four zero bytes on channel 0 are the probe, which is answered with 16 bytes that do not
    // begin with a result word.
    EXPECT_EQ(transact(m, 0, {0, 0, 0, 0}, 16),
              (std::vector<uint8_t>{'T', 'O', 'R', 0xEE, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Service 3, operation 0 reports the number of drives. The reply has a four-byte header, with
    // the result in its first word, and then the count of 2.
    EXPECT_EQ(transact(m, 1, le({3, 0}), 6), le({0, 0, 2}));
    // No disc: NOT READY. An unknown operation or service: ILLEGAL REQUEST.
    EXPECT_EQ(result_of(transact(m, 1, le({3, 5, 0}), 8)), RESULT_NOT_READY);
    EXPECT_EQ(result_of(transact(m, 1, le({3, 2, 0}), 4)), RESULT_ILLEGAL);
    EXPECT_EQ(result_of(transact(m, 1, le({4, 5, 0}), 4)), RESULT_ILLEGAL);
    EXPECT_EQ(result_of(transact(m, 1, le({3, 5, 2}), 4)), RESULT_ILLEGAL);  // drive 2 of 2
    EXPECT_EQ(result_of(transact(m, 1, le({3, 1}), 4)), RESULT_ILLEGAL);     // command cut short
    // Refused transactions count as well: the probe, the drive count and the five failures make
    // seven.
    EXPECT_EQ(host.transactions(), 7u);
}

// Only the receiving channel's data port gives reply bytes, and only until the transaction ends or a new one
// starts; a receive cut short leaves nothing behind for the next transaction.
TEST(HostService, DataPortsGiveReplyBytesOnlyWhileTheirReceiveRuns) {
    x86::Machine m;
    HostOptions o;
    o.windows = false;
    CdHost host(m, o);
    auto& p = m.ports();
    // Sends a command and ends it but, unlike transact, does not start the receive, so each test
    // step can look at the ports in between.
    auto start = [&](unsigned ch, const std::vector<uint8_t>& command) {
        p.out8(0x300, uint8_t(0x00 + ch));
        for (uint8_t b : command) p.out8(uint16_t(0x304 + 2 * ch), b);
        p.out8(0x300, uint8_t(0x40 + ch));
    };
    start(0, {0, 0, 0, 0});
    EXPECT_EQ(p.in8(0x304), 0) << "before the receive";
    p.out8(0x300, 0x10);
    EXPECT_EQ(p.in8(0x306), 0) << "the other channel's port";
    EXPECT_EQ(p.in8(0x304), 'T');
    EXPECT_EQ(p.in8(0x304), 'O');
    start(1, le({3, 0}));  // a new transaction before the probe reply was read to its end
    EXPECT_EQ(p.in8(0x304), 0) << "the abandoned reply";
    EXPECT_EQ(p.in8(0x306), 0) << "before the new receive";
    p.out8(0x300, 0x11);
    // Reads just the four header bytes of the six-byte reply, so the drive count is still pending
    // when the transaction ends.
    for (int i = 0; i < 4; ++i) p.in8(0x306);
    p.out8(0x300, 0x61);  // ends before the drive count was read
    EXPECT_EQ(p.in8(0x306), 0) << "after the end";
    start(1, le({3, 0}));
    p.out8(0x300, 0x11);
    std::vector<uint8_t> reply;
    // Reads two bytes beyond the reply. A drive count left over from the cut-short receive would
    // appear at the front here.
    for (int i = 0; i < 8; ++i) reply.push_back(p.in8(0x306));
    EXPECT_EQ(reply, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0})) << "6 bytes, then 0s";
}

TEST(HostService, WindowTransactionsAndStrayBytes) {
    TempDir dir;
    x86::Machine m;
    CdHost host(m);
    host.insert(Disc::from_cue(raw_cue(dir, 20, 10)));
    auto& mem = m.memory();
    uint32_t w1 = host.options().window1;
    // The words after service and operation are drive 0, the block count, and the LBA with its low
    // word first.
    auto command = le({3, 1, 0, 2, 5, 0, 1});  // read 2 blocks from LBA 5
    // In window mode the digits 2 and 3 take the place of 0 and 1: 21h opens the command and 31h
    // the reply. The command is copied straight to memory, and no data port is used.
    m.ports().out8(0x300, 0x21);
    m.ports().out8(0x300, 0xEE);  // another user of the port: ignored
    std::copy(command.begin(), command.end(), mem.phys(w1, uint32_t(command.size())).begin());
    m.ports().out8(0x300, 0x41);
    m.ports().out8(0x300, 0x31);
    m.ports().out8(0x300, 0x61);
    // The reply overwrites the command at the start of the window: four header bytes, then the
    // blocks at offsets 4 and 2052. The disc stamps each block with its LBA, hence 5 and 6.
    EXPECT_EQ(mem.read16_phys(w1), RESULT_OK);
    EXPECT_EQ(mem.read8_phys(w1 + 4), 5);          // block 5, byte 0
    EXPECT_EQ(mem.read8_phys(w1 + 4 + 2048), 6);   // block 6, byte 0
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.calls()[0].lba, 5u);
    EXPECT_EQ(host.calls()[0].count, 2u);
    // Eight blocks do not fit behind the reply.
    auto eight = le({3, 1, 0, 8, 0, 0, 1});
    // Eight blocks take 16384 bytes, and the four-byte header comes on top. The refusal can be
    // read right after 41h, without opening the reply.
    m.ports().out8(0x300, 0x21);
    std::copy(eight.begin(), eight.end(), mem.phys(w1, uint32_t(eight.size())).begin());
    m.ports().out8(0x300, 0x41);
    EXPECT_EQ(mem.read16_phys(w1), RESULT_ILLEGAL);
}

TEST(HostService, ReadyComesAfterTheConfiguredPolls) {
    x86::Machine m;
    HostOptions o;
    o.busy_polls = 3;
    CdHost host(m, o);
    // Counts the status reads that do not yet show ready. The limit of 100 ends the loop when the
    // host never becomes ready.
    auto polls_until_ready = [&] {
        unsigned n = 0;
        while (!(m.ports().in8(0x300) & STATUS_READY) && n < 100) ++n;
        return n;
    };
    // Before the first command the host is ready at once.
    EXPECT_EQ(polls_until_ready(), 0u);
    m.ports().out8(0x300, 0x00);
    for (int i = 0; i < 4; ++i) m.ports().out8(0x304, 0);
    m.ports().out8(0x300, 0x40);
    EXPECT_EQ(polls_until_ready(), 3u);
    m.ports().out8(0x300, 0x10);
    m.ports().out8(0x300, 0x60);
    // Two steps were written without polling in between, yet the wait is three polls, not six: the
    // count starts afresh instead of adding up.
    EXPECT_EQ(polls_until_ready(), 3u);
    host.set_never_ready(true);
    EXPECT_EQ(polls_until_ready(), 100u);
    // A host that is never ready still reports that it is present; the zero status below overrides
    // that too.
    EXPECT_EQ(m.ports().in8(0x300), STATUS_PRESENT);
    host.set_status_zero(true);
    EXPECT_EQ(m.ports().in8(0x300), 0);
}

TEST(HostService, InjectedFaultsSkipCountAndHaveNoEffect) {
    TempDir dir;
    x86::Machine m;
    CdHost host(m);
    host.insert(Disc::from_cue(raw_cue(dir, 20, 10)));
    host.inject({OP_STATUS, 6, 1, 1, 2});  // the 2nd and 3rd calls fail
    std::vector<uint16_t> results;
    for (int i = 0; i < 4; ++i) results.push_back(result_of(transact(m, 1, le({3, 5, 0}), 8)));
    EXPECT_EQ(results, (std::vector<uint16_t>{0, 6, 6, 0}));
    // With the remaining fields left at their defaults, the fault hits the first matching call.
    host.inject({OP_MEDIUM, 2});
    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, MEDIUM_PREVENT}), 4)), 2);
    EXPECT_FALSE(host.locked());  // the refused operation did nothing
}

TEST(HostService, PlayLockEjectAndLoad) {
    TempDir dir;
    x86::Machine m;
    CdHost host(m);
    host.insert(Disc::from_cue(raw_cue(dir, 20, 300)));
    // LBA and count each go out as two words, low word first.
    auto play = [&](uint32_t lba, uint32_t count) {
        return result_of(transact(m, 1, le({3, 3, 0, 0, uint16_t(lba), uint16_t(lba >> 16), uint16_t(count),
                                            uint16_t(count >> 16)}),
                                  4));
    };
    EXPECT_EQ(play(0, 10), RESULT_ILLEGAL);    // a data track does not play
    // The audio track covers sectors 20 to 319, so 300 is the longest play from its start and 301
    // reaches one sector too far.
    EXPECT_EQ(play(20, 301), RESULT_ILLEGAL);  // beyond the disc
    EXPECT_EQ(play(20, 300), RESULT_OK);
    m.clock().advance_ms(1000);
    // Playback follows the virtual clock at 75 sectors a second, so after 1000 ms it stands at 20
    // + 75 = 95.
    EXPECT_EQ(host.position().lba, 95u);
    // Four header bytes and ten bytes of position data; the comparison skips the header.
    auto sub = transact(m, 1, le({3, 7, 0}), 14);
    // ADR 1, audio; track 2 index 1; 75 frames into the track = 00:01:00; absolute 95 + 150 = 00:03:20.
    EXPECT_EQ(std::vector<uint8_t>(sub.begin() + 4, sub.end()),
              (std::vector<uint8_t>{0x10, 2, 1, 0, 1, 0, 0, 3, 20, 0}));

    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, MEDIUM_PREVENT}), 4)), RESULT_OK);
    // A locked disc refuses to eject and goes on playing. Once the lock is lifted the same request
    // succeeds and stops playback.
    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, MEDIUM_EJECT}), 4)), RESULT_ILLEGAL);
    EXPECT_TRUE(host.playing());
    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, MEDIUM_ALLOW}), 4)), RESULT_OK);
    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, MEDIUM_EJECT}), 4)), RESULT_OK);
    EXPECT_FALSE(host.playing());
    EXPECT_EQ(result_of(transact(m, 1, le({3, 5, 0}), 8)), RESULT_NOT_READY);
    // Loading brings back the ejected disc without another insert, as the size below shows.
    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, MEDIUM_LOAD}), 4)), RESULT_OK);
    auto status = transact(m, 1, le({3, 5, 0}), 8);
    // 320 is 0140h, stored low byte first after the header.
    EXPECT_EQ(status, (std::vector<uint8_t>{0, 0, 0, 0, 0x40, 0x01, 0, 0}));  // 320 blocks
    EXPECT_EQ(result_of(transact(m, 1, le({3, 8, 0, 9}), 4)), RESULT_ILLEGAL);
}
