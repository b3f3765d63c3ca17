#pragma once
#include "display/card/raster_engine.h"
#include "platform/x86/memory.h"

#include <cstdint>

namespace card {

constexpr uint32_t PIXEL_FAILED = 0x80000000u, MONO_PIXEL_SET = 0x80FFFFFFu;
constexpr uint16_t SCAN_FAILED = 0x8000, SCAN_NOT_FOUND = 0xFFFF;
// SCANLR's style bits.
constexpr uint16_t SCAN_FOR_COLOUR = 0x0001, SCAN_LEFTWARDS = 0x0002;

// Reads and searches along one scan of a memory bitmap. A colour pixel is read through the word that holds
// it when it lies in the low half of its dword, so that the scan is never read beyond its last word.
class MemoryScan {
public:
    MemoryScan(const x86::Memory& m, const RasterEngine& raster, const BitmapInfo& bm, uint16_t y);

    uint32_t colour_pixel(uint16_t x) const;
    bool mono_pixel(uint16_t x) const;

    // Searches from x over `count` pixels for the first that is (eq) or is not (ne) the pixel value; the
    // mono scans stop at the first bit that differs from `value`. They return the x found or FFFFh.
    uint16_t scan_colour_right_ne(uint16_t x, uint32_t count, uint32_t pixel) const;
    uint16_t scan_colour_right_eq(uint16_t x, uint32_t count, uint32_t pixel) const;
    uint16_t scan_colour_left_ne(uint16_t x, uint32_t count, uint32_t pixel) const;
    uint16_t scan_colour_left_eq(uint16_t x, uint32_t count, uint32_t pixel) const;
    uint16_t scan_mono_right(uint16_t x, uint32_t count, bool value) const;
    uint16_t scan_mono_left(uint16_t x, uint32_t count, bool value) const;

private:
    template <class Stop> uint16_t scan(uint16_t x, uint32_t count, int step, Stop stop) const;

    const x86::Memory& m_;
    const PixelFormat& f_;
    x86::FarPtr scan_;
};

} // namespace card
