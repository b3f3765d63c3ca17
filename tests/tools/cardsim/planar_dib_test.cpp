// cardsim planar-dib run as a user runs it, on BMP files made with ImageMagick: each shows on the 16-colour VGA,
// and what it saves reads back to the pixels on the screen.
#include "tests/tools/cardsim/scenario.h"

#include <set>
#include <tuple>

namespace {

using namespace cardsimtest;

constexpr int SCREEN_WIDTH = 800, SCREEN_HEIGHT = 600;

const std::set<std::tuple<uint8_t, uint8_t, uint8_t>>& sixteen_colours() {
    static const std::set<std::tuple<uint8_t, uint8_t, uint8_t>> colours{
        {0, 0, 0},       {0x80, 0, 0},    {0, 0x80, 0},    {0x80, 0x80, 0}, {0, 0, 0x80},       {0x80, 0, 0x80},
        {0, 0x80, 0x80}, {0x80, 0x80, 0x80}, {0xC0, 0xC0, 0xC0}, {0xFF, 0, 0}, {0, 0xFF, 0}, {0xFF, 0xFF, 0},
        {0, 0, 0xFF},    {0xFF, 0, 0xFF}, {0, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}};
    return colours;
}

class PlanarDibTest : public ScenarioTest {
protected:
    Png show(const fs::path& bmp, const std::string& extra = "") {
        fs::path png = dir / "screen.png";
        fs::remove(png);
        EXPECT_EQ(run("planar-dib " + bmp.string() + " --out " + png.string() + " " + extra), 0) << bmp << " " << extra;
        return read_png(png);
    }
};

// Every file shows in the 16 colours inside its rectangle at the top left, black around it; a file of the
// 16 colours and the black-and-white one show exactly; the RLE8 file shows as its uncompressed twin; by way
// of a memory bitmap the screen is the same.
TEST_F(PlanarDibTest, ShowsEveryFormatInTheSixteenColours) {
    const Png uncompressed = show(DATA / "colours100.bmp");
    std::vector<std::string> files(std::begin(FILES), std::end(FILES));
    files.push_back("exact16.bmp");
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const cardsim::BmpImage img = parse(DATA / name);
        const Png screen = show(DATA / name);
        ASSERT_EQ(screen.width, SCREEN_WIDTH);
        ASSERT_EQ(screen.height, SCREEN_HEIGHT);
        const bool exact = name == "mono.bmp" || name == "exact16.bmp";
        std::set<std::tuple<uint8_t, uint8_t, uint8_t>> seen;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 100; ++x) {
                const Rgb got = screen.at(x, y);
                seen.insert({got.r, got.g, got.b});
                if (x >= img.header.width || y >= img.header.height) {
                    ASSERT_EQ(got, (Rgb{0, 0, 0})) << x << "," << y;
                } else if (exact) {
                    ASSERT_EQ(got, bmp_colour(img, x, y)) << x << "," << y;
                } else if (img.header.compression != cardsim::BMP_RGB) {
                    ASSERT_EQ(got, uncompressed.at(x, y)) << x << "," << y;
                }
            }
        for (const auto& c : seen) EXPECT_TRUE(sixteen_colours().contains(c));
        EXPECT_GE(seen.size(), name == "mono.bmp" ? 2u : 4u);
        EXPECT_EQ(show(DATA / name, "--via bitmap").rgb, screen.rgb);
    }
}

// Saved from the screen or from the bitmap, uncompressed or RLE4: a 16-colour BMP whose pixels are the
// screen's, and whose RLE4 form shows the same screen again.
TEST_F(PlanarDibTest, SavesTheScreenOrTheBitmapBackToA16ColourBmp) {
    const fs::path back = dir / "back.bmp";
    for (const char* name : {"truecolour.bmp", "colours100-rle8.bmp"})
        for (const char* via : {"screen", "bitmap"})
            for (bool rle : {false, true}) {
                SCOPED_TRACE(std::string(name) + " via " + via + (rle ? " RLE4" : ""));
                const Png screen = show(DATA / name, std::string("--via ") + via + " --save " + back.string() +
                                                         (rle ? " --rle" : ""));
                const cardsim::BmpImage saved = parse(back);
                const cardsim::BmpImage original = parse(DATA / name);
                EXPECT_EQ(saved.header.bit_count, 4);
                EXPECT_EQ(saved.header.width, original.header.width);
                EXPECT_EQ(saved.header.height, original.header.height);
                EXPECT_EQ(saved.header.compression, rle ? cardsim::BMP_RLE4 : cardsim::BMP_RGB);
                if (rle) {
                    EXPECT_EQ(show(back).rgb, screen.rgb);
                    continue;
                }
                for (int y = 0; y < saved.header.height; ++y)
                    for (int x = 0; x < saved.header.width; ++x)
                        ASSERT_EQ(bmp_colour(saved, x, y), screen.at(x, y)) << x << "," << y;
            }
}

TEST_F(PlanarDibTest, BadFilesAndOptionsAreRefused) {
    std::vector<uint8_t> bytes = read_file(DATA / "colours16.bmp");
    std::vector<uint8_t> top_down = bytes;
    top_down[14 + 8] = uint8_t(-int(top_down[14 + 8]));  // biHeight -40
    top_down[14 + 9] = top_down[14 + 10] = top_down[14 + 11] = 0xFF;
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"too short", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20)}, {"top-down", top_down}};
    for (const auto& [what, file] : files) {
        SCOPED_TRACE(what);
        write_file(dir / "bad.bmp", file);
        std::string errors;
        EXPECT_EQ(run("planar-dib " + (dir / "bad.bmp").string() + " --out " + (dir / "x.png").string(), &errors), 2);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_FALSE(fs::exists(dir / "x.png"));
    }
    EXPECT_NE(run("planar-dib " + (DATA / "colours16.bmp").string() + " --via printer"), 0);
}

} // namespace
