#pragma once
#include "display/card/opcodes.h"
#include "display/card/raster_engine.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace card {

// One line segment between two pixels, both of which belong to it.
struct Segment {
    int16_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

// The pixels a line may touch, all bounds inclusive.
struct ClipBounds {
    int16_t left = 0, top = 0, right = 0, bottom = 0;
};

// Clips the coordinate pair (a1, a2) to [low, high], moving b1 and b2 along the line; false when the segment
// lies wholly outside. The end points come back ordered so that a1 < a2 or equal.
bool line_clip_axis(int16_t& a1, int16_t& b1, int16_t& a2, int16_t& b2, int16_t low, int16_t high);

// Removes the segment's last pixel (GDI's lines exclude their end point) and clips what is left; none when
// nothing is to be drawn.
std::optional<Segment> line_clip(Segment s, const ClipBounds& bounds);

// A single pixel's read-modify-write: D' = (D AND (B OR NOT m)) XOR (A AND m). Colour pixels touch the bytes
// from the start of their dword up to the pixel; mono pixels (mono = true) their byte.
void line_write_pixel(x86::Memory& m, x86::FarPtr at, uint32_t mask, std::pair<uint32_t, uint32_t> pair, bool mono);

// Draws the segments of one POLYLINES call into a memory bitmap with the run-slicing walker. Solid pens draw
// whole runs; styled pens go pixel by pixel, the style word carrying on from segment to segment.
class MemoryLines {
public:
    // pen and background are replicated colours (all ones or zeros for a mono bitmap); opaque chooses whether
    // the style's gaps take the background colour or leave the pixel alone.
    MemoryLines(x86::Memory& m, RasterEngine& raster, const BitmapInfo& bm, OpCode code, uint32_t pen,
                uint32_t background, uint16_t style_mask, bool opaque);

    void draw(Segment s);

private:
    // Where the walk is on the current scan: the dword (mono: byte) offset and the pixel's bit within it.
    struct Position {
        uint16_t offset;
        uint8_t bit;
    };
    Position position(uint16_t x) const;
    void step_right(Position& p) const;
    uint32_t mask(const Position& p) const;
    void run_x_solid(ScanWalker& scan, uint16_t& x, uint32_t run);
    void line_vrun(ScanWalker& scan, Position& p, uint32_t run);
    void run_styled(ScanWalker& scan, Position& p, uint32_t run, bool y_major);
    void line_styled_pixel(const ScanWalker& scan, const Position& p);

    x86::Memory& m_;
    RasterEngine& raster_;
    BitmapInfo bm_;
    bool mono_;
    uint8_t bpp_;
    uint32_t first_mask_;
    bool styled_;
    uint16_t style_;
    std::pair<uint32_t, uint32_t> pen_pair_, background_pair_;
};

} // namespace card
