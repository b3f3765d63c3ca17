#pragma once
#include <cstdint>

namespace planar {

// The builds of the driver's one source: QELSVGA (800x600, the primary build), QELVGA (640x480), and the first
// 640x480 build, V01, which draws the cursor into the VGA memory itself.
enum class Build { SVGA_800x600, VGA_640x480, VGA_V01 };

struct BuildTraits {
    const char* module_name;
    uint16_t width, height;        // visible pixels
    uint16_t bytes_per_line;
    uint8_t bios_mode;
    uint16_t header_lines;         // lines of the whole-memory screen header
    uint16_t reserved_base;        // offset of the 16 reserved bytes in the A000 segment
    uint16_t horz_mm, vert_mm;
    int16_t mlo_win_x, mlo_win_y;  // metric window extents (low and high metric); viewports are +/- the size
    int16_t mhi_win_x, mhi_win_y;
    uint16_t cursor_x, cursor_y;   // initial cursor position
    uint16_t save_first_line, save_last_line;
    bool software_cursor;
};

constexpr BuildTraits traits(Build b) {
    if (b == Build::VGA_640x480 || b == Build::VGA_V01)
        return {"QELVGA", 640, 480, 80, 0x12, 819, 0xBFF0, 208, 156, 2080, 1560, 20800, 15600, 320, 240, 615, 818,
                b == Build::VGA_V01};
    return {"QELSVGA", 800, 600, 100, 0x6A, 655, 0xFFF0, 260, 195, 2600, 1950, 26000, 19500, 400, 300, 600, 654,
            false};
}

} // namespace planar
