/*
 * Runs one block transfer between the screen, which the host draws, and bitmaps in memory, which
 * the raster engine draws. BITBLT builds a BitBlt for the call, lets classify clip it and note
 * what it involves, and then calls transfer, which branches on the destination first and the
 * source second. The order is fixed, because the later steps read the arguments, op code, kind
 * bits and colours that classify stores. Host traffic shares one packet and one staging buffer, so
 * both are filled again for each command that uses them.
 */
#include "display/card/bitblt.h"

#include "display/card/driver.h"
#include "display/card/host_commands.h"
#include "display/card/inactive_results.h"
#include "platform/win16/gdi_records.h"

#include <algorithm>

namespace card {

namespace {

// Byte offsets into a device record; width and height are read as words, the depth as a single
// byte.
constexpr uint16_t DEVICE_WIDTH = 2, DEVICE_HEIGHT = 4, DEVICE_BITS_PIXEL = 9;

// A device record is the screen when its first word is not 0, else a memory bitmap, mono at 1 bpp.
uint8_t device_kind(const x86::Memory& m, x86::FarPtr device, uint8_t screen, uint8_t mono, uint8_t colour) {
    if (m.read16(device) != 0) return screen;
    return m.read8(device + DEVICE_BITS_PIXEL) == 1 ? mono : colour;
}

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Widest strip of colour source pixels whose staged row, with the dwords it starts and ends in, fits a packet.
uint32_t max_colour_strip_pixels(const PixelFormat& f) {
    // The 8 bytes held back are the two end dwords. Rounding down to whole dwords of pixels makes
    // each strip start at the same place within a dword as the first one.
    return (uint32_t(MAX_PACKET_ROWS_BYTES - 8) * 8 / f.bpp) & ~f.pixel_in_dword_mask();
}

} // namespace

// With start -3, extent 10, size 5 and destination 20, the first step gives start 0, extent 7 and
// destination 23, and the second cuts the extent to 5. A start beyond the size leaves an extent of
// 0 or less, so the caller has to test it afterwards.
void clip_blt_axis(int16_t& start, int16_t& extent, uint16_t size, int16_t& destination_start) {
    if (start < 0) {
        destination_start = int16_t(destination_start - start);
        extent = int16_t(extent + start);
        start = 0;
        if (extent <= 0) return;
    }
    if (int32_t(start) + extent > size) extent = int16_t(int32_t(size) - start);
}

BitBlt::BitBlt(x86::Memory& m, PacketLink& link, RasterEngine& raster, const PaletteTranslation& translation,
               const PixelFormat& format, x86::FarPtr staging, BltHostColours& host_colours)
    : m_(m), link_(link), raster_(raster), translation_(translation), f_(format), staging_(staging),
      host_colours_(host_colours) {}

std::optional<uint16_t> BitBlt::classify(const BltArguments& a) {
    a_ = a;
    code_ = rop3_to_op_code(a.rop);
    // Done before any early return, so the host colours outlive even a call that ends here.
    // Without a draw mode text_ and background_ stay 0 for this call, while the host colours keep
    // their earlier values.
    if (a.draw_mode.seg != 0) {
        auto dm = m_.read<win16::DRAWMODE>(a.draw_mode);
        text_ = dm.TextColor;
        background_ = dm.bkColor;
        host_colours_.background = f_.routines.replicate(background_);
        host_colours_.text = f_.routines.replicate(text_);
    }
    if (a.destination.seg == 0) return 0;
    kind_ = device_kind(m_, a.destination, BLT_SCREEN_DESTINATION, BLT_MONO_DESTINATION, BLT_COLOUR_DESTINATION);
    // Without a source in the operation no source bit is set, which is how later steps know not to
    // read one.
    if (uses_source(code_)) {
        if (a.source.seg == 0) return 0;
        kind_ |= device_kind(m_, a.source, BLT_SCREEN_SOURCE, BLT_MONO_SOURCE, BLT_COLOUR_SOURCE);
        clip_blt_axis(a_.sx, a_.width, m_.read16(a.source + DEVICE_WIDTH), a_.dx);
        clip_blt_axis(a_.sy, a_.height, m_.read16(a.source + DEVICE_HEIGHT), a_.dy);
        // A source clipped away entirely counts as success, not as a failed call.
        if (a_.width <= 0 || a_.height <= 0) return 1;
    }
    // A missing brush is taken as hollow.
    if (uses_pattern(code_) && (a.brush.seg == 0 || (m_.read16(a.brush) & BRUSH_HOLLOW))) return 0;
    return std::nullopt;
}

void BitBlt::transfer() {
    if (kind_ & BLT_SCREEN_DESTINATION)
        blt_to_screen();
    else
        blt_to_memory();
}

// Position and width are parameters because a strip has its own; the vertical fields come from the
// clipped arguments. A brush can be appended only after this, since the header is written from its
// start and its length set anew.
void BitBlt::build_blt_header(int16_t dx, int16_t sx, int16_t width) {
    BltHeader h;
    h.opcode = code_;
    h.dx = uint16_t(dx);
    h.dy = uint16_t(a_.dy);
    h.width = uint16_t(width);
    h.height = uint16_t(a_.height);
    h.sx = uint16_t(sx);
    h.sy = uint16_t(a_.sy);
    h.text_colour = translation_.translate_colour(host_colours_.text);
    h.background_colour = translation_.translate_colour(host_colours_.background);
    h.encode(link_.packet.header);
    link_.packet.out_header = BltHeader::SIZE;
}

void BitBlt::blt_to_screen() {
    // This covers a screen source as well as no source at all: the host already has the pixels, so
    // one command is enough.
    if (!memory_source()) {
        build_blt_header(a_.dx, a_.sx, a_.width);
        if (uses_pattern(code_)) raster_.append_brush(link_.packet, translation_, a_.brush, text_, background_);
        link_.host_call_no_reply(HOSTCMD_BLT);
        return;
    }
    // A colour row too long for one packet goes as vertical strips, each a transfer of its own.
    int32_t strip = (kind_ & BLT_MONO_SOURCE) ? a_.width : int32_t(max_colour_strip_pixels(f_));
    // Both positions move by the same amount. With a width of 2500 and strips of 1000, the passes
    // carry 1000, 1000 and 500 pixels; a mono source takes one pass.
    for (int32_t done = 0; done < a_.width; done += strip)
        blt_strip_to_screen(int16_t(a_.dx + done), int16_t(a_.sx + done), int16_t(std::min(strip, a_.width - done)));
}

void BitBlt::blt_strip_to_screen(int16_t dx, int16_t sx, int16_t width) {
    build_blt_header(dx, sx, width);
    if (uses_pattern(code_)) raster_.append_brush(link_.packet, translation_, a_.brush, text_, background_);
    link_.host_call_no_reply(HOSTCMD_BLT_SOURCE);
    setup_memory_source(dx, sx, width);
    // The staged length is valid only once the fetch has been set up for this strip.
    send_source_rows(raster_.fetch.staged_length);
}

// Source rows for the screen are placed on the screen's dword grid: the first pixel at position
// destination x MOD pixels per dword, mono rows one bit a pixel from the most significant bit.
void BitBlt::setup_memory_source(int16_t dx, int16_t sx, int16_t width) {
    BitmapInfo src = bitmap_info(m_, a_.source);
    // The unsigned cast makes the mask work for a negative dx too: with 4 pixels a dword, 13 gives
    // 1 and -3 also gives 1.
    uint16_t d = uint16_t(uint16_t(dx) & f_.pixel_in_dword_mask());
    raster_.setup_source_fetch(src, src.mono(), uint16_t(sx), uint16_t(a_.sy), d, uint16_t(width), text_,
                               background_);
}

// As many whole rows as fit go in one packet, each in a slot of whole dwords; colour rows are translated.
void BitBlt::send_source_rows(uint16_t staged_bytes) {
    const uint16_t slot = uint16_t(round4(staged_bytes));
    const bool mono = kind_ & BLT_MONO_SOURCE;
    std::vector<uint8_t> rows;
    int32_t rows_left = a_.height;
    while (rows_left > 0) {
        rows.clear();
        uint16_t count = 0;
        // The test comes last, so a packet holds at least one row and the outer loop always
        // advances. With slots of 300 bytes and a limit of 1000, a packet closes after 3 rows.
        do {
            std::span<uint8_t> staging = staging_bytes();
            // The staging buffer still holds the previous row or packet, and those bytes would
            // otherwise show up in the padding of the slot.
            std::fill_n(staging.begin(), slot, 0);
            const uint8_t* row = raster_.fetch_row();
            // The row is copied out at once because the next pass clears the staging buffer.
            rows.insert(rows.end(), row, row + slot);
            ++count;
            --rows_left;
        } while (rows_left > 0 && rows.size() + slot <= MAX_PACKET_ROWS_BYTES);
        // The gathered rows go back into the staging buffer because the packet refers to its data
        // by far pointer, which cannot reach the vector.
        std::span<uint8_t> data = staging_bytes().first(rows.size());
        std::ranges::copy(rows, data.begin());
        if (!mono) translation_.translate_pixels(data);
        RowPacketHeader{count, slot}.encode(link_.packet.header);
        link_.packet.out_header = RowPacketHeader::SIZE;
        link_.packet.out_data = uint16_t(rows.size());
        link_.packet.data = staging_;
        link_.host_call_send_data(mono ? HOSTCMD_ROWS_MONO : HOSTCMD_ROWS_COLOUR);
    }
}

void BitBlt::blt_to_memory() {
    if (kind_ & BLT_SCREEN_SOURCE) {
        blt_screen_to_memory();
        return;
    }
    MemoryBlt b;
    b.code = code_;
    b.destination = a_.destination;
    if (memory_source()) b.source = a_.source;
    if (uses_pattern(code_)) b.brush = a_.brush;
    b.dx = a_.dx;
    b.dy = a_.dy;
    b.sx = a_.sx;
    b.sy = a_.sy;
    b.width = a_.width;
    b.height = a_.height;
    // These are the draw mode's own colours, not the replicated and translated ones sent to the
    // host.
    b.text_colour = text_;
    b.background_colour = background_;
    raster_.blt_memory(b);
}

// Screen rows come back one per command, top row first, each combined before the next is fetched.
void BitBlt::blt_screen_to_memory() {
    BitmapInfo dst = bitmap_info(m_, a_.destination);
    // The last column is inclusive: dx 5 with width 8 ends at 12.
    uint16_t dx = uint16_t(a_.dx), dy = uint16_t(a_.dy), last_dx = uint16_t(a_.dx + a_.width - 1);
    if (uses_pattern(code_)) {
        if (dst.mono())
            raster_.setup_mono_pattern(a_.brush, dy, text_, background_);
        else
            raster_.setup_colour_pattern(a_.brush, dy, text_, background_);
    }
    raster_.select_rop_combine(code_);
    // The mask setup below is given this cursor, so it has to point at the first row by then.
    raster_.destination = raster_.scan_address(dst, dy);
    if (dst.mono())
        raster_.mono_span_masks(dx, last_dx, raster_.destination);
    else
        raster_.colour_span_masks(dx, last_dx, raster_.destination);
    setup_screen_source();
    for (int16_t row = 0; row < a_.height; ++row) {
        // Pattern and destination move on once per fetched row; skipping one of the three would
        // shift the rows against each other.
        const uint8_t* staged = raster_.fetch_row();
        raster_.combine_row(staged);
        raster_.pattern.advance_row();
        raster_.destination.step();
    }
}

void BitBlt::setup_screen_source() {
    build_blt_header(a_.dx, a_.sx, a_.width);
    // The host has to know the rectangle before the first row is asked for.
    link_.host_call_no_reply(HOSTCMD_BLT_READBACK);
    raster_.fetch.kind = FetchKind::Caller;
    if (kind_ & BLT_MONO_DESTINATION) {
        row_bytes_ = uint16_t(mono_row_bytes(uint16_t(a_.dx), uint16_t(a_.width)));
        // The callback captures this object, so it may be called only while the blt is alive.
        raster_.fetch.caller_fetch = [this] { return read_screen_row_mono(); };
    } else {
        row_bytes_ = uint16_t(colour_row_bytes(uint16_t(a_.dx), uint16_t(a_.width), f_.pixels_per_dword));
        raster_.fetch.caller_fetch = [this] { return read_screen_row_colour(); };
    }
}

// A row the host does not deliver reads as zeros, never as what the buffer held before.
const uint8_t* BitBlt::read_screen_row_colour() {
    std::span<uint8_t> staging = staging_bytes();
    std::fill_n(staging.begin(), round4(row_bytes_), 0);
    HostPacket& p = link_.packet;
    p.out_header = p.reply_header = p.out_data = 0;
    p.in_data = row_bytes_;
    p.data = staging_;
    link_.host_call(HOSTCMD_READ_ROWS_COLOUR);
    // Only the bytes of the row are converted back, in place; the padding stays 0.
    translation_.untranslate_pixels(staging.first(row_bytes_));
    return staging.data();
}

// A mono row is staged at the byte of its dword that the destination's first pixel has in its own.
const uint8_t* BitBlt::read_screen_row_mono() {
    std::span<uint8_t> staging = staging_bytes();
    // For dx 45 the first pixel lies in byte 5, which is byte 1 of its dword, so the host's data
    // is placed one byte into the buffer. The returned pointer is still the start of the dword.
    uint16_t offset = uint16_t((a_.dx / 8) % 4);
    std::fill_n(staging.begin(), round4(offset + row_bytes_), 0);
    HostPacket& p = link_.packet;
    p.out_header = p.reply_header = p.out_data = 0;
    p.in_data = row_bytes_;
    p.data = staging_ + offset;
    link_.host_call(HOSTCMD_READ_ROWS_MONO);
    return staging.data();
}

uint16_t CardDriver::BITBLT(x86::FarPtr lpDestDev, int16_t dx, int16_t dy, x86::FarPtr lpSrcDev, int16_t sx,
                            int16_t sy, int16_t width, int16_t height, uint32_t rop, x86::FarPtr lpPBrush,
                            x86::FarPtr lpDrawMode) {
    BitBlt blt(kernel_.memory(), link_, raster_, translation_, format(), staging_buffer(), blt_colours_);
    // Classification touches memory only, so it needs neither an active screen nor the link.
    if (auto result = blt.classify({lpDestDev, dx, dy, lpSrcDev, sx, sy, width, height, rop, lpPBrush, lpDrawMode}))
        return *result;
    bool screen = blt.involves_screen();
    if (screen) {
        if (screen_inactive()) return uint16_t(inactive_result(ScreenEntry::BITBLT));
        // Cursor moves can arrive at interrupt time and use the same packet; while this is set
        // they are only recorded. The inactive case returns above, before there is anything to
        // release.
        link_.link_busy = 1;
    }
    blt.transfer();
    if (screen) link_.link_busy = 0;
    return 1;
}

} // namespace card
