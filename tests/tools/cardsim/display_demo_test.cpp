// cardsim display-demo through the packet link and through a build before 2.00 on the port link.
#include "scenario.h"

#include <string>

namespace {

namespace fs = std::filesystem;
using cardsimtest::Png;
using cardsimtest::Rgb;

class DisplayDemoTest : public cardsimtest::ScenarioTest {
protected:
    Png paint(const std::string& args) {
        fs::path png = dir / "desk.png";
        fs::remove(png);
        EXPECT_EQ(run("display-demo --out " + png.string() + " " + args), 0) << args;
        return cardsimtest::read_png(png);
    }
};

// Blts of every kind, text, lines, scan lines, DIBs (plain and compressed), a window frame and the cursor:
// the same picture, pixel for pixel, whichever link carried it.
TEST_F(DisplayDemoTest, PortLinkBuildPaintsTheSameDesktop) {
    for (const char* mode : {"--bpp 4", "--bpp 8", "--bpp 16", "--bpp 32", "--bpp 8 --palettised"}) {
        SCOPED_TRACE(mode);
        Png packet = paint(mode), port = paint(std::string(mode) + " --build 1.99");
        ASSERT_EQ(packet.width, 640);
        ASSERT_EQ(port.width, 640);
        EXPECT_TRUE(packet.rgb == port.rgb);
    }
}

// The arrow's inside at its hot spot's row 5 is white over the picture beneath it; the screen itself is not.
TEST_F(DisplayDemoTest, TheCursorIsShown) {
    for (const char* build : {"2.17", "1.99"}) {
        SCOPED_TRACE(build);
        Png desk = paint(std::string("--build ") + build);
        EXPECT_EQ(desk.at(211, 205), (Rgb{255, 255, 255}));
        EXPECT_NE(desk.at(226, 205), (Rgb{255, 255, 255}));
    }
}

TEST_F(DisplayDemoTest, UnknownBuildIsRefused) {
    std::string errors;
    EXPECT_NE(run("display-demo --out " + (dir / "x.png").string() + " --build 3.0", &errors), 0);
    EXPECT_NE(errors.find("--build: 3.0 not in {2.17,"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(dir / "x.png"));
}

} // namespace
