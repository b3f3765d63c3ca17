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
    // Returns the bitmap's bits and record to the heap.
    void delete_bitmap(x86::FarPtr bm);
    BITMAP bitmap(x86::FarPtr bm) const { return k_.memory().read<BITMAP>(bm); }
    // Far pointer to the first byte of scan y.
    x86::FarPtr scan(x86::FarPtr bm, uint16_t y) const;
    std::vector<uint8_t> read_scan(x86::FarPtr bm, uint16_t y) const;
    void write_scan(x86::FarPtr bm, uint16_t y, std::span<const uint8_t> bytes);

    x86::FarPtr create_pen(uint16_t style, int16_t width, uint32_t colour);
    // The LOGBRUSH followed by the physical background colour, as GDI hands it to REALIZEOBJECT.
    x86::FarPtr create_brush(uint16_t style, uint32_t colour, uint16_t hatch = 0, uint32_t physical_bk = 0);
    x86::FarPtr create_pattern_brush(x86::FarPtr pattern_bitmap);
    x86::FarPtr create_drawmode(int16_t rop2, uint32_t text_colour, uint32_t bk_colour, int16_t bk_mode = OPAQUE);
    // Zeroed memory of `bytes` bytes, for physical objects and other output records.
    x86::FarPtr allocate(uint32_t bytes);

private:
    Kernel& k_;
};

} // namespace win16
