// cardsim display-dib run as a user runs it, on BMP files made with ImageMagick.
#include "tests/tools/cardsim/scenario.h"

#include <algorithm>
#include <tuple>

namespace {

using namespace cardsimtest;

constexpr int SCREEN_WIDTH = 640, SCREEN_HEIGHT = 480;

// Runs the subcommand through the fixture. show() returns the picture it wrote, always through the
// same screen.png, so keep the returned Png and not the path.
class DisplayDibTest : public ScenarioTest {
protected:
    int cardsim(const std::string& args, std::string* errors = nullptr) { return run("display-dib " + args, errors); }
    Png show(const fs::path& bmp, int bpp, const std::string& extra = "") {
        fs::path png = dir / "screen.png";
        // Without this, a run that wrote nothing would leave the previous picture to be read as
        // its result.
        fs::remove(png);
        // A fatal ASSERT_ cannot be used in a function that returns a value, so a failed run is
        // recorded and the reading goes on.
        EXPECT_EQ(cardsim(bmp.string() + " --out " + png.string() + " --bpp " + std::to_string(bpp) + " " + extra), 0)
            << bmp;
        return read_png(png);
    }
};

TEST_F(DisplayDibTest, ShowsEveryFormatAtEveryDepthAndAt32BppInItsOwnColours) {
    for (int bpp : {4, 8, 16, 32}) {
        // Shown once per depth and at the same offset as the files below, so the RLE8 picture can
        // be compared with it at equal screen coordinates.
        Png uncompressed = show(DATA / "colours100.bmp", bpp, "--at 7,5");
        for (const char* name : FILES) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(bpp) + " bpp");
            const cardsim::BmpImage img = parse(DATA / name);
            Png screen = show(DATA / name, bpp, "--at 7,5");
            ASSERT_EQ(screen.width, SCREEN_WIDTH);
            ASSERT_EQ(screen.height, SCREEN_HEIGHT);
            const bool rle = img.header.compression != cardsim::BMP_RGB;
            // Only the top left 80 x 60 pixels are compared. Below 32 bpp, an uncompressed file
            // has just its black surroundings checked here, as its colours may be changed to suit
            // the device.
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
            // The clip is left, top, right, bottom with the last two excluded: columns 20 to 39
            // and rows 15 to 29. With the picture placed at 10,10, screen pixel 20,15 shows
            // picture pixel 10,5.
            bool inside = x >= 20 && x < 40 && y >= 15 && y < 30;
            // bmp_colour is evaluated only inside the clip; at screen column 0 it would be asked
            // for column -10.
            ASSERT_EQ(screen.at(x, y), (inside ? bmp_colour(img, x - 10, y - 10) : Rgb{0, 0, 0})) << x << "," << y;
        }
}

TEST_F(DisplayDibTest, GetGivesTheBitsBackExactlyAt32BppAndInTheDeviceColoursThroughRle) {
    fs::path out = dir / "back.bmp";
    ASSERT_EQ(cardsim((DATA / "truecolour.bmp").string() + " --get " + out.string() + " --bpp 32"), 0);
    const cardsim::BmpImage in = parse(DATA / "truecolour.bmp"), back = parse(out);
    EXPECT_EQ(back.header.bit_count, 24);
    // The whole bit arrays are compared, so row order and padding bytes must match as well as the
    // colours.
    EXPECT_EQ(back.bits, in.bits);
    // Through RLE8 at 8 bpp and RLE4 at 4 bpp: the file read back shows what the original showed.
    for (auto [name, bpp, compression] : {std::tuple{"colours100.bmp", 8, cardsim::BMP_RLE8},
                                          std::tuple{"colours16.bmp", 4, cardsim::BMP_RLE4},
                                          std::tuple{"colours100-rle8.bmp", 8, cardsim::BMP_RLE8}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(cardsim((DATA / name).string() + " --get " + out.string() + " --rle --bpp " + std::to_string(bpp)), 0);
        EXPECT_EQ(parse(out).header.compression, compression);
        // The file read back holds device colours, so it is compared by what it shows and not by
        // its bytes. show() writes to screen.png and leaves back.bmp alone.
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
        write_file(bad, c.bytes);
        std::string errors;
        // A bad file counts as a bad argument, hence status 2, and it must be found out before any
        // output is created.
        EXPECT_EQ(cardsim(bad.string() + " --out " + (dir / "x.png").string(), &errors), 2) << c.name;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
        EXPECT_FALSE(fs::exists(dir / "x.png")) << c.name;
    }
}

} // namespace
