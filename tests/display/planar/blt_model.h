#pragma once
// Pixels of the screen and of memory bitmaps read straight from their bytes, and an independent per-pixel
// model of a blit, for comparing what BITBLT drew.
#include "display/planar/phys_objects.h"
#include "platform/hw/vga.h"
#include "platform/win16/gdi_objects.h"

#include <cstdint>
#include <random>
#include <vector>

namespace planartest {

struct Surface {
    enum Kind { SCREEN, MONO, COLOUR } kind;
    x86::FarPtr device;  // the PDEVICE or the BITMAP
    int width, height;
    unsigned bytes_per_line;
    bool colour() const { return kind != MONO; }
};

// Colour indices (or 0/1 for a monochrome bitmap), row by row.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint8_t> at;
    uint8_t operator()(int x, int y) const { return at[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t& operator()(int x, int y) { return at[size_t(y) * size_t(width) + size_t(x)]; }
    friend bool operator==(const Pixels&, const Pixels&) = default;
};

class SurfaceIo {
public:
    SurfaceIo(hw::Vga& vga, win16::GdiObjects& gdi) : vga_(vga), gdi_(gdi) {}

    Pixels read(const Surface& s) const {
        Pixels p{s.width, s.height, std::vector<uint8_t>(size_t(s.width) * size_t(s.height))};
        for (int y = 0; y < s.height; ++y) {
            std::vector<std::vector<uint8_t>> rows = plane_rows(s, y);
            for (int x = 0; x < s.width; ++x) {
                uint8_t v = 0;
                for (size_t n = 0; n < rows.size(); ++n) v |= uint8_t((rows[n][size_t(x >> 3)] >> (7 - (x & 7)) & 1) << n);
                p(x, y) = v;
            }
        }
        return p;
    }

    void randomize(const Surface& s, std::mt19937& rng) const {
        for (int y = 0; y < s.height; ++y)
            for (unsigned n = 0; n < (s.colour() ? 4u : 1u); ++n) {
                std::vector<uint8_t> row(s.bytes_per_line);
                for (uint8_t& b : row) b = uint8_t(rng());
                write_row(s, y, n, row);
            }
    }

    void write_row(const Surface& s, int y, unsigned plane, const std::vector<uint8_t>& row) const {
        if (s.kind == Surface::SCREEN) {
            std::copy(row.begin(), row.end(), vga_.plane(plane).begin() + long(size_t(y) * s.bytes_per_line));
        } else {
            gdi_.write_plane_row(s.device, uint16_t(y), uint8_t(plane), row);
        }
    }

private:
    std::vector<std::vector<uint8_t>> plane_rows(const Surface& s, int y) const {
        std::vector<std::vector<uint8_t>> rows;
        for (unsigned n = 0; n < (s.colour() ? 4u : 1u); ++n) {
            if (s.kind == Surface::SCREEN) {
                auto plane = vga_.plane(n).subspan(size_t(y) * s.bytes_per_line, s.bytes_per_line);
                rows.emplace_back(plane.begin(), plane.end());
            } else {
                rows.push_back(gdi_.read_plane_row(s.device, uint16_t(y), uint8_t(n)));
            }
        }
        return rows;
    }

    hw::Vga& vga_;
    win16::GdiObjects& gdi_;
};

// What a blit should leave in the destination, pixel by pixel: the ROP3 truth table applied to each plane
// bit of source, pattern and destination, with a monochrome source's 1 bits in the background colour and its
// 0 bits in the text colour, and a colour source seen by a monochrome destination as 1 where it has the
// background colour. The pattern's row and bit follow the destination pixel.
struct BltCase {
    int dest_x, dest_y, src_x, src_y, width, height;
    uint8_t rop3;
    uint8_t background, text;  // colour indices
};

inline Pixels model_blt(const Pixels& dest, bool dest_colour, const Pixels* source, bool source_colour,
                        const planar::VgaPhysBrush& brush, const BltCase& c) {
    if (((c.rop3 >> 2) & 0x33) == (c.rop3 & 0x33)) source = nullptr;  // the operation takes no source
    Pixels out = dest;
    for (int j = 0; j < c.height; ++j)
        for (int i = 0; i < c.width; ++i) {
            const int x = c.dest_x + i, y = c.dest_y + j;
            uint8_t s = source ? (*source)(c.src_x + i, c.src_y + j) : 0;
            if (source && source_colour && !dest_colour) s = s == c.background;
            else if (source && !source_colour && dest_colour) s = s ? c.background : c.text;
            uint8_t colour_pattern = 0;
            for (unsigned n = 0; n < 4; ++n)
                colour_pattern |= uint8_t((brush.planes[n][y & 7] >> (7 - (x & 7)) & 1) << n);
            uint8_t p;
            if (dest_colour) p = colour_pattern;
            else if (source && source_colour) p = colour_pattern == c.background;
            else p = brush.mono[y & 7] >> (7 - (x & 7)) & 1;
            const uint8_t d = dest(x, y);
            uint8_t r = 0;
            for (unsigned n = 0; n < (dest_colour ? 4u : 1u); ++n) {
                const unsigned index = (p >> n & 1) << 2 | (s >> n & 1) << 1 | (d >> n & 1);
                r |= uint8_t((c.rop3 >> index & 1) << n);
            }
            out(x, y) = r;
        }
    return out;
}

} // namespace planartest
