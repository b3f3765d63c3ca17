#pragma once
#include "display/planar/blt_program.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <optional>

namespace planar {

// BITBLT's set-up steps before the program is made.

// The operand's record (a PDEVICE or a GDI BITMAP, read through the same layout); none for a format other
// than 1 plane or 4 planes of 1 bit.
std::optional<VgaBltOperand> vga_blt_copy_device_info(x86::Memory& mem, x86::FarPtr device);

// Both operands and the blit flags; the colour word when converting. False for a refusal.
struct VgaBltDevices {
    VgaBltOperand source, dest;
    VgaBltFlags flags = 0;
    uint16_t colour_word = 0;
};
bool vga_blt_get_devices(x86::Memory& mem, x86::FarPtr dest, x86::FarPtr source, const VgaRopEntry& rop,
                         x86::FarPtr drawmode, VgaBltDevices& out);

// The pattern the program reads for the blit, after a monochrome-pattern brush has taken the draw mode's
// colours; none for a null or hollow brush. `scratch` is 8 bytes of stack for a pattern made here.
std::optional<x86::FarPtr> vga_blt_prepare_brush(x86::Memory& mem, x86::FarPtr brush, x86::FarPtr drawmode,
                                                 VgaBltFlags flags, x86::FarPtr scratch);

// The operand's first byte for the first line processed, its line increment and its segment crossing.
x86::FarPtr vga_blt_compute_address(VgaBltOperand& op, int16_t x, int16_t y, bool bottom_to_top);

// The horizontal set-up: direction, shift, masks, prime fetch and the marks, the inner count.
void vga_blt_horizontal(VgaBltPlan& plan, int16_t src_x, int16_t dest_x, int16_t x_ext);

} // namespace planar
