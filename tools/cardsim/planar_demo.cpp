// cardsim planar-demo: a desktop drawn on the VGA screen through the planar driver's entries as GDI calls
// them, written as the host's picture. Each scene is a small function on the shared desk; scenes keep to
// their own part of the screen so that each can be checked apart. The blit scenes keep to x 16 to 255 and
// y 16 to 175.
#include "display/planar/colours.h"
#include "display/planar/driver.h"
#include "display/planar/gdiinfo.h"
#include "display/planar/phys_objects.h"
#include "host/display/planar_host.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/demo_font.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SRCCOPY = 0x00CC0020, PATCOPY = 0x00F00021, DSPDXAX = 0x00E20746;
constexpr uint16_t SAVE = 0, RESTORE = 1;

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
    // A draw mode with the text and background colours given by index.
    x86::FarPtr drawmode(uint8_t text, uint8_t background) {
        return gdi.create_drawmode(13, physical(text), physical(background));
    }
    static uint32_t physical(uint8_t index) {
        const planar::Rgb c = planar::COLOUR_TABLE[index];
        return uint32_t(planar::index_byte(index)) << 24 | uint32_t(c.b) << 16 | uint32_t(c.g) << 8 | c.r;
    }
    x86::FarPtr rect(int16_t l, int16_t t, int16_t r, int16_t b) {
        x86::FarPtr at = gdi.allocate(sizeof(win16::RECT));
        mem().write(at, win16::RECT{l, t, r, b});
        return at;
    }
};

bool report(std::ostream& out, const char* what, uint32_t result, uint32_t want) {
    out << what << ": " << result << (result == want ? "" : "  (failed)") << "\n";
    return result == want;
}

// A 32x32 monochrome icon: a ring (1 bits, white).
x86::FarPtr mono_icon(Desk& d) {
    x86::FarPtr bm = d.gdi.create_bitmap(32, 32, 1);
    for (int y = 0; y < 32; ++y) {
        std::vector<uint8_t> row(4);
        for (int x = 0; x < 32; ++x) {
            const int r2 = (2 * x - 31) * (2 * x - 31) + (2 * y - 31) * (2 * y - 31);
            if (r2 < 30 * 30 && r2 >= 16 * 16) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
        d.gdi.write_plane_row(bm, uint16_t(y), 0, row);
    }
    return bm;
}

// A 32x32 4-plane icon: the 16 colours in a 4x4 grid of 8-pixel squares.
x86::FarPtr colour_icon(Desk& d) {
    x86::FarPtr bm = d.gdi.create_plane_bitmap(32, 32);
    for (int y = 0; y < 32; ++y)
        for (uint8_t n = 0; n < 4; ++n) {
            std::vector<uint8_t> row(4);
            for (int k = 0; k < 4; ++k) row[size_t(k)] = ((k + 4 * (y / 8)) >> n & 1) ? 0xFF : 0x00;
            d.gdi.write_plane_row(bm, uint16_t(y), n, row);
        }
    return bm;
}

// The desktop: the whole screen in a two-colour pattern from a monochrome bitmap (1 bits the background).
bool desktop(Desk& d, std::ostream& out) {
    x86::FarPtr pattern = d.gdi.create_bitmap(8, 8, 1);
    constexpr uint8_t rows[8] = {0x88, 0x54, 0x22, 0x45, 0x88, 0x15, 0x22, 0x51};
    for (uint16_t y = 0; y < 8; ++y) d.gdi.write_plane_row(pattern, y, 0, std::vector<uint8_t>{rows[y], 0});
    x86::FarPtr brush = d.gdi.allocate(sizeof(planar::VgaPhysBrush));
    d.driver.REALIZEOBJECT(d.pdevice, win16::OBJ_BRUSH, d.gdi.create_pattern_brush(pattern), brush, {});
    return report(out, "desktop",
                  d.driver.BITBLT(d.pdevice, 0, 0, {}, 0, 0, d.width, d.height, PATCOPY, brush, d.drawmode(2, 6)), 1);
}

// Icons from both kinds of memory bitmap, handed to the host; and the ring drawn by the driver itself with a
// raster operation the host does not have: the brush through the icon's 1 bits, the desktop through its 0 bits.
bool icons(Desk& d, std::ostream& out) {
    const x86::FarPtr ring = mono_icon(d), grid = colour_icon(d);
    bool ok = report(out, "mono icon",
                     d.driver.BITBLT(d.pdevice, 16, 16, ring, 0, 0, 32, 32, SRCCOPY, {}, d.drawmode(0, 15)), 1);
    ok = report(out, "colour icon", d.driver.BITBLT(d.pdevice, 64, 16, grid, 0, 0, 32, 32, SRCCOPY, {}, {}), 1) &&
         ok;
    return report(out, "icon through a brush (drawn here)",
                  d.driver.BITBLT(d.pdevice, 115, 16, ring, 0, 0, 32, 32, DSPDXAX, d.brush(0x0000FF),
                                  d.drawmode(0, 15)),
                  1) &&
           ok;
}

// A menu opened over the icons and closed again: the screen under it saved in the strip below the visible
// lines and put back.
bool menu(Desk& d, std::ostream& out) {
    const x86::FarPtr area = d.rect(40, 24, 140, 124);
    bool ok = report(out, "menu: save", d.driver.SAVESCREENBITMAP(area, SAVE), 0xFFFF);
    ok = d.fill(40, 24, 100, 100, d.brush(0xC0C0C0)) == 1 && ok;
    ok = d.fill(44, 28, 92, 14, d.brush(0x800000)) == 1 && ok;
    return report(out, "menu: restore", d.driver.SAVESCREENBITMAP(area, RESTORE), 0xFFFF) && ok;
}

// The icons copied from the screen into a 4-plane bitmap and back to another place; the colour grid into a
// monochrome bitmap (1 where it has the background colour) and back in two other colours.
bool copies(Desk& d, std::ostream& out) {
    const x86::FarPtr keep = d.gdi.create_plane_bitmap(136, 32), mask = d.gdi.create_bitmap(32, 32, 1);
    bool ok = report(out, "screen to bitmap",
                     d.driver.BITBLT(keep, 0, 0, d.pdevice, 16, 16, 136, 32, SRCCOPY, {}, {}), 1);
    ok = report(out, "bitmap to screen", d.driver.BITBLT(d.pdevice, 16, 64, keep, 0, 0, 136, 32, SRCCOPY, {}, {}),
                1) &&
         ok;
    ok = report(out, "screen to mono bitmap",
                d.driver.BITBLT(mask, 0, 0, d.pdevice, 64, 16, 32, 32, SRCCOPY, {}, d.drawmode(0, 5)), 1) &&
         ok;
    return report(out, "mono bitmap to screen",
                  d.driver.BITBLT(d.pdevice, 200, 64, mask, 0, 0, 32, 32, SRCCOPY, {}, d.drawmode(4, 11)), 1) &&
           ok;
}

// Lines and filled shapes, as GDI hands them to OUTPUT, kept to x 300 to 599 and y 260 to 458: an octagon
// filled through scan lines with yellow and a transparent red cross-hatch over it, outlined with a black
// polyline; a white XOR zigzag across it; below, black lines in the four pen patterns (dot and dash-dot-dot
// OPAQUE on white); then pixels read back.
x86::FarPtr realized_pen(Desk& d, uint16_t style, uint32_t colour) {
    x86::FarPtr phys = d.gdi.allocate(sizeof(planar::VgaPhysPen));
    d.driver.REALIZEOBJECT(d.pdevice, win16::OBJ_PEN, d.gdi.create_pen(style, 1, colour), phys, {});
    return phys;
}

x86::FarPtr point_list(Desk& d, const std::vector<win16::POINT>& pts) {
    x86::FarPtr at = d.gdi.allocate(uint32_t(4 * pts.size()));
    for (size_t i = 0; i < pts.size(); ++i) d.mem().write(at + uint16_t(4 * i), pts[i]);
    return at;
}

// The octagon's pixels on row y (260 to 420): from 320 + d to 480 - d.
int16_t octagon_inset(int16_t y) { return int16_t(y < 300 ? 300 - y : y > 380 ? y - 380 : 0); }

bool lines(Desk& d, std::ostream& out) {
    using planar::PlanarDriver;
    x86::FarPtr yellow = d.brush(0x00FFFF), hatch = d.gdi.allocate(sizeof(planar::VgaPhysBrush));
    d.driver.REALIZEOBJECT(d.pdevice, win16::OBJ_BRUSH, d.gdi.create_brush(win16::BS_HATCHED, 0x0000FF, win16::HS_DIAGCROSS),
                           hatch, {});
    const x86::FarPtr opaque = d.gdi.create_drawmode(13, Desk::physical(0), Desk::physical(15), win16::OPAQUE),
                      transparent = d.gdi.create_drawmode(13, Desk::physical(0), Desk::physical(15), win16::TRANSPARENT),
                      xor_mode = d.gdi.create_drawmode(7, Desk::physical(0), Desk::physical(15), win16::TRANSPARENT);
    bool ok = true;
    for (x86::FarPtr brush : {yellow, hatch}) {
        uint16_t rows = 0;
        for (int16_t y = 260; y <= 420; ++y) {
            const int16_t inset = octagon_inset(y);
            const x86::FarPtr span = point_list(d, {{0, y}, {int16_t(320 + inset), int16_t(481 - inset)}});
            rows = uint16_t(rows + d.driver.OUTPUT(d.pdevice, PlanarDriver::OS_SCANLINES, 2, span, {}, brush, transparent, {}));
        }
        ok = report(out, brush == yellow ? "octagon: scan lines filled" : "octagon: hatch scan lines", rows, 161) && ok;
    }
    const std::vector<win16::POINT> outline = {{360, 260}, {440, 260}, {480, 300}, {480, 380}, {440, 420},
                                               {360, 420}, {320, 380}, {320, 300}, {360, 260}};
    const std::vector<win16::POINT> zigzag = {{300, 340}, {340, 300}, {380, 340}, {420, 300}, {460, 340}, {500, 300}};
    ok = report(out, "octagon: outline", d.driver.OUTPUT(d.pdevice, PlanarDriver::OS_POLYLINE, int16_t(outline.size()),
                                                         point_list(d, outline), realized_pen(d, 0, 0), {}, opaque, {}), 1) && ok;
    ok = report(out, "zigzag: XOR", d.driver.OUTPUT(d.pdevice, PlanarDriver::OS_POLYLINE, int16_t(zigzag.size()),
                                                     point_list(d, zigzag), realized_pen(d, 0, 0xFFFFFF), {}, xor_mode, {}), 1) && ok;
    for (uint16_t style = 1; style <= 4; ++style) {
        const int16_t y = int16_t(440 + 6 * (style - 1));
        const x86::FarPtr mode = style % 2 == 0 ? opaque : transparent;
        ok = report(out, "styled line", d.driver.OUTPUT(d.pdevice, PlanarDriver::OS_POLYLINE, 2, point_list(d, {{320, y}, {600, y}}),
                                                         realized_pen(d, style, 0), {}, mode, {}), 1) && ok;
    }
    ok = report(out, "pixel in the octagon", d.driver.PIXEL(d.pdevice, 400, 340, 0, {}), Desk::physical(11)) && ok;
    ok = report(out, "scan right to the outline", d.driver.SCANLR(d.pdevice, 300, 340, Desk::physical(0), 1), 320) && ok;
    return report(out, "scan left to the hatch", d.driver.SCANLR(d.pdevice, 400, 340, Desk::physical(11), 2), 396) && ok;
}

// Text, kept to x 280 to 599 and y 16 to 231: a window with a caption (bold, opaque, inside its bar) and
// body lines transparent, opaque, in a fixed 8-pixel font, justified to the window's edge and clipped in the
// middle of a word; and a line drawn into a 4-plane bitmap and copied to the screen.
bool text(Desk& d, std::ostream& out) {
    const x86::FarPtr big = cardsim::demo_font(d.pc.kernel, {2, true}),
                      small = cardsim::demo_font(d.pc.kernel, {1, false});
    x86::FarPtr normal = d.gdi.allocate(sizeof(win16::TEXTXFORM)), bold = d.gdi.allocate(sizeof(win16::TEXTXFORM));
    d.mem().write16(normal + 8, uint16_t(win16::FW_NORMAL));
    d.mem().write16(bold + 8, uint16_t(win16::FW_BOLD));
    auto mode = [&](uint8_t fg, uint8_t bg, int16_t bk_mode) {
        x86::FarPtr dm = d.drawmode(fg, bg);
        d.mem().write16(dm + 2, uint16_t(bk_mode));
        return dm;
    };
    auto line = [&](x86::FarPtr dest, int16_t x, int16_t y, const std::string& s, x86::FarPtr font, x86::FarPtr dm,
                    x86::FarPtr xform, x86::FarPtr clip, x86::FarPtr opaque = {}, uint16_t options = 0) {
        x86::FarPtr str = d.gdi.allocate(uint32_t(s.size()));
        d.mem().write_bytes(str, std::vector<uint8_t>(s.begin(), s.end()));
        return d.driver.EXTTEXTOUT({dest, x, y, clip, str, int16_t(s.size()), font, dm, xform, {}, opaque, options});
    };
    const x86::FarPtr window = d.rect(280, 16, 600, 232);
    bool ok = d.fill(280, 16, 320, 216, d.brush(0xC0C0C0)) == 1;
    ok = d.fill(284, 40, 312, 188, d.brush(0xFFFFFF)) == 1 && ok;
    ok = report(out, "caption",
                line(d.pdevice, 290, 19, "PLANAR TEXT", big, mode(15, 4, win16::OPAQUE), bold, window,
                     d.rect(282, 18, 598, 38), win16::ETO_OPAQUE),
                0) &&
         ok;
    ok = report(out, "transparent text",
                line(d.pdevice, 290, 46, "TRANSPARENT ON WHITE", big, mode(0, 15, win16::TRANSPARENT), normal, window),
                0) &&
         ok;
    ok = report(out, "opaque text",
                line(d.pdevice, 290, 66, "OPAQUE YELLOW ON BLUE", big, mode(11, 12, win16::OPAQUE), normal, window),
                0) &&
         ok;
    ok = report(out, "bold text",
                line(d.pdevice, 290, 86, "BOLD, SIMULATED", big, mode(1, 15, win16::TRANSPARENT), bold, window), 0) &&
         ok;
    ok = report(out, "fixed 8-pixel text",
                line(d.pdevice, 291, 108, "FIXED PITCH 8 PIXELS: 0123456789", small, mode(0, 15, win16::OPAQUE), normal,
                     window),
                0) &&
         ok;
    // Justified: the five breaks share 40 extra pixels.
    const std::string words = "JUSTIFIED TO THE RIGHT EDGE";
    x86::FarPtr justify = mode(4, 15, win16::TRANSPARENT);
    x86::FarPtr measure = d.gdi.allocate(uint32_t(words.size()));
    d.mem().write_bytes(measure, std::vector<uint8_t>(words.begin(), words.end()));
    const int16_t natural = int16_t(d.driver.EXTTEXTOUT(
        {d.pdevice, 0, 0, window, measure, int16_t(-int16_t(words.size())), big, justify, normal, {}, {}, 0}));
    const int16_t spare = int16_t(592 - 290 - natural);
    d.mem().write16(justify + 12, uint16_t(spare));
    d.mem().write16(justify + 14, uint16_t(spare / 4));
    d.mem().write16(justify + 16, 4);
    d.mem().write16(justify + 18, uint16_t(spare % 4));
    d.mem().write16(justify + 20, 4);
    ok = report(out, "justified text", line(d.pdevice, 290, 126, words, big, justify, normal, window), 0) && ok;
    ok = report(out, "clipped text",
                line(d.pdevice, 290, 146, "CLIPPED IN THE MIDDLE OF A WORD", big, mode(0, 8, win16::OPAQUE), normal,
                     d.rect(296, 146, 471, 160)),
                0) &&
         ok;
    // Into a memory bitmap, then onto the screen.
    const x86::FarPtr bm = d.gdi.create_plane_bitmap(304, 24);
    ok = report(out, "bitmap background", d.driver.BITBLT(bm, 0, 0, {}, 0, 0, 304, 24, PATCOPY, d.brush(0x00FFFF), {}),
                1) &&
         ok;
    x86::FarPtr bitmap_clip = d.gdi.allocate(sizeof(win16::RECT));
    d.mem().write(bitmap_clip, win16::RECT{0, 0, 304, 24});
    ok = report(out, "text into a bitmap",
                line(bm, 6, 4, "DRAWN IN A MEMORY BITMAP", big, mode(5, 14, win16::TRANSPARENT), bold, bitmap_clip),
                0) &&
         ok;
    return report(out, "bitmap to screen", d.driver.BITBLT(d.pdevice, 288, 196, bm, 0, 0, 304, 24, SRCCOPY, {}, {}),
                  1) &&
           ok;
}

using Scene = bool (*)(Desk&, std::ostream&);
// In drawing order.
constexpr Scene SCENES[] = {desktop, icons, menu, copies, lines, text};

int planar_demo(const std::string& build_name, const std::string& path, std::ostream& out) {
    const planar::Build build = build_name == "640x480" ? planar::Build::VGA_640x480 : planar::Build::SVGA_800x600;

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

cardsim::Run define(CLI::App& app) {
    auto build = std::make_shared<std::string>("800x600");
    auto path = std::make_shared<std::string>();
    app.add_option("--build", *build, "the VGA driver's build")->check(CLI::IsMember({"800x600", "640x480"}));
    cardsim::add_output(app, *path, "the PNG file for the host's picture");
    return [build, path](std::ostream& out) { return planar_demo(*build, *path, out); };
}

const cardsim::Command command{"planar-demo", "the VGA driver draws a desktop: icons, a menu, copies, lines and text",
                               define, 23, [](cardsim::DemoFiles& files, std::ostream& out) {
                                   return planar_demo("800x600", files.path("planar-demo-800x600.png").string(), out);
                               }};

} // namespace
