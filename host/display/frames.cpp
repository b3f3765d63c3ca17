/*
 * Draws a window frame as up to four clipped blts, and keeps one rectangle of screen pixels for
 * later. The frame reuses a single blt request, changing its rectangle for each side while
 * operation and brush stay. save and restore walk the same clipped rectangle in the same row
 * order, so the stored pixels need no coordinates of their own.
 */
#include "host/display/frames.h"

#include "host/display/blitter.h"

#include <algorithm>

namespace host {

namespace {
int16_t signed_word(std::span<const uint8_t> b, size_t at) { return int16_t(b[at] | b[at + 1] << 8); }

struct Rect {
    int left, top, right, bottom;
};

Rect intersect(Rect a, Rect b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}
} // namespace

void draw_fast_border(Screen& s, std::span<const uint8_t> header) {
    if (header.size() < 24) return;
    auto rect_at = [&](size_t at) {
        return Rect{signed_word(header, at), signed_word(header, at + 2), signed_word(header, at + 4),
                    signed_word(header, at + 6)};
    };
    // Coordinates are signed, so a frame may start left of or above the screen; cutting the clip
    // to the screen keeps the later casts to uint16_t from wrapping.
    Rect frame = rect_at(4), clip = intersect(rect_at(16), {0, 0, s.width(), s.height()});
    int bw = signed_word(header, 12), bd = signed_word(header, 14);
    // The blt request reads the same operation and brush fields; its rectangle is set per side.
    std::optional<BltRequest> r = BltRequest::parse(header, s.bpp());
    if (!r) return;
    // The left and right sides leave the corners to the top and bottom, since an operation that
    // reads the destination would show a corner drawn twice.
    const Rect sides[4] = {
        {frame.left, frame.top, frame.right, frame.top + bd},
        {frame.left, frame.bottom - bd, frame.right, frame.bottom},
        {frame.left, frame.top + bd, frame.left + bw, frame.bottom - bd},
        {frame.right - bw, frame.top + bd, frame.right, frame.bottom - bd},
    };
    Blitter b(s);
    for (Rect side : sides) {
        Rect c = intersect(side, clip);
        if (c.right <= c.left || c.bottom <= c.top) continue;
        r->dx = r->sx = uint16_t(c.left);
        r->dy = r->sy = uint16_t(c.top);
        r->width = uint16_t(c.right - c.left);
        r->height = uint16_t(c.bottom - c.top);
        b.blt(*r);
    }
}

bool SavedRectangle::save(const Screen& s, int16_t left, int16_t top, int16_t width, int16_t height) {
    if (width <= 0 || height <= 0) return false;
    // Only the part on the screen has pixels to keep and to put back.
    int l = std::max<int>(left, 0), t = std::max<int>(top, 0);
    int r = std::min<int>(left + width, s.width()), b = std::min<int>(top + height, s.height());
    // A rectangle wholly off the screen is kept with a size of 0, and save still returns true.
    Saved v{int16_t(l), int16_t(t), int16_t(std::max(r - l, 0)), int16_t(std::max(b - t, 0)), {}};
    v.pixels.reserve(size_t(v.width) * size_t(v.height));
    for (int y = v.top; y < v.top + v.height; ++y)
        for (int x = v.left; x < v.left + v.width; ++x) v.pixels.push_back(s.pixel(x, y));
    saved_ = std::move(v);
    return true;
}

bool SavedRectangle::restore(Screen& s) {
    if (!saved_) return false;
    const Saved& v = *saved_;
    size_t i = 0;
    for (int y = v.top; y < v.top + v.height; ++y)
        for (int x = v.left; x < v.left + v.width; ++x) s.set_pixel(x, y, v.pixels[i++]);
    saved_.reset();
    return true;
}

} // namespace host
