#pragma once
#include "host/display/screen.h"

#include <cstdint>
#include <span>
#include <vector>

namespace host {

struct Point {
    int x, y;
    friend bool operator==(const Point&, const Point&) = default;
};

// The pixels of a line from (x1, y1) to (x2, y2), both included, in the order they are drawn: from the left
// end, in runs along the major axis, by the run-slicing rule (a 45-degree line counts as y-major).
std::vector<Point> line_pixels(int x1, int y1, int x2, int y2);

// 07h: spans on one scan, with a colour dword or an 8x8 pattern, under the header's pixel mask.
void draw_scanlines(Screen& s, std::span<const uint8_t> header, std::span<const uint8_t> spans);
// 08h: line segments with a style mask; the style carries on from segment to segment within the packet.
void draw_polyline(Screen& s, std::span<const uint8_t> header, std::span<const uint8_t> segments);

} // namespace host
