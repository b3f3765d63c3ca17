// The SRB level: start-I/O by function, the target check, notifications, and the sense data after host errors.
#include "tests/cdrom/disc_images.h"
#include "tests/cdrom/rig.h"

using namespace testrig;
using namespace scsiport;
using PK = PortEvent::Kind;

namespace {

// A plain data disc of `blocks` blocks, each stamped with its LBA (no ISO tool needed for SRB-level tests).
hostcd::Disc stamped_disc(const testdisc::TempDir& dir, uint32_t blocks) {
    // The LBA goes into the first four bytes of its block, low byte first, and the rest stays
    // zero: block 599 (257h) begins 57 02 00 00. The file name is fixed, so a second disc made in
    // the same directory overwrites the first.
    std::vector<uint8_t> bytes(size_t(blocks) * 2048);
    for (uint32_t b = 0; b < blocks; ++b)
        for (int i = 0; i < 4; ++i) bytes[size_t(b) * 2048 + i] = uint8_t(b >> (8 * i));
    testdisc::write_file(dir.path() / "plain.iso", bytes);
    return hostcd::Disc::from_iso(dir.path() / "plain.iso");
}

// A rig with the disc inserted before the miniport loads. The directory belongs to the derived
// part, so it exists when the constructor body writes the image into it, and it is removed before
// the host in the base is destroyed.
struct Loaded : Rig {
    explicit Loaded(RigOptions o = {}, uint32_t blocks = 600) : Rig(o) {
        host.insert(stamped_disc(dir, blocks));
        // ASSERT cannot be used in a constructor, so a failed load is recorded here and the test
        // body still runs.
        EXPECT_EQ(load(), STATUS_SUCCESS);
        // Drops the calls made while loading, so that the tests can compare the host's call list
        // exactly.
        host.clear_calls();
    }
    testdisc::TempDir dir;
};

} // namespace

TEST(CdSrb, RequestsForAbsentUnitsFailWithoutReachingTheHost) {
    struct Case {
        const char* name;
        uint8_t target, lun;
        uint8_t status;
    };
    // The initiator's own id has its own status, while a missing drive and a missing LUN share
    // one. The order of the checks is tested again in MissingLogicalUnitExtensionIsNoDevice.
    for (const Case& c : {Case{"initiator id", 7, 0, SRB_STATUS_INVALID_TARGET_ID},
                          Case{"target beyond the drives", 1, 0, SRB_STATUS_NO_DEVICE},
                          Case{"LUN 1", 0, 1, SRB_STATUS_NO_DEVICE}}) {
        SCOPED_TRACE(c.name);
        Loaded rig;
        rig.cls.set_address(c.target, c.lun);
        // Loading raises events too. Without this the exact comparison below would fail, and that
        // comparison is what shows that the request completes once and that the next one is then
        // asked for.
        rig.port.clear_events();
        SrbResult r = rig.cls.read10(0, 1, 2048);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.srb_status, c.status);
        EXPECT_EQ(r.data_transfer_length, 0u);
        EXPECT_TRUE(rig.host.calls().empty());
        EXPECT_EQ(rig.port.events(), (std::vector<PortEvent>{{PK::RequestComplete, rig.cls.last_srb()}, {PK::NextRequest}}));
    }
}

// These functions are decided without the host. The completion must be followed by a call for the
// next request, or the port driver's queue would stand still.
TEST(CdSrb, AbortAndUnknownFunctionsCompleteAtOnce) {
    struct Case {
        uint8_t function, status;
    };
    for (const Case& c : {Case{SRB_FUNCTION_ABORT_COMMAND, SRB_STATUS_ABORT_FAILED},
                          Case{SRB_FUNCTION_RESET_DEVICE, SRB_STATUS_INVALID_REQUEST},
                          Case{0x20, SRB_STATUS_INVALID_REQUEST}}) {
        Loaded rig;
        rig.port.clear_events();
        SrbResult r = rig.cls.execute_function(c.function);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.srb_status, c.status);
        EXPECT_EQ(rig.port.events(), (std::vector<PortEvent>{{PK::RequestComplete, rig.cls.last_srb()}, {PK::NextRequest}}));
        EXPECT_TRUE(rig.host.calls().empty());
        EXPECT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);  // the queue moves on
    }
}

TEST(CdSrb, BusResetCompletesTheResetRequestOnce) {
    Loaded rig;
    rig.port.clear_events();
    SrbResult r = rig.cls.execute_function(SRB_FUNCTION_RESET_BUS);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(rig.port.completions_of(rig.cls.last_srb()), 1u);
    // The SRB field is 0 and target and LUN are FFh: the miniport completes whatever is
    // outstanding on path 0 by address instead of naming the one request. That is why
    // completions_of has to count how often this SRB came back.
    PortEvent reset{PK::CompleteRequest, 0, 0, 0xFF, 0xFF, SRB_STATUS_BUS_RESET};
    EXPECT_EQ(rig.port.events(), (std::vector<PortEvent>{reset, {PK::NextRequest}}));
    // The SRB is the issuer's again: the miniport leaves it as the reset left it.
    EXPECT_EQ(rig.m.memory().read_phys<SCSI_REQUEST_BLOCK>(rig.cls.last_srb()).SrbStatus, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);

    // A reset the port driver decides on with nothing in progress completes nothing and frees the queue.
    rig.port.clear_events();
    // Completions pile up over the life of the rig and clear_events is not relied on to empty
    // them, so the test compares the count before and after.
    size_t completions = rig.port.completions().size();
    rig.port.reset_bus(0);
    EXPECT_EQ(rig.port.completions().size(), completions);
    EXPECT_EQ(rig.port.events(), (std::vector<PortEvent>{reset, {PK::NextRequest}}));
}

TEST(CdSrb, HostErrorsBecomeSenseData) {
    struct Case {
        const char* name;
        uint16_t result, error;
        bool size_known;  // a TEST UNIT READY ran before
        uint8_t key, asc;
    };
    // A result sets only the key, an error sets the key to 2 and overrides the result. The last
    // two rows start from the sense 2/04h that holds until a status call succeeds: result 6 turns
    // it into 3/04h, and the unknown result 8 leaves it at 2/04h. After a good TEST UNIT READY the
    // start is 0/00h, so the unknown result 1 reports key 0.
    const Case cases[] = {
        {"result 2", 2, 0, true, 4, 0x00},
        {"result 3", 3, 0, true, 5, 0x00},
        {"result 4", 4, 0, true, 6, 0x00},
        {"result 5", 5, 0, true, 2, 0x00},
        {"result 6", 6, 0, true, 3, 0x00},
        {"result 7", 7, 0, true, 4, 0x00},
        {"unknown result keeps the key", 1, 0, true, 0, 0x00},
        {"error 1", 0, 1, true, 2, 0x11},
        {"error 2", 0, 2, true, 2, 0x12},
        {"other error", 0, 9, true, 2, 0x00},
        {"error overrides result", 3, 1, true, 2, 0x11},
        {"result 6 before any status call", 6, 0, false, 3, 0x04},
        {"unknown result before any status call", 8, 0, false, 2, 0x04},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded rig;
        if (c.size_known) {
            ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        }
        // Answers the read below with this result and error. The status call must come first,
        // since its success resets the sense.
        rig.host.inject({hostcd::OP_READ, c.result, c.error});
        SrbResult r = rig.cls.read10(5, 1, 2048);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.data_transfer_length, 0u);
        SrbResult sense = rig.cls.request_sense();
        std::vector<uint8_t> want(18, 0);
        // Fixed-format sense data: F0h is the current-error code 70h with the valid bit, and byte
        // 7 counts the 10 bytes after it, 8 + 10 = 18 in all. The remaining bytes must be zero.
        want[0] = 0xF0, want[7] = 10, want[2] = c.key, want[12] = c.asc;
        EXPECT_EQ(sense.data, want);
    }
}

TEST(CdSrb, OnlyTheLowBytesOfResultAndErrorCount) {
    Loaded rig;
    // Both words are nonzero, but their low bytes are 0. A driver that compared whole words would
    // take this read for a failure.
    rig.host.inject({hostcd::OP_READ, 0x0100, 0x0200});
    SrbResult r = rig.cls.read10(0, 1, 2048);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data_transfer_length, 2048u);
}

TEST(CdSrb, TestUnitReadyNeedsADiscSize) {
    Loaded rig;
    rig.host.inject({hostcd::OP_STATUS, 0, 0, 0, 1});  // success, but the size word is 0
    SrbResult r = rig.cls.test_unit_ready();
    EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
    // The same pair as before any status call: an empty size word counts as not ready even though
    // the host reported success.
    EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(2), uint8_t(0x04)));
    // A later REQUEST SENSE shows the sense reset.
    EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(0), uint8_t(0)));
    EXPECT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
}

TEST(CdSrb, SenseBytesAFailureDoesNotSetPersist) {
    Loaded rig;
    // Brings the ASC to 0 first, so the 11h seen at the end can only come from the read error.
    ASSERT_EQ(rig.cls.test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
    rig.host.inject({hostcd::OP_READ, 0, 1, 0, 1});
    rig.cls.read10(0, 1, 2048);
    // The rejected command that follows sets only the key; the ASC of the read error stays.
    SrbResult seek = rig.cls.execute({0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(seek.srb_status, SRB_STATUS_INVALID_REQUEST);
    // The read left 2/11h and the refused seek replaced the 2 by 5. The mixture is expected, and
    // code that cleared the whole sense on each failure would break it.
    EXPECT_EQ(rig.sense(), std::make_pair(uint8_t(5), uint8_t(0x11)));
}

TEST(CdSrb, MissingLogicalUnitExtensionIsNoDevice) {
    RigOptions o;
    o.adapter.no_lu_extensions = true;
    Loaded rig(o);
    // Target 7 still gets its own status, so the target id is checked before the unit's extension
    // is looked up. The abort below is answered without an extension as well.
    for (uint8_t target : {0, 7}) {
        rig.cls.set_address(target, 0);
        SrbResult r = rig.cls.test_unit_ready();
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.srb_status, target == 7 ? SRB_STATUS_INVALID_TARGET_ID : SRB_STATUS_NO_DEVICE);
        EXPECT_EQ(r.data_transfer_length, 0u);
    }
    EXPECT_TRUE(rig.host.calls().empty());
    EXPECT_EQ(rig.cls.execute_function(SRB_FUNCTION_ABORT_COMMAND).srb_status, SRB_STATUS_ABORT_FAILED);
}

TEST(CdSrb, EachUnitIsSetUpOnceAndKeepsItsOwnState) {
    RigOptions o;
    o.host.drives = 2;
    Loaded rig(o);
    // The changeable-values request clears the stored page bytes of unit 0 only, for good.
    EXPECT_EQ(rig.cls.mode_sense(0x41).data[6], 0x20);
    EXPECT_EQ(rig.cls.mode_sense(0x01).data[6], 0x00);
    cdrom::LuExt u0(rig.m.memory(), rig.port.lu_extension(0, 0, 0));
    EXPECT_EQ(u0.initialised(), 1u);
    EXPECT_EQ(u0.audio_status(), 0x15);
    rig.cls.set_address(1, 0);
    // Unit 1 still holds 20h, which shows that the clearing above touched only the extension of
    // unit 0.
    EXPECT_EQ(rig.cls.mode_sense(0x01).data[6], 0x20);
    EXPECT_NE(rig.port.lu_extension(0, 1, 0), rig.port.lu_extension(0, 0, 0));
    // Drive 1 has no disc: its request reaches the host with drive word 1.
    rig.cls.test_unit_ready();
    ASSERT_FALSE(rig.host.calls().empty());
    EXPECT_EQ(rig.host.calls().back().drive, 1);
}

TEST(CdSrb, OlderBuildNumbersDrivesByTargetPlusLun) {
    struct Case {
        uint8_t target, lun;
        bool accepted;
        uint16_t drive;
    };
    RigOptions o;
    o.build = cdrom::Build::Older;
    // Nine drives keep every number in the table within range, so the refusal of target 1 with LUN
    // 1 is not for want of a drive 2.
    o.host.drives = 9;
    // Targets 0 and 1 both reach drive 1, by 0 + 1 and by 1 + 0. When both parts are nonzero the
    // request is refused instead of going to their sum.
    for (const Case& c : {Case{0, 1, true, 1}, Case{1, 0, true, 1}, Case{1, 1, false, 0}, Case{0, 7, true, 7}}) {
        Loaded rig(o);
        rig.cls.set_address(c.target, c.lun);
        SrbResult r = rig.cls.test_unit_ready();
        if (!c.accepted) {
            EXPECT_EQ(r.srb_status, SRB_STATUS_NO_DEVICE);
            EXPECT_TRUE(rig.host.calls().empty());
            continue;
        }
        ASSERT_EQ(rig.host.calls().size(), 1u);
        EXPECT_EQ(rig.host.calls()[0].drive, c.drive);
    }
}
