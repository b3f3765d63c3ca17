#pragma once
#include "display/planar/dib_convert.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace planar {

// A rectangle with exclusive right and bottom edges, in signed 16-bit coordinates.
struct VgaRect {
    int16_t left, top, right, bottom;
    bool empty() const { return right <= left || bottom <= top; }
};
// The larger left and top, the smaller right and bottom, compared as signed numbers; an inverted result is
// returned as it stands (empty()).
VgaRect vga_intersect_rect(const VgaRect& a, const VgaRect& b);

// What decoded pixels are drawn into: a byte of a row under a mask, or a whole byte, in one colour's table
// byte. Every call lies inside the clip rectangle the decoder was given.
class RleTarget {
public:
    virtual ~RleTarget() = default;
    virtual void masked(int row, unsigned byte, uint8_t mask, uint8_t colour) = 0;
    virtual void whole(int row, unsigned byte, uint8_t colour) = 0;
};

struct RleDecode {
    bool rle8;
    int x;              // the column each row starts at
    int first_row;      // the row the stream starts in; rows go upwards from it
    int stop_row;       // decoding ends when the row goes above this one (the DIB's or destination's top)
    VgaRect clip;
    const IndexTable* table;
    uint16_t source_offset;  // offset of the stream's first byte, for the word padding of absolute runs
};

// Where an RLE transfer puts the DIB: its first column and top row in the destination, its size, the scans
// moved, and the clip rectangle already cut to the destination.
struct RleGeometry {
    int x, y;
    int width, height;
    int start, scans;
    VgaRect clip;
};
// The colour indices of `count` pixels of a row from column x0, as the encoder reads a source.
using RowReader = std::function<std::vector<uint8_t>(uint16_t row, unsigned x0, unsigned count)>;

// Decodes an RLE8 or RLE4 stream. It ends at the end-of-bitmap escape, at the end of `stream`, or when the
// row leaves [stop_row, ...).
void vga_rle_decode(std::span<const uint8_t> stream, const RleDecode& d, RleTarget& target);

// Encodes one row of colour indices (RLE8: each index a unit; RLE4: pairs of indices, high nibble first, and
// a last single one with the low nibble Fh), without the end-of-line escape.
void vga_rle_encode_row(std::span<const uint8_t> pixels, bool rle8, std::vector<uint8_t>& out);

} // namespace planar
