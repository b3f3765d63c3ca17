/*
 * Keeps pixels packed in rows of bytes and turns them into RGB for a PNG file. The accessors of
 * Screen check the coordinates, cut out one row and leave the bit arithmetic to the packed
 * helpers. The PNG writer reads pixels back by the same route and passes them through the colour
 * conversion.
 */
#include "host/display/screen.h"

#include <png.h>

#include <cstdio>
#include <system_error>

namespace host {

// Rows round up to whole bytes: 5 pixels at 4 bpp are 20 bits, so 3 bytes. The buffer size uses
// row_bytes_, which must stay declared before bytes_.
Screen::Screen(uint16_t width, uint16_t height, uint8_t bpp)
    : width_(width), height_(height), bpp_(bpp), row_bytes_((uint32_t(width) * bpp + 7) / 8),
      bytes_(size_t(row_bytes_) * height, 0) {}

uint32_t packed_pixel(std::span<const uint8_t> bytes, uint32_t index, uint8_t bpp) {
    uint64_t bit = uint64_t(index) * bpp;
    // One byte is enough because a 4 bpp pixel never straddles two: index 3 starts at bit 12, the
    // high nibble of byte 1.
    if (bpp < 8) return (bytes[bit / 8] >> (bit % 8)) & ((1u << bpp) - 1);
    uint32_t v = 0;
    for (unsigned i = 0; i < bpp / 8u; ++i) v |= uint32_t(bytes[bit / 8 + i]) << (8 * i);
    return v;
}

void put_packed_pixel(std::span<uint8_t> bytes, uint32_t index, uint8_t bpp, uint32_t value) {
    uint64_t bit = uint64_t(index) * bpp;
    if (bpp < 8) {
        uint8_t mask = uint8_t(((1u << bpp) - 1) << (bit % 8));
        uint8_t& b = bytes[bit / 8];
        b = uint8_t((b & ~mask) | ((value << (bit % 8)) & mask));
        return;
    }
    for (unsigned i = 0; i < bpp / 8u; ++i) bytes[bit / 8 + i] = uint8_t(value >> (8 * i));
}

uint32_t Screen::pixel(int x, int y) const {
    if (!contains(x, y)) return 0;
    return packed_pixel(std::span(bytes_).subspan(size_t(y) * row_bytes_, row_bytes_), uint32_t(x), bpp_);
}

void Screen::set_pixel(int x, int y, uint32_t value) {
    if (!contains(x, y)) return;
    put_packed_pixel(std::span(bytes_).subspan(size_t(y) * row_bytes_, row_bytes_), uint32_t(x), bpp_,
                     value & pixel_mask());
}

uint32_t screen_rgb(const Screen& s, const HostPalette& palette, uint32_t pixel) {
    switch (s.bpp()) {
    case 16: {
        // Repeating the top bits at the bottom stretches 5 bits over the full range: 31 becomes
        // 255, 16 becomes 132.
        auto scale = [](uint32_t c) { return (c << 3) | (c >> 2); };
        return scale(pixel & 0x1F) | scale((pixel >> 5) & 0x1F) << 8 | scale((pixel >> 10) & 0x1F) << 16;
    }
    case 32: return pixel & 0x00FFFFFF;
    default: {
        const auto& e = palette[pixel & 0xFF];
        return uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16;
    }
    }
}

namespace {
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
};
} // namespace

bool write_png(const Screen& s, const HostPalette& palette, const std::filesystem::path& path) {
    if (s.width() == 0 || s.height() == 0) return false;
    std::vector<uint8_t> rgb(size_t(s.width()) * 3 * s.height());
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            uint32_t c = screen_rgb(s, palette, s.pixel(x, y));
            uint8_t* p = &rgb[(size_t(y) * s.width() + size_t(x)) * 3];
            p[0] = uint8_t(c);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c >> 16);
        }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = false;
    {
        // The inner block destroys the libpng structures before the file they write to is closed.
        PngWriter w;
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (w.png) w.info = png_create_info_struct(w.png);
        // libpng reports an error by jumping back here with a nonzero value, which skips the block
        // and leaves ok false.
        if (w.png && w.info && setjmp(png_jmpbuf(w.png)) == 0) {
            png_init_io(w.png, f);
            png_set_IHDR(w.png, w.info, s.width(), s.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(w.png, w.info);
            for (int y = 0; y < s.height(); ++y) png_write_row(w.png, &rgb[size_t(y) * s.width() * 3]);
            png_write_end(w.png, w.info);
            ok = true;
        }
    }
    // fclose stands first so that the file is closed even after a failure; its result counts
    // because buffered data may only reach the disk now.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

} // namespace host
