#pragma once
#include "platform/win16/dib_records.h"

#include <array>
#include <cstdint>
#include <span>

namespace planar {

// A DIB colour's index byte (the index byte of its physical colour), by DIB colour index.
using IndexTable = std::array<uint8_t, 256>;

// A DIB's colour count: biClrUsed's low word, 0 meaning no limit.
constexpr uint16_t NO_COLOUR_LIMIT = 0x7FFF;
constexpr uint16_t dib_colour_count(uint32_t clr_used) {
    return uint16_t(clr_used) ? uint16_t(clr_used) : NO_COLOUR_LIMIT;
}
constexpr bool dib_bit_count_ok(uint16_t bit_count) {
    return bit_count == 1 || bit_count == 4 || bit_count == 8 || bit_count == 24;
}
// Entries of the colour table of a DIB of that bit count (none for 24 bits).
constexpr unsigned dib_table_entries(uint16_t bit_count) { return bit_count >= 24 ? 0 : 1u << bit_count; }
// Bytes of one DIB row (padded to 4 bytes) and of the whole image, in 32 bits.
constexpr uint32_t dib_row_bytes(uint16_t bit_count, uint16_t width) {
    return (uint32_t(bit_count) * width + 31) / 32 * 4;
}
constexpr uint32_t dib_size_image(uint16_t bit_count, uint16_t width, uint16_t height) {
    return dib_row_bytes(bit_count, width) * height;
}
// Bytes of one plane row of a memory bitmap that wide: whole words.
constexpr uint16_t dib_plane_row_bytes(uint16_t width) { return uint16_t((uint32_t(width) + 15) / 16 * 2); }

uint8_t vga_dib_rgb_to_index(const win16::RGBQUAD& c);
// The mono value of a colour index: 1 for the light colours 8, 10, 11, 13, 14 and 15.
bool vga_mono_value(uint8_t index);
// A colour's byte in a mono bitmap: FFh when its mono bit is set, else 0.
uint8_t vga_physical_to_mono_byte(uint8_t index_byte);
// The colours' index bytes; the entries past them hold black's index byte.
IndexTable vga_dib_build_index_table(std::span<const win16::RGBQUAD> colours);
// Black entries and a last white one.
void vga_dib_mono_colour_table(std::span<win16::RGBQUAD> table);
// The 16 default colours, then entries of 0.
void vga_dib_default_colour_table(std::span<win16::RGBQUAD> table);

// One scan of a memory bitmap: one plane row (mono) or the four plane rows, plane 0 first.
struct ScanLayout {
    bool mono;
    uint16_t plane_bytes;
};

// One DIB row of `width` pixels into one bitmap scan, through `table` (unused for 24 bits). The DIB row holds
// its padded bytes; bytes of the scan past the converted ones keep what they held.
void vga_dib_row_to_scan(uint16_t bit_count, uint16_t width, const IndexTable& table,
                         std::span<const uint8_t> dib_row, std::span<uint8_t> scan, ScanLayout layout);
// One bitmap scan into one DIB row; the row's bytes past the converted ones keep what they held.
void vga_dib_scan_to_row(uint16_t bit_count, uint16_t width, std::span<const uint8_t> scan, ScanLayout layout,
                         std::span<uint8_t> dib_row);

} // namespace planar
