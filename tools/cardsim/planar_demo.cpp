// cardsim planar-demo: a desktop drawn on the VGA screen through the planar driver's entries as GDI calls
// them, written as the host's picture. Each scene is a small function on the shared desk; scenes keep to
// their own part of the screen so that each can be checked apart.
#include "display/planar/colours.h"
#include "display/planar/driver.h"
#include "display/planar/gdiinfo.h"
#include "display/planar/phys_objects.h"
#include "host/display/planar_host.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <ostream>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t SRCCOPY = 0x00CC0020, PATCOPY = 0x00F00021;

// The simulated PC with Windows, the VGA and the host, the enabled driver and GDI's objects.
struct Desk {
    cardsim::TempWindowsDir dir;
    win16::WindowsPc pc{dir.path, true};
    hw::Vga vga{pc.machine};
    hw::VgaBios vga_bios{pc.machine, vga};
    vmm::EnhancedMode enhanced{pc.machine};
    host::PlanarHost arm{pc.machine, vga};
    win16::GdiObjects gdi{pc.kernel};
    planar::PlanarDriver driver;
    x86::FarPtr pdevice;
    int16_t width, height;

    explicit Desk(planar::Build build) : driver(pc.kernel, build) {
        x86::FarPtr gdiinfo = gdi.allocate(planar::GDIINFO_SIZE);
        pdevice = gdi.allocate(planar::PDEVICE_SIZE);
        driver.vga_driver_load();
        driver.ENABLE(gdiinfo, 1);
        if (driver.ENABLE(pdevice, 0) != 1) throw std::runtime_error("the driver did not enable the screen");
        width = int16_t(driver.build_traits().width);
        height = int16_t(driver.build_traits().height);
        // GDI's task stack for the drawing entries.
        const uint16_t ss = pc.kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x4000);
        pc.kernel.memory().write16({ss, planar::TaskStack::STACK_LIMIT}, 0x0100);
        pc.kernel.memory().write16({ss, planar::TaskStack::LOWEST_USED}, 0x3FF0);
        driver.set_stack({ss, 0x3FF0});
    }
    x86::Memory& mem() { return pc.kernel.memory(); }
    x86::FarPtr brush(uint32_t colour) {
        x86::FarPtr phys = gdi.allocate(sizeof(planar::VgaPhysBrush));
        driver.REALIZEOBJECT(pdevice, win16::OBJ_BRUSH, gdi.create_brush(win16::BS_SOLID, colour), phys, {});
        return phys;
    }
    uint16_t fill(int16_t x, int16_t y, int16_t w, int16_t h, x86::FarPtr with) {
        return driver.BITBLT(pdevice, x, y, {}, 0, 0, w, h, PATCOPY, with, {});
    }
};

// The desktop: the whole screen in the desktop colour.
bool desktop(Desk& d, std::ostream& out) {
    const uint16_t r = d.fill(0, 0, d.width, d.height, d.brush(0x808000));
    out << "desktop: " << r << "\n";
    return r == 1;
}

using Scene = bool (*)(Desk&, std::ostream&);
// In drawing order.
constexpr Scene SCENES[] = {desktop};

int planar_demo(const cardsim::Args& args, std::ostream& out) {
    const std::string build_name = cardsim::option(args, "--build", "800x600");
    planar::Build build;
    if (build_name == "800x600") build = planar::Build::SVGA_800x600;
    else if (build_name == "640x480") build = planar::Build::VGA_640x480;
    else throw std::invalid_argument("--build must be 800x600 or 640x480");
    const std::string path = cardsim::option(args, "--out", "");

    Desk d(build);
    out << "driver: " << d.driver.build_traits().module_name << ", " << d.width << "x" << d.height << "\n";
    bool ok = true;
    for (Scene scene : SCENES) ok = scene(d, out) && ok;
    out << "port-link framing errors: " << d.arm.errors().size() << "\n";
    if (!path.empty()) {
        host::HostPalette palette{};
        for (unsigned i = 0; i < 16; ++i)
            palette[i] = {planar::COLOUR_TABLE[i].r, planar::COLOUR_TABLE[i].g, planar::COLOUR_TABLE[i].b, 0};
        if (!host::write_png(d.arm.picture(uint16_t(d.width), uint16_t(d.height)), palette, path)) {
            out << "cannot write " << path << "\n";
            return 1;
        }
        out << "picture: " << path << "\n";
    }
    return ok && d.arm.errors().empty() ? 0 : 1;
}

const cardsim::Command command{"planar-demo", "[--build 800x600|640x480] [--out FILE.png]", planar_demo, 23};

} // namespace
