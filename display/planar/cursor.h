#pragma once
#include "display/planar/builds.h"
#include "display/portlink/portlink.h"
#include "platform/x86/machine.h"

#include <cstdint>

namespace planar {

// Flags of the cursor state.
constexpr uint8_t CURSOR_SHOWN = 0x01, CURSOR_SHAPE_DEFINED = 0x02, CURSOR_EXCLUDED = 0x04, CURSOR_MOVED = 0x08;
// The host's cursor is 32 pixels wide; taller shapes are cut to this many rows.
constexpr uint16_t CURSOR_MAX_ROWS = 32;
// GDI's CURSORSHAPE: six header words (hot spot x, hot spot y, width, height, width in bytes, colour), then the
// AND mask, then the XOR mask, 4 bytes a row.
constexpr uint16_t CURSORSHAPE_HOT_X = 0, CURSORSHAPE_HOT_Y = 2, CURSORSHAPE_HEIGHT = 6, CURSORSHAPE_MASKS = 12;

struct VgaCursorState {
    int16_t x = 0, y = 0;  // top-left corner: the pointer position minus the hot spot
    uint16_t hot_x = 0, hot_y = 0;
    int16_t exclude_left = 0, exclude_top = 0, exclude_right = 0, exclude_bottom = 0;  // inclusive, widened
    uint8_t flags = 0;
};

// The cursor the host draws over its picture: the driver sends the shape once, then the top-left position,
// and hides it while a drawing operation works on the screen under it, so that video memory never holds
// cursor pixels. MOVECURSOR comes at interrupt time; every cursor command goes out whole, either with
// interrupts off or while an exclusion keeps MOVECURSOR quiet.
class VgaHostCursor {
public:
    VgaHostCursor(x86::Machine& m, portlink::PortLink& link, const BuildTraits& t);

    void SETCURSOR(x86::FarPtr lpCursorShape);
    void MOVECURSOR(int16_t absX, int16_t absY);
    // Exclusions do not nest: a second one replaces the rectangle and one undo ends it.
    void vga_cursor_exclude(int16_t left, int16_t top, int16_t right, int16_t bottom);
    void vga_cursor_unexclude();

    const VgaCursorState& state() const { return state_; }

private:
    void vga_cursor_update();
    bool box_overlaps_exclusion() const;

    x86::Machine& m_;
    portlink::PortLink& link_;
    VgaCursorState state_;
};

} // namespace planar
