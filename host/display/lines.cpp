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

// The runs of a line by the run-slicing rule, in drawing order: run(x, y, length, y_major, ystep) for
// `length` pixels from (x, y) along the major axis, x rightwards or y by ystep.
template <typename Run> void line_runs(int x1, int y1, int x2, int y2, Run&& run) {
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    int dx = x2 - x1, dy = std::abs(y2 - y1), ystep = y2 < y1 ? -1 : 1;
    bool y_major = dx <= dy;
    int n = (y_major ? dy : dx) + 1, m = (y_major ? dx : dy) + 1;
    // Each pixel adds m to the error term; a run ends with the pixel that takes it to n or more.
    int x = x1, y = y1, e = m / 2;
    for (int left = n; left > 0;) {
        int length = std::min((n - e + m - 1) / m, left);
        e += length * m - n;
        left -= length;
        run(x, y, length, y_major, ystep);
        if (y_major)
            y += ystep * length, ++x;
        else
            x += length, y += ystep;
    }
}

} // namespace

std::vector<Point> line_pixels(int x1, int y1, int x2, int y2) {
    std::vector<Point> out;
    line_runs(x1, y1, x2, y2, [&](int x, int y, int length, bool y_major, int ystep) {
        for (int i = 0; i < length; ++i) out.push_back(y_major ? Point{x, y + i * ystep} : Point{x + i, y});
    });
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
        int start = word(spans, 4 * i), end = std::min<int>(word(spans, 4 * i + 2), s.width());
        if (end > start) b.span(r, table, start, y, end - start, pixel_mask);
    }
}

void draw_polyline(Screen& s, std::span<const uint8_t> h, std::span<const uint8_t> segments) {
    if (h.size() < POLYLINE_HEADER) return;
    uint8_t opcode = uint8_t(word(h, 0)), table = truth_table(opcode);
    bool opaque = (word(h, 2) & TRANSPARENT) == 0;
    uint16_t n = word(h, 4), style = word(h, 6);
    BltRequest pen = solid(opcode, dword(h, 8)), background = solid(opcode, dword(h, 12));
    Blitter b(s);
    // Pixels drawn with the same brush side by side on a row are drawn together as one span.
    struct Run {
        const BltRequest* brush = nullptr;
        int x = 0, y = 0, length = 0;
    } run;
    auto draw_run = [&] {
        if (run.brush) b.span(*run.brush, table, run.x, run.y, run.length);
        run.length = 0;
    };
    auto add = [&](const BltRequest* brush, int x, int y, int length) {
        if (run.length && (brush != run.brush || y != run.y || x != run.x + run.length)) draw_run();
        if (!run.length) run = {brush, x, y, 0};
        run.length += length;
    };
    for (size_t i = 0; i < n && 8 * i + 7 < segments.size(); ++i) {
        auto coord = [&](size_t k) { return int(int16_t(word(segments, 8 * i + 2 * k))); };
        line_runs(coord(0), coord(1), coord(2), coord(3), [&](int x, int y, int length, bool y_major, int ystep) {
            if (style == SOLID_STYLE && !y_major) return add(&pen, x, y, length);
            for (int k = 0; k < length; ++k) {
                bool on = true;
                if (style != SOLID_STYLE) {
                    on = (style & 0x8000) != 0;
                    style = uint16_t(style << 1 | (on ? 1 : 0));
                }
                add(on ? &pen : opaque ? &background : nullptr, y_major ? x : x + k, y_major ? y + k * ystep : y, 1);
            }
        });
    }
    draw_run();
}

} // namespace host
