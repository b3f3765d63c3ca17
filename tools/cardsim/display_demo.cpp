// cardsim display-demo: enables the card display driver against the simulated ARM support and paints a
// desktop with BITBLT and a few lines of text, then writes the host's screen as a PNG.
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "display/card/host_commands.h"
#include "host/display/arm_support.h"
#include "host/display/card_port_host.h"
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/card_builds.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/demo_font.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <filesystem>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// Starts a simulated Windows PC, has the display driver paint one fixed scene, then reports what
// the host received and can save its screen. paint_mode builds the PC, host and driver for one
// depth and wraps the driver in a Desktop, which turns drawing requests into GDI records in
// simulated memory and calls to the driver. paint supplies the scene, whose order matters because
// later steps cover or read back earlier ones. Drawing refusals that Desktop checks for are
// thrown, while start-up and file errors come back as exit status 1.
constexpr uint16_t WIDTH = 640, HEIGHT = 480;
constexpr uint32_t SRCCOPY = 0xCC0020, PATCOPY = 0xF00021, DSTINVERT = 0x550009;

uint32_t rgb(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }

// Plays GDI: realises brushes, makes draw modes and memory bitmaps, and calls BITBLT.
class Desktop {
public:
    // Keeps references to the driver and kernel, so both must outlive it. `screen` must be an
    // enabled PDEVICE, since brushes and pens are realised for it. The font has the default style,
    // a fixed 12x16 cell, so text can be placed by counting characters.
    Desktop(card::CardDriver& d, win16::Kernel& k, x86::FarPtr screen)
        : d_(d), k_(k), gdi_(k), screen_(screen), font_(cardsim::demo_font(k)) {}

    unsigned calls() const { return calls_; }
    unsigned text_calls() const { return text_calls_; }

    // One line of text in the demo font, transparent or on its background, optionally emboldened.
    void text(x86::FarPtr dst, int16_t x, int16_t y, const std::string& s, uint32_t colour, uint32_t background,
              bool opaque = false, bool bold = false) {
        // The length is passed as a count, so no terminator is written; the extra byte keeps the
        // block from being zero bytes long for an empty string.
        x86::FarPtr string = gdi_.allocate(uint32_t(s.size()) + 1);
        k_.memory().write_bytes(string, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        x86::FarPtr dm = gdi_.create_drawmode(13, physical(colour), physical(background),
                                              opaque ? win16::OPAQUE : win16::TRANSPARENT);
        x86::FarPtr xform = gdi_.allocate(sizeof(win16::TEXTXFORM));
        k_.memory().write16(xform + uint16_t(offsetof(win16::TEXTXFORM, ftWeight)),
                            uint16_t(bold ? win16::FW_BOLD : win16::FW_NORMAL));
        ++text_calls_;
        if (d_.EXTTEXTOUT(dst, x, y, {}, string, int16_t(s.size()), font_, dm, xform, {}, {}, 0) != 0)
            throw std::runtime_error("EXTTEXTOUT was refused");
    }

    // Realises a brush in two calls: with a null output REALIZEOBJECT returns the size needed, and
    // with a block of that size it fills it in. `colour` goes in as a logical RGB value,
    // `background` as a physical one.
    x86::FarPtr brush(uint16_t style, uint32_t colour, uint16_t hatch = 0, uint32_t background = rgb(255, 255, 255)) {
        x86::FarPtr logical = gdi_.create_brush(style, colour, hatch, physical(background));
        x86::FarPtr out = gdi_.allocate(d_.REALIZEOBJECT(screen_, win16::OBJ_BRUSH, logical, {}, {}));
        d_.REALIZEOBJECT(screen_, win16::OBJ_BRUSH, logical, out, {});
        return out;
    }
    x86::FarPtr draw_mode(uint32_t text, uint32_t background) {
        return gdi_.create_drawmode(13, physical(text), physical(background));
    }
    void fill(int16_t x, int16_t y, int16_t w, int16_t h, x86::FarPtr brush, x86::FarPtr dm = {}) {
        blt(screen_, x, y, {}, 0, 0, w, h, PATCOPY, brush, dm);
    }
    // Fills and copies all pass here, which keeps calls() right. Any result but 1 throws, so a
    // caller that gets a value back may ignore it.
    uint16_t blt(x86::FarPtr dst, int16_t dx, int16_t dy, x86::FarPtr src, int16_t sx, int16_t sy, int16_t w,
                 int16_t h, uint32_t rop, x86::FarPtr brush = {}, x86::FarPtr dm = {}) {
        ++calls_;
        uint16_t r = d_.BITBLT(dst, dx, dy, src, sx, sy, w, h, rop, brush, dm);
        if (r != 1) throw std::runtime_error("BITBLT was refused");
        return r;
    }

    // A colour bitmap of a sunset: bands of colour matched to the screen's format.
    x86::FarPtr colour_picture(uint16_t w, uint16_t h) {
        x86::FarPtr bm = gdi_.create_bitmap(w, h, uint8_t(d_.format().bpp));
        for (uint16_t y = 0; y < h; ++y) {
            std::vector<uint8_t> scan = gdi_.read_scan(bm, y);
            for (uint16_t x = 0; x < w; ++x) {
                // The horizon is at two thirds of the height, and the sun is a circle of radius h
                // / 4 centred on it. For 160 x 120 that is row 80, centre (80, 80) and a squared
                // distance below 900.
                bool sun = (x - w / 2) * (x - w / 2) + (y - h * 2 / 3) * (y - h * 2 / 3) < (h / 4) * (h / 4);
                // The sea is tested first, so it hides the lower half of the sun. For a height of
                // 120 its blue runs from 131 at row 81 to 248 at row 119; the + 1 keeps the
                // divisor from being zero.
                uint32_t c = y > h * 2 / 3 ? rgb(0, 64, uint8_t(128 + 127 * (y - h * 2 / 3) / (h / 3 + 1)))
                             : sun         ? rgb(255, 255, 0)
                                           : rgb(255, uint8_t(200 * y / h), 64);
                put_pixel(scan, x, card::rgb_to_physical(d_.format(), c));
            }
            gdi_.write_scan(bm, y, scan);
        }
        return bm;
    }
    // A mono bitmap of a ring: 1 bits white, 0 bits black.
    x86::FarPtr mono_picture(uint16_t size) {
        x86::FarPtr bm = gdi_.create_bitmap(size, size, 1);
        for (uint16_t y = 0; y < size; ++y) {
            std::vector<uint8_t> scan = gdi_.read_scan(bm, y);
            for (uint16_t x = 0; x < size; ++x) {
                // Doubled coordinates make r2 four times the squared distance from the centre. For
                // size 64 the ring lies between 1365 and 4096, radii of about 18.5 to 32 pixels.
                int r2 = (2 * x - size) * (2 * x - size) + (2 * y - size) * (2 * y - size);
                bool ink = r2 < size * size && r2 > size * size / 3;
                // Only white bits are set, the leftmost pixel being the high bit of its byte. Ink
                // keeps what create_bitmap left there, so the ring relies on a new bitmap starting
                // out zeroed.
                if (!ink) scan[x / 8] = uint8_t(scan[x / 8] | 0x80 >> (x % 8));
            }
            gdi_.write_scan(bm, y, scan);
        }
        return bm;
    }
    x86::FarPtr memory_bitmap(uint16_t w, uint16_t h) { return gdi_.create_bitmap(w, h, uint8_t(d_.format().bpp)); }

    // A polyline with a pen of the given style, over the background colour where the style has gaps.
    void polyline(const std::vector<std::pair<int16_t, int16_t>>& pts, uint16_t style, uint32_t colour) {
        x86::FarPtr logical = gdi_.create_pen(style, 1, colour);
        x86::FarPtr pen = gdi_.allocate(d_.REALIZEOBJECT(screen_, win16::OBJ_PEN, logical, {}, {}));
        d_.REALIZEOBJECT(screen_, win16::OBJ_PEN, logical, pen, {});
        // Each point is an x word and a y word; a negative coordinate keeps its bit pattern
        // through the cast.
        x86::FarPtr points = gdi_.allocate(uint32_t(4 * pts.size()));
        for (size_t i = 0; i < pts.size(); ++i) {
            k_.memory().write16(points + uint16_t(4 * i), uint16_t(pts[i].first));
            k_.memory().write16(points + uint16_t(4 * i + 2), uint16_t(pts[i].second));
        }
        d_.POLYLINES(screen_, points, int16_t(pts.size()), pen, {}, draw_mode(0, rgb(255, 255, 255)), {});
    }
    // A disc filled scan by scan with a brush, one span a scan.
    void disc(int16_t cx, int16_t cy, int16_t r, x86::FarPtr brush) {
        // One block of two points serves every scan: the word at 2 is the scan's y, and those at 4
        // and 6 are the span's left end and the end just past its last pixel.
        x86::FarPtr points = gdi_.allocate(8);
        for (int16_t dy = int16_t(-r); dy <= r; ++dy) {
            // Grows to the widest step still inside the circle. With r = 50 and dy = 30 it stops
            // at 40, because 41 * 41 + 900 is over 2500, and the span is 81 pixels wide. At dy =
            // 50 it stays 0, which leaves one pixel.
            int16_t half = 0;
            while ((half + 1) * (half + 1) + dy * dy <= r * r) ++half;
            k_.memory().write16(points + 2, uint16_t(cy + dy));
            k_.memory().write16(points + 4, uint16_t(cx - half));
            k_.memory().write16(points + 6, uint16_t(cx + half + 1));
            d_.SCANLINES(screen_, points, 2, {}, brush, draw_mode(0, rgb(255, 255, 255)), {});
        }
    }
    // An 8-bit DIB of `w` x `h` over a 16-colour table, its value rising to the right and down, drawn with its
    // top-left corner at (x, y); with `rle` the same picture compressed as runs of 4 pixels.
    void dib(int16_t x, int16_t y, uint16_t w, uint16_t h, bool rle) {
        x86::FarPtr info = gdi_.allocate(40 + 16 * 4);
        x86::Memory& m = k_.memory();
        for (uint16_t i = 0; i < 40 + 16 * 4; i += 2) m.write16(info + i, 0);
        m.write32(info, 40);
        m.write32(info + 4, w);
        // A positive height means that rows are stored bottom-up, which the loop over r has to
        // match.
        m.write32(info + 8, h);
        m.write16(info + 12, 1);
        m.write16(info + 14, 8);
        m.write32(info + 16, rle ? 1 : 0);
        m.write32(info + 32, 16);
        for (uint16_t i = 0; i < 16; ++i)
            m.write_bytes(info + uint16_t(40 + 4 * i), std::array<uint8_t, 4>{uint8_t(255 - 16 * i), uint8_t(8 * i), uint8_t(16 * i), 0});
        // The value changes every 4 pixels and every 4 rows, so a run of 4 starting at a multiple
        // of 4 has a single value. At px 60, row 36 it is (15 + 9) % 16 = 8.
        auto value = [&](uint16_t px, uint16_t row) { return uint8_t((px / 4 + row / 4) % 16); };  // row 0 the top
        std::vector<uint8_t> bits;
        for (uint16_t r = h; r-- > 0;) {  // bottom-up
            if (rle) {
                // Each run is a count and a value. A width of 61 gives 15 runs of 4 and one of 1;
                // the pair 0, 0 then ends the row.
                for (uint16_t px = 0; px < w; px += 4) bits.insert(bits.end(), {uint8_t(std::min<uint16_t>(4, uint16_t(w - px))), value(px, r)});
                bits.insert(bits.end(), {0, 0});
            } else {
                // Uncompressed rows are padded to a multiple of 4 bytes, so 61 pixels take 64
                // bytes, the last three zero.
                for (uint16_t px = 0; px < (w + 3) / 4 * 4; ++px) bits.push_back(px < w ? value(px, r) : 0);
            }
        }
        if (rle) bits.insert(bits.end(), {0, 1});
        // The size is known only once the bits are built: for 61 x 40 it is 2560 bytes plain, and
        // 40 * 34 + 2 = 1362 compressed, the last 2 being the end-of-bitmap pair.
        m.write32(info + 20, uint32_t(bits.size()));
        x86::FarPtr data = gdi_.allocate(uint32_t(bits.size()));
        m.write_bytes(data, bits);
        x86::FarPtr clip = gdi_.allocate(8);
        for (auto [at, v] : {std::pair<uint16_t, uint16_t>{0, 0}, {2, 0}, {4, WIDTH}, {6, HEIGHT}}) m.write16(clip + at, v);
        if (d_.SETDIBITSTODEVICE(screen_, x, y, 0, h, clip, {}, data, info, {}) != h)
            throw std::runtime_error("SETDIBITSTODEVICE was refused");
    }
    // A window frame drawn by the host in one call.
    void border(int16_t left, int16_t top, int16_t right, int16_t bottom, int16_t thickness, x86::FarPtr brush) {
        x86::FarPtr frame = gdi_.allocate(8), clip = gdi_.allocate(8);
        for (auto [at, v] : {std::pair<uint16_t, int16_t>{0, left}, {2, top}, {4, right}, {6, bottom}}) m_write(frame + at, v);
        for (auto [at, v] : {std::pair<uint16_t, int16_t>{0, 0}, {2, 0}, {4, int16_t(WIDTH)}, {6, int16_t(HEIGHT)}}) m_write(clip + at, v);
        // Success is reported as 1. This call is not counted in calls(), which covers BITBLT
        // alone.
        if (d_.FASTBORDER(frame, uint16_t(thickness), uint16_t(thickness), PATCOPY, screen_, brush,
                          draw_mode(rgb(0, 0, 0), rgb(255, 255, 255)), clip) != 1)
            throw std::runtime_error("FASTBORDER was refused");
    }
    // A 32 x 32 arrow cursor: AND 0 and XOR 1 inside the arrow (white), AND 1 elsewhere (transparent).
    void arrow_cursor(int16_t x, int16_t y) {
        // A 12-byte header (hot spot 0, 0, size 32 x 32, 4 bytes a row), then 128 bytes of AND
        // mask and 128 of XOR mask.
        x86::FarPtr shape = gdi_.allocate(12 + 2 * 32 * 4);
        for (auto [at, v] : {std::pair<uint16_t, uint16_t>{0, 0}, {2, 0}, {4, 32}, {6, 32}, {8, 4}, {10, 0x0101}})
            k_.memory().write16(shape + at, v);
        for (uint16_t r = 0; r < 32; ++r) {
            // High bits are left pixels, and row r has its leftmost min(r, 12) pixels inside: none
            // in row 0, three in row 3 (0xE0000000), twelve in rows 12 to 19. From row 20 on the
            // row is empty. In row 3 the first XOR byte is therefore 0xE0 and the first AND byte
            // 0x1F.
            uint32_t inside = r < 20 ? ~(0xFFFFFFFFu >> std::min<uint16_t>(r, 12)) : 0;
            for (uint16_t b = 0; b < 4; ++b) {
                uint8_t bits = uint8_t(inside >> (24 - 8 * b));
                k_.memory().write8(shape + uint16_t(12 + 4 * r + b), uint8_t(~bits));
                k_.memory().write8(shape + uint16_t(12 + 128 + 4 * r + b), bits);
            }
        }
        d_.SETCURSOR(shape);
        d_.MOVECURSOR(x, y);
    }

private:
    void m_write(x86::FarPtr at, int16_t v) { k_.memory().write16(at, uint16_t(v)); }
    card::PhysColour physical(uint32_t colour) const { return card::rgb_to_physical(d_.format(), colour); }
    // Writes one pixel bit by bit: pixel x takes bpp bits from bit x * bpp on, counted from the
    // low bit of byte 0. At 4 bpp pixel 1 is the high half of byte 0; at 16 bpp it is bytes 2 and
    // 3, low byte first. Other bits are kept, so pixels can be written in any order.
    void put_pixel(std::vector<uint8_t>& scan, uint32_t x, card::PhysColour c) const {
        unsigned bpp = d_.format().bpp;
        uint32_t value = d_.format().routines.replicate(c);
        for (unsigned i = 0; i < bpp; ++i) {
            uint64_t bit = uint64_t(x) * bpp + i;
            uint8_t m = uint8_t(1 << (bit % 8));
            scan[bit / 8] = uint8_t(((value >> i) & 1) ? scan[bit / 8] | m : scan[bit / 8] & ~m);
        }
    }

    card::CardDriver& d_;
    win16::Kernel& k_;
    win16::GdiObjects gdi_;
    x86::FarPtr screen_;
    x86::FarPtr font_;
    unsigned calls_ = 0, text_calls_ = 0;
};

// Coordinates assume the 640 x 480 screen. Steps run back to front, and copies from the screen
// take whatever is there at that moment, so moving a step can change the picture even when its own
// arguments stay the same.
void paint(Desktop& desk, x86::FarPtr screen) {
    const uint32_t white = rgb(255, 255, 255), grey = rgb(192, 192, 192), dark = rgb(128, 128, 128);
    // The background: a diagonal cross-hatch of teal on blue, then a dithered band XORed over its top.
    desk.fill(0, 0, WIDTH, HEIGHT, desk.brush(win16::BS_HATCHED, rgb(0, 160, 160), win16::HS_DIAGCROSS, rgb(0, 0, 128)));
    desk.blt(screen, 0, 0, {}, 0, 0, WIDTH, 24, 0x5A0049 /* PATINVERT */, desk.brush(win16::BS_SOLID, rgb(96, 140, 60)));
    // A window: frame, raised edges, title bar, client area.
    const int16_t wx = 60, wy = 50, ww = 380, wh = 280;
    desk.fill(wx, wy, ww, wh, desk.brush(win16::BS_SOLID, grey));
    desk.fill(wx, wy, ww, 2, desk.brush(win16::BS_SOLID, white));
    desk.fill(wx, wy, 2, wh, desk.brush(win16::BS_SOLID, white));
    desk.fill(wx, wy + wh - 2, ww, 2, desk.brush(win16::BS_SOLID, dark));
    desk.fill(wx + ww - 2, wy, 2, wh, desk.brush(win16::BS_SOLID, dark));
    desk.fill(wx + 4, wy + 4, ww - 8, 20, desk.brush(win16::BS_SOLID, rgb(0, 0, 128)));
    // The boxes start at x 418, 398 and 378; the first ends at 434, two pixels inside the end of
    // the title bar.
    for (int16_t i = 0; i < 3; ++i)
        desk.fill(int16_t(wx + ww - 22 - 20 * i), wy + 7, 16, 14, desk.brush(win16::BS_SOLID, grey));
    desk.fill(wx + 6, wy + 28, ww - 12, wh - 34, desk.brush(win16::BS_SOLID, white));
    desk.text(screen, wx + 8, wy + 6, "HELLO FROM THE CARD", white, rgb(0, 0, 128));
    desk.text(screen, wx + 17, wy + 248, "BOLD OPAQUE TEXT", rgb(0, 0, 0), rgb(255, 255, 0), true, true);
    // A colour picture and a mono one, the mono in the draw mode's colours (0 = text, 1 = background).
    x86::FarPtr picture = desk.colour_picture(160, 120);
    desk.blt(screen, wx + 17, wy + 41, picture, 0, 0, 160, 120, SRCCOPY);
    x86::FarPtr ring = desk.mono_picture(64);
    desk.blt(screen, wx + 203, wy + 45, ring, 0, 0, 64, 64, SRCCOPY, {}, desk.draw_mode(rgb(255, 0, 0), white));
    // Under AND a source pixel with all bits set leaves the destination alone, so where white is
    // all ones only the ring's own pixels change.
    desk.blt(screen, wx + 283, wy + 45, ring, 0, 0, 64, 64, 0x880000 /* SRCAND */, {},
             desk.draw_mode(rgb(0, 0, 255), white));
    // A screen-to-screen move of the picture's lower half, overlapping itself.
    desk.blt(screen, wx + 37, wy + 181, screen, wx + 17, wy + 101, 160, 60, SRCCOPY);
    // An inverted area.
    desk.blt(screen, wx + 190, wy + 85, {}, 0, 0, 170, 70, DSTINVERT);
    // A piece read back into a memory bitmap and drawn again on the desktop.
    x86::FarPtr piece = desk.memory_bitmap(100, 80);
    // This has to follow the inversion, which starts at y 135: rows 40 to 79 of the piece hold
    // inverted pixels. The piece also takes in the left 20 columns of the second ring's square.
    desk.blt(piece, 0, 0, screen, wx + 203, wy + 45, 100, 80, SRCCOPY);
    desk.text(piece, 2, 60, "MEMORY", rgb(255, 0, 255), white);
    desk.blt(screen, 490, 360, piece, 0, 0, 100, 80, SRCCOPY);
    // Outlines and a filled disc, drawn as lines and scanlines, and the cursor over the window.
    desk.polyline({{wx + 10, wy + 250}, {wx + 120, wy + 180}, {wx + 200, wy + 265}, {wx + 360, wy + 190}}, 0,
                  rgb(255, 0, 0));
    desk.polyline({{wx + 10, wy + 268}, {wx + 360, wy + 268}, {wx + 360, wy + 170}}, win16::PS_DASH, rgb(0, 0, 0));
    desk.disc(540, 120, 50, desk.brush(win16::BS_HATCHED, rgb(200, 0, 0), win16::HS_CROSS, rgb(255, 255, 0)));
    // Two DIBs below the disc, plain and compressed, in a frame the host draws.
    desk.dib(470, 200, 61, 40, false);
    desk.dib(540, 200, 61, 40, true);
    // The DIBs cover x 470 to 531 and 540 to 601, y 200 to 240. With a thickness of 4 the inside
    // of the frame starts at (466, 196), which leaves a margin around them.
    desk.border(462, 192, 610, 248, 4, desk.brush(win16::BS_SOLID, rgb(128, 0, 128)));
    desk.arrow_cursor(wx + 150, wy + 150);
}

// Runs one whole session and returns 0, or 1 when the driver does not start or the PNG cannot be
// written. Locals are destroyed in reverse order, so the driver goes before the host and the PC it
// works on.
int paint_mode(card::Build build, unsigned bpp, bool palettised, const std::string& out_path, std::ostream& out) {
    cardsim::TempWindowsDir dir;
    // The stream is a temporary, so the file is closed before WindowsPc is given the folder.
    std::ofstream(dir.path / "SYSTEM.INI") << "[display]\nIgnoreRegistry=1\n";
    win16::WindowsPc pc(dir.path, true);
    vmm::EnhancedMode enhanced(pc.machine);
    vmm::VirtualDisplay vdd(pc.machine, enhanced);
    host::ArmSupport host(pc.machine);
    host.info.width = WIDTH;
    host.info.height = HEIGHT;
    host.info.bpp = uint16_t(bpp);
    host.info.flags = palettised ? 0x0002 : 0;
    const card::BuildTraits traits = card::traits(build);
    host.info.version = traits.demanded_version;
    // The builds before 2.00 reach the same host, and its screen, through the port link.
    std::optional<host::CardPortHost> port_host;
    if (traits.port_link) port_host.emplace(pc.machine, host);

    card::CardDriver driver(pc.kernel, build);
    uint16_t gdiinfo = pc.kernel.GlobalAlloc(0, card::GDIINFO_SIZE);
    uint16_t pdevice = pc.kernel.GlobalAlloc(0, card::PDEVICE_SIZE);
    // Style 1 has ENABLE fill the GDIINFO; style 0 then sets up the PDEVICE used for drawing. The
    // || stops at the first failure, so no step runs after one that failed.
    if (!driver.library_entry() || !driver.ENABLE({gdiinfo, 0}, 1) || !driver.ENABLE({pdevice, 0}, 0)) {
        out << "the driver did not start at " << bpp << " bpp\n";
        return 1;
    }
    // Drops the packets sent during start-up, so that the counts below belong to the painting.
    host.clear_packets();
    Desktop desk(driver, pc.kernel, {pdevice, 0});
    paint(desk, {pdevice, 0});

    std::map<uint8_t, unsigned> counts;
    for (const auto& p : host.packets()) ++counts[p.command];
    std::set<uint32_t> colours;
    for (int y = 0; y < host.screen().height(); ++y)
        for (int x = 0; x < host.screen().width(); ++x) colours.insert(host.screen().pixel(x, y));
    out << bpp << " bpp" << (palettised ? " palettised" : "") << ", " << WIDTH << "x" << HEIGHT << ": "
        << desk.calls() << " BITBLT and " << desk.text_calls() << " EXTTEXTOUT calls, packets";
    for (auto [command, n] : counts) out << " " << host::ArmSupport::command_name(command) << " x" << n;
    if (port_host) out << ", " << port_host->operations().size() << " port-link operations";
    out << "; " << colours.size() << " distinct pixel values on the screen\n";
    // The tallies are taken before this call, so they leave out anything it sends. The PNG is
    // written after it, from the host's screen.
    driver.DISABLE({pdevice, 0});
    if (!out_path.empty()) {
        if (!host.write_png(out_path)) {
            out << "cannot write " << out_path << "\n";
            return 1;
        }
        out << "wrote " << out_path << "\n";
    }
    return 0;
}

struct DemoOptions {
    std::string out;
    unsigned bpp = 8;
    bool palettised = false;
    std::string build = "2.17";
};

cardsim::Run define(CLI::App& app) {
    // Shared because the fields are filled during parsing, after define has returned, and read
    // later still by the run.
    auto o = std::make_shared<DemoOptions>();
    cardsim::add_output(app, o->out, "the PNG file for the host's screen")->required();
    cardsim::add_depth(app, o->bpp, {4, 8, 16, 32});
    app.add_flag("--palettised", o->palettised, "the palettised mode (with --bpp 8)");
    cardsim::add_card_build(app, o->build);
    return [o](std::ostream& out) {
        if (o->palettised && o->bpp != 8) throw cardsim::UsageError("--palettised needs --bpp 8");
        return paint_mode(cardsim::card_build(o->build), o->bpp, o->palettised, o->out, out);
    };
}

// The demo paints the scene once in each mode class, a picture each.
int demo(cardsim::DemoFiles& files, std::ostream& out) {
    for (auto [bpp, palettised] : {std::pair{4u, false}, {8u, false}, {16u, false}, {32u, false}, {8u, true}}) {
        std::string name = "desktop-" + std::to_string(bpp) + "bpp" + (palettised ? "-palettised" : "") + ".png";
        // The first failure ends the demo with its status. The path is recorded before painting,
        // which does no harm if no file appears, since DemoFiles lists only what exists.
        if (int rc = paint_mode(card::Build::V2_17, bpp, palettised, files.path(name).string(), out); rc != 0)
            return rc;
    }
    return 0;
}

// It brings its own demo function because the command cannot run on its defaults: --out is
// required.
const cardsim::Command command{"display-demo",
                               "a desktop painted with blts, text, lines, DIBs, a window frame and the cursor", define,
                               21, demo};

} // namespace
