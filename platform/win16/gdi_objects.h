#pragma once
#include "platform/win16/gdi_records.h"
#include "platform/win16/kernel.h"

#include <cstdint>
#include <span>
#include <vector>

namespace win16 {

// What GDI does for a display driver's caller: memory bitmaps (small, or huge over several 64 KB segments),
// logical pens and brushes, draw modes and room for the physical objects a driver realises, all in the
// machine's global heap. Tests and the simulator use it to play GDI.
class GdiObjects {
public:
    explicit GdiObjects(Kernel& k) : k_(k) {}

    // A memory bitmap with zeroed bits. width_bytes 0 picks the smallest even scan. A bitmap whose bits exceed
    // 64 KB is laid out huge: whole scans per segment, the remainder of each segment as fill bytes.
    x86::FarPtr create_bitmap(uint16_t width, uint16_t height, uint8_t bits_pixel, uint16_t width_bytes = 0);
    // A 4-plane bitmap of 1 bit a pixel (the 16-colour planar format): each scan holds the rows of planes 0 to
    // 3, one width_bytes after another. Huge as above, with the whole scan of four plane rows as the unit.
    x86::FarPtr create_plane_bitmap(uint16_t width, uint16_t height, uint16_t width_bytes = 0);
    // Returns the bitmap's bits and record to the heap.
    void delete_bitmap(x86::FarPtr bm);
    BITMAP bitmap(x86::FarPtr bm) const { return k_.memory().read<BITMAP>(bm); }
    // Far pointer to the first byte of scan y (of plane 0's row in a 4-plane bitmap).
    x86::FarPtr scan(x86::FarPtr bm, uint16_t y) const;
    // Bytes from one scan to the next inside a segment: width bytes times planes.
    uint32_t scan_stride(x86::FarPtr bm) const;
    // The whole scan, all its plane rows.
    std::vector<uint8_t> read_scan(x86::FarPtr bm, uint16_t y) const;
    void write_scan(x86::FarPtr bm, uint16_t y, std::span<const uint8_t> bytes);
    // One plane's row of scan y.
    x86::FarPtr plane_row(x86::FarPtr bm, uint16_t y, uint8_t plane) const;
    std::vector<uint8_t> read_plane_row(x86::FarPtr bm, uint16_t y, uint8_t plane) const;
    void write_plane_row(x86::FarPtr bm, uint16_t y, uint8_t plane, std::span<const uint8_t> bytes);

    x86::FarPtr create_pen(uint16_t style, int16_t width, uint32_t colour);
    // The LOGBRUSH followed by the physical background colour, as GDI hands it to REALIZEOBJECT.
    x86::FarPtr create_brush(uint16_t style, uint32_t colour, uint16_t hatch = 0, uint32_t physical_bk = 0);
    x86::FarPtr create_pattern_brush(x86::FarPtr pattern_bitmap);
    x86::FarPtr create_drawmode(int16_t rop2, uint32_t text_colour, uint32_t bk_colour, int16_t bk_mode = OPAQUE);
    // GDI's CURSORSHAPE: the six header words (hot spot, width, height, width in bytes, colour planes and bits
    // in one word), then the AND mask and the XOR mask, each width_bytes x height bytes.
    x86::FarPtr create_cursor_shape(uint16_t hot_x, uint16_t hot_y, uint16_t width, uint16_t height,
                                    std::span<const uint8_t> and_mask, std::span<const uint8_t> xor_mask);
    // Zeroed memory of `bytes` bytes, for physical objects and other output records.
    x86::FarPtr allocate(uint32_t bytes);

private:
    x86::FarPtr create(uint16_t width, uint16_t height, uint8_t planes, uint8_t bits_pixel, uint16_t width_bytes);

    Kernel& k_;
};

} // namespace win16
