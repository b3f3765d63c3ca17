#pragma once
#include "display/card/mode_class.h"
#include "platform/x86/memory.h"

#include <array>
#include <cstdint>

namespace card {

// The fields of a BITMAPINFOHEADER that the DIB entries use, at their offsets in the record.
struct DibHeader {
    static constexpr uint16_t WIDTH = 0x04, HEIGHT = 0x08, BIT_COUNT = 0x0E, COMPRESSION = 0x10,
                              SIZE_IMAGE = 0x14, CLR_USED = 0x20;
    uint32_t size = 0;
    int32_t width = 0, height = 0;
    uint16_t bit_count = 0;
    uint32_t compression = 0;
    uint32_t clr_used = 0;

    static DibHeader read(const x86::Memory& m, x86::FarPtr info);
    // Bytes of one row: whole dwords, computed in 32 bits.
    uint32_t row_bytes() const { return uint32_t((uint32_t(width) * bit_count + 31) >> 5) * 4; }
    x86::FarPtr colour_table(x86::FarPtr info) const { return info + uint16_t(size); }
};

// Entries of the colour table of a DIB of `full` colours (2, 16 or 256): the low 16 bits of biClrUsed, the
// full count when they are 0 or above it.
uint16_t dib_colour_count(uint32_t clr_used, uint16_t full);

// The colour table translated into device values, one 32-bit entry per DIB index; entries the table does
// not reach stay 0.
using DibTranslation = std::array<uint32_t, 256>;

// Translators: `count` entries of the table at `table`, RGBQUADs or (the index forms) 16-bit palette indices.
// The mono forms give 0xFF for white and 0 for black.
void dib_table_to_mono(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
void dib_table_index_to_mono(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
void dib_table_to_4bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
void dib_table_to_8bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
void dib_table_to_16bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
void dib_table_to_32bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
void dib_table_index_to_8bpp(const x86::Memory& m, x86::FarPtr table, uint16_t count, DibTranslation& out);
// The translator for a destination: mono, or the mode class's.
void dib_translate_colour_table(const x86::Memory& m, x86::FarPtr table, uint16_t count, ModeClass c, bool mono,
                                DibTranslation& out);

// Writers of the colour tables a get leaves in the BITMAPINFO: black and white; the 16 default colours;
// the 256 colours of the fixed palette (blue, green, red, 0 each).
void dib_mono_colour_table(x86::Memory& m, x86::FarPtr table);
void dib_colour_table_16(x86::Memory& m, x86::FarPtr table);
void dib_colour_table_256(x86::Memory& m, x86::FarPtr table);

// Entry i: the 16-colour pixel nearest entry i of the fixed 256-colour palette, in both nibbles.
const std::array<uint8_t, 256>& fixed_palette_reduction();

} // namespace card
