#include "display/card/driver.h"
#include "display/card/host_commands.h"

#include <algorithm>

namespace card {

namespace {
// GDI's cursor shape record: its header, then height rows of the AND mask and height rows of the XOR mask.
constexpr uint16_t SHAPE_HOT_X = 0, SHAPE_HOT_Y = 2, SHAPE_HEIGHT = 6, SHAPE_WIDTH_BYTES = 8, SHAPE_MASKS = 12;
constexpr uint16_t CURSOR_X_RATE = 1, CURSOR_Y_RATE = 2, CURSOR_INFO_BYTES = 4;
constexpr uint16_t MASK_BYTES = 4;

// The first 4 bytes of a mask row; a row narrower than that is padded as transparent (AND 1, XOR 0) rather
// than taken from the row after it.
uint32_t mask_row(const x86::Memory& m, x86::FarPtr row, uint16_t width_bytes, uint8_t pad) {
    uint32_t v = 0;
    for (uint16_t i = 0; i < MASK_BYTES; ++i)
        v |= uint32_t(i < width_bytes ? m.read8(row + i) : pad) << (8 * i);
    return v;
}
} // namespace

uint16_t CardDriver::INQUIRE(x86::FarPtr lpCursorInfo) {
    kernel_.memory().write16(lpCursorInfo, CURSOR_X_RATE);
    kernel_.memory().write16(lpCursorInfo + 2, CURSOR_Y_RATE);
    return CURSOR_INFO_BYTES;
}

void CardDriver::SETCURSOR(x86::FarPtr lpCursorShape) {
    if (screen_inactive()) return;
    x86::Memory& mem = kernel_.memory();
    link_.link_busy = 1;
    CursorShapeHeader h;
    cursor_.shape_defined = 0;
    if (!lpCursorShape.is_null()) {
        cursor_.hot_x = int16_t(mem.read16(lpCursorShape + SHAPE_HOT_X));
        cursor_.hot_y = int16_t(mem.read16(lpCursorShape + SHAPE_HOT_Y));
        uint16_t height = mem.read16(lpCursorShape + SHAPE_HEIGHT);
        uint16_t width_bytes = mem.read16(lpCursorShape + SHAPE_WIDTH_BYTES);
        h.rows = std::min(height, CursorShapeHeader::MAX_ROWS);
        cursor_.shape_defined = 1;
        x86::FarPtr and_rows = lpCursorShape + SHAPE_MASKS;
        x86::FarPtr xor_rows = and_rows + uint16_t(uint32_t(height) * width_bytes);
        for (uint16_t r = 0; r < h.rows; ++r) {
            uint16_t at = uint16_t(uint32_t(r) * width_bytes);
            h.and_mask[r] = mask_row(mem, and_rows + at, width_bytes, 0xFF);
            h.xor_mask[r] = mask_row(mem, xor_rows + at, width_bytes, 0x00);
        }
    }
    h.encode(link_.packet.header);
    link_.packet.out_header = CursorShapeHeader::size(h.rows);
    if (lpCursorShape.is_null())
        link_.host_call_cursor_hide();
    else
        link_.host_call_no_reply(HOSTCMD_CURSOR_SHAPE);
    send_cursor_position();
    link_.link_busy = 0;
}

// Runs at interrupt time, possibly nested in itself or in any drawing entry: a move that finds the link taken
// is only recorded, and goes out with the next MOVECURSOR or CHECKCURSOR that gets the link.
void CardDriver::MOVECURSOR(int16_t x, int16_t y) {
    do {
        cursor_.x = x;
        cursor_.y = y;
    } while (cursor_.x != x);
    cursor_.cursor_move_pending = 1;
    if (link_.link_busy.exchange(1) == 0) {
        send_cursor_position();
        link_.link_busy = 0;
    }
}

void CardDriver::CHECKCURSOR() {
    if (!cursor_.cursor_move_pending) return;
    if (link_.link_busy.exchange(1) == 0) {
        send_cursor_position();
        link_.link_busy = 0;
    }
}

// The caller holds the link. Without an active display or a shape the move stays pending.
void CardDriver::send_cursor_position() {
    if (screen_inactive() || !cursor_.shape_defined) return;
    int16_t x, y;
    do {
        cursor_.cursor_move_pending = 0;
        x = cursor_.x;
        y = cursor_.y;
    } while (x != cursor_.x);
    CursorMoveHeader{int16_t(x - cursor_.hot_x), int16_t(y - cursor_.hot_y)}.encode(link_.packet.header);
    link_.packet.out_header = CursorMoveHeader::SIZE;
    link_.host_call_no_reply(HOSTCMD_CURSOR_MOVE);
}

} // namespace card
