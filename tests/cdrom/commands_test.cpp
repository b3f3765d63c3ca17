// The SCSI commands, end to end through the port driver stand-in and the host, on images made by a real ISO
// tool.
#include "tests/cdrom/disc_images.h"
#include "tests/cdrom/rig.h"

#include <algorithm>

using namespace testrig;
using namespace scsiport;

namespace {

// MSF form of an LBA, computed here independently of the miniport.
std::vector<uint8_t> msf(uint32_t lba) {
    // LBA 0 lies 150 frames, or two seconds, into the disc, so 0 gives 00:02:00 and 600 gives 750
    // frames, or 00:10:00. The leading 0 is the reserved byte of a SCSI address field, which makes
    // the result as long as that of be32.
    uint32_t f = lba + 150;
    return {0, uint8_t(f / 4500), uint8_t(f / 75 % 60), uint8_t(f % 75)};
}
std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The caller must make sure that r.data holds at least n bytes; there is no check here. r.data can
// be longer than the answer, with fill bytes behind it.
std::vector<uint8_t> head(const SrbResult& r, size_t n) { return {r.data.begin(), r.data.begin() + long(n)}; }

// Neither size is a multiple of 2048, so the last block of each file is partly filled: 20000 bytes
// take 10 blocks and 70001 take 35. The fixed seeds make the bytes the same on each run.
const std::vector<uint8_t> SMALL_FILE = testdisc::pattern(20000, 1);
const std::vector<uint8_t> LARGE_FILE = testdisc::pattern(70001, 2);

// A rig serving an ISO image (with two files) or the mixed cue sheet built over it: data track, then two
// audio tracks of 300 and 150 sectors.
struct DiscRig : Rig {
    // The disc goes in before the miniport is loaded, and the recorded host calls are dropped
    // afterwards, so a test counts its own calls from zero.
    explicit DiscRig(bool mixed = false, RigOptions o = {}) : Rig(o) {
        iso = testdisc::make_iso(dir, {{"SMALL.DAT", SMALL_FILE}, {"LARGE.DAT", LARGE_FILE}});
        if (mixed) host.insert(hostcd::Disc::from_cue(testdisc::make_mixed_cue(dir, iso.iso, {300, 150})));
        else host.insert(hostcd::Disc::from_iso(iso.iso));
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function
        // and cannot be used in a constructor. After a failed load the test body still runs.
        EXPECT_EQ(load(), STATUS_SUCCESS);
        host.clear_calls();
    }
    // The data track fills blocks 0 to volume_blocks - 1, so the first audio track starts right
    // behind it. The cue sheet gets that position from the file size instead;
    // ReadCapacityMatchesTheImage checks that both agree.
    uint32_t track2() const { return iso.volume_blocks; }
    testdisc::TempDir dir;
    testdisc::IsoImage iso;
};

} // namespace

TEST(CdAddress, ConversionsBetweenMsfAndLba) {
    EXPECT_EQ(cdrom::CdMsfToFrames(1, 2, 3), 4500u + 150 + 3);
    EXPECT_EQ(cdrom::CdMsfToLba(0, 2, 0), 0u);
    // 10 frames less the offset of 150 are -140, which is kept as a wrapped 32-bit value.
    EXPECT_EQ(cdrom::CdMsfToLba(0, 0, 10), 0xFFFFFF74u);  // before the 2-second offset
    struct Case {
        uint32_t lba;
        std::array<uint8_t, 4> msf;
    };
    // 600 + 150 = 750 frames, which is 10 seconds. 449849 + 150 = 449999 frames, which is
    // 99:59:74, the last address that two-digit minutes can express.
    for (const Case& c : {Case{0, {0, 0, 2, 0}}, Case{600, {0, 0, 10, 0}}, Case{0xFFFFFF74, {0, 0, 0, 10}},
                          Case{449849, {0, 99, 59, 74}}}) {
        EXPECT_EQ(cdrom::CdLbaToMsf(c.lba), c.msf);
        EXPECT_EQ(cdrom::CdMsfToLba(c.msf[1], c.msf[2], c.msf[3]), c.lba);  // and back
        std::array<uint8_t, 4> out{};
        cdrom::CdStoreAddress(out, c.lba, false);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), be32(c.lba));
    }
}

TEST(CdCommands, InquiryIdentifiesAHostedCdrom) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    // 0x1F is the additional length: 31 bytes follow the fifth byte, 36 in all. The text adds 28
    // bytes to these 8: 8 for the vendor, 16 for the product and 4 for the revision, so its spaces
    // count.
    std::vector<uint8_t> want = {0x05, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
    for (char ch : std::string("TARVOL  HOSTED CDROM    0.01")) want.push_back(uint8_t(ch));
    SrbResult r = rig.cls.inquiry();
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data_transfer_length, 36u);
    EXPECT_EQ(r.data, want);
    // A shorter allocation length gets that much.
    SrbResult shorter = rig.cls.execute({0x12, 0, 0, 0, 8, 0}, 36);
    // The buffer has 36 bytes but byte 4 of the command asks for 8, so the command's own length is
    // the limit and byte 8 keeps its fill.
    EXPECT_EQ(shorter.data_transfer_length, 8u);
    EXPECT_EQ(head(shorter, 8), std::vector<uint8_t>(want.begin(), want.begin() + 8));
    EXPECT_EQ(shorter.data[8], CdromClass::FILL_BYTE);
    EXPECT_TRUE(rig.host.calls().empty());
}

TEST(CdCommands, ReadCapacityMatchesTheImage) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    // volume_blocks stays 0 when the tool's report has no matching line. The check keeps
    // volume_blocks - 1 below from wrapping to FFFFFFFF.
    ASSERT_GT(rig.iso.volume_blocks, 0u);
    ASSERT_EQ(std::filesystem::file_size(rig.iso.iso) / 2048, rig.iso.volume_blocks);
    SrbResult r = rig.cls.read_capacity();
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data_transfer_length, 8u);
    // The answer names the last block, not the number of blocks, followed by the block size: 0x800
    // is 2048.
    EXPECT_EQ(r.data, cat({be32(rig.iso.volume_blocks - 1), {0x00, 0x00, 0x08, 0x00}}));

    // A 4-byte buffer gets 4 bytes and nothing behind it.
    SrbResult small = rig.cls.execute({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4);
    EXPECT_EQ(small.data_transfer_length, 4u);
    EXPECT_EQ(small.data, be32(rig.iso.volume_blocks - 1));
    EXPECT_TRUE(small.guard_intact);
}

TEST(CdCommands, FilesReadThroughReadTenEqualTheFilesPutIntoTheImage) {
    TESTDISC_REQUIRE_ISO_TOOL();
    for (bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows" : "ports");
        RigOptions o;
        o.host.windows = windows;
        DiscRig rig(false, o);
        for (const auto& [name, file] : {std::pair{"SMALL.DAT", SMALL_FILE}, std::pair{"LARGE.DAT", LARGE_FILE}}) {
            // operator[] on the map would add a missing name with block 0, and the test would then
            // read the wrong blocks, so the name is checked first.
            ASSERT_TRUE(rig.iso.extent.contains(name)) << name;
            // Rounds up to whole blocks: (20000 + 2047) / 2048 = 10 and (70001 + 2047) / 2048 =
            // 35.
            uint32_t blocks = uint32_t((file.size() + 2047) / 2048);
            std::vector<uint8_t> got = rig.cls.read_blocks(rig.iso.extent[name], blocks);
            ASSERT_EQ(got.size(), size_t(blocks) * 2048) << name;
            got.resize(file.size());
            EXPECT_EQ(got, file) << name;
        }
    }
}

// Seven blocks are 14336 bytes and, with the 4-byte result in front, fit the 0x4000 bytes of a
// host window; eight would need 16388. Requests for more blocks are expected as several host
// reads.
TEST(CdCommands, ReadTenDeliversEveryBlockInHostReadsOfAtMostSeven) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    std::vector<uint8_t> image = testdisc::read_file(rig.iso.iso);
    auto blocks_of = [&](uint32_t lba, uint32_t n) {
        return std::vector<uint8_t>(image.begin() + long(lba) * 2048, image.begin() + long(lba + n) * 2048);
    };
    struct Case {
        const char* name;
        uint32_t lba;
        uint16_t count;
        uint32_t dtl;
        std::vector<uint32_t> host_counts;
    };
    // The buffer of 0x3FF0 bytes is larger than the two blocks asked for and no multiple of 2048:
    // the block count of the command decides, not the buffer size.
    for (const Case& c : {Case{"4 blocks", 16, 4, 8192, {4}}, Case{"8 blocks", 20, 8, 16384, {7, 1}},
                          Case{"large buffer, 2 blocks", 3, 2, 0x3FF0, {2}}, Case{"7 blocks", 0, 7, 14336, {7}}}) {
        SCOPED_TRACE(c.name);
        rig.host.clear_calls();
        SrbResult r = rig.cls.read10(c.lba, c.count, c.dtl);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data_transfer_length, c.count * 2048u);
        EXPECT_EQ(head(r, c.count * 2048u), blocks_of(c.lba, c.count));
        EXPECT_TRUE(r.guard_intact);
        ASSERT_EQ(rig.host.calls().size(), c.host_counts.size());
        uint32_t lba = c.lba;
        for (size_t i = 0; i < c.host_counts.size(); ++i) {
            const hostcd::ServiceCall& call = rig.host.calls()[i];
            // The host command holds little-endian values, unlike the SCSI command: the block
            // count is at byte 6 and the LBA at bytes 8 to 11. The second read of the 8-block case
            // has count 1 and LBA 27, or 1B 00 00 00.
            EXPECT_EQ(call.command, cat({{3, 0, 1, 0, 0, 0, uint8_t(c.host_counts[i]), 0},
                                         {uint8_t(lba), uint8_t(lba >> 8), uint8_t(lba >> 16), uint8_t(lba >> 24)},
                                         {1, 0}}));
            lba += c.host_counts[i];
        }
    }
}

TEST(CdCommands, ReadTenRefusesABufferTooSmallAndReportsHostFailures) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    // Two blocks need 4096 bytes, but the buffer has 2048. The request is refused as a whole
    // before the host is asked, not cut down to one block.
    SrbResult r = rig.cls.read10(0, 2, 2048);
    EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(r.data_transfer_length, 0u);
    EXPECT_TRUE(r.guard_intact);
    EXPECT_TRUE(rig.host.calls().empty());
    EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(5), uint8_t(0x24)));

    // Beyond the end of the disc the host answers ILLEGAL REQUEST.
    ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
    SrbResult beyond = rig.cls.read10(rig.iso.volume_blocks, 1, 2048);
    EXPECT_EQ(beyond.scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(rig.sense().first, 5);

    // A failure in the second host read of a request fails the request.
    rig.host.clear_calls();
    // Ten blocks become host reads of 7 and 3. The first succeeds and the second gets the injected
    // failure, so the 7 blocks already read do not count as transferred.
    rig.host.inject({hostcd::OP_READ, 6, 1, 1, 1});
    SrbResult second = rig.cls.read10(0, 10, 20480);
    EXPECT_EQ(second.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(second.data_transfer_length, 0u);
    EXPECT_EQ(rig.host.calls().size(), 2u);
    EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(2), uint8_t(0x11)));
}

TEST(CdCommands, ReadTocOfADataTrackAndTwoAudioTracks) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig(true);
    uint32_t t2 = rig.track2(), t3 = t2 + 300, lead_out = t2 + 450;
    // Lets the miniport learn the disc size, which the lead-out entry needs. The next test covers
    // the case without this step.
    ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
    for (bool as_msf : {false, true}) {
        SCOPED_TRACE(as_msf ? "MSF" : "LBA");
        auto addr = [&](uint32_t lba) { return as_msf ? msf(lba) : be32(lba); };
        SrbResult r = rig.cls.read_toc(as_msf, 0);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data_transfer_length, 36u);
        // The length 0x22 (34) leaves out its own two bytes: 2 for the track numbers and 4
        // descriptors of 8. Control byte 14h marks the data track and 10h the audio tracks, and
        // track AAh is the lead-out.
        EXPECT_EQ(head(r, 36), cat({{0x00, 0x22, 0x01, 0x03},
                                    {0x00, 0x14, 0x01, 0x00}, addr(0),
                                    {0x00, 0x10, 0x02, 0x00}, addr(t2),
                                    {0x00, 0x10, 0x03, 0x00}, addr(t3),
                                    {0x00, 0x10, 0xAA, 0x00}, addr(lead_out)}));
        EXPECT_EQ(r.data[36], CdromClass::FILL_BYTE);
    }
    // From the last track: one descriptor and the lead-out.
    SrbResult last = rig.cls.read_toc(false, 3);
    // 4 header bytes and 2 descriptors of 8 make 20. The header still names tracks 1 to 3 of the
    // whole disc, not the tracks listed.
    EXPECT_EQ(last.data_transfer_length, 20u);
    EXPECT_EQ(head(last, 20), cat({{0x00, 0x12, 0x01, 0x03}, {0x00, 0x10, 0x03, 0x00}, be32(t3),
                                   {0x00, 0x10, 0xAA, 0x00}, be32(lead_out)}));
    // A short allocation length bounds what is written.
    SrbResult shorter = rig.cls.read_toc(false, 0, 12);
    EXPECT_EQ(shorter.data_transfer_length, 12u);
    EXPECT_TRUE(shorter.guard_intact);
    // A starting track beyond the last one.
    SrbResult beyond = rig.cls.read_toc(false, 5);
    EXPECT_EQ(beyond.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(beyond.data_transfer_length, 804u);  // left as requested
    EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(5), uint8_t(0x24)));
}

TEST(CdCommands, ReadTocAsksForTheDiscSizeWhenItIsStillUnknown) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig(true);
    SrbResult r = rig.cls.read_toc(true, 0);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // The lead-out is the fourth descriptor: the header and 3 descriptors end at byte 28, and the
    // address starts 4 bytes further, at 32.
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 32, r.data.begin() + 36), msf(rig.track2() + 450));
    std::vector<uint16_t> ops;
    for (const auto& c : rig.host.calls()) ops.push_back(c.op);
    // One status call for the size, then the track range and one entry for each of the three
    // tracks. The lead-out takes no call of its own, as its address comes from the size.
    EXPECT_EQ(ops, (std::vector<uint16_t>{5, 6, 6, 6, 6}));
    // Known now: no second status call.
    rig.host.clear_calls();
    rig.cls.read_toc(true, 0);
    EXPECT_EQ(rig.host.calls().front().op, hostcd::OP_TOC_ENTRY);
}

TEST(CdCommands, ReadTocStopsAtTheFirstFailingReplyOrImpossibleTrackNumbers) {
    TESTDISC_REQUIRE_ISO_TOOL();
    {
        DiscRig rig(true);
        ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        rig.host.clear_calls();
        rig.host.inject({hostcd::OP_TOC_ENTRY, 6, 0, 2, 1});  // the entry of track 2 fails
        SrbResult r = rig.cls.read_toc(false, 0);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
        EXPECT_EQ(r.data_transfer_length, 0u);
        // The first header byte is still fill, although the range and the entry of track 1 were
        // answered.
        EXPECT_EQ(r.data[0], CdromClass::FILL_BYTE);
        EXPECT_EQ(rig.host.calls().size(), 3u);  // none for track 3
        EXPECT_EQ(rig.sense().first, 3);
    }
    using Range = std::pair<uint8_t, uint8_t>;
    // The pairs stand for a first track after the last, a track 0, and last tracks above 99.
    // Tracks 1 to 255 with the lead-out would take 4 + 256 * 8 = 2052 bytes.
    for (Range range : {Range{3, 1}, Range{0, 2}, Range{1, 100}, Range{1, 255}}) {
        RigOptions o;
        o.host.track_range = range;
        DiscRig rig(true, o);
        ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        rig.host.clear_calls();
        SrbResult r = rig.cls.read_toc(false, 0);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
        EXPECT_EQ(r.data[0], CdromClass::FILL_BYTE);
        EXPECT_TRUE(r.guard_intact);
        // The range query is the one call made; the numbers are rejected before a track entry is
        // asked for.
        EXPECT_EQ(rig.host.calls().size(), 1u);
        EXPECT_EQ(rig.sense().first, cdrom::SENSE_HARDWARE_ERROR);
    }
}

TEST(CdCommands, ModeSenseAnswersPageOneAndHeaderOnlyPages) {
    TESTDISC_REQUIRE_ISO_TOOL();
    struct Case {
        const char* name;
        uint8_t page;
        uint32_t dtl;
        uint8_t status;
        uint32_t length;
        std::vector<uint8_t> data;  // success: the answer; failure: sense key and ASC
    };
    const std::vector<uint8_t> header = {0x03, 0x01, 0x00, 0x00};
    // The first byte counts the bytes after itself: 0x03 for the 4-byte header, 0x0B for the 12
    // bytes with page 01h. Bits 6 and 7 of the page byte select the kind of values, so 0x40 is
    // page 0 with changeable values.
    const Case cases[] = {
        {"page 0Dh", 0x0D, 255, SRB_STATUS_SUCCESS, 4, header},
        {"page 3Fh", 0x3F, 255, SRB_STATUS_SUCCESS, 4, header},
        {"page 0", 0x00, 255, SRB_STATUS_SUCCESS, 4, header},
        {"page 01h", 0x01, 255, SRB_STATUS_SUCCESS, 12, {0x0B, 0x01, 0x00, 0x00, 0x01, 0x06, 0x20, 0x02, 0, 0, 0, 0}},
        {"page 01h, 11-byte buffer", 0x01, 11, SRB_STATUS_ERROR, 4, {5, 0x24}},
        {"page 2Ah", 0x2A, 255, SRB_STATUS_ERROR, 0, {5, 0x24}},
        {"page 0, changeable values", 0x40, 255, SRB_STATUS_ERROR, 0, {5, 0x24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that sense data left by one failure cannot satisfy the check
        // of the next.
        DiscRig rig;
        SrbResult r = rig.cls.mode_sense(c.page, c.dtl);
        EXPECT_EQ(r.srb_status, c.status);
        EXPECT_EQ(r.data_transfer_length, c.length);
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(head(r, c.length), c.data);
            EXPECT_EQ(r.data[c.length], CdromClass::FILL_BYTE);
        } else {
            EXPECT_EQ(r.data[0], CdromClass::FILL_BYTE);
            EXPECT_EQ(rig.sense(), std::make_pair(c.data[0], c.data[1]));
        }
        EXPECT_TRUE(rig.host.calls().empty());
    }
}

TEST(CdCommands, RequestSenseGivesAsMuchAsTheBufferHolds) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    rig.cls.mode_sense(0x2A);
    SrbResult r = rig.cls.request_sense(8);
    EXPECT_EQ(r.data_transfer_length, 8u);
    // The last byte, 10, is the additional length and still describes the full 18 bytes (8 + 10),
    // not the 8 delivered. The ASC at byte 12 does not fit.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xF0, 0, 5, 0, 0, 0, 0, 10}));
    EXPECT_TRUE(r.guard_intact);
}

TEST(CdCommands, UnsupportedCommandsAreRejected) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    for (uint8_t op : {0x2B, 0x4B, 0x15, 0xBE}) {
        SrbResult r = rig.cls.execute({op, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 100);
        EXPECT_EQ(r.srb_status, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.data_transfer_length, 100u);  // left as it was
        // The ASC is 0 here, unlike the 24h of a supported command with a bad field.
        EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(5), uint8_t(0)));
    }
    EXPECT_TRUE(rig.host.calls().empty());
}

TEST(CdCommands, EjectLoadAndLock) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig;
    // Gives 0 when nothing was recorded, since back() on an empty list is undefined.
    auto last_action = [&] { return rig.host.calls().empty() ? 0 : rig.host.calls().back().action; };
    ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);

    EXPECT_EQ(rig.cls.prevent_removal(true).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(last_action(), hostcd::MEDIUM_PREVENT);
    EXPECT_TRUE(rig.host.locked());
    rig.host.clear_calls();
    // Eject while removal is prevented: success, but the host is not asked.
    EXPECT_EQ(rig.cls.start_stop(true, false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(rig.host.calls().empty());
    EXPECT_FALSE(rig.host.tray_open());

    EXPECT_EQ(rig.cls.prevent_removal(false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(last_action(), hostcd::MEDIUM_ALLOW);
    // The same eject as before now reaches the host, because removal is allowed again.
    EXPECT_EQ(rig.cls.start_stop(true, false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(last_action(), hostcd::MEDIUM_EJECT);
    EXPECT_TRUE(rig.host.tray_open());
    EXPECT_EQ(rig.cls.test_unit_ready().scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(rig.sense().first, cdrom::SENSE_NOT_READY);

    // With the first flag set, the second chooses the direction: false ejects and true loads.
    EXPECT_EQ(rig.cls.start_stop(true, true).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(last_action(), hostcd::MEDIUM_LOAD);
    EXPECT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);

    // Start and stop alone do nothing.
    rig.host.clear_calls();
    EXPECT_EQ(rig.cls.start_stop(false, false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rig.cls.start_stop(false, true).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(rig.host.calls().empty());

    // A refused PREVENT leaves removal allowed: the next eject goes to the host.
    rig.host.inject({hostcd::OP_MEDIUM, 2, 0, 0, 1});
    EXPECT_EQ(rig.cls.prevent_removal(true).scsi_status, SCSISTAT_CHECK_CONDITION);
    // Were the lock noted before the host agreed to it, this eject would stop at the miniport.
    EXPECT_EQ(rig.cls.start_stop(true, false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(last_action(), hostcd::MEDIUM_EJECT);
}

TEST(CdCommands, PlayMovesTheSubChannelPositionWithTheClock) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig(true);
    uint32_t t2 = rig.track2();
    ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);

    // Length 0 is a success without the host.
    rig.host.clear_calls();
    EXPECT_EQ(rig.cls.play_audio10(t2, 0).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(rig.host.calls().empty());

    EXPECT_EQ(rig.cls.play_audio10(t2, 300).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(rig.host.calls().size(), 1u);
    // Start and length are little-endian: 300 is 0x012C, written 2C 01 00 00. The two zero bytes
    // after the low half of t2 hold as long as the image has fewer than 65536 blocks.
    EXPECT_EQ(rig.host.calls()[0].command,
              cat({{3, 0, 3, 0, 0, 0, 0, 0}, {uint8_t(t2), uint8_t(t2 >> 8), 0, 0}, {0x2C, 0x01, 0, 0}}));
    EXPECT_TRUE(rig.host.playing());

    rig.m.clock().advance_ms(2000);  // 150 frames into track 2
    SrbResult lba_form = rig.cls.read_subchannel(false, true, 1);
    EXPECT_EQ(lba_form.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(lba_form.data_transfer_length, 16u);
    EXPECT_EQ(head(lba_form, 16), cat({{0x00, 0x15, 0x00, 0x0C, 0x01, 0x10, 0x02, 0x01}, be32(t2 + 150), be32(150)}));
    SrbResult msf_form = rig.cls.read_subchannel(true, true, 1);
    // The relative address is a plain duration: 150 frames are 00:02:00, without the 2 seconds
    // that msf adds to the absolute address. msf(150) would give 00:04:00.
    EXPECT_EQ(head(msf_form, 16), cat({{0x00, 0x15, 0x00, 0x0C, 0x01, 0x10, 0x02, 0x01}, msf(t2 + 150),
                                       {0x00, 0x00, 0x02, 0x00}}));

    // Stop alone does not stop the play; the play ends by itself and the position rests at its end.
    EXPECT_EQ(rig.cls.start_stop(false, false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(rig.host.playing());
    // The play lasts 300 / 75 = 4 seconds. With the 2 seconds before, this passes its end by 3.
    rig.m.clock().advance_ms(5000);
    EXPECT_FALSE(rig.host.playing());
    SrbResult rest = rig.cls.read_subchannel(false, true, 1);
    // The last sector played is t2 + 299; track 3 begins at t2 + 300.
    EXPECT_EQ(std::vector<uint8_t>(rest.data.begin() + 8, rest.data.begin() + 12), be32(t2 + 299));
    rig.m.clock().advance_ms(1000);
    EXPECT_EQ(rig.cls.read_subchannel(false, true, 1).data, rest.data);

    // Ejecting ends a play.
    rig.cls.play_audio10(t2, 300);
    rig.cls.start_stop(true, false);
    EXPECT_FALSE(rig.host.playing());
}

TEST(CdCommands, ReadSubChannelLengthsAndTheSubQBit) {
    TESTDISC_REQUIRE_ISO_TOOL();
    DiscRig rig(true);
    struct Case {
        bool subq;
        uint8_t format;
        uint32_t length;
    };
    // With SubQ off the length is 0. Formats 0 to 3 give the 4-byte header and 44, 12, 20 and 20
    // bytes behind it, and format 9 reports the length of the header alone.
    for (const Case& c : {Case{false, 1, 0}, Case{true, 0, 48}, Case{true, 1, 16}, Case{true, 2, 24},
                          Case{true, 3, 24}, Case{true, 9, 4}}) {
        SCOPED_TRACE(int(c.format));
        rig.host.clear_calls();
        SrbResult r = rig.cls.read_subchannel(false, c.subq, c.format);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data_transfer_length, c.length);
        EXPECT_EQ(rig.host.calls().size(), 1u);  // the host is asked even without SubQ
        if (!c.subq) {
            EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b == CdromClass::FILL_BYTE; }));
            continue;
        }
        EXPECT_EQ(r.data[3], c.length - 4);
        EXPECT_EQ(r.data[4], c.format);
        // Idle at the start of the disc: absolute 00:02:00 is LBA 0, track 1 data.
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 5, r.data.begin() + 16),
                  cat({{0x14, 0x01, 0x01}, be32(0), be32(0)}));
        // Zeros fill the rest up to the reported length, for example bytes 16 to 47 for format 0.
        // max keeps the range empty for lengths 4 and 16; with 4 the end would otherwise lie
        // before the start.
        EXPECT_TRUE(std::all_of(r.data.begin() + 16, r.data.begin() + std::max<long>(16, c.length),
                                [](uint8_t b) { return b == 0; }));
    }
    // An allocation length of 8 gets 8 bytes.
    SrbResult shorter = rig.cls.read_subchannel(false, true, 0, 8);
    EXPECT_EQ(shorter.data_transfer_length, 8u);
    EXPECT_TRUE(shorter.guard_intact);
}

TEST(CdCommands, OlderBuildAnswersFewerCommands) {
    TESTDISC_REQUIRE_ISO_TOOL();
    RigOptions o;
    o.build = cdrom::Build::Older;
    DiscRig rig(true, o);
    ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
    rig.host.clear_calls();
    SrbResult play = rig.cls.play_audio10(rig.track2(), 10);
    // PLAY AUDIO ends as an error with sense data and length 0, unlike the three commands below,
    // which come back as invalid requests.
    EXPECT_EQ(play.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(play.data_transfer_length, 0u);
    EXPECT_EQ(rig.sense().first, 5);
    // The list is built first, so all three commands have run before the first result is checked.
    for (SrbResult r : {rig.cls.start_stop(true, false), rig.cls.prevent_removal(true),
                        rig.cls.read_subchannel(false, true, 1)}) {
        EXPECT_EQ(r.srb_status, SRB_STATUS_INVALID_REQUEST);
    }
    EXPECT_TRUE(rig.host.calls().empty());

    std::vector<uint8_t> image = testdisc::read_file(rig.iso.iso);
    SrbResult read = rig.cls.read10(10, 8, 16384);
    EXPECT_EQ(read.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(read.data_transfer_length, 16384u);
    EXPECT_EQ(read.data, std::vector<uint8_t>(image.begin() + 10 * 2048, image.begin() + 18 * 2048));
    ASSERT_EQ(rig.host.calls().size(), 2u);
    // The current build ends the same command with a word of 1, as the READ(10) test above
    // expects.
    for (const auto& call : rig.host.calls()) EXPECT_EQ(call.last_word, 0);
}
