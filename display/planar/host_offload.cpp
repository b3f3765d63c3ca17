/*
 * Decides whether a screen blit can be drawn by the host and, if so, sends it over the port link.
 * The raster operation is looked up first and selects one of three routes: a screen-to-screen copy
 * that sends coordinates only, a memory bitmap whose lines follow the operation byte, or a pattern
 * fill. The line senders walk plain and huge bitmaps alike. Parameter and pattern blocks go out
 * before the operation byte that uses them.
 */
#include "display/planar/host_offload.h"

#include "platform/win16/gdi_records.h"

#include <array>
#include <vector>

namespace planar {

namespace {

constexpr uint16_t CONSTANT_BLACK = 0x0000, CONSTANT_ONES = 0xFFFF;

// One run of n bytes at `at` and, for a colour line, the other three planes one width in bytes apart.
void send_line(portlink::PortLink& link, x86::Memory& mem, x86::FarPtr at, uint16_t n, unsigned planes,
               uint16_t width_bytes) {
    for (unsigned p = 0; p < planes; ++p) link.write_run(mem.read_bytes(at + uint16_t(p * width_bytes), n));
    link.write_byte(PORTLINK_LINE_DONE);
}

void send_lines(portlink::PortLink& link, x86::Memory& mem, x86::FarPtr bitmap, int16_t x, int16_t y,
                int16_t count, uint16_t n, unsigned planes) {
    // The bitmap header is read once; after the first address is computed the loop steps from line
    // to line without dividing again.
    const auto bm = mem.read<win16::BITMAP>(bitmap);
    const uint16_t stride = uint16_t(bm.bmWidthBytes * planes);
    VgaLineAddress line = vga_host_bitmap_line_address(mem, bitmap, uint16_t(y));
    const uint16_t first_byte = uint16_t(uint16_t(x) >> 3);
    for (int16_t i = 0; i < count; ++i) {
        send_line(link, mem, line.at + first_byte, n, planes, bm.bmWidthBytes);
        // The lines of a segment plus its fill bytes make up 64 KB, so the offset wraps to the
        // segment's start: with stride 400, 163 lines and 336 fill bytes, 64800 + 400 + 336 wraps
        // to 0. A plain bitmap ignores the count and keeps adding the stride.
        if (--line.lines_left == 0 && bm.bmSegmentIndex != 0) {
            line.at = {uint16_t(line.at.seg + bm.bmSegmentIndex), uint16_t(line.at.off + stride + bm.bmFillBytes)};
            line.lines_left = bm.bmScanSegment;
        } else {
            line.at = line.at + stride;
        }
    }
}

// Counts the bytes touched, not width / 8: x = 6 and width 4 reach pixel 9 and so touch 2 bytes.
uint16_t bytes_spanned(int16_t x, int16_t width) { return uint16_t(((x + width - 1) >> 3) - (x >> 3) + 1); }

} // namespace

std::optional<VgaHostRop> vga_host_rop(uint8_t rop3) {
    using K = VgaHostRopKind;
    using C = VgaRopClass;
    switch (rop3) {
    case 0xCC: return VgaHostRop{K::SOURCE, C::COPY, 0};
    case 0xEE: return VgaHostRop{K::SOURCE, C::OR, 0};
    case 0x88: return VgaHostRop{K::SOURCE, C::AND, 0};
    case 0x66: return VgaHostRop{K::SOURCE, C::XOR, 0};
    case 0x99: return VgaHostRop{K::SOURCE, C::XNOR, 0};
    case 0xF0: return VgaHostRop{K::PATTERN, C::COPY, 0};
    case 0xFA: return VgaHostRop{K::PATTERN, C::OR, 0};
    case 0xA0: return VgaHostRop{K::PATTERN, C::AND, 0};
    case 0x5A: return VgaHostRop{K::PATTERN, C::XOR, 0};
    case 0xA5: return VgaHostRop{K::PATTERN, C::XNOR, 0};
    // These three need neither source nor brush: zeros or ones are copied, and 0x55 inverts the
    // screen by XOR with ones.
    case 0x00: return VgaHostRop{K::CONSTANT, C::COPY, CONSTANT_BLACK};
    case 0xFF: return VgaHostRop{K::CONSTANT, C::COPY, CONSTANT_ONES};
    case 0x55: return VgaHostRop{K::CONSTANT, C::XOR, CONSTANT_ONES};
    default: return std::nullopt;
    }
}

std::array<uint16_t, PATTERN_WORDS> vga_host_brush_pattern(x86::Memory& mem, x86::FarPtr brush) {
    const std::vector<uint8_t> bytes = mem.read_bytes(brush, 2 * PATTERN_WORDS);
    std::array<uint16_t, PATTERN_WORDS> words;
    for (unsigned i = 0; i < PATTERN_WORDS; ++i) words[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return words;
}

VgaLineAddress vga_host_bitmap_line_address(x86::Memory& mem, x86::FarPtr bitmap, uint16_t y) {
    const auto bm = mem.read<win16::BITMAP>(bitmap);
    const x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    const uint16_t stride = uint16_t(bm.bmWidthBytes * bm.bmPlanes);
    if (bm.bmSegmentIndex == 0)
        return {bits + uint16_t(y * stride), uint16_t(bm.bmHeight > y ? bm.bmHeight - y : 0)};
    const uint16_t segment = uint16_t(y / bm.bmScanSegment), within = uint16_t(y % bm.bmScanSegment);
    return {{uint16_t(bits.seg + segment * bm.bmSegmentIndex), uint16_t(bits.off + within * stride)},
            uint16_t(bm.bmScanSegment - within)};
}

void vga_host_send_mono_lines(portlink::PortLink& link, x86::Memory& mem, x86::FarPtr bitmap, int16_t x,
                              int16_t y, int16_t count, uint16_t n) {
    send_lines(link, mem, bitmap, x, y, count, n, 1);
}

void vga_host_send_colour_lines(portlink::PortLink& link, x86::Memory& mem, x86::FarPtr bitmap, int16_t x,
                                int16_t y, int16_t count, uint16_t n) {
    send_lines(link, mem, bitmap, x, y, count, n, 4);
}

// Every refusal comes before the first write to the link, so after false the driver can draw the
// blit itself and the host has received nothing of it. Keep new checks ahead of the writes.
bool vga_host_blt(portlink::PortLink& link, x86::Memory& mem, const VgaHostBlt& blt) {
    if (blt.dest.is_null() || mem.read16(blt.dest) == 0) return false;  // not the screen
    const std::optional<VgaHostRop> rop = vga_host_rop(uint8_t(blt.rop >> 16));
    if (!rop) return false;
    const uint16_t cls = uint16_t(rop->rop_class);
    const uint16_t dx = uint16_t(blt.dest_x), dy = uint16_t(blt.dest_y), w = uint16_t(blt.width),
                   h = uint16_t(blt.height);
    switch (rop->kind) {
    case VgaHostRopKind::SOURCE: {
        if (blt.source.is_null()) return false;
        const auto src = mem.read<win16::BITMAP>(blt.source);
        // A nonzero type marks the source as the screen too, so the host already has the pixels
        // and no image data is sent.
        if (src.bmType != 0) {
            const std::array<uint16_t, 7> block{cls, dx, dy, w, h, uint16_t(blt.src_x), uint16_t(blt.src_y)};
            link.write_block(PORTLINK_PARAMS, block);
            link.write_byte(PORTLINK_SCREEN_BLT);
            break;
        }
        if (src.bmPlanes != 1 && src.bmPlanes != 4) return false;
        // The lines start at the byte holding src_x, so the host gets only the pixel's place in
        // that byte and the byte count: src_x = 13 starts at byte 1 with offset 5.
        const uint16_t n = bytes_spanned(blt.src_x, blt.width);
        const std::array<uint16_t, 8> block{cls, dx, dy, w, h, uint16_t(blt.src_x & 7), blt.colour_word, n};
        link.write_block(PORTLINK_PARAMS, block);
        if (src.bmPlanes == 1) {
            // The image data follows its operation byte, unlike the blocks, and amounts to
            // blt.height lines of n bytes a plane.
            link.write_byte(PORTLINK_MONO_IMAGE);
            vga_host_send_mono_lines(link, mem, blt.source, blt.src_x, blt.src_y, blt.height, n);
        } else {
            link.write_byte(PORTLINK_COLOUR_IMAGE);
            vga_host_send_colour_lines(link, mem, blt.source, blt.src_x, blt.src_y, blt.height, n);
        }
        break;
    }
    case VgaHostRopKind::PATTERN:
    case VgaHostRopKind::CONSTANT: {
        std::array<uint16_t, PATTERN_WORDS> pattern;
        if (rop->kind == VgaHostRopKind::PATTERN) {
            if (blt.brush.is_null()) return false;
            pattern = vga_host_brush_pattern(mem, blt.brush);
        } else {
            // All 16 words are alike, so each plane's rows get the same bits and the fill is black
            // or all ones.
            pattern.fill(rop->constant);
        }
        link.write_block(PORTLINK_PATTERN, pattern);
        const std::array<uint16_t, 5> block{cls, dx, dy, w, h};
        link.write_block(PORTLINK_PARAMS, block);
        link.write_byte(PORTLINK_PATTERN_BLT);
        break;
    }
    }
    return true;
}

} // namespace planar
