// cardsim display-dib run as a user runs it, on BMP files made with ImageMagick.
#include "tools/cardsim/bmp_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path DATA = TEST_DATA_DIR;
const char* const FILES[] = {"mono.bmp", "colours16.bmp", "colours100.bmp", "colours100-rle8.bmp", "truecolour.bmp"};
constexpr int SCREEN_WIDTH = 640, SCREEN_HEIGHT = 480;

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

Png read_png(const fs::path& path) {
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

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

cardsim::BmpImage parse(const fs::path& path) {
    auto r = cardsim::parse_bmp(read_file(path));
    EXPECT_TRUE(std::holds_alternative<cardsim::BmpImage>(r)) << path;
    return std::get<cardsim::BmpImage>(r);
}

// The colour of pixel (x, y) (y from the top) of an uncompressed BMP.
Rgb bmp_colour(const cardsim::BmpImage& img, int x, int y) {
    const auto& h = img.header;
    const uint8_t* row = img.bits.data() + cardsim::bmp_row_bytes(h.width, h.bit_count) * size_t(h.height - 1 - y);
    uint32_t index = 0;
    switch (h.bit_count) {
    case 1: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
    case 4: index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF; break;
    case 8: index = row[x]; break;
    default: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    }
    const uint8_t* q = img.info.data() + h.size + 4 * index;
    return {q[2], q[1], q[0]};
}

class DisplayDibTest : public ::testing::Test {
protected:
    fs::path dir;
    DisplayDibTest() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("display-dib-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
    }
    ~DisplayDibTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Runs cardsim with the arguments; returns its exit code, and its error output in `errors`.
    int cardsim(const std::string& args, std::string* errors = nullptr) {
        fs::path err = dir / "stderr.txt";
        std::string command = std::string(CARDSIM_PATH) + " display-dib " + args + " > " + (dir / "stdout.txt").string() +
                              " 2> " + err.string();
        int status = std::system(command.c_str());
        if (errors) {
            auto e = read_file(err);
            errors->assign(e.begin(), e.end());
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Png show(const fs::path& bmp, int bpp, const std::string& extra = "") {
        fs::path png = dir / "screen.png";
        fs::remove(png);
        EXPECT_EQ(cardsim(bmp.string() + " --out " + png.string() + " --bpp " + std::to_string(bpp) + " " + extra), 0)
            << bmp;
        return read_png(png);
    }
};

TEST_F(DisplayDibTest, ShowsEveryFormatAtEveryDepthAndAt32BppInItsOwnColours) {
    for (int bpp : {4, 8, 16, 32}) {
        Png uncompressed = show(DATA / "colours100.bmp", bpp, "--at 7,5");
        for (const char* name : FILES) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(bpp) + " bpp");
            const cardsim::BmpImage img = parse(DATA / name);
            Png screen = show(DATA / name, bpp, "--at 7,5");
            ASSERT_EQ(screen.width, SCREEN_WIDTH);
            ASSERT_EQ(screen.height, SCREEN_HEIGHT);
            const bool rle = img.header.compression != cardsim::BMP_RGB;
            for (int y = 0; y < 60; ++y)
                for (int x = 0; x < 80; ++x) {
                    bool inside = x >= 7 && x < 7 + img.header.width && y >= 5 && y < 5 + img.header.height;
                    Rgb got = screen.at(x, y);
                    if (!inside) {
                        ASSERT_EQ(got, (Rgb{0, 0, 0})) << x << "," << y;
                    } else if (rle) {
                        // The RLE8 file holds the same picture as its uncompressed twin.
                        ASSERT_EQ(got, uncompressed.at(x, y)) << x << "," << y;
                    } else if (bpp == 32) {
                        ASSERT_EQ(got, bmp_colour(img, x - 7, y - 5)) << x << "," << y;
                    }
                }
        }
    }
}

TEST_F(DisplayDibTest, ClipKeepsTheRestOfTheScreen) {
    Png screen = show(DATA / "truecolour.bmp", 32, "--at 10,10 --clip 20,15,40,30");
    const cardsim::BmpImage img = parse(DATA / "truecolour.bmp");
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x) {
            bool inside = x >= 20 && x < 40 && y >= 15 && y < 30;
            ASSERT_EQ(screen.at(x, y), (inside ? bmp_colour(img, x - 10, y - 10) : Rgb{0, 0, 0})) << x << "," << y;
        }
}

TEST_F(DisplayDibTest, GetGivesTheBitsBackExactlyAt32BppAndInTheDeviceColoursThroughRle) {
    fs::path out = dir / "back.bmp";
    ASSERT_EQ(cardsim((DATA / "truecolour.bmp").string() + " --get " + out.string() + " --bpp 32"), 0);
    const cardsim::BmpImage in = parse(DATA / "truecolour.bmp"), back = parse(out);
    EXPECT_EQ(back.header.bit_count, 24);
    EXPECT_EQ(back.bits, in.bits);
    // Through RLE8 at 8 bpp and RLE4 at 4 bpp: the file read back shows what the original showed.
    for (auto [name, bpp, compression] : {std::tuple{"colours100.bmp", 8, cardsim::BMP_RLE8},
                                          std::tuple{"colours16.bmp", 4, cardsim::BMP_RLE4},
                                          std::tuple{"colours100-rle8.bmp", 8, cardsim::BMP_RLE8}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(cardsim((DATA / name).string() + " --get " + out.string() + " --rle --bpp " + std::to_string(bpp)), 0);
        EXPECT_EQ(parse(out).header.compression, compression);
        Png original = show(DATA / name, bpp), again = show(out, bpp);
        EXPECT_EQ(original.rgb, again.rgb);
    }
}

TEST_F(DisplayDibTest, BadFilesGetOneLineAndExitCode2) {
    std::vector<uint8_t> good = read_file(DATA / "colours16.bmp");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> magic = good, table = good;
    magic[0] = 'X';
    table[14 + 32] = 0xFF;  // biClrUsed far beyond the file
    const Case cases[] = {{"too short", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
                          {"wrong magic", magic},
                          {"colour table past the end", table},
                          {"bits cut short", std::vector<uint8_t>(good.begin(), good.end() - 10)}};
    for (const Case& c : cases) {
        fs::path bad = dir / "bad.bmp";
        std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        std::string errors;
        EXPECT_EQ(cardsim(bad.string() + " --out " + (dir / "x.png").string(), &errors), 2) << c.name;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
        EXPECT_FALSE(fs::exists(dir / "x.png")) << c.name;
    }
}

} // namespace
