#include "display/planar/resources.h"

#include <gtest/gtest.h>

namespace {

uint16_t word_at(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }
uint32_t colour_at(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) << 16 | uint32_t(v[at + 1]) << 8 | v[at + 2] | uint32_t(v[at + 3]) << 24;
}

TEST(OemResources, DisplayConfigurationAndCustomColours) {
    auto config = planar::oembin_resource(1);
    ASSERT_TRUE(config);
    ASSERT_EQ(config->size(), 112u);
    const uint16_t words[] = {17, 17, 2, 2, 1, 1, 0, 1, 1};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(word_at(*config, 2 * i), words[i]) << i;
    struct Colour {
        size_t index;
        uint32_t rgb;
    };
    for (Colour c : {Colour{0, 0xE0E0E0}, Colour{2, 0x004080}, Colour{12, 0xFFFFE8}, Colour{18, 0x000000}})
        EXPECT_EQ(colour_at(*config, 18 + 4 * c.index), c.rgb) << c.index;
    EXPECT_EQ(colour_at(*config, 18 + 4 * 17), 0xC0C0C0u);
    for (size_t i = 18 + 4 * 19; i < 112; ++i) EXPECT_EQ((*config)[i], 0) << i;

    auto custom = planar::oembin_resource(2);
    ASSERT_TRUE(custom);
    ASSERT_EQ(custom->size(), 208u);
    EXPECT_EQ(word_at(*custom, 0), 48);
    for (Colour c : {Colour{0, 0xFF8080}, Colour{1, 0xFFFFE8}, Colour{29, 0x0000A0}, Colour{46, 0x828282},
                     Colour{47, 0xFFFFFF}})
        EXPECT_EQ(colour_at(*custom, 2 + 4 * c.index), c.rgb) << c.index;
    EXPECT_FALSE(planar::oembin_resource(4));
    EXPECT_FALSE(planar::oembin_name(1));
}

TEST(OemResources, StockFontsAreThreeLogFontsNamedFonts) {
    auto fonts = planar::oembin_resource(3);
    ASSERT_TRUE(fonts);
    ASSERT_EQ(fonts->size(), 80u);
    EXPECT_EQ(planar::oembin_name(3), "FONTS");
    struct Font {
        uint16_t height, width;
        uint8_t charset, clip, quality, pitch;
        std::string face;
    };
    size_t at = 0;
    for (const Font& f : {Font{12, 8, 0xFF, 2, 2, 1, "Terminal"}, Font{12, 9, 0, 2, 2, 1, "Courier"},
                          Font{12, 9, 0, 2, 2, 2, "Helv"}}) {
        SCOPED_TRACE(f.face);
        EXPECT_EQ(word_at(*fonts, at), f.height);
        EXPECT_EQ(word_at(*fonts, at + 2), f.width);
        EXPECT_EQ(word_at(*fonts, at + 8), 0);  // weight
        EXPECT_EQ((*fonts)[at + 13], f.charset);
        EXPECT_EQ((*fonts)[at + 15], f.clip);
        EXPECT_EQ((*fonts)[at + 16], f.quality);
        EXPECT_EQ((*fonts)[at + 17], f.pitch);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fonts->data() + at + 18)), f.face);
        at += 18 + f.face.size() + 1;
    }
    for (; at < 80; ++at) EXPECT_EQ((*fonts)[at], 0);
}

} // namespace
