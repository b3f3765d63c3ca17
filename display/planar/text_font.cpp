/*
 * Reads a raster font through its selector's base and limit and finds a character's width and
 * glyph bits. read must succeed first: it sets the bases, limits and table format on which glyph,
 * width_of and bits depend.
 */
#include "display/planar/text_call.h"

namespace planar {

bool VgaTextFont::read(const x86::Memory& m, uint16_t selector, bool table_30) {
    const x86::Descriptor d = m.descriptor(selector);
    if (!d.present) return false;
    mem = &m;
    table30 = table_30;
    font_base = d.base;
    font_limit = d.limit;
    const uint32_t table = table30 ? TABLE_30 : TABLE_20;
    // One check covers the fields and the first table entry, as the last field ends at 71h, below
    // either table.
    if (!font_readable(0, table + (table30 ? 6u : 4u))) return false;
    auto w16 = [&](uint32_t at) { return int16_t(m.read16_phys(font_base + at)); };
    auto b8 = [&](uint32_t at) { return m.read8_phys(font_base + at); };
    weight = w16(DF_WEIGHT);
    pix_width = w16(DF_PIX_WIDTH);
    pix_height = w16(DF_PIX_HEIGHT);
    max_width = w16(DF_MAX_WIDTH);
    first = b8(DF_FIRST_CHAR);
    last_index = uint8_t(b8(DF_LAST_CHAR) - first);
    default_char = b8(DF_DEFAULT_CHAR);
    break_char = b8(DF_BREAK_CHAR);
    const x86::Descriptor g = m.descriptor(uint16_t(m.read16_phys(font_base + DF_BITS_POINTER + 2)));
    if (!g.present) return false;
    glyph_base = g.base;
    glyph_limit = g.limit;
    // The entry after the last character gives the blank glyph; pix_height and the glyph selector
    // must be set by now, as glyph checks against them.
    blank_offset = glyph(unsigned(last_index) + 1).offset;
    return true;
}

VgaTextFont::Glyph VgaTextFont::glyph(unsigned index) const {
    const uint32_t size = table30 ? 6 : 4;
    const uint32_t at = (table30 ? TABLE_30 : TABLE_20) + index * size;
    // Offsets past the glyph selector's limit read as zero bits.
    const Glyph blank{0, OUTSIDE};
    if (!font_readable(at, size)) return blank;
    const uint16_t width = mem->read16_phys(font_base + at);
    const uint32_t offset = table30 ? mem->read32_phys(font_base + at + 2) : mem->read16_phys(font_base + at + 2);
    const uint32_t bytes = uint32_t((width + 7u) / 8) * uint32_t(std::max<int16_t>(pix_height, 0));
    // Compared by subtraction, so that offset + bytes cannot overflow. A glyph 10 wide and 16 high
    // takes 2 * 16 = 32 bytes.
    if (bytes != 0 && (offset > glyph_limit || bytes - 1 > glyph_limit - offset)) return {width, blank.offset};
    return {width, offset};
}

uint16_t VgaTextFont::width_of(unsigned index) const {
    return glyph(index).width;
}

uint8_t VgaTextFont::bits(uint32_t offset) const {
    return offset <= glyph_limit ? mem->read8_phys(glyph_base + offset) : 0;
}

}  // namespace planar
