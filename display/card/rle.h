#pragma once
#include "display/card/dib_transfer.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <vector>

namespace card {

class CardDriver;

// RLE-compressed DIBs: biCompression 1 (8 bits a pixel) and 2 (4 bits a pixel).
constexpr uint8_t RLE8_COMPRESSION = 1, RLE4_COMPRESSION = 2;

// Header of HOSTCMD_DIB_BEGIN: the clipped rectangle.
struct DibBeginHeader {
    static constexpr uint16_t SIZE = 8;
    uint16_t left = 0, top = 0, right = 0, bottom = 0;
    void encode(std::span<uint8_t> out) const;
};
// Header of HOSTCMD_DIB_ROWS: one row segment; its pixels from the dword holding x follow.
struct DibRowsHeader {
    static constexpr uint16_t SIZE = 8;
    uint16_t x = 0, y = 0, width = 0;
    void encode(std::span<uint8_t> out) const;
};

// Decodes an RLE DIB into a memory bitmap (X = Y = 0, no clip) or onto the screen (BEGIN, one ROWS packet per
// visible row segment, END). Nothing is written outside the bitmap or the staging buffer, and the stream is
// read no further than biSizeImage when that is not 0, nor past the end of its memory.
DibResult rle_to_device(CardDriver& d, x86::FarPtr destination, int16_t x, int16_t y, uint16_t start,
                        uint16_t scans, x86::FarPtr bits, x86::FarPtr info, x86::FarPtr clip,
                        uint16_t& scans_done);

// Encodes scans of a memory bitmap as RLE4 or RLE8 into `bits`, or only counts the bytes when it is null;
// writes biSizeImage and, outside the palettised class, biClrUsed and the colour table.
DibResult bitmap_to_rle(CardDriver& d, x86::FarPtr bitmap, uint16_t start, uint16_t scans, x86::FarPtr bits,
                        x86::FarPtr info, x86::FarPtr translate, uint16_t& scans_done);

// The grouping of pixel values into literals and runs, writing the stream or only counting it.
class RleEncoder {
public:
    RleEncoder(bool rle8, bool count_only) : rle8_(rle8), count_only_(count_only) {}

    void rle_add_pixel(uint8_t value);
    void rle_emit_run();  // flushes the group in progress
    void end_of_line() { emit_pair(0, 0); }
    void end_of_bitmap() { emit_pair(0, 1); }

    uint32_t byte_count() const { return count_; }
    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    void emit_literal(const uint8_t* values, uint16_t n);
    void emit_pair(uint8_t a, uint8_t b);
    void emit_byte(uint8_t b);

    bool rle8_, count_only_;
    uint8_t literal_[255]{};
    uint16_t group_ = 0;  // values in the buffer: the literal prefix and the run's value
    uint8_t last_ = 0;
    uint16_t repeat_ = 0;
    uint32_t count_ = 0;
    std::vector<uint8_t> out_;
};

} // namespace card
