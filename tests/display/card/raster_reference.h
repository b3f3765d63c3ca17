#pragma once
// A slow per-pixel model of a blt into a memory bitmap, written independently of the engine: it unpacks
// pixels, evaluates the ROP3 index's truth table bit by bit and packs the result.
#include "platform/win16/gdi_objects.h"

#include <cstdint>
#include <vector>

namespace card::test {

using Scans = std::vector<std::vector<uint8_t>>;

inline uint32_t get_pixel(const std::vector<uint8_t>& row, unsigned x, unsigned bpp) {
    if (bpp == 1) return (row[x / 8] >> (7 - x % 8)) & 1;
    uint64_t bit = uint64_t(x) * bpp;
    uint32_t v = 0;
    for (unsigned i = 0; i < bpp; ++i) {
        uint64_t b = bit + i;
        v |= uint32_t((row[b / 8] >> (b % 8)) & 1) << i;
    }
    return v;
}

inline void set_pixel(std::vector<uint8_t>& row, unsigned x, unsigned bpp, uint32_t v) {
    if (bpp == 1) {
        uint8_t m = uint8_t(0x80 >> (x % 8));
        row[x / 8] = uint8_t((row[x / 8] & ~m) | ((v & 1) ? m : 0));
        return;
    }
    uint64_t bit = uint64_t(x) * bpp;
    for (unsigned i = 0; i < bpp; ++i) {
        uint64_t b = bit + i;
        uint8_t m = uint8_t(1 << (b % 8));
        row[b / 8] = uint8_t((row[b / 8] & ~m) | (((v >> i) & 1) ? m : 0));
    }
}

// Bit by bit: the result bit is bit (4P + 2S + D) of the ROP3 index.
inline uint32_t apply_rop3(uint8_t rop, uint32_t p, uint32_t s, uint32_t d, unsigned bpp) {
    uint32_t r = 0;
    for (unsigned i = 0; i < bpp; ++i) {
        unsigned v = ((p >> i) & 1) << 2 | ((s >> i) & 1) << 1 | ((d >> i) & 1);
        r |= uint32_t((rop >> v) & 1) << i;
    }
    return r;
}

// The pixel value a physical colour gives in a colour bitmap of bpp bits (32 bpp keeps 24 bits).
inline uint32_t colour_pixel(uint32_t phys, unsigned bpp) {
    return bpp == 32 ? phys & 0xFFFFFF : phys & ((1u << bpp) - 1);
}

inline Scans snapshot(const win16::GdiObjects& gdi, x86::FarPtr bm) {
    Scans s;
    for (uint16_t y = 0; y < gdi.bitmap(bm).bmHeight; ++y) s.push_back(gdi.read_scan(bm, y));
    return s;
}

} // namespace card::test
