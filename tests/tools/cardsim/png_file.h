/*
 * Decodes a PNG into tightly packed 8-bit RGB with libpng's simplified API, so that pixel (x, y)
 * starts at byte (y * width + x) * 3; a file that cannot be read gives an image of 0 x 0 with no
 * pixels.
 */
#pragma once
// A PNG that cardsim wrote, read back as 8-bit RGB.
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cardsimtest {

struct Rgb {
    uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const uint8_t* p = &rgb[size_t(y * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

inline Png read_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Png out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // Must be set before the size is taken, since PNG_IMAGE_SIZE counts the bytes of a pixel from
    // it.
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

} // namespace cardsimtest
