#pragma once
#include "platform/win16/gdi_records.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <span>
#include <vector>

namespace planar {

// Data that runs on over consecutive selectors `__AHINCR` apart, as huge DIBs and RLE streams do: the offset
// wraps at 64 KB and the selector steps.
x86::FarPtr huge_advance(x86::FarPtr p, uint32_t bytes);
// Bytes that can be read or written from p on: to its selector's limit, and on through the selectors after it
// while each one covers the next 64 KB of the same memory and the one before ends at FFFFh.
uint32_t huge_bytes_available(const x86::Memory& mem, x86::FarPtr p);
// `bytes` bytes from p as a plain span: the memory itself when they lie in one segment, else gathered into
// `buffer`.
std::span<const uint8_t> huge_read(x86::Memory& mem, x86::FarPtr p, uint32_t bytes, std::vector<uint8_t>& buffer);
void huge_write(x86::Memory& mem, x86::FarPtr p, std::span<const uint8_t> bytes);

// A memory bitmap's scans: `planes` plane rows of `plane_bytes` bytes each; a huge bitmap keeps
// `scans_per_segment` scans in each segment and the next segment's selector `segment_index` further on.
struct BitmapScans {
    x86::FarPtr bits;
    uint16_t plane_bytes;
    uint8_t planes;
    uint16_t segment_index;
    uint16_t scans_per_segment;
    uint16_t width, height;

    // Planes 1 (bmPlanes = 1 and bmBitsPixel = 1) or 4 (any other format).
    static BitmapScans of(const win16::BITMAP& bm);
    uint32_t stride() const { return uint32_t(plane_bytes) * planes; }
    bool mono() const { return planes == 1; }
    x86::FarPtr scan(uint16_t row) const;
    std::span<uint8_t> scan_bytes(x86::Memory& mem, uint16_t row) const { return mem.span(scan(row), stride()); }
};

} // namespace planar
