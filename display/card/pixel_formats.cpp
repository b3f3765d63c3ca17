/*
 * Holds the pixel conversions of the five mode classes and the table that selects them. Each class
 * has a PixelFormat whose routines expand mono rows to colour, compare colour rows to mono, match
 * an RGB to a pixel and convert a pixel back, so callers work through pixel_format() without
 * asking for the class. Row routines take their colours already repeated over 32 bits, which the
 * replicate routines do. The two 8-bit classes share row code and differ in how they match colours
 * and judge them light or dark.
 */
#include "display/card/pixel_formats.h"

#include "display/card/dwords.h"
#include "display/card/expansion_tables.h"

#include <algorithm>
#include <stdexcept>

namespace card {

namespace {

// Where mask is 1 the result takes colour1, so both colours must already be repeated across the
// word.
uint32_t select_bits(uint32_t mask, uint32_t colour0, uint32_t colour1) { return (colour1 & mask) | (colour0 & ~mask); }

// Mono bits are produced most significant first; a partial last byte is stored with its other bits 0.
class MonoWriter {
public:
    explicit MonoWriter(uint8_t* out) : out_(out) {}
    void put(bool white) {
        acc_ = uint8_t(acc_ << 1 | (white ? 1 : 0));
        if (++n_ == 8) flush_full();
    }
    // Must follow the last put(): three pending bits 101 are stored as A0h. With none pending
    // nothing is written, so a row of whole bytes is not overrun.
    void finish() {
        if (n_ != 0) *out_ = uint8_t(acc_ << (8 - n_));
    }

private:
    void flush_full() {
        *out_++ = acc_;
        acc_ = 0;
        n_ = 0;
    }
    uint8_t* out_;
    uint8_t acc_ = 0;
    unsigned n_ = 0;
};

bool mono_bit(const uint8_t* mono, uint32_t i) { return (mono[i / 8] >> (7 - i % 8)) & 1; }

PaletteEntry rgb15_entry(uint32_t v) {
    // Five bits times 8 end at F8h, so white comes back as F8h, not FFh.
    return {uint8_t((v & 0x1F) * 8), uint8_t(((v >> 5) & 0x1F) * 8), uint8_t(((v >> 10) & 0x1F) * 8), 0};
}
bool light(const PaletteEntry& e) { return (e[3] & PALETTE_LIGHT) != 0; }

uint32_t mono_bit_if(bool white) { return white ? MONO_BIT : 0; }

std::array<uint8_t, 4096> make_inverse_cube() {
    // For each tint 0-3, each component takes the level whose cell 4 x level + tint is nearest (rounding
    // halves up); the tint with the least total distance wins, the lower tint on a tie. A palette colour's own
    // cell has distance 0 at its own tint only, so every palette colour maps to itself.
    std::array<uint8_t, 4096> cube{};
    for (int g = 0; g < 16; ++g)
        for (int r = 0; r < 16; ++r)
            for (int b = 0; b < 16; ++b) {
                int best_error = 1 << 30;
                unsigned best = 0;
                for (int t = 0; t < 4; ++t) {
                    auto level = [t](int cell) { return std::clamp((cell - t + 2) >> 2, 0, 3); };
                    int lr = level(r), lg = level(g), lb = level(b);
                    // For pure red, cell (15, 0, 0), tint 0 gives levels 3, 0, 0 and error 3, tint
                    // 1 gives 2 + 1 + 1 = 4 and the others more, so the index is 14h.
                    int error = std::abs(r - (4 * lr + t)) + std::abs(g - (4 * lg + t)) + std::abs(b - (4 * lb + t));
                    if (error < best_error) {
                        best_error = error;
                        // The bit positions must match make_fixed_256(), which builds the palette
                        // from the same layout.
                        best = unsigned(t) | unsigned(lr & 1) << 2 | unsigned(lr >> 1) << 4 | unsigned(lg & 1) << 5 |
                               unsigned(lg >> 1) << 6 | unsigned(lb & 1) << 3 | unsigned(lb >> 1) << 7;
                    }
                }
                cube[size_t(g * 256 + r * 16 + b)] = uint8_t(best);
            }
    return cube;
}

} // namespace

// Works in words of four pixels and rounds up: 5 pixels write 4 bytes, so colour must have room to
// the next 16-bit boundary. Each mono byte serves two words, the low half of its expansion first.
void mono_row_to_4bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1) {
    uint32_t words = (pixels + 3) / 4;
    for (uint32_t w = 0; w < words; ++w) {
        uint32_t value = select_bits(BYTE_TO_NIBBLES[mono[w / 2]], colour0, colour1);
        store16(colour + 2 * w, uint16_t(w % 2 == 0 ? value : value >> 16));
    }
}

void mono_row_to_8bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1) {
    uint32_t full = pixels / 8;
    for (uint32_t i = 0; i < full; ++i) {
        store32(colour + 8 * i, select_bits(NIBBLE_TO_BYTES[mono[i] >> 4], colour0, colour1));
        store32(colour + 8 * i + 4, select_bits(NIBBLE_TO_BYTES[mono[i] & 0xF], colour0, colour1));
    }
    // The tail goes pixel by pixel so that nothing is written past the row.
    for (uint32_t i = full * 8; i < pixels; ++i) colour[i] = uint8_t(mono_bit(mono, i) ? colour1 : colour0);
}

void mono_row_to_16bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1) {
    uint32_t pairs = pixels / 2;
    for (uint32_t i = 0; i < pairs; ++i) {
        // Pair 5 is pixels 10 and 11: byte 1, shifted right by 4.
        unsigned bits = (mono[i / 4] >> (6 - 2 * (i % 4))) & 3;
        store32(colour + 4 * i, select_bits(TWO_BITS_TO_WORDS[bits], colour0, colour1));
    }
    if (pixels % 2) store16(colour + 4 * pairs, uint16_t(mono_bit(mono, pixels - 1) ? colour1 : colour0));
}

void mono_row_to_32bpp(const uint8_t* mono, uint8_t* colour, uint32_t pixels, uint32_t colour0, uint32_t colour1) {
    for (uint32_t i = 0; i < pixels; ++i) store32(colour + 4 * i, mono_bit(mono, i) ? colour1 : colour0);
}

void row_4bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare) {
    MonoWriter out(mono);
    // Rounds up to whole words as the 4-bpp expansion does: 5 pixels compare 8, so the row must be
    // readable that far, and the extra bits depend on what the padding holds.
    uint32_t n = (pixels + 3) / 4 * 4;
    for (uint32_t i = 0; i < n; ++i) out.put(((colour[i / 2] >> (4 * (i % 2))) & 0xF) == (compare & 0xF));
    out.finish();
}

void row_8bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare) {
    MonoWriter out(mono);
    // Rounds up to an even count: 5 pixels give 6 compared bits and two zeros.
    uint32_t n = (pixels + 1) / 2 * 2;
    for (uint32_t i = 0; i < n; ++i) out.put(colour[i] == uint8_t(compare));
    out.finish();
}

void row_16bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare) {
    MonoWriter out(mono);
    for (uint32_t i = 0; i < pixels; ++i) out.put(load16(colour + 2 * i) == uint16_t(compare));
    out.finish();
}

void row_32bpp_to_mono(const uint8_t* colour, uint8_t* mono, uint32_t pixels, uint32_t compare) {
    MonoWriter out(mono);
    for (uint32_t i = 0; i < pixels; ++i) out.put(((load32(colour + 4 * i) ^ compare) & 0x00FFFFFF) == 0);
    out.finish();
}

// A component counts as present from half the largest one. For C8h, 70h, 20h half is 64h, so red
// and green are on, and C8h reaches C0h: 3 + 8 = index 11. All three present means a grey or
// white, chosen by the largest component.
uint32_t rgb_to_4bpp(uint8_t red, uint8_t green, uint8_t blue) {
    unsigned m = std::max({red, green, blue});
    if (m < 0x40) return 0;
    unsigned half = m >> 1;
    bool r = red >= half, g = green >= half, b = blue >= half;
    if (r && g && b) return m >= 0xE0 ? 15 : m >= 0xA0 ? 8 : 7;
    return unsigned(r) | unsigned(g) << 1 | unsigned(b) << 2 | (m >= 0xC0 ? 8u : 0u);
}

const std::array<uint8_t, 4096>& inverse_colour_cube() {
    static const std::array<uint8_t, 4096> cube = make_inverse_cube();
    return cube;
}

uint32_t rgb_to_8bpp(uint8_t red, uint8_t green, uint8_t blue) {
    return inverse_colour_cube()[size_t((green >> 4) * 256 + (red >> 4) * 16 + (blue >> 4))];
}

uint32_t rgb_to_15bpp(uint8_t red, uint8_t green, uint8_t blue) {
    return uint32_t(red >> 3) | uint32_t(green >> 3) << 5 | uint32_t(blue >> 3) << 10;
}

uint32_t rgb_to_32bpp(uint8_t red, uint8_t green, uint8_t blue) {
    return uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16;
}

uint32_t rgb_to_static_index(uint8_t red, uint8_t green, uint8_t blue) {
    int best_distance = 1 << 30;
    unsigned best = 0;
    const auto& statics = static_colours();
    for (unsigned k = 0; k < statics.size(); ++k) {
        const PaletteEntry& e = statics[k];
        int dr = int(red) - e[0], dg = int(green) - e[1], db = int(blue) - e[2];
        int distance = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lower position on a tie.
        if (distance < best_distance) {
            best_distance = distance;
            best = k;
            if (distance == 0) break;
        }
    }
    // Turns the position into an index: 0 gives -10, masked to 246, 10 gives 0 and 19 gives 9.
    return (best - 10) & 0xFF;
}

uint32_t rgb15_to_4bpp(uint16_t rgb15) {
    PaletteEntry e = rgb15_entry(rgb15);
    return rgb_to_4bpp(e[0], e[1], e[2]);
}
uint32_t rgb15_to_8bpp(uint16_t rgb15) {
    PaletteEntry e = rgb15_entry(rgb15);
    return rgb_to_8bpp(e[0], e[1], e[2]);
}
uint32_t colorref_to_4bpp(uint32_t c) { return rgb_to_4bpp(uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)); }
uint32_t colorref_to_8bpp(uint32_t c) { return rgb_to_8bpp(uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)); }

// This tests single components, while the pixel routines below test a sum or a table flag, so the
// answers can differ: full red alone passes here, but its sum of 255 fails the 384 in
// colorref_to_mono_bit().
uint32_t rgb_to_mono_bit(uint8_t red, uint8_t green, uint8_t blue) {
    return mono_bit_if(red >= 0xC0 || green >= 0xC0 || blue >= 0xC0);
}

uint32_t index16_to_rgb(uint32_t pixel) { return colorref(palette_16()[pixel & 0xF]); }
uint32_t index256_to_rgb(uint32_t pixel) { return colorref(palette_fixed_256()[pixel & 0xFF]); }
uint32_t rgb15_to_colorref(uint32_t pixel) { return colorref(rgb15_entry(pixel)); }
uint32_t colorref_mask_rgb(uint32_t pixel) { return pixel & 0x00FFFFFF; }

namespace {
const PaletteEntry* static_entry(uint32_t pixel) {
    unsigned index = pixel & 0xFF;
    if (index < 10) return &static_colours()[index + 10];
    if (index >= 246) return &static_colours()[index - 246];
    return nullptr;
}
} // namespace

uint32_t static_index_to_rgb(uint32_t pixel) {
    const PaletteEntry* e = static_entry(pixel);
    // An index without a static colour comes back in palette-index form, which rgb_to_physical()
    // turns into the same index again: 100 gives FFFF0064h, whose low word is 64h.
    return e ? colorref(*e) : 0xFFFF0000u | (pixel & 0xFF);
}

uint32_t index16_to_mono_bit(uint32_t pixel) { return mono_bit_if(light(palette_16()[pixel & 0xF])); }
uint32_t index256_to_mono_bit(uint32_t pixel) { return mono_bit_if(light(palette_fixed_256()[pixel & 0xFF])); }
uint32_t rgb15_to_mono_bit(uint32_t pixel) {
    // 48 is 384 / 8, the same limit as for 8-bit components.
    return mono_bit_if((pixel & 0x1F) + ((pixel >> 5) & 0x1F) + ((pixel >> 10) & 0x1F) >= 48);
}
uint32_t colorref_to_mono_bit(uint32_t pixel) {
    return mono_bit_if((pixel & 0xFF) + ((pixel >> 8) & 0xFF) + ((pixel >> 16) & 0xFF) >= 384);
}
uint32_t static_index_to_mono_bit(uint32_t pixel) {
    const PaletteEntry* e = static_entry(pixel);
    return mono_bit_if(e && light(*e));
}

// Multiplying by a 1 at each pixel position fills the word with copies: 5 becomes 55555555h. A
// 32-bpp pixel already fills the word and only loses its top byte.
uint32_t replicate_4bpp(uint32_t pixel) { return (pixel & 0xF) * 0x11111111u; }
uint32_t replicate_8bpp(uint32_t pixel) { return (pixel & 0xFF) * 0x01010101u; }
uint32_t replicate_16bpp(uint32_t pixel) { return (pixel & 0xFFFF) * 0x00010001u; }
uint32_t mask_32bpp(uint32_t pixel) { return pixel & 0x00FFFFFF; }

uint32_t physical_to_mono(PhysColour colour) { return (colour & MONO_BIT) ? 0xFFFFFFFFu : 0; }
// The palettised class judges by bit 0 of the index: index 0 gives black and 255 white.
uint32_t index_to_mono(PhysColour colour) { return (colour & 1) ? 0xFFFFFFFFu : 0; }

namespace {
// Filled by position; several members take and return the same types, so a swapped pair would
// still compile.
constexpr ModeRoutines ROUTINES_4BPP{mono_row_to_4bpp, row_4bpp_to_mono,    rgb_to_4bpp,     index16_to_rgb,
                                     index16_to_mono_bit, replicate_4bpp, physical_to_mono};
constexpr ModeRoutines ROUTINES_8BPP{mono_row_to_8bpp, row_8bpp_to_mono,     rgb_to_8bpp,     index256_to_rgb,
                                     index256_to_mono_bit, replicate_8bpp, physical_to_mono};
constexpr ModeRoutines ROUTINES_16BPP{mono_row_to_16bpp, row_16bpp_to_mono, rgb_to_15bpp,    rgb15_to_colorref,
                                      rgb15_to_mono_bit, replicate_16bpp,   physical_to_mono};
constexpr ModeRoutines ROUTINES_32BPP{mono_row_to_32bpp,    row_32bpp_to_mono, rgb_to_32bpp,    colorref_mask_rgb,
                                      colorref_to_mono_bit, mask_32bpp,        physical_to_mono};
constexpr ModeRoutines ROUTINES_PALETTISED{mono_row_to_8bpp,         row_8bpp_to_mono, rgb_to_static_index,
                                           static_index_to_rgb,      static_index_to_mono_bit, replicate_8bpp,
                                           index_to_mono};

const std::array<PixelFormat, 5> FORMATS{{
    {ModeClass::BPP4, 2, 4, 3, 8, 0x0000000Fu, 0xF0000000u, ROUTINES_4BPP},
    {ModeClass::BPP8, 3, 8, 2, 4, 0x000000FFu, 0xFF000000u, ROUTINES_8BPP},
    {ModeClass::BPP16, 4, 16, 1, 2, 0x0000FFFFu, 0xFFFF0000u, ROUTINES_16BPP},
    {ModeClass::BPP32, 5, 32, 0, 1, 0x00FFFFFFu, 0x00FFFFFFu, ROUTINES_32BPP},
    {ModeClass::PALETTISED, 3, 8, 2, 4, 0x000000FFu, 0xFF000000u, ROUTINES_PALETTISED},
}};
} // namespace

const PixelFormat& pixel_format(ModeClass c) {
    unsigned n = unsigned(c);
    // Class values are even, from 0 up to PALETTISED, and half the value is the row in FORMATS, so
    // the rows must keep that order. Other values throw instead of selecting a wrong row.
    if (n % 2 != 0 || n > unsigned(ModeClass::PALETTISED)) throw std::invalid_argument("no such mode class");
    return FORMATS[n / 2];
}

} // namespace card
