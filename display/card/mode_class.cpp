/*
 * Maps a colour depth to its mode class, log2 depth and pixels per dword, so 16 bpp gives 4 and 32
 * / 16 = 2.
 */
#include "display/card/mode_class.h"

namespace card {

std::optional<ModeClassInfo> setup_mode_class(uint16_t bpp, uint16_t host_flags) {
    switch (bpp) {
    case 4: return ModeClassInfo{ModeClass::BPP4, 2, 8};
    case 8:
        return ModeClassInfo{(host_flags & 0x0002) ? ModeClass::PALETTISED : ModeClass::BPP8, 3, 4};
    case 16: return ModeClassInfo{ModeClass::BPP16, 4, 2};
    case 32: return ModeClassInfo{ModeClass::BPP32, 5, 1};
    default: return std::nullopt;
    }
}

} // namespace card
