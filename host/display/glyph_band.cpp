#include "host/display/glyph_band.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace host {

namespace {
uint16_t word(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t dword(std::span<const uint8_t> b, size_t at) { return word(b, at) | uint32_t(word(b, at + 2)) << 16; }
} // namespace

std::optional<GlyphBandRequest> GlyphBandRequest::parse(std::span<const uint8_t> h) {
    if (h.size() < HEADER_BYTES) return std::nullopt;
    GlyphBandRequest r;
    r.operation = word(h, 0);
    r.x = word(h, 4);
    r.y = word(h, 6);
    r.width = word(h, 8);
    r.rows = word(h, 10);
    r.stride = word(h, 12);
    r.text = dword(h, 16);
    r.background = dword(h, 20);
    return r;
}

uint32_t GlyphBandRequest::data_bytes(uint8_t bpp) const {
    if (rows == 0 || width == 0) return 0;
    uint32_t last_bit = uint32_t(x) + width - 1 - first_pixel(bpp);
    return uint32_t(rows - 1) * stride + last_bit / 8 + 1;
}

namespace {

// The screen bits of up to 8 pixels, one data bit each, the first pixel at bit 7: G pixels of Bpp bits fill
// 64 bits, or 32 at 4 bpp.
template <unsigned Bpp> struct BitsToPixels {
    static constexpr unsigned G = Bpp == 4 ? 8 : 64 / Bpp, BYTES = G * Bpp / 8, GROUPS = 8 / G;
    using Word = std::conditional_t<BYTES == 4, uint32_t, uint64_t>;
    Word mask[1u << G];
    constexpr BitsToPixels() : mask() {
        for (unsigned v = 0; v < (1u << G); ++v)
            for (unsigned i = 0; i < G; ++i)
                if ((v >> (G - 1 - i)) & 1) mask[v] = Word(mask[v] | ((uint64_t(1) << Bpp) - 1) << (i * Bpp));
    }
};

// A pixel value in every pixel of a word.
template <unsigned Bpp, typename Word> Word replicated(uint32_t value) {
    uint64_t word = 0;
    for (unsigned i = 0; i < 64 / Bpp; ++i) word |= uint64_t(value) << (i * Bpp);
    return Word(word);
}

// The pixels of one data byte: text where its bit is 1 and the pixel is drawn, background where the bit is
// 0 (none when transparent). The byte's pixels fill whole screen bytes from `at`; only the bytes before
// `row_end` are touched.
template <unsigned Bpp> struct BytePainter {
    using Table = BitsToPixels<Bpp>;
    using Word = typename Table::Word;
    static constexpr Table table{};
    Word text, background;
    bool opaque;

    template <bool AtRowEnd> void draw(uint8_t* at, uint8_t bits, uint8_t drawn, const uint8_t* row_end) const {
        uint8_t ones = bits & drawn, zeros = opaque ? uint8_t(~bits & drawn) : 0;
        for (unsigned g = 0; g < Table::GROUPS; ++g, at += Table::BYTES) {
            unsigned shift = 8 - Table::G * (g + 1), index_mask = (1u << Table::G) - 1;
            Word set = table.mask[(ones >> shift) & index_mask], clear = table.mask[(zeros >> shift) & index_mask];
            if ((set | clear) == 0) continue;
            size_t bytes = AtRowEnd ? std::min<size_t>(Table::BYTES, size_t(row_end - at)) : Table::BYTES;
            Word d = 0;
            std::memcpy(&d, at, AtRowEnd ? bytes : Table::BYTES);
            d = Word((d & ~(set | clear)) | (text & set) | (background & clear));
            std::memcpy(at, &d, AtRowEnd ? bytes : Table::BYTES);
        }
    }
    // Opaque with all 8 pixels drawn: every screen byte is written, none read.
    void fill(uint8_t* at, uint8_t bits) const {
        for (unsigned g = 0; g < Table::GROUPS; ++g, at += Table::BYTES) {
            Word set = table.mask[(bits >> (8 - Table::G * (g + 1))) & ((1u << Table::G) - 1)];
            Word d = Word((text & set) | (background & ~set));
            std::memcpy(at, &d, Table::BYTES);
        }
    }
};

// The band's rows on the screen: the pixels that lie on it, up to the last byte of data there is. A row's data
// starts at a dword of the screen row, so each data byte stands for 8 pixels on whole screen bytes.
template <unsigned Bpp> void draw_rows(Screen& s, const GlyphBandRequest& r, std::span<const uint8_t> data) {
    using Painter = BytePainter<Bpp>;
    using Word = typename Painter::Word;
    const Painter painter{replicated<Bpp, Word>(r.text & s.pixel_mask()),
                          replicated<Bpp, Word>(r.background & s.pixel_mask()),
                          r.operation == GlyphBandRequest::OPAQUE};
    const uint32_t first = r.first_pixel(Bpp), end = std::min<uint32_t>(uint32_t(r.x) + r.width, s.width());
    if (end <= r.x) return;
    for (uint32_t row = 0; row < r.rows && r.y + row < s.height(); ++row) {
        const size_t row_at = size_t(row) * r.stride;
        if (row_at >= data.size()) break;
        uint8_t* const pixels = s.bytes().data() + size_t(r.y + row) * s.row_bytes() + first * Bpp / 8;
        const uint8_t* const row_end = s.bytes().data() + size_t(r.y + row + 1) * s.row_bytes();
        const uint8_t* const bits = data.data() + row_at;
        // Data bits of the pixels drawn: from x to the end of the band or of the row's data. Only the last
        // byte's pixels can reach past the row's end.
        const uint32_t begin = r.x - first;
        const uint32_t last = uint32_t(std::min<uint64_t>(end - first, (data.size() - row_at) * 8)) - 1;
        const uint32_t k0 = begin / 8, k1 = last / 8;
        const uint8_t first_drawn = uint8_t(0xFF >> (begin % 8)), last_drawn = uint8_t(0xFF << (7 - last % 8));
        if (k0 == k1) {
            painter.template draw<true>(pixels + k0 * Bpp, bits[k0], first_drawn & last_drawn, row_end);
            continue;
        }
        painter.template draw<false>(pixels + k0 * Bpp, bits[k0], first_drawn, row_end);
        if (painter.opaque)
            for (uint32_t k = k0 + 1; k < k1; ++k) painter.fill(pixels + k * Bpp, bits[k]);
        else
            for (uint32_t k = k0 + 1; k < k1; ++k) painter.template draw<false>(pixels + k * Bpp, bits[k], 0xFF, row_end);
        painter.template draw<true>(pixels + k1 * Bpp, bits[k1], last_drawn, row_end);
    }
}

} // namespace

void draw_glyph_band(Screen& s, const GlyphBandRequest& r, std::span<const uint8_t> data) {
    if (r.operation != GlyphBandRequest::TRANSPARENT && r.operation != GlyphBandRequest::OPAQUE) return;
    switch (s.bpp()) {
    case 4: draw_rows<4>(s, r, data); break;
    case 8: draw_rows<8>(s, r, data); break;
    case 16: draw_rows<16>(s, r, data); break;
    case 32: draw_rows<32>(s, r, data); break;
    default: break;
    }
}

} // namespace host
