#pragma once
#include "display/planar/builds.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <functional>

namespace planar {

// Status bits of the software cursor.
constexpr uint8_t SOFT_NO_SHAPE = 0x80, SOFT_WAITING = 0x40;
// Off-screen video memory it uses (640x480, 80 bytes a line): the screen under the cursor (5 bytes x 32
// rows), the work area in which old and new positions are combined (9 bytes a row, up to 64 rows), and a byte
// that keeps the interrupted code's latches.
constexpr uint16_t SOFT_SAVE_AREA = 0x9600, SOFT_WORK_AREA = SOFT_SAVE_AREA + 5 * 32,
                   SOFT_LATCH_SAVE = SOFT_WORK_AREA + 9 * 64;

// The V01 build's cursor, drawn into the VGA planes by the driver itself. A one-byte semaphore (1 free,
// 0 busy), taken by exchange, keeps one drawer at a time; MOVECURSOR at interrupt time only records the
// position when it finds the semaphore busy, and the holder draws again until the drawn position is the
// latest. Drawing saves and restores every VGA register and the latches it changes, so that drawing it
// interrupts goes on unharmed, and runs inside the screen-switch critical section.
class VgaSoftCursor {
public:
    struct Hooks {
        std::function<bool()> screen_enabled;
        std::function<void()> enter_critical, leave_critical;
    };
    VgaSoftCursor(x86::Machine& m, uint16_t screen_selector, const BuildTraits& t, Hooks hooks);

    void SETCURSOR(x86::FarPtr lpCursorShape);
    void MOVECURSOR(int16_t absX, int16_t absY);
    void CHECKCURSOR();
    // Marks the rectangle and erases the cursor when it overlaps it; the undo only clears the mark.
    void vga_cursor_exclude(int16_t left, int16_t top, int16_t right, int16_t bottom);
    void vga_cursor_unexclude() { excluded_ = false; }

    // The screen switches: the background switch keeps the semaphore and leaves it taken, so the cursor is not
    // touched while a DOS application has the screen; the foreground switch gives it back.
    void switch_to_background();
    void switch_to_foreground();

    uint8_t status() const { return status_; }
    uint8_t semaphore() const { return semaphore_; }
    bool drawn() const { return drawn_; }
    int16_t drawn_x() const { return drawn_x_; }
    int16_t drawn_y() const { return drawn_y_; }

private:
    struct SavedVga {
        uint8_t seq_index, map_mask, gc_index;
        std::array<uint8_t, 9> gc;
    };
    bool take_semaphore();
    void redraw_until_current();
    void draw_step(int16_t pointer_x, int16_t pointer_y);
    bool box_overlaps_exclusion(int16_t x, int16_t y) const;
    void draw_at(int16_t x, int16_t y);
    void erase();
    SavedVga save_vga();
    void restore_vga(const SavedVga& s);
    void align_masks(unsigned shift);
    // Byte copies through the latches (bit mask 0), between the screen and the areas, clipped to the screen.
    bool visible(int col, int row) const { return col >= 0 && col < bytes_per_line_ && row >= 0 && row < height_; }
    uint16_t screen_at(int col, int row) const { return uint16_t(row * bytes_per_line_ + col); }
    void copy(uint16_t from, uint16_t to);
    void restore_save_area_to_screen(int col, int row);

    x86::Machine& m_;
    uint16_t sel_;
    int bytes_per_line_, height_;
    Hooks hooks_;
    uint8_t semaphore_ = 1;
    uint8_t switch_semaphore_ = 1;  // what the background switch took
    bool background_ = false;
    uint8_t status_ = SOFT_NO_SHAPE;
    uint16_t hot_x_ = 0, hot_y_ = 0;
    std::array<std::array<uint8_t, 5>, 32> and_rows_{}, xor_rows_{};
    std::array<std::array<uint8_t, 5>, 32> and_shape_{}, xor_shape_{};  // as the shape gave them (shift 0)
    static constexpr unsigned NOT_ALIGNED = 8;
    unsigned shift_ = NOT_ALIGNED;  // the bit shift at which the rows were last aligned
    int16_t pointer_x_, pointer_y_;  // the latest position MOVECURSOR gave
    bool drawn_ = false;
    int16_t drawn_x_ = 0, drawn_y_ = 0;  // top-left of the drawn image
    bool excluded_ = false;
    int16_t ex_left_ = 0, ex_top_ = 0, ex_right_ = 0, ex_bottom_ = 0;
};

} // namespace planar
