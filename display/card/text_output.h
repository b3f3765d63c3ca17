#pragma once
#include "display/card/opcodes.h"
#include "display/card/packet_link.h"
#include "display/card/palette.h"
#include "display/card/pixel_formats.h"
#include "display/card/raster_engine.h"
#include "platform/win16/font_records.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <optional>
#include <span>

namespace card {

// What EXTTEXTOUT and STRBLT return when they leave the text to GDI.
constexpr uint32_t TEXT_LEFT_TO_GDI = 0x80000000u;
// Where FONTINFO lies in a font the driver draws, and the character table of the 3.0 layout.
constexpr uint16_t FONTINFO_OFFSET = 0x42, FONT_CHAR_TABLE = 0x94, FONT_CHAR_ENTRY = 6;
// The band buffer: the first 5120 bytes of the staging buffer.
constexpr uint16_t GLYPH_BAND_BYTES = 0x1400;
// Band operations, as the host knows them: text colour under 1-bits, and the screen kept (transparent) or
// the background colour (opaque) under 0-bits.
constexpr OpCode TEXT_OP_TRANSPARENT = 0x16, TEXT_OP_OPAQUE = 0x05, OP_PATTERN_COPY = 0x08;

// A rectangle as left, top, right, bottom (right and bottom exclusive).
struct TextRect {
    int16_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
};
// Intersects r with `with` (signed); false when the result is empty.
bool intersect_rect(TextRect& r, const win16::RECT& with);

// A font held in memory as a whole file from offset 0 of its selector, read with 32-bit offsets and only
// inside the selector's limit: a field, character-table entry or glyph outside it reads as absent.
class RasterFont {
public:
    RasterFont(const x86::Memory& m, uint16_t selector);
    std::optional<std::span<const uint8_t>> bytes(uint32_t offset, uint32_t length) const;
    uint8_t byte(uint32_t offset) const;
    int16_t word(uint32_t offset) const;
    // Width and bits offset of character-table entry k, or none when the entry lies outside the font.
    struct Entry {
        uint16_t width;
        uint32_t offset;
    };
    std::optional<Entry> entry(uint32_t k) const;

private:
    const x86::Memory& m_;
    uint32_t base_ = 0, limit_ = 0;
    bool present_ = false;
};

struct ExtTextOutArguments {
    x86::FarPtr destination;
    int16_t x = 0, y = 0;
    x86::FarPtr clip_rect, string;
    int16_t count = 0;
    x86::FarPtr font, draw_mode, text_xform, char_widths, opaque_rect;
    uint16_t options = 0;
};

// GETCHARWIDTH's work: the widths of codes first..last into `buffer`; 0 when last < first.
uint16_t get_char_widths(x86::Memory& m, x86::FarPtr buffer, uint16_t first, uint16_t last, x86::FarPtr font,
                         x86::FarPtr text_xform);

// One EXTTEXTOUT call: glyphs rendered into 1-bpp bands, each band sent to the host as a text packet or
// combined into a memory bitmap by the raster engine, over the driver's link, engine and staging buffer.
class TextOutput {
public:
    TextOutput(x86::Memory& m, PacketLink& link, RasterEngine& raster, const PaletteTranslation& translation,
               const PixelFormat& format, x86::FarPtr staging);

    // The whole call; `link_busy` is held from the colour set-up to the return for a screen destination.
    uint32_t ext_text_out(const ExtTextOutArguments& a);

private:
    struct Glyph {
        uint16_t width = 0;
        std::optional<uint32_t> bits;  // none when the font has no readable entry for it
        int32_t advance = 0;
    };

    bool set_up_font(const ExtTextOutArguments& a);
    uint32_t text_call(const ExtTextOutArguments& a);
    uint32_t extent_query(int32_t count);
    void set_up_colours();
    bool set_up_clip(const ExtTextOutArguments& a);
    Glyph glyph_lookup(int32_t i);
    int16_t text_max_width() const;
    uint16_t text_extent(int32_t count);
    void text_opaque_rect(const TextRect& r);
    void select_text_operation();
    void set_up_bands();
    void draw_bands();
    int32_t text_render_glyphs(uint16_t rows);
    void render_glyph(const Glyph& g, int32_t start, uint16_t rows);
    void text_band_dest();
    void text_embolden(uint16_t rows);
    void text_band_output(uint16_t rows);
    void write_break_error();
    std::span<uint8_t> band() { return m_.span(staging_, GLYPH_BAND_BYTES); }

    x86::Memory& m_;
    PacketLink& link_;
    RasterEngine& raster_;
    const PaletteTranslation& translation_;
    const PixelFormat& f_;
    x86::FarPtr staging_;

    // Per-call state.
    std::optional<RasterFont> font_;
    ExtTextOutArguments a_;
    bool caller_widths_ = false, justify_ = false, mono_ = false, colour_memory_ = false, screen_ = false;
    bool opaque_mode_ = false, fixed_pitch_ = false;
    uint8_t bold_ = 0;
    int32_t char_extra_ = 0;
    uint8_t first_char_ = 0, last_index_ = 0, default_char_ = 0, break_char_ = 0;
    int16_t max_width_ = 0, pix_width_ = 0, pix_height_ = 0;
    uint32_t text_colour_ = 0, background_colour_ = 0;  // expanded for the destination
    int16_t t_break_extra_ = 0, break_extra_ = 0, break_rem_ = 0, break_count_ = 0;
    int16_t initial_break_err_ = 0, break_err_ = 0;
    TextRect clip_, opaque_;
    BitmapInfo bitmap_;
    uint16_t align_mask_ = 0;
    int32_t band_left_ = 0;
    uint16_t row_bytes_ = 0, rows_per_band_ = 0, used_bytes_ = 0;
    int32_t band_top_ = 0, glyph_row_offset_ = 0;
    OpCode operation_ = TEXT_OP_TRANSPARENT;
};

} // namespace card
