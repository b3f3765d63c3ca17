/*
 * Checks the bytes of the driver's built-in resources: the configuration and colour tables, the
 * stock fonts, and the cursors, icons and bitmaps. Small readers pick little-endian values out of
 * a resource at fixed offsets. For images, the test follows a group's entry to the image it names,
 * and check_dib works out from the header fields where the data must end, so that a wrong size,
 * depth or length shows up as a mismatch. Existence and, for the tables and groups, size are
 * asserted before fields are read, since the readers do no bounds check.
 */
#include "display/planar/resources.h"

#include <gtest/gtest.h>

namespace {

uint16_t word_at(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }
// The bytes lie in the order red, green, blue, so 00 40 80 00 reads as 0x004080. The fourth byte
// goes on top, where anything but zero makes the comparison fail.
uint32_t colour_at(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) << 16 | uint32_t(v[at + 1]) << 8 | v[at + 2] | uint32_t(v[at + 3]) << 24;
}

TEST(OemResources, DisplayConfigurationAndCustomColours) {
    auto config = planar::oembin_resource(1);
    ASSERT_TRUE(config);
    ASSERT_EQ(config->size(), 112u);
    // Nine words take 18 bytes, which is why the colours below start at offset 18.
    const uint16_t words[] = {17, 17, 2, 2, 1, 1, 0, 1, 1};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(word_at(*config, 2 * i), words[i]) << i;
    struct Colour {
        size_t index;
        uint32_t rgb;
    };
    for (Colour c : {Colour{0, 0xE0E0E0}, Colour{2, 0x004080}, Colour{12, 0xFFFFE8}, Colour{18, 0x000000}})
        EXPECT_EQ(colour_at(*config, 18 + 4 * c.index), c.rgb) << c.index;
    EXPECT_EQ(colour_at(*config, 18 + 4 * 17), 0xC0C0C0u);
    // 19 colours end at 18 + 76 = 94; the remaining 18 bytes up to 112 must be zero padding.
    for (size_t i = 18 + 4 * 19; i < 112; ++i) EXPECT_EQ((*config)[i], 0) << i;

    auto custom = planar::oembin_resource(2);
    ASSERT_TRUE(custom);
    // The count word and 48 colours of four bytes make 194 bytes; the rest of the 208 is padding.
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
    // The records have no fixed length, so the offset moves by 18 bytes, the face name and its
    // terminator: 27, 26 and 23 bytes, which ends the last record at 76.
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

#include "display/planar/image_resources.h"

namespace {

uint32_t dword_at(const std::vector<uint8_t>& v, size_t at) { return word_at(v, at) | uint32_t(word_at(v, at + 2)) << 16; }

// Checks a DIB header and its size; returns where the bits end.
size_t check_dib(const std::vector<uint8_t>& v, size_t at, uint32_t width, uint32_t height, uint16_t bits) {
    EXPECT_EQ(dword_at(v, at), 40u);
    EXPECT_EQ(dword_at(v, at + 4), width);
    EXPECT_EQ(dword_at(v, at + 8), height);
    EXPECT_EQ(word_at(v, at + 12), 1);
    EXPECT_EQ(word_at(v, at + 14), bits);
    // Rows are rounded up to whole 32-bit units: 16 pixels of 1 bit still take 4 bytes, and 32
    // pixels of 4 bits take 16.
    const size_t stride = (width * bits + 31) / 32 * 4;
    // The header, a four-byte colour for every value a pixel can have, then the rows. A cursor
    // gives 4 + 40 + 8 + 4 * 64 = 308.
    return at + 40 + 4 * (size_t(1) << bits) + stride * height;
}

// Every group names images that exist, of the size, colours and length it says.
TEST(ImageResources, GroupsNameTheirImages) {
    using planar::image_resource;
    unsigned cursors = 0, icons = 0;
    for (uint16_t id : {32512, 32513, 32514, 32515, 32516, 32640, 32641, 32642, 32643, 32644, 32645}) {
        SCOPED_TRACE(id);
        auto group = image_resource(planar::RT_GROUP_CURSOR, id);
        ASSERT_TRUE(group);
        ASSERT_EQ(group->size(), 6u + 14u);
        EXPECT_EQ(word_at(*group, 2), 2) << "cursor group";
        EXPECT_EQ(word_at(*group, 4), 1);
        // The single entry starts at 6; its last word, 12 bytes in, is the image's id, and the
        // length stands at 8 bytes in.
        auto image = image_resource(planar::RT_CURSOR, word_at(*group, 18));
        ASSERT_TRUE(image);
        EXPECT_EQ(dword_at(*group, 14), image->size());
        EXPECT_LT(word_at(*image, 0), 32);
        EXPECT_LT(word_at(*image, 2), 32);
        // Hot spot, then the DIB of the XOR mask and the AND mask, 32 rows each.
        EXPECT_EQ(check_dib(*image, 4, 32, 64, 1), image->size());
        unsigned opaque = 0;
        // The last 128 bytes are the AND mask, 32 rows of 4 bytes. A byte of 0xFF leaves eight
        // screen pixels showing through, so a shape needs at least one other byte.
        for (size_t i = image->size() - 128; i < image->size(); ++i) opaque += (*image)[i] != 0xFF;
        EXPECT_GT(opaque, 0u) << "the shape shows somewhere";
        ++cursors;
    }
    EXPECT_EQ(word_at(*image_resource(planar::RT_CURSOR, 1), 0), 0) << "the arrow's hot spot is its tip";
    for (uint16_t id = 32512; id <= 32516; ++id) {
        SCOPED_TRACE(id);
        auto group = image_resource(planar::RT_GROUP_ICON, id);
        ASSERT_TRUE(group);
        EXPECT_EQ(word_at(*group, 2), 1) << "icon group";
        const uint16_t count = word_at(*group, 4);
        // An icon group may offer several images, unlike the cursor groups above, so its size
        // follows from its own count.
        ASSERT_EQ(group->size(), 6u + 14u * count);
        for (uint16_t e = 0; e < count; ++e) {
            const size_t at = 6 + 14u * e;
            const uint8_t size = (*group)[at];
            const uint16_t bits = word_at(*group, at + 6);
            EXPECT_EQ((*group)[at + 2], 1u << bits);
            auto image = image_resource(planar::RT_ICON, word_at(*group, at + 12));
            ASSERT_TRUE(image);
            EXPECT_EQ(dword_at(*group, at + 8), image->size());
            const size_t and_mask = (size + 31u) / 32 * 4 * size;
            // The header states twice the icon's height, so check_dib counts the colour rows
            // twice. One set is taken off and the 1-bit AND mask added: 32 x 32 at 4 bits gives
            // 1128 - 512 + 128 = 744.
            EXPECT_EQ(check_dib(*image, 0, size, 2u * size, bits) - size_t(size) * ((size * bits + 31u) / 32 * 4) + and_mask,
                      image->size());
            ++icons;
        }
    }
    EXPECT_EQ(cursors, 11u);
    EXPECT_EQ(icons, 11u);
    EXPECT_FALSE(image_resource(planar::RT_CURSOR, 12));
    EXPECT_FALSE(image_resource(planar::RT_ICON, 11));
    EXPECT_FALSE(image_resource(planar::RT_ICON, 23));
    EXPECT_FALSE(image_resource(planar::RT_GROUP_ICON, 32517));
}

TEST(ImageResources, SystemBitmapsAreDibs) {
    unsigned mono = 0;
    for (uint16_t id = 32738; id != 0 && id <= 32767; ++id) {
        SCOPED_TRACE(id);
        auto bm = planar::image_resource(planar::RT_BITMAP, id);
        ASSERT_TRUE(bm);
        const uint16_t bits = word_at(*bm, 14);
        mono += bits == 1;
        EXPECT_EQ(check_dib(*bm, 0, 16, 16, bits), bm->size());
    }
    // The range holds 30 bitmaps, so at most two may have more than one bit a pixel.
    EXPECT_GE(mono, 28u);
    EXPECT_FALSE(planar::image_resource(planar::RT_BITMAP, 32737));
}

} // namespace
