#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace planar {

// The driver's cursors, icons and system bitmaps in Windows' resource formats, as USER and GDI read them:
// cursor groups 32512 to 32516 and 32640 to 32645 (one 32x32 monochrome image each, images 1 to 11), icon
// groups 32512 to 32516 (a 32x32 16-colour and a 32x32 monochrome image each, the first also a 64x64
// monochrome one; images 12 to 22), and bitmaps 32738 to 32767 (device-independent, monochrome but for the
// last two, which are 16-colour). The pictures are the driver's own drawings of the usual kinds.
constexpr uint16_t RT_CURSOR = 1, RT_BITMAP = 2, RT_ICON = 3, RT_GROUP_CURSOR = 12, RT_GROUP_ICON = 14;
std::optional<std::vector<uint8_t>> image_resource(uint16_t type, uint16_t id);

} // namespace planar
