#pragma once
#include "display/planar/host_link.h"
#include "display/portlink/portlink.h"
#include "platform/x86/memory.h"

#include <array>
#include <cstdint>

namespace planar {

// A blit to the screen as BITBLT has set it up: the source clipped, the cursor excluded, the brush ready
// (a monochrome-pattern brush already recoloured). Coordinates in pixels.
struct VgaHostBlt {
    x86::FarPtr dest;    // the destination device (the PDEVICE for the screen)
    int16_t dest_x, dest_y;
    x86::FarPtr source;  // the source device or memory bitmap; null when the operation takes none
    int16_t src_x, src_y;
    int16_t width, height;
    uint32_t rop;         // the ROP3 index in bits 16 to 23; the low word is not looked at
    x86::FarPtr brush;    // the physical brush, for pattern operations
    uint16_t colour_word; // background colour index in the low byte, text colour index in the high byte
};

// Hands the blit to the host when it can draw it; true (the carry flag set) when the host has it and the
// driver must not draw it.
bool vga_host_blt(portlink::PortLink& link, x86::Memory& mem, const VgaHostBlt& blt);

// The pattern block of a physical brush: its first 32 bytes (the four planes' rows) as 16 words, low byte first.
std::array<uint16_t, PATTERN_WORDS> vga_host_brush_pattern(x86::Memory& mem, x86::FarPtr brush);

// Far address of line y of a memory bitmap, plain or huge, and the lines left in its 64 KB segment from y on.
struct VgaLineAddress {
    x86::FarPtr at;
    uint16_t lines_left;
};
VgaLineAddress vga_host_bitmap_line_address(x86::Memory& mem, x86::FarPtr bitmap, uint16_t y);

// `count` source lines from line y down, each from the byte that holds pixel x, n bytes a line (a plane),
// each closed by PORTLINK_LINE_DONE; a colour line sends plane 0 to 3 one after the other.
void vga_host_send_mono_lines(portlink::PortLink& link, x86::Memory& mem, x86::FarPtr bitmap, int16_t x,
                              int16_t y, int16_t count, uint16_t n);
void vga_host_send_colour_lines(portlink::PortLink& link, x86::Memory& mem, x86::FarPtr bitmap, int16_t x,
                                int16_t y, int16_t count, uint16_t n);

} // namespace planar
