/*
 * Draws text with a 3.0 raster font by ORing glyph bits into 1-bpp bands in the staging buffer,
 * then sends each band to the host as a packet or has the raster engine combine it into a memory
 * bitmap. Font set-up comes first because later steps read its metrics; then come destination type
 * and colours, clip and opaque fill, band geometry and the band loop. A negative count ends after
 * font set-up with the text's extent. The steps share the clip, which shrinks along the way, and
 * the break error, which is reset before each pass over the string.
 */
#include "display/card/text_output.h"

#include "display/card/driver.h"
#include "display/card/host_commands.h"
#include "display/card/inactive_results.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>
#include <cstddef>

namespace card {

namespace {

// Font fields, as offsets from the start of the font file.
constexpr uint32_t field(size_t fontinfo_offset) { return FONTINFO_OFFSET + uint32_t(fontinfo_offset); }
constexpr uint32_t DF_WEIGHT = field(offsetof(win16::FONTINFO20, dfWeight));
constexpr uint32_t DF_PIX_WIDTH = field(offsetof(win16::FONTINFO20, dfPixWidth));
constexpr uint32_t DF_PIX_HEIGHT = field(offsetof(win16::FONTINFO20, dfPixHeight));
constexpr uint32_t DF_MAX_WIDTH = field(offsetof(win16::FONTINFO20, dfMaxWidth));
constexpr uint32_t DF_FIRST_CHAR = field(offsetof(win16::FONTINFO20, dfFirstChar));
constexpr uint32_t DF_LAST_CHAR = field(offsetof(win16::FONTINFO20, dfLastChar));
constexpr uint32_t DF_DEFAULT_CHAR = field(offsetof(win16::FONTINFO20, dfDefaultChar));
constexpr uint32_t DF_BREAK_CHAR = field(offsetof(win16::FONTINFO20, dfBreakChar));
// These hold only while FONTINFO20 is packed: dfPixHeight at 0x16 in the record lands at 0x42 +
// 0x16 = 0x58 in the file.
static_assert(DF_WEIGHT == 0x53 && DF_PIX_WIDTH == 0x56 && DF_PIX_HEIGHT == 0x58 && DF_MAX_WIDTH == 0x5D &&
              DF_FIRST_CHAR == 0x5F && DF_BREAK_CHAR == 0x62);
static_assert(FONT_CHAR_TABLE == sizeof(win16::FontFileHeader) + sizeof(win16::FONTINFO30));

constexpr uint16_t DEVICE_TYPE = 0, DEVICE_WIDTH = 2, DEVICE_HEIGHT = 4, DEVICE_BITS_PIXEL = 9;
constexpr uint16_t TEXT_HEADER_BYTES = 24, OPAQUE_HEADER_BYTES = BltHeader::SIZE + 4;
constexpr int32_t MAX_COORDINATE = 32767;

// Bold is simulated when the weight asked for is bold and the font's own is not.
bool simulate_bold(const x86::Memory& m, x86::FarPtr text_xform, const RasterFont& font) {
    if (text_xform.seg == 0) return false;
    return m.read<win16::TEXTXFORM>(text_xform).ftWeight >= win16::FW_BOLD && font.word(DF_WEIGHT) < win16::FW_BOLD;
}

// A signed 16-bit result, or 32767 when it does not fit.
int16_t saturate(int32_t v) { return v > MAX_COORDINATE || v < -32768 ? int16_t(MAX_COORDINATE) : int16_t(v); }

} // namespace

// Works in place: r is cut down even when the result is false, so a caller that still needs the
// old rectangle passes a copy.
bool intersect_rect(TextRect& r, const win16::RECT& with) {
    r.left = std::max(r.left, with.left);
    r.top = std::max(r.top, with.top);
    r.right = std::min(r.right, with.right);
    r.bottom = std::min(r.bottom, with.bottom);
    return !r.empty();
}

RasterFont::RasterFont(const x86::Memory& m, uint16_t selector) : m_(m) {
    x86::Descriptor d = m.descriptor(selector);
    // Selectors 0 to 7 have table index 0 and count as no font, whatever their descriptor holds.
    present_ = (selector >> 3) != 0 && d.present;
    base_ = d.base;
    limit_ = d.limit;
}

std::optional<std::span<const uint8_t>> RasterFont::bytes(uint32_t offset, uint32_t length) const {
    // The limit is the last valid offset, hence the - 1: with limit 0xFF, two bytes at 0xFE pass
    // and three do not. The 64-bit sum keeps a large offset from wrapping round to a small one.
    if (!present_ || length == 0 || uint64_t(offset) + length - 1 > limit_) return std::nullopt;
    return m_.phys(base_ + offset, length);
}

uint8_t RasterFont::byte(uint32_t offset) const {
    auto b = bytes(offset, 1);
    return b ? (*b)[0] : 0;
}

int16_t RasterFont::word(uint32_t offset) const {
    auto b = bytes(offset, 2);
    return b ? int16_t((*b)[0] | (*b)[1] << 8) : 0;
}

std::optional<RasterFont::Entry> RasterFont::entry(uint32_t k) const {
    uint8_t first = byte(DF_FIRST_CHAR), last = byte(DF_LAST_CHAR);
    // k counts from the first character, so a font for codes 32 to 126 has entries 0 to 94.
    if (k > uint32_t(uint8_t(last - first))) return std::nullopt;
    auto b = bytes(FONT_CHAR_TABLE + FONT_CHAR_ENTRY * k, FONT_CHAR_ENTRY);
    if (!b) return std::nullopt;
    const uint8_t* p = b->data();
    // Two bytes of width, then four of offset, low byte first. The top byte is widened before the
    // shift so that it cannot run into a sign bit.
    return Entry{uint16_t(p[0] | p[1] << 8), uint32_t(p[2] | p[3] << 8 | p[4] << 16 | uint32_t(p[5]) << 24)};
}

uint16_t get_char_widths(x86::Memory& m, x86::FarPtr buffer, uint16_t first, uint16_t last, x86::FarPtr font,
                         x86::FarPtr text_xform) {
    if (last < first) return 0;
    RasterFont f(m, font.seg);
    const int16_t bold = simulate_bold(m, text_xform, f) ? 2 : 0;
    const int16_t pix_width = f.word(DF_PIX_WIDTH);
    const uint8_t first_char = f.byte(DF_FIRST_CHAR), last_char = f.byte(DF_LAST_CHAR);
    const uint8_t default_char = f.byte(DF_DEFAULT_CHAR);
    // The counter is 32 bits wide because a 16-bit one could never pass a last code of 0xFFFF and
    // the loop would not end.
    for (uint32_t code = first; code <= last; ++code) {
        int16_t width = pix_width;
        if (width == 0) {
            // The default character is already an index relative to the first character, so it is
            // used as it stands, while a code in range has the first character subtracted.
            uint32_t k = code < first_char || code > last_char ? default_char : code - first_char;
            auto e = f.entry(k);
            width = e ? int16_t(e->width) : 0;
        }
        m.write16(buffer + uint16_t(2 * (code - first)), uint16_t(width + bold));
    }
    return 1;
}

TextOutput::TextOutput(x86::Memory& m, PacketLink& link, RasterEngine& raster, const PaletteTranslation& translation,
                       const PixelFormat& format, x86::FarPtr staging)
    : m_(m), link_(link), raster_(raster), translation_(translation), f_(format), staging_(staging) {}

uint32_t TextOutput::ext_text_out(const ExtTextOutArguments& a) {
    a_ = a;
    // A refused font ends the call before anything is drawn or written, so GDI can do the whole
    // text itself.
    if (!set_up_font(a)) return TEXT_LEFT_TO_GDI;
    // The sign is flipped in 32 bits, so a count of -32768 measures 32768 characters.
    if (a.count < 0) return extent_query(-int32_t(a.count));
    uint8_t bits_pixel = m_.read8(a.destination + DEVICE_BITS_PIXEL);
    mono_ = bits_pixel == 1;
    colour_memory_ = !mono_ && m_.read16(a.destination + DEVICE_TYPE) == 0;
    screen_ = !mono_ && !colour_memory_;
    set_up_colours();
    if (!screen_) return text_call(a);
    // This follows the memory branch, so text into bitmaps is still drawn while the display is
    // inactive.
    if (link_.display_active == 0) return inactive_result(ScreenEntry::EXTTEXTOUT);
    // The opaque fill and the bands both build their packets in link_.packet, so the mark covers
    // the two together.
    link_.link_busy = 1;
    uint32_t result = text_call(a);
    link_.link_busy = 0;
    return result;
}

// The font must be a whole 3.0 font file from offset 0 of its selector.
bool TextOutput::set_up_font(const ExtTextOutArguments& a) {
    if (a.font.off != FONTINFO_OFFSET) return false;
    font_.emplace(m_, a.font.seg);
    if (uint16_t(font_->word(0)) != win16::FONT_VERSION_30) return false;
    bold_ = simulate_bold(m_, a.text_xform, *font_) ? 1 : 0;
    first_char_ = font_->byte(DF_FIRST_CHAR);
    last_index_ = uint8_t(font_->byte(DF_LAST_CHAR) - first_char_);
    default_char_ = font_->byte(DF_DEFAULT_CHAR);
    break_char_ = font_->byte(DF_BREAK_CHAR);
    max_width_ = font_->word(DF_MAX_WIDTH);
    pix_width_ = font_->word(DF_PIX_WIDTH);
    pix_height_ = font_->word(DF_PIX_HEIGHT);
    auto dm = m_.read<win16::DRAWMODE>(a.draw_mode);
    // Simulated bold smears each glyph one pixel to the right, and the extra pixel of advance
    // makes room for it.
    char_extra_ = dm.CharacterExtra + bold_;
    t_break_extra_ = dm.TBreakExtra;
    justify_ = dm.TBreakExtra != 0;
    if (justify_) {
        break_extra_ = dm.BreakExtra;
        break_rem_ = dm.BreakRem;
        break_count_ = dm.BreakCount;
        // The starting error is kept apart because each pass over the string uses up break_err_
        // and has to begin from the same value.
        initial_break_err_ = break_err_ = dm.BreakErr;
    }
    fixed_pitch_ = pix_width_ != 0;
    opaque_mode_ = dm.bkMode == win16::OPAQUE;
    caller_widths_ = a.char_widths.seg != 0;
    return true;
}

uint32_t TextOutput::extent_query(int32_t count) {
    uint16_t extent = text_extent(count);
    if (justify_) write_break_error();
    // Height goes in the high word and width in the low one: 16 high and 100 wide gives
    // 0x00100064.
    return uint32_t(uint16_t(pix_height_)) << 16 | extent;
}

void TextOutput::write_break_error() {
    m_.write16(a_.draw_mode + uint16_t(offsetof(win16::DRAWMODE, BreakErr)), uint16_t(break_err_));
}

// Mono destinations take all zeros or all ones, colour ones the pixel over a whole dword.
void TextOutput::set_up_colours() {
    auto dm = m_.read<win16::DRAWMODE>(a_.draw_mode);
    auto expand = mono_ ? f_.routines.physical_to_mono : f_.routines.replicate;
    text_colour_ = expand(dm.TextColor);
    background_colour_ = expand(dm.bkColor);
}

uint32_t TextOutput::text_call(const ExtTextOutArguments& a) {
    if (!set_up_clip(a)) return 0;
    // Tested after the clip because set_up_clip has by then filled any opaque rectangle; a call
    // without characters still works as a fill.
    if (a.count == 0) return 0;
    // The box bounds the text from above, and its edges stop at 32767: x = 32000 with a bound of
    // 1000 gives 32767, not a wrapped negative edge.
    TextRect box{a.x, a.y, saturate(std::min<int32_t>(int32_t(a.x) + text_max_width(), MAX_COORDINATE)),
                 saturate(std::min<int32_t>(int32_t(a.y) + pix_height_, MAX_COORDINATE))};
    if (!intersect_rect(clip_, {box.left, box.top, box.right, box.bottom})) return 0;
    set_up_bands();
    select_text_operation();
    draw_bands();
    if (justify_) write_break_error();
    return 0;
}

// The text clip from the destination, the clip rectangle and (with ETO_CLIPPED) the opaque rectangle; the
// opaque rectangle is filled here. A missing rectangle counts as no rectangle.
bool TextOutput::set_up_clip(const ExtTextOutArguments& a) {
    // Needed before the opaque fill below, which takes its scan addresses from bitmap_.
    if (mono_ || colour_memory_) bitmap_ = bitmap_info(m_, a.destination);
    clip_ = {0, 0, int16_t(m_.read16(a.destination + DEVICE_WIDTH)), int16_t(m_.read16(a.destination + DEVICE_HEIGHT))};
    if (a.clip_rect.seg != 0 && !intersect_rect(clip_, m_.read<win16::RECT>(a.clip_rect))) return false;
    if (clip_.empty()) return false;
    const bool has_opaque_rect = a.opaque_rect.seg != 0;
    if (!(a.options & win16::ETO_CLIPPED)) {
        if ((a.options & win16::ETO_OPAQUE) && has_opaque_rect) {
            // Without ETO_CLIPPED the rectangle is cut in a copy, so it limits the fill but not
            // the text, which is drawn even when the rectangle lies outside the clip.
            opaque_ = clip_;
            if (intersect_rect(opaque_, m_.read<win16::RECT>(a.opaque_rect))) text_opaque_rect(opaque_);
        }
        return true;
    }
    if (has_opaque_rect && !intersect_rect(clip_, m_.read<win16::RECT>(a.opaque_rect))) return false;
    if ((a.options & win16::ETO_OPAQUE) && has_opaque_rect) {
        opaque_ = clip_;
        text_opaque_rect(opaque_);
    }
    return true;
}

// With justification each call moves break_err_ on, so characters have to be looked up once each,
// in string order, after the error is reset.
TextOutput::Glyph TextOutput::glyph_lookup(int32_t i) {
    uint8_t code = m_.read8(a_.string + uint16_t(i));
    // The 8-bit subtraction wraps, so one test catches codes on both sides: with characters 32 to
    // 126, code 10 becomes 234, above the last index 94, and takes the default.
    uint8_t k = uint8_t(code - first_char_);
    if (k > last_index_) k = default_char_;
    Glyph g;
    if (auto e = font_->entry(k)) {
        g.width = e->width;
        g.bits = e->offset;
    }
    if (fixed_pitch_) g.width = uint16_t(pix_width_);
    // A caller's width replaces the whole advance: neither the character extra nor the break extra
    // is added, and the break error stays as it was.
    if (caller_widths_) {
        g.advance = int16_t(m_.read16(a_.char_widths + uint16_t(2 * i)));
        return g;
    }
    g.advance = int32_t(g.width) + char_extra_;
    // Spreads break_rem_ spare pixels over break_count_ breaks. With remainder 1, count 3 and
    // error 2, the first break leaves 1, the second reaches 0, gains the pixel and resets to 3,
    // and the third leaves 2.
    if (justify_ && k == break_char_) {
        g.advance += break_extra_;
        break_err_ = int16_t(break_err_ - break_rem_);
        if (break_err_ <= 0) {
            g.advance += 1;
            break_err_ = int16_t(break_err_ + break_count_);
        }
    }
    return g;
}

// The width bound of the text box. With caller widths it also covers the widths given, so that widely
// spaced text is not cut short.
int16_t TextOutput::text_max_width() const {
    int16_t width = saturate(saturate((int32_t(max_width_) + char_extra_) * a_.count) + int32_t(t_break_extra_));
    if (!caller_widths_) return width;
    // Negative widths count as 0 so that they cannot shrink the bound. One max_width_ is added
    // because the last glyph may be wider than its advance.
    int32_t given = 0;
    for (int32_t i = 0; i < a_.count; ++i)
        given += std::max<int16_t>(0, int16_t(m_.read16(a_.char_widths + uint16_t(2 * i))));
    return std::max(width, saturate(given + max_width_));
}

uint16_t TextOutput::text_extent(int32_t count) {
    // The largest sum is returned rather than the last, since a negative advance can move the pen
    // back from the farthest point reached.
    if (justify_) {
        break_err_ = initial_break_err_;
        int32_t sum = 0, largest = 0;
        for (int32_t i = 0; i < count; ++i) {
            sum += glyph_lookup(i).advance;
            largest = std::max(largest, sum);
        }
        return uint16_t(largest);
    }
    if (caller_widths_) {
        uint16_t sum = 0;
        for (int32_t i = 0; i < count; ++i) sum = uint16_t(sum + m_.read16(a_.char_widths + uint16_t(2 * i)));
        return sum;
    }
    if (fixed_pitch_) return uint16_t((int32_t(pix_width_) + char_extra_) * count);
    uint16_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum = uint16_t(sum + glyph_lookup(i).width);
    // char_extra_ already holds the bold pixel per character, and bold adds one more at the end:
    // ten characters 50 wide in all, with no other extra, give 50 + 10 + 1 = 61.
    if (char_extra_ != 0) sum = uint16_t(sum + char_extra_ * count + bold_);
    return sum;
}

// Expects a rectangle that is not empty, since the memory path uses right - 1 as its last pixel.
// It leaves its own masks and loop in the shared raster engine.
void TextOutput::text_opaque_rect(const TextRect& r) {
    if (screen_) {
        BltHeader h;
        h.opcode = OP_PATTERN_COPY;
        h.flags = BltHeader::SOLID;
        h.dx = uint16_t(r.left);
        h.dy = uint16_t(r.top);
        h.width = uint16_t(r.right - r.left);
        h.height = uint16_t(r.bottom - r.top);
        h.encode(link_.packet.header);
        put32(link_.packet.header, BltHeader::SIZE, translation_.translate_colour(background_colour_));
        link_.packet.out_header = OPAQUE_HEADER_BYTES;
        link_.host_call_text_opaque();
        return;
    }
    raster_.destination = raster_.scan_address(bitmap_, uint16_t(r.top));
    if (mono_)
        raster_.mono_span_masks(uint16_t(r.left), uint16_t(r.right - 1), raster_.destination);
    else
        raster_.colour_span_masks(uint16_t(r.left), uint16_t(r.right - 1), raster_.destination);
    // Just m1 is set, to the background colour, and the constant loop needs no source row, which
    // is why combine_row gets a null pointer.
    raster_.masks = {};
    raster_.masks.m1 = background_colour_;
    raster_.loop = &RasterEngine::loop_constant;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        raster_.combine_row(nullptr);
        raster_.destination.step();
    }
}

// Transparent: the text colour under 1-bits, the destination kept under 0-bits. Opaque: the source term
// carries text XOR background over a constant background, so 0-bits give the background.
void TextOutput::select_text_operation() {
    operation_ = opaque_mode_ ? TEXT_OP_OPAQUE : TEXT_OP_TRANSPARENT;
    if (screen_) return;
    // XOR with the background cancels out: text 0x0F over background 0x03 gives source 0x0C, and
    // 0x0C ^ 0x03 is 0x0F again under 1-bits.
    uint32_t source = opaque_mode_ ? text_colour_ ^ background_colour_ : text_colour_;
    if (mono_)
        raster_.select_text_combine_mono(operation_, background_colour_, source);
    else
        raster_.select_text_combine_colour(operation_, background_colour_, source);
}

void TextOutput::set_up_bands() {
    align_mask_ = mono_ ? 0xFFE0 : uint16_t(~f_.pixel_in_dword_mask());
    // Each row starts one byte left of the aligned clip. That byte is not output; it holds the
    // pixel that bold carries into the first visible byte. A mono clip from 70 to 200 aligns to 64
    // and starts at 56.
    band_left_ = int32_t(uint16_t(clip_.left) & align_mask_) - 8;
    // The last byte is spare room for the right half of a shifted glyph byte. For 56 to 200 this
    // is (199 - 56) / 8 = 17, plus 2 = 19 bytes, giving 269 rows a band. Even a clip 32767 wide
    // takes 4098 bytes, so at least one row fits.
    row_bytes_ = uint16_t(((clip_.right - 1 - band_left_) >> 3) + 2);
    rows_per_band_ = uint16_t(GLYPH_BAND_BYTES / row_bytes_);
}

void TextOutput::draw_bands() {
    bool first = true;
    for (band_top_ = clip_.top; band_top_ < clip_.bottom;) {
        uint16_t rows = uint16_t(std::min<int32_t>(clip_.bottom - band_top_, rows_per_band_));
        // Not negative, because the clip was cut to the text box, whose top is a_.y.
        glyph_row_offset_ = band_top_ - a_.y;
        std::span<uint8_t> b = band();
        // Glyphs are ORed in, so old bits must go first. Rounding up to a dword stays inside the
        // band, whose size is itself a multiple of 4.
        std::fill_n(b.begin(), (uint32_t(rows) * row_bytes_ + 3) & ~3u, 0);
        int32_t largest = text_render_glyphs(rows);
        // The layout is the same in each band, so the first one settles the text's true right
        // edge. The row stride stays, but the span masks and used_bytes_ depend on the new edge
        // and are set after it.
        if (first) {
            first = false;
            if (largest <= clip_.left) return;
            clip_.right = int16_t(std::min<int32_t>(clip_.right, largest));
            // Done once: text_band_output steps the destination a row at a time, so the next band
            // carries on where this one stopped.
            if (!screen_) text_band_dest();
            used_bytes_ = uint16_t(((clip_.right - 1 - band_left_) >> 3) + 1);
        }
        if (bold_) text_embolden(rows);
        text_band_output(rows);
        band_top_ += rows;
    }
}

// Every band lays out the same characters from the same start, the break error included.
int32_t TextOutput::text_render_glyphs(uint16_t rows) {
    break_err_ = initial_break_err_;
    int32_t pen = a_.x, largest = a_.x;
    for (int32_t i = 0; i < a_.count; ++i) {
        Glyph g = glyph_lookup(i);
        int32_t start = pen;
        pen += g.advance;
        if (start >= clip_.right) break;
        // The skip comes after the pen has moved, so later characters keep their places. A glyph
        // ending exactly at the clip's left edge is kept, because its bold copy falls on the first
        // visible pixel.
        if (start + g.width < clip_.left) continue;
        largest = std::max(largest, pen);
        render_glyph(g, start, rows);
    }
    return largest;
}

// ORs the band's rows of one glyph into the band, column by column as shifted byte pairs. Columns left of
// the band are skipped whole; a glyph whose bits do not lie inside the font is not drawn.
void TextOutput::render_glyph(const Glyph& g, int32_t start, uint16_t rows) {
    int32_t columns = (int32_t(g.width) + 7) >> 3;
    // Glyph bits are stored in columns 8 pixels wide and pix_height_ bytes long, so a width of 10
    // takes 2. Checking the whole glyph here is what lets the loop below dereference bytes()
    // without a test.
    if (!g.bits || columns == 0 || !font_->bytes(*g.bits, uint32_t(columns) * uint32_t(pix_height_))) return;
    uint32_t bits = *g.bits;
    int32_t offset = start - band_left_;
    if (offset < 0) {
        // A column that starts left of the band reaches at most pixel 6 of byte 0, and bold needs
        // only pixel 7 of that byte, so nothing visible is lost. Offset -5 skips one column and
        // becomes 3.
        int32_t skipped = (-offset + 7) / 8;
        bits += uint32_t(std::min(skipped, columns)) * uint32_t(pix_height_);
        columns -= skipped;
        offset += 8 * skipped;
    }
    const unsigned shift = unsigned(offset & 7);
    const int32_t b = offset >> 3;
    // Leaves room for p[1], so the spill of the last column stays in its own row.
    columns = std::min<int32_t>(columns, row_bytes_ - b - 1);
    if (columns <= 0) return;
    bits += uint32_t(glyph_row_offset_);
    std::span<uint8_t> out = band();
    for (int32_t c = 0; c < columns; ++c, bits += uint32_t(pix_height_)) {
        std::span<const uint8_t> column = *font_->bytes(bits, rows);
        uint8_t* p = out.data() + b + c;
        for (uint16_t r = 0; r < rows; ++r, p += row_bytes_) {
            // With shift 3, a byte of 0xFF puts 0x1F in the first byte and 0xE0 in the second.
            // With shift 0 the second part is moved out entirely by the mask.
            p[0] = uint8_t(p[0] | column[r] >> shift);
            p[1] = uint8_t(p[1] | ((column[r] << (8 - shift)) & 0xFF));
        }
    }
}

void TextOutput::text_band_dest() {
    raster_.destination = raster_.scan_address(bitmap_, uint16_t(clip_.top));
    if (mono_)
        raster_.mono_span_masks(uint16_t(clip_.left), uint16_t(clip_.right - 1), raster_.destination);
    else
        raster_.colour_span_masks(uint16_t(clip_.left), uint16_t(clip_.right - 1), raster_.destination);
}

// Each pixel also takes the pixel to its left, from the bytes as they were; byte 0 is left alone.
void TextOutput::text_embolden(uint16_t rows) {
    std::span<uint8_t> out = band();
    for (uint16_t r = 0; r < rows; ++r) {
        uint8_t* row = out.data() + size_t(r) * row_bytes_;
        // Runs from right to left so that row[j - 1] has not been changed yet; the other way, one
        // pixel would spread further than its neighbour.
        for (int32_t j = used_bytes_ - 1; j >= 1; --j)
            row[j] = uint8_t(row[j] | row[j] >> 1 | (row[j - 1] & 1) << 7);
    }
}

void TextOutput::text_band_output(uint16_t rows) {
    if (screen_) {
        std::span<uint8_t> h = link_.packet.header;
        std::fill_n(h.begin(), TEXT_HEADER_BYTES, 0);
        put16(h, 0x00, operation_);
        // The left edge sent is the exact one, while the data starts at the aligned pixel: for a
        // mask of 0xFFE0 and left 70, the first bit sent is pixel 64.
        put16(h, 0x04, uint16_t(clip_.left));
        put16(h, 0x06, uint16_t(band_top_));
        put16(h, 0x08, uint16_t(clip_.right - clip_.left));
        put16(h, 0x0A, rows);
        put16(h, 0x0C, row_bytes_);
        put32(h, 0x10, translation_.translate_colour(text_colour_));
        put32(h, 0x14, translation_.translate_colour(background_colour_));
        link_.packet.out_header = TEXT_HEADER_BYTES;
        // Counts from byte 1 of the first row to the last used byte of the last: 3 rows of 19
        // bytes with 18 used give 2 * 19 + 18 - 1 = 55.
        link_.packet.out_data = uint16_t((rows - 1) * row_bytes_ + used_bytes_ - 1);
        link_.packet.data = staging_ + 1;
        link_.host_call_send_data(HOSTCMD_TEXT);
        return;
    }
    const uint8_t* b = band().data();
    for (uint16_t r = 0; r < rows; ++r) {
        raster_.combine_row(b + size_t(r) * row_bytes_ + 1);
        raster_.destination.step();
    }
}

uint16_t CardDriver::GETCHARWIDTH(x86::FarPtr, x86::FarPtr lpBuffer, uint16_t wFirstChar, uint16_t wLastChar,
                                  x86::FarPtr lpFont, x86::FarPtr, x86::FarPtr lpFontTrans) {
    return get_char_widths(kernel_.memory(), lpBuffer, wFirstChar, wLastChar, lpFont, lpFontTrans);
}

uint32_t CardDriver::EXTTEXTOUT(x86::FarPtr lpDestDev, int16_t x, int16_t y, x86::FarPtr lpClipRect,
                                x86::FarPtr lpString, int16_t count, x86::FarPtr lpFont, x86::FarPtr lpDrawMode,
                                x86::FarPtr lpTextXForm, x86::FarPtr lpCharWidths, x86::FarPtr lpOpaqueRect,
                                uint16_t options) {
    // A new object for each call, so no font, clip or break error carries over from the last one.
    TextOutput text(kernel_.memory(), link_, raster_, translation_, format(), staging_buffer());
    return text.ext_text_out({lpDestDev, x, y, lpClipRect, lpString, count, lpFont, lpDrawMode, lpTextXForm,
                              lpCharWidths, lpOpaqueRect, options});
}

uint32_t CardDriver::STRBLT(x86::FarPtr lpDestDev, int16_t x, int16_t y, x86::FarPtr lpClipRect, x86::FarPtr lpString,
                            int16_t count, x86::FarPtr lpFont, x86::FarPtr lpDrawMode, x86::FarPtr lpTextXForm) {
    // Null width and opaque pointers with no options mean the font's own advances and no rectangle
    // fill.
    return EXTTEXTOUT(lpDestDev, x, y, lpClipRect, lpString, count, lpFont, lpDrawMode, lpTextXForm, {}, {}, 0);
}

} // namespace card
