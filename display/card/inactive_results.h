#pragma once
#include <cstdint>

namespace card {

// The screen entries that return a value: while the display is not active each of them sends nothing and
// returns at once with the value below.
enum class ScreenEntry : uint8_t {
    BITBLT,  // with the screen as destination or source
    EXTTEXTOUT,
    STRBLT,
    SCANLINES,
    POLYLINES,
    PIXEL,
    SCANLR,
};

constexpr uint32_t inactive_result(ScreenEntry e) {
    switch (e) {
    case ScreenEntry::BITBLT: return 0;
    case ScreenEntry::EXTTEXTOUT:
    case ScreenEntry::STRBLT: return 0x80000000u;  // GDI draws the text itself
    case ScreenEntry::SCANLINES: return 1;
    case ScreenEntry::POLYLINES: return 1;
    case ScreenEntry::PIXEL: return 0x80000000u;
    case ScreenEntry::SCANLR: return 0x8000;
    }
    return 0;
}

} // namespace card
