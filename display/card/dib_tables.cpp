/*
 * Turns the colour table of a DIB in emulated memory into a lookup of device values, and writes
 * the ready-made colour tables that a get hands back. dib_translate_colour_table picks a
 * translator from the destination's class and mono flag; the translators share two templates, one
 * for 4-byte colour entries and one for 2-byte palette indices. No state is kept between calls
 * except the palette reduction, which is built on first use.
 */
#include "display/card/dib_tables.h"

#include "display/card/palette.h"
#include "display/card/pixel_formats.h"

namespace card {

namespace {

// Entries lie blue, green, red, unused, so the bytes 10 20 FF 00 call convert(0xFF, 0x20, 0x10).
// out is indexed unchecked, so count must not exceed 256; a count from dib_colour_count keeps to
// that.
template <class Convert>
void translate_rgbquads(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out,
                        Convert convert) {
    out.fill(0);
    auto bytes = m.read_bytes(table, 4u * count);
    for (uint16_t i = 0; i < count; ++i) out[i] = convert(bytes[4 * i + 2], bytes[4 * i + 1], bytes[4 * i]);
}

template <class Convert>
void translate_indices(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out,
                       Convert convert) {
    out.fill(0);
    auto bytes = m.read_bytes(table, 2u * count);
    for (uint16_t i = 0; i < count; ++i) out[i] = convert(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
}

// Palette entries hold red first and a DIB table blue first, so bytes 0 and 2 change places. The
// fourth palette byte carries flags such as PALETTE_LIGHT and is written as 0.
template <size_t N> void write_palette(x86::Memory& m, x86::FarPtr table, const std::array<PaletteEntry, N>& p) {
    std::vector<uint8_t> bytes(4 * N);
    for (size_t i = 0; i < N; ++i) {
        bytes[4 * i] = p[i][2];
        bytes[4 * i + 1] = p[i][1];
        bytes[4 * i + 2] = p[i][0];
        bytes[4 * i + 3] = 0;
    }
    m.write_bytes(table, bytes);
}

} // namespace

DibHeader DibHeader::read(const x86::Memory& m, x86::FarPtr info) {
    DibHeader h;
    h.size = m.read32(info);
    h.width = int32_t(m.read32(info + WIDTH));
    h.height = int32_t(m.read32(info + HEIGHT));
    h.bit_count = m.read16(info + BIT_COUNT);
    h.compression = m.read32(info + COMPRESSION);
    h.clr_used = m.read32(info + CLR_USED);
    return h;
}

uint16_t dib_colour_count(uint32_t clr_used, uint16_t full) {
    uint16_t n = uint16_t(clr_used);
    // With full at 16, a clr_used of 10 gives 10, 300 gives 16, and 0x10000 also gives 16 because
    // its low word is 0.
    return n == 0 || n > full ? full : n;
}

void dib_table_to_mono(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    translate_rgbquads(m, table, count, out,
                       [](uint8_t r, uint8_t g, uint8_t b) { return rgb_to_mono_bit(r, g, b) ? 0xFFu : 0u; });
}
void dib_table_index_to_mono(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    translate_indices(m, table, count, out, [](uint16_t index) { return (index & 1) ? 0xFFu : 0u; });
}
void dib_table_to_4bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    // Multiplying by 0x11 repeats the 4-bit pixel in both nibbles, 0x0A becoming 0xAA, so either
    // half of the entry can be used.
    translate_rgbquads(m, table, count, out,
                       [](uint8_t r, uint8_t g, uint8_t b) { return rgb_to_4bpp(r, g, b) * 0x11; });
}
void dib_table_to_8bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    translate_rgbquads(m, table, count, out, rgb_to_8bpp);
}
void dib_table_to_16bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    translate_rgbquads(m, table, count, out, rgb_to_15bpp);
}
void dib_table_to_32bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    translate_rgbquads(m, table, count, out, rgb_to_32bpp);
}
void dib_table_index_to_8bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out) {
    translate_indices(m, table, count, out, [](uint16_t index) { return uint32_t(index & 0xFF); });
}

void dib_translate_colour_table(const x86::Memory& m, x86::FarPtr table, uint16_t count, ModeClass c, bool mono,
                                DibTranslation& out) {
    // The palettised class takes the table as 2-byte indices and the others as 4-byte colours, so
    // the class decides the entry size even for a mono destination.
    if (mono) {
        if (c == ModeClass::PALETTISED)
            dib_table_index_to_mono(m, table, count, out);
        else
            dib_table_to_mono(m, table, count, out);
        return;
    }
    switch (c) {
    case ModeClass::BPP4: dib_table_to_4bpp(m, table, count, out); break;
    case ModeClass::BPP8: dib_table_to_8bpp(m, table, count, out); break;
    case ModeClass::BPP16: dib_table_to_16bpp(m, table, count, out); break;
    case ModeClass::BPP32: dib_table_to_32bpp(m, table, count, out); break;
    case ModeClass::PALETTISED: dib_table_index_to_8bpp(m, table, count, out); break;
    }
}

void dib_mono_colour_table(x86::Memory& m, x86::FarPtr table) {
    m.write_bytes(table, std::array<uint8_t, 8>{0, 0, 0, 0, 255, 255, 255, 0});
}
void dib_colour_table_16(x86::Memory& m, x86::FarPtr table) { write_palette(m, table, palette_16()); }
void dib_colour_table_256(x86::Memory& m, x86::FarPtr table) { write_palette(m, table, palette_fixed_256()); }

const std::array<uint8_t, 256>& fixed_palette_reduction() {
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            const PaletteEntry& e = palette_fixed_256()[i];
            t[i] = uint8_t(rgb_to_4bpp(e[0], e[1], e[2]) * 0x11);
        }
        return t;
    }();
    return table;
}

} // namespace card
