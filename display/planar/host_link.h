#pragma once
#include "display/portlink/portlink.h"

#include <cstdint>
#include <optional>

namespace planar {

// The driver's command set on the port link. The host keeps the latest pattern and parameter block for the
// next operation byte.
using portlink::PORTLINK_PARAMS;
using portlink::PORTLINK_PATTERN;
constexpr uint8_t PORTLINK_SCREEN_BLT = 0x04, PORTLINK_PATTERN_BLT = 0x05, PORTLINK_MONO_IMAGE = 0x06,
                  PORTLINK_COLOUR_IMAGE = 0x07, PORTLINK_LINE_DONE = 0x08, PORTLINK_FAST_BORDER = 0x09,
                  PORTLINK_CURSOR_SHAPE = 0x0A, PORTLINK_CURSOR_MOVE = 0x0B, PORTLINK_CURSOR_HIDE = 0x0C;
constexpr unsigned PATTERN_WORDS = 16, BORDER_PARAM_WORDS = 11;

// How the new pixels S (source or pattern) combine with the screen D, on all four planes.
enum class VgaRopClass : uint16_t { COPY = 0, OR = 1, AND = 2, XOR = 3, XNOR = 4 };

// What a raster operation handed to the host draws from.
enum class VgaHostRopKind : uint8_t { SOURCE, PATTERN, CONSTANT };
struct VgaHostRop {
    VgaHostRopKind kind;
    VgaRopClass rop_class;
    uint16_t constant;  // the pattern word of a constant operation
};
// The offload table, keyed on the ROP3 index; none for a raster operation the driver draws itself.
std::optional<VgaHostRop> vga_host_rop(uint8_t rop3);

} // namespace planar
