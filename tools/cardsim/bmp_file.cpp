/*
 * Takes BMP files apart and puts them together byte by byte in little-endian order, so the host's
 * byte order and struct padding play no part. parse_bmp() decodes the info header, works out from
 * it where the colour table and the bits end, and copies both only after those ends were compared
 * with the file's size. write_bmp() goes the other way and puts a new file header before the parts
 * it is given.
 */
#include "tools/cardsim/bmp_file.h"

#include <cstdlib>

namespace cardsim {

namespace {

constexpr uint32_t FILE_HEADER_BYTES = 14;
constexpr uint32_t BMP_BITFIELDS = 3, BITFIELD_MASK_BYTES = 12;

// Low byte first: 34h 12h gives 1234h. None of these four helpers checks `at`, so the caller must
// know that the bytes are there.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t get32(std::span<const uint8_t> b, size_t at) { return get16(b, at) | uint32_t(get16(b, at + 2)) << 16; }
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

// Bitfields count as uncompressed: the masks only tell how a pixel's colours are laid out, and the
// rows keep their plain size.
bool uncompressed(uint32_t compression) { return compression == BMP_RGB || compression == BMP_BITFIELDS; }

} // namespace

BmpInfoHeader BmpInfoHeader::decode(std::span<const uint8_t> b) {
    BmpInfoHeader h;
    h.size = get32(b, 0);
    h.width = int32_t(get32(b, 4));
    h.height = int32_t(get32(b, 8));
    h.planes = get16(b, 12);
    h.bit_count = get16(b, 14);
    h.compression = get32(b, 16);
    h.size_image = get32(b, 20);
    h.x_pels_per_meter = int32_t(get32(b, 24));
    h.y_pels_per_meter = int32_t(get32(b, 28));
    h.clr_used = get32(b, 32);
    h.clr_important = get32(b, 36);
    return h;
}

void BmpInfoHeader::encode(std::span<uint8_t> b) const {
    put32(b, 0, size);
    put32(b, 4, uint32_t(width));
    put32(b, 8, uint32_t(height));
    put16(b, 12, planes);
    put16(b, 14, bit_count);
    put32(b, 16, compression);
    put32(b, 20, size_image);
    put32(b, 24, uint32_t(x_pels_per_meter));
    put32(b, 28, uint32_t(y_pels_per_meter));
    put32(b, 32, clr_used);
    put32(b, 36, clr_important);
}

uint64_t bmp_row_bytes(int32_t width, uint16_t bit_count) {
    // Rounds the bits up to whole dwords: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // dwords, 12 bytes. Widening before abs() gives even the lowest int32_t a magnitude.
    return (uint64_t(std::abs(int64_t(width))) * bit_count + 31) / 32 * 4;
}

uint64_t bmp_colour_entries(const BmpInfoHeader& h) {
    if (h.clr_used != 0) return h.clr_used;
    return h.bit_count <= 8 ? uint64_t(1) << h.bit_count : 0;
}

std::variant<BmpImage, std::string> parse_bmp(std::span<const uint8_t> file) {
    // Covers all the fixed offsets read below, up to byte 53.
    if (file.size() < FILE_HEADER_BYTES + BmpInfoHeader::SIZE) return std::string("file too short for a BMP header");
    if (file[0] != 'B' || file[1] != 'M') return std::string("not a BMP file (no BM magic)");
    const uint64_t bits_offset = get32(file, 10);
    BmpImage image;
    image.header = BmpInfoHeader::decode(file.subspan(FILE_HEADER_BYTES));
    const BmpInfoHeader& h = image.header;
    if (h.size < BmpInfoHeader::SIZE) return "unsupported info header of " + std::to_string(h.size) + " bytes";
    uint64_t table_bytes = 4 * bmp_colour_entries(h);
    // Behind a 40-byte header the three masks stand on their own; a larger header counts them in
    // its own size.
    if (h.compression == BMP_BITFIELDS && h.size == BmpInfoHeader::SIZE) table_bytes += BITFIELD_MASK_BYTES;
    // Summed in 64 bits, so that a huge header size or colour count cannot wrap round to a small
    // end.
    const uint64_t info_end = FILE_HEADER_BYTES + uint64_t(h.size) + table_bytes;
    if (info_end > file.size()) return std::string("info header and colour table run past the end of the file");
    if (bits_offset < info_end) return std::string("bits offset lies inside the info header or colour table");
    if (bits_offset > file.size()) return std::string("bits offset lies past the end of the file");
    // Cannot wrap below zero, as the offset was just found to be within the file.
    const uint64_t available = file.size() - bits_offset;
    uint64_t bits_bytes = 0;
    if (uncompressed(h.compression)) {
        // The height's sign only tells the order of the rows, so the size takes its magnitude.
        bits_bytes = bmp_row_bytes(h.width, h.bit_count) * uint64_t(std::abs(int64_t(h.height)));
        if (bits_bytes > available) return std::string("bits run past the end of the file");
    } else {
        bits_bytes = h.size_image != 0 ? h.size_image : available;
        if (bits_bytes > available) return std::string("compressed bits (biSizeImage) run past the end of the file");
    }
    // Begins after the file header and takes in any masks; a gap between the table and the bits is
    // dropped.
    image.info.assign(file.begin() + FILE_HEADER_BYTES, file.begin() + ptrdiff_t(info_end));
    image.bits.assign(file.begin() + ptrdiff_t(bits_offset), file.begin() + ptrdiff_t(bits_offset + bits_bytes));
    return image;
}

std::vector<uint8_t> write_bmp(std::span<const uint8_t> info, std::span<const uint8_t> bits) {
    std::vector<uint8_t> file(FILE_HEADER_BYTES);
    // The bits follow `info` without a gap: a 40-byte header with 8 bytes of table puts them at
    // 62.
    const uint32_t offset = FILE_HEADER_BYTES + uint32_t(info.size());
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, offset + uint32_t(bits.size()));
    put32(file, 10, offset);
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), bits.begin(), bits.end());
    return file;
}

} // namespace cardsim
