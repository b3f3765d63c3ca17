/*
 * Acts as the host's end of a display driver's command channel and draws the results on a Screen.
 * A command byte on the status port makes take_command() build a packet, from the shared window or
 * from words collected at the data port, record it, and pass it to respond(). The status then
 * tells the PC whether the command is done, refused or has a reply to read. Source rows, read-back
 * rows and DIB rows follow an opening command, and any command outside that sequence closes the
 * transfer. Injected faults can stop a command before it runs or hide its reply afterwards.
 */
#include "host/display/arm_support.h"

#include "host/display/cursor_overlay.h"

#include <cstdio>

namespace host {

namespace {

uint16_t word_at(std::span<const uint8_t> b, size_t at) {
    // Reads past the end give 0, so a short header yields zero fields instead of an access out of
    // bounds. A word with only its first byte present also counts as missing.
    return at + 1 < b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}

void put_word(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

} // namespace

std::string ArmSupport::command_name(uint8_t command) {
    switch (command) {
    case INFO: return "INFO";
    case START: return "START";
    case STOP: return "STOP";
    case TEXT: return "TEXT";
    case BLT: return "BLT";
    case BLT_SOURCE: return "BLT_SOURCE";
    case BLT_READBACK: return "BLT_READBACK";
    case READ_ROWS_COLOUR: return "READ_ROWS_COLOUR";
    case READ_ROWS_MONO: return "READ_ROWS_MONO";
    case SAVE_SCREEN: return "SAVE_SCREEN";
    case FAST_BORDER: return "FAST_BORDER";
    case UPDATE_COLORS: return "UPDATE_COLORS";
    case CURSOR_SHAPE: return "CURSOR_SHAPE";
    case CURSOR_MOVE: return "CURSOR_MOVE";
    case SET_PALETTE: return "SET_PALETTE";
    case ROWS_COLOUR: return "ROWS_COLOUR";
    case ROWS_MONO: return "ROWS_MONO";
    case MODE: return "MODE";
    case LOAD_EXCHANGE: return "LOAD_EXCHANGE";
    case SCANLINES: return "SCANLINES";
    case POLYLINE: return "POLYLINE";
    case PIXEL_SET: return "PIXEL_SET";
    case PIXEL_GET: return "PIXEL_GET";
    case SCANLR: return "SCANLR";
    case DIB_ROWS: return "DIB_ROWS";
    case DIB_BEGIN: return "DIB_BEGIN";
    case DIB_END: return "DIB_END";
    default: {
        char buf[8];
        // An unknown command is shown by its value, such as "5Ah"; three characters and the
        // terminator fit the buffer.
        std::snprintf(buf, sizeof buf, "%02Xh", command);
        return buf;
    }
    }
}

ArmSupport::ArmSupport(x86::Machine& m) : m_(m) {
    m_.ports().claim(DIAG_PORT, 2, *this);
    m_.ports().claim(STATUS_PORT, 1, *this);
    m_.ports().claim(DATA_PORT, 2, *this);
}

ArmSupport::~ArmSupport() {
    m_.ports().release(DIAG_PORT, 2);
    m_.ports().release(STATUS_PORT, 1);
    m_.ports().release(DATA_PORT, 2);
}

std::optional<uint32_t> ArmSupport::window_base() const {
    // Segment 0Eh with offset 2000h gives E2000h. Any other segment means no window, and
    // take_command() then falls back to the port.
    switch (info.window_segment) {
    case 0x0E: return 0xE0000u + info.window_offset;
    case 0x0D: return 0xD0000u + info.window_offset;
    case 0x0C: return 0xC0000u + info.window_offset;
    case 0x0A: return 0xA0000u + info.window_offset;
    default: return std::nullopt;
    }
}

std::vector<uint8_t> ArmSupport::commands() const {
    std::vector<uint8_t> c;
    for (const Packet& p : packets_) c.push_back(p.command);
    return c;
}

uint8_t ArmSupport::in8(uint16_t port) {
    // Replies are read as words through in16(); a byte read of the data port gives FFh and does
    // not move the reply position.
    if (port != STATUS_PORT) return 0xFF;
    return read_status();
}

uint8_t ArmSupport::read_status() {
    ++status_reads_;
    // Scripted bytes are used up first, one for each read, and outrank both the never_ready fault
    // and the real status.
    if (!script_.empty()) {
        uint8_t b = script_.front();
        script_.pop_front();
        return b;
    }
    return faults.never_ready ? 0x00 : status_;
}

void ArmSupport::out8(uint16_t port, uint8_t value) {
    if (port == DIAG_PORT || port == DIAG_PORT + 1) {
        diagnostics_.push_back({port, 8, value});
        return;
    }
    if (port != STATUS_PORT) return;
    if (value == SEND_DATA) {
        // Makes the next command take its packet from the data port even when a window is set up.
        // Clearing the buffer drops words left from before.
        port_packet_ = true;
        incoming_.clear();
    } else if (value == READ_REPLY) {
        // Only rewinds, so the same reply can be read again from its start.
        reply_pos_ = 0;
    } else {
        take_command(value);
    }
}

uint16_t ArmSupport::in16(uint16_t port) {
    // Other ports are read as two bytes, so a word read at the status port also counts as a status
    // read and uses up a scripted byte.
    if (port != DATA_PORT) return uint16_t(in8(port) | in8(uint16_t(port + 1)) << 8);
    if (reply_pos_ >= reply_.size()) return 0xFFFF;
    uint16_t w = word_at(reply_, reply_pos_);
    // For a reply of odd length word_at() would give 0 for the final byte. A 5-byte reply
    // therefore ends with byte 4 alone in the low half of the third word.
    if (reply_pos_ + 1 == reply_.size()) w = reply_[reply_pos_];
    reply_pos_ += 2;
    return w;
}

void ArmSupport::out16(uint16_t port, uint16_t value) {
    if (port == DIAG_PORT) {
        diagnostics_.push_back({port, 16, value});
        return;
    }
    if (port != DATA_PORT) return;
    put_word(incoming_, value);
}

uint16_t ArmSupport::header_size(uint8_t command, std::span<const uint8_t> window) const {
    switch (command) {
    case BLT:
    case BLT_SOURCE:
    case FAST_BORDER:
        // The header grows with the brush, whose size depends on the packet's second word and on
        // the colour depth, so the packet must be looked at before it can be split.
        return uint16_t(BltRequest::HEADER_BYTES + BltRequest::brush_bytes(word_at(window, 2), uint8_t(info.bpp)));
    case BLT_READBACK: return BltRequest::HEADER_BYTES;
    case TEXT: return GlyphBandRequest::HEADER_BYTES;
    case SAVE_SCREEN: return 12;
    case UPDATE_COLORS: return 264;
    // Eight bytes of masks for each row after two words: 16 rows make 132 bytes. The cap of 32
    // rows limits the header to 260 whatever the PC wrote.
    case CURSOR_SHAPE: return uint16_t(4 + 8 * std::min<uint16_t>(word_at(window, 2), 32));
    case CURSOR_MOVE:
    case SET_PALETTE:
    case ROWS_COLOUR:
    case ROWS_MONO: return 4;
    case MODE: return mode_request_size;
    case LOAD_EXCHANGE: return 36;
    case SCANLINES: return uint16_t(8 + BltRequest::brush_bytes(word_at(window, 2), uint8_t(info.bpp)));
    case POLYLINE: return 16;
    case PIXEL_SET:
    case SCANLR: return 12;
    case PIXEL_GET: return 4;
    case DIB_BEGIN: return DibArea::HEADER_BYTES;
    case DIB_ROWS: return DibRowSegment::HEADER_BYTES;
    // Covers commands without a header as well as unknown ones; port_packet() tells some of them
    // apart.
    default: return 0;
    }
}

uint32_t ArmSupport::data_size(uint8_t command, const std::vector<uint8_t>& header) const {
    switch (command) {
    case TEXT: {
        auto r = GlyphBandRequest::parse(header);
        return r ? r->data_bytes(uint8_t(info.bpp)) : 0;
    }
    case SET_PALETTE: return 4u * word_at(header, 2);
    case ROWS_COLOUR:
    // Row count times bytes per row, so 3 rows of 80 need 240. The cast makes the product
    // unsigned, as two 16-bit values can exceed a signed int.
    case ROWS_MONO: return uint32_t(word_at(header, 0)) * word_at(header, 2);
    case SCANLINES: return 4u * word_at(header, 4);
    case POLYLINE: return 8u * word_at(header, 4);
    case DIB_ROWS: {
        auto seg = DibRowSegment::parse(header);
        return seg ? seg->data_bytes(uint8_t(info.bpp)) : 0;
    }
    default: return 0;
    }
}

ArmSupport::Packet ArmSupport::window_packet(uint8_t command, std::span<const uint8_t> window) const {
    // The doorbell is noted here because take_command() clears it right afterwards.
    Packet p{command, true, window[DOORBELL] == 1, {}, {}};
    uint32_t hs = header_size(command, window);
    p.header.assign(window.begin(), window.begin() + hs);
    // In the window the data starts at the next multiple of four, so a 10-byte header puts it at
    // 12. Its size comes from the PC and is cut so that it ends before the doorbell; the
    // subtraction needs the rounded header to fit below DOORBELL.
    uint32_t ds = std::min(data_size(command, p.header), DOORBELL - round4(hs));
    p.data.assign(window.begin() + round4(hs), window.begin() + round4(hs) + ds);
    return p;
}

ArmSupport::Packet ArmSupport::port_packet(uint8_t command, std::span<const uint8_t> bytes) const {
    Packet p{command, false, false, {}, {}};
    uint32_t hs = std::min<uint32_t>(header_size(command, bytes), uint32_t(bytes.size()));
    // With no known header size all bytes are kept as header, so the recorded packet loses
    // nothing. The four commands named here have no header, and what came with them goes into
    // data. Unlike in the window, nothing is padded.
    if (command != INFO && command != START && command != STOP && command != DIB_END && hs == 0)
        hs = uint32_t(bytes.size());
    p.header.assign(bytes.begin(), bytes.begin() + hs);
    p.data.assign(bytes.begin() + hs, bytes.end());
    return p;
}

void ArmSupport::take_command(uint8_t command) {
    Packet p;
    std::optional<uint32_t> base = window_base();
    // The window is the default route; the port is used after SEND_DATA or when no window exists.
    if (!port_packet_ && base) {
        auto window = m_.memory().phys(*base, WINDOW_SIZE);
        p = window_packet(command, window);
        // Cleared only after the packet has been copied out, since it signals that the host has
        // taken the command.
        window[DOORBELL] = 0;
    } else {
        p = port_packet(command, incoming_);
    }
    bool through_port = !p.through_window;
    port_packet_ = false;
    incoming_.clear();
    // Recorded before any fault is applied, so refused commands show up in commands() too.
    packets_.push_back(p);

    // Stops before respond(): nothing is drawn, open transfers stay open and the previous reply is
    // kept.
    if (faults.refuse && *faults.refuse == command) {
        status_ = REFUSED;
        return;
    }
    // An empty reply normally means success without data, so respond() needs this flag to report a
    // refusal; it must be reset before each call.
    refuse_reply_ = false;
    std::vector<uint8_t> reply = respond(p);
    if (refuse_reply_) {
        status_ = REFUSED;
        return;
    }
    // With no_reply set the command has already taken effect, and only its answer is withheld.
    if (reply.empty() || faults.no_reply) {
        status_ = READY;
        return;
    }
    if (!through_port) {
        auto window = m_.memory().phys(*base, WINDOW_SIZE);
        // The reply overwrites the start of the window, where the command's header was; the packet
        // holds its own copy. The reply is also kept for the data port.
        std::copy(reply.begin(), reply.end(), window.begin());
    }
    reply_ = std::move(reply);
    reply_pos_ = 0;
    status_ = REPLY_READY;
}

std::vector<uint8_t> ArmSupport::info_reply() const {
    std::vector<uint8_t> r(info.signature.begin(), info.signature.end());
    for (uint16_t w : {info.version, info.flags, info.width, info.height, info.bpp, uint16_t(0), info.window_offset,
                       info.window_segment})
        put_word(r, w);
    return r;
}

Screen ArmSupport::picture() const {
    // The cursor is drawn on a copy, so screen_ stays free of it and read-backs return the pixels
    // underneath. A cursor that has a shape but was not moved yet is not shown.
    Screen shown = screen_;
    if (cursor_ && cursor_->position)
        overlay_cursor(shown, cursor_->position->first, cursor_->position->second, cursor_->and_mask,
                       cursor_->xor_mask);
    return shown;
}

bool ArmSupport::supported_depth(uint16_t bpp) { return bpp == 4 || bpp == 8 || bpp == 16 || bpp == 32; }

void ArmSupport::start_screen() {
    uint8_t bpp = uint8_t(info.bpp);
    if (!supported_depth(info.bpp)) return;
    // A START with unchanged size and depth keeps the picture. MODE changes only info, so a new
    // resolution reaches the screen here, at the next START.
    if (screen_.width() != info.width || screen_.height() != info.height || screen_.bpp() != bpp)
        screen_ = Screen(info.width, info.height, bpp);
}

// Each slot of the packet is the next row of the open 05h; rows beyond its height are dropped. A DIB transfer
// (flag 4) fills the rows from the bottom up, and its last slot may end early, after its last pixel.
void ArmSupport::draw_rows(const Packet& p, bool mono) {
    if (!source_blt_ || p.header.size() < 4) return;
    uint32_t rows = word_at(p.header, 0), slot = word_at(p.header, 2);
    const bool dib = source_blt_->flags & BltRequest::DIB;
    Blitter b(screen_);
    // rows_done_ carries on across packets: with a height of 100 and 40 rows in each, the third
    // packet draws 20 and the rest is dropped.
    for (uint32_t i = 0; i < rows && rows_done_ < source_blt_->height; ++i, ++rows_done_) {
        size_t at = size_t(i) * slot;
        // An ordinary row needs its full slot, while a DIB row is drawn from whatever bytes
        // remain.
        if (dib ? at >= p.data.size() : at + slot > p.data.size()) break;
        // For a DIB of height 10 the first slot goes to row 9 and the last to row 0.
        uint16_t row = dib ? uint16_t(source_blt_->height - 1 - rows_done_) : rows_done_;
        b.source_row(*source_blt_, row, std::span(p.data).subspan(at, std::min<size_t>(slot, p.data.size() - at)), mono);
    }
}

// The next row of the open 06h; a read with none open, or past its last row, is refused.
std::vector<uint8_t> ArmSupport::read_back_row(bool mono) {
    if (!readback_blt_ || rows_done_ >= readback_blt_->height) {
        refuse_reply_ = true;
        return {};
    }
    // Each command returns one row and moves on to the next.
    return Blitter(screen_).read_row(*readback_blt_, rows_done_++, mono);
}

std::vector<uint8_t> ArmSupport::respond(const Packet& p) {
    std::vector<uint8_t> r;
    // Closes transfers the new command does not continue, so rows arriving later cannot land in an
    // old one. This also leaves at most one of the two row transfers open, which lets them share
    // rows_done_.
    if (p.command != ROWS_COLOUR && p.command != ROWS_MONO) source_blt_.reset();
    if (p.command != READ_ROWS_COLOUR && p.command != READ_ROWS_MONO) readback_blt_.reset();
    if (p.command != DIB_ROWS) dib_area_.reset();
    switch (p.command) {
    case INFO:
        return info_reply();
    case START:
        // A screen area saved before START can no longer be restored, even if the start itself is
        // refused.
        saved_.forget();
        windows_mode_ = !faults.refuse_start;
        if (windows_mode_) start_screen();
        put_word(r, faults.refuse_start ? 0 : 1);
        return r;
    case BLT:
        // A request that does not parse draws nothing and still ends READY.
        if (auto b = BltRequest::parse(p.header, screen_.bpp())) Blitter(screen_).blt(*b);
        return r;
    case FAST_BORDER:
        draw_fast_border(screen_, p.header);
        return r;
    case SAVE_SCREEN: {
        if (p.header.size() < 12) return r;
        bool done = false;
        if (!faults.refuse_save_screen) {
            // A first word of 0 saves the rectangle given by four signed words; any other value
            // restores. The reply's first word says whether it worked, and is 0 under the fault.
            if (word_at(p.header, 0) == 0)
                done = saved_.save(screen_, int16_t(word_at(p.header, 4)), int16_t(word_at(p.header, 6)),
                                   int16_t(word_at(p.header, 8)), int16_t(word_at(p.header, 10)));
            else
                done = saved_.restore(screen_);
        }
        put_word(r, done ? 1 : 0);
        put_word(r, 0);
        return r;
    }
    case TEXT:
        if (auto t = GlyphBandRequest::parse(p.header)) draw_glyph_band(screen_, *t, p.data);
        return r;
    case BLT_SOURCE:
    case BLT_READBACK: {
        auto& open = p.command == BLT_SOURCE ? source_blt_ : readback_blt_;
        // If the header does not parse, nothing is open: source rows that follow are ignored, and
        // row reads are refused.
        open = BltRequest::parse(p.header, screen_.bpp());
        rows_done_ = 0;
        return r;
    }
    case ROWS_COLOUR:
    case ROWS_MONO:
        draw_rows(p, p.command == ROWS_MONO);
        return r;
    case READ_ROWS_COLOUR:
    case READ_ROWS_MONO:
        return read_back_row(p.command == READ_ROWS_MONO);
    case STOP:
        windows_mode_ = false;
        return r;
    case MODE: {
        if (word_at(p.header, 0) != 1) return r;
        // An accepted change of mode takes the requested resolution and depth where the request names them;
        // a mode the host cannot show is refused.
        uint16_t w = word_at(p.header, 2), h = word_at(p.header, 4), bpp = word_at(p.header, 6);
        // Only the 10-byte form of the request carries size, depth and the extra word; with
        // another form the answer depends on the fault alone.
        bool named = mode_request_size == 10;
        // Zero means not named: without both a width and a height the size is not checked, and a
        // zero depth passes as well.
        bool supported = !named || ((!w || !h || (w <= MAX_WIDTH && h <= MAX_HEIGHT)) && (!bpp || supported_depth(bpp)));
        bool accepted = !faults.refuse_mode && supported;
        put_word(r, accepted ? 1 : 0);
        if (accepted && named && w && h) {
            info.width = w;
            info.height = h;
            if (bpp) info.bpp = bpp;
            // Bit 1 is replaced and the others are kept. It is set only for 8 bits per pixel with
            // a non-zero last word, so flags of 3 become 1 on a change to 16.
            info.flags = uint16_t((info.flags & ~2u) | (bpp == 8 && word_at(p.header, 8) ? 2u : 0u));
        }
        return r;
    }
    case LOAD_EXCHANGE:
        r.assign(36, 0xA5);
        return r;
    case CURSOR_SHAPE: {
        Cursor c;
        c.width = word_at(p.header, 0);
        c.rows = word_at(p.header, 2);
        // A row is four words: AND mask low and high, then XOR mask low and high. An incomplete
        // last row is left out.
        for (size_t at = 4; at + 8 <= p.header.size(); at += 8) {
            c.and_mask.push_back(word_at(p.header, at) | uint32_t(word_at(p.header, at + 2)) << 16);
            c.xor_mask.push_back(word_at(p.header, at + 4) | uint32_t(word_at(p.header, at + 6)) << 16);
        }
        // A new shape appears where the old one stood.
        if (cursor_) c.position = cursor_->position;
        cursor_ = c;
        return r;
    }
    case CURSOR_MOVE:
        // A move may come before any shape; the empty cursor then holds the position for the shape
        // to take over.
        if (!cursor_) cursor_ = Cursor{};
        // Coordinates are signed, so a cursor can hang over the left or top edge: FFF0h is -16.
        cursor_->position = std::pair{int16_t(word_at(p.header, 0)), int16_t(word_at(p.header, 2))};
        return r;
    case SCANLINES:
        draw_scanlines(screen_, p.header, p.data);
        return r;
    case POLYLINE:
        draw_polyline(screen_, p.header, p.data);
        return r;
    case PIXEL_SET:
        set_pixel_command(screen_, p.header);
        return r;
    case PIXEL_GET: {
        // The 32-bit value goes back as two words, low word first.
        uint32_t v = get_pixel_command(screen_, p.header);
        put_word(r, uint16_t(v));
        put_word(r, uint16_t(v >> 16));
        return r;
    }
    case DIB_BEGIN:
        dib_area_ = DibArea::parse(p.header);
        return r;
    case DIB_ROWS:
        // Rows without an open DIB area are ignored, and the command still ends READY.
        if (auto seg = DibRowSegment::parse(p.header); seg && dib_area_)
            draw_dib_row_segment(screen_, *dib_area_, *seg, p.data);
        return r;
    case SCANLR:
        put_word(r, scan_command(screen_, p.header));
        put_word(r, 0);
        return r;
    case SET_PALETTE: {
        uint16_t start = word_at(p.header, 0), count = word_at(p.header, 2);
        // Stops at the count, at the table's end or where the data runs out, whichever comes
        // first: start 250 with count 10 sets entries 250 to 255.
        for (uint32_t i = 0; i < count && start + i < 256 && 4 * i + 3 < p.data.size(); ++i)
            for (unsigned c = 0; c < 4; ++c) palette_[start + i][c] = p.data[4 * i + c];
        return r;
    }
    case UPDATE_COLORS: {
        // Four words and a 256-byte table make 264 bytes. A shorter header is ignored as a whole,
        // so no partial table is stored.
        if (p.header.size() < 264) return r;
        ColourUpdate u{word_at(p.header, 0), word_at(p.header, 2), word_at(p.header, 4), word_at(p.header, 6), {}};
        std::copy(p.header.begin() + 8, p.header.begin() + 264, u.table.begin());
        colour_update_ = u;
        return r;
    }
    default:
        // An unknown command gives an empty reply, which take_command() reports as READY rather
        // than REFUSED.
        return r;
    }
}

} // namespace host
