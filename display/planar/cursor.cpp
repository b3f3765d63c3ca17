#include "display/planar/cursor.h"

#include "display/planar/host_link.h"
#include "display/planar/interrupts.h"

#include <algorithm>
#include <array>
#include <vector>

namespace planar {

VgaHostCursor::VgaHostCursor(x86::Machine& m, portlink::PortLink& link, const BuildTraits& t) : m_(m), link_(link) {
    state_.x = int16_t(t.cursor_x);
    state_.y = int16_t(t.cursor_y);
}

// The box is x to x + 32 across (33 pixels) and y to y + 31 down.
bool VgaHostCursor::box_overlaps_exclusion() const {
    const int x = state_.x, y = state_.y;
    return !(x > state_.exclude_right || x + 32 < state_.exclude_left || y > state_.exclude_bottom ||
             y + 31 < state_.exclude_top);
}

// Brings the host's cursor in line with the state. The caller keeps MOVECURSOR out meanwhile.
void VgaHostCursor::vga_cursor_update() {
    const bool hide = !(state_.flags & CURSOR_SHAPE_DEFINED) ||
                      ((state_.flags & CURSOR_EXCLUDED) && box_overlaps_exclusion());
    if (hide) {
        if (state_.flags & CURSOR_SHOWN) {
            link_.write_byte(PORTLINK_CURSOR_HIDE);
            state_.flags &= uint8_t(~CURSOR_SHOWN);
        }
        return;
    }
    if ((state_.flags & CURSOR_MOVED) || !(state_.flags & CURSOR_SHOWN)) {
        const std::array<uint16_t, 3> block{0, uint16_t(state_.x), uint16_t(state_.y)};
        link_.write_block(PORTLINK_PARAMS, block);
        link_.write_byte(PORTLINK_CURSOR_MOVE);
        state_.flags = uint8_t((state_.flags | CURSOR_SHOWN) & ~CURSOR_MOVED);
    }
}

// The horizontal edges are widened to 16-pixel boundaries. The update runs with interrupts off, so that a
// move arriving meanwhile is neither sent into the middle of it nor cleared unsent.
void VgaHostCursor::vga_cursor_exclude(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    InterruptsOff off(m_);
    state_.exclude_left = int16_t(left & 0xFFF0);
    state_.exclude_top = top;
    state_.exclude_right = int16_t(right | 0x000F);
    state_.exclude_bottom = bottom;
    state_.flags |= CURSOR_EXCLUDED;
    vga_cursor_update();
}

void VgaHostCursor::vga_cursor_unexclude() {
    InterruptsOff off(m_);
    state_.flags &= uint8_t(~CURSOR_EXCLUDED);
    vga_cursor_update();
}

void VgaHostCursor::SETCURSOR(x86::FarPtr lpCursorShape) {
    InterruptsOff off(m_);
    link_.write_byte(PORTLINK_CURSOR_HIDE);
    state_.flags &= uint8_t(~(CURSOR_SHOWN | CURSOR_SHAPE_DEFINED));
    state_.x = int16_t(state_.x + state_.hot_x);
    state_.y = int16_t(state_.y + state_.hot_y);
    state_.hot_x = state_.hot_y = 0;
    if (lpCursorShape.is_null()) return;
    x86::Memory& mem = m_.memory();
    state_.hot_x = mem.read16(lpCursorShape + CURSORSHAPE_HOT_X);
    state_.hot_y = mem.read16(lpCursorShape + CURSORSHAPE_HOT_Y);
    state_.x = int16_t(state_.x - state_.hot_x);
    state_.y = int16_t(state_.y - state_.hot_y);
    // The XOR mask lies after the whole AND mask; only the first 32 rows of each are sent.
    const uint16_t height = mem.read16(lpCursorShape + CURSORSHAPE_HEIGHT);
    const uint16_t rows = std::min(height, CURSOR_MAX_ROWS);
    const uint16_t mask_bytes = uint16_t(4 * rows);
    std::vector<uint8_t> and_mask = mem.read_bytes(lpCursorShape + CURSORSHAPE_MASKS, mask_bytes);
    std::vector<uint8_t> xor_mask =
        mem.read_bytes(lpCursorShape + uint16_t(CURSORSHAPE_MASKS + 4 * height), mask_bytes);
    std::vector<uint16_t> block{rows};
    for (uint16_t i = 0; i < mask_bytes; ++i) block.push_back(uint16_t(and_mask[i] | xor_mask[i] << 8));
    link_.write_block(PORTLINK_PARAMS, block);
    link_.write_byte(PORTLINK_CURSOR_SHAPE);
    state_.flags |= CURSOR_SHAPE_DEFINED | CURSOR_MOVED;
    vga_cursor_update();
}

// During an exclusion the new position waits for the update that ends it.
void VgaHostCursor::MOVECURSOR(int16_t absX, int16_t absY) {
    InterruptsOff off(m_);
    state_.x = int16_t(absX - state_.hot_x);
    state_.y = int16_t(absY - state_.hot_y);
    state_.flags |= CURSOR_MOVED;
    if (!(state_.flags & CURSOR_EXCLUDED)) vga_cursor_update();
}

} // namespace planar
