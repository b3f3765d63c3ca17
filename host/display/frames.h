#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host {

// A window frame (command 09h): header of 24 bytes (operation code, brush flags, frame left, top, right,
// bottom, border width, border depth, clip left, top, right, bottom) and the brush as after a blt header.
// The four sides are drawn with the operation, each clipped to the clip rectangle; right and bottom edges
// are exclusive.
void draw_fast_border(Screen& s, std::span<const uint8_t> header);

// The one rectangle of screen pixels the host keeps for the driver (command 0Ah).
class SavedRectangle {
public:
    // Keeps the pixels of the rectangle, replacing any kept before; false for an empty one.
    bool save(const Screen& s, int16_t left, int16_t top, int16_t width, int16_t height);
    // Puts the kept pixels back where they came from and lets them go; false when none are kept.
    bool restore(Screen& s);
    bool held() const { return bool(saved_); }
    void forget() { saved_.reset(); }

private:
    struct Saved {
        int16_t left, top, width, height;
        std::vector<uint32_t> pixels;
    };
    std::optional<Saved> saved_;
};

} // namespace host
