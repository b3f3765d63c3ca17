// The SCSI port driver stand-in with a miniport written in the test.
#include "platform/scsiport/cdrom_class.h"
#include "platform/scsiport/scsiport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

using namespace scsiport;

namespace {

// A miniport whose routines are the test's lambdas.
struct FakeMiniport {
    explicit FakeMiniport(ScsiPort& p) : port(p), image(p.allocate(sizeof(HW_INITIALIZATION_DATA))) {}

    // Plays the driver entry: the port calls the lambda with two values, which go on unchanged to
    // ScsiPortInitialize with the filled record, and that call's status becomes the result. The
    // routines capture this, so the fake has to stay alive and in place while the port may call
    // them.
    uint32_t load() {
        return port.load([this](uint32_t a, uint32_t b) {
            HW_INITIALIZATION_DATA d{};
            d.HwInitializationDataSize = size;
            d.AdapterInterfaceType = Isa;
            // args[4] is the physical address of the configuration record. It is read, changed and
            // written back even when find_result reports no adapter.
            d.HwFindAdapter = port.code().add([this](auto args) {
                ++find_calls;
                config_seen = port.memory().read_phys<PORT_CONFIGURATION_INFORMATION>(args[4]);
                // Changing a copy keeps config_seen as the port handed it over, before the
                // transfer limit is put in.
                auto c = config_seen;
                c.MaximumTransferLength = max_transfer;
                port.memory().write_phys(args[4], c);
                return find_result;
            });
            d.HwInitialize = port.code().add([this](auto) {
                ++init_calls;
                return 1u;
            });
            d.HwStartIo = port.code().add([this](auto args) {
                started.push_back(args[1]);
                start_io(args[0], args[1]);
                return 1u;
            });
            d.HwResetBus = port.code().add([this](auto args) {
                // 0xFF for target and unit stands for all of them, so whatever is active on the
                // given path ends with the bus reset status.
                port.ScsiPortCompleteRequest(args[0], uint8_t(args[1]), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
                // Without this the port would go on holding back queued requests after a reset.
                port.ScsiPortNotification(NextRequest, args[0]);
                return 1u;
            });
            d.DeviceExtensionSize = 29;
            d.SpecificLuExtensionSize = 100;
            d.NumberOfAccessRanges = 3;
            port.memory().write_phys(image, d);
            return port.ScsiPortInitialize(a, b, image, 0);
        });
    }

    // Completes each request with success and asks for the next.
    void complete_and_next(uint32_t devext, uint32_t srb) {
        // The status goes in before RequestComplete, because the port's record of the completion
        // carries the status found in the request.
        port.memory().write8_phys(srb + offsetof(SCSI_REQUEST_BLOCK, SrbStatus), SRB_STATUS_SUCCESS);
        port.ScsiPortNotification(RequestComplete, devext, srb);
        port.ScsiPortNotification(NextRequest, devext);
    }

    ScsiPort& port;
    uint32_t image;
    uint32_t size = sizeof(HW_INITIALIZATION_DATA);
    uint32_t find_result = SP_RETURN_FOUND;
    uint32_t max_transfer = 0x4000;
    unsigned find_calls = 0, init_calls = 0;
    PORT_CONFIGURATION_INFORMATION config_seen{};
    std::vector<uint32_t> started;
    // Tests replace this to change how a request ends. The default captures this, so a copied
    // FakeMiniport would still act on the original object.
    std::function<void(uint32_t, uint32_t)> start_io = [this](uint32_t d, uint32_t s) { complete_and_next(d, s); };
};

// Everything but Length and TargetId stays zero, so the request goes to path 0, unit 0. Returns
// the physical address.
uint32_t make_srb(ScsiPort& port, uint8_t target) {
    uint32_t at = port.allocate(sizeof(SCSI_REQUEST_BLOCK));
    SCSI_REQUEST_BLOCK s{};
    s.Length = sizeof s;
    s.TargetId = target;
    port.memory().write_phys(at, s);
    return at;
}

} // namespace

// Size 76 is accepted and 75 is refused before HwFindAdapter runs; when no adapter is found,
// HwInitialize is not reached. The call counts show how far each case got.
TEST(ScsiPort, InitializeRunsFindAdapterThenInitialise) {
    struct Case {
        const char* name;
        uint32_t size, find_result, status;
        unsigned finds, inits;
    };
    for (const Case& c : {Case{"found", 76, SP_RETURN_FOUND, STATUS_SUCCESS, 1, 1},
                          Case{"not found", 76, SP_RETURN_NOT_FOUND, STATUS_NO_SUCH_DEVICE, 1, 0},
                          Case{"wrong record size", 75, SP_RETURN_FOUND, STATUS_REVISION_MISMATCH, 0, 0}}) {
        SCOPED_TRACE(c.name);
        x86::Machine m;
        AdapterSettings settings;
        settings.io_base = 0x340;
        ScsiPort port(m, settings);
        FakeMiniport mini(port);
        mini.size = c.size;
        mini.find_result = c.find_result;
        EXPECT_EQ(mini.load(), c.status);
        EXPECT_EQ(mini.find_calls, c.finds);
        EXPECT_EQ(mini.init_calls, c.inits);
        // HwFindAdapter was not called here, so config_seen is still all zero and the checks below
        // would fail.
        if (c.finds == 0) continue;
        EXPECT_EQ(mini.config_seen.Length, sizeof(PORT_CONFIGURATION_INFORMATION));
        EXPECT_EQ(mini.config_seen.AdapterInterfaceType, uint32_t(Isa));
        EXPECT_EQ(mini.config_seen.NumberOfAccessRanges, 3u);
        EXPECT_EQ(port.access_range(0).RangeStart, 0x340u);
        EXPECT_EQ(port.again(), 1);
        auto devext = m.memory().phys(port.device_extension(), 29);
        EXPECT_TRUE(std::all_of(devext.begin(), devext.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(ScsiPort, StartsTheNextRequestOnlyAfterNextRequest) {
    x86::Machine m;
    ScsiPort port(m);
    FakeMiniport mini(port);
    ASSERT_EQ(mini.load(), STATUS_SUCCESS);
    uint32_t a = make_srb(port, 0), b = make_srb(port, 0);
    // Completes without NextRequest, so b has to stay queued although a is done.
    mini.start_io = [&](uint32_t d, uint32_t s) { port.ScsiPortNotification(RequestComplete, d, s); };
    port.submit(a);
    port.submit(b);
    EXPECT_EQ(mini.started, std::vector<uint32_t>{a});
    EXPECT_EQ(port.queued(), 1u);
    EXPECT_EQ(port.completions_of(a), 1u);
    // The port driver's own reset asks for the next request; the queue moves on.
    mini.start_io = [&](uint32_t d, uint32_t s) { mini.complete_and_next(d, s); };
    // Request a is already complete, so what moves the queue is the NextRequest that the fake's
    // reset routine sends. start_io had to be replaced first, since b is started within this call.
    port.reset_bus(0);
    EXPECT_EQ(mini.started, (std::vector<uint32_t>{a, b}));
    EXPECT_EQ(port.completion_of(b)->srb_status, SRB_STATUS_SUCCESS);
}

TEST(ScsiPort, CompleteRequestCompletesTheMatchingActiveRequest) {
    x86::Machine m;
    ScsiPort port(m);
    FakeMiniport mini(port);
    ASSERT_EQ(mini.load(), STATUS_SUCCESS);
    uint8_t complete_target = 0;
    mini.start_io = [&](uint32_t d, uint32_t) {
        port.ScsiPortCompleteRequest(d, 0, complete_target, 0xFF, SRB_STATUS_BUS_RESET);
        port.ScsiPortNotification(NextRequest, d);
    };
    uint32_t srb = make_srb(port, 2);
    complete_target = 3;
    port.submit(srb);
    // Completing target 3 leaves the request for target 2 active, and the NextRequest sent with it
    // does not free the port while that request is outstanding.
    EXPECT_EQ(port.completions_of(srb), 0u);
    EXPECT_TRUE(port.busy());
    // The right target and unit end it, and since NextRequest was already given the port is idle
    // at once.
    port.ScsiPortCompleteRequest(port.device_extension(), 0, 2, 0, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(port.completion_of(srb)->srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_FALSE(port.busy());
}

TEST(ScsiPort, LogicalUnitExtensionsPerAddress) {
    x86::Machine m;
    ScsiPort port(m);
    FakeMiniport mini(port);
    ASSERT_EQ(mini.load(), STATUS_SUCCESS);
    uint32_t d = port.device_extension();
    uint32_t a = port.ScsiPortGetLogicalUnit(d, 0, 0, 0);
    ASSERT_NE(a, 0u);
    // Asking twice for one address must give the same block, or a miniport would lose its per-unit
    // state between calls.
    EXPECT_EQ(port.ScsiPortGetLogicalUnit(d, 0, 0, 0), a);
    EXPECT_NE(port.ScsiPortGetLogicalUnit(d, 0, 1, 0), a);
    EXPECT_NE(port.ScsiPortGetLogicalUnit(d, 0, 0, 1), a);
    EXPECT_EQ(port.ScsiPortGetLogicalUnit(d, 0, 8, 0), 0u);
    EXPECT_EQ(port.ScsiPortGetLogicalUnit(d, 1, 0, 0), 0u);
    auto ext = m.memory().phys(a, 100);
    EXPECT_TRUE(std::all_of(ext.begin(), ext.end(), [](uint8_t b) { return b == 0; }));

    x86::Machine m2;
    AdapterSettings none;
    none.no_lu_extensions = true;
    ScsiPort port2(m2, none);
    EXPECT_EQ(port2.ScsiPortGetLogicalUnit(0, 0, 0, 0), 0u);
}

TEST(ScsiPort, DeviceBasesForPortsAndMemory) {
    x86::Machine m;
    m.memory().map_region(0xFE000000, 0x4000);
    ScsiPort port(m);
    EXPECT_EQ(port.ScsiPortGetDeviceBase(0, Isa, 0, 0x300, 7, 1), 0x300u);
    EXPECT_EQ(port.ScsiPortGetDeviceBase(0, Isa, 0, 0xFE000000, 0x4000, 0), 0xFE000000u);
    EXPECT_EQ(port.ScsiPortGetDeviceBase(0, Isa, 0, 0xFE004000, 0x4000, 0), 0u);  // nothing there
    // Seven ports from 0xFFFF would run to 0x10005, past the 16-bit port space.
    EXPECT_EQ(port.ScsiPortGetDeviceBase(0, Isa, 0, 0xFFFF, 7, 1), 0u);
    port.ScsiPortFreeDeviceBase(0, 0x300);
    // Refused requests are recorded too, in call order, and freeing marks entry 0 instead of
    // removing it.
    ASSERT_EQ(port.mappings().size(), 4u);
    EXPECT_TRUE(port.mappings()[0].freed);
    EXPECT_FALSE(port.mappings()[1].freed);

    x86::Machine m2;
    m2.memory().map_region(0xFE000000, 0x4000);
    AdapterSettings failing;
    failing.fail_memory_mappings = true;
    ScsiPort port2(m2, failing);
    EXPECT_EQ(port2.ScsiPortGetDeviceBase(0, Isa, 0, 0xFE000000, 0x4000, 0), 0u);
    EXPECT_THROW(port2.code().call(0x1234, {}), x86::ProtectionFault);
}

TEST(ScsiPort, ClassDriverSplitsReadsByTheMaximumTransferLength) {
    x86::Machine m;
    ScsiPort port(m);
    FakeMiniport mini(port);
    // Must be set before load, as HwFindAdapter writes it to the configuration then. 0x4000 bytes
    // are 8 blocks of 2048, so 20 blocks split into 8, 8 and 4.
    mini.max_transfer = 0x4000;
    ASSERT_EQ(mini.load(), STATUS_SUCCESS);
    std::vector<std::pair<uint32_t, uint16_t>> reads;
    mini.start_io = [&](uint32_t d, uint32_t s) {
        auto srb = m.memory().read_phys<SCSI_REQUEST_BLOCK>(s);
        // The command block holds the block address in bytes 2 to 5 and the count in 7 and 8, high
        // byte first.
        uint32_t lba = uint32_t(srb.Cdb[2]) << 24 | srb.Cdb[3] << 16 | srb.Cdb[4] << 8 | srb.Cdb[5];
        uint16_t count = uint16_t(srb.Cdb[7] << 8 | srb.Cdb[8]);
        reads.emplace_back(lba, count);
        EXPECT_EQ(srb.DataTransferLength, count * 2048u);
        // Marks the first byte of each transfer with its block address, so byte 8 * 2048 of the
        // result reads 108 only if the second part landed right behind the first.
        m.memory().phys(srb.DataBuffer, srb.DataTransferLength)[0] = uint8_t(lba);
        mini.complete_and_next(d, s);
    };
    CdromClass cls(port);
    std::vector<uint8_t> got = cls.read_blocks(100, 20);
    EXPECT_EQ(reads, (std::vector<std::pair<uint32_t, uint16_t>>{{100, 8}, {108, 8}, {116, 4}}));
    ASSERT_EQ(got.size(), 20u * 2048);
    EXPECT_EQ(got[8 * 2048], 108);
    // A failed transfer gives nothing.
    mini.start_io = [&](uint32_t d, uint32_t s) {
        m.memory().write8_phys(s + offsetof(SCSI_REQUEST_BLOCK, SrbStatus), SRB_STATUS_ERROR);
        port.ScsiPortNotification(RequestComplete, d, s);
        port.ScsiPortNotification(NextRequest, d);
    };
    EXPECT_TRUE(cls.read_blocks(0, 3).empty());
}
