/*
 * Encodes host command records and compares them byte for byte, then checks the decoding of the
 * host's info record and the helpers for row lengths, repeated pixels and mode classes. Encoding
 * tests go through encoded(), which adds filler behind the record, and tail(), which cuts the
 * result to the bytes worth comparing. Filler that survives shows that encode stayed inside the
 * record's size. The rest are tables of inputs and expected results, with no state shared between
 * tests.
 */
#include "display/card/host_commands.h"

#include <gtest/gtest.h>

#include <vector>

using namespace card;

namespace {

// The four extra 0xEE bytes are a guard: a record that writes past its stated size changes them,
// and a comparison that reaches beyond size shows it.
std::vector<uint8_t> encoded(auto record, size_t size) {
    std::vector<uint8_t> b(size + 4, 0xEE);
    record.encode(b);
    return b;
}

// Keeps the first size bytes and drops the rest. The vector is passed by value, so the caller's
// buffer stays whole for further checks.
std::vector<uint8_t> tail(std::vector<uint8_t> b, size_t size) {
    b.resize(size);
    return b;
}

TEST(HostRecords, HeadersByteForByte) {
    // Distinct values make swapped fields visible. Words and dwords go out low byte first: 0x0304
    // becomes 4, 3 and 0x11223344 becomes 44 33 22 11.
    BltHeader blt{0x66, BltHeader::PATTERN, 1, 2, 0x0304, 5, 0xFFFF, 7, 0x11223344, 0xA1B2C3D4};
    auto b = encoded(blt, 24);
    EXPECT_EQ(tail(b, 28), (std::vector<uint8_t>{0x66, 0, 2, 0, 1, 0, 2, 0, 4, 3, 5, 0, 0xFF, 0xFF, 7, 0, 0x44, 0x33,
                                                 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE, 0xEE, 0xEE, 0xEE}));

    EXPECT_EQ(tail(encoded(SaveScreenHeader{SaveScreenHeader::RESTORE, 10, 20, 300, 0x0102}, 12), 16),
              (std::vector<uint8_t>{1, 0, 0, 0, 10, 0, 20, 0, 0x2C, 1, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(tail(encoded(RowPacketHeader{3, 0x0104}, 4), 4), (std::vector<uint8_t>{3, 0, 4, 1}));
    // A negative coordinate goes out as two's complement: -3 is 0xFFFD, sent as FD FF.
    EXPECT_EQ(tail(encoded(CursorMoveHeader{-3, 0x0201}, 4), 4), (std::vector<uint8_t>{0xFD, 0xFF, 1, 2}));
    EXPECT_EQ(tail(encoded(SetPaletteHeader{246, 10}, 4), 4), (std::vector<uint8_t>{246, 0, 10, 0}));
    EXPECT_EQ(tail(encoded(ModeRequest{1, 1024, 768, 8, 1}, 10), 12),
              (std::vector<uint8_t>{1, 0, 0, 4, 0, 3, 8, 0, 1, 0, 0xEE, 0xEE}));

    std::vector<uint8_t> m(10, 0xEE);
    // The indexed form carries the mode number 3 where the plain form has width and height, so it
    // takes 8 bytes instead of 10 and leaves the last two untouched.
    ModeRequest{0, 1024, 768, 16, 0}.encode_indexed(m, 3);
    EXPECT_EQ(m, (std::vector<uint8_t>{0, 0, 3, 0, 16, 0, 0, 0, 0xEE, 0xEE}));
}

TEST(HostRecords, UpdateColorsAndCursorShape) {
    UpdateColorsHeader u{1, 2, 3, 4, {}};
    // A falling table gives neighbouring bytes different values. The last entry, 255 - 255 = 0,
    // must land at byte 263, right after 8 header bytes and 255 earlier entries.
    for (unsigned i = 0; i < 256; ++i) u.table[i] = uint8_t(255 - i);
    auto b = encoded(u, 264);
    EXPECT_EQ(tail(b, 10), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 255, 254}));
    EXPECT_EQ(b[263], 0);
    EXPECT_EQ(b[264], 0xEE);

    CursorShapeHeader c;
    c.rows = 40;  // a taller cursor goes as its first 32 rows
    // The row number sits in the low byte of both masks. AND and XOR rows alternate after 4 header
    // bytes, so row 31's AND mask starts at 4 + 8 * 31 and its first byte is 31.
    for (unsigned r = 0; r < 32; ++r) c.and_mask[r] = 0xFFFFFF00u | r, c.xor_mask[r] = 0x80u << 24 | r;
    std::vector<uint8_t> s(CursorShapeHeader::size(32) + 4, 0xEE);
    c.encode(s);
    EXPECT_EQ(tail(s, 12), (std::vector<uint8_t>{32, 0, 32, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}));
    EXPECT_EQ(s[4 + 8 * 31], 31);
    EXPECT_EQ(s[CursorShapeHeader::size(32)], 0xEE);

    CursorShapeHeader none;
    std::vector<uint8_t> n(8, 0xEE);
    none.encode(n);
    EXPECT_EQ(n, (std::vector<uint8_t>{32, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(HostRecords, HostInfoDecode) {
    // The two 0x99 bytes at offset 14 belong to no checked field: window_offset has to come from
    // offset 16, giving 0x4000.
    const std::vector<uint8_t> r = {0x57, 0x69, 0x4E, 0x64, 0x0E, 0x02, 0x02, 0x00, 0x00, 0x04,
                                    0x00, 0x03, 0x08, 0x00, 0x99, 0x99, 0x00, 0x40, 0x0D, 0x00};
    HostInfo i = HostInfo::decode(r);
    EXPECT_TRUE(i.signature_ok());
    EXPECT_EQ(i.version, 0x020E);
    EXPECT_EQ(i.flags, HostInfo::PALETTISED);
    EXPECT_EQ(i.width, 1024);
    EXPECT_EQ(i.height, 768);
    EXPECT_EQ(i.bpp, 8);
    EXPECT_EQ(i.window_offset, 0x4000);
    EXPECT_EQ(i.window_segment, 0x0D);
    std::vector<uint8_t> bad = r;
    // Turns 0x64 into 0x44, which shows that the signature comparison is case-sensitive.
    bad[3] = 'D';
    EXPECT_FALSE(HostInfo::decode(bad).signature_ok());
}

TEST(HostRecords, ReadBackRowLengths) {
    struct Case {
        uint16_t dx, width;
        uint8_t ppd;
        uint32_t colour, mono;
    };
    // A colour row covers the whole dwords its pixels touch: dx 7, width 2 at 8 pixels per dword
    // touches two, so 8 bytes. A mono row does the same with bytes: 7 + 2 = 9 bits need 2. With dx
    // 65535 and width 1 the sum no longer fits 16 bits, and the answer must still be one dword.
    const Case cases[] = {
        {0, 1, 8, 4, 1},    {7, 2, 8, 8, 2},     {8, 8, 8, 4, 1},   {3, 4, 4, 8, 1},   {4, 4, 4, 4, 1},
        {1, 2, 2, 8, 1},    {5, 3, 1, 12, 1},    {6, 3, 4, 8, 2},   {0, 1024, 1, 4096, 128}, {0, 0, 4, 0, 0},
        {65535, 1, 4, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dx);
        SCOPED_TRACE(c.width);
        EXPECT_EQ(colour_row_bytes(c.dx, c.width, c.ppd), c.colour);
        EXPECT_EQ(mono_row_bytes(c.dx, c.width), c.mono);
    }
}

TEST(HostRecords, ColourDwordRepeatsThePixel) {
    EXPECT_EQ(colour_dword(0xA, ModeClass::BPP4), 0xAAAAAAAAu);
    EXPECT_EQ(colour_dword(0x5C, ModeClass::BPP8), 0x5C5C5C5Cu);
    EXPECT_EQ(colour_dword(0x5C, ModeClass::PALETTISED), 0x5C5C5C5Cu);
    EXPECT_EQ(colour_dword(0xF81F, ModeClass::BPP16), 0xF81FF81Fu);
    EXPECT_EQ(colour_dword(0x00112233, ModeClass::BPP32), 0x00112233u);
}

TEST(ModeClasses, FromTheHostsDepthAndFlag) {
    struct Case {
        uint16_t bpp, flags;
        std::optional<ModeClass> mc;
    };
    // The palettised flag, bit 1, counts at depth 8 alone: depths 4 and 16 ignore it, and 0xFFFD,
    // which has the other bits set, still gives BPP8.
    const Case cases[] = {
        {4, 2, ModeClass::BPP4},   {8, 0, ModeClass::BPP8},   {8, 2, ModeClass::PALETTISED},
        {8, 0xFFFD, ModeClass::BPP8}, {16, 2, ModeClass::BPP16}, {32, 0, ModeClass::BPP32},
        {24, 0, std::nullopt},     {1, 0, std::nullopt},      {15, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = setup_mode_class(c.bpp, c.flags);
        ASSERT_EQ(got.has_value(), c.mc.has_value()) << c.bpp;
        if (got) {
            EXPECT_EQ(got->mode_class, *c.mc);
            EXPECT_EQ(got->pixels_per_dword, pixels_per_dword(*c.mc));
            EXPECT_EQ(1u << got->log2_bpp, c.bpp);
        }
    }
}

} // namespace
