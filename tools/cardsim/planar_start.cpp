// cardsim planar-start: loads and enables the planar VGA driver on Windows against the simulated host, draws
// a window frame with FASTBORDER over a desktop and a window filled by blits handed to the host, sets and
// moves the cursor, and writes the host's picture of the VGA screen.
#include "display/planar/colours.h"
#include "display/planar/driver.h"
#include "display/planar/gdiinfo.h"
#include "display/planar/image_resources.h"
#include "display/planar/phys_objects.h"
#include "host/display/planar_host.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Runs one pass of a display driver's life against simulated hardware and judges it by what
// reached the host. planar_start builds the machine first, then the driver, and calls the driver
// in GDI's order: load, the two ENABLE calls, drawing, cursor, DISABLE. The drawing travels over
// two ports to the host, and TrafficLog taps those ports to turn the writes into text. The exit
// code rests on FASTBORDER's answer and on the host's list of framing errors, so a garbled command
// fails the run even when the picture looks right.
std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// The port-link writes, one line a command: each block's marker and words, then the operation byte.
class TrafficLog {
public:
    explicit TrafficLog(x86::PortBus& ports) : ports_(ports) {
        tap_ = ports_.add_tap([this](const x86::PortAccess& a) {
            if (a.dir != x86::PortAccess::Dir::Out) return;
            if (a.port == host::PlanarHost::COMMAND_PORT) {
                // A PATTERN or PARAMS byte opens a block and leaves the line open; any other
                // command byte ends it. So PATTERN, its words, PARAMS, its words and an operation
                // byte make a single entry.
                const bool marker = a.value == host::PlanarHost::PATTERN || a.value == host::PlanarHost::PARAMS;
                line_ += (line_.empty() ? "" : "  ") + host::PlanarHost::command_name(uint8_t(a.value));
                // The count restarts at each command byte, so the limit on printed words holds for
                // each block and not for the whole line.
                words_ = 0;
                if (!marker) {
                    lines.push_back(line_);
                    line_.clear();
                }
            } else if (a.port == host::PlanarHost::DATA_PORT) {
                // Words one to eight are printed, the ninth adds the dots and later ones are only
                // counted, which keeps a long pattern from swamping the log.
                if (++words_ <= 8) line_ += " " + hex(a.value, a.width == 16 ? 4 : 2);
                else if (words_ == 9) line_ += " ...";
            }
        });
    }
    ~TrafficLog() { ports_.remove_tap(tap_); }
    std::vector<std::string> lines;

private:
    x86::PortBus& ports_;
    int tap_;
    std::string line_;
    unsigned words_ = 0;
};

// The driver's own arrow cursor resource as GDI hands it over: its DIB rows (bottom-up, XOR then AND) turned
// into a CURSORSHAPE.
x86::FarPtr arrow_shape(win16::GdiObjects& gdi) {
    const std::vector<uint8_t> res = *planar::image_resource(planar::RT_CURSOR, 1);
    // The rows start after the hotspot (4 bytes), the bitmap header (40) and two palette entries
    // (8), so XOR begins at 52. Its 32 rows of 4 bytes take 128, which puts AND at 180.
    const size_t xor_rows = 4 + 40 + 8, and_rows = xor_rows + 128;
    std::vector<uint8_t> and_mask(128), xor_mask(128);
    for (size_t y = 0; y < 32; ++y)
        for (size_t k = 0; k < 4; ++k) {
            // Row 0 of the shape is the last row of the DIB: for y = 0 and k = 0 the XOR byte
            // comes from 52 + 31 * 4 = 176.
            xor_mask[y * 4 + k] = res[xor_rows + (31 - y) * 4 + k];
            and_mask[y * 4 + k] = res[and_rows + (31 - y) * 4 + k];
        }
    // The hotspot is two little-endian words at the head of the resource. The AND mask goes first
    // here, the reverse of the resource's order.
    return gdi.create_cursor_shape(uint16_t(res[0] | res[1] << 8), uint16_t(res[2] | res[3] << 8), 32, 32, and_mask,
                                   xor_mask);
}

// The demo fills this by position, so the order build, out, log matters. An empty out means no
// picture is written.
struct PlanarStartOptions {
    std::string build = "800x600", out;
    bool log = false;
};

int planar_start(const PlanarStartOptions& o, std::ostream& out) {
    const std::string& build_name = o.build;
    // A name other than the two tested below keeps the 800x600 build; the command line's own check
    // refuses unknown names before they get here.
    planar::Build build = planar::Build::SVGA_800x600;
    if (build_name == "640x480") build = planar::Build::VGA_640x480;
    else if (build_name == "V01") build = planar::Build::VGA_V01;
    const std::string& path = o.out;
    const bool log = o.log;

    cardsim::TempWindowsDir dir;
    win16::WindowsPc pc(dir.path, true);
    x86::Machine& machine = pc.machine;
    win16::Kernel& kernel = pc.kernel;
    hw::Vga vga(machine);
    hw::VgaBios vga_bios(machine, vga);
    vmm::EnhancedMode enhanced(machine);
    host::PlanarHost arm(machine, vga);
    // The tap goes in before the driver exists, so the log also holds what loading and enabling
    // send.
    TrafficLog traffic(machine.ports());
    win16::GdiObjects gdi(kernel);

    planar::PlanarDriver driver(kernel, build);
    const auto& t = driver.build_traits();
    out << "driver: " << t.module_name << ", " << t.width << "x" << t.height
        << (t.software_cursor ? ", V01 (cursor drawn in video memory)" : "") << "\n";
    // ENABLE is called twice, as GDI does: the first call only asks for the device's description,
    // the second sets the device up in pdevice, which the later drawing calls need.
    x86::FarPtr gdiinfo = gdi.allocate(planar::GDIINFO_SIZE), pdevice = gdi.allocate(planar::PDEVICE_SIZE);
    out << "load entry: " << driver.vga_driver_load() << "\n";
    out << "ENABLE (GDIINFO): " << driver.ENABLE(gdiinfo, 1) << "\n";
    const uint16_t enabled = driver.ENABLE(pdevice, 0);
    out << "ENABLE (device): " << enabled << (enabled ? "  BIOS mode " + hex(t.bios_mode, 2) + "h" : "") << "\n";
    if (!enabled) return 1;

    // Drawing takes the driver's own form of a brush, so the GDI brush is realized into fresh
    // memory and the address of that is returned.
    auto brush = [&](uint32_t colour) {
        x86::FarPtr phys = gdi.allocate(sizeof(planar::VgaPhysBrush));
        driver.REALIZEOBJECT(pdevice, win16::OBJ_BRUSH, gdi.create_brush(win16::BS_SOLID, colour), phys, {});
        return phys;
    };
    auto rect = [&](int16_t l, int16_t top, int16_t r, int16_t b) {
        x86::FarPtr at = gdi.allocate(sizeof(win16::RECT));
        kernel.memory().write(at, win16::RECT{l, top, r, b});
        return at;
    };
    // Fills as BITBLT hands them over: the cursor excluded around each.
    auto fill = [&](int16_t x, int16_t y, int16_t w, int16_t h, x86::FarPtr with) {
        // The excluded rectangle includes its last column and row, hence the - 1: a full 800x600
        // fill excludes 0,0 to 799,599, while the blit takes width and height. Each exclude is
        // paired with an unexclude after the blit.
        driver.vga_cursor_exclude(x, y, int16_t(x + w - 1), int16_t(y + h - 1));
        driver.vga_host_blt({pdevice, x, y, {}, 0, 0, w, h, 0x00F00021, with, 0});
        driver.vga_cursor_unexclude();
    };
    const int16_t w = int16_t(t.width), h = int16_t(t.height);
    // On an 800x600 screen these give 100, 75, 600 and 450: a window 500 wide and 375 high. The
    // right and bottom edges lie just outside it, so widths are plain differences.
    const int16_t l = int16_t(w / 8), top = int16_t(h / 8), r = int16_t(w - w / 4), b = int16_t(h - h / 4);
    fill(0, 0, w, h, brush(0x808000));                                      // the desktop
    fill(l, top, int16_t(r - l), int16_t(b - top), brush(0xFFFFFF));         // the window
    fill(int16_t(l + 4), int16_t(top + 4), int16_t(r - l - 8), 18, brush(0x800000));  // its caption
    // The frame comes after the fills, which would otherwise paint over it. The last rectangle
    // covers the whole screen, and the answer has to be 1 for the run to pass.
    const uint16_t border = driver.FASTBORDER(rect(l, top, r, b), 4, 4, 0x00F00021, pdevice, brush(0xC0C0C0), {},
                                              rect(0, 0, w, h));
    out << "FASTBORDER: " << border << "\n";
    driver.SETCURSOR(arrow_shape(gdi));
    // The first move goes to the screen's centre, the second to a point 20 and 30 pixels in from
    // the window's right and bottom edges (580,420 at 800x600). The positions reported below
    // follow the second.
    driver.MOVECURSOR(int16_t(w / 2), int16_t(h / 2));
    driver.MOVECURSOR(int16_t(r - 20), int16_t(b - 30));
    // The pointer is null when the driver keeps no cursor in video memory, and the report then has
    // no such line.
    if (const planar::VgaSoftCursor* soft = driver.soft_cursor())
        out << "cursor in video memory: " << (soft->drawn() ? "drawn" : "not drawn") << " at " << soft->drawn_x()
            << "," << soft->drawn_y() << "\n";
    const auto& c = arm.cursor();
    out << "host cursor: " << (c.visible ? "shown" : "hidden") << " at " << c.x << "," << c.y << ", " << c.rows
        << " rows\n";
    // The count is taken before DISABLE, so commands sent by disabling appear neither here nor in
    // the listing.
    out << "port-link commands: " << traffic.lines.size() << ", framing errors: " << arm.errors().size() << "\n";
    if (log)
        for (const std::string& line : traffic.lines) out << "  " << line << "\n";
    for (const std::string& e : arm.errors()) out << "  error: " << e << "\n";
    if (!path.empty()) {
        host::HostPalette palette{};
        // The first 16 palette entries are set from the driver's colour table; the rest stay zero.
        for (unsigned i = 0; i < 16; ++i)
            palette[i] = {planar::COLOUR_TABLE[i].r, planar::COLOUR_TABLE[i].g, planar::COLOUR_TABLE[i].b, 0};
        if (!host::write_png(arm.picture(t.width, t.height), palette, path)) {
            out << "cannot write " << path << "\n";
            return 1;
        }
        out << "picture: " << path << "\n";
    }
    out << "DISABLE: " << hex(driver.DISABLE(pdevice), 4) << "h\n";
    // The error list is read again after DISABLE, so an error raised while disabling fails the run
    // too.
    return border == 1 && arm.errors().empty() ? 0 : 1;
}

cardsim::Run define(CLI::App& app) {
    // Parsing fills the options after define has returned, so the returned function shares
    // ownership of them and reads them only when it runs.
    auto o = std::make_shared<PlanarStartOptions>();
    app.add_option("--build", o->build, "the VGA driver's build")->check(CLI::IsMember({"800x600", "640x480", "V01"}));
    cardsim::add_output(app, o->out, "the PNG file for the host's picture");
    app.add_flag("--log", o->log, "list every port-link command");
    return [o](std::ostream& out) { return planar_start(*o, out); };
}

const cardsim::Command command{"planar-start", "the VGA driver enables, draws a window frame and shows the cursor",
                               define, 22, [](cardsim::DemoFiles& files, std::ostream& out) {
                                   return planar_start({"800x600", files.path("planar-800x600.png").string(), false},
                                                       out);
                               }};

} // namespace
