#pragma once
#include "platform/win16/kernel.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <vector>

namespace win16 {

// The GDI exports a display driver calls back, registered as module "GDI": DeviceColorMatch (ordinal 449).
// The stand-in takes its two arguments in registers, the colour dword in DX:AX (blue in the lowest byte,
// then green and red; the top byte is ignored) and the caller's translate table in ES:DI, and returns in AX
// the index of the nearest colour of its palette (the first of equally near ones).
class GdiModule {
public:
    static constexpr uint16_t DEVICE_COLOR_MATCH = 449;

    GdiModule(Kernel& k, uint16_t code_segment);
    ~GdiModule();
    GdiModule(const GdiModule&) = delete;
    GdiModule& operator=(const GdiModule&) = delete;

    // Red, green, blue of each palette index DeviceColorMatch may answer.
    std::vector<std::array<uint8_t, 3>> palette;

    struct ColourMatchCall {
        uint32_t colour;
        x86::FarPtr translate;
    };
    const std::vector<ColourMatchCall>& colour_match_calls() const { return calls_; }

    uint16_t device_color_match(uint32_t colour) const;

private:
    Kernel& k_;
    x86::CodeSegment code_;
    uint16_t module_;
    x86::FarPtr entry_;
    std::vector<ColourMatchCall> calls_;
};

} // namespace win16
