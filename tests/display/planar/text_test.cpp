#include "platform/win16/font_records.h"
#include "tests/display/planar/dib_fixture.h"
#include "tests/platform/win16/raster_font.h"

#include <functional>
#include <string>

namespace {

using win16test::FontDesign;
using win16test::RasterFontImage;

enum class Dest { screen, colour, mono };
const char* name(Dest d) {
    return d == Dest::screen ? "screen" : d == Dest::colour ? "colour" : "mono";
}

struct Style {
    bool opaque = false;
    int16_t char_extra = 0;
    bool bold = false;
    planar::VgaRect clip{0, 0, 200, 60};
    uint8_t text = 0x0C, background = 0x01;  // colour indexes; monochrome: text 0, background 1
};

class Text : public planartest::DibPc {
protected:
    static constexpr int W = 200, H = 60;
    uint16_t ss = kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x4000);

    void SetUp() override {
        DibPc::SetUp();
        use_stack(0x3FF0);
    }
    void use_stack(uint16_t sp, uint16_t limit = 0x0100) {
        mem().write16({ss, planar::TaskStack::STACK_LIMIT}, limit);
        mem().write16({ss, planar::TaskStack::LOWEST_USED}, sp);
        driver->set_stack({ss, sp});
    }
    x86::FarPtr rect(const planar::VgaRect& r) {
        x86::FarPtr p = block(8);
        mem().write(p, r);
        return p;
    }
    x86::FarPtr string(const std::string& s) {
        x86::FarPtr p = block(uint32_t(s.size() + 1));
        mem().write_bytes(p, std::vector<uint8_t>(s.begin(), s.end()));
        return p;
    }
    // The colour index byte of a physical colour: the index, with the monochrome value in bit 4.
    static uint32_t phys(uint8_t index, bool mono_value) { return uint32_t(index | (mono_value ? 0x10 : 0)) << 24; }
    x86::FarPtr drawmode(const Style& s, Dest d) {
        const bool mono = d == Dest::mono;
        x86::FarPtr dm = gdi.create_drawmode(13, mono ? phys(0, false) : phys(s.text, false),
                                             mono ? phys(0x0F, true) : phys(s.background, false),
                                             s.opaque ? win16::OPAQUE : win16::TRANSPARENT);
        win16::DRAWMODE m = mem().read<win16::DRAWMODE>(dm);
        m.CharacterExtra = s.char_extra;
        mem().write(dm, m);
        return dm;
    }
    x86::FarPtr xform(bool bold) {
        x86::FarPtr p = block(sizeof(win16::TEXTXFORM));
        win16::TEXTXFORM t{};
        t.ftWeight = bold ? win16::FW_BOLD : win16::FW_NORMAL;
        mem().write(p, t);
        return p;
    }
    x86::FarPtr dest(Dest d) {
        if (d == Dest::screen) return screen();
        if (!bitmaps[int(d)].seg)
            bitmaps[int(d)] = d == Dest::colour ? gdi.create_plane_bitmap(W, H) : gdi.create_bitmap(W, H, 1);
        return bitmaps[int(d)];
    }
    uint8_t at(Dest d, int x, int y) { return d == Dest::screen ? screen_pixel(x, y) : pixel(dest(d), x, y); }
    // A known picture under the text: every pixel 6 (monochrome: a checker board).
    void paint(Dest d) {
        if (d == Dest::screen) {
            for (unsigned p = 0; p < 4; ++p)
                std::fill(vga.plane(p).begin(), vga.plane(p).begin() + 60000, (6 >> p & 1) ? 0xFF : 0);
            return;
        }
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) set_pixel(dest(d), x, y, d == Dest::mono ? uint8_t((x + y) & 1) : 6);
    }
    std::vector<uint8_t> picture(Dest d) {
        std::vector<uint8_t> p;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) p.push_back(at(d, x, y));
        return p;
    }

    planar::VgaTextArgs args(Dest d, const RasterFontImage& f, int16_t x, int16_t y, const std::string& s,
                             const Style& st) {
        planar::VgaTextArgs a;
        a.dest = dest(d);
        a.x = x;
        a.y = y;
        a.clip = rect(st.clip);
        a.string = string(s);
        a.count = int16_t(s.size());
        a.font = f.fontinfo();
        a.drawmode = drawmode(st, d);
        a.xform = xform(st.bold);
        return a;
    }

    // Where each pixel should be, placed here from the font's own pixels: advances of width + extra (+1 in
    // bold), the text box in the background colour when opaque, glyph pixels (thickened right in bold) in the
    // text colour, all inside the clip; other pixels keep `before`.
    std::vector<uint8_t> expected(Dest d, const RasterFontImage& f, int x, int y, const std::string& s, const Style& st,
                                  std::vector<uint8_t> before, const std::vector<int>& justified = {}) {
        auto extra = [&](size_t i) {
            return st.char_extra + (st.bold ? 1 : 0) + (i < justified.size() ? justified[i] : 0);
        };
        const uint8_t text = d == Dest::mono ? 0 : st.text, bk = d == Dest::mono ? 1 : st.background;
        auto put = [&](int px, int py, uint8_t v) {
            if (px >= st.clip.left && px < st.clip.right && py >= st.clip.top && py < st.clip.bottom && px >= 0 &&
                px < W && py >= 0 && py < H)
                before[size_t(py * W + px)] = v;
        };
        int total = 0;
        for (size_t i = 0, end = 0; i < s.size(); ++i) {
            const int w = f.width_of(f.glyph_code(uint8_t(s[i])));
            total = std::max({total, int(end) + w, int(end) + w + extra(i)});
            end = size_t(int(end) + w + extra(i));
        }
        if (st.opaque)
            for (int py = y; py < y + f.design().height; ++py)
                for (int px = x; px < x + total; ++px) put(px, py, bk);
        int cx = x;
        for (size_t i = 0; i < s.size(); ++i) {
            const uint8_t code = uint8_t(s[i]);
            const int w = f.width_of(f.glyph_code(code));
            for (int row = 0; row < f.design().height; ++row)
                for (int px = 0; px < w; ++px)
                    if (f.glyph_pixel(code, px, row)) {
                        put(cx + px, y + row, text);
                        if (st.bold) put(cx + px + 1, y + row, text);
                    }
            cx += w + extra(i);
        }
        return before;
    }

    // Draws through the 386 path and compares every pixel with the placer's.
    void check(Dest d, const RasterFontImage& f, int16_t x, int16_t y, const std::string& s, const Style& st,
               const std::string& what, bool path386 = true) {
        paint(d);
        const std::vector<uint8_t> want = expected(d, f, x, y, s, st, picture(d));
        ASSERT_EQ(driver->vga_text_out(path386, args(d, f, x, y, s, st)), 0u) << what;
        compare(d, want, what);
    }
    void compare(Dest d, const std::vector<uint8_t>& want, const std::string& what) {
        const std::vector<uint8_t> got = picture(d);
        for (int py = 0; py < H; ++py)
            for (int px = 0; px < W; ++px)
                if (got[size_t(py * W + px)] != want[size_t(py * W + px)]) {
                    ADD_FAILURE() << what << " " << name(d) << ": pixel (" << px << ", " << py << ") is "
                                  << int(got[size_t(py * W + px)]) << ", want " << int(want[size_t(py * W + px)]);
                    return;
                }
    }
    void expect_resting_vga() {
        EXPECT_EQ(vga.gc(hw::Vga::GC_MODE), 0);
        EXPECT_EQ(vga.gc(hw::Vga::GC_BIT_MASK), 0xFF);
        EXPECT_EQ(vga.gc(hw::Vga::GC_DATA_ROTATE), 0);
        EXPECT_EQ(vga.gc(hw::Vga::GC_ENABLE_SET_RESET), 0);
        EXPECT_EQ(vga.seq(hw::Vga::SEQ_MAP_MASK), 0x0F);
        EXPECT_EQ(vga.gc_index(), hw::Vga::GC_BIT_MASK);
        EXPECT_FALSE(driver->cursor_state().flags & planar::CURSOR_EXCLUDED);
    }

    x86::FarPtr bitmaps[3]{};
    const std::string sample = "Hello, planar World! {|}~ 0123";
};

// The general path against the placer on every destination, transparent and opaque, at every x phase, with
// clips through glyphs on both sides, character extra and simulated bold.
TEST_F(Text, ProportionalTextLandsWhereThePlacerPutsIt) {
    RasterFontImage font(kernel, {});
    struct Case {
        const char* what;
        Style style;
    };
    const Case cases[] = {
        {"transparent", {}},
        {"opaque", {.opaque = true}},
        {"clipped mid-glyph", {.clip = {13, 3, 131, 15}}},
        {"clipped opaque", {.opaque = true, .clip = {13, 3, 131, 15}}},
        {"extra 3", {.char_extra = 3}},
        {"extra 12 opaque", {.opaque = true, .char_extra = 12}},
        {"bold", {.bold = true}},
        {"bold clipped", {.bold = true, .clip = {9, 0, 97, 60}}},
        {"bold clipped opaque", {.opaque = true, .bold = true, .clip = {9, 0, 97, 60}}},
        {"colours 01 on 0E", {.opaque = true, .text = 0x01, .background = 0x0E}},
        {"colours 0F on 00", {.opaque = true, .text = 0x0F, .background = 0x00}},
    };
    for (Dest d : {Dest::screen, Dest::colour, Dest::mono})
        for (const Case& c : cases)
            for (int16_t x : {0, 3, 7, 10})
                check(d, font, x, 2, sample, c.style, std::string(c.what) + " x " + std::to_string(x));
    expect_resting_vga();
}

// The 286 path draws 2.0 fonts the same way (no simulated bold there).
TEST_F(Text, TheOtherPathDrawsItsFontsAlike) {
    FontDesign fd;
    fd.version = win16::FONT_VERSION_20;
    RasterFontImage font(kernel, fd);
    for (Dest d : {Dest::screen, Dest::colour, Dest::mono})
        for (bool opaque : {false, true})
            for (int16_t x : {0, 5}) {
                Style st;
                st.opaque = opaque;
                st.clip = {3, 0, 121, 60};
                check(d, font, x, 2, sample, st, "286 x " + std::to_string(x), false);
            }
    // Bold is asked for and not simulated.
    Style bold;
    bold.bold = true;
    paint(Dest::screen);
    const std::vector<uint8_t> want = expected(Dest::screen, font, 0, 0, sample, {}, picture(Dest::screen));
    ASSERT_EQ(driver->vga_text_out(false, args(Dest::screen, font, 0, 0, sample, bold)), 0u);
    compare(Dest::screen, want, "286 bold");
}

// Caller widths narrower than the glyphs: each glyph starts inside the one before and both are drawn whole;
// in opaque mode the text box is painted once under them.
TEST_F(Text, CallerWidthsOverlapGlyphs) {
    RasterFontImage font(kernel, {});
    const std::string s = "MWMW mm";
    std::vector<int> extras;
    x86::FarPtr widths = block(uint32_t(2 * s.size()));
    for (size_t i = 0; i < s.size(); ++i) {
        const int w = font.width_of(uint8_t(s[i]));
        const int advance = std::max(0, w - 4 + int(i % 3) * 3);
        mem().write16(widths + uint16_t(2 * i), uint16_t(advance));
        extras.push_back(advance - w);
    }
    for (Dest d : {Dest::screen, Dest::mono})
        for (bool opaque : {false, true})
            for (int16_t x : {2, 8}) {
                Style st;
                st.opaque = opaque;
                st.clip = {5, 0, 190, 60};
                paint(d);
                const std::vector<uint8_t> want = expected(d, font, x, 3, s, st, picture(d), extras);
                planar::VgaTextArgs a = args(d, font, x, 3, s, st);
                a.widths = widths;
                ASSERT_EQ(driver->vga_text_out(true, a), 0u);
                compare(d, want,
                        std::string("widths ") + (opaque ? "opaque" : "transparent") + " x " + std::to_string(x));
            }
}

// Fixed 8-pixel fonts take the fast path; it must give what the placer gives at every phase and clip, and so
// must the general path it falls back to when the stack is short of 4 bytes a character.
TEST_F(Text, FixedPitchFastPathAndItsFallBackAgree) {
    FontDesign fd;
    fd.pix_width = 8;
    RasterFontImage font(kernel, fd);
    for (uint16_t sp : {uint16_t(0x3FF0), uint16_t(0x0100 + 164 + 200 + 40)})
        for (Dest d : {Dest::screen, Dest::colour, Dest::mono})
            for (bool opaque : {false, true})
                for (int16_t x : {0, 1, 4, 7, 9})
                    for (planar::VgaRect clip : {planar::VgaRect{0, 0, 200, 60}, planar::VgaRect{6, 4, 93, 11}}) {
                        use_stack(sp);
                        Style st;
                        st.opaque = opaque;
                        st.clip = clip;
                        check(d, font, x, 1, sample, st, "sp " + std::to_string(sp) + " x " + std::to_string(x));
                    }
}

// 300 characters on a stack that holds a few dozen pieces: drawn in many chunks without a seam.
TEST_F(Text, LongStringsOnASmallStackJoinWithoutASeam) {
    FontDesign fd;
    fd.width = [](uint8_t c) { return uint16_t(1 + c % 3); };
    RasterFontImage font(kernel, fd);
    std::string s;
    for (int i = 0; i < 300; ++i) s += char(0x21 + i * 7 % 90);
    use_stack(0x0100 + 164 + 200 + 120);
    for (bool opaque : {false, true})
        for (Dest d : {Dest::screen, Dest::mono}) {
            Style st;
            st.opaque = opaque;
            check(d, font, 5, 3, s, st, opaque ? "opaque" : "transparent");
            // Inside an opaque rectangle each chunk is padded to its bytes: the pad must not paint over the
            // chunk before it.
            paint(d);
            std::vector<uint8_t> before = picture(d);
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < W; ++x) before[size_t(y * W + x)] = d == Dest::mono ? 1 : st.background;
            const std::vector<uint8_t> want = expected(d, font, 5, 3, s, st, before);
            planar::VgaTextArgs a = args(d, font, 5, 3, s, st);
            a.opaque = rect({0, 0, W, 20});
            a.options = win16::ETO_OPAQUE;
            ASSERT_EQ(driver->vga_text_out(true, a), 0u);
            compare(d, want, opaque ? "opaque in a rectangle" : "transparent in a rectangle");
        }
}

// The extent query: plain, bold (w + 1 each, +1 once) against GETCHARWIDTH's w + 2, and a string the screen
// in the background still measures.
TEST_F(Text, ExtentsAndCharacterWidths) {
    RasterFontImage font(kernel, {});
    const std::string s = "Wide";
    int sum = 0;
    for (char ch : s) sum += font.width_of(uint8_t(ch));
    for (bool bold : {false, true}) {
        Style st;
        st.bold = bold;
        planar::VgaTextArgs a = args(Dest::screen, font, 0, 0, s, st);
        a.count = int16_t(-a.count);
        const uint32_t want = uint32_t(12) << 16 | uint32_t(sum + (bold ? 4 + 1 : 0));
        EXPECT_EQ(driver->vga_text_out(true, a), want) << bold;
        x86::FarPtr buffer = block(2 * 0xE0);
        ASSERT_EQ(driver->GETCHARWIDTH(screen(), buffer, 0x20, 0xFF, font.fontinfo(), a.drawmode, a.xform), 1);
        for (unsigned code = 0x20; code <= 0xFF; ++code) {
            const uint16_t w = font.width_of(code <= 0x7E ? uint8_t(code) : uint8_t('?')) + (bold ? 2 : 0);
            EXPECT_EQ(word(buffer.seg, uint16_t(2 * (code - 0x20))), w) << code;
        }
        vmm.broadcast(0x4001);
        EXPECT_EQ(driver->vga_text_out(true, a), want);
        a.count = int16_t(-a.count);
        EXPECT_EQ(driver->vga_text_out(true, a), planar::TEXT_FAILED);
        vmm.broadcast(0x4002);
    }
    x86::FarPtr buffer = block(4);
    EXPECT_EQ(driver->GETCHARWIDTH(screen(), buffer, 0x41, 0x40, font.fontinfo(), {}, xform(false)), 0);
}

// A font of the other path's version, or a FONTINFO not at 42h, is refused.
TEST_F(Text, FontsOfTheOtherFormatAreRefused) {
    FontDesign old;
    old.version = win16::FONT_VERSION_20;
    RasterFontImage v2(kernel, old), v3(kernel, {});
    EXPECT_EQ(driver->vga_text_out(true, args(Dest::screen, v2, 0, 0, "ab", {})), planar::TEXT_FAILED);
    EXPECT_EQ(driver->vga_text_out(false, args(Dest::screen, v3, 0, 0, "ab", {})), planar::TEXT_FAILED);
    planar::VgaTextArgs a = args(Dest::screen, v3, 0, 0, "ab", {});
    a.font = a.font + 2;
    EXPECT_EQ(driver->vga_text_out(true, a), planar::TEXT_FAILED);
    // The 286 path draws its own format.
    paint(Dest::screen);
    EXPECT_EQ(driver->vga_text_out(false, args(Dest::screen, v2, 0, 0, "ab", {})), 0u);
    bool drawn = false;
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 12; ++y) drawn = drawn || screen_pixel(x, y) == 0x0C;
    EXPECT_TRUE(drawn);
    expect_resting_vga();
}

// ETO_OPAQUE and ETO_CLIPPED: count 0 fills clip and opaque rectangle's meet; a clipped call whose rectangle
// misses the clip draws nothing; an opaque rectangle outside the clip still lets the text draw.
TEST_F(Text, OpaqueAndClippedRectangles) {
    RasterFontImage font(kernel, {});
    paint(Dest::screen);
    planar::VgaTextArgs a = args(Dest::screen, font, 0, 0, "", {.clip = {10, 10, 30, 30}});
    a.opaque = rect({20, 5, 40, 25});
    a.options = win16::ETO_OPAQUE;
    EXPECT_EQ(driver->vga_text_out(true, a), 0u);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x)
            EXPECT_EQ(screen_pixel(x, y), x >= 20 && x < 30 && y >= 10 && y < 25 ? 0x01 : 6) << x << "," << y;
    expect_resting_vga();

    paint(Dest::screen);
    a = args(Dest::screen, font, 0, 0, "Hi", {.opaque = true});
    a.opaque = rect({300, 300, 310, 310});
    a.options = win16::ETO_OPAQUE | win16::ETO_CLIPPED;
    EXPECT_EQ(driver->vga_text_out(true, a), 0u);
    EXPECT_EQ(picture(Dest::screen), std::vector<uint8_t>(W * H, 6));
    a.options = win16::ETO_OPAQUE;
    EXPECT_EQ(driver->vga_text_out(true, a), 0u);
    EXPECT_NE(picture(Dest::screen), std::vector<uint8_t>(W * H, 6));
    a.opaque = {};
    EXPECT_EQ(driver->vga_text_out(true, a), 0u);
    expect_resting_vga();
}

// An opaque rectangle around opaque text: background outside the text, the text's own colours inside; in
// transparent mode the rectangle is filled first and the glyphs drawn over it.
TEST_F(Text, OpaqueRectangleAroundTheText) {
    RasterFontImage font(kernel, {});
    for (bool opaque : {false, true})
        for (Dest d : {Dest::screen, Dest::colour}) {
            paint(d);
            Style st;
            st.opaque = opaque;
            std::vector<uint8_t> before = picture(d);
            for (int y = 1; y < 20; ++y)
                for (int x = 3; x < 150; ++x) before[size_t(y * W + x)] = st.background;
            const std::vector<uint8_t> want = expected(d, font, 11, 4, "Boxed in", st, before);
            planar::VgaTextArgs a = args(d, font, 11, 4, "Boxed in", st);
            a.opaque = rect({3, 1, 150, 20});
            a.options = win16::ETO_OPAQUE;
            EXPECT_EQ(driver->vga_text_out(true, a), 0u);
            EXPECT_EQ(picture(d), want) << name(d) << " " << opaque;
        }
}

// Justification: BreakExtra 2, BreakRem 1, BreakCount 3 and BreakErr 2 give the three breaks 2, 3 and 2
// pixels; drawing leaves BreakErr alone while the extent query writes it back.
TEST_F(Text, JustifiedTextSpreadsTheRemainder) {
    RasterFontImage font(kernel, {});
    const std::string s = "a b c d";
    Style st;
    st.opaque = true;
    paint(Dest::screen);
    const std::vector<uint8_t> want =
        expected(Dest::screen, font, 4, 2, s, st, picture(Dest::screen), {0, 2, 0, 3, 0, 2, 0});
    planar::VgaTextArgs a = args(Dest::screen, font, 4, 2, s, st);
    win16::DRAWMODE m = mem().read<win16::DRAWMODE>(a.drawmode);
    m.TBreakExtra = 7;
    m.BreakExtra = 2;
    m.BreakRem = 1;
    m.BreakCount = 3;
    m.BreakErr = 2;
    mem().write(a.drawmode, m);
    EXPECT_EQ(driver->vga_text_out(true, a), 0u);
    EXPECT_EQ(picture(Dest::screen), want);
    EXPECT_EQ(mem().read<win16::DRAWMODE>(a.drawmode).BreakErr, 2);
    // The extent query writes the running error back: a second query goes on from where the first ended.
    int sum = 0;
    for (char ch : s) sum += font.width_of(uint8_t(ch));
    a.count = int16_t(-a.count);
    m.BreakErr = 1;
    mem().write(a.drawmode, m);
    EXPECT_EQ(driver->vga_text_out(true, a) & 0xFFFF, uint32_t(sum + 6 + 1));
    EXPECT_EQ(mem().read<win16::DRAWMODE>(a.drawmode).BreakErr, 1);
    EXPECT_EQ(driver->vga_text_out(true, a) & 0xFFFF, uint32_t(sum + 6 + 1));
    m.BreakErr = 3;
    mem().write(a.drawmode, m);
    EXPECT_EQ(driver->vga_text_out(true, a) & 0xFFFF, uint32_t(sum + 6 + 1));
    EXPECT_EQ(mem().read<win16::DRAWMODE>(a.drawmode).BreakErr, 3);
    m.BreakCount = 4;
    mem().write(a.drawmode, m);
    EXPECT_EQ(driver->vga_text_out(true, a) & 0xFFFF, uint32_t(sum + 6 + 1));
    EXPECT_EQ(mem().read<win16::DRAWMODE>(a.drawmode).BreakErr, 4);
    EXPECT_EQ(driver->vga_text_out(true, a) & 0xFFFF, uint32_t(sum + 6 + 0));
}

// A huge colour bitmap: text across a 64 KB boundary is drawn in two passes that join without a seam.
TEST_F(Text, HugeBitmapsJoinAtTheSegmentBoundary) {
    RasterFontImage font(kernel, {});
    x86::FarPtr bm = gdi.create_plane_bitmap(640, 300);
    const win16::BITMAP b = gdi.bitmap(bm);
    ASSERT_NE(b.bmSegmentIndex, 0);
    const int16_t y = int16_t(b.bmScanSegment - 5);
    Style st;
    st.opaque = true;
    st.clip = {0, 0, 640, 300};
    planar::VgaTextArgs a = args(Dest::screen, font, 3, y, sample, st);
    a.dest = bm;
    a.clip = rect(st.clip);
    EXPECT_EQ(driver->vga_text_out(true, a), 0u);
    int cx = 3;
    for (char ch : sample) {
        for (int row = 0; row < 12; ++row)
            for (int px = 0; px < font.width_of(uint8_t(ch)); ++px)
                ASSERT_EQ(pixel(bm, cx + px, y + row), font.glyph_pixel(uint8_t(ch), px, row) ? 0x0C : 0x01)
                    << ch << " " << px << "," << row;
        cx += font.width_of(uint8_t(ch));
    }
}

// A character table or glyph bits outside the font's selector draw blank, never a fault.
TEST_F(Text, GlyphsOutsideTheFontAreBlank) {
    RasterFontImage font(kernel, {});
    x86::Descriptor d = mem().descriptor(font.selector());
    d.limit = font.glyph_offset('A' - 0x20) + 3;  // 'A' and everything after it lies outside
    mem().set_descriptor(font.selector(), d);
    paint(Dest::screen);
    EXPECT_EQ(driver->vga_text_out(true, args(Dest::screen, font, 0, 0, "ABC", {.opaque = true})), 0u);
    for (int x = 0; x < 40; ++x) EXPECT_NE(screen_pixel(x, 5), 0x0C) << x;
    d.limit = 0x60;
    mem().set_descriptor(font.selector(), d);
    EXPECT_EQ(driver->vga_text_out(true, args(Dest::screen, font, 0, 0, "ABC", {})), planar::TEXT_FAILED);
    expect_resting_vga();
}

// EXTTEXTOUT and STRBLT go to the path the load entry chose.
TEST_F(Text, TheBoundEntriesDraw) {
    RasterFontImage font(kernel, {});
    paint(Dest::screen);
    planar::VgaTextArgs a = args(Dest::screen, font, 0, 0, "Hi", {});
    EXPECT_EQ(driver->STRBLT(a), 0u);
    EXPECT_NE(picture(Dest::screen), std::vector<uint8_t>(W * H, 6));
    a.count = -2;
    EXPECT_EQ(driver->EXTTEXTOUT(a) >> 16, 12u);
}

// The stack: each path asks for its own room (164 and 160 bytes) and refuses without it; the task's stack
// header, which the drawing uses for its scratch, is as it was afterwards.
TEST_F(Text, StackRoomAndTheTaskHeader) {
    FontDesign old;
    old.version = win16::FONT_VERSION_20;
    RasterFontImage v2(kernel, old), v3(kernel, {});
    const uint16_t limit = 0x0100;
    use_stack(limit + 162, limit);
    EXPECT_EQ(driver->vga_text_out(true, args(Dest::screen, v3, 0, 0, "ab", {})), planar::TEXT_FAILED);
    use_stack(limit + 162, limit);
    EXPECT_EQ(driver->vga_text_out(false, args(Dest::screen, v2, 0, 0, "ab", {})), 0u);
    use_stack(0x3FF0, limit);
    std::vector<uint8_t> header(16);
    for (size_t i = 0; i < header.size(); ++i) header[i] = uint8_t(0xA0 + i);
    header[planar::TaskStack::STACK_LIMIT] = uint8_t(limit);
    header[planar::TaskStack::STACK_LIMIT + 1] = uint8_t(limit >> 8);
    header[planar::TaskStack::LOWEST_USED] = 0x00;  // lower than any SP here: the stack check leaves it
    header[planar::TaskStack::LOWEST_USED + 1] = 0x02;
    mem().write_bytes({ss, 0}, header);
    for (bool opaque : {false, true}) {
        Style st;
        st.opaque = opaque;
        EXPECT_EQ(driver->vga_text_out(true, args(Dest::screen, v3, 3, 0, sample, st)), 0u);
        EXPECT_EQ(bytes(ss, 0, 16), header);
    }
    EXPECT_EQ(driver->stack().sp, 0x3FF0);
}

} // namespace
