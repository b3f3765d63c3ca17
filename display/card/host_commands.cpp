/*
 * Lays out the packet link's headers as little-endian bytes, reads the info reply back into
 * fields, and works out the row lengths and colour dwords used with them. The encoders write at
 * fixed offsets without checking the span, so the caller has to supply a buffer of at least the
 * header's size.
 */
#include "display/card/host_commands.h"

namespace card {

// Needs 20 bytes and takes them whatever they hold; signature_ok judges the result afterwards.
HostInfo HostInfo::decode(std::span<const uint8_t> r) {
    HostInfo i;
    for (size_t k = 0; k < 4; ++k) i.signature[k] = r[k];
    i.version = get16(r, 4);
    i.flags = get16(r, 6);
    i.width = get16(r, 8);
    i.height = get16(r, 10);
    i.bpp = get16(r, 12);
    i.reserved = get16(r, 14);
    i.window_offset = get16(r, 16);
    i.window_segment = get16(r, 18);
    return i;
}

void BltHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, opcode);
    put16(out, 2, flags);
    put16(out, 4, dx);
    put16(out, 6, dy);
    put16(out, 8, width);
    put16(out, 10, height);
    put16(out, 12, sx);
    put16(out, 14, sy);
    put32(out, 16, text_colour);
    put32(out, 20, background_colour);
}

void RowPacketHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, rows);
    put16(out, 2, slot_bytes);
}

// Counts the dwords touched, not the pixels: dx 3, width 6 and 4 pixels per dword reach dwords 0
// to 2, so 12 bytes. ppd must not be 0.
uint32_t colour_row_bytes(uint16_t dx, uint16_t width, uint8_t ppd) {
    if (width == 0) return 0;
    uint32_t last = uint32_t(dx) + width - 1;
    return (last / ppd - dx / ppd + 1) * 4;
}

// Rounds to bytes, not dwords: dx 6 and width 4 touch bytes 0 and 1, giving 2.
uint32_t mono_row_bytes(uint16_t dx, uint16_t width) {
    if (width == 0) return 0;
    uint32_t last = uint32_t(dx) + width - 1;
    return last / 8 - dx / 8 + 1;
}

// Masking before the multiplication keeps stray high bits out of the neighbouring copies.
uint32_t colour_dword(uint32_t pixel, ModeClass c) {
    switch (c) {
    case ModeClass::BPP4: return (pixel & 0xF) * 0x11111111u;
    case ModeClass::BPP16: return (pixel & 0xFFFF) * 0x00010001u;
    case ModeClass::BPP32: return pixel & 0x00FFFFFFu;
    default: return (pixel & 0xFF) * 0x01010101u;
    }
}

void SaveScreenHeader::encode(std::span<uint8_t> out) const {
    put32(out, 0, operation);
    put16(out, 4, left);
    put16(out, 6, top);
    put16(out, 8, width);
    put16(out, 10, height);
}

void FastBorderHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, opcode);
    put16(out, 2, 0);
    for (size_t i = 0; i < 4; ++i) put16(out, 4 + 2 * i, frame[i]);
    put16(out, 12, border_width);
    put16(out, 14, border_depth);
    for (size_t i = 0; i < 4; ++i) put16(out, 16 + 2 * i, clip[i]);
}

void UpdateColorsHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, x);
    put16(out, 2, y);
    put16(out, 4, width);
    put16(out, 6, height);
    for (size_t i = 0; i < table.size(); ++i) out[8 + i] = table[i];
}

// Rows beyond 32 are dropped, which keeps the loop inside the mask arrays; a full shape takes 260
// bytes.
void CursorShapeHeader::encode(std::span<uint8_t> out) const {
    uint16_t n = rows < MAX_ROWS ? rows : MAX_ROWS;
    put16(out, 0, WIDTH);
    put16(out, 2, n);
    for (uint16_t r = 0; r < n; ++r) {
        put32(out, 4 + 8 * r, and_mask[r]);
        put32(out, 8 + 8 * r, xor_mask[r]);
    }
}

void CursorMoveHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, uint16_t(x));
    put16(out, 2, uint16_t(y));
}

void SetPaletteHeader::encode(std::span<uint8_t> out) const {
    put16(out, 0, start);
    put16(out, 2, count);
}

void ModeRequest::encode(std::span<uint8_t> out) const {
    put16(out, 0, operation);
    put16(out, 2, width);
    put16(out, 4, height);
    put16(out, 6, bpp);
    put16(out, 8, palettised);
}

// The index replaces width and height, so the two fields after it sit two bytes lower than in
// encode.
void ModeRequest::encode_indexed(std::span<uint8_t> out, uint16_t resolution_index) const {
    put16(out, 0, operation);
    put16(out, 2, resolution_index);
    put16(out, 4, bpp);
    put16(out, 6, palettised);
}

} // namespace card
