/*
 * Carries out the driver's host commands over a port, turning each HostPacket into a stream of
 * marker bytes, parameter words and data blocks. call() picks the translation by command; answers,
 * where there are some, are put back into the packet header, and rows read back go to the packet's
 * data address. Blits with rows span several calls: the opening command records the blit, and the
 * row commands that follow depend on that state. The depth learnt by probe() sets the sizes of
 * patterns and rows, so the probe has to come before drawing.
 */
#include "display/card/port_link.h"

#include "display/card/host_commands.h"
#include "display/card/packet_link.h"

#include <algorithm>

namespace card {

namespace {
using portlink::PORTLINK_DATA;
using portlink::PORTLINK_PARAMS;
using portlink::PORTLINK_PATTERN;
using portlink::PORTLINK_READ_RESULT;
using portlink::PORTLINK_SOLID_COLOUR;

// Turns of the counting loop before the enter-mode status is read.
constexpr uint32_t ENTER_MODE_DELAY = 65536;
// Flag bits of blt, scan-line and border headers.
constexpr uint16_t BRUSH_SOLID = 0x0001, BRUSH_PATTERN = 0x0002, BLT_DIB = 0x0004;
constexpr uint16_t POLYLINE_TRANSPARENT = 0x0008, LINE_NOT_OPAQUE = 0x0200;

uint16_t lo(uint32_t v) { return uint16_t(v); }
uint16_t hi(uint32_t v) { return uint16_t(v >> 16); }
} // namespace

CardPortLink::CardPortLink(x86::Machine& m, bool flags_word) : m_(m), link_(m.ports()), flags_word_(flags_word) {}

// Returns false for a command with no translation or a failed probe. True means only that the
// exchange took place: enter_mode and save_screen report refusal in header word 0.
bool CardPortLink::call(uint8_t command, HostPacket& p) {
    const auto& h = p.header;
    // An open blit lasts only while its own row commands follow. Any other command closes it, and
    // later source rows are then dropped by send_rows.
    if (command != HOSTCMD_ROWS_COLOUR && command != HOSTCMD_ROWS_MONO) source_.reset();
    if (command != HOSTCMD_READ_ROWS_COLOUR && command != HOSTCMD_READ_ROWS_MONO) readback_.reset();
    switch (command) {
    case HOSTCMD_INFO: return probe(p);
    case HOSTCMD_START: return enter_mode(p);
    case HOSTCMD_STOP: link_.write_byte(PORTLINK_LEAVE_MODE); return true;
    case HOSTCMD_BLT: blt(PORTLINK_BLT, p); return true;
    case HOSTCMD_BLT_SOURCE:
        // A DIB source sends no brush and only five parameters, whereas the other form goes
        // through blt() with eleven.
        if (get16(h, 2) & BLT_DIB) {
            write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10)});
            link_.write_byte(PORTLINK_DIB_TO_SCREEN);
        } else {
            blt(PORTLINK_BLT_SOURCE, p);
        }
        // send_rows needs the destination x and width to work out how many words a row takes, and
        // the row packets do not carry them.
        source_ = OpenBlt{get16(h, 4), get16(h, 8), (get16(h, 2) & BLT_DIB) != 0};
        return true;
    case HOSTCMD_BLT_READBACK:
        write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10), get16(h, 12), get16(h, 14),
                      get16(h, 16), get16(h, 18), get16(h, 20), get16(h, 22)});
        link_.write_byte(PORTLINK_BLT_READBACK);
        readback_ = OpenBlt{get16(h, 4), get16(h, 8), false};
        // The new blit has no row on request yet, so the first read_row must send the fetch
        // itself.
        fetch_sent_ = false;
        return true;
    case HOSTCMD_ROWS_COLOUR:
    case HOSTCMD_ROWS_MONO: send_rows(p, command == HOSTCMD_ROWS_MONO); return true;
    case HOSTCMD_READ_ROWS_COLOUR:
    case HOSTCMD_READ_ROWS_MONO: read_row(p, command == HOSTCMD_READ_ROWS_MONO); return true;
    case HOSTCMD_TEXT: glyphs(p); return true;
    case HOSTCMD_SCANLINES: scanlines(p); return true;
    case HOSTCMD_POLYLINE: polylines(p); return true;
    case HOSTCMD_FAST_BORDER:
        // The parameters match those of blt(), but the brush lies behind a header of another size.
        send_brush(p, get16(h, 2), FastBorderHeader::SIZE);
        write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10), get16(h, 12), get16(h, 14),
                      get16(h, 16), get16(h, 18), get16(h, 20), get16(h, 22)});
        link_.write_byte(PORTLINK_FAST_BORDER);
        return true;
    case HOSTCMD_SAVE_SCREEN: return save_screen(p);
    case HOSTCMD_PIXEL_SET:
        // Header word 2 is left out, being 0 from CardDriver::PIXEL; words 8 and 10 are the two
        // halves of the replicated colour.
        write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10)});
        link_.write_byte(PORTLINK_PIXEL_SET);
        return true;
    case HOSTCMD_PIXEL_GET: {
        write_params({get16(h, 0), get16(h, 2)});
        link_.write_byte(PORTLINK_PIXEL_GET);
        link_.write_byte(PORTLINK_READ_RESULT);
        uint16_t w[2];
        link_.read_words(w);
        // The low word comes first, so that PIXEL can take the pixel as one 32-bit value from
        // offset 0.
        put16(p.header, 0, w[0]);
        put16(p.header, 2, w[1]);
        return true;
    }
    case HOSTCMD_SCANLR: {
        write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10)});
        link_.write_byte(PORTLINK_SCANLR);
        link_.write_byte(PORTLINK_READ_RESULT);
        uint16_t w[1];
        link_.read_words(w);
        put16(p.header, 0, w[0]);
        // The caller asked for a four-byte reply but the port gives one word, so the upper half is
        // cleared.
        put16(p.header, 2, 0);
        return true;
    }
    case HOSTCMD_DIB_BEGIN:
        write_params({get16(h, 0), get16(h, 2), get16(h, 4), get16(h, 6)});
        link_.write_byte(PORTLINK_DIB_BEGIN);
        return true;
    case HOSTCMD_DIB_ROWS: dib_row(p); return true;
    case HOSTCMD_DIB_END: link_.write_byte(PORTLINK_DIB_END); return true;
    case HOSTCMD_UPDATE_COLORS:
        write_params({get16(h, 0), get16(h, 2), get16(h, 4), get16(h, 6)});
        write_block(PORTLINK_DATA, std::span(h).subspan(8, 256));
        link_.write_byte(PORTLINK_UPDATE_COLORS);
        return true;
    case HOSTCMD_CURSOR_SHAPE: cursor_shape(p); return true;
    case HOSTCMD_CURSOR_MOVE:
        write_params({get16(h, 0), get16(h, 2)});
        link_.write_byte(PORTLINK_CURSOR_MOVE);
        return true;
    case HOSTCMD_SET_PALETTE:
        write_params({get16(h, 0), get16(h, 2)});
        write_block(PORTLINK_DATA, packet_data(p));
        link_.write_byte(PORTLINK_SET_PALETTE);
        return true;
    default:
        // The mode request and the load exchange have no port-link form.
        return false;
    }
}

// The colour behind the blit header is sent as two words, low half first. The fixed zeros fill
// parameter places for which this operation has no value from the packet.
void CardPortLink::text_opaque(const HostPacket& p) {
    const auto& h = p.header;
    uint32_t background = get32(h, BltHeader::SIZE);
    write_params({0, get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10), 0, 0, lo(background), hi(background)});
    link_.write_byte(PORTLINK_TEXT_OPAQUE);
}

// The probe's status comes at once; the host information follows a read-result marker, in the packet link's
// reply layout (with the signature, and no mailbox window).
bool CardPortLink::probe(HostPacket& p) {
    link_.write_byte(PORTLINK_PROBE);
    if (link_.read_status() != 0) return false;
    link_.write_byte(PORTLINK_READ_RESULT);
    // Without the flags word only four words are read; w[4] keeps its initial 0, and that is what
    // header word 6 receives.
    uint16_t w[5] = {};
    link_.read_words(std::span(w, flags_word_ ? 5 : 4));
    std::fill(p.header.begin(), p.header.begin() + HostInfo::SIZE, uint8_t(0));
    std::copy(HostInfo::SIGNATURE.begin(), HostInfo::SIGNATURE.end(), p.header.begin());
    put16(p.header, 4, w[0]);
    put16(p.header, 6, w[4]);
    put16(p.header, 8, w[1]);
    put16(p.header, 10, w[2]);
    put16(p.header, 12, w[3]);
    // An unlisted depth leaves bpp_ as it was, since row lengths and pattern sizes are computed
    // from it.
    if (w[3] == 4 || w[3] == 8 || w[3] == 16 || w[3] == 32) bpp_ = uint8_t(w[3]);
    return true;
}

bool CardPortLink::enter_mode(HostPacket& p) {
    link_.write_byte(PORTLINK_ENTER_MODE);
    // The host starts the mode meanwhile; there is no handshake to wait on.
    [[maybe_unused]] volatile uint32_t turns = 0;
    // The volatile store keeps the compiler from removing the loop, which is the only wait before
    // the status is read.
    for (uint32_t i = 0; i < ENTER_MODE_DELAY; ++i) turns = i;
    // Status 0 means success on the port, but the caller expects HOST_ACCEPTED in the header, so
    // the sense is turned round here.
    put16(p.header, 0, link_.read_status() == 0 ? HOST_ACCEPTED : 0);
    return true;
}

// The brush block goes ahead of the parameters and the operation byte comes last. The flags in
// header word 2 are not sent; they only select the brush block.
void CardPortLink::blt(uint8_t operation, const HostPacket& p) {
    const auto& h = p.header;
    send_brush(p, get16(h, 2), BltHeader::SIZE);
    write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10), get16(h, 12), get16(h, 14),
                  get16(h, 16), get16(h, 18), get16(h, 20), get16(h, 22)});
    link_.write_byte(operation);
}

// Each row of the packet goes as plain words closed by its row byte: colour rows whole dwords of the
// destination's grid, mono rows from the dword-aligned x in 16-bit units, DIB rows in words up to the
// right edge.
void CardPortLink::send_rows(const HostPacket& p, bool mono) {
    if (!source_) return;
    const uint32_t rows = get16(p.header, 0), slot = get16(p.header, 2);
    const uint32_t ppd = pixels_per_dword(), dx = source_->dx, last = dx + source_->width - 1;
    if (source_->width == 0) return;
    uint32_t words;
    // Example at 8 bits per pixel with dx = 5 and width 6, so last = 10: a DIB row takes (1 + 6) *
    // 8 = 56 bits, 4 words; a mono row covers x = 4 to 10, 7 bits in 1 word; a colour row touches
    // dwords 1 and 2, so 4 words.
    if (source_->dib)
        words = (((dx & (ppd - 1)) + source_->width) * bpp_ + 15) / 16;
    else if (mono)
        words = (last - (dx & ~(ppd - 1)) + 16) / 16;
    else
        words = (last / ppd - dx / ppd + 1) * 2;
    std::vector<uint8_t> data = packet_data(p);
    for (uint32_t r = 0; r < rows; ++r) {
        // The row starts as zeros and is sent at full length even where the packet data runs
        // short, so the word count before each row byte stays constant.
        std::vector<uint8_t> row(2 * words, 0);
        size_t at = size_t(r) * slot;
        if (at < data.size())
            std::copy_n(data.begin() + long(at), std::min<size_t>(row.size(), data.size() - at), row.begin());
        write_bytes(row);
        link_.write_byte(mono ? PORTLINK_ROW_MONO : PORTLINK_ROW_COLOUR);
    }
}

// The first row is asked for here, each row read asks for the next one: after the last row one request is
// left whose row is never read.
void CardPortLink::read_row(HostPacket& p, bool mono) {
    const uint8_t fetch = mono ? PORTLINK_FETCH_MONO : PORTLINK_FETCH_COLOUR;
    if (!fetch_sent_) link_.write_byte(fetch);
    fetch_sent_ = true;
    // An odd byte count is rounded up to whole words: 5 bytes read 3 words, and the high byte of
    // the last is dropped.
    std::vector<uint16_t> words((p.in_data + 1u) / 2);
    link_.read_words(words);
    std::vector<uint8_t> bytes(p.in_data);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(words[i / 2] >> (8 * (i % 2)));
    m_.memory().write_bytes(p.data, bytes);
    link_.write_byte(fetch);
}

void CardPortLink::glyphs(const HostPacket& p) {
    const auto& h = p.header;
    // Header word 14 is replaced by 0 in the seventh parameter.
    write_params({get16(h, 0), get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10), get16(h, 12), 0, get16(h, 16),
                  get16(h, 18), get16(h, 20), get16(h, 22)});
    write_block(PORTLINK_DATA, packet_data(p));
    link_.write_byte(PORTLINK_TEXT_GLYPHS);
}

// The host keeps the colour or pattern block, so only the first batch of a call sends it.
void CardPortLink::scanlines(const HostPacket& p) {
    const auto& h = p.header;
    if (!p.later_batch) send_brush(p, get16(h, 2), 8);
    // Header word 0 is split: its first byte opens the parameter list and its second closes it.
    write_params({h[0], get16(h, 4), get16(h, 6), h[1]});
    write_block(PORTLINK_DATA, packet_data(p));
    link_.write_byte(PORTLINK_SCANLINES);
}

void CardPortLink::polylines(const HostPacket& p) {
    const auto& h = p.header;
    write_block(PORTLINK_DATA, packet_data(p));
    // Transparency travels as a bit of the operation code, so code 000Dh with the flag set goes
    // out as 020Dh. The data block precedes the parameters here, unlike in scanlines and glyphs.
    uint16_t code = uint16_t(get16(h, 0) | ((get16(h, 2) & POLYLINE_TRANSPARENT) ? LINE_NOT_OPAQUE : 0));
    write_params({code, get16(h, 4), get16(h, 6), get16(h, 8), get16(h, 10), get16(h, 12), get16(h, 14)});
    link_.write_byte(PORTLINK_POLYLINES);
}

bool CardPortLink::save_screen(HostPacket& p) {
    const auto& h = p.header;
    uint16_t left = get16(h, 4), top = get16(h, 6);
    // The packet holds an origin and an extent, while the port takes corners: left 10 with extent
    // 100 is sent as 110.
    write_params({get16(h, 0), left, top, uint16_t(left + get16(h, 8)), uint16_t(top + get16(h, 10))});
    link_.write_byte(PORTLINK_SAVE_SCREEN);
    link_.write_byte(PORTLINK_READ_RESULT);
    uint16_t w[1];
    link_.read_words(w);
    // Only the low byte of the answer decides; a value such as 0100h counts as refused.
    put16(p.header, 0, (w[0] & 0xFF) != 0 ? HOST_ACCEPTED : 0);
    put16(p.header, 2, 0);
    return true;
}

void CardPortLink::cursor_shape(const HostPacket& p) {
    link_.write_byte(PORTLINK_CURSOR_HIDE);
    // The row count is capped before it sizes the span, at eight bytes a row, so a larger count in
    // the packet cannot stretch the block.
    uint16_t rows = std::min(get16(p.header, 2), CursorShapeHeader::MAX_ROWS);
    write_block(PORTLINK_DATA, std::span(p.header).subspan(4, 8u * rows));
    write_params({CursorShapeHeader::WIDTH, rows});
    link_.write_byte(PORTLINK_CURSOR_SHAPE);
}

void CardPortLink::dib_row(const HostPacket& p) {
    const auto& h = p.header;
    // Header word 4 goes first, ahead of words 0 and 2.
    write_params({get16(h, 4), get16(h, 0), get16(h, 2)});
    write_block(PORTLINK_DATA, packet_data(p));
    link_.write_byte(PORTLINK_DIB_ROW);
}

// Solid wins if both flags are set, and with neither nothing is sent. A pattern is 8 rows of 8
// pixels, hence 8 * bpp_ bytes: 64 at 8 bits per pixel.
void CardPortLink::send_brush(const HostPacket& p, uint16_t flags, size_t at) {
    if (flags & BRUSH_SOLID)
        write_block(PORTLINK_SOLID_COLOUR, std::span(p.header).subspan(at, 4));
    else if (flags & BRUSH_PATTERN)
        write_block(PORTLINK_PATTERN, std::span(p.header).subspan(at, 8u * bpp_));
}

void CardPortLink::write_block(uint8_t marker, std::span<const uint8_t> bytes) {
    link_.write_byte(marker);
    write_bytes(bytes);
}

void CardPortLink::write_bytes(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> words((bytes.size() + 1) / 2);
    // Bytes are packed low byte first, and an odd last one is padded with zero: 11h 22h 33h become
    // 2211h and 0033h.
    for (size_t i = 0; i < bytes.size(); ++i) words[i / 2] = uint16_t(words[i / 2] | bytes[i] << (8 * (i % 2)));
    link_.write_words(words);
}

std::vector<uint8_t> CardPortLink::packet_data(const HostPacket& p) const {
    // With no data the address is not touched, and write_block then sends its marker followed by
    // an empty block.
    if (p.out_data == 0) return {};
    return m_.memory().read_bytes(p.data, p.out_data);
}

} // namespace card
