// The host channel link and adapter set-up, seen through the SCSI port driver and on the I/O ports.
#include "tests/cdrom/disc_images.h"
#include "tests/cdrom/rig.h"

#include <algorithm>

using namespace testrig;
using namespace scsiport;
using x86::port_in;
using x86::port_out;
using x86::PortAccess;

namespace {

// Ready needs both bits. A busy host shows PRESENT alone, and a status of 0 means that no host is
// there.
constexpr uint8_t READY = hostcd::STATUS_PRESENT | hostcd::STATUS_READY;

// Builds an expected port sequence relative to a base.
struct Seq {
    // Offsets count from here: 0 is the status and command port, 4 carries the probe's data and 6
    // the data of ordinary transactions.
    uint16_t base;
    std::vector<PortAccess> v;
    Seq& poll(uint8_t status = READY) { return in(0, status); }
    // Adds n reads of a present but busy host. The read that ends the wait is not included, so a
    // poll() has to follow.
    Seq& busy(unsigned n) {
        for (unsigned i = 0; i < n; ++i) poll(hostcd::STATUS_PRESENT);
        return *this;
    }
    Seq& out(uint16_t off, uint8_t value) {
        v.push_back(port_out(uint16_t(base + off), value));
        return *this;
    }
    Seq& in(uint16_t off, uint8_t value) {
        v.push_back(port_in(uint16_t(base + off), value));
        return *this;
    }
    Seq& outs(uint16_t off, std::initializer_list<uint8_t> values) {
        for (uint8_t b : values) out(off, b);
        return *this;
    }
    Seq& ins(uint16_t off, const std::vector<uint8_t>& values) {
        for (uint8_t b : values) in(off, b);
        return *this;
    }
};

// Eight fixed bytes come first, then the addresses of the two windows, low byte first. FFFFFFFF
// for both is the reply of a host without windows.
std::vector<uint8_t> probe_reply(uint32_t w0, uint32_t w1) {
    return {0x54, 0x4F, 0x52, 0xEE, 0x00, 0x00, 0x01, 0x00, uint8_t(w0), uint8_t(w0 >> 8), uint8_t(w0 >> 16),
            uint8_t(w0 >> 24), uint8_t(w1), uint8_t(w1 >> 8), uint8_t(w1 >> 16), uint8_t(w1 >> 24)};
}

// Counts reads and writes alike.
size_t count_accesses(const std::vector<PortAccess>& trace, uint16_t port) {
    return size_t(std::count_if(trace.begin(), trace.end(), [&](const PortAccess& a) { return a.port == port; }));
}

} // namespace

TEST(CdLink, LoadingProbesInPortModeThenInitialisesOverTheChosenTransfer) {
    struct Case {
        const char* name;
        uint32_t configured_base;
        uint16_t host_base;
        bool windows;
    };
    // A configured base of 0 leaves the default, 0x300. In the second case host and configuration
    // both move to 0x340, and the ports in the trace move with them.
    for (const Case& c : {Case{"default base, windows", 0, 0x300, true},
                          Case{"configured base, no windows", 0x340, 0x340, false}}) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.host.windows = c.windows;
        o.adapter.io_base = c.configured_base;
        o.host_base = c.host_base;
        Rig rig(o);
        rig.m.ports().start_recording();
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        auto trace = rig.m.ports().stop_recording();

        Seq want{c.host_base, {}};
        // The probe writes four zero bytes to port 4, waits once more and reads 16 bytes back. It
        // runs over ports in both cases, since the window addresses are first known from its
        // reply.
        want.poll().out(0, 0x00).outs(4, {0, 0, 0, 0}).out(0, 0x40).poll().out(0, 0x10);
        if (c.windows) want.ins(4, probe_reply(o.host.window0, o.host.window1));
        else want.ins(4, probe_reply(0xFFFFFFFF, 0xFFFFFFFF));
        want.out(0, 0x60);
        // Initialisation: the presence check, then CD_OP_INIT on channel 1.
        want.poll().poll();
        // The low bits of the command byte carry channel 1, and window mode adds 0x20 to the first
        // and third byte. Without windows the 4-byte command and the 6-byte reply cross port 6;
        // the last word of that reply, 1, is the drive count.
        if (c.windows) want.out(0, 0x21).out(0, 0x41).poll().out(0, 0x31).out(0, 0x61);
        else want.out(0, 0x01).outs(6, {3, 0, 0, 0}).out(0, 0x41).poll().out(0, 0x11).ins(6, {0, 0, 0, 0, 1, 0}).out(0, 0x61);
        EXPECT_EQ(trace, want.v);
        EXPECT_EQ(rig.dev().window_mode(), c.windows ? 1 : 0);
        EXPECT_EQ(rig.dev().drive_count(), 1);
    }
}

TEST(CdLink, RegistrationRecordHoldsTheRegisteredValues) {
    for (cdrom::Build build : {cdrom::Build::Current, cdrom::Build::Older}) {
        RigOptions o;
        o.build = build;
        Rig rig(o);
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        HW_INITIALIZATION_DATA d = rig.port.init_data();
        EXPECT_EQ(d.HwInitializationDataSize, 76u);
        EXPECT_EQ(d.AdapterInterfaceType, uint32_t(Isa));
        EXPECT_NE(d.HwInitialize, 0u);
        EXPECT_NE(d.HwStartIo, 0u);
        EXPECT_NE(d.HwFindAdapter, 0u);
        EXPECT_NE(d.HwResetBus, 0u);
        // No interrupt routine is registered: the link waits for the host by reading the status
        // port.
        EXPECT_EQ(d.HwInterrupt, 0u);
        EXPECT_EQ(d.HwDmaStarted, 0u);
        EXPECT_EQ(d.HwAdapterState, 0u);
        EXPECT_EQ(d.DeviceExtensionSize, 29u);
        // The storage for each logical unit is the one value here that differs between the builds,
        // by two bytes.
        EXPECT_EQ(d.SpecificLuExtensionSize, build == cdrom::Build::Older ? 98u : 100u);
        EXPECT_EQ(d.SrbExtensionSize, 0u);
        EXPECT_EQ(d.NumberOfAccessRanges, 3u);
        EXPECT_EQ(d.MapBuffers, 1);
        EXPECT_EQ(d.NeedPhysicalAddresses, 1);
        // OR-ing the flags lets one comparison require that all of them are 0.
        EXPECT_EQ(d.TaggedQueuing | d.AutoRequestSense | d.MultipleRequestPerLu | d.ReceiveEvent, 0);
        EXPECT_EQ(d.VendorIdLength | d.DeviceIdLength, 0);
        EXPECT_EQ(d.VendorId | d.DeviceId, 0u);
    }
}

TEST(CdLink, FindAdapterFillsTheConfiguration) {
    for (bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows" : "ports only");
        RigOptions o;
        o.host.windows = windows;
        Rig rig(o);
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        PORT_CONFIGURATION_INFORMATION c = rig.port.config();
        EXPECT_EQ(rig.port.again(), 0);
        EXPECT_EQ(c.NumberOfAccessRanges, 1u);  // also in window mode
        EXPECT_EQ(c.BusInterruptLevel, 0u);
        EXPECT_EQ(c.Dma32BitAddresses, 0);
        EXPECT_EQ(c.NumberOfBuses, 1);
        EXPECT_EQ(c.InitiatorBusId[0], 7);
        // 0x4000 is 16384 bytes, or 8 blocks of 2048, so a READ(10) of full size takes two host
        // reads, of 7 blocks and 1.
        EXPECT_EQ(c.MaximumTransferLength, 0x4000u);
        EXPECT_EQ(c.NumberOfPhysicalBreaks, 1u);
        EXPECT_EQ(c.AlignmentMask, 3u);
        ACCESS_RANGE r0 = rig.port.access_range(0), r1 = rig.port.access_range(1), r2 = rig.port.access_range(2);
        EXPECT_EQ(r0.RangeStart, 0x300u);
        // Seven ports, 0x300 to 0x306, reach just to the data port at offset 6.
        EXPECT_EQ(r0.RangeLength, 7u);
        EXPECT_EQ(r0.RangeInMemory, 0);
        if (windows) {
            EXPECT_EQ(r1.RangeStart, o.host.window0);
            EXPECT_EQ(r2.RangeStart, o.host.window1);
            EXPECT_EQ(r1.RangeLength, 0x4000u);
            EXPECT_EQ(r2.RangeLength, 0x4000u);
            EXPECT_EQ(r1.RangeInMemory, 1);
            EXPECT_EQ(r2.RangeInMemory, 1);
        } else {
            EXPECT_EQ(r1.RangeLength | r2.RangeLength, 0u);
        }
    }
}

TEST(CdLink, ForeignOrSilentHostIsNotFound) {
    struct Case {
        const char* name;
        bool wrong_signature, never_ready, status_zero;
    };
    // The wrong signature is noticed after a complete probe. The other two cases end in the wait
    // before it, so their whole trace is that wait.
    for (const Case& c : {Case{"wrong signature", true, false, false}, Case{"never ready", false, true, false},
                          Case{"status 0", false, false, true}}) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.host.wrong_signature = c.wrong_signature;
        o.host.never_ready = c.never_ready;
        o.host.status_zero = c.status_zero;
        Rig rig(o);
        rig.m.ports().start_recording();
        EXPECT_EQ(rig.load(), STATUS_NO_SUCH_DEVICE);
        auto trace = rig.m.ports().stop_recording();
        EXPECT_FALSE(rig.port.adapter_found());
        EXPECT_FALSE(rig.port.adapter_initialized());
        EXPECT_EQ(rig.port.again(), 0);
        ASSERT_FALSE(rig.port.mappings().empty());
        EXPECT_TRUE(rig.port.mappings()[0].in_io_space);
        // An adapter that is not accepted gives its port mapping back.
        EXPECT_TRUE(rig.port.mappings()[0].freed);
        EXPECT_EQ(rig.port.mappings().size(), 1u);  // no window was mapped
        if (c.wrong_signature) {
            EXPECT_EQ(rig.host.probes(), 1u);
            EXPECT_EQ(rig.host.transactions(), 1u);
        } else {
            // A host that never gets ready is given up after the bounded number of status reads.
            EXPECT_EQ(trace.size(), size_t(cdrom::HOST_READY_POLL_LIMIT));
            EXPECT_EQ(rig.host.probes(), 0u);
        }
    }
}

TEST(CdLink, InitialisationNeedsALiveHostWithDrives) {
    struct Case {
        const char* name;
        uint16_t drives;
        uint16_t init_result;
        bool initialised;
        uint8_t drive_count;
    };
    // The count is taken from the low byte of the host's word: 0x0102 gives 2, and 0x0100 gives 0,
    // which fails just as a host with no drive does.
    for (const Case& c : {Case{"one drive", 1, 0, true, 1}, Case{"no drive", 0, 0, false, 0},
                          Case{"0102h drives keeps the low byte", 0x0102, 0, true, 2},
                          Case{"0100h drives is none", 0x0100, 0, false, 0},
                          Case{"host refuses", 1, 5, false, 0}}) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.host.drives = c.drives;
        Rig rig(o);
        // Has to be set before load, as initialisation is part of it.
        if (c.init_result) rig.host.inject({hostcd::OP_INIT, c.init_result});
        EXPECT_EQ(rig.load(), c.initialised ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
        // Finding the adapter needs the probe alone, so it succeeds in each case; it is the later
        // initialisation that fails the load.
        EXPECT_TRUE(rig.port.adapter_found());
        EXPECT_EQ(rig.port.adapter_initialized(), c.initialised);
        if (c.init_result == 0) {
            EXPECT_EQ(rig.dev().drive_count(), c.drive_count);
        }
    }

    // A status of 0 at initialisation: no transaction at all.
    Rig rig;
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    rig.host.set_status_zero(true);
    rig.m.ports().start_recording();
    // Called directly on an adapter that is already loaded, with the host changed in between. One
    // read of status 0 is enough to return 0, without the repeated reads of the probe's wait.
    EXPECT_EQ(rig.torcd.CdInitialize(rig.devext()), 0);
    EXPECT_EQ(rig.m.ports().stop_recording(), std::vector<PortAccess>{port_in(0x300, 0)});
    EXPECT_EQ(rig.dev().last_status(), 0);

    // A host that stops getting ready: initialisation gives up after the bounded wait.
    Rig silent;
    ASSERT_EQ(silent.load(), STATUS_SUCCESS);
    silent.host.set_never_ready(true);
    EXPECT_EQ(silent.torcd.CdInitialize(silent.devext()), 0);
    EXPECT_EQ(silent.dev().link_failed(), 1);
}

TEST(CdLink, EmptyTransactionStillWritesFourBytesAndWaitsTwice) {
    for (bool windows : {true, false}) {
        RigOptions o;
        o.host.windows = windows;
        // Each wait then sees two busy reads before the ready one, so both waits show in the
        // trace.
        o.host.busy_polls = 2;
        Rig rig(o);
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        rig.m.ports().start_recording();
        // Channel 1 with no data in either direction: what remains is the bare handshake.
        rig.torcd.HostTransact(rig.devext(), cdrom::Torcd::HostBuildRequest(1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
        // Window mode adds 0x20 to the bytes that open the two phases, 01h and 11h; the closing
        // bytes 41h and 61h are the same in both modes.
        uint8_t mode = windows ? 0x20 : 0x00;
        Seq want{0x300, {}};
        want.busy(2).poll().out(0, uint8_t(mode + 0x01)).out(0, 0x41).busy(2).poll();
        want.out(0, uint8_t(mode + 0x11)).out(0, 0x61);
        EXPECT_EQ(rig.m.ports().stop_recording(), want.v);
    }
}

TEST(CdLink, DataTravelsThroughTheWindowsOrTheDataPorts) {
    for (bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows" : "ports");
        RigOptions o;
        o.host.windows = windows;
        Rig rig(o);
        ASSERT_EQ(rig.load(), STATUS_SUCCESS);
        // Status reply of CD_OP_STATUS with no disc: NOT READY. The bytes still have to travel.
        rig.host.clear_calls();
        rig.m.ports().start_recording();
        SrbResult r = rig.cls.test_unit_ready();
        auto trace = rig.m.ports().stop_recording();
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        size_t data_port = count_accesses(trace, 0x306);
        size_t command_port_writes = size_t(std::count_if(trace.begin(), trace.end(), [](const PortAccess& a) {
            return a.port == 0x300 && a.dir == PortAccess::Dir::Out;
        }));
        // The handshake takes the same four writes in both modes; just the data takes another way.
        EXPECT_EQ(command_port_writes, 4u);
        EXPECT_EQ(data_port, windows ? 0u : 6u + 8u);  // 6-byte command out, 8-byte reply in
        // Port 4 belongs to the probe, which was over before recording started.
        EXPECT_EQ(count_accesses(trace, 0x304), 0u);
        ASSERT_EQ(rig.host.calls().size(), 1u);
        EXPECT_EQ(rig.host.calls()[0].command, bytes({3, 0, 5, 0, 0, 0}));
    }
}

// In port mode every byte of a block crosses the data port. While the bus records, each read reaches the host;
// without an observer the bus takes the bytes from the host's reply itself. Both read the same blocks, and the
// recorded transfers are the link's sequence byte for byte.
TEST(CdLink, PortModeReadsTheSameBlocksWhetherTheBusRecordsOrNot) {
    // Needs no ISO tool: the disc is 20 blocks of pattern bytes, not a real file system.
    testdisc::TempDir dir;
    std::vector<uint8_t> image = testdisc::pattern(20 * 2048, 7);
    testdisc::write_file(dir.path() / "plain.iso", image);
    RigOptions o;
    o.host.windows = false;
    Rig rig(o);
    rig.host.insert(hostcd::Disc::from_iso(dir.path() / "plain.iso"));
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    std::vector<uint8_t> want(image.begin() + 3 * 2048, image.begin() + 11 * 2048);  // LBA 3 to 10

    EXPECT_EQ(rig.cls.read_blocks(3, 8), want);
    rig.m.ports().start_recording();
    EXPECT_EQ(rig.cls.read_blocks(3, 8), want);
    auto trace = rig.m.ports().stop_recording();

    // Two host reads: 7 blocks from LBA 3, then 1 from LBA 10.
    Seq seq{0x300, {}};
    for (auto [lba, count] : {std::pair<uint8_t, uint8_t>{3, 7}, {10, 1}}) {
        seq.poll().out(0, 0x01).outs(6, {3, 0, 1, 0, 0, 0, count, 0, lba, 0, 0, 0, 1, 0}).out(0, 0x41).poll();
        // Each reply starts with a 4-byte result, 0 for success, so the first read takes 4 + 7 *
        // 2048 = 14340 single port reads.
        std::vector<uint8_t> reply = {0, 0, 0, 0};
        reply.insert(reply.end(), image.begin() + lba * 2048, image.begin() + (lba + count) * 2048);
        seq.out(0, 0x11).ins(6, reply).out(0, 0x61);
    }
    EXPECT_EQ(trace, seq.v);
}

TEST(CdLink, UnmappableWindowsFallBackToPortMode) {
    RigOptions o;
    // The host can still offer its windows, but mapping them fails, while the port range maps.
    o.adapter.fail_memory_mappings = true;
    Rig rig(o);
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    EXPECT_EQ(rig.dev().window_mode(), 0);
    EXPECT_EQ(rig.port.access_range(1).RangeLength, 0u);
    rig.host.clear_calls();
    rig.m.ports().start_recording();
    rig.cls.test_unit_ready();
    // The 6-byte command and the 8-byte reply cross the data port, 14 accesses in all, as with a
    // host without windows.
    EXPECT_EQ(count_accesses(rig.m.ports().stop_recording(), 0x306), 14u);
    EXPECT_EQ(rig.host.calls().size(), 1u);
}

TEST(CdLink, TransactionTooLargeForAWindowIsRefusedWithoutLinkTraffic) {
    Rig rig;
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    uint32_t reply = rig.port.allocate(0x5000);
    // Presets the result, so that the check below does not read leftover memory.
    rig.m.memory().write32_phys(reply, 0xFFFFFFFF);
    rig.m.ports().start_recording();
    // Reply parts of 4 and 0x4000 bytes make 0x4004, four more than a window holds.
    rig.torcd.HostTransact(rig.devext(),
                           cdrom::Torcd::HostBuildRequest(1, 0, 0, 0, 0, 0, 4, reply, 0x4000, reply + 4));
    EXPECT_TRUE(rig.m.ports().stop_recording().empty());
    EXPECT_EQ(rig.m.memory().read16_phys(reply), cdrom::HOST_LINK_FAILED_RESULT);
    EXPECT_EQ(rig.dev().link_failed(), 0);  // the link itself is fine
}

TEST(CdLink, HostThatStopsAnsweringFailsRequestsThenLeavesTheLinkAlone) {
    Rig rig;
    ASSERT_EQ(rig.load(), STATUS_SUCCESS);
    rig.host.set_never_ready(true);
    // The host falls silent after a good load. This request still waits for it, and the wait that
    // runs out marks the link as failed.
    SrbResult first = rig.cls.test_unit_ready();
    EXPECT_EQ(first.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(first.scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(rig.sense().first, cdrom::SENSE_HARDWARE_ERROR);
    rig.m.ports().start_recording();
    // With the link marked as failed, the next request fails at once without a single port access,
    // so no more time goes into waiting.
    SrbResult again = rig.cls.read_capacity();
    EXPECT_TRUE(rig.m.ports().stop_recording().empty());
    EXPECT_EQ(again.scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(rig.sense().first, cdrom::SENSE_HARDWARE_ERROR);
    // Commands the miniport answers itself still work.
    EXPECT_EQ(rig.cls.inquiry().srb_status, SRB_STATUS_SUCCESS);
}
