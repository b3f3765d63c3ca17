// cardsim display-start: loads and enables a build of the card display driver on Windows 95 against the
// simulated ARM support, then prints the host's packet log (or, for the builds before 2.00, the port-link
// operations it carried out) and what the driver returned.
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "display/card/host_commands.h"
#include "host/display/arm_support.h"
#include "host/display/card_port_host.h"
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/card_builds.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// The width is a minimum, filled with zeros: hex(0x2F, 4) gives "002F", while a value with more
// digits than asked is written whole. The buffer holds the eight digits of a 32-bit value with
// room to spare.
std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// Writes at most max bytes, and " ..." only when some were left out. With max 2, the bytes 01 02
// 03 become "01 02 ..." and 01 02 stay "01 02".
std::string bytes_text(const std::vector<uint8_t>& b, size_t max) {
    std::string s;
    for (size_t i = 0; i < b.size() && i < max; ++i) s += (i ? " " : "") + hex(b[i], 2);
    if (b.size() > max) s += " ...";
    return s;
}

struct StartOptions {
    unsigned bpp = 8;
    bool palettised = false;
    bool port_mode = false;
    std::string build = "2.17";
    std::string host_version;  // hex; the version the build demands when empty
};

// Checks a 16-bit number in hex, one to four digits: empty when it is one, else what is wrong.
std::string hex16(const std::string& text) {
    // An empty text fails too, so host_version is empty only when the option was not given. The
    // limit of four digits keeps the parsed number within the 16 bits it is later cut to.
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
               ? ""
               : "must be one to four hex digits";
}

// Sets up the PC and the host, then takes the driver through library entry, ENABLE for GDIINFO,
// ENABLE for the device and DISABLE. Each step runs only if the one before returned non-zero.
int display_start(const StartOptions& o, std::ostream& out) {
    const unsigned bpp = o.bpp;
    const bool palettised = o.palettised, port_mode = o.port_mode;
    card::Build build = cardsim::card_build(o.build);
    const card::BuildTraits traits = card::traits(build);
    // Both sources go through the same hex parse, so the build's own number is first written as
    // text: 0x0200 becomes "0200" and then 0x200 again.
    unsigned version = std::stoul(o.host_version.empty() ? hex(traits.demanded_version, 4) : o.host_version, nullptr, 16);

    // Declared before the PC that works in it, so it is destroyed after the PC.
    cardsim::TempWindowsDir dir;
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before WindowsPc is given the folder.
    std::ofstream(dir.path / "SYSTEM.INI") << "[display]\nx_resolution=1024\ny_resolution=768\nbpp=" << bpp
                                           << "\npalettized=" << (palettised ? 1 : 0) << "\nIgnoreRegistry=1\n";
    win16::WindowsPc pc(dir.path, true);
    x86::Machine& machine = pc.machine;
    bios::Bios& bios = pc.bios;
    win16::Kernel& kernel = pc.kernel;
    vmm::EnhancedMode enhanced(machine);
    vmm::VirtualDisplay vdd(machine, enhanced);
    host::ArmSupport host(machine);
    // The host's answers have to be in place before any driver code runs, which first happens at
    // library_entry.
    host.info.version = uint16_t(version);
    host.info.bpp = uint16_t(bpp);
    host.info.flags = palettised ? 0x0002 : 0;
    // Segment 0 stands for a host without a memory window.
    if (port_mode) host.info.window_segment = 0;
    std::optional<host::CardPortHost> port_host;
    // Attached for port-link builds only. It is built on both the machine and the host, so it is
    // declared after them and goes first.
    if (traits.port_link) port_host.emplace(machine, host);

    out << "host: ARM support " << hex(host.info.version, 4) << "h, " << host.info.width << "x" << host.info.height
        << " at " << bpp << " bpp" << (palettised ? " palettised" : "") << ", "
        << (traits.port_link ? "port link" : port_mode ? "no window (port transfer)" : "window at D000:0000") << "\n";

    card::CardDriver driver(kernel, build);
    uint16_t gdiinfo = kernel.GlobalAlloc(0, card::GDIINFO_SIZE);
    uint16_t pdevice = kernel.GlobalAlloc(0, card::PDEVICE_SIZE);
    uint16_t loaded = driver.library_entry();
    out << "library entry: " << loaded << "\n";
    // These stay 0 when their step is never reached, which skips the later steps and makes the
    // exit status 1.
    uint16_t info = 0, device = 0;
    if (loaded) {
        // The last argument chooses the kind of call: 1 fills the GDIINFO block and 0, further
        // down, enables the device in the PDEVICE block.
        info = driver.ENABLE({gdiinfo, 0}, 1);
        out << "ENABLE (GDIINFO): " << info;
        if (info) {
            auto w = [&](uint16_t off) { return kernel.memory().read16({gdiinfo, off}); };
            out << "  HorzRes " << w(card::GDIINFO_HORZ_RES) << ", VertRes " << w(card::GDIINFO_VERT_RES)
                << ", BitsPixel " << w(card::GDIINFO_BITS_PIXEL) << ", Raster " << hex(w(card::GDIINFO_RASTER), 4)
                << "h, PalColors " << w(card::GDIINFO_PAL_COLORS);
        }
        out << "\n";
    }
    if (info) {
        device = driver.ENABLE({pdevice, 0}, 0);
        out << "ENABLE (device): " << device;
        if (device) out << "  mode class " << unsigned(driver.mode_class()) << ", display active";
        out << "\n";
    }
    if (!bios.teletype().empty()) {
        std::string text = bios.teletype();
        std::erase(text, '\r');
        out << "text screen: " << text;
    }

    // Only the heading depends on the link. The packet loop below runs either way, so packets
    // logged by the host in a port-link run would follow the operations.
    if (port_host) {
        out << "port-link operations:";
        for (uint8_t op : port_host->operations()) out << " " << hex(op, 2) << "h";
        out << "\n";
    } else {
        out << "packets:\n";
    }
    unsigned n = 0;
    for (const auto& p : host.packets()) {
        // The doorbell is told only for packets sent through the window. At most 12 header bytes
        // and 8 data bytes are shown, but the brackets give the full sizes.
        out << "  " << ++n << "  " << hex(p.command, 2) << "h " << host::ArmSupport::command_name(p.command)
            << (p.through_window ? (p.doorbell ? "  window+doorbell" : "  window") : "  port") << "  header["
            << p.header.size() << "] " << bytes_text(p.header, 12);
        if (!p.data.empty()) out << "  data[" << p.data.size() << "] " << bytes_text(p.data, 8);
        out << "\n";
    }
    if (!port_host) out << "status reads: " << host.status_reads() << "\n";
    // Called after the log has been printed, so whatever DISABLE sends is not in the list above.
    // Its result is shown but has no part in the exit status.
    if (device) out << "DISABLE: " << hex(driver.DISABLE({pdevice, 0}), 4) << "h\n";
    return loaded && info && device ? 0 : 1;
}

// The options are shared because CLI11 writes into them during the parse, after this function has
// returned, and the returned run reads them later still.
cardsim::Run define(CLI::App& app) {
    auto o = std::make_shared<StartOptions>();
    cardsim::add_card_build(app, o->build);
    cardsim::add_depth(app, o->bpp, {1, 4, 8, 16, 24, 32});
    app.add_flag("--palettised", o->palettised, "the host announces the palettised mode");
    app.add_flag("--port-mode", o->port_mode, "the host offers no memory window");
    app.add_option("--host-version", o->host_version, "the ARM support's version in hex (default: the one the build demands)")
        ->type_name("HEX")
        ->check(CLI::Validator(hex16, ""));
    return [o](std::ostream& out) { return display_start(*o, out); };
}

const cardsim::Command command{"display-start", "the display driver loads and enables against the simulated host",
                               define, 20};

} // namespace
