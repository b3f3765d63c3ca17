#pragma once
#include "display/card/dib_tables.h"

#include <cstdint>
#include <functional>

namespace card {

// Row converters between the DIB formats (1, 4, 8, 24 bits: most significant bit or high nibble left; 24 bits
// blue, green, red) and the device formats (1: mono, most significant bit left; 4: low nibble left; 8; 16:
// 5-5-5; 32: 00BBGGRRh). Each converts `pixels` pixels from the start of both rows, storing whole bytes: the
// byte that holds the last pixel is written whole, its bits beyond the last pixel 0.

// How a DIB value becomes a device pixel (set).
enum class DibToDevice : uint8_t {
    TABLE,         // an index through the translated colour table
    MONO_382,      // 24 bits to mono: white when red + green + blue reach 382
    TO_4BPP,       // 24 bits through rgb_to_4bpp, rgb_to_8bpp, rgb_to_15bpp, rgb_to_32bpp
    TO_8BPP,
    TO_15BPP,
    TO_32BPP,
    COLOUR_MATCH,  // 24 bits through GDI's DeviceColorMatch
};

struct SetRowConverter {
    uint8_t dib_bits = 8, device_bits = 8;
    DibToDevice map = DibToDevice::TABLE;
    const DibTranslation* table = nullptr;
    // Called with the dword of blue, green, red, green (from the lowest byte); its low byte is the pixel.
    std::function<uint32_t(uint32_t)> colour_match;

    void operator()(const uint8_t* dib, uint8_t* device, uint32_t pixels) const;
};

// Get: a device pixel of 8 bits or fewer becomes a DIB value through `table` (indexed by the pixel; 24-bit
// values as 00RRGGBB colour references); 16- and 32-bit pixels through the conversions of their class.
struct GetRowConverter {
    uint8_t dib_bits = 8, device_bits = 8;
    const DibTranslation* table = nullptr;

    void operator()(const uint8_t* device, uint8_t* dib, uint32_t pixels) const;
};

// Bytes holding `pixels` pixels of `bits` bits.
constexpr uint32_t bytes_for_pixels(uint32_t pixels, uint32_t bits) { return uint32_t((uint64_t(pixels) * bits + 7) / 8); }

} // namespace card
