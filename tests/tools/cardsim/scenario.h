/*
 * Gives scenario tests a fixture that runs the cardsim binary through the shell, and helpers that
 * decode what it left behind. The fixture makes a folder under the temp directory and removes it
 * afterwards; run() keeps the last command's two output streams there. Images come back through
 * read_png() or parse(), and at() and bmp_colour() both give an Rgb, so pixels of the two formats
 * compare directly.
 */
#pragma once
// What the scenario tests share: cardsim run as a user runs it, in a folder of its own, and the PNG and BMP
// files it reads and writes.
#include "tools/cardsim/bmp_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace cardsimtest {

namespace fs = std::filesystem;

inline const fs::path DATA = TEST_DATA_DIR;
// The files data/make.sh makes with ImageMagick.
inline const char* const FILES[] = {"mono.bmp", "colours16.bmp", "colours100.bmp", "colours100-rle8.bmp",
                                    "truecolour.bmp"};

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

inline Png read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Png out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

// A file that cannot be opened reads as an empty vector, which parse() then reports as refused.
inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A refused file records a test failure, and std::get then throws, so the caller gets no image to
// go on with.
inline cardsim::BmpImage parse(const fs::path& path) {
    auto r = cardsim::parse_bmp(read_file(path));
    EXPECT_TRUE(std::holds_alternative<cardsim::BmpImage>(r)) << path;
    return std::get<cardsim::BmpImage>(r);
}

// The colour of pixel (x, y) (y from the top) of an uncompressed BMP.
inline Rgb bmp_colour(const cardsim::BmpImage& img, int x, int y) {
    const auto& h = img.header;
    // Rows are stored bottom up, so of 10 rows y = 0 is the last one in the bits. The height must
    // be positive for this.
    const uint8_t* row = img.bits.data() + cardsim::bmp_row_bytes(h.width, h.bit_count) * size_t(h.height - 1 - y);
    uint32_t index = 0;
    switch (h.bit_count) {
    // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 5.
    case 1: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
    case 4: index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF; break;
    case 8: index = row[x]; break;
    // Any other depth is read as 24-bit, stored blue, green, red.
    default: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    }
    // The table follows the header in entries of 4 bytes: after a 40-byte header, index 3 starts
    // at byte 52.
    const uint8_t* q = img.info.data() + h.size + 4 * index;
    return {q[2], q[1], q[0]};
}

class ScenarioTest : public ::testing::Test {
protected:
    fs::path dir;
    ScenarioTest() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("cardsim-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
    }
    ~ScenarioTest() override {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Runs a cardsim command with the arguments; returns its exit code, and its error output in `errors`.
    int run(const std::string& command_and_args, std::string* errors = nullptr) {
        fs::path err = dir / "stderr.txt";
        std::string command = std::string(CARDSIM_PATH) + " " + command_and_args + " > " +
                              (dir / "stdout.txt").string() + " 2> " + err.string();
        int status = std::system(command.c_str());
        if (errors) {
            auto e = read_file(err);
            errors->assign(e.begin(), e.end());
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
    }
};

} // namespace cardsimtest
