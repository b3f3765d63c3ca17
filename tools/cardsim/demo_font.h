#pragma once
#include "platform/win16/kernel.h"

#include <cstdint>

namespace cardsim {

// The demos' raster font: capitals, digits and a little punctuation drawn 5x7, in the 3.0 layout. Scale 2
// doubles every pixel in a 12x16 cell; scale 1 draws them in an 8x9 cell. A proportional font gives the
// space half a cell. Returns the FONTINFO pointer GDI passes.
struct DemoFontStyle {
    int scale = 2;
    bool proportional = false;
};
x86::FarPtr demo_font(win16::Kernel& k, DemoFontStyle style = {});

}  // namespace cardsim
