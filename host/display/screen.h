#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace host {

// The host's picture of the Windows screen, kept in the pixel format of its mode: 4 bpp with the left pixel
// in the low nibble, 8 bpp one byte a pixel, 16 bpp 5-5-5 with red in the low bits, 32 bpp 00BBGGRRh; rows
// top to bottom with no padding beyond the last byte.
class Screen {
public:
    Screen() = default;
    Screen(uint16_t width, uint16_t height, uint8_t bpp);

    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    uint8_t bpp() const { return bpp_; }
    // Significant bits of a pixel: 24 at 32 bpp, otherwise the depth.
    uint32_t pixel_mask() const { return bpp_ == 32 ? 0x00FFFFFFu : (1u << bpp_) - 1; }
    uint32_t row_bytes() const { return row_bytes_; }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

    // Pixels outside the screen read as 0 and are not written.
    uint32_t pixel(int x, int y) const;
    void set_pixel(int x, int y, uint32_t value);

    std::span<uint8_t> bytes() { return bytes_; }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    uint16_t width_ = 0, height_ = 0;
    uint8_t bpp_ = 8;
    uint32_t row_bytes_ = 0;
    std::vector<uint8_t> bytes_;
};

// Pixels of `bpp` bits packed from the lowest bits up: pixel i at bit i x bpp of the little-endian byte stream.
uint32_t packed_pixel(std::span<const uint8_t> bytes, uint32_t index, uint8_t bpp);
void put_packed_pixel(std::span<uint8_t> bytes, uint32_t index, uint8_t bpp, uint32_t value);

// Red, green, blue, flags for each index of a palettised or indexed mode.
using HostPalette = std::array<std::array<uint8_t, 4>, 256>;

// 0x00BBGGRR of a screen pixel: through the palette at 4 and 8 bpp, from the 5-5-5 fields at 16 bpp.
uint32_t screen_rgb(const Screen& s, const HostPalette& palette, uint32_t pixel);

// Writes the screen as an 8-bit RGB PNG; false (with nothing left behind) when the file cannot be written.
bool write_png(const Screen& s, const HostPalette& palette, const std::filesystem::path& path);

} // namespace host
