// A CD image served by the host and read through the miniport, as the CD-ROM class driver would.
#include "cdrom/torcd.h"
#include "host/cdrom/cd_host.h"
#include "platform/scsiport/cdrom_class.h"
#include "platform/scsiport/scsiport.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace cardsim {
namespace {

using namespace scsiport;

// A whole simulated PC with the disc already in its drive. Members are initialised in the order
// they are declared and each is built from ones before it, so `machine` has to stay first, and
// `image` between `port` and `torcd`.
struct CdPc {
    explicit CdPc(hostcd::Disc disc, bool port_mode)
        : host(machine, options(port_mode)), port(machine), image(port.allocate(cdrom::Torcd::IMAGE_SIZE)),
          torcd(port, image), cls(port) {
        host.insert(std::move(disc));
    }
    static hostcd::HostOptions options(bool port_mode) {
        hostcd::HostOptions o;
        o.windows = !port_mode;
        return o;
    }
    x86::Machine machine;
    hostcd::CdHost host;
    ScsiPort port;
    uint32_t image;
    cdrom::Torcd torcd;
    CdromClass cls;
};

// The range must lie within `d`; nothing here checks it.
std::string text(const std::vector<uint8_t>& d, size_t from, size_t n) { return {d.begin() + long(from), d.begin() + long(from + n)}; }
// SCSI data is big-endian, whatever the host is.
uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
std::string msf(uint32_t lba) {
    // Disc time runs at 75 blocks a second and starts 150 blocks before LBA 0: LBA 16 becomes 166,
    // which is 00:02:16.
    uint32_t f = lba + 150;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", f / 4500, f / 75 % 60, f % 75);
    return buf;
}

// Reports a failed request with the sense data that explains it; returns whether it succeeded.
bool check(CdromClass& cls, const SrbResult& r, const char* what, std::ostream& out) {
    if (r.completed && r.srb_status == SRB_STATUS_SUCCESS) return true;
    // Asked for at once, because sense data describes the last failed command and a further
    // command could replace it. The key is in the low four bits of byte 2, the additional code in
    // byte 12.
    SrbResult sense = cls.request_sense();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s failed: SRB status %02Xh, sense key %X, ASC %02Xh\n", what, r.srb_status,
                  sense.data[2] & 0x0F, sense.data[12]);
    out << buf;
    return false;
}

bool load_driver(CdPc& pc, std::ostream& out) {
    // The port calls the driver's entry point through this function and supplies both arguments
    // itself, so the driver starts up inside load().
    uint32_t status = pc.port.load([&](uint32_t a, uint32_t b) { return pc.torcd.DriverEntry(a, b); });
    if (status != STATUS_SUCCESS) {
        out << "the miniport found no host CD-ROM service (status " << std::hex << status << std::dec << ")\n";
        return false;
    }
    return true;
}

bool show_identity(CdPc& pc, std::ostream& out) {
    SrbResult inq = pc.cls.inquiry();
    if (!check(pc.cls, inq, "INQUIRY", out)) return false;
    // INQUIRY data has fixed text fields: the vendor at byte 8, the product at 16 and the revision
    // at 32.
    out << "drive: \"" << text(inq.data, 8, 8) << "\" \"" << text(inq.data, 16, 16) << "\" \"" << text(inq.data, 32, 4)
        << "\", " << (pc.torcd.build() == cdrom::Build::Current ? "" : "older build, ")
        << (cdrom::DevExt(pc.machine.memory(), pc.port.device_extension()).window_mode() ? "window transfers"
                                                                                          : "port transfers")
        << "\n";
    // The result is not looked at, so a drive that is not ready shows up only in READ CAPACITY
    // below.
    pc.cls.test_unit_ready();  // a first status call, as the class driver makes one
    SrbResult cap = pc.cls.read_capacity();
    if (!check(pc.cls, cap, "READ CAPACITY", out)) return false;
    // The drive reports the number of the last block, hence the 1: a last block of 299 means 300
    // blocks.
    out << "capacity: " << be32(cap.data, 0) + 1 << " blocks of " << be32(cap.data, 4) << " bytes\n";
    return true;
}

bool show_toc(CdPc& pc, std::ostream& out) {
    SrbResult toc = pc.cls.read_toc(false, 0);
    if (!check(pc.cls, toc, "READ TOC", out)) return false;
    // The length field does not count its own two bytes. Three tracks and the lead-out are four
    // descriptors of 8 bytes after a 4-byte header, 36 bytes in all, and the field says 34.
    uint32_t length = uint32_t(toc.data[0] << 8 | toc.data[1]) + 2;
    // An incomplete descriptor at the end is left out.
    for (size_t at = 4; at + 8 <= length; at += 8) {
        uint8_t track = toc.data[at + 2];
        // This control bit marks a data track; without it the track is audio.
        bool data = toc.data[at + 1] & 0x04;
        uint32_t lba = be32(toc.data, at + 4);
        char line[80];
        // Track AAh is the standard's number for the lead-out, whose address is the end of the
        // last track.
        if (track == 0xAA) std::snprintf(line, sizeof line, "lead-out        LBA %6u  %s\n", lba, msf(lba).c_str());
        else std::snprintf(line, sizeof line, "track %2u  %-5s LBA %6u  %s\n", track, data ? "data" : "audio", lba, msf(lba).c_str());
        out << line;
    }
    return true;
}

struct CdromOptions {
    std::string image;
    bool cue = false, toc = false, port_mode = false;
    uint64_t lba = 0;  // wider than a block number, so that one too large is refused as out of range
    uint32_t count = 1;
    std::string out;
};

// Reads `count` blocks from `lba` into `file`. Each transfer goes to a file beside it as it arrives, which takes
// the file's name once every block is there; a read that fails leaves the file as it was and says on standard
// error which block failed and why.
bool read_to_file(CdPc& pc, uint32_t lba, uint32_t count, const std::string& file) {
    // Lies in the same folder as the final file, so the rename below stays within one file system.
    std::string partial = file + ".partial";
    std::ofstream f(partial, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + partial);
    // Counts the blocks that arrived. When a read from LBA 100 fails after 32 blocks, the message
    // names LBA 132.
    uint64_t done = 0;
    bool read = pc.cls.read_blocks(lba, count, [&](std::span<const uint8_t> bytes) {
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        done += bytes.size() / 2048;
    });
    // Closing flushes what is still buffered, so a disk that filled up at the very end shows in
    // `f` before the file gets its name.
    f.close();
    if (!read || !f) std::filesystem::remove(partial);
    if (!read) {
        // read_blocks() tells only that it failed, so the reason is fetched here before any other
        // command goes out.
        SrbResult sense = pc.cls.request_sense();
        char line[120];
        std::snprintf(line, sizeof line, "cardsim cdrom: READ(10) at LBA %llu failed: sense key %X, ASC %02Xh\n",
                      static_cast<unsigned long long>(lba + done), sense.data[2] & 0x0F, sense.data[12]);
        std::cerr << line;
        return false;
    }
    if (!f) throw std::runtime_error("cannot write " + file);
    std::filesystem::rename(partial, file);
    return true;
}

// Gives the command's exit code: 1 as soon as a step fails, each step having reported its own
// reason. The table of contents is shown unless blocks were read, and after a read only when asked
// for.
int run_image(const hostcd::Disc& disc, const CdromOptions& o, bool read, std::ostream& out) {
    CdPc pc(disc, o.port_mode);
    if (!load_driver(pc, out) || !show_identity(pc, out)) return 1;
    if (read) {
        if (!read_to_file(pc, uint32_t(o.lba), o.count, o.out)) return 1;
        out << "wrote " << o.count << " blocks from LBA " << o.lba << " to " << o.out << "\n";
        if (!o.toc) return 0;
    }
    return show_toc(pc, out) ? 0 : 1;
}

// The demo's disc: a cue sheet over one BIN with a data track and two audio tracks.
std::filesystem::path make_demo_disc(const std::filesystem::path& dir) {
    // 300 blocks of 2048 bytes, 4 seconds in disc time. The zeros around the greeting let the demo
    // find where its text ends.
    std::vector<uint8_t> bin(300 * 2048, 0);
    std::string greeting = "Hello from the host's CD-ROM drive.";
    std::copy(greeting.begin(), greeting.end(), bin.begin() + 16 * 2048);
    // 450 audio sectors of 2352 bytes, each filled with its own number modulo 256.
    for (int s = 0; s < 450; ++s) bin.insert(bin.end(), 2352, uint8_t(s));
    std::ofstream(dir / "demo.bin", std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), long(bin.size()));
    // The times have to match the sizes above: 00:04:00 is block 300, where the data ends, and
    // 00:08:00 is block 600, which leaves 300 sectors for track 2 and 150 for track 3.
    std::ofstream(dir / "demo.cue") << "FILE \"demo.bin\" BINARY\n"
                                       "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                       "  TRACK 02 AUDIO\n    INDEX 01 00:04:00\n"
                                       "  TRACK 03 AUDIO\n    INDEX 01 00:08:00\n";
    return dir / "demo.cue";
}

// The demo disc's story: what the drive tells, a block of its data track, audio playing, a locked tray; its
// data track is read into `data` when one is given.
int run_demo(const std::string& data, std::ostream& out) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cardsim-cdrom-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so `tmpl` holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a directory for the demo disc");
    std::filesystem::path dir = tmpl;
    hostcd::Disc disc = hostcd::Disc::from_cue(make_demo_disc(dir));
    std::filesystem::remove_all(dir);  // the disc keeps its file open
    CdPc pc(disc, false);
    if (!load_driver(pc, out) || !show_identity(pc, out) || !show_toc(pc, out)) return 1;

    SrbResult block = pc.cls.read10(16, 1, 2048);
    if (!check(pc.cls, block, "READ(10)", out)) return 1;
    auto end = std::find(block.data.begin(), block.data.end(), uint8_t(0));
    out << "block 16 reads \"" << std::string(block.data.begin(), end) << "\"\n";
    if (!data.empty()) {
        if (!read_to_file(pc, 0, 300, data)) return 1;
        out << "wrote the data track, 300 blocks, to " << data << "\n";
    }

    // Starts at track 2 and plays its 300 blocks, 4 seconds, so that it is still playing when
    // asked 2 seconds later.
    if (!check(pc.cls, pc.cls.play_audio10(300, 300), "PLAY AUDIO", out)) return 1;
    // Moves the simulated clock; the demo itself does not wait.
    pc.machine.clock().advance_ms(2000);
    SrbResult sub = pc.cls.read_subchannel(true, true, 1);
    if (!check(pc.cls, sub, "READ SUB-CHANNEL", out)) return 1;
    char line[96];
    // Byte 6 is the track, bytes 9 to 11 the time on the disc and 13 to 15 the time within the
    // track. Two seconds after block 300 is block 450, which is 00:08:00 on the disc and 00:02:00
    // into the track.
    std::snprintf(line, sizeof line, "playing track %u, 2 s later at %02u:%02u:%02u (%02u:%02u:%02u into the track)\n",
                  sub.data[6], sub.data[9], sub.data[10], sub.data[11], sub.data[13], sub.data[14], sub.data[15]);
    out << line;

    // From here on a failure is printed but does not end the demo.
    check(pc.cls, pc.cls.prevent_removal(true), "PREVENT", out);
    // The request's own result is dropped; the host is asked below whether the tray really opened.
    pc.cls.start_stop(true, false);
    out << "eject while locked: the disc " << (pc.host.tray_open() ? "came out" : "stays in") << "\n";
    check(pc.cls, pc.cls.prevent_removal(false), "ALLOW", out);
    pc.cls.start_stop(true, false);
    out << "eject after unlocking: the disc " << (pc.host.tray_open() ? "came out" : "stays in") << "\n";
    // With the disc out this is meant to fail, so it goes round check() and the sense data is
    // shown as part of the story.
    pc.cls.test_unit_ready();
    SrbResult sense = pc.cls.request_sense();
    std::snprintf(line, sizeof line, "TEST UNIT READY now: sense key %X, ASC %02Xh\n", sense.data[2] & 0x0F, sense.data[12]);
    out << line;
    return 0;
}

Run define(CLI::App& app) {
    // Shared with the function returned below, because the options are filled in by the parser
    // after define() has returned.
    auto o = std::make_shared<CdromOptions>();
    auto* image = add_input(app, o->image, "IMAGE", "the disc image, an ISO file or a cue sheet (without one: a demo disc)");
    app.add_flag("--cue", o->cue, "IMAGE is a cue sheet")->needs(image);
    auto* out = add_output(app, o->out, "the file for the blocks read")->needs(image);
    auto* read = app.add_option("--read", o->lba, "read blocks from this LBA into --out")
                     ->check(CLI::Range(uint64_t(0), uint64_t(0xFFFFFFFF)))
                     ->needs(out);
    // Added once both options exist. Together with the link the other way, it refuses --out
    // without --read as well as --read without --out.
    out->needs(read);
    app.add_option("--count", o->count, "how many blocks to read")->check(CLI::Range(1u, 0xFFFFFFFFu))->needs(read);
    app.add_flag("--toc", o->toc, "show the table of contents after the read")->needs(image);
    app.add_flag("--port-mode", o->port_mode, "the host offers no memory window")->needs(image);
    return [o, image, read](std::ostream& out) {
        if (!*image) return run_demo("", out);
        // The sum is 64 bits wide: one block from LBA FFFFFFFFh just fits, two do not. This has to
        // come before run_image(), which narrows the LBA to 32 bits.
        if (*read && o->lba + o->count > 0x100000000u)
            throw UsageError("--count: " + std::to_string(o->count) + " blocks from LBA " + std::to_string(o->lba) +
                             " go past the last block a READ(10) can address");
        hostcd::Disc disc = o->cue ? hostcd::Disc::from_cue(o->image) : hostcd::Disc::from_iso(o->image);
        return run_image(disc, *o, read->count() > 0, out);
    };
}

// As a demo the command also keeps the data track in a file, which it does not do when a user runs
// it without an IMAGE.
const Command cdrom_command{"cdrom", "a CD image served by the host and read through the miniport", define, 40,
                            [](DemoFiles& files, std::ostream& out) {
                                return run_demo(files.path("cd-data.bin").string(), out);
                            }};

} // namespace
} // namespace cardsim
