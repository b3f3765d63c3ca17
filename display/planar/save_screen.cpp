#include "display/planar/driver.h"
#include "platform/win16/font_records.h"

#include <algorithm>

namespace planar {

namespace {

constexpr uint16_t SAVE_STACK = 0x12;
constexpr uint32_t SAVE_SRCCOPY = 0x00CC0020;
constexpr uint16_t SAVE_OK = 0xFFFF;

} // namespace

// One copy between the visible lines and the strip below them, through the header of the whole video memory.
bool PlanarDriver::vga_save_copy(int16_t dx, int16_t dy, int16_t sx, int16_t sy, int16_t w, int16_t h) {
    return BITBLT(screen_header(), dx, dy, screen_header(), sx, sy, w, h, SAVE_SRCCOPY, {}, {}) != 0;
}

// The area under a menu or dialog, kept in the strip of lines below the visible screen. A rectangle taller
// than the strip goes in bands of the strip's height laid side by side. A copy that fails fails the command:
// a save is then not marked saved, so USER repaints instead of restoring stale pixels.
uint16_t PlanarDriver::SAVESCREENBITMAP(x86::FarPtr lpRect, uint16_t command) {
    StackFrame frame(stack_);
    if (!vga_check_stack_room(SAVE_STACK).ok) return 0;
    const uint8_t flags = vga_.read_reserved(RSV_FLAGS);
    if (!(flags & SAVE_AVAILABLE)) return 0;
    if (command >= 2) {
        vga_.write_reserved(RSV_FLAGS, uint8_t(flags & ~(SAVE_AREA_SAVED | SAVE_AREA_LOST)));
        return SAVE_OK;
    }
    const auto r = kernel_.memory().read<win16::RECT>(lpRect);
    const int16_t x = r.left, y = r.top, w = int16_t(r.right - r.left), h = int16_t(r.bottom - r.top);
    const int16_t band = int16_t(traits_.save_last_line - traits_.save_first_line + 1);
    const int16_t strip = int16_t(traits_.save_first_line);
    const int16_t bw = int16_t(((x & 7) + w + 7) & ~7);
    bool ok = true;
    if (command == 0) {
        if (flags & SAVE_AREA_SAVED) return 0;
        const int16_t xa = int16_t(x & ~7);
        if (h <= band) {
            ok = vga_save_copy(xa, strip, xa, y, bw, h);
        } else {
            if ((h / band + 1) * bw >= int(traits_.width)) return 0;
            for (int16_t k = 0; ok && k * band < h; ++k)
                ok = vga_save_copy(int16_t(k * bw), strip, xa, int16_t(y + k * band), bw,
                                   int16_t(std::min<int>(band, h - k * band)));
        }
        if (!ok) return 0;
        vga_.write_reserved(RSV_FLAGS, uint8_t((flags | SAVE_AREA_SAVED) & ~SAVE_AREA_LOST));
        return SAVE_OK;
    }
    if (!(flags & SAVE_AREA_SAVED) || (flags & SAVE_AREA_LOST)) return 0;
    if (h <= band) {
        ok = vga_save_copy(x, y, x, strip, w, h);
    } else {
        for (int16_t k = 0; ok && k * band < h; ++k)
            ok = vga_save_copy(x, int16_t(y + k * band), int16_t((x & 7) + k * bw), strip, w,
                               int16_t(std::min<int>(band, h - k * band)));
    }
    if (!ok) return 0;
    vga_.write_reserved(RSV_FLAGS, uint8_t(flags & ~SAVE_AREA_SAVED));
    return SAVE_OK;
}

} // namespace planar
