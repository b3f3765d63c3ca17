/*
 * Turns logical colours, pens and brushes into the 16-colour device's physical form.
 * vga_rgb_to_physical is the base: it picks the nearest index and leaves the sorted components
 * that vga_dither_colour needs to mix four indices into an 8x8 tile. Brushes carry a colour tile
 * in four planes and a separate monochrome tile, plus an accelerator byte describing the shortcuts
 * that apply. A brush is filled first and aligned to its origin afterwards.
 */
#include "display/planar/phys_objects.h"

#include "display/planar/colours.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace planar {

namespace {

// Each value from 0 to 63 occurs once, so comparing a running weight of w with the table selects
// exactly w of the 64 pixels, well spread.
constexpr uint8_t BAYER[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};

// A set bit is a pixel of the hatch line, a clear one is background. Indexed by hatch number 0 to
// 5.
constexpr uint8_t HATCHES[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08}, {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81}};

// Rows 0 to 3 of the grey patterns for L = 0, 4, ..., 64.
constexpr uint8_t GREY_BASE[17][4] = {
    {0x00, 0x00, 0x00, 0x00}, {0x88, 0x00, 0x00, 0x00}, {0x88, 0x00, 0x22, 0x00}, {0xAA, 0x00, 0x22, 0x00},
    {0xAA, 0x00, 0xAA, 0x00}, {0xAA, 0x44, 0xAA, 0x00}, {0xAA, 0x44, 0xAA, 0x11}, {0xAA, 0x55, 0xAA, 0x11},
    {0xAA, 0x55, 0xAA, 0x55}, {0xEE, 0x55, 0xAA, 0x55}, {0xEE, 0x55, 0xBB, 0x55}, {0xFF, 0x55, 0xBB, 0x55},
    {0xFF, 0x55, 0xFF, 0x55}, {0xFF, 0xDD, 0xFF, 0x55}, {0xFF, 0xDD, 0xFF, 0x77}, {0xFF, 0xFF, 0xFF, 0x77},
    {0xFF, 0xFF, 0xFF, 0xFF}};
// The pixel each finer step adds first: (row, bit) by base step.
constexpr uint8_t GREY_NEXT[16][2] = {{0, 0x80}, {2, 0x20}, {0, 0x20}, {2, 0x80}, {1, 0x40}, {3, 0x10},
                                      {1, 0x10}, {3, 0x40}, {0, 0x40}, {2, 0x10}, {0, 0x10}, {2, 0x40},
                                      {1, 0x80}, {3, 0x20}, {1, 0x20}, {3, 0x80}};

// Darkest first; light grey (8) is never a dither colour.
constexpr int INTENSITY_ORDER[16] = {0, 2, 3, 6, 1, 4, 5, 7, -1, 10, 11, 14, 9, 12, 13, 15};

// Maps 0..255 onto 0..64, the number of pixels in a tile: 128 gives 32 and 255 gives 64. The sum
// is done in int, so 255 + 1 does not wrap.
uint8_t scaled(uint8_t v) { return uint8_t(((v + 1) / 2) / 2); }

uint8_t rotate_right(uint8_t v, unsigned n) { return n ? uint8_t(v >> n | v << (8 - n)) : v; }

// Moves the tile's top left pixel to (x, y), with rows and bits wrapping round. A copy is needed
// because each row lands on one that may not have been read yet.
void align_rows(uint8_t (&rows)[8], unsigned x, unsigned y) {
    uint8_t out[8];
    for (unsigned r = 0; r < 8; ++r) out[(r + y) & 7] = rotate_right(rows[r], x);
    std::memcpy(rows, out, 8);
}

} // namespace

// Rebuilds the flag bits from the colour bits alone, so flags already present in the argument are
// dropped. Black and white get the black-or-white flag; 8, 10, 11, 13, 14 and 15 count as white on
// a monochrome device.
uint8_t index_byte(uint8_t index) {
    uint8_t b = index & INDEX_MASK;
    switch (b) {
    case 8:
    case 10:
    case 11:
    case 13:
    case 14:
        b |= INDEX_MONO_WHITE;
        break;
    case 15:
        b |= INDEX_MONO_WHITE | INDEX_BLACK_OR_WHITE;
        break;
    case 0:
        b |= INDEX_BLACK_OR_WHITE;
        break;
    default:
        break;
    }
    return b;
}

ColourMatch vga_rgb_to_physical(uint8_t red, uint8_t green, uint8_t blue) {
    ColourMatch m{};
    const uint8_t v[3] = {red, green, blue};
    m.component = {0, 1, 2};
    // Largest first. The stable sort keeps red, green, blue order among equal components, so ties
    // give a fixed result.
    std::stable_sort(m.component.begin(), m.component.end(), [&](uint8_t a, uint8_t b) { return v[a] > v[b]; });
    for (unsigned i = 0; i < 3; ++i) m.sorted[i] = v[m.component[i]];
    const uint8_t max = m.sorted[0], mid = m.sorted[1], min = m.sorted[2];
    uint8_t index = 0;
    if (max != 0) {
        // Splits the colour into a pure primary part, a two-component part and a grey part, which
        // add up to max. The largest part decides the kind of index; on ties the primary wins,
        // then the grey.
        int d1 = max - mid, d2 = mid - min, d3 = min;
        auto nearest = [max](std::initializer_list<int> levels) {
            unsigned best = 0, i = 0;
            int best_d = 1 << 30;
            for (int level : levels) {
                // The strict comparison gives ties to the darker level: max = 64 is as far from 0
                // as from 0x80 and becomes black.
                if (std::abs(max - level) < best_d) {
                    best_d = std::abs(max - level);
                    best = i;
                }
                ++i;
            }
            return best;
        };
        if (d1 >= d2 && d1 >= d3) {
            static constexpr uint8_t member[] = {0, 0, 8};
            unsigned level = nearest({0x00, 0x80, 0xFF});
            // Bit 0 is red, bit 1 green, bit 2 blue, and 8 is added at the bright level. (200, 40,
            // 30) has parts 160, 10 and 30; 200 is nearer to 0xFF than to 0x80, so red is bright
            // and the index is 9.
            if (level) index = uint8_t(1 << m.component[0] | member[level]);
        } else if (d3 >= d2) {
            static constexpr uint8_t greys[] = {0, 7, 8, 15};
            index = greys[nearest({0x00, 0x80, 0xC0, 0xFF})];
        } else {
            static constexpr uint8_t member[] = {0, 0, 8};
            unsigned level = nearest({0x00, 0x80, 0xFF});
            if (level) index = uint8_t(1 << m.component[0] | 1 << m.component[1] | member[level]);
        }
    }
    // The result holds the table's colour, not the requested one. vga_realize_solid_brush compares
    // the two to see whether the match is exact.
    const Rgb& c = COLOUR_TABLE[index];
    m.colour = {c.r, c.g, c.b, index_byte(index)};
    return m;
}

VgaPhysColour vga_match_colour(uint16_t red_green, uint8_t blue) {
    return vga_rgb_to_physical(uint8_t(red_green), uint8_t(red_green >> 8), blue).colour;
}

std::array<std::array<uint8_t, 8>, 4> vga_dither_colour(const ColourMatch& m) {
    const int max = m.sorted[0], mid = m.sorted[1], min = m.sorted[2];
    const int x = scaled(m.sorted[0]), y = scaled(m.sorted[1]), z = scaled(m.sorted[2]);
    // Sorted-space vertex indices: bit 0 the plane of max, bit 1 of mid, bit 2 of min, bit 3 intensity.
    struct Weight {
        uint8_t vertex;
        int weight;
    };
    Weight w[4];
    // The colour cube, folded by sorting the components, is cut into four regions with four corner
    // colours each. Because x >= y >= z, no weight comes out negative. Grey 64 scales to 16 on all
    // axes and falls in the first region: 32 parts of vertex 0 (black), 32 of vertex 7, and none
    // of the others.
    if (max <= 128)
        w[0] = {3, 0}, w[1] = {0, -2 * (x - 32)}, w[2] = {1, 2 * (x - 32) - 2 * (y - 32)}, w[3] = {7, 2 * z};
    else if (max + mid <= 256)
        w[0] = {3, 0}, w[1] = {1, -2 * (x - 32) - 2 * (y - 32)}, w[2] = {9, 2 * (x - 32)}, w[3] = {7, 2 * z};
    else if (max + min <= 256)
        w[0] = {3, 0}, w[1] = {9, (x - 32) - (y - 32)}, w[2] = {11, (x - 32) + (y - 32)}, w[3] = {7, 2 * z};
    else
        w[0] = {9, 0}, w[1] = {7, -2 * (x - 64)}, w[2] = {11, y - z}, w[3] = {15, (x - 64) + z};
    // The first corner takes the remainder, so the weights always total 64, one for each pixel of
    // the tile.
    w[0].weight = 64 - w[1].weight - w[2].weight - w[3].weight;

    struct Vertex {
        uint8_t index;
        int weight;
    };
    Vertex used[4];
    unsigned n = 0;
    for (const Weight& e : w) {
        if (e.weight == 0) continue;
        // Translates from sorted order to real planes: the vertex bit for the largest component
        // becomes that component's own bit. The intensity bit is kept as it is.
        uint8_t real = e.vertex & 8;
        for (unsigned bit = 0; bit < 3; ++bit)
            if (e.vertex & (1 << bit)) real |= uint8_t(1 << m.component[bit]);
        used[n++] = {real, e.weight};
    }
    // Ordering by brightness gives the low thresholds to dark colours and the high ones to bright
    // colours.
    std::stable_sort(used, used + n, [](const Vertex& a, const Vertex& b) {
        return INTENSITY_ORDER[a.index] < INTENSITY_ORDER[b.index];
    });

    std::array<std::array<uint8_t, 8>, 4> planes{};
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned k = 0; k < 8; ++k) {
            // Takes the first colour whose running total exceeds the pixel's threshold. With 32
            // black and 32 of index 7, thresholds 0 to 31 give black and 32 to 63 give index 7.
            int cumulative = 0;
            uint8_t index = n ? used[n - 1].index : 0;
            for (unsigned i = 0; i < n; ++i) {
                cumulative += used[i].weight;
                if (cumulative > BAYER[r][k]) {
                    index = used[i].index;
                    break;
                }
            }
            for (unsigned p = 0; p < 4; ++p)
                if (index & (1 << p)) planes[p][r] |= uint8_t(0x80 >> k);
        }
    return planes;
}

// Builds a tile with exactly `level` white pixels. Each base step adds four, one for each 4x4
// quarter, and the remainder k adds one to three of the next step's four. Grey 20 is level 5: base
// 1 sets 0x88 in rows 0 and 4, and k = 1 adds 0x20 in row 2.
MonoPattern vga_dither_mono_pattern(uint8_t grey) {
    unsigned level = scaled(grey);
    unsigned base = level / 4, k = level & 3;
    MonoPattern m{};
    for (unsigned r = 0; r < 8; ++r) m.rows[r] = GREY_BASE[base][r & 3];
    // Level 64 has base 16 and k = 0, so GREY_NEXT, which ends at 15, is not read for it.
    if (k) {
        unsigned row = GREY_NEXT[base][0];
        uint8_t bit = GREY_NEXT[base][1];
        m.rows[row] |= bit;
        if (k >= 2) m.rows[row + 4] |= uint8_t(bit >> 4);
        if (k == 3) m.rows[row] |= uint8_t(bit >> 4);
    }
    // Nonzero for the five levels that are multiples of 16. The solid brush uses 1 to 3 (a
    // quarter, a half and three quarters white) to pick its halftones.
    static constexpr unsigned EXACT[17] = {4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5};
    m.exact = k == 0 ? EXACT[base] : 0;
    return m;
}

VgaPhysPen vga_realize_pen(uint16_t style, int16_t width, uint32_t colour) {
    VgaPhysPen p{};
    if (style == 5) {
        // A null pen keeps the caller's four colour bytes unmatched.
        std::memcpy(&p.colour, &colour, 4);
        p.style = 5;
        return p;
    }
    // Wide pens and unknown styles become solid, so a realised pen's style is always 0 to 5, the
    // range DO_POLYLINES accepts.
    p.style = (width > 1 || style > 5) ? 0 : style;
    p.colour = vga_rgb_to_physical(uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16)).colour;
    return p;
}

void vga_realize_solid_brush(VgaPhysBrush& b, uint32_t colour) {
    const uint8_t red = uint8_t(colour), green = uint8_t(colour >> 8), blue = uint8_t(colour >> 16);
    b.style = BRUSH_SOLID;
    // The first test holds only when all three components are 0xFF, the second only when all are
    // 0. Both tiles are then uniform and need no dither, and `red` alone tells white from black.
    if ((red & green & blue) == 0xFF || (red | green | blue) == 0) {
        uint8_t fill = red ? 0xFF : 0x00;
        std::memset(b.planes, fill, sizeof b.planes);
        std::memset(b.mono, fill, sizeof b.mono);
        b.accelerator = red ? ACCEL_WHITE : ACCEL_BLACK;
        return;
    }
    // Weighted brightness with rounding; the weights add up to 8, so white stays 255 and the
    // result fits a byte.
    uint8_t grey = uint8_t((2 * red + 5 * green + blue + 4) / 8);
    if ((colour >> 24 & 0x10) && red == 0xE0 && green == 0xE0 && blue == 0xE0) {
        // A checkerboard of white and light grey.
        for (unsigned r = 0; r < 8; ++r) {
            // Plane 3 is set throughout while the other three alternate together, so neighbouring
            // pixels are 15 and 8.
            for (unsigned p = 0; p < 3; ++p) b.planes[p][r] = (r & 1) ? 0xAA : 0x55;
            b.planes[3][r] = 0xFF;
        }
        b.accelerator = ACCEL_CHECKERBOARD;
    } else {
        ColourMatch m = vga_rgb_to_physical(red, green, blue);
        if (m.colour.red == red && m.colour.green == green && m.colour.blue == blue) {
            for (unsigned p = 0; p < 4; ++p) std::memset(b.planes[p], (m.colour.index >> p & 1) ? 0xFF : 0x00, 8);
            // ACCEL_EXACT marks a colour tile of one index, which vga_align_brush need not rotate.
            // A dithered brush records just the nearest index.
            b.accelerator = uint8_t(m.colour.index | ACCEL_EXACT);
        } else {
            auto planes = vga_dither_colour(m);
            for (unsigned p = 0; p < 4; ++p) std::memcpy(b.planes[p], planes[p].data(), 8);
            b.accelerator = m.colour.index;
        }
    }
    MonoPattern mono = vga_dither_mono_pattern(grey);
    static constexpr uint8_t HALFTONES[3][2] = {{0x88, 0x22}, {0xAA, 0x55}, {0xDD, 0x77}};
    // Same number of white pixels as the pattern they replace, but spread evenly over all rows: a
    // quarter becomes 0x88, 0x22 in place of 0xAA, 0x00.
    if (mono.exact >= 1 && mono.exact <= 3)
        for (unsigned r = 0; r < 8; ++r) mono.rows[r] = HALFTONES[mono.exact - 1][r & 1];
    std::memcpy(b.mono, mono.rows.data(), 8);
}

void vga_realize_hatched_brush(VgaPhysBrush& b, uint32_t colour, uint16_t hatch, uint32_t background) {
    // HATCHES has six rows, so larger numbers fall back to a solid brush in the hatch colour.
    if (hatch > 5) {
        vga_realize_solid_brush(b, colour);
        return;
    }
    const uint8_t fg = vga_rgb_to_physical(uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16)).colour.index;
    const uint8_t bg =
        vga_rgb_to_physical(uint8_t(background), uint8_t(background >> 8), uint8_t(background >> 16)).colour.index;
    // A plane where both colours agree is uniform; otherwise it is the hatch or its inverse. With
    // foreground 1 and background 15, plane 0 is all ones and planes 1 to 3 are the inverted
    // hatch.
    auto fill = [&](uint8_t (&rows)[8], bool fg_bit, bool bg_bit) {
        for (unsigned r = 0; r < 8; ++r)
            rows[r] = fg_bit == bg_bit ? (fg_bit ? 0xFF : 0x00)
                                       : uint8_t(fg_bit ? HATCHES[hatch][r] : ~HATCHES[hatch][r]);
    };
    for (unsigned p = 0; p < 4; ++p) fill(b.planes[p], fg >> p & 1, bg >> p & 1);
    fill(b.mono, fg & INDEX_MONO_WHITE, bg & INDEX_MONO_WHITE);
    for (unsigned r = 0; r < 8; ++r) b.background_mask[r] = uint8_t(~HATCHES[hatch][r]);
    b.style = BRUSH_HATCHED;
    // `b` may still hold an earlier brush read from the output object, so its old accelerator bits
    // have to go.
    b.accelerator = 0;
}

// Sets just the style and accelerator; the tiles keep whatever they held before.
void vga_realize_hollow_brush(VgaPhysBrush& b) {
    b.style = BRUSH_HOLLOW;
    b.accelerator = ACCEL_HOLLOW;
}

// Colours a monochrome tile: set bits of `mono` take the background colour, clear bits the text
// colour. `mono` is left alone, so this can be repeated with other colours, and the planes take
// over its alignment. The accelerator flag is set only when both colours are black or white.
void vga_brush_make_mono_pattern(VgaPhysBrush& b, uint8_t text, uint8_t background) {
    for (unsigned p = 0; p < 4; ++p)
        for (unsigned r = 0; r < 8; ++r)
            b.planes[p][r] = uint8_t(((background >> p & 1) ? b.mono[r] : 0) | ((text >> p & 1) ? ~b.mono[r] : 0));
    b.text_colour = text;
    b.background_colour = background;
    if ((text & background & INDEX_BLACK_OR_WHITE) != 0)
        b.accelerator |= ACCEL_MONO_BLACK_WHITE;
    else
        b.accelerator &= uint8_t(~ACCEL_MONO_BLACK_WHITE);
}

// Rotates the tiles in place, so a second call shifts them again; call it once for each
// realisation. Only the low three bits of the origin matter, as tiles repeat every 8 pixels. The
// gap mask of a hatched brush has to move along with its planes.
void vga_align_brush(VgaPhysBrush& b, uint16_t origin_x, uint16_t origin_y) {
    if ((b.accelerator & ACCEL_UNIFORM) == ACCEL_UNIFORM) return;
    unsigned x = origin_x & 7, y = origin_y & 7;
    if (!(b.accelerator & ACCEL_EXACT))
        for (auto& plane : b.planes) align_rows(plane, x, y);
    align_rows(b.mono, x, y);
    if (b.style == BRUSH_HATCHED) align_rows(b.background_mask, x, y);
}

} // namespace planar
