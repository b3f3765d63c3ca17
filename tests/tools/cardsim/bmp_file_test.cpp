/*
 * Builds small bitmap files in memory and checks how cardsim::parse_bmp splits them into header,
 * info block and pixel bits, or turns them down with a message. file_of takes a header from
 * header(), lays a counting pattern over the colour table and lets write_bmp put the file
 * together, so a test knows which bytes to expect back. parse_bmp returns a variant, a BmpImage on
 * success and a std::string on refusal, and the tests tell the two apart by the alternative held.
 */
#include "tools/cardsim/bmp_file.h"

#include <gtest/gtest.h>

namespace {

using cardsim::BmpInfoHeader;

// A file of `info_size` header bytes, `entries` colour-table entries, `gap` bytes before the bits and `bits`.
std::vector<uint8_t> file_of(BmpInfoHeader h, uint32_t entries, std::vector<uint8_t> bits, uint32_t gap = 0) {
    // A table shorter than the full 2^bit_count has to be stated in clr_used: 3 entries at 8 bits
    // set it to 3, while 256 leave it as header() gave it.
    if (h.bit_count <= 8 && entries != (1u << h.bit_count)) h.clr_used = entries;
    std::vector<uint8_t> info(h.size + 4 * entries + gap);
    h.encode(info);
    // The byte value wraps at 256, so byte k of the table holds k mod 256.
    for (uint32_t i = 0; i < 4 * entries; ++i) info[h.size + i] = uint8_t(i);
    std::vector<uint8_t> f = cardsim::write_bmp(info, bits);
    return f;
}

BmpInfoHeader header(int32_t w, int32_t h, uint16_t bits, uint32_t compression = cardsim::BMP_RGB) {
    BmpInfoHeader i;
    i.width = w;
    i.height = h;
    i.bit_count = bits;
    i.compression = compression;
    return i;
}

TEST(BmpFile, TakesAnUncompressedFileApart) {
    // 3 x 2 pixels at 8 bits: rows of 4 bytes, a table of 256 entries.
    std::vector<uint8_t> bits{1, 2, 3, 0, 4, 5, 6, 0};
    auto f = file_of(header(3, 2, 8), 256, bits);
    auto r = cardsim::parse_bmp(f);
    // The message is streamed only if the assertion fails; on success std::get<std::string> would
    // throw.
    ASSERT_TRUE(std::holds_alternative<cardsim::BmpImage>(r)) << std::get<std::string>(r);
    const auto& img = std::get<cardsim::BmpImage>(r);
    EXPECT_EQ(img.header.width, 3);
    EXPECT_EQ(img.header.height, 2);
    EXPECT_EQ(img.header.bit_count, 8);
    EXPECT_EQ(img.info.size(), 40u + 1024u);
    EXPECT_EQ(img.info[40 + 5], 5);
    EXPECT_EQ(img.bits, bits);
    EXPECT_EQ(cardsim::write_bmp(img.info, img.bits), f);
}

TEST(BmpFile, ColourTableFollowsALongerHeaderAndBitsMayLieFurtherOn) {
    BmpInfoHeader h = header(2, 1, 1);
    h.size = 124;
    std::vector<uint8_t> bits{0x80, 0, 0, 0};
    auto f = file_of(h, 2, bits, 6);
    auto img = std::get<cardsim::BmpImage>(cardsim::parse_bmp(f));
    EXPECT_EQ(img.info.size(), 124u + 8u);  // the gap is not part of the info
    EXPECT_EQ(img.info[124 + 4], 4);
    EXPECT_EQ(img.bits, bits);
}

TEST(BmpFile, CompressedBitsAreBiSizeImageOrTheRestOfTheFile) {
    std::vector<uint8_t> bits{2, 7, 0, 1, 0xAA, 0xBB};
    BmpInfoHeader h = header(2, 1, 8, cardsim::BMP_RLE8);
    EXPECT_EQ(std::get<cardsim::BmpImage>(cardsim::parse_bmp(file_of(h, 3, bits))).bits, bits);
    // Of the 6 bytes only the first 4 now count as bits; 0xAA and 0xBB are left over.
    h.size_image = 4;
    EXPECT_EQ(std::get<cardsim::BmpImage>(cardsim::parse_bmp(file_of(h, 3, bits))).bits,
              std::vector<uint8_t>(bits.begin(), bits.begin() + 4));
}

TEST(BmpFile, RefusesFilesWhoseSizesDoNotAddUp) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    // 14 + 40 header bytes and 4 * 4 of table put the bits at offset 70; two rows of 4 bytes end
    // the file at 78.
    auto good = file_of(header(3, 2, 8), 4, std::vector<uint8_t>(8));
    // Overwrites one little-endian 32-bit field in a copy of `good`. Offsets count from the start
    // of the file, so 14 + n is byte n of the info header.
    auto with = [&](size_t at, uint32_t v) {
        auto f = good;
        for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
        return f;
    };
    BmpInfoHeader rle = header(3, 2, 8, cardsim::BMP_RLE8);
    rle.size_image = 100;
    const Case cases[] = {
        {"empty", {}},
        {"shorter than both headers", std::vector<uint8_t>(good.begin(), good.begin() + 53)},
        {"wrong magic", [&] { auto f = good; f[1] = 'A'; return f; }()},
        {"core header", with(14, 12)},
        {"colour table past the end", with(14 + 32, 1000)},
        {"huge colour table", with(14 + 32, 0xFFFFFFFF)},
        {"bits offset inside the colour table", with(10, 14 + 40 + 8)},
        {"bits offset past the end", with(10, 5000)},
        {"rows past the end", with(14 + 8, 3)},
        {"width times rows overflows", with(14 + 4, 0x7FFFFFFF)},
        {"truncated bits", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"biSizeImage past the end", file_of(rle, 4, std::vector<uint8_t>(8))},
    };
    for (const Case& c : cases) {
        auto r = cardsim::parse_bmp(c.file);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
        EXPECT_EQ(std::get<std::string>(r).find('\n'), std::string::npos) << c.name;
    }
    // The control: unaltered, the file parses, so its changed copies are refused for the change.
    EXPECT_TRUE(std::holds_alternative<cardsim::BmpImage>(cardsim::parse_bmp(good)));
}

TEST(BmpFile, TopDownHeightCountsItsRows) {
    // One 24-bit pixel takes 3 bytes, padded to 4; three rows make 12, and one byte less must be
    // refused.
    auto f = file_of(header(1, -3, 24), 0, std::vector<uint8_t>(12));
    EXPECT_EQ(std::get<cardsim::BmpImage>(cardsim::parse_bmp(f)).bits.size(), 12u);
    f.pop_back();
    EXPECT_TRUE(std::holds_alternative<std::string>(cardsim::parse_bmp(f)));
}

} // namespace
