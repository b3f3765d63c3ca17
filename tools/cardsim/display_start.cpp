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
#include "tools/cardsim/temp_windows_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

std::string bytes_text(const std::vector<uint8_t>& b, size_t max) {
    std::string s;
    for (size_t i = 0; i < b.size() && i < max; ++i) s += (i ? " " : "") + hex(b[i], 2);
    if (b.size() > max) s += " ...";
    return s;
}

int display_start(const cardsim::Args& args, std::ostream& out) {
    unsigned bpp = std::stoul(cardsim::option(args, "--bpp", "8"));
    bool palettised = cardsim::has_flag(args, "--palettised");
    bool port_mode = cardsim::has_flag(args, "--port-mode");
    card::Build build = cardsim::card_build(cardsim::option(args, "--build", "2.17"));
    const card::BuildTraits traits = card::traits(build);
    unsigned version = std::stoul(cardsim::option(args, "--host-version", hex(traits.demanded_version, 4)), nullptr, 16);
    if (version > 0xFFFF || bpp > 0xFFFF) throw std::invalid_argument("value out of range");

    cardsim::TempWindowsDir dir;
    std::ofstream(dir.path / "SYSTEM.INI") << "[display]\nx_resolution=1024\ny_resolution=768\nbpp=" << bpp
                                           << "\npalettized=" << (palettised ? 1 : 0) << "\nIgnoreRegistry=1\n";
    win16::WindowsPc pc(dir.path, true);
    x86::Machine& machine = pc.machine;
    bios::Bios& bios = pc.bios;
    win16::Kernel& kernel = pc.kernel;
    vmm::EnhancedMode enhanced(machine);
    vmm::VirtualDisplay vdd(machine, enhanced);
    host::ArmSupport host(machine);
    host.info.version = uint16_t(version);
    host.info.bpp = uint16_t(bpp);
    host.info.flags = palettised ? 0x0002 : 0;
    if (port_mode) host.info.window_segment = 0;
    std::optional<host::CardPortHost> port_host;
    if (traits.port_link) port_host.emplace(machine, host);

    out << "host: ARM support " << hex(host.info.version, 4) << "h, " << host.info.width << "x" << host.info.height
        << " at " << bpp << " bpp" << (palettised ? " palettised" : "") << ", "
        << (traits.port_link ? "port link" : port_mode ? "no window (port transfer)" : "window at D000:0000") << "\n";

    card::CardDriver driver(kernel, build);
    uint16_t gdiinfo = kernel.GlobalAlloc(0, card::GDIINFO_SIZE);
    uint16_t pdevice = kernel.GlobalAlloc(0, card::PDEVICE_SIZE);
    uint16_t loaded = driver.library_entry();
    out << "library entry: " << loaded << "\n";
    uint16_t info = 0, device = 0;
    if (loaded) {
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

    if (port_host) {
        out << "port-link operations:";
        for (uint8_t op : port_host->operations()) out << " " << hex(op, 2) << "h";
        out << "\n";
    } else {
        out << "packets:\n";
    }
    unsigned n = 0;
    for (const auto& p : host.packets()) {
        out << "  " << ++n << "  " << hex(p.command, 2) << "h " << host::ArmSupport::command_name(p.command)
            << (p.through_window ? (p.doorbell ? "  window+doorbell" : "  window") : "  port") << "  header["
            << p.header.size() << "] " << bytes_text(p.header, 12);
        if (!p.data.empty()) out << "  data[" << p.data.size() << "] " << bytes_text(p.data, 8);
        out << "\n";
    }
    if (!port_host) out << "status reads: " << host.status_reads() << "\n";
    if (device) out << "DISABLE: " << hex(driver.DISABLE({pdevice, 0}), 4) << "h\n";
    return loaded && info && device ? 0 : 1;
}

const cardsim::Command command{"display-start",
                               "[--build VERSION] [--bpp N] [--palettised] [--port-mode] [--host-version HEX]",
                               display_start, 20};

} // namespace
