/*
 * Tests the driver's text drawing and width queries against a second, simpler implementation of
 * the same rules. A TextCall describes one call; records() turns it into the structures GDI would
 * pass, draw() hands them to the driver, and layout() with expected_coverage() works out which
 * pixels should become text or background colour. Memory bitmaps are compared with that model
 * directly, while screen drawing is mostly compared with the same call in a memory bitmap that
 * began with the same picture. Other tests pin packet bytes, extents, the justification error
 * written back, refusals and damaged fonts. A mode must be started before fonts, records and
 * bitmaps are made.
 */
#include "display/card/host_commands.h"
#include "display/card/inactive_results.h"
#include "display/card/text_output.h"
#include "drawing_fixture.h"
#include "fixture.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "tests/platform/win16/raster_font.h"
#include "raster_reference.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

namespace {

using namespace card;
using win16test::FontDesign;
using win16test::RasterFontImage;

using cardtest::Mode;
// Tests pick entries by position, so the order matters: those on MODES[1] expect 8-bit pixels, as
// where GoldenPackets wants colour 23h repeated as 23232323h.
const auto& MODES = cardtest::DRAWING_MODES;

// The justification values of a draw mode.
struct Justify {
    // Calls fill this by position, so the field order is part of every initialiser: {10, 3, 1, 2,
    // 3} means break_extra 3, starting error 1, remainder 2 and count 3. The model uses
    // t_break_extra only as a switch: zero turns justification off, whatever the other values are.
    int16_t t_break_extra = 0, break_extra = 0, break_err = 0, break_rem = 0, break_count = 0;
};

// One text call as GDI makes it, with what the test model needs to know about it.
struct TextCall {
    std::string text{};
    int16_t x = 0, y = 0;
    // When absent, the driver gets a null far pointer and the model clips to the surface alone.
    std::optional<win16::RECT> clip{};
    int16_t extra = 0;
    bool bold = false;
    bool opaque_mode = false;
    // When not empty, it needs at least one entry per character, because layout() indexes it with
    // the character's position.
    std::vector<int16_t> widths{};  // caller widths, none when empty
    Justify justify{};
    uint16_t options = 0;
    // The options decide its role: the area to fill, a further clip for the text, or both. With
    // options 0 it has no effect even when present.
    std::optional<win16::RECT> opaque_rect{};
};

// Where the characters of a call land: an independent walk of the advance rules.
struct Layout {
    std::vector<std::pair<int32_t, uint8_t>> glyphs;  // start, code of the characters drawn
    // Furthest pen position reached after a character that was not skipped. It is the right end of
    // the area the call may paint, so skipped characters must not raise it.
    int32_t largest = 0;
    int16_t break_err = 0;
};

// Walks the string once, moving the pen by each character's advance and keeping the characters
// that can touch the columns from clip_left up to, but not including, clip_right. The
// justification error is carried through skipped characters too, since the driver writes back the
// error of the characters walked, not of those drawn.
Layout layout(const RasterFontImage& font, const TextCall& c, int32_t clip_left, int32_t clip_right) {
    Layout l;
    int32_t pen = c.x;
    l.largest = c.x;
    int16_t err = c.justify.break_err;
    for (size_t i = 0; i < c.text.size(); ++i) {
        uint8_t code = uint8_t(c.text[i]);
        // The width is looked up after glyph_code() has mapped the character, so a code outside
        // the font takes the width of its default glyph.
        int32_t width = font.width_of(font.glyph_code(code)), advance;
        if (!c.widths.empty()) {
            // A caller width replaces the whole advance: character extra, bold and justification
            // add nothing, and the error stays as it was.
            advance = c.widths[i];
        } else {
            advance = width + c.extra + (c.bold ? 1 : 0);
            // The test uses the mapped code, and the font stores its break character relative to
            // its first one, hence the sum.
            if (c.justify.t_break_extra != 0 && font.glyph_code(code) == font.design().first + font.design().break_index) {
                advance += c.justify.break_extra;
                // Spreads leftover pixels over the breaks. When the error falls to zero or below,
                // this break gets one pixel more and the count is added back. With error 5,
                // remainder 2 and count 3 the error runs 3, 1, -1 to 2, 0 to 3, so the third and
                // fourth breaks are wider.
                err = int16_t(err - c.justify.break_rem);
                if (err <= 0) {
                    ++advance;
                    err = int16_t(err + c.justify.break_count);
                }
            }
        }
        int32_t start = pen;
        pen += advance;
        // The error was updated above, so the character that ends the walk still counts in
        // break_err.
        if (start >= clip_right) break;
        // The strict comparison keeps a glyph that ends exactly at the clip's left edge. Bold
        // needs it: with start 4, width 5 and clip_left 9 its last column is 8, and the bold copy
        // of that column falls on 9.
        if (start + width < clip_left) continue;
        l.largest = std::max(l.largest, pen);
        l.glyphs.push_back({start, code});
    }
    l.break_err = err;
    return l;
}

// What each pixel of a w x h device becomes: 0 untouched, 1 text colour, 2 background colour.
using Coverage = std::vector<std::vector<uint8_t>>;

// The result can be inverted when the rectangles do not meet, so callers check it with empty()
// before using it.
win16::RECT intersect(win16::RECT a, win16::RECT b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}
bool empty(const win16::RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// Applies the steps in a fixed order: clip, opaque rectangle, then text over it. Each early return
// keeps what was painted up to that point, so an opaque rectangle survives even when no text is
// visible.
Coverage expected_coverage(const RasterFontImage& font, const TextCall& c, int16_t w, int16_t h) {
    Coverage cov(size_t(h), std::vector<uint8_t>(size_t(w), 0));
    auto fill = [&](win16::RECT r, uint8_t v) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) cov[size_t(y)][size_t(x)] = v;
    };
    // Starting from the whole surface keeps later fills inside the coverage array, even for
    // rectangles with negative or large edges.
    win16::RECT clip{0, 0, w, h};
    if (c.clip) clip = intersect(clip, *c.clip);
    if (empty(clip)) return cov;
    // With ETO_CLIPPED the rectangle narrows the clip for the text as well, and missing it ends
    // the call with nothing painted. Without a rectangle the option changes nothing.
    if (c.options & win16::ETO_CLIPPED) {
        if (c.opaque_rect) {
            clip = intersect(clip, *c.opaque_rect);
            if (empty(clip)) return cov;
            if (c.options & win16::ETO_OPAQUE) fill(clip, 2);
        }
    } else if ((c.options & win16::ETO_OPAQUE) && c.opaque_rect) {
        // Kept apart from clip, because ETO_OPAQUE alone must not limit the text: a rectangle
        // outside the clip is simply not filled and the text still appears.
        win16::RECT o = intersect(clip, *c.opaque_rect);
        if (!empty(o)) fill(o, 2);
    }
    if (c.text.empty()) return cov;
    // The sum is held to 32767 before it is narrowed to 16 bits: x = 32000 would otherwise give
    // 42000, which wraps to a negative edge. The 10000 columns only have to exceed the width of
    // the strings used here; the real right end comes from layout().
    clip = intersect(clip, {c.x, c.y, int16_t(std::min(32767, c.x + 10000)), int16_t(c.y + font.design().height)});
    if (empty(clip)) return cov;
    Layout l = layout(font, c, clip.left, clip.right);
    // Nothing reached the clip, so there is no background either, even in opaque mode.
    if (l.largest <= clip.left) return cov;
    // The painted area ends at the furthest pen position, so glyph or bold pixels beyond it are
    // cut off.
    int32_t right = std::min<int32_t>(clip.right, l.largest);
    auto covered = [&](int x, int y) {
        // Glyphs can overlap, for instance with a character extra of -1 or a caller width of 0. A
        // pixel is text if any one of them lights it.
        for (auto [start, code] : l.glyphs)
            if (font.glyph_pixel(code, x - start, y - c.y)) return true;
        return false;
    };
    for (int y = clip.top; y < clip.bottom; ++y)
        for (int x = clip.left; x < right; ++x) {
            // Bold is the glyph drawn again one pixel to the right. Looking at x - 1 also brings
            // in a column just left of the clip.
            bool on = covered(x, y) || (c.bold && covered(x - 1, y));
            if (on)
                cov[size_t(y)][size_t(x)] = 1;
            else if (c.opaque_mode)
                cov[size_t(y)][size_t(x)] = 2;
        }
    return cov;
}

// Adds the model and the GDI structures to the shared drawing fixture. For one call the usual
// order is records(), draw(), then a comparison with expected_picture().
class TextOutputTest : public cardtest::DrawingTest {
protected:
    // A colour whose mono bit agrees with bit 0, so that every class gives it the same mono value.
    PhysColour random_colour() {
        uint32_t p = uint32_t(rng()) & pixel_mask;
        return (p & 1) ? p | MONO_BIT : p;
    }

    // GDI's records for a call.
    struct Records {
        // Far pointers into emulated memory; a null one stands for an argument that GDI leaves
        // out.
        x86::FarPtr clip, string, draw_mode, xform, widths, opaque;
    };
    x86::FarPtr rect(const std::optional<win16::RECT>& r) {
        if (!r) return {};
        x86::FarPtr p = gdi.allocate(sizeof(win16::RECT));
        mem().write(p, *r);
        return p;
    }
    // Builds a fresh set of structures for one call. Drawing can change the DRAWMODE, because the
    // driver writes BreakErr back, so reusing a set for a justified call needs that field restored
    // first.
    Records records(const TextCall& c, PhysColour text, PhysColour background) {
        Records r;
        r.clip = rect(c.clip);
        r.opaque = rect(c.opaque_rect);
        // The spare byte keeps the allocation from being empty for an empty string. No terminator
        // is written; the length goes to the driver as a count.
        r.string = gdi.allocate(uint32_t(c.text.size()) + 1);
        mem().write_bytes(r.string, std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
        r.draw_mode = gdi.create_drawmode(13, text, background, c.opaque_mode ? win16::OPAQUE : win16::TRANSPARENT);
        // Read, changed and written back whole, so that the colours and background mode set by
        // create_drawmode() stay in place.
        auto dm = mem().read<win16::DRAWMODE>(r.draw_mode);
        dm.CharacterExtra = c.extra;
        dm.TBreakExtra = c.justify.t_break_extra;
        dm.BreakExtra = c.justify.break_extra;
        dm.BreakErr = c.justify.break_err;
        dm.BreakRem = c.justify.break_rem;
        dm.BreakCount = c.justify.break_count;
        mem().write(r.draw_mode, dm);
        r.xform = gdi.allocate(sizeof(win16::TEXTXFORM));
        win16::TEXTXFORM xf{};
        // Asks for bold through the text transform rather than the font, which makes the driver
        // embolden a font of normal weight.
        xf.ftWeight = c.bold ? win16::FW_BOLD : win16::FW_NORMAL;
        mem().write(r.xform, xf);
        if (!c.widths.empty()) {
            r.widths = gdi.allocate(uint32_t(2 * c.widths.size()));
            for (size_t i = 0; i < c.widths.size(); ++i) mem().write16(r.widths + uint16_t(2 * i), uint16_t(c.widths[i]));
        }
        return r;
    }
    // Position, count and options come from c, while clip, string, colours, widths and
    // justification come from r. Changing c after records() therefore alters only the first group.
    // A negative count turns the call into an extent query that draws nothing.
    uint32_t draw(x86::FarPtr dest, const RasterFontImage& font, const TextCall& c, const Records& r,
                  std::optional<int16_t> count = std::nullopt) {
        return driver->EXTTEXTOUT(dest, c.x, c.y, r.clip, r.string, count.value_or(int16_t(c.text.size())),
                                  font.fontinfo(), r.draw_mode, r.xform, r.widths, r.opaque, c.options);
    }
    // Reads the field from emulated memory, so after a draw it gives the value the driver left
    // there.
    int16_t break_err(const Records& r) { return mem().read<win16::DRAWMODE>(r.draw_mode).BreakErr; }

    // The bitmap as the model says the call leaves it.
    test::Scans expected_picture(const test::Scans& before, const Coverage& cov, unsigned bits, uint32_t text,
                                 uint32_t background) {
        // Starting from the earlier picture means that pixels with coverage 0 must keep their old
        // value, so stray writes show up as differences.
        test::Scans want = before;
        for (size_t y = 0; y < cov.size(); ++y)
            for (size_t x = 0; x < cov[y].size(); ++x)
                if (cov[y][x]) test::set_pixel(want[y], unsigned(x), bits, cov[y][x] == 1 ? text : background);
        return want;
    }
    // A mono bitmap takes its pixel from bit 31 of the physical colour, not from the colour bits.
    // That is why random_colour() ties the two together.
    uint32_t pixel_of(PhysColour c, unsigned bits) const { return bits == 1 ? (c >> 31) : test::colour_pixel(c, bits); }
    // The pointers refer to packets held by the host, so they must not be kept across
    // clear_packets().
    std::vector<const host::ArmSupport::Packet*> packets_of(uint8_t command) const {
        std::vector<const host::ArmSupport::Packet*> v;
        for (const auto& p : host.packets())
            if (p.command == command) v.push_back(&p);
        return v;
    }
};

// n is the length of the result, not the number of copies: repeat("ABCDEFGH", 200) gives 25
// copies. s must not be empty, or the loop would not end.
std::string repeat(const std::string& s, size_t n) {
    std::string r;
    while (r.size() < n) r += s;
    return r.substr(0, n);
}

// Text calls that exercise each rule of the layout and the bands; every one is checked against the model in
// memory bitmaps of every class and mono, and drawn on the screen against the same call in memory.
const std::vector<TextCall>& text_calls() {
    // Built once and shared by the memory and screen tests. Both use a surface of 150 x 40, and
    // the coordinates below are chosen around those edges.
    static const std::vector<TextCall> calls = [] {
        std::vector<TextCall> v;
        auto add = [&](TextCall c) { v.push_back(std::move(c)); };
        add({.text = "Hello, world", .x = 3, .y = 2});
        add({.text = "Opaque box", .x = 17, .y = 9, .opaque_mode = true});
        add({.text = "Bold text", .x = 5, .y = 20, .bold = true});
        add({.text = "Bold opaque, extra", .x = 1, .y = 4, .extra = 2, .bold = true, .opaque_mode = true});
        // The leading characters lie left of column 9. They are skipped, but must still move the
        // pen so that the visible ones land correctly.
        add({.text = "Starts left of the clip", .x = -37, .y = 3, .clip = win16::RECT{9, 0, 150, 40}});
        // The clip starts two rows below the top of the text, so drawing has to begin at the third
        // glyph row.
        add({.text = "Clipped at the right edge of the clip", .x = 2, .y = 5, .clip = win16::RECT{0, 7, 83, 14},
             .opaque_mode = true});
        add({.text = "Off the bitmap's right", .x = 160, .y = 1});
        // Only rows 33 to 39 exist on the 40-row surface, so the lower part of the glyphs is cut
        // off.
        add({.text = "Off the bottom", .x = 2, .y = 33});
        add({.text = std::string("\x01\x1F\x7F\xFF ok", 7), .x = 4, .y = 6});  // outside the font: default glyph
        // The fourth width is 0, so the second 'l' and the 'e' both start at 6 + 3 + 9 + 14 = 32
        // and overlap.
        add({.text = "Caller widths", .x = 6, .y = 3, .widths = {3, 9, 14, 0, 7, 7, 2, 11, 5, 5, 9, 8, 6}});
        // Four breaks starting from error 1: it goes to -1 and back to 2, to 0 and back to 3, to
        // 1, then to -1 and back to 2. The breaks grow by 4, 4, 3 and 4 pixels and the error ends
        // at 2.
        add({.text = "a b c d e", .x = 0, .y = 12, .justify = {10, 3, 1, 2, 3}});
        add({.text = "Negative extra", .x = 9, .y = 0, .extra = -1, .opaque_mode = true});
        add({.text = "Opaque rect", .x = 20, .y = 10, .options = win16::ETO_OPAQUE,
             .opaque_rect = win16::RECT{5, 5, 120, 30}});
        // With both options, only columns 13 to 96 of rows 12 to 18 may change, although the text
        // itself begins at 0, 10.
        add({.text = "Clipped to the rect", .x = 0, .y = 10, .opaque_mode = true,
             .options = win16::ETO_OPAQUE | win16::ETO_CLIPPED, .opaque_rect = win16::RECT{13, 12, 97, 19}});
        // The rectangle begins at column 110 and the clip ends at 100, so nothing is filled, yet
        // the text is still drawn. The next call adds ETO_CLIPPED and must draw nothing.
        add({.text = "Rect misses the clip", .x = 3, .y = 3, .clip = win16::RECT{0, 0, 100, 20},
             .options = win16::ETO_OPAQUE, .opaque_rect = win16::RECT{110, 0, 150, 20}});
        add({.text = "Nothing: clipped rect misses", .x = 3, .y = 3, .clip = win16::RECT{0, 0, 100, 20},
             .options = win16::ETO_CLIPPED | win16::ETO_OPAQUE, .opaque_rect = win16::RECT{110, 0, 150, 20}});
        // The rectangle is filled even though there are no characters.
        add({.text = "", .x = 3, .y = 3, .options = win16::ETO_OPAQUE, .opaque_rect = win16::RECT{1, 2, 60, 9}});
        // Opaque mode must not paint a background when every character ends left of the surface.
        add({.text = "Wholly left", .x = -300, .y = 3, .opaque_mode = true});
        return v;
    }();
    return calls;
}

TEST_F(TextOutputTest, MemoryBitmapsMatchTheModel) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        start_mode(m, 640, 480);
        RasterFontImage font(kernel, {});
        for (unsigned bits : {1u, bpp}) {
            for (const TextCall& c : text_calls()) {
                SCOPED_TRACE(std::to_string(bits) + " bpp: " + c.text);
                // Each call gets its own random picture, and the snapshot has to be taken before
                // drawing because the model paints over it.
                x86::FarPtr bm = random_bitmap(150, 40, bits);
                test::Scans before = test::snapshot(gdi, bm);
                PhysColour text = random_colour(), background = random_colour();
                Records r = records(c, text, background);
                EXPECT_EQ(draw(bm, font, c, r), 0u);
                test::Scans want = expected_picture(before, expected_coverage(font, c, 150, 40), bits,
                                                    pixel_of(text, bits), pixel_of(background, bits));
                EXPECT_EQ(test::snapshot(gdi, bm), want);
            }
        }
        // Memory bitmaps are drawn without the host, so no packet may have been sent for them.
        EXPECT_TRUE(host.packets().empty());
    }
}

class ScreenText : public TextOutputTest {
protected:
    // Draws every call on the screen and into a memory bitmap holding the same picture, comparing after each.
    void expect_screen_matches_memory(const Mode& m) {
        // The screen has the same size as the reference bitmap, so calls that run over an edge are
        // clipped at the same place in both.
        start_mode(m, 150, 40);
        if (m.palettised) translate_palette();
        RasterFontImage font(kernel, {});
        x86::FarPtr reference = random_bitmap(150, 40, bpp);
        // Both pictures start out equal and are never reset, so each call draws over the results
        // of the earlier ones.
        copy_to_screen(reference);
        for (const TextCall& c : text_calls()) {
            SCOPED_TRACE(c.text);
            Records r = records(c, random_colour(), random_colour());
            host.clear_packets();
            EXPECT_EQ(draw(screen(), font, c, r), 0u);
            EXPECT_EQ(driver->link().link_busy, 0);
            int16_t screen_err = break_err(r);
            // The screen draw has already written its final error into the shared DRAWMODE.
            // Without this reset the memory draw would start from that value: for the justified
            // call, from 2 instead of 1.
            mem().write16(r.draw_mode + uint16_t(offsetof(win16::DRAWMODE, BreakErr)), uint16_t(c.justify.break_err));
            EXPECT_EQ(draw(reference, font, c, r), 0u);
            EXPECT_EQ(break_err(r), screen_err);
            EXPECT_EQ(screen_difference(reference), "");
        }
    }
};

TEST_F(ScreenText, MatchesMemoryInEveryModeClass) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        expect_screen_matches_memory(m);
    }
}

// Without a window the bands go as words through the data port, the odd last byte in a word of its own.
TEST_F(ScreenText, MatchesMemoryThroughTheDataPort) {
    // Set before the helper starts the mode, so that the mode comes up without a window.
    host.info.window_segment = 0;
    expect_screen_matches_memory(MODES[1]);
    RasterFontImage font(kernel, {});
    TextCall c{.text = "odd", .x = 1, .y = 1};
    host.clear_packets();
    EXPECT_EQ(draw(screen(), font, c, records(c, 1, 2)), 0u);
    ASSERT_EQ(packets_of(HOSTCMD_TEXT).size(), 1u);
    // The pictures would match by either route, so this shows that the data port was really the
    // one used.
    EXPECT_FALSE(packets_of(HOSTCMD_TEXT)[0]->through_window);
}

// A band holds 5120 bytes: wide text takes several bands, each one packet, and draws as in one pass.
TEST_F(TextOutputTest, WideTextTakesSeveralBands) {
    for (const Mode& m : {MODES[0], MODES[3]}) {
        SCOPED_TRACE(m.name);
        start_mode(m, 1600, 48);
        FontDesign design;
        // By the row formula in GoldenPackets, text from x = 11 that reaches the right edge takes
        // ((1599 - 0) >> 3) + 2 = 201 bytes a row. Thirty such rows are 6030 bytes, more than one
        // band holds.
        design.height = 30;
        RasterFontImage font(kernel, design);
        x86::FarPtr reference = random_bitmap(1600, 48, bpp);
        copy_to_screen(reference);
        TextCall c{.text = repeat("The quick brown fox jumps over the lazy dog. ", 150), .x = 11, .y = 9,
                   .bold = true, .opaque_mode = true};
        PhysColour text = random_colour(), background = random_colour();
        Records r = records(c, text, background);
        test::Scans before = test::snapshot(gdi, reference);
        EXPECT_EQ(draw(screen(), font, c, r), 0u);
        auto bands = packets_of(HOSTCMD_TEXT);
        ASSERT_GE(bands.size(), 2u);
        uint32_t rows = 0;
        for (const auto* p : bands) {
            // In the header, offset 6 is the band's top row and 0Ah its number of rows. The sum
            // already includes this band, so the check below subtracts it again: the first band
            // must start at 9.
            rows += get16(p->header, 0x0A);
            EXPECT_LE(p->data.size(), GLYPH_BAND_BYTES);
            EXPECT_EQ(get16(p->header, 0x06), 9 + rows - get16(p->header, 0x0A));  // each starts below the last
        }
        EXPECT_EQ(rows, 30u);
        EXPECT_EQ(draw(reference, font, c, r), 0u);
        EXPECT_EQ(screen_difference(reference), "");
        // The screen and memory pictures could share an error, so the memory picture is also held
        // against the model.
        EXPECT_EQ(test::snapshot(gdi, reference),
                  expected_picture(before, expected_coverage(font, c, 1600, 48), bpp, pixel_of(text, bpp),
                                   pixel_of(background, bpp)));
    }
}

TEST_F(TextOutputTest, GoldenPackets) {
    start_mode(MODES[1], 640, 480);
    FontDesign design;
    design.height = 3;
    design.width = [](uint8_t) { return uint16_t(5); };
    // Each glyph is a single column, so every set bit in the packet can be traced to one
    // character: 'A' lights its first column and 'B' its last.
    design.pixel = [](uint8_t c, int x, int) { return c == 'A' ? x == 0 : x == 4; };
    RasterFontImage font(kernel, design);
    // Two characters at x = 14: band left (14 AND FFFCh) - 8 = 4, so the data starts at pixel 12.
    TextCall c{.text = "AB", .x = 14, .y = 7, .opaque_mode = true, .options = win16::ETO_OPAQUE,
               .opaque_rect = win16::RECT{10, 6, 30, 12}};
    Records r = records(c, 0x23, 0x45);
    EXPECT_EQ(draw(screen(), font, c, r), 0u);
    // The rectangle has to go first, or it would cover the text.
    ASSERT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_BLT, HOSTCMD_TEXT}));
    // The opaque rectangle: pattern copy of the solid background colour.
    const auto& blt = host.packets()[0].header;
    ASSERT_EQ(blt.size(), 28u);
    // The last four words are x 10, y 6, width 30 - 10 = 20 and height 12 - 6 = 6.
    EXPECT_EQ(std::vector<uint8_t>(blt.begin(), blt.begin() + 12), cardtest::le_words({0x08, 1, 10, 6, 20, 6}));
    EXPECT_EQ(get32(blt, 24), 0x45454545u);
    // The band: x 14, width 10 (to the largest pen x, 24), 3 rows of 4 bytes (((23 - 4) >> 3) + 2).
    const auto& text = last_packet().header;
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.begin() + 14), cardtest::le_words({0x05, 0, 14, 7, 10, 3, 4}));
    EXPECT_EQ(get32(text, 0x10), 0x23232323u);
    EXPECT_EQ(get32(text, 0x14), 0x45454545u);
    // 'A' lights pixel 14, 'B' pixel 23: bit 5 of byte 0 and bit 4 of byte 1 from pixel 12; the last row ends with
    // the byte of pixel 23, so the data is 2 x 4 + 2 bytes.
    EXPECT_EQ(last_packet().data, (std::vector<uint8_t>{0x20, 0x10, 0, 0, 0x20, 0x10, 0, 0, 0x20, 0x10}));
    EXPECT_EQ(host.screen().pixel(14, 7), 0x23u);
    EXPECT_EQ(host.screen().pixel(15, 7), 0x45u);
    EXPECT_EQ(host.screen().pixel(24, 7), 0x45u);  // the opaque rectangle, not the band
    // Transparent mode sends operation 16h.
    c.opaque_mode = false;
    // The opaque rectangle is still passed, but without the option it must not be filled, which
    // leaves a single packet.
    c.options = 0;
    host.clear_packets();
    // New records are needed because the background mode is stored in the DRAWMODE, not read from
    // the call.
    EXPECT_EQ(draw(screen(), font, c, records(c, 0x23, 0x45)), 0u);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_TEXT}));
    EXPECT_EQ(get16(last_packet().header, 0), 0x16);
}

TEST_F(TextOutputTest, GetCharWidth) {
    start_mode(MODES[1], 640, 480);
    FontDesign proportional;
    FontDesign fixed;
    fixed.pix_width = 8;
    RasterFontImage pfont(kernel, proportional), ffont(kernel, fixed);
    const uint16_t default_width = pfont.width_of('?');
    struct Case {
        const char* name;
        const RasterFontImage* font;
        // Both ends are included, so 'A' to 'Z' writes 26 words.
        uint16_t first, last;
        bool bold;
        std::function<uint16_t(uint16_t)> width;
    };
    // Bold adds 2 to a single character, which agrees with the extent rule in ExtentQueries: 1 per
    // character and one pixel more for the whole string.
    const Case cases[] = {
        {"inside the font", &pfont, 'A', 'Z', false, [&](uint16_t c) { return pfont.width_of(uint8_t(c)); }},
        {"bold adds 2", &pfont, 'a', 'f', true, [&](uint16_t c) { return uint16_t(pfont.width_of(uint8_t(c)) + 2); }},
        {"below the font", &pfont, 0, 0x1F, false, [&](uint16_t) { return default_width; }},
        {"above the font", &pfont, 0x7F, 0xFF, false, [&](uint16_t) { return default_width; }},
        {"across the first code", &pfont, 0x1E, 0x22, false,
         [&](uint16_t c) { return c < 0x20 ? default_width : pfont.width_of(uint8_t(c)); }},
        {"fixed pitch", &ffont, 0, 0xFF, false, [](uint16_t) { return uint16_t(8); }},
        {"fixed pitch bold", &ffont, 'A', 'B', true, [](uint16_t) { return uint16_t(10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The largest range, 0 to FFh, fills 512 bytes, and the check past the end reads one more
        // word. That check relies on a new allocation reading as zero.
        x86::FarPtr buffer = gdi.allocate(600);
        TextCall call{.bold = c.bold};
        Records r = records(call, 0, 0);
        EXPECT_EQ(driver->GETCHARWIDTH(screen(), buffer, c.first, c.last, c.font->fontinfo(), r.draw_mode, r.xform), 1);
        for (uint16_t code = c.first; code <= c.last; ++code)
            EXPECT_EQ(mem().read16(buffer + uint16_t(2 * (code - c.first))), c.width(code)) << code;
        EXPECT_EQ(mem().read16(buffer + uint16_t(2 * (c.last - c.first + 1))), 0);  // nothing beyond
    }
    // A bold font is not made bolder.
    FontDesign heavy;
    heavy.weight = win16::FW_BOLD;
    RasterFontImage hfont(kernel, heavy);
    x86::FarPtr buffer = gdi.allocate(8);
    Records r = records({.bold = true}, 0, 0);
    EXPECT_EQ(driver->GETCHARWIDTH(screen(), buffer, 'A', 'A', hfont.fontinfo(), r.draw_mode, r.xform), 1);
    EXPECT_EQ(mem().read16(buffer), hfont.width_of('A'));
    // last < first: nothing written.
    mem().write16(buffer, 0xBEEF);
    EXPECT_EQ(driver->GETCHARWIDTH(screen(), buffer, 'B', 'A', pfont.fontinfo(), r.draw_mode, r.xform), 0);
    EXPECT_EQ(mem().read16(buffer), 0xBEEF);
}

TEST_F(TextOutputTest, ExtentQueries) {
    start_mode(MODES[1], 640, 480);
    FontDesign fixed_design;
    fixed_design.pix_width = 7;
    RasterFontImage font(kernel, {}), fixed(kernel, fixed_design);
    const std::string s = "Ab c d";
    int32_t widths = 0;
    for (char ch : s) widths += font.width_of(uint8_t(ch));
    struct Case {
        const char* name;
        const RasterFontImage* font;
        TextCall call;
        uint16_t extent;
        int16_t break_err_after;
    };
    // The string has six characters, two of them spaces. An extra of 3 adds 18; bold with extra 2
    // adds 6 x 3 + 1 = 19. Fixed pitch gives 6 x (7 + 1) = 48 for extra 1 and for bold alike,
    // without the closing pixel. Caller widths sum to 18 and ignore the extra of 5. Justification
    // adds 4 + 1 + 4 = 9.
    const Case cases[] = {
        {"proportional", &font, {.text = s}, uint16_t(widths), 0},
        {"with character extra", &font, {.text = s, .extra = 3}, uint16_t(widths + 18), 0},
        // Bold adds 1 per character and, the character extra being 1, one pixel more.
        {"bold", &font, {.text = s, .bold = true}, uint16_t(widths + 6 + 1), 0},
        {"bold with extra", &font, {.text = s, .extra = 2, .bold = true}, uint16_t(widths + 18 + 1), 0},
        {"fixed pitch", &fixed, {.text = s, .extra = 1}, 48, 0},
        {"fixed pitch bold", &fixed, {.text = s, .bold = true}, 48, 0},
        {"caller widths", &font, {.text = s, .extra = 5, .widths = {4, 4, 4, 1, 2, 3}}, 18, 0},
        {"unjustified leaves BreakErr", &font, {.text = s, .justify = {0, 5, 7, 2, 3}}, uint16_t(widths), 7},
        // Two breaks: +4 each, BreakErr 2 -> 0 (one more pixel, back to 3) -> 1.
        {"justified", &font, {.text = s, .justify = {9, 4, 2, 2, 3}}, uint16_t(widths + 9), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records r = records(c.call, 0, 0);
        // A count of -6 asks for the extent of six characters. The result holds the font height in
        // the high word and the width in the low word.
        uint32_t result = draw(screen(), *c.font, c.call, r, int16_t(-int16_t(c.call.text.size())));
        EXPECT_EQ(result, uint32_t(c.font->design().height) << 16 | c.extent);
        // An extent query writes the error back just as drawing does.
        EXPECT_EQ(break_err(r), c.break_err_after);
    }
    EXPECT_TRUE(host.packets().empty());
}

TEST_F(TextOutputTest, JustificationWritesBackTheBreakErrorReached) {
    start_mode(MODES[1], 640, 480);
    RasterFontImage font(kernel, {});
    struct Case {
        const char* name;
        win16::RECT clip;
        int16_t x;
    };
    // Every character, up to the clip's right edge, or none visible: the error of the characters walked.
    const Case cases[] = {{"all drawn", {0, 0, 640, 480}, 4}, {"stopped at the clip", {0, 0, 30, 480}, 4},
                          {"wholly left of the clip", {200, 0, 640, 480}, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Six breaks starting from error 5: 3, 1, 2, 3, 1, 2. Walking the whole string therefore
        // ends at 2, whether the characters are drawn or all lie left of the clip.
        TextCall c{.text = "a b c d e f g", .x = k.x, .y = 3, .clip = k.clip, .justify = {8, 2, 5, 2, 3}};
        Records r = records(c, 1, 2);
        EXPECT_EQ(draw(screen(), font, c, r), 0u);
        // The clips lie within the 640 x 480 screen, so their own edges can be used without
        // intersecting them first.
        Layout l = layout(font, c, k.clip.left, k.clip.right);
        EXPECT_EQ(break_err(r), l.break_err);
    }
}

TEST_F(TextOutputTest, CallsLeftToGdi) {
    start_mode(MODES[1], 640, 480);
    FontDesign old;
    old.version = win16::FONT_VERSION_20;
    RasterFontImage font(kernel, {}), old_font(kernel, old);
    TextCall c{.text = "text", .x = 1, .y = 1};
    Records r = records(c, 1, 2);
    x86::FarPtr bm = gdi.create_bitmap(64, 16, 8);
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
    };
    // The cases cover the screen, a memory bitmap, an extent query and STRBLT, so the font check
    // has to come before those paths part.
    const Case cases[] = {
        {"a 2.0 font", [&] { return driver->EXTTEXTOUT(screen(), 1, 1, {}, r.string, 4, old_font.fontinfo(), r.draw_mode, r.xform, {}, {}, 0); }},
        {"FONTINFO not at 42h", [&] { return driver->EXTTEXTOUT(bm, 1, 1, {}, r.string, 4, font.fontinfo() + 2, r.draw_mode, r.xform, {}, {}, 0); }},
        {"an extent from a 2.0 font", [&] { return driver->EXTTEXTOUT(bm, 1, 1, {}, r.string, -4, old_font.fontinfo(), r.draw_mode, r.xform, {}, {}, 0); }},
        {"STRBLT with a 2.0 font", [&] { return driver->STRBLT(screen(), 1, 1, {}, r.string, 4, old_font.fontinfo(), r.draw_mode, r.xform); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(), TEXT_LEFT_TO_GDI);
        EXPECT_TRUE(host.packets().empty());
        EXPECT_EQ(driver->link().link_busy, 0);
    }
    // Compared with a newly made bitmap of the same size, which shows that the refused calls drew
    // nothing.
    EXPECT_EQ(test::snapshot(gdi, bm), test::snapshot(gdi, gdi.create_bitmap(64, 16, 8)));
}

TEST_F(TextOutputTest, WhileTheDisplayIsInactive) {
    start_mode(MODES[1], 640, 480);
    x86::Regs regs;
    // Interrupt 2Fh with AX = 4001h is the notice that the display is being switched to the
    // background. The assertion below makes sure the driver acted on it before anything else is
    // tested.
    regs.set_ax(0x4001);
    machine.interrupt(0x2F, regs);
    ASSERT_EQ(driver->link().display_active, 0);
    host.clear_packets();
    RasterFontImage font(kernel, {});
    TextCall c{.text = "text", .x = 1, .y = 1};
    Records r = records(c, 0x8000000F, 0);
    x86::FarPtr bm = gdi.create_bitmap(64, 16, 8);
    // The table of inactive results is fixed to the constant first, so the comparisons below
    // cannot pass with a wrong value on both sides.
    EXPECT_EQ(inactive_result(ScreenEntry::EXTTEXTOUT), TEXT_LEFT_TO_GDI);
    EXPECT_EQ(inactive_result(ScreenEntry::STRBLT), TEXT_LEFT_TO_GDI);
    EXPECT_EQ(draw(screen(), font, c, r), inactive_result(ScreenEntry::EXTTEXTOUT));
    EXPECT_EQ(driver->STRBLT(screen(), 1, 1, {}, r.string, 4, font.fontinfo(), r.draw_mode, r.xform),
              inactive_result(ScreenEntry::STRBLT));
    // Extent queries and memory bitmaps need no display.
    EXPECT_EQ(draw(screen(), font, c, r, -4) >> 16, uint32_t(font.design().height));
    EXPECT_EQ(draw(bm, font, c, r), 0u);
    // A return of 0 alone would not show that the bitmap was really drawn on.
    EXPECT_NE(test::snapshot(gdi, bm), test::snapshot(gdi, gdi.create_bitmap(64, 16, 8)));
    EXPECT_TRUE(host.packets().empty());
    EXPECT_EQ(driver->link().link_busy, 0);
}

// STRBLT is EXTTEXTOUT with no widths, no opaque rectangle and no options.
TEST_F(TextOutputTest, StrBltIsExtTextOutWithoutExtras) {
    start_mode(MODES[2], 200, 40);
    RasterFontImage font(kernel, {});
    TextCall c{.text = "Same text", .x = 5, .y = 4, .clip = win16::RECT{0, 0, 90, 40}, .opaque_mode = true};
    Records r = records(c, random_colour(), random_colour());
    EXPECT_EQ(driver->STRBLT(screen(), c.x, c.y, r.clip, r.string, 9, font.fontinfo(), r.draw_mode, r.xform), 0u);
    // Held as a separate copy, since the host's list is cleared before the second call.
    auto strblt = host.packets();
    host.clear_packets();
    EXPECT_EQ(draw(screen(), font, c, r), 0u);
    ASSERT_EQ(host.packets().size(), strblt.size());
    for (size_t i = 0; i < strblt.size(); ++i) {
        EXPECT_EQ(host.packets()[i].header, strblt[i].header);
        EXPECT_EQ(host.packets()[i].data, strblt[i].data);
    }
}

// Rectangles GDI leaves out are taken as absent, and a letter-spaced string is drawn to its end.
TEST_F(TextOutputTest, MissingRectanglesAndWideCallerWidths) {
    start_mode(MODES[1], 640, 480);
    RasterFontImage font(kernel, {});
    struct Case {
        const char* name;
        TextCall call;
    };
    const Case cases[] = {
        {"ETO_OPAQUE without a rectangle", {.text = "no rect", .x = 2, .y = 2, .options = win16::ETO_OPAQUE}},
        {"ETO_CLIPPED without a rectangle",
         {.text = "no rect", .x = 2, .y = 2, .options = win16::ETO_OPAQUE | win16::ETO_CLIPPED}},
        {"widths beyond the font's bound",
         {.text = "spaced out", .x = 1, .y = 2, .widths = {25, 25, 25, 25, 25, 25, 25, 25, 25, 25}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Ten advances of 25 put the last character at 1 + 9 x 25 = 226, so the 300 columns leave
        // room to see whether the end of the string is lost.
        x86::FarPtr bm = random_bitmap(300, 20, 8);
        test::Scans before = test::snapshot(gdi, bm);
        Records r = records(k.call, 0x11, 0x22);
        EXPECT_EQ(draw(bm, font, k.call, r), 0u);
        EXPECT_EQ(test::snapshot(gdi, bm),
                  expected_picture(before, expected_coverage(font, k.call, 300, 20), 8, 0x11, 0x22));
    }
}

// A font whose table or glyph offsets point outside it draws what it can and never reads beyond it.
TEST_F(TextOutputTest, MalformedFontsAreReadOnlyInsideTheFont) {
    start_mode(MODES[1], 640, 480);
    struct Case {
        const char* name;
        std::function<void(RasterFontImage&)> spoil;
        std::string drawn;  // the characters still drawn
    };
    // The character table begins at 94h with six bytes per entry, the glyph offset following a
    // two-byte width. The entry for 'B' is 34 places in, so its offset lies at 94h + 204 + 2 =
    // 162h. The byte at 61h is the default character, relative to the first one.
    const Case cases[] = {
        {"a glyph offset beyond the font",
         [&](RasterFontImage& f) { mem().write32({f.selector(), uint16_t(0x94 + 6 * ('B' - 0x20) + 2)}, 0x00FFFF00); },
         "AC?"},
        {"a default glyph beyond the table",
         [&](RasterFontImage& f) { mem().write8({f.selector(), 0x61}, 0xF0); }, "ABC"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FontDesign design;
        // Ending the font at 'Z' makes the code 7Eh at the end of the string fall outside it, so
        // that the default glyph is used.
        design.last = 'Z';
        RasterFontImage font(kernel, design);
        k.spoil(font);
        TextCall c{.text = std::string("ABC") + char(0x7E), .x = 1, .y = 1};
        x86::FarPtr bm = gdi.create_bitmap(120, 16, 8);
        Records r = records(c, 0x11, 0x22);
        EXPECT_EQ(draw(bm, font, c, r), 0u);
        // What is left drawn is the picture of the same string with the broken characters as blanks.
        FontDesign blank = design;
        std::string drawn = k.drawn;
        blank.pixel = [drawn, inner = design.pixel](uint8_t code, int x, int row) {
            return drawn.find(char(code)) != std::string::npos && inner(code, x, row);
        };
        RasterFontImage model(kernel, blank);
        TextCall widths = c;
        // Passing the widths explicitly keeps each character of the model picture where the
        // damaged font puts it, blank or not.
        for (char ch : c.text) widths.widths.push_back(int16_t(font.width_of(font.glyph_code(uint8_t(ch)))));
        // A default glyph outside the table has no width to advance by, so the last character
        // takes none. The case is recognised by its name, so renaming it would change the expected
        // picture.
        if (std::string(k.name).find("default") != std::string::npos) widths.widths.back() = 0;
        x86::FarPtr want = gdi.create_bitmap(120, 16, 8);
        Records wr = records(widths, 0x11, 0x22);
        EXPECT_EQ(draw(want, model, widths, wr), 0u);
        EXPECT_EQ(test::snapshot(gdi, bm), test::snapshot(gdi, want));
    }
}

// Glyph offsets are 32-bit: a font larger than 64 KB is read through one selector.
TEST_F(TextOutputTest, FontsLargerThan64KB) {
    start_mode(MODES[1], 640, 480);
    RasterFontImage font(kernel, {}, 0x10000);
    ASSERT_GT(font.glyph_offset(0), 0xFFFFu);
    // The limit is the last valid offset, hence size - 1. The new selector covers the same memory
    // as the font's own, so offsets above FFFFh can be reached through it.
    uint16_t whole = mem().alloc_selector(kernel.physical_address(font.selector()), font.size() - 1);
    TextCall c{.text = "Far glyphs", .x = 2, .y = 1};
    x86::FarPtr bm = random_bitmap(120, 16, 8);
    test::Scans before = test::snapshot(gdi, bm);
    Records r = records(c, 0x31, 0x32);
    EXPECT_EQ(driver->EXTTEXTOUT(bm, c.x, c.y, {}, r.string, 10, {whole, 0x42}, r.draw_mode, r.xform, {}, {}, 0), 0u);
    EXPECT_EQ(test::snapshot(gdi, bm), expected_picture(before, expected_coverage(font, c, 120, 16), 8, 0x31, 0x32));
}

// A string whose width bound passes 32767 is drawn up to the coordinate limit.
TEST_F(TextOutputTest, AVeryLongStringIsClampedAt32767) {
    start_mode(MODES[1], 640, 480);
    FontDesign design;
    design.pix_width = 8;
    design.height = 4;
    RasterFontImage font(kernel, design);
    // At 8 pixels each, the 200 characters would end at 32000 + 1600 = 33600, past the largest
    // signed 16-bit coordinate.
    TextCall c{.text = repeat("ABCDEFGH", 200), .x = 32000, .y = 0};
    x86::FarPtr bm = gdi.create_bitmap(32767, 4, 1);
    test::Scans before = test::snapshot(gdi, bm);
    Records r = records(c, MONO_BIT | 1, 0);
    EXPECT_EQ(draw(bm, font, c, r), 0u);
    test::Scans after = test::snapshot(gdi, bm);
    test::Scans want = expected_picture(before, expected_coverage(font, c, 32767, 4), 1, 1, 0);
    EXPECT_EQ(after, want);
    // Guards against the model and the driver agreeing on an empty picture.
    EXPECT_NE(after, before);
}

// The link is held from the opaque rectangle to the last band; a refused packet is not sent again and the
// call still reports the text drawn.
TEST_F(TextOutputTest, TheLinkIsHeldAndFailuresAreNotRetried) {
    start_mode(MODES[1], 1600, 64);
    FontDesign design;
    design.height = 40;
    RasterFontImage font(kernel, design);
    unsigned accesses = 0, unheld = 0;
    // The tap refers to the local counters, so it has to be removed before they go out of scope.
    int tap = machine.ports().add_tap([&](const x86::PortAccess& a) {
        if (a.port != 0x308) return;
        ++accesses;
        if (driver->link().link_busy == 0) ++unheld;
    });
    TextCall c{.text = repeat("Several bands ", 120), .x = 0, .y = 0, .options = win16::ETO_OPAQUE,
               .opaque_rect = win16::RECT{0, 0, 100, 10}};
    Records r = records(c, 1, 2);
    EXPECT_EQ(draw(screen(), font, c, r), 0u);
    machine.ports().remove_tap(tap);
    EXPECT_GT(packets_of(HOSTCMD_TEXT).size(), 1u);
    // Without any counted access the check for unheld ones would pass while proving nothing.
    EXPECT_GT(accesses, 0u);
    EXPECT_EQ(unheld, 0u);
    size_t bands = packets_of(HOSTCMD_TEXT).size();
    host.clear_packets();
    host.faults.refuse = HOSTCMD_TEXT;
    EXPECT_EQ(draw(screen(), font, c, r), 0u);
    // The same number of packets as before means that each refused band was sent once and that the
    // later bands still followed.
    EXPECT_EQ(packets_of(HOSTCMD_TEXT).size(), bands);
    EXPECT_EQ(driver->link().link_busy, 0);
}

TEST(IntersectRect, IsSignedAndEmptyWhenInverted) {
    struct Case {
        TextRect r;
        win16::RECT with;
        bool visible;
        TextRect result;
    };
    // Right and bottom edges are exclusive, so rectangles that only touch at column 100 do not
    // intersect. The rectangle is changed in place even when the function returns false, and the
    // last two cases pin what it then holds.
    const Case cases[] = {
        {{0, 0, 100, 50}, {-10, -20, 30, 40}, true, {0, 0, 30, 40}},
        {{-50, -50, -10, -10}, {-30, -40, 0, 0}, true, {-30, -40, -10, -10}},
        {{0, 0, 100, 50}, {100, 0, 120, 50}, false, {100, 0, 100, 50}},
        {{0, 0, 100, 50}, {10, 30, 20, 30}, false, {10, 30, 20, 30}},
    };
    for (const Case& c : cases) {
        TextRect r = c.r;
        EXPECT_EQ(intersect_rect(r, c.with), c.visible);
        EXPECT_EQ(std::tie(r.left, r.top, r.right, r.bottom),
                  std::tie(c.result.left, c.result.top, c.result.right, c.result.bottom));
    }
}

} // namespace
