#include "display/planar/vga_state.h"

namespace planar {

uint8_t VgaState::read_reserved(uint16_t offset) { return m_.memory().read8(at(offset)); }

void VgaState::write_reserved(uint16_t offset, uint8_t v) { m_.memory().write8(at(offset), v); }

void VgaState::set_mode(uint8_t mode) {
    write_reserved(RSV_MODE_SHADOW, mode);
    set_gc(GC_MODE, mode);
}

void VgaState::vga_init_latch_bytes() {
    m_.memory().write16(at(RSV_ONES), 0x00FF);  // +A = FFh, +B = 00h under the current map mask
    set_map_mask(0x03);
    write_reserved(RSV_HIGH_PLANES, 0x00);
    set_map_mask(0x0C);
    write_reserved(RSV_HIGH_PLANES, 0xFF);
}

void VgaState::vga_reset_state() {
    m_.ports().out8(SEQ_INDEX, SEQ_MAP_MASK);
    vga_init_latch_bytes();
    for (uint8_t plane = 4; plane-- > 0;) {
        set_map_mask(uint8_t(1 << plane));
        write_reserved(RSV_PLANE_NUMBER, plane);
    }
    set_map_mask(0x0F);
    m_.ports().out8(GC_INDEX, GC_BIT_MASK);
    write_reserved(RSV_MODE_SHADOW, 0);
}

uint8_t VgaState::save_gc(uint8_t index, uint8_t resting) {
    x86::PortBus& ports = m_.ports();
    ports.out8(GC_INDEX, index);
    uint8_t v = ports.in8(GC_DATA);
    ports.out8(GC_DATA, resting);
    return v;
}

// Write mode 1 stores the latches, so the write to +F keeps what they held when the registers were saved.
void VgaState::vga_save_state() {
    set_gc(GC_MODE, 1);
    saved_.map_mask = m_.ports().in8(SEQ_DATA);
    set_map_mask(0x0F);
    write_reserved(RSV_SAVED_LATCHES, 0);
    saved_.read_map[1] = read_reserved(RSV_PLANE_NUMBER);
    saved_.enable_set_reset[1] = save_gc(GC_ENABLE_SET_RESET, 0);
    saved_.data_rotate[1] = save_gc(GC_DATA_ROTATE, 0);
    saved_.bit_mask[1] = save_gc(GC_BIT_MASK, 0xFF);
    set_gc(GC_MODE, 0);
}

// The saved screen area is marked lost here, while the register state is the one the latch constants are
// written in: marked after the restore, the read of the flags byte would replace the latches just reloaded,
// and its write would go through the interrupted drawing's map mask, bit mask and write mode.
void VgaState::vga_restore_state() {
    set_gc(GC_DATA_ROTATE, 0);
    set_gc(GC_BIT_MASK, 0xFF);
    vga_init_latch_bytes();
    set_map_mask(0x0F);
    write_reserved(RSV_FLAGS, uint8_t(read_reserved(RSV_FLAGS) | SAVE_AREA_LOST));
    set_map_mask(saved_.map_mask);
    for (const auto& pair : {saved_.read_map, saved_.data_rotate, saved_.enable_set_reset})
        set_gc(pair[0], pair[1]);
    set_gc(GC_MODE, read_reserved(RSV_MODE_SHADOW));
    set_gc(saved_.bit_mask[0], saved_.bit_mask[1]);
    read_reserved(RSV_SAVED_LATCHES);
}

void VgaState::vga_blt_reset_registers() {
    set_map_mask(0x0F);
    set_gc(GC_BIT_MASK, 0xFF);
    set_gc(GC_DATA_ROTATE, 0);
    set_gc(GC_ENABLE_SET_RESET, 0);
    set_mode(0);
}

} // namespace planar
