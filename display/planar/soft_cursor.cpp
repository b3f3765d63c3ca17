/*
 * Draws a 32 by 32 pointer shape on the planar screen and keeps the pixels beneath it in video
 * memory, so that it can be moved or erased without a repaint. A move records its position first;
 * whoever then gets the semaphore draws, and repeats until the drawn position is the latest.
 * Drawing composes the image in a work area and copies it to the screen. Because it can interrupt
 * other drawing, it saves the VGA registers and latches first and puts them back afterwards.
 */
#include "display/planar/soft_cursor.h"

#include "display/planar/cursor.h"
#include "display/planar/interrupts.h"
#include "display/planar/vga_state.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace planar {

namespace {

constexpr uint8_t GC_FUNCTION_AND = 0x08, GC_FUNCTION_XOR = 0x18;
// Five bytes hold 32 pixels at any shift from 0 to 7. Nine hold two such images up to four byte
// columns apart.
constexpr unsigned WORK_STRIDE = 9, SAVE_STRIDE = 5;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 gives -1 and -9
// gives -2. A pointer partly off the left edge thus keeps the right byte column, and x & 7 is its
// shift from there.
int floor_div8(int v) { return v >= 0 ? v / 8 : -((7 - v) / 8); }

} // namespace

VgaSoftCursor::VgaSoftCursor(x86::Machine& m, uint16_t screen_selector, const BuildTraits& t, Hooks hooks)
    : m_(m), sel_(screen_selector), bytes_per_line_(t.bytes_per_line), height_(t.height), hooks_(std::move(hooks)),
      pointer_x_(int16_t(t.cursor_x)), pointer_y_(int16_t(t.cursor_y)) {}

// A value of 1 means free and 0 held. Reading and clearing happen with interrupts off, so two
// callers cannot both see it free.
bool VgaSoftCursor::take_semaphore() {
    InterruptsOff off(m_);
    return std::exchange(semaphore_, uint8_t(0)) != 0;
}

bool VgaSoftCursor::box_overlaps_exclusion(int16_t x, int16_t y) const {
    return !(x > ex_right_ || x + 32 < ex_left_ || y > ex_bottom_ || y + 31 < ex_top_);
}

void VgaSoftCursor::MOVECURSOR(int16_t absX, int16_t absY) {
    {
        InterruptsOff off(m_);
        pointer_x_ = absX;
        pointer_y_ = absY;
    }
    // If the semaphore is held, the position stored above is enough: a draw in progress compares
    // against it before it stops.
    if (!take_semaphore()) return;
    redraw_until_current();
    semaphore_ = 1;
}

void VgaSoftCursor::CHECKCURSOR() {
    if (!take_semaphore()) return;
    redraw_until_current();
    semaphore_ = 1;
}

// Draws with interrupts enabled, so that moves arriving meanwhile are recorded; then draws again until the
// position drawn for is the latest.
void VgaSoftCursor::redraw_until_current() {
    const bool caller_interrupts = m_.interrupts_enabled();
    for (;;) {
        int16_t x, y;
        {
            InterruptsOff off(m_);
            x = pointer_x_;
            y = pointer_y_;
        }
        m_.sti();
        draw_step(x, y);
        // Interrupts go off before the comparison, so the two coordinates cannot change between
        // their tests. They come back on after the loop if the caller had them on.
        m_.cli();
        if (x == pointer_x_ && y == pointer_y_) break;
    }
    if (caller_interrupts) m_.sti();
}

void VgaSoftCursor::draw_step(int16_t pointer_x, int16_t pointer_y) {
    if ((status_ & SOFT_NO_SHAPE) || !hooks_.screen_enabled()) return;
    const int16_t x = int16_t(pointer_x - hot_x_), y = int16_t(pointer_y - hot_y_);
    if (excluded_ && box_overlaps_exclusion(x, y)) {
        if (drawn_) erase();
        status_ |= SOFT_WAITING;
        return;
    }
    // Nothing to do when the image already stands at this place; the waiting flag forces a draw
    // even there.
    if (drawn_ && !(status_ & SOFT_WAITING) && x == drawn_x_ && y == drawn_y_) return;
    draw_at(x, y);
    status_ &= uint8_t(~SOFT_WAITING);
}

void VgaSoftCursor::vga_cursor_exclude(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    // The sides widen to 16-pixel boundaries: left 21 becomes 16 and right 37 becomes 47.
    ex_left_ = int16_t(left & 0xFFF0);
    ex_top_ = top;
    ex_right_ = int16_t(right | 0x000F);
    ex_bottom_ = bottom;
    excluded_ = true;
    if (!take_semaphore()) return;
    if (drawn_ && box_overlaps_exclusion(drawn_x_, drawn_y_)) erase();
    semaphore_ = 1;
}

// Erases, then takes the hot spot and the masks; the cursor is drawn at the next MOVECURSOR or
// CHECKCURSOR. While a background switch holds the semaphore the shape still changes (the image on the
// screen, which is a DOS application's now, is forgotten rather than erased); any other holder makes it a
// no-op.
void VgaSoftCursor::SETCURSOR(x86::FarPtr lpCursorShape) {
    const bool took = take_semaphore();
    if (!took && !background_) return;
    if (took && drawn_) erase();
    drawn_ = false;
    status_ |= SOFT_NO_SHAPE;
    hot_x_ = hot_y_ = 0;
    if (!lpCursorShape.is_null()) {
        x86::Memory& mem = m_.memory();
        hot_x_ = mem.read16(lpCursorShape + CURSORSHAPE_HOT_X);
        hot_y_ = mem.read16(lpCursorShape + CURSORSHAPE_HOT_Y);
        const uint16_t height = mem.read16(lpCursorShape + CURSORSHAPE_HEIGHT);
        const uint16_t rows = std::min(height, CURSOR_MAX_ROWS);
        const std::vector<uint8_t> and_mask = mem.read_bytes(lpCursorShape + CURSORSHAPE_MASKS, 4u * rows);
        // The XOR mask follows the whole AND mask, so its offset uses the full height even when
        // fewer rows are read. A height of 32 puts it 128 bytes further on.
        const std::vector<uint8_t> xor_mask =
            mem.read_bytes(lpCursorShape + uint16_t(CURSORSHAPE_MASKS + 4 * height), 4u * rows);
        for (unsigned r = 0; r < 32; ++r)
            for (unsigned k = 0; k < 5; ++k) {
                // Missing rows and the fifth byte get AND ones and XOR zeros, which leave the
                // screen unchanged. The fifth byte takes the bits that alignment shifts out of the
                // fourth.
                const bool in = r < rows && k < 4;
                and_shape_[r][k] = in ? and_mask[4 * r + k] : 0xFF;
                xor_shape_[r][k] = in ? xor_mask[4 * r + k] : 0x00;
            }
        // Forces align_masks to rebuild the rows even if the new shape is drawn at the same shift
        // as the old one.
        shift_ = NOT_ALIGNED;
        status_ = SOFT_WAITING;
    }
    if (took) semaphore_ = 1;
}

// With the semaphore at 0, moves are still recorded but nothing is drawn. Calls must pair with
// switch_to_foreground: a second call here would save the 0 itself, and the cursor would stay
// locked.
void VgaSoftCursor::switch_to_background() {
    InterruptsOff off(m_);
    switch_semaphore_ = semaphore_;
    semaphore_ = 0;
    background_ = true;
}

void VgaSoftCursor::switch_to_foreground() {
    InterruptsOff off(m_);
    semaphore_ = switch_semaphore_;
    background_ = false;
}

// Rows of 40 bits: the AND mask shifted in with ones, the XOR mask with zeros.
void VgaSoftCursor::align_masks(unsigned shift) {
    if (shift == shift_) return;
    for (unsigned r = 0; r < 32; ++r) {
        uint64_t a = 0, x = 0;
        for (unsigned k = 0; k < 5; ++k) {
            a = a << 8 | and_shape_[r][k];
            x = x << 8 | xor_shape_[r][k];
        }
        // With shift 3, an AND row of 00 00 00 00 FF becomes E0 00 00 00 1F. The bits that drop
        // off the right end are padding.
        a = (a >> shift) | (((uint64_t(1) << shift) - 1) << (40 - shift));
        x >>= shift;
        for (unsigned k = 0; k < 5; ++k) {
            and_rows_[r][k] = uint8_t(a >> (8 * (4 - k)));
            xor_rows_[r][k] = uint8_t(x >> (8 * (4 - k)));
        }
    }
    shift_ = shift;
}

// The latches must be stored before any other read of video memory, since each read reloads them.
// The registers are read before that, because storing the latches changes the mode and the map
// mask.
VgaSoftCursor::SavedVga VgaSoftCursor::save_vga() {
    x86::PortBus& p = m_.ports();
    SavedVga s;
    s.seq_index = p.in8(SEQ_INDEX);
    p.out8(SEQ_INDEX, SEQ_MAP_MASK);
    s.map_mask = p.in8(SEQ_DATA);
    s.gc_index = p.in8(GC_INDEX);
    for (uint8_t i = 0; i < s.gc.size(); ++i) {
        p.out8(GC_INDEX, i);
        s.gc[i] = p.in8(GC_DATA);
    }
    // Write mode 1 stores the latches.
    p.out16(GC_INDEX, uint16_t(((s.gc[GC_MODE] & 0xFC) | 1) << 8 | GC_MODE));
    p.out8(SEQ_DATA, 0x0F);
    m_.memory().write8({sel_, SOFT_LATCH_SAVE}, 0);
    // The cursor's own state: write mode 0, no set/reset, no rotation, all planes.
    p.out16(GC_INDEX, uint16_t(GC_MODE));
    // A word written to the index port sets the index from its low byte and the data from its high
    // byte, so a bare register number sets that register to 0.
    p.out16(GC_INDEX, uint16_t(GC_ENABLE_SET_RESET));
    p.out16(GC_INDEX, uint16_t(GC_DATA_ROTATE));
    return s;
}

void VgaSoftCursor::restore_vga(const SavedVga& s) {
    x86::PortBus& p = m_.ports();
    for (uint8_t i = 0; i < s.gc.size(); ++i) p.out16(GC_INDEX, uint16_t(s.gc[i] << 8 | i));
    // Relies on the sequencer index still selecting the map mask, as save_vga left it; code
    // between the two must not change it.
    p.out8(SEQ_DATA, s.map_mask);
    p.out8(SEQ_INDEX, s.seq_index);
    (void)m_.memory().read8({sel_, SOFT_LATCH_SAVE});  // the latches back
    p.out8(GC_INDEX, s.gc_index);
}

// Needs bit mask 0 and all planes enabled, as its callers arrange. The read fills the latches and
// the write stores them, ignoring its data byte, so all four planes move at once.
void VgaSoftCursor::copy(uint16_t from, uint16_t to) {
    x86::Memory& mem = m_.memory();
    (void)mem.read8({sel_, from});
    mem.write8({sel_, to}, 0);
}

void VgaSoftCursor::restore_save_area_to_screen(int col, int row) {
    for (int r = 0; r < 32; ++r)
        for (int k = 0; k < 5; ++k)
            if (visible(col + k, row + r))
                copy(uint16_t(SOFT_SAVE_AREA + r * SAVE_STRIDE + k), screen_at(col + k, row + r));
}

// The caller must hold the semaphore, and the save area must still hold the background of the
// image last drawn.
void VgaSoftCursor::erase() {
    hooks_.enter_critical();
    const SavedVga saved = save_vga();
    m_.ports().out16(GC_INDEX, uint16_t(GC_BIT_MASK));  // bit mask 0: latch copies
    restore_save_area_to_screen(floor_div8(drawn_x_), drawn_y_);
    restore_vga(saved);
    drawn_ = false;
    status_ |= SOFT_WAITING;
    hooks_.leave_critical();
}

void VgaSoftCursor::draw_at(int16_t x, int16_t y) {
    hooks_.enter_critical();
    const SavedVga saved = save_vga();
    x86::PortBus& p = m_.ports();
    x86::Memory& mem = m_.memory();
    const int ncol = floor_div8(x), ocol = floor_div8(drawn_x_);
    // Close moves share one work area, so the screen goes from old image to new in one pass. From
    // (100, 50) to (117, 60) the columns are 12 and 14: the work area starts at column 12, row 50,
    // takes 9 columns by 42 rows, and the new image lies 2 columns and 10 rows into it.
    const bool shared = drawn_ && std::abs(ocol - ncol) * 8 < 40 && std::abs(drawn_y_ - y) <= 32;
    const int wcol = shared ? std::min(ocol, ncol) : ncol, wrow = shared ? std::min<int>(drawn_y_, y) : y;
    const int wcols = shared ? int(WORK_STRIDE) : 5, wrows = shared ? std::abs(drawn_y_ - y) + 32 : 32;
    auto work = [&](int col, int row) { return uint16_t(SOFT_WORK_AREA + row * int(WORK_STRIDE) + col); };

    p.out16(GC_INDEX, uint16_t(GC_BIT_MASK));  // bit mask 0: latch copies
    if (drawn_ && !shared) restore_save_area_to_screen(ocol, drawn_y_);
    for (int r = 0; r < wrows; ++r)
        for (int k = 0; k < wcols; ++k)
            if (visible(wcol + k, wrow + r)) copy(screen_at(wcol + k, wrow + r), work(k, r));
    // Lays the saved background over the old image in the work copy. This must come before the
    // save area is refilled below, or the old pointer would be saved as background.
    if (shared)
        for (int r = 0; r < 32; ++r)
            for (int k = 0; k < 5; ++k)
                copy(uint16_t(SOFT_SAVE_AREA + r * int(SAVE_STRIDE) + k), work(ocol - wcol + k, drawn_y_ - wrow + r));
    const int nc = ncol - wcol, nr = y - wrow;
    for (int r = 0; r < 32; ++r)
        for (int k = 0; k < 5; ++k) copy(work(nc + k, nr + r), uint16_t(SOFT_SAVE_AREA + r * int(SAVE_STRIDE) + k));

    align_masks(unsigned(x & 7));
    p.out16(GC_INDEX, uint16_t(0xFF << 8 | GC_BIT_MASK));
    // AND must come before XOR, or it would clear bits the XOR had set. AND 0 with XOR 0 gives
    // black, 0 with 1 white, 1 with 0 the screen, and 1 with 1 the screen inverted.
    for (auto [rows, function] : {std::pair{&and_rows_, GC_FUNCTION_AND}, std::pair{&xor_rows_, GC_FUNCTION_XOR}}) {
        p.out16(GC_INDEX, uint16_t(function << 8 | GC_DATA_ROTATE));
        for (int r = 0; r < 32; ++r)
            for (int k = 0; k < 5; ++k) {
                (void)mem.read8({sel_, work(nc + k, nr + r)});
                mem.write8({sel_, work(nc + k, nr + r)}, (*rows)[size_t(r)][size_t(k)]);
            }
    }
    p.out16(GC_INDEX, uint16_t(GC_DATA_ROTATE));
    // Bit mask 0 again, so that the finished work area goes out as latch copies.
    p.out16(GC_INDEX, uint16_t(GC_BIT_MASK));
    for (int r = 0; r < wrows; ++r)
        for (int k = 0; k < wcols; ++k)
            if (visible(wcol + k, wrow + r)) copy(work(k, r), screen_at(wcol + k, wrow + r));
    restore_vga(saved);
    drawn_ = true;
    drawn_x_ = x;
    drawn_y_ = y;
    hooks_.leave_critical();
}

} // namespace planar
