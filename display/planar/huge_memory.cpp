/*
 * Reads and writes memory blocks larger than 64 KB, which span a run of selectors AHINCR apart.
 * Each transfer is cut at segment ends and the pointer moved on by huge_advance; the bitmap view
 * applies similar stepping to scan lines.
 */
#include "display/planar/huge_memory.h"

#include <algorithm>

namespace planar {

// Offset 0xFFF0 plus 0x20 is 0x10010: one selector step on, offset 0x10.
x86::FarPtr huge_advance(x86::FarPtr p, uint32_t bytes) {
    const uint32_t linear = uint32_t(p.off) + bytes;
    return {uint16_t(p.seg + (linear >> 16) * x86::Memory::AHINCR), uint16_t(linear)};
}

uint32_t huge_bytes_available(const x86::Memory& mem, x86::FarPtr p) {
    x86::Descriptor d = mem.descriptor(p.seg);
    if (!d.present || d.limit < p.off) return 0;
    uint32_t total = d.limit - p.off + 1;
    // Goes on only while the segment is a full 64 KB and the next selector's base follows
    // directly; otherwise the block ends there.
    for (uint16_t sel = p.seg; d.limit == 0xFFFF;) {
        const uint32_t base = d.base;
        sel = uint16_t(sel + x86::Memory::AHINCR);
        if (sel < x86::Memory::AHINCR) break;
        d = mem.descriptor(sel);
        if (!d.present || d.base != base + 0x10000) break;
        total += d.limit + 1;
    }
    return total;
}

// Within one segment the result points straight into memory and buffer stays untouched; otherwise
// it points into buffer and lasts only until that changes.
std::span<const uint8_t> huge_read(x86::Memory& mem, x86::FarPtr p, uint32_t bytes, std::vector<uint8_t>& buffer) {
    if (uint32_t(p.off) + bytes <= 0x10000) return mem.span(p, bytes);
    buffer.resize(bytes);
    for (uint32_t done = 0; done < bytes;) {
        const uint32_t piece = std::min(bytes - done, 0x10000u - p.off);
        std::span<uint8_t> s = mem.span(p, piece);
        std::copy(s.begin(), s.end(), buffer.begin() + done);
        done += piece;
        p = huge_advance(p, piece);
    }
    return buffer;
}

void huge_write(x86::Memory& mem, x86::FarPtr p, std::span<const uint8_t> bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const uint32_t piece = uint32_t(std::min<size_t>(bytes.size() - done, 0x10000u - p.off));
        std::span<uint8_t> s = mem.span(p, piece);
        std::copy_n(bytes.begin() + done, piece, s.begin());
        done += piece;
        p = huge_advance(p, piece);
    }
}

BitmapScans BitmapScans::of(const win16::BITMAP& bm) {
    // Any bitmap that is not one plane of one bit is treated as four planes.
    const bool mono = bm.bmPlanes == 1 && bm.bmBitsPixel == 1;
    return {x86::FarPtr::from_dword(bm.bmBits), bm.bmWidthBytes, uint8_t(mono ? 1 : 4),
            bm.bmSegmentIndex, bm.bmScanSegment, bm.bmWidth, bm.bmHeight};
}

x86::FarPtr BitmapScans::scan(uint16_t row) const {
    // Zero scans a segment also counts as plain, as the division below would fail.
    if (segment_index == 0 || scans_per_segment == 0) return {bits.seg, uint16_t(bits.off + row * stride())};
    const uint16_t segment = uint16_t(row / scans_per_segment), within = uint16_t(row % scans_per_segment);
    return {uint16_t(bits.seg + segment * segment_index), uint16_t(bits.off + within * stride())};
}

} // namespace planar
