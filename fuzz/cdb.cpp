// SCSI commands as a class driver could send them, through the port driver and the miniport to the host's
// CD-ROM service with a mixed disc in the drive (a data track and an audio track). Input: one byte of CDB
// length (1-16), two bytes of data-buffer length (little-endian), then the CDB. Every request must complete,
// report no more data than its buffer holds when it succeeds and leave the bytes behind the buffer alone.
#include "cdrom/torcd.h"
#include "host/cdrom/cd_host.h"
#include "platform/scsiport/cdrom_class.h"
#include "platform/scsiport/scsiport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t DATA_SECTORS = 40, AUDIO_SECTORS = 40, RAW_SECTOR = 2352;

// The disc's files live in a folder of their own for the run.
struct DiscFiles {
    DiscFiles() {
        std::string tmpl = (fs::temp_directory_path() / "fuzz-cdb-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::ofstream bin(dir / "disc.bin", std::ios::binary);
        for (uint32_t i = 0; i < DATA_SECTORS * 2048 + AUDIO_SECTORS * RAW_SECTOR; ++i) bin.put(char(i * 7));
        std::ofstream(dir / "disc.cue") << "FILE \"disc.bin\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n"
                                        << " TRACK 02 AUDIO\n  INDEX 01 00:00:40\n";
    }
    ~DiscFiles() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

struct Rig {
    Rig()
        : host(m), port(m), image(port.allocate(cdrom::Torcd::IMAGE_SIZE)), torcd(port, image), cls(port),
          disc(hostcd::Disc::from_cue(files.dir / "disc.cue")) {
        host.insert(disc);
        port.load([this](uint32_t a, uint32_t b) { return torcd.DriverEntry(a, b); });
    }

    DiscFiles files;
    x86::Machine m;
    hostcd::CdHost host;
    scsiport::ScsiPort port;
    uint32_t image;
    cdrom::Torcd torcd;
    scsiport::CdromClass cls;
    hostcd::Disc disc;
};

Rig& rig() {
    static Rig r;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    size_t cdb_length = size_t(data[0] % 16) + 1;
    uint32_t data_length = uint32_t(data[1] | data[2] << 8);
    if (size < 3 + cdb_length) return 0;
    Rig& r = rig();
    // Each input starts with the disc in the drive, unlocked.
    r.host.insert(r.disc);
    r.cls.prevent_removal(false);
    scsiport::SrbResult res = r.cls.execute(std::span<const uint8_t>(data + 3, cdb_length), data_length);
    // A failed MODE SENSE of page 01h reports 4 bytes whatever the buffer: only a success is held to its buffer.
    bool overran = res.srb_status == scsiport::SRB_STATUS_SUCCESS && res.data_transfer_length > data_length;
    if (!res.completed || !res.guard_intact || overran) std::abort();
    r.port.clear_events();
    r.port.clear_completions();
    r.host.clear_calls();
    return 0;
}
