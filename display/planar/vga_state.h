#pragma once
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>

namespace planar {

// The 16 bytes at the end of the addressed video memory that the driver keeps for itself, by offset.
constexpr uint16_t RSV_LATCH_COLOUR = 0x0, RSV_TEXT_BACKGROUND = 0x8, RSV_FLAGS = 0x9, RSV_ONES = 0xA,
                   RSV_ZEROS = 0xB, RSV_MODE_SHADOW = 0xC, RSV_PLANE_NUMBER = 0xD, RSV_HIGH_PLANES = 0xE,
                   RSV_SAVED_LATCHES = 0xF;
// Bits of the flags byte.
constexpr uint8_t SAVE_AVAILABLE = 0x01, SAVE_AREA_SAVED = 0x02, SAVE_AREA_LOST = 0x04;

constexpr uint16_t SEQ_INDEX = 0x3C4, SEQ_DATA = 0x3C5, GC_INDEX = 0x3CE, GC_DATA = 0x3CF;
constexpr uint8_t SEQ_MAP_MASK = 2;
constexpr uint8_t GC_SET_RESET = 0, GC_ENABLE_SET_RESET = 1, GC_DATA_ROTATE = 3, GC_READ_MAP = 4, GC_MODE = 5,
                  GC_BIT_MASK = 8;

// Graphics-controller registers kept across a DOS application's use of the VGA, as (index, value) pairs
// written back as one word each, and the map mask.
struct VgaSavedRegisters {
    std::array<uint8_t, 2> enable_set_reset{GC_ENABLE_SET_RESET, 0};
    std::array<uint8_t, 2> data_rotate{GC_DATA_ROTATE, 0};
    std::array<uint8_t, 2> read_map{GC_READ_MAP, 0};
    std::array<uint8_t, 2> bit_mask{GC_BIT_MASK, 0xFF};
    uint8_t map_mask = 0x0F;
};

// The driver's resting VGA state and how it is set, saved and restored. Resting: sequencer index 2 (so the
// map mask is reached through 3C5h alone), map mask 0Fh, bit mask FFh, data rotate 0, enable set/reset 0,
// mode 0, graphics-controller index 8. `screen` is the A000 selector.
class VgaState {
public:
    VgaState(x86::Machine& m, uint16_t reserved_base) : m_(m), base_(reserved_base) {}

    void set_screen(uint16_t screen) { screen_ = screen; }
    uint16_t reserved_base() const { return base_; }
    const VgaSavedRegisters& saved() const { return saved_; }

    void vga_reset_state();
    void vga_init_latch_bytes();
    void vga_save_state();
    // Also marks the saved screen area lost: a DOS application may have used the lines it lies in.
    void vga_restore_state();
    void vga_blt_reset_registers();

    // A reserved byte through the processor's view (a read loads the latches and returns the read map plane).
    uint8_t read_reserved(uint16_t offset);
    void write_reserved(uint16_t offset, uint8_t v);
    void set_map_mask(uint8_t mask) { m_.ports().out8(SEQ_DATA, mask); }
    void set_gc(uint8_t index, uint8_t value) { m_.ports().out16(GC_INDEX, uint16_t(value << 8 | index)); }
    // The mode register, with its shadow in the reserved bytes written first.
    void set_mode(uint8_t mode);

private:
    x86::FarPtr at(uint16_t offset) const { return {screen_, uint16_t(base_ + offset)}; }
    uint8_t save_gc(uint8_t index, uint8_t resting);

    x86::Machine& m_;
    uint16_t base_;
    uint16_t screen_ = 0;
    VgaSavedRegisters saved_;
};

} // namespace planar
