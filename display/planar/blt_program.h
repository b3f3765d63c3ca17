#pragma once
#include "display/planar/blt_rop.h"
#include "display/planar/vga_state.h"
#include "platform/x86/memory.h"

#include <array>
#include <cstdint>

namespace planar {

// Bits of a blit's flags.
constexpr uint8_t BLT_DEST_COLOUR = 0x01, BLT_DEST_SCREEN = 0x02, BLT_SOURCE_COLOUR = 0x04,
                  BLT_SOURCE_SCREEN = 0x08, BLT_SOURCE_USED = 0x10, BLT_PATTERN_USED = 0x20,
                  BLT_DEST_COLOUR_COPY = 0x40, BLT_CONVERT = 0x80;
using VgaBltFlags = uint8_t;

// Bits of an operand's flags.
constexpr uint8_t OPERAND_COLOUR = 0x01, OPERAND_DEVICE = 0x02, OPERAND_COLOUR_MEMORY = 0x04,
                  OPERAND_HUGE = 0x80;

// The source or the destination of a blit, as read from its PDEVICE or BITMAP, and how its pointer moves
// from one line to the next.
struct VgaBltOperand {
    uint16_t width = 0, height = 0, bytes_per_line = 0, bits_offset = 0, bits_selector = 0, plane_stride = 0,
             segment_index = 0, lines_per_segment = 0, fill_bytes = 0;
    uint8_t flags = 0;
    // Offset at which a huge bitmap's pointer has left its segment: reached or passed top to bottom, gone below
    // bottom to top.
    uint32_t crossing = 0;
    int16_t line_increment = 0;
};

// How the program gets a source byte.
enum class VgaBltFetch : uint8_t {
    PLAIN,           // the byte itself (also a screen read in colour-compare mode)
    COLOUR_TO_MONO,  // the four plane bytes of a 4-plane bitmap: 1 where the pixel has the background colour
    MONO_TO_COLOUR,  // a monochrome byte through the current plane's masks
};

// The work for the bytes between the first and the last.
enum class VgaBltInner : uint8_t {
    STORE,      // a constant or the pattern byte, stored
    WORD_MOVE,  // the source moved as it is
    BODY,       // fetch, shift, combine, operation, store, unrolled
};

// One operand's step to its next line.
struct VgaScanStep {
    int16_t increment = 0;
    bool huge = false;
    uint32_t crossing = 0;
    uint16_t fill_bytes = 0, segment_index = 0;
};

// The program vga_blt_compile makes for one blit: every decision fixed, so that the run tests nothing per
// byte but what the program says.
struct VgaBltProgram {
    VgaRopEntry rop{};
    bool source = false, pattern = false;
    bool plane_loop = false;   // colour destination: the line is done once for each plane
    bool select_planes = false;  // ... with the map mask and read map set for each plane (screen involved)
    VgaBltFetch fetch = VgaBltFetch::PLAIN;
    uint16_t source_plane_bytes = 0;  // colour-to-mono: the distance between a source byte's planes
    std::array<uint8_t, 4> background_xor{};  // colour-to-mono: FFh for the planes the background has
    std::array<uint16_t, 4> plane_masks{};    // mono-to-colour: (background XOR text) mask low, text mask high
    uint16_t source_plane_step = 0, dest_plane_step = 0;  // added once a plane (4-plane memory bitmaps)
    uint8_t shift = 0;          // rotate left by 1 to 4, right by 8 - shift for 5 to 7
    uint16_t combine = 0x00FF;  // kept bits in the low byte, carried bits in the high byte
    bool prime = false, one_source_byte = false, last_no_fetch = false;
    uint8_t first_mask = 0xFF, last_mask = 0xFF;
    bool has_last = false;
    uint16_t inner_count = 0;
    VgaBltInner inner = VgaBltInner::BODY;
    bool store_pattern = false, store_invert = false;  // STORE: pattern byte or FFh, inverted or not
    uint8_t unroll = 4;
    uint16_t loop_passes = 0;  // 0: the inner bytes as that many bodies without a loop
    uint8_t entry_skip = 0;    // bodies jumped over on the first pass
    bool right_to_left = false, bottom_to_top = false;
    x86::FarPtr pattern_bytes;  // 8 rows, or 4 planes of 8 rows for a colour destination
    uint8_t pattern_row = 0;
    VgaScanStep source_step, dest_step;
};

// What vga_blt_compile takes from BITBLT's set-up.
struct VgaBltPlan {
    VgaBltFlags flags = 0;
    uint8_t rop3 = 0;
    VgaBltOperand source, dest;
    uint8_t shift = 0;
    uint16_t combine = 0x00FF;
    bool prime = false, one_source_byte = false, last_no_fetch = false;
    uint8_t first_mask = 0xFF, last_mask = 0xFF;
    bool has_last = false;
    uint16_t inner_count = 0;
    bool right_to_left = false, bottom_to_top = false;
    uint16_t colour_word = 0;
    bool screen_compare = false;  // a colour screen source read in read mode 1
    x86::FarPtr pattern_bytes;
    uint8_t pattern_row = 0;
};

VgaBltProgram vga_blt_compile(const VgaBltPlan& plan);
VgaScanStep vga_blt_compile_scan_step(const VgaBltOperand& op);

// Where the program starts and how many lines it does.
struct VgaBltStart {
    x86::FarPtr source, dest;
    uint16_t lines;
};
// Runs the program. Screen bytes go through the VGA (latches, read map, map mask), memory bytes through the
// machine's memory with its limits.
void vga_blt_run(x86::Memory& mem, VgaState& vga, const VgaBltProgram& prog, const VgaBltStart& start);

} // namespace planar
