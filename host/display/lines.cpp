#include "host/display/lines.h"

#include "host/display/blitter.h"

#include <algorithm>
#include <cstdlib>

namespace host {

namespace {
uint16_t word(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t dword(std::span<const uint8_t> b, size_t at) { return word(b, at) | uint32_t(word(b, at + 2)) << 16; }

constexpr uint16_t SCANLINES_HEADER = 8, POLYLINE_HEADER = 16, TRANSPARENT = 0x0008, SOLID_STYLE = 0xFFFF;

BltRequest solid(uint8_t opcode, uint32_t colour) {
    BltRequest r;
    r.opcode = opcode;
    r.flags = BltRequest::SOLID;
    for (unsigned i = 0; i < 4; ++i) r.brush.push_back(uint8_t(colour >> (8 * i)));
    return r;
}
} // namespace

std::vector<Point> line_pixels(int x1, int y1, int x2, int y2) {
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    int dx = x2 - x1, dy = std::abs(y2 - y1), ystep = y2 < y1 ? -1 : 1;
    bool y_major = dx <= dy;
    int n = (y_major ? dy : dx) + 1, m = (y_major ? dx : dy) + 1;
    std::vector<Point> out;
    int x = x1, y = y1, e = m / 2, run = 0;
    auto put_run = [&] {
        for (int i = 0; i < run; ++i) {
            out.push_back({x, y});
            if (y_major)
                y += ystep;
            else
                ++x;
        }
        if (y_major)
            ++x;
        else
            y += ystep;
        run = 0;
    };
    for (int i = 0; i < n; ++i) {
        ++run;
        e += m;
        if (e >= n) {
            e -= n;
            put_run();
        }
    }
    if (run) put_run();
    return out;
}

void draw_scanlines(Screen& s, std::span<const uint8_t> h, std::span<const uint8_t> spans) {
    if (h.size() < SCANLINES_HEADER) return;
    BltRequest r;
    r.opcode = h[0];
    r.flags = word(h, 2);
    uint8_t pixel_mask = h[1];
    uint16_t n = word(h, 4), y = word(h, 6);
    uint32_t brush = std::min<uint32_t>(BltRequest::brush_bytes(r.flags, s.bpp()), uint32_t(h.size() - SCANLINES_HEADER));
    r.brush.assign(h.begin() + SCANLINES_HEADER, h.begin() + SCANLINES_HEADER + brush);
    Blitter b(s);
    uint8_t table = truth_table(r.opcode);
    if (y >= s.height()) return;
    for (size_t i = 0; i < n && 4 * i + 3 < spans.size(); ++i) {
        // Only the part of a span that lies on the screen is drawn.
        uint32_t start = word(spans, 4 * i), end = std::min<uint32_t>(word(spans, 4 * i + 2), s.width());
        for (uint32_t x = start; x < end; ++x)
            if ((pixel_mask >> (7 - x % 8)) & 1) b.put(r, table, int(x), y, 0);
    }
}

void draw_polyline(Screen& s, std::span<const uint8_t> h, std::span<const uint8_t> segments) {
    if (h.size() < POLYLINE_HEADER) return;
    uint8_t opcode = uint8_t(word(h, 0)), table = truth_table(opcode);
    bool opaque = (word(h, 2) & TRANSPARENT) == 0;
    uint16_t n = word(h, 4), style = word(h, 6);
    BltRequest pen = solid(opcode, dword(h, 8)), background = solid(opcode, dword(h, 12));
    Blitter b(s);
    for (size_t i = 0; i < n && 8 * i + 7 < segments.size(); ++i) {
        auto coord = [&](size_t k) { return int(int16_t(word(segments, 8 * i + 2 * k))); };
        for (Point p : line_pixels(coord(0), coord(1), coord(2), coord(3))) {
            bool on = true;
            if (style != SOLID_STYLE) {
                on = (style & 0x8000) != 0;
                style = uint16_t(style << 1 | (on ? 1 : 0));
            }
            if (on)
                b.put(pen, table, p.x, p.y, 0);
            else if (opaque)
                b.put(background, table, p.x, p.y, 0);
        }
    }
}

} // namespace host
