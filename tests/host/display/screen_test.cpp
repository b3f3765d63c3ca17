#include "host/display/arm_support.h"
#include "host/display/blitter.h"
#include "host/display/screen.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <random>

using host::ArmSupport;

namespace {

TEST(HostBlitter, TruthTablesOfKnownOperationCodes) {
    struct Case {
        uint8_t opcode, table;
    };
    // SRCCOPY, PATCOPY, DSTINVERT, BLACKNESS, WHITENESS, SRCINVERT, SRCPAINT, SRCAND, the identity.
    const Case cases[] = {{0x04, 0xCC}, {0x08, 0xF0}, {0x03, 0x55}, {0x00, 0x00}, {0x01, 0xFF},
                          {0x06, 0x66}, {0x16, 0xEE}, {0x10, 0x88}, {0x02, 0xAA}};
    for (const Case& c : cases) EXPECT_EQ(host::truth_table(c.opcode), c.table) << int(c.opcode);
    EXPECT_TRUE(host::table_uses_source(0xCC));
    EXPECT_FALSE(host::table_uses_source(0x5A));
}

TEST(HostScreen, PixelFormats) {
    struct Case {
        uint8_t bpp;
        uint32_t value;
        std::vector<uint8_t> row;  // pixel 1 set to value, pixel 0 left at 0
    };
    const Case cases[] = {
        {4, 0xA, {0xA0}},
        {8, 0x5C, {0x00, 0x5C}},
        {16, 0x7C1F, {0, 0, 0x1F, 0x7C}},
        {32, 0x00332211, {0, 0, 0, 0, 0x11, 0x22, 0x33, 0}},
    };
    for (const Case& c : cases) {
        host::Screen s(2, 1, c.bpp);
        s.set_pixel(1, 0, c.value | 0xFF000000u);  // bits beyond the format are not kept
        s.set_pixel(2, 0, 0xFFFFFFFF);              // outside: dropped
        EXPECT_EQ(std::vector<uint8_t>(s.bytes().begin(), s.bytes().end()), c.row) << int(c.bpp);
        EXPECT_EQ(s.pixel(1, 0), c.value);
        EXPECT_EQ(s.pixel(-1, 0), 0u);
    }
}

// The PNG holds the screen's colours: through the palette at 8 bpp, from the 5-5-5 fields at 16 bpp.
TEST(HostScreen, WritesAPng) {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("host-screen-" + std::to_string(std::random_device{}()) + ".png");
    host::HostPalette palette{};
    palette[7] = {0x12, 0x34, 0x56, 0};
    struct Case {
        uint8_t bpp;
        uint32_t pixel, rgb;
    };
    for (const Case& c : {Case{8, 7, 0x563412}, Case{16, 0x7C00 | 0x03E0, 0xFFFF00}, Case{32, 0x00102030, 0x102030}}) {
        host::Screen s(3, 2, c.bpp);
        s.set_pixel(2, 1, c.pixel);
        ASSERT_TRUE(host::write_png(s, palette, path));
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
        image.format = PNG_FORMAT_RGB;
        EXPECT_EQ(image.width, 3u);
        EXPECT_EQ(image.height, 2u);
        std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
        const uint8_t* p = &rgb[(1 * 3 + 2) * 3];
        EXPECT_EQ(uint32_t(p[0]) | p[1] << 8 | p[2] << 16, c.rgb) << int(c.bpp);
        EXPECT_EQ(rgb[0] | rgb[1] | rgb[2], 0);  // pixel 0 everywhere else: black in every format
    }
    std::filesystem::remove(path);
    EXPECT_FALSE(host::write_png(host::Screen(3, 2, 8), palette, "/nonexistent-dir/x.png"));
}

// Read-backs through the data port: 06h opens the rectangle, each 18h or 19h answers its next row.
class HostReadBack : public ::testing::Test {
protected:
    x86::Machine m;
    ArmSupport host{m};
    x86::PortBus& ports = m.ports();

    HostReadBack() {
        host.info.window_segment = 0;  // no window: everything through the port
        host.info.width = 16;
        host.info.height = 4;
        host.info.bpp = 8;
        port(0x01, {});  // START makes the screen
        for (int x = 0; x < 16; ++x) host.screen().set_pixel(x, 1, uint32_t(x + 1));
        host.screen().set_pixel(6, 1, 0x33);
    }
    void port(uint8_t command, std::vector<uint16_t> words) {
        ports.out8(0x308, 0x80);
        for (uint16_t w : words) ports.out16(0x30A, w);
        ports.out8(0x308, command);
    }
    std::vector<uint8_t> read_row(uint8_t command, size_t bytes) {
        port(command, {});
        if (ports.in8(0x308) != 0x41) return {};
        ports.out8(0x308, 0x81);
        std::vector<uint8_t> row;
        for (size_t i = 0; i < (bytes + 1) / 2; ++i) {
            uint16_t w = ports.in16(0x30A);
            row.push_back(uint8_t(w));
            if (row.size() < bytes) row.push_back(uint8_t(w >> 8));
        }
        return row;
    }
};

TEST_F(HostReadBack, RowsArePlacedOnTheDestinationGrid) {
    // Destination x 6, width 5 from source (3, 1); background colour 33h.
    port(0x06, {0x04, 0, 6, 0, 5, 2, 3, 1, 0, 0, 0x3333, 0x3333});
    EXPECT_EQ(read_row(0x18, 8), (std::vector<uint8_t>{0, 0, 4, 5, 6, 0x33, 8, 0}));
    EXPECT_EQ(read_row(0x18, 8), (std::vector<uint8_t>(8, 0)));  // row 2 is black
    EXPECT_TRUE(read_row(0x18, 8).empty());  // past the last row: refused
    EXPECT_EQ(ports.in8(0x308), 0x42);

    // Mono: bit (6 MOD 8) onwards, 1 where the pixel equals the background colour.
    port(0x06, {0x04, 0, 6, 0, 5, 1, 3, 1, 0, 0, 0x3333, 0x3333});
    EXPECT_EQ(read_row(0x19, 2), (std::vector<uint8_t>{0x00, 0x40}));
    // Another command closes the read-back.
    port(0x02, {});
    EXPECT_TRUE(read_row(0x19, 2).empty());
}

} // namespace
