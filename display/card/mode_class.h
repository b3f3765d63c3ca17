#pragma once
#include <cstdint>
#include <optional>

namespace card {

// The screen's pixel format, chosen from what the host reports: 0 = 4 bpp, 2 = 8 bpp with the fixed palette,
// 4 = 16 bpp, 6 = 32 bpp, 8 = 8 bpp palettised.
enum class ModeClass : uint8_t { BPP4 = 0, BPP8 = 2, BPP16 = 4, BPP32 = 6, PALETTISED = 8 };

struct ModeClassInfo {
    ModeClass mode_class;
    uint8_t log2_bpp;
    uint8_t pixels_per_dword;
};

// The mode class for the host's bits per pixel and flags (bit 1: the 8-bpp mode is palettised), or none for
// a depth the driver cannot draw.
std::optional<ModeClassInfo> setup_mode_class(uint16_t bpp, uint16_t host_flags);

constexpr uint8_t pixels_per_dword(ModeClass c) {
    switch (c) {
    case ModeClass::BPP4: return 8;
    case ModeClass::BPP16: return 2;
    case ModeClass::BPP32: return 1;
    default: return 4;
    }
}

// Bytes of an 8x8 brush pattern in the screen's format.
constexpr uint16_t pattern_bytes(ModeClass c) {
    switch (c) {
    case ModeClass::BPP4: return 32;
    case ModeClass::BPP16: return 128;
    case ModeClass::BPP32: return 256;
    default: return 64;
    }
}

} // namespace card
