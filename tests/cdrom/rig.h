#pragma once
// One simulated PC with the host's CD-ROM service, the SCSI port driver and the miniport loaded into it.
#include "cdrom/torcd.h"
#include "host/cdrom/cd_host.h"
#include "platform/scsiport/cdrom_class.h"
#include "platform/scsiport/scsiport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace testrig {

struct RigOptions {
    hostcd::HostOptions host{};
    scsiport::AdapterSettings adapter{};
    cdrom::Build build = cdrom::Build::Current;
    uint16_t host_base = 0x300;
};

struct Rig {
    explicit Rig(RigOptions o = {})
        : host(m, o.host, o.host_base), port(m, o.adapter), image(port.allocate(cdrom::Torcd::IMAGE_SIZE)),
          torcd(port, image, o.build), cls(port) {}

    uint32_t load() {
        return port.load([this](uint32_t a, uint32_t b) { return torcd.DriverEntry(a, b); });
    }
    uint32_t devext() const { return port.device_extension(); }
    cdrom::DevExt dev() { return cdrom::DevExt(m.memory(), devext()); }

    // The sense key and ASC a following REQUEST SENSE reports.
    std::pair<uint8_t, uint8_t> sense() {
        scsiport::SrbResult r = cls.request_sense();
        EXPECT_EQ(r.srb_status, scsiport::SRB_STATUS_SUCCESS);
        return {uint8_t(r.data[2]), uint8_t(r.data[12])};
    }

    x86::Machine m;
    hostcd::CdHost host;
    scsiport::ScsiPort port;
    uint32_t image;
    cdrom::Torcd torcd;
    scsiport::CdromClass cls;
};

inline std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

} // namespace testrig
