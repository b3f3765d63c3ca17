/*
 * Turns logical pens, brushes and colours into the physical records of a mode class, and lists the
 * logical objects on offer. REALIZEOBJECT reads a LOGPEN or LOGBRUSH from machine memory, has the
 * record built and writes it back, a brush cut to the size its class needs. A brush carries a mono
 * and a colour pattern of 8x8 pixels, turned to the brush origin. Brushes from bitmaps start with
 * one of the two; brush_colour_pattern() or brush_build_mono_pattern() derives the other once the
 * colour pair is known.
 */
#include "display/card/phys_objects.h"

#include "display/card/dwords.h"

#include <algorithm>
#include <cstring>

namespace card {

namespace {

// Each value 0-63 occurs once, so comparing with a level n lights exactly n cells, and using the
// values as positions deals out a list of 64 pixels without gaps or repeats.
constexpr uint8_t BAYER[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

constexpr uint8_t HATCH_ROWS[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08}, {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},
};

constexpr uint16_t PEN_STYLE_MASKS[6] = {0xFFFF, 0xEEEE, 0xAAAA, 0xF6F6, 0xEAEA, 0x0000};

constexpr uint8_t ENUM_LEVELS_DOWN[5] = {0xFF, 0xC0, 0x80, 0x40, 0x00};

uint8_t red_of(uint32_t c) { return uint8_t(c); }
uint8_t green_of(uint32_t c) { return uint8_t(c >> 8); }
uint8_t blue_of(uint32_t c) { return uint8_t(c >> 16); }

// Pixel j of a colour row: bits j x bpp.. of the little-endian row (the leftmost pixel in the lowest bits).
uint32_t get_pixel(const uint8_t* row, unsigned j, unsigned bpp) {
    if (bpp == 4) return (row[j / 2] >> (4 * (j % 2))) & 0xF;
    uint32_t v = 0;
    std::memcpy(&v, row + j * bpp / 8, bpp / 8);
    return v;
}
void put_pixel(uint8_t* row, unsigned j, unsigned bpp, uint32_t v) {
    if (bpp == 4) {
        unsigned shift = 4 * (j % 2);
        row[j / 2] = uint8_t((row[j / 2] & ~(0xF << shift)) | (v & 0xF) << shift);
        return;
    }
    std::memcpy(row + j * bpp / 8, &v, bpp / 8);
}

// Eight pixels of bpp bits fill bpp bytes, hence the row step of f.bpp. The flag is ORed in, so
// callers must assign b.flags before they call this.
void fill_colour_pattern(const PixelFormat& f, PhysBrush& b, uint32_t pixel) {
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 8; ++j) put_pixel(b.colour_pattern + i * f.bpp, j, f.bpp, pixel);
    b.flags |= BRUSH_COLOUR_UNIFORM;
}

// Lays the four slots over the dither positions in Bayer order; index_of maps a 16-colour index to a pixel.
template <class Map> void lay_out_dither(const PixelFormat& f, PhysBrush& b, uint32_t colour, Map index_of) {
    auto slots = dither_split_colour(red_of(colour), green_of(colour), blue_of(colour));
    for (const DitherSlot& s : slots)
        if (s.count == 64) {
            fill_colour_pattern(f, b, index_of(s.colour));
            return;
        }
    // The counts sum to 64, so the list is filled exactly. With 32 dark red and 32 black, cells
    // valued 0-31 turn red and 32-63 black, which gives a checkerboard.
    uint8_t by_position[64];
    unsigned n = 0;
    for (const DitherSlot& s : slots)
        for (unsigned c = 0; c < s.count; ++c) by_position[n++] = s.colour;
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 8; ++j) put_pixel(b.colour_pattern + i * f.bpp, j, f.bpp, index_of(by_position[BAYER[i][j]]));
}

void dither_pattern_4bpp(const PixelFormat& f, PhysBrush& b, uint32_t colour) {
    lay_out_dither(f, b, colour, [](uint8_t index) { return uint32_t(index); });
}

void dither_pattern_8bpp(const PixelFormat& f, PhysBrush& b, uint32_t colour) {
    if (colour & MONO_BIT) {
        fill_colour_pattern(f, b, colour & 0xFF);
        return;
    }
    struct Extra {
        uint32_t rgb;
        uint8_t index;
    };
    // Static colours outside the 16-colour set, with red in the low byte: F0C8A4h is red A4h,
    // green C8h, blue F0h. An exact match is filled solid.
    static constexpr Extra EXTRA[4] = {{0xC0DCC0, 8}, {0xF0C8A4, 9}, {0xF0FBFF, 246}, {0xA4A0A0, 247}};
    for (const Extra& e : EXTRA)
        if ((colour & 0xFFFFFF) == e.rgb) {
            fill_colour_pattern(f, b, e.index);
            return;
        }
    // The 16 colours sit at both ends of the static palette: 0-6 keep their place, 80h grey (7) is
    // at 248, C0h grey (8) at 7, and the bright 9-15 at 249-255.
    lay_out_dither(f, b, colour, [](uint8_t index) -> uint32_t {
        if (index <= 6) return index;
        if (index == 7) return 248;
        if (index == 8) return 7;
        return 249u + (index - 9u);
    });
}

void solid_colour_pattern(const PixelFormat& f, PhysBrush& b, uint32_t colour) {
    fill_colour_pattern(f, b, f.routines.rgb_to_pixel(red_of(colour), green_of(colour), blue_of(colour)));
}

void realize_solid_brush(const PixelFormat& f, PhysBrush& b, uint32_t colour) {
    b.flags = BRUSH_MONO_GIVEN;
    if (dither_mono_pattern(colour, b.mono_pattern)) b.flags |= BRUSH_MONO_UNIFORM;
    switch (f.mode_class) {
    case ModeClass::BPP4: dither_pattern_4bpp(f, b, colour); break;
    case ModeClass::PALETTISED: dither_pattern_8bpp(f, b, colour); break;
    default: solid_colour_pattern(f, b, colour); break;
    }
}

void realize_hollow_brush(PhysBrush& b) {
    b.flags = BRUSH_MONO_GIVEN | BRUSH_MONO_UNIFORM | BRUSH_COLOUR_UNIFORM | BRUSH_HOLLOW;
}

void realize_hatched_brush(const PixelFormat& f, PhysBrush& b, const win16::LOGBRUSH& lb, PhysColour bk) {
    if (lb.lbHatch > win16::HS_DIAGCROSS) {
        realize_solid_brush(f, b, lb.lbColor);
        return;
    }
    PhysColour fg = rgb_to_physical(f, lb.lbColor);
    // BRUSH_MONO_UNIFORM must stay clear here even when both colours have the same mono bit:
    // rotate_to_origin() turns hatch_mask sideways only along with the mono pattern.
    b.flags = BRUSH_MONO_GIVEN | BRUSH_HATCHED;
    const uint8_t* rows = HATCH_ROWS[lb.lbHatch];
    std::copy_n(rows, 8, b.hatch_mask);
    for (unsigned i = 0; i < 8; ++i)
        f.routines.mono_to_colour(&rows[i], b.colour_pattern + i * f.bpp, 8, f.routines.replicate(bk),
                                  f.routines.replicate(fg));
    b.colour1 = fg;
    b.colour0 = bk;
    b.flags |= BRUSH_DERIVED_VALID;
    uint8_t fg_mono = (fg & MONO_BIT) ? 0xFF : 0, bg_mono = (bk & MONO_BIT) ? 0xFF : 0;
    // 1 bits take the foreground's mono value and 0 bits the background's: row 08h with a dark
    // foreground on a light background gives (08h & FFh) ^ FFh = F7h.
    for (unsigned i = 0; i < 8; ++i) b.mono_pattern[i] = uint8_t((rows[i] & (fg_mono ^ bg_mono)) ^ bg_mono);
}

// A pattern bitmap narrower or shorter than 8 pixels repeats its pixels and scans, so nothing outside the
// bitmap is read; bitmaps of 8x8 or more give their top-left 8x8 pixels.
void realize_pattern_brush(const PixelFormat& f, const x86::Memory& m, PhysBrush& b, x86::FarPtr bitmap) {
    auto bm = m.read<win16::BITMAP>(bitmap);
    x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    unsigned scans = std::min<unsigned>(8, bm.bmHeight);
    bool mono = bm.bmBitsPixel == 1;
    b.flags = mono ? BRUSH_FROM_MONO_BITMAP : BRUSH_FROM_COLOUR_BITMAP;
    unsigned row_bytes = mono ? 1 : f.bpp;
    unsigned available = std::min<unsigned>(row_bytes, bm.bmWidthBytes);
    // Columns are also limited by the bytes of a scan: at 4 bpp, width 8 with 2 bytes per scan
    // gives 4 columns. Colour bitmaps are read at the class's own bpp, so they must already be in
    // that format.
    unsigned columns = std::min<unsigned>({8, bm.bmWidth, mono ? 8u : available * 8 / f.bpp});
    // An empty bitmap leaves a zero pattern; going on would divide by zero in the modulo steps.
    if (scans == 0 || columns == 0) return;
    for (unsigned i = 0; i < 8; ++i) {
        auto scan = m.read_bytes(x86::FarPtr{bits.seg, uint16_t(bits.off + (i % scans) * bm.bmWidthBytes)}, available);
        if (mono) {
            uint8_t byte = 0;
            for (unsigned j = 0; j < 8; ++j) byte = uint8_t(byte | ((scan[0] >> (7 - j % columns)) & 1) << (7 - j));
            b.mono_pattern[i] = byte;
        } else {
            for (unsigned j = 0; j < 8; ++j)
                put_pixel(b.colour_pattern + i * f.bpp, j, f.bpp, get_pixel(scan.data(), j % columns, f.bpp));
        }
    }
}

uint8_t rotate_right(uint8_t v, unsigned x) { return x == 0 ? v : uint8_t(v >> x | v << (8 - x)); }

void rotate_rows(uint8_t* rows, unsigned row_bytes, unsigned y) {
    uint8_t copy[256];
    std::memcpy(copy, rows, 8 * row_bytes);
    for (unsigned i = 0; i < 8; ++i) std::memcpy(rows + ((i + y) % 8) * row_bytes, copy + i * row_bytes, row_bytes);
}

// Afterwards pattern pixel (j, i) is the logical pixel ((j - x) mod 8, (i - y) mod 8).
void rotate_to_origin(const PixelFormat& f, PhysBrush& b, unsigned x, unsigned y) {
    bool mono = !(b.flags & BRUSH_MONO_UNIFORM), colour = !(b.flags & BRUSH_COLOUR_UNIFORM),
         hatch = (b.flags & BRUSH_HATCHED) != 0;
    if (x != 0) {
        if (mono)
            for (unsigned i = 0; i < 8; ++i) {
                b.mono_pattern[i] = rotate_right(b.mono_pattern[i], x);
                if (hatch) b.hatch_mask[i] = rotate_right(b.hatch_mask[i], x);
            }
        if (colour)
            for (unsigned i = 0; i < 8; ++i) {
                uint8_t* row = b.colour_pattern + i * f.bpp;
                if (f.bpp == 4) {
                    uint32_t v = load32(row);
                    // The leftmost pixel is the lowest nibble, so moving right on screen is a left
                    // shift: 76543210h moved by one pixel becomes 65432107h. x is not 0 here,
                    // which keeps the right shift below 32.
                    store32(row, v << (4 * x) | v >> (32 - 4 * x));
                } else {
                    std::rotate(row, row + f.bpp - x * f.bpp / 8, row + f.bpp);
                }
            }
    }
    if (y != 0) {
        if (mono) rotate_rows(b.mono_pattern, 1, y);
        if (hatch) rotate_rows(b.hatch_mask, 1, y);
        if (colour) rotate_rows(b.colour_pattern, f.bpp, y);
    }
}

bool same_pair(const PhysBrush& b, PhysColour colour0, PhysColour colour1) {
    // The flag is needed besides the colours: a fresh brush holds the pair 0, 0, which a real
    // request could match before anything was derived.
    return (b.flags & BRUSH_DERIVED_VALID) && b.colour0 == colour0 && b.colour1 == colour1;
}

} // namespace

PhysBrush read_phys_brush(const x86::Memory& m, x86::FarPtr at, const PixelFormat& f) {
    PhysBrush b{};
    auto bytes = m.read_bytes(at, phys_brush_size(f));
    std::memcpy(&b, bytes.data(), bytes.size());
    return b;
}

void write_phys_brush(x86::Memory& m, x86::FarPtr at, const PhysBrush& b, const PixelFormat& f) {
    m.write_bytes(at, {reinterpret_cast<const uint8_t*>(&b), phys_brush_size(f)});
}

PhysColour rgb_to_physical(const PixelFormat& f, uint32_t colour) {
    if ((colour >> 24) == 0xFF) return colour & 0xFFFF;
    uint8_t r = red_of(colour), g = green_of(colour), b = blue_of(colour);
    return f.routines.rgb_to_pixel(r, g, b) | rgb_to_mono_bit(r, g, b);
}

bool colour_pattern_current(const PhysBrush& b, PhysColour colour0, PhysColour colour1) {
    return !(b.flags & BRUSH_FROM_MONO_BITMAP) || same_pair(b, colour0, colour1);
}

bool mono_pattern_current(const PhysBrush& b, PhysColour colour0, PhysColour colour1) {
    return !(b.flags & BRUSH_FROM_COLOUR_BITMAP) || same_pair(b, colour0, colour1);
}

// Built from the already rotated mono pattern, so it needs no rotation of its own. Only b changes;
// to keep the cached result, the caller has to store the record again.
void brush_colour_pattern(const PixelFormat& f, PhysBrush& b, PhysColour colour0, PhysColour colour1) {
    if (colour_pattern_current(b, colour0, colour1)) return;
    b.colour0 = colour0;
    b.colour1 = colour1;
    b.flags |= BRUSH_DERIVED_VALID;
    for (unsigned i = 0; i < 8; ++i)
        f.routines.mono_to_colour(&b.mono_pattern[i], b.colour_pattern + i * f.bpp, 8, f.routines.replicate(colour0),
                                  f.routines.replicate(colour1));
}

// A bit is 1 where the pixel equals colour1. colour0 does not affect the bits but is part of the
// cache key, so changing it alone rebuilds the same pattern.
void brush_build_mono_pattern(const PixelFormat& f, PhysBrush& b, PhysColour colour0, PhysColour colour1) {
    if (mono_pattern_current(b, colour0, colour1)) return;
    b.colour0 = colour0;
    b.colour1 = colour1;
    b.flags |= BRUSH_DERIVED_VALID;
    for (unsigned i = 0; i < 8; ++i)
        f.routines.colour_to_mono(b.colour_pattern + i * f.bpp, &b.mono_pattern[i], 8, f.routines.replicate(colour1));
}

PhysPen realize_pen(const PixelFormat& f, const win16::LOGPEN& pen) {
    uint16_t mask = pen.lopnStyle < 6 ? PEN_STYLE_MASKS[pen.lopnStyle] : 0xFFFF;
    // Only widths 0 and 1 keep a style mask; the unsigned cast makes a negative width count as
    // wide.
    if (uint16_t(pen.lopnWidth.x) > 1) mask = 0xFFFF;
    return {rgb_to_physical(f, pen.lopnColor), mask};
}

bool dither_mono_pattern(uint32_t colour, uint8_t pattern[8]) {
    if ((colour >> 24) == 0xFF) {
        std::fill_n(pattern, 8, (colour & 0xFF) == 0xFF ? 0xFF : 0x00);
        return true;
    }
    // 43/512 is close to 1/12 and takes the sum 0-765 to 0-64. Grey 80h: 384 * 43 = 16512, shifted
    // to 32, so half the cells are lit and the rows alternate AAh and 55h.
    unsigned level = ((unsigned(red_of(colour)) + green_of(colour) + blue_of(colour)) * 43) >> 9;
    if (level == 0 || level >= 64) {
        std::fill_n(pattern, 8, level == 0 ? 0x00 : 0xFF);
        return true;
    }
    for (unsigned i = 0; i < 8; ++i) {
        uint8_t row = 0;
        for (unsigned j = 0; j < 8; ++j)
            if (BAYER[i][j] < level) row = uint8_t(row | 0x80 >> j);
        pattern[i] = row;
    }
    return false;
}

std::array<DitherSlot, 4> dither_split_colour(uint8_t red, uint8_t green, uint8_t blue) {
    struct Level {
        int level;
        uint8_t primary;
    };
    // Adding 1 lets FFh reach the full 64, as 256 >> 2, while 80h gives 32.
    std::array<Level, 3> l{{{(red + 1) >> 2, 9}, {(green + 1) >> 2, 10}, {(blue + 1) >> 2, 12}}};
    std::stable_sort(l.begin(), l.end(), [](const Level& a, const Level& b) { return a.level > b.level; });
    // The colour is split into k black, p primary, s secondary and w white parts that sum to 64: p
    // is the lead of the largest component over the second, s that of the second over the third. A
    // tie makes p or s 0, so the order of equal components does not show.
    int k = 64 - l[0].level, p = l[0].level - l[1].level, s = l[1].level - l[2].level, w = l[2].level;
    uint8_t primary = l[0].primary, secondary = uint8_t(l[0].primary | l[1].primary);
    uint8_t dark_primary = primary & 7, dark_secondary = secondary & 7;
    auto slots = [](int a, uint8_t ca, int b, uint8_t cb, int c, uint8_t cc, int d, uint8_t cd) {
        return std::array<DitherSlot, 4>{{{unsigned(a), ca}, {unsigned(b), cb}, {unsigned(c), cc}, {unsigned(d), cd}}};
    };
    // Black parts are then folded into the others. Three white and one black become four C0h grey:
    // C0h grey itself has w = 48 and k = 16, so all 64 positions go to index 8.
    if (w >= 3 * k) return slots(p, primary, s, secondary, w - 3 * k, 15, 4 * k, 8);
    if (w >= k) return slots(p, primary, s, secondary, 2 * (w - k), 8, 3 * k - w, 7);
    // From here white is used up and gap black parts remain. They pair with secondary first, then
    // with primary, each pair becoming two half-bright parts. Red 80h has p = 32 and gap = 32,
    // which gives 64 dark red.
    int gap = k - w;
    if (s >= gap) return slots(p, primary, s - gap, secondary, 2 * w, 7, 2 * gap, dark_secondary);
    if (p >= gap - s) return slots(p - (gap - s), primary, 2 * s, dark_secondary, 2 * w, 7, 2 * (gap - s), dark_primary);
    // Too little colour to absorb the black: red 40h has p = 16 and gap = 48, giving 32 dark red
    // and 32 black.
    return slots(2 * p, dark_primary, 2 * s, dark_secondary, 2 * w, 7, gap - s - p, 0);
}

PhysBrush realize_brush(const PixelFormat& f, const x86::Memory& m, const win16::LOGBRUSH& lb, PhysColour bk,
                        int16_t origin_x, int16_t origin_y) {
    PhysBrush b{};
    switch (lb.lbStyle) {
    case win16::BS_HOLLOW: realize_hollow_brush(b); break;
    case win16::BS_HATCHED: realize_hatched_brush(f, b, lb, bk); break;
    case win16::BS_PATTERN: realize_pattern_brush(f, m, b, x86::FarPtr::from_dword(lb.lbColor)); break;
    default: realize_solid_brush(f, b, lb.lbColor); break;
    }
    // One non-uniform pattern is enough to need the rotation. A negative origin works because 2^32
    // is a multiple of 8: -3 becomes 5.
    if ((b.flags & (BRUSH_MONO_UNIFORM | BRUSH_COLOUR_UNIFORM)) != (BRUSH_MONO_UNIFORM | BRUSH_COLOUR_UNIFORM))
        rotate_to_origin(f, b, unsigned(origin_x) % 8, unsigned(origin_y) % 8);
    return b;
}

// With a null lpPhysColour, dwColorIn is already physical and is only converted back; otherwise it
// is matched and stored first. The result is the RGB the device will really show, black or white
// for a 1-bpp destination.
uint32_t PhysicalObjects::COLORINFO(x86::FarPtr lpDestDev, uint32_t dwColorIn, x86::FarPtr lpPhysColour) {
    PhysColour phys = dwColorIn;
    if (!lpPhysColour.is_null()) {
        phys = rgb_to_physical(f_, dwColorIn);
        m_.write32(lpPhysColour, phys);
    }
    auto dev = m_.read<win16::BITMAP>(lpDestDev);
    if (dev.bmBitsPixel == 1) return f_.routines.physical_to_mono(phys) & 0x00FFFFFF;
    return f_.routines.pixel_to_rgb(phys);
}

uint32_t PhysicalObjects::REALIZEOBJECT(x86::FarPtr, int16_t style, x86::FarPtr lpInObj, x86::FarPtr lpOutObj,
                                        x86::FarPtr lpTextXForm) {
    if (lpOutObj.is_null()) return style == win16::OBJ_PEN ? sizeof(PhysPen) : style == win16::OBJ_BRUSH ? phys_brush_size(f_) : 0;
    // A negative style asks to delete an object; the records own nothing, so there is nothing to
    // release.
    if (style < 0) return 1;
    if (style == win16::OBJ_PEN) {
        m_.write(lpOutObj, realize_pen(f_, m_.read<win16::LOGPEN>(lpInObj)));
        return 1;
    }
    if (style == win16::OBJ_BRUSH) {
        auto lb = m_.read<win16::LOGBRUSH>(lpInObj);
        PhysColour bk = m_.read32(lpInObj + sizeof(win16::LOGBRUSH));
        // The brush origin travels in the slot of lpTextXForm: x in the low word, y in the high word.
        PhysBrush b = realize_brush(f_, m_, lb, bk, int16_t(lpTextXForm.off), int16_t(lpTextXForm.seg));
        write_phys_brush(m_, lpOutObj, b, f_);
        return 1;
    }
    return 0;
}

int16_t PhysicalObjects::ENUMOBJ(x86::FarPtr, int16_t style, const EnumCallback& callback, uint32_t lpClientData,
                                 x86::FarPtr scratch) {
    int16_t result = 1;
    // Each object overwrites the last one in scratch, and a callback result of 0 ends the listing
    // at once.
    auto offer = [&](auto object) {
        m_.write(scratch, object);
        result = callback(scratch, lpClientData);
        return result != 0;
    };
    if (style == win16::OBJ_PEN) {
        for (uint16_t pen_style = 0; pen_style <= 4; ++pen_style)
            for (int i = 15; i >= 0; --i)
                if (!offer(win16::LOGPEN{pen_style, {0, 0}, colorref(palette_16()[size_t(i)])})) return 0;
        return result;
    }
    if (style == win16::OBJ_BRUSH) {
        // Offers 125 solid brushes, then 96 hatched ones; the result is that of the last callback.
        for (uint8_t r : ENUM_LEVELS_DOWN)
            for (uint8_t g : ENUM_LEVELS_DOWN)
                for (uint8_t b : ENUM_LEVELS_DOWN)
                    if (!offer(win16::LOGBRUSH{win16::BS_SOLID, uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16, 0}))
                        return 0;
        for (uint16_t hatch = 0; hatch <= 5; ++hatch)
            for (int i = 15; i >= 0; --i)
                if (!offer(win16::LOGBRUSH{win16::BS_HATCHED, colorref(palette_16()[size_t(i)]), hatch})) return 0;
        return result;
    }
    return 1;
}

} // namespace card
