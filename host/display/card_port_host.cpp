/*
 * Collects words written to the data port in the block the last marker opened, then builds a
 * command header from those blocks when an operation byte arrives. Commands go through carry_out,
 * which leaves the reply in result_ until the read-result marker or a fetch byte copies it to out_
 * for reading. The driver therefore sends its blocks before the operation byte that uses them.
 * Blocks outlive an operation, so a later one can use them again. Image rows differ: their words
 * follow the operation byte, and a row byte closes each row.
 */
#include "host/display/card_port_host.h"

#include <algorithm>

namespace host {

namespace {
// Block markers and operation bytes as the host knows them.
enum : uint8_t {
    M_PATTERN = 0x01, M_PARAMS = 0x02, M_DATA = 0x03, M_READ_RESULT = 0x05, M_SOLID = 0x06,
    SET_PALETTE = 0x08, FAST_BORDER = 0x09, CURSOR_SHAPE = 0x0A, CURSOR_MOVE = 0x0B, CURSOR_HIDE = 0x0C,
    LEAVE_MODE = 0x0D, ENTER_MODE = 0x0E, PROBE = 0x0F, BLT = 0x10, BLT_SOURCE = 0x11, BLT_READBACK = 0x12,
    ROW_MONO = 0x13, ROW_COLOUR = 0x14, FETCH_MONO = 0x15, FETCH_COLOUR = 0x16, TEXT_OPAQUE = 0x17,
    TEXT_GLYPHS = 0x18, PIXEL_SET = 0x19, PIXEL_GET = 0x1A, SCANLR = 0x1B, SCANLINES = 0x1C, POLYLINES = 0x1D,
    SAVE_SCREEN = 0x1E, DIB_TO_SCREEN = 0x1F, DIB_BEGIN = 0x20, DIB_ROW = 0x21, DIB_END = 0x22,
    UPDATE_COLORS = 0x23,
};
constexpr uint16_t SOLID_FLAG = 0x0001, PATTERN_FLAG = 0x0002, DIB_FLAG = 0x0004, TRANSPARENT_LINES = 0x0008;
constexpr uint16_t NOT_OPAQUE = 0x0200;
constexpr uint8_t PATTERN_COPY = 0x08;
// The first ARM support version whose probe result has a flags word.
constexpr uint16_t FLAGS_WORD_VERSION = 0x020B;

void put_word(std::vector<uint8_t>& b, uint16_t w) {
    b.push_back(uint8_t(w));
    b.push_back(uint8_t(w >> 8));
}
std::vector<uint8_t> words_to_bytes(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) put_word(b, w);
    return b;
}
std::vector<uint8_t> header_of(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) put_word(b, w);
    return b;
}
uint16_t word_of(const std::vector<uint8_t>& b, size_t at) {
    return at + 1 < b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}
} // namespace

CardPortHost::CardPortHost(x86::Machine& m, ArmSupport& arm) : m_(m), arm_(arm) {
    m_.ports().claim(COMMAND_PORT, 4, *this);
}

CardPortHost::~CardPortHost() { m_.ports().release(COMMAND_PORT, 4); }

uint8_t CardPortHost::in8(uint16_t port) {
    if (port == COMMAND_PORT) return status_;
    return uint8_t(in16(uint16_t(port & ~1u)));
}

uint16_t CardPortHost::in16(uint16_t port) {
    // An empty queue reads as all ones instead of failing, so the driver must know how many words
    // to expect.
    if (port != DATA_PORT || out_.empty()) return 0xFFFF;
    uint16_t w = out_.front();
    out_.pop_front();
    return w;
}

void CardPortHost::out16(uint16_t port, uint16_t value) {
    if (port != DATA_PORT) return;
    switch (open_) {
    case Block::PATTERN: pattern_.push_back(value); break;
    case Block::PARAMS: params_.push_back(value); break;
    case Block::DATA: data_.push_back(value); break;
    case Block::SOLID: solid_.push_back(value); break;
    case Block::NONE:
        // With no block open, words count as row pixels during an image transfer and are dropped
        // otherwise.
        if (image_open_) rows_.push_back(value);
        break;
    }
}

void CardPortHost::out8(uint16_t port, uint8_t value) {
    if (port == DATA_PORT) {
        out16(port, value);
        return;
    }
    if (port != COMMAND_PORT) return;
    switch (value) {
    case M_PATTERN: marker(Block::PATTERN); return;
    case M_PARAMS: marker(Block::PARAMS); return;
    case M_DATA: marker(Block::DATA); return;
    case M_SOLID: marker(Block::SOLID); return;
    case M_READ_RESULT:
        // The result is copied, so repeating the marker starts again from its first word, and an
        // open block or transfer stays open.
        out_.assign(result_.begin(), result_.end());
        return;
    case ROW_MONO:
    case ROW_COLOUR: close_row(value == ROW_MONO); return;
    case FETCH_MONO:
    case FETCH_COLOUR: fetch_row(value == FETCH_MONO); return;
    default:
        // An operation byte ends any block or transfer first; operation() runs last because
        // BLT_SOURCE and DIB_TO_SCREEN open a new transfer.
        open_ = Block::NONE;
        image_open_ = false;
        rows_.clear();
        operations_.push_back(value);
        operation(value);
    }
}

// Opening a block empties that kind alone and ends an image transfer. The later of pattern and
// solid becomes the brush that append_brush uses.
void CardPortHost::marker(Block b) {
    open_ = b;
    image_open_ = false;
    std::vector<uint16_t>& block = b == Block::PATTERN ? pattern_ : b == Block::PARAMS ? params_ : b == Block::DATA ? data_ : solid_;
    block.clear();
    if (b == Block::PATTERN || b == Block::SOLID) last_brush_ = b;
}

std::vector<uint8_t> CardPortHost::data_bytes() const { return words_to_bytes(data_); }

// The header must already reach flags_at. The flag is ORed in to keep other bits, and if no brush
// block has come yet the header is left as it is.
void CardPortHost::append_brush(std::vector<uint8_t>& header, size_t flags_at) const {
    const std::vector<uint16_t>& brush = last_brush_ == Block::SOLID ? solid_ : pattern_;
    if (last_brush_ == Block::NONE) return;
    header[flags_at] = uint8_t(header[flags_at] | (last_brush_ == Block::SOLID ? SOLID_FLAG : PATTERN_FLAG));
    for (uint16_t w : brush) put_word(header, w);
}

// A blt header (operation, flags, destination, size, source, two colours) from the parameters, with the brush.
std::vector<uint8_t> CardPortHost::blt_header(uint16_t first_param) const {
    std::vector<uint8_t> h;
    put_word(h, uint16_t(param(first_param) & 0xFF));
    put_word(h, 0);
    // Ten parameters fill bytes 4 to 23, which brings the header to the 24 bytes a blt needs
    // before its brush.
    for (size_t i = 1; i < 11; ++i) put_word(h, param(first_param + i));
    append_brush(h, 2);
    return h;
}

// Each reply replaces the last, and an empty one leaves result_ empty. Words already in out_ stay
// there. A reply of 01 00 05 becomes the words 0x0001 and 0x0005.
void CardPortHost::carry_out(uint8_t command, std::vector<uint8_t> header, std::vector<uint8_t> data) {
    std::vector<uint8_t> reply = arm_.carry_out({command, false, false, std::move(header), std::move(data)});
    result_.clear();
    // An odd reply goes out with a zero byte to fill its last word.
    if (reply.size() % 2) reply.push_back(0);
    for (size_t at = 0; at + 1 < reply.size(); at += 2) result_.push_back(word_of(reply, at));
}

void CardPortHost::operation(uint8_t code) {
    switch (code) {
    case PROBE: {
        status_ = absent ? ABSENT : 0;
        const ArmSupport::Info& i = arm_.info;
        result_ = {i.version, i.width, i.height, i.bpp};
        if (i.version >= FLAGS_WORD_VERSION) result_.push_back(i.flags);
        return;
    }
    case ENTER_MODE:
        carry_out(ArmSupport::START, {});
        // Status 0 needs a first reply word of 1; an empty or different reply gives 1.
        status_ = !result_.empty() && result_[0] == 1 ? 0 : 1;
        return;
    case LEAVE_MODE: carry_out(ArmSupport::STOP, {}); return;
    case SET_PALETTE: carry_out(ArmSupport::SET_PALETTE, header_of({param(0), param(1)}), data_bytes()); return;
    case FAST_BORDER: {
        std::vector<uint8_t> h;
        put_word(h, param(0));
        put_word(h, 0);
        for (size_t i = 1; i < 11; ++i) put_word(h, param(i));
        append_brush(h, 2);
        carry_out(ArmSupport::FAST_BORDER, h);
        return;
    }
    case CURSOR_SHAPE: {
        std::vector<uint8_t> h = header_of({param(0), param(1)});
        std::vector<uint8_t> masks = data_bytes();
        // Each row takes 8 bytes and at most 32 rows are sent: 16 rows give 128 bytes, with
        // missing bytes zero and extra ones cut.
        masks.resize(8u * std::min<uint16_t>(param(1), 32), 0);
        h.insert(h.end(), masks.begin(), masks.end());
        carry_out(ArmSupport::CURSOR_SHAPE, h);
        return;
    }
    // Hiding is a shape with a row count of 0, so no mask bytes follow.
    case CURSOR_HIDE: carry_out(ArmSupport::CURSOR_SHAPE, header_of({32, 0})); return;
    case CURSOR_MOVE: carry_out(ArmSupport::CURSOR_MOVE, header_of({param(0), param(1)})); return;
    case BLT: carry_out(ArmSupport::BLT, blt_header(0)); return;
    case BLT_SOURCE:
        carry_out(ArmSupport::BLT_SOURCE, blt_header(0));
        image_open_ = true;
        return;
    case DIB_TO_SCREEN: {
        std::vector<uint8_t> h = header_of({uint16_t(param(0) & 0xFF), DIB_FLAG, param(1), param(2), param(3), param(4), 0, 0});
        // The eight words make 16 bytes; the two colours are filled with zeros to complete the
        // header, and no brush is added.
        h.resize(24, 0);
        carry_out(ArmSupport::BLT_SOURCE, h);
        image_open_ = true;
        return;
    }
    case BLT_READBACK: carry_out(ArmSupport::BLT_READBACK, blt_header(0)); return;
    case TEXT_OPAQUE: {
        // The opaque rectangle becomes a solid blt whose colour comes from parameters 7 and 8, so
        // the latest brush block plays no part.
        std::vector<uint8_t> h = header_of({PATTERN_COPY, SOLID_FLAG, param(1), param(2), param(3), param(4), 0, 0, 0, 0, 0, 0});
        put_word(h, param(7));
        put_word(h, param(8));
        carry_out(ArmSupport::BLT, h);
        return;
    }
    case TEXT_GLYPHS:
        // Parameter 6 is not sent; the zero words keep the stride at byte 12 and the text colour
        // at byte 16.
        carry_out(ArmSupport::TEXT,
                  header_of({param(0), 0, param(1), param(2), param(3), param(4), param(5), 0, param(7), param(8),
                             param(9), param(10)}),
                  data_bytes());
        return;
    case PIXEL_SET: carry_out(ArmSupport::PIXEL_SET, header_of({param(0), 0, param(1), param(2), param(3), param(4)})); return;
    case PIXEL_GET: carry_out(ArmSupport::PIXEL_GET, header_of({param(0), param(1)})); return;
    case SCANLR: carry_out(ArmSupport::SCANLR, header_of({param(0), 0, param(1), param(2), param(3), param(4)})); return;
    case SCANLINES: {
        std::vector<uint8_t> h = header_of({0, 0, param(1), param(2)});
        // The first word carries two separate bytes, the low bytes of parameters 0 and 3; the
        // brush follows the 8-byte header.
        h[0] = uint8_t(param(0));
        h[1] = uint8_t(param(3));
        append_brush(h, 2);
        carry_out(ArmSupport::SCANLINES, h, data_bytes());
        return;
    }
    case POLYLINES: {
        // Bit 0x0200 of parameter 0 lies outside the operation byte, so it is moved to a flag
        // before the high byte is cut off.
        uint16_t flags = (param(0) & NOT_OPAQUE) ? TRANSPARENT_LINES : 0;
        carry_out(ArmSupport::POLYLINE,
                  header_of({uint16_t(param(0) & 0xFF), flags, param(1), param(2), param(3), param(4), param(5), param(6)}),
                  data_bytes());
        status_ = 0;
        return;
    }
    case SAVE_SCREEN:
        // The driver gives edges, the command takes a size: left 100 and right 300 are sent as
        // width 200.
        carry_out(ArmSupport::SAVE_SCREEN, header_of({param(0), 0, param(1), param(2), uint16_t(param(3) - param(1)),
                                                      uint16_t(param(4) - param(2))}));
        return;
    case DIB_BEGIN: carry_out(ArmSupport::DIB_BEGIN, header_of({param(0), param(1), param(2), param(3)})); return;
    // The width comes first from the driver but third in the command, after x and y.
    case DIB_ROW: carry_out(ArmSupport::DIB_ROWS, header_of({param(1), param(2), param(0), 0}), data_bytes()); return;
    case DIB_END: carry_out(ArmSupport::DIB_END, {}); return;
    case UPDATE_COLORS: {
        std::vector<uint8_t> h = header_of({param(0), param(1), param(2), param(3)});
        std::vector<uint8_t> table = data_bytes();
        table.resize(256, 0);
        h.insert(h.end(), table.begin(), table.end());
        carry_out(ArmSupport::UPDATE_COLORS, h);
        return;
    }
    default: return;
    }
}

// One row of an image transfer, drawn as a row packet of one row.
void CardPortHost::close_row(bool mono) {
    // A row byte outside a transfer does nothing. Otherwise rows_ is emptied for the next row and
    // the transfer stays open.
    if (!image_open_) return;
    std::vector<uint8_t> row = words_to_bytes(rows_);
    rows_.clear();
    carry_out(mono ? ArmSupport::ROWS_MONO : ArmSupport::ROWS_COLOUR, header_of({1, uint16_t(row.size())}), row);
}

// The next row of the open read-back, waiting as words; a fetch past the last row leaves nothing.
void CardPortHost::fetch_row(bool mono) {
    carry_out(mono ? ArmSupport::READ_ROWS_MONO : ArmSupport::READ_ROWS_COLOUR, {});
    // The row goes straight to out_ without a read-result marker, and unread words of the row
    // before are dropped.
    out_.assign(result_.begin(), result_.end());
}

} // namespace host
