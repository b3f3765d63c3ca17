#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace cardsim {

// The fields of a BITMAPINFOHEADER (the first 40 bytes of a BITMAPINFO; later header versions extend it).
struct BmpInfoHeader {
    static constexpr uint32_t SIZE = 40;
    uint32_t size = SIZE;
    int32_t width = 0, height = 0;  // a negative height is a top-down bitmap
    uint16_t planes = 1, bit_count = 0;
    uint32_t compression = 0, size_image = 0;
    int32_t x_pels_per_meter = 0, y_pels_per_meter = 0;
    uint32_t clr_used = 0, clr_important = 0;

    // None of the fields is checked; `bytes` must hold at least SIZE bytes.
    static BmpInfoHeader decode(std::span<const uint8_t> bytes);
    void encode(std::span<uint8_t> out) const;
};

constexpr uint32_t BMP_RGB = 0, BMP_RLE8 = 1, BMP_RLE4 = 2;

// Bytes of one uncompressed row: whole dwords.
uint64_t bmp_row_bytes(int32_t width, uint16_t bit_count);
// Entries of the colour table a header announces: biClrUsed, or 2^bits when that is 0 at 8 bits or fewer.
uint64_t bmp_colour_entries(const BmpInfoHeader& h);

// A BMP file taken apart: the BITMAPINFO (header and colour table, bytes as in the file) and the bits.
struct BmpImage {
    BmpInfoHeader header;
    std::vector<uint8_t> info;
    std::vector<uint8_t> bits;
};

// Parses a whole file's bytes. Every length is checked against the bytes there: the 14-byte file header with
// its "BM" magic, an info header of at least 40 bytes, the colour table before the bits' offset, and the
// bits (rows x row bytes uncompressed; biSizeImage, or the rest of the file when it is 0, compressed).
// Returns the image or a one-line reason.
std::variant<BmpImage, std::string> parse_bmp(std::span<const uint8_t> file);

// A whole file: the file header, then `info` and `bits` as given.
std::vector<uint8_t> write_bmp(std::span<const uint8_t> info, std::span<const uint8_t> bits);

} // namespace cardsim
