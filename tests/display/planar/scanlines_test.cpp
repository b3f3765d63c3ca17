#include "tests/display/planar/draw_fixture.h"

#include <random>

namespace p = planar;
using namespace planartest;

namespace {

// GDI's ROP2 on single bits: pen P, destination D.
bool rop2_bit(int rop2, bool P, bool D) {
    const unsigned index = unsigned(rop2 - 1) & 15;
    const unsigned code = index >> (P ? 2 : 0) & 3;
    return code == 3 || (code == 1 && !D) || (code == 2 && D);
}

uint8_t mixed(int x, int y) { return uint8_t((x * 5 + y * 3 + x / 7) & 15); }

class Scanlines : public DrawPc {
protected:
    static constexpr int16_t R2_NOT = 6, R2_XORPEN = 7, R2_NOP = 11, R2_COPYPEN = 13, R2_MERGEPENNOT = 14;

    x86::FarPtr brush(uint16_t style, uint32_t colour, uint16_t hatch = 0, uint32_t background = 0) {
        x86::FarPtr phys = gdi.allocate(sizeof(p::VgaPhysBrush));
        driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, gdi.create_brush(style, colour, hatch, background), phys, {});
        return phys;
    }
    x86::FarPtr mono_pattern_brush(const std::array<uint8_t, 8>& rows) {
        x86::FarPtr bm = gdi.create_bitmap(8, 8, 1);
        for (uint16_t r = 0; r < 8; ++r) gdi.write_plane_row(bm, r, 0, std::vector<uint8_t>{rows[r], 0});
        x86::FarPtr phys = gdi.allocate(sizeof(p::VgaPhysBrush));
        driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, gdi.create_pattern_brush(bm), phys, {});
        return phys;
    }
    uint16_t spans(x86::FarPtr dest, int16_t y, const std::vector<std::pair<int16_t, int16_t>>& s, x86::FarPtr pen_,
                   x86::FarPtr brush_, x86::FarPtr mode) {
        std::vector<win16::POINT> pts{{0, y}};
        for (auto [a, b] : s) pts.push_back({a, b});
        return driver->DO_SCANLINES(dest, 4, int16_t(pts.size()), points(pts), pen_, brush_, mode, {});
    }
    // The pixel index a brush (as the driver holds it after the call) gives pixel (x, y) of a colour or a
    // monochrome destination.
    uint8_t brush_index(x86::FarPtr b, int x, int y, bool mono) {
        const auto phys = mem().read<p::VgaPhysBrush>(b);
        const uint8_t bit = uint8_t(0x80 >> (x & 7));
        if (mono) {
            const uint8_t row = phys.style == p::BRUSH_MONO_PATTERN ? phys.planes[3][y & 7] : phys.mono[y & 7];
            return (row & bit) ? 1 : 0;
        }
        uint8_t index = 0;
        for (unsigned n = 0; n < 4; ++n)
            if (phys.planes[n][y & 7] & bit) index |= uint8_t(1 << n);
        return index;
    }
    unsigned screen_writes(const std::function<void()>& body) {
        unsigned n = 0;
        const uint32_t reserved = driver->build_traits().reserved_base;
        int tap = vga.add_memory_tap([&](uint32_t offset, bool write) { n += write && offset < reserved; });
        body();
        vga.remove_memory_tap(tap);
        return n;
    }
};

// Random spans with every ROP2 and every kind of brush (and the pen) give each pixel the operation's result
// of its brush pixel, on the screen and in 4-plane and monochrome bitmaps; the pixels outside the spans and
// the background pixels of a transparent hatch stay as they were.
TEST_F(Scanlines, SpansFollowTheReference) {
    std::mt19937 rng(91);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    x86::FarPtr colour_bm = gdi.create_plane_bitmap(100, 16), mono_bm = gdi.create_bitmap(100, 16, 1);
    fill_screen(100, 16, mixed);
    fill_bitmap(colour_bm, 100, 16, mixed);
    fill_bitmap(mono_bm, 100, 16, mixed);
    const std::array<uint8_t, 8> rows = {0x81, 0x42, 0x24, 0x18, 0xF0, 0x0F, 0x55, 0xAA};
    for (int n = 0; n < 600; ++n) {
        const int16_t rop2 = int16_t(pick(1, 16));
        const int kind = pick(0, 6);
        const uint8_t target = uint8_t(n % 3);  // screen, 4-plane, monochrome
        x86::FarPtr dest = target == 0 ? screen() : target == 1 ? colour_bm : mono_bm;
        const bool mono = target == 2;
        const int16_t bk_mode = int16_t(pick(1, 2));
        const uint32_t colour = kind == 0 ? 0x000080 : kind == 1 ? 0xFFFFFF : kind == 2 ? 0x00FF00 : 0x808080;
        x86::FarPtr b{}, pen_{};
        bool hatch_transparent = false;
        switch (kind) {
        case 0: pen_ = pen(uint8_t(pick(0, 15))); break;
        case 1:
        case 2: b = brush(win16::BS_SOLID, colour); break;
        case 3: b = brush(win16::BS_SOLID, 0x203040); break;  // dithered
        case 4:
            b = brush(win16::BS_HATCHED, 0x0000FF, uint16_t(pick(0, 5)), physical(14));
            hatch_transparent = bk_mode == 1;
            break;
        default: b = mono_pattern_brush(rows); break;
        }
        const x86::FarPtr mode = gdi.create_drawmode(rop2, physical(uint8_t(pick(0, 15))), physical(uint8_t(pick(0, 15))), bk_mode);
        const int16_t y = int16_t(pick(0, 15));
        std::vector<std::pair<int16_t, int16_t>> s;
        for (int16_t x = int16_t(pick(-3, 20)); x < 100 && s.size() < 4;) {
            const int16_t w = int16_t(pick(-1, 30));
            s.push_back({x, int16_t(x + w)});
            x = int16_t(x + std::max<int16_t>(w, 0) + pick(1, 9));
        }
        std::vector<uint8_t> before = target == 0 ? screen_area(100, 16) : bitmap_area(dest, 100, 16);
        ASSERT_EQ(spans(dest, y, s, pen_, b, mode), 1);
        const std::vector<uint8_t> after = target == 0 ? screen_area(100, 16) : bitmap_area(dest, 100, 16);
        const auto phys = b.is_null() ? p::VgaPhysBrush{} : mem().read<p::VgaPhysBrush>(b);
        const uint8_t pen_index = pen_.is_null() ? 0 : mem().read<p::VgaPhysPen>(pen_).colour.index;
        for (int yy = 0; yy < 16; ++yy)
            for (int x = 0; x < 100; ++x) {
                bool in = false;
                for (auto [a, e] : s) in = in || (yy == y && x >= a && x < e);
                if (in && hatch_transparent && (phys.background_mask[y & 7] & (0x80 >> (x & 7)))) in = false;
                const uint8_t d = before[size_t(yy * 100 + x)];
                uint8_t want = d;
                if (in) {
                    const uint8_t pi = pen_.is_null() ? brush_index(b, x, y, mono)
                                                      : uint8_t(mono ? pen_index >> 4 & 1 : pen_index & 15);
                    want = 0;
                    for (unsigned plane = 0; plane < (mono ? 1u : 4u); ++plane)
                        if (rop2_bit(rop2, pi >> plane & 1, d >> plane & 1)) want |= uint8_t(1 << plane);
                }
                ASSERT_EQ(after[size_t(yy * 100 + x)], want)
                    << "case " << n << " rop2 " << rop2 << " kind " << kind << " target " << int(target) << " at " << x;
            }
        if (target == 0) expect_resting();
    }
}

// A span (10, 10) draws nothing, (10, 11) the one pixel 10; a span that runs off a bitmap stops at its last
// pixel and leaves the padding bits of the scan alone.
TEST_F(Scanlines, SpanEnds) {
    vga.clear_planes();
    spans(screen(), 3, {{10, 10}}, pen(15), {}, drawmode(R2_COPYPEN));
    EXPECT_EQ(vga.plane(0)[3 * 100 + 1], 0x00);
    spans(screen(), 3, {{10, 11}}, pen(15), {}, drawmode(R2_COPYPEN));
    EXPECT_EQ(vga.plane(0)[3 * 100 + 1], 0x20);
    x86::FarPtr bm = gdi.create_bitmap(20, 2, 1);
    ASSERT_EQ(gdi.bitmap(bm).bmWidthBytes, 4);
    EXPECT_EQ(spans(bm, 1, {{-5, 1000}}, pen(15), {}, drawmode(R2_COPYPEN)), 1);
    EXPECT_EQ(gdi.read_plane_row(bm, 1, 0), (std::vector<uint8_t>{0xFF, 0xFF, 0xF0, 0x00}));
    EXPECT_EQ(spans(bm, 2, {{0, 8}}, pen(15), {}, drawmode(R2_COPYPEN)), 1) << "a line below the bitmap";
    EXPECT_EQ(spans(bm, -1, {{0, 8}}, pen(15), {}, drawmode(R2_COPYPEN)), 1);
    EXPECT_EQ(gdi.read_plane_row(bm, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Spans, PIXEL and SCANLR reach the scans of a huge bitmap's second segment.
TEST_F(Scanlines, HugeBitmapsReachEverySegment) {
    x86::FarPtr bm = gdi.create_plane_bitmap(64, 2100);
    const uint16_t row = uint16_t(gdi.bitmap(bm).bmScanSegment + 1);
    ASSERT_EQ(spans(bm, int16_t(row), {{3, 9}}, pen(5), {}, drawmode(R2_COPYPEN)), 1);
    EXPECT_EQ(gdi.read_plane_row(bm, row, 0)[0], 0x1F);
    EXPECT_EQ(gdi.read_plane_row(bm, row, 0)[1], 0x80);
    EXPECT_EQ(gdi.read_plane_row(bm, row, 1)[0], 0x00);
    EXPECT_EQ(gdi.read_plane_row(bm, row, 2)[0], 0x1F);
    EXPECT_EQ(gdi.read_plane_row(bm, uint16_t(row - 1), 0)[0], 0x00);
    EXPECT_EQ(driver->PIXEL(bm, 8, int16_t(row), 0, {}) >> 24, p::index_byte(5));
    EXPECT_EQ(driver->SCANLR(bm, 0, int16_t(row), physical(5), 1), 3);
}

// The screen's paths: a solid XOR pen is one write a byte through set/reset; MERGEPENNOT goes plane by
// plane; a pattern copied opaquely comes from the latches in the middle bytes.
TEST_F(Scanlines, TheScreenPaths) {
    fill_screen(200, 2, mixed);
    EXPECT_EQ(screen_writes([&] { spans(screen(), 1, {{8, 136}}, pen(9), {}, drawmode(R2_XORPEN)); }), 16u);
    EXPECT_EQ(screen_writes([&] { spans(screen(), 1, {{8, 136}}, pen(9), {}, drawmode(R2_MERGEPENNOT)); }), 64u);
    const x86::FarPtr pattern = mono_pattern_brush({0x81, 0x42, 0x24, 0x18, 0xF0, 0x0F, 0x55, 0xAA});
    EXPECT_EQ(screen_writes([&] { spans(screen(), 1, {{4, 132}}, {}, pattern, gdi.create_drawmode(R2_COPYPEN, physical(12), physical(3), 2)); }),
              4u + 4u + 15u) << "edges plane by plane, the middle from the latches";
    EXPECT_EQ(screen_writes([&] { spans(screen(), 1, {{4, 132}}, {}, pattern, gdi.create_drawmode(R2_COPYPEN, physical(12), physical(3), 1)); }),
              4u * 17u) << "a transparent pattern goes plane by plane";
    const auto phys = mem().read<p::VgaPhysBrush>(pattern);
    for (int x = 4; x < 132; ++x) {
        uint8_t want = 0;
        for (unsigned n = 0; n < 4; ++n)
            if (phys.planes[n][1] & (0x80 >> (x & 7))) want |= uint8_t(1 << n);
        ASSERT_EQ(screen_pixel(x, 1), want) << x;
    }
    expect_resting();
}

// A monochrome pattern brush takes DRAWMODE's colours: its 0 bits the text colour and its 1 bits the
// background; for a monochrome destination both reduce to black or white.
TEST_F(Scanlines, MonochromePatternsTakeTheDrawModeColours) {
    const x86::FarPtr b = mono_pattern_brush({0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0});
    spans(screen(), 0, {{0, 16}}, {}, b, gdi.create_drawmode(R2_COPYPEN, physical(12), physical(10), 2));
    std::string s;
    for (int x = 0; x < 16; ++x) s += "0123456789ABCDEF"[screen_pixel(x, 0)];
    EXPECT_EQ(s, "AAAACCCCAAAACCCC");
    x86::FarPtr bm = gdi.create_bitmap(16, 1, 1);
    spans(bm, 0, {{0, 16}}, {}, b, gdi.create_drawmode(R2_COPYPEN, physical(14), physical(1), 2));
    EXPECT_EQ(gdi.read_plane_row(bm, 0, 0), (std::vector<uint8_t>{0x0F, 0x0F})) << "text light cyan: white";
}

// What the entry returns and leaves: 1 for the cases that draw nothing, 0 for no stack room or the screen
// in the background; always the exclusion undone and the VGA at rest.
TEST_F(Scanlines, ReturnsAndTheStateLeft) {
    struct Case {
        const char* what;
        x86::FarPtr pen_, brush_;
        int16_t rop2;
    };
    const Case cases[] = {
        {"ROP2 D", pen(15), {}, R2_NOP},
        {"null pen", pen(15, 5), {}, R2_COPYPEN},
        {"hollow brush", {}, brush(win16::BS_HOLLOW, 0), R2_COPYPEN},
    };
    for (const Case& c : cases) {
        vga.clear_planes();
        EXPECT_EQ(spans(screen(), 0, {{0, 40}}, c.pen_, c.brush_, drawmode(c.rop2)), 1) << c.what;
        EXPECT_EQ(screen_area(48, 1), std::vector<uint8_t>(48, 0)) << c.what;
        expect_resting();
    }
    x86::FarPtr odd = brush(win16::BS_SOLID, 0xFFFFFF);
    mem().write16(odd + uint16_t(offsetof(p::VgaPhysBrush, style)), 6);
    EXPECT_EQ(spans(screen(), 0, {{0, 40}}, {}, odd, drawmode(R2_COPYPEN)), 1);
    EXPECT_EQ(screen_area(48, 1), std::vector<uint8_t>(48, 0));
    spans(screen(), 5, {{19, 30}, {40, 50}}, pen(15), {}, drawmode(R2_NOT));
    const p::VgaCursorState& cs = driver->cursor_state();
    EXPECT_EQ((std::array{cs.exclude_left, cs.exclude_top, cs.exclude_right, cs.exclude_bottom}),
              (std::array<int16_t, 4>{16, 5, 63, 5}));

    short_stack(0x30);
    EXPECT_EQ(spans(screen(), 0, {{0, 40}}, pen(15), {}, drawmode(R2_COPYPEN)), 0);
    short_stack(0x1000);
    vmm.broadcast(0x4001);
    EXPECT_EQ(spans(screen(), 0, {{0, 40}}, pen(15), {}, drawmode(R2_COPYPEN)), 0);
    EXPECT_EQ(screen_area(48, 1), std::vector<uint8_t>(48, 0));
}

} // namespace
