#pragma once
#include "display/card/mode_class.h"

#include <array>
#include <cstdint>
#include <span>

namespace card {

// The command bytes of the packet link (14h is never sent).
enum HostCommand : uint8_t {
    HOSTCMD_INFO = 0x00,
    HOSTCMD_START = 0x01,
    HOSTCMD_STOP = 0x02,
    HOSTCMD_TEXT = 0x03,
    HOSTCMD_BLT = 0x04,
    HOSTCMD_BLT_SOURCE = 0x05,
    HOSTCMD_BLT_READBACK = 0x06,
    HOSTCMD_SCANLINES = 0x07,
    HOSTCMD_POLYLINE = 0x08,
    HOSTCMD_FAST_BORDER = 0x09,
    HOSTCMD_SAVE_SCREEN = 0x0A,
    HOSTCMD_PIXEL_SET = 0x0B,
    HOSTCMD_PIXEL_GET = 0x0C,
    HOSTCMD_SCANLR = 0x0D,
    HOSTCMD_DIB_ROWS = 0x0E,
    HOSTCMD_DIB_BEGIN = 0x0F,
    HOSTCMD_DIB_END = 0x10,
    HOSTCMD_UPDATE_COLORS = 0x11,
    HOSTCMD_CURSOR_SHAPE = 0x12,
    HOSTCMD_CURSOR_MOVE = 0x13,
    HOSTCMD_SET_PALETTE = 0x15,
    HOSTCMD_ROWS_COLOUR = 0x16,
    HOSTCMD_ROWS_MONO = 0x17,
    HOSTCMD_READ_ROWS_COLOUR = 0x18,
    HOSTCMD_READ_ROWS_MONO = 0x19,
    HOSTCMD_MODE = 0x1A,
    HOSTCMD_LOAD_EXCHANGE = 0x1B,
};

// Little-endian field access in a header buffer.
inline uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t get32(std::span<const uint8_t> b, size_t at) { return get16(b, at) | uint32_t(get16(b, at + 2)) << 16; }
inline void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v));
    put16(b, at + 2, uint16_t(v >> 16));
}

// The reply of HOSTCMD_INFO.
struct HostInfo {
    static constexpr uint16_t SIZE = 20;
    static constexpr std::array<uint8_t, 4> SIGNATURE{0x57, 0x69, 0x4E, 0x64};  // "WiNd"
    static constexpr uint16_t PALETTISED = 0x0002;

    std::array<uint8_t, 4> signature{};
    uint16_t version = 0, flags = 0, width = 0, height = 0, bpp = 0, reserved = 0;
    uint16_t window_offset = 0, window_segment = 0;

    static HostInfo decode(std::span<const uint8_t> reply);
    bool signature_ok() const { return signature == SIGNATURE; }
};

// The reply of HOSTCMD_START, and of a re-enable mode request: one word, 1 = done.
constexpr uint16_t START_REPLY_SIZE = 2, MODE_REPLY_SIZE = 2, HOST_ACCEPTED = 1;

// Header of HOSTCMD_BLT, HOSTCMD_BLT_SOURCE and HOSTCMD_BLT_READBACK; a brush may follow it.
struct BltHeader {
    static constexpr uint16_t SIZE = 24;
    static constexpr uint16_t SOLID = 0x0001, PATTERN = 0x0002, DIB = 0x0004;

    uint8_t opcode = 0;
    uint16_t flags = 0;
    uint16_t dx = 0, dy = 0, width = 0, height = 0, sx = 0, sy = 0;
    uint32_t text_colour = 0, background_colour = 0;

    void encode(std::span<uint8_t> out) const;
};

// Header of the row packets HOSTCMD_ROWS_COLOUR and HOSTCMD_ROWS_MONO; rows x slot bytes follow.
struct RowPacketHeader {
    static constexpr uint16_t SIZE = 4;
    uint16_t rows = 0, slot_bytes = 0;  // slot_bytes a multiple of 4
    void encode(std::span<uint8_t> out) const;
};

// Lengths of one read-back row (HOSTCMD_READ_ROWS_COLOUR / _MONO) for a destination x and width.
uint32_t colour_row_bytes(uint16_t dx, uint16_t width, uint8_t pixels_per_dword);
uint32_t mono_row_bytes(uint16_t dx, uint16_t width);

// The colour dword: a pixel value in the screen's format repeated over 32 bits.
uint32_t colour_dword(uint32_t pixel, ModeClass c);

// Header of HOSTCMD_SAVE_SCREEN; the reply's first word is 1 when the host did it.
struct SaveScreenHeader {
    static constexpr uint16_t SIZE = 12, REPLY_SIZE = 4;
    static constexpr uint32_t SAVE = 0, RESTORE = 1;
    uint32_t operation = SAVE;
    uint16_t left = 0, top = 0, width = 0, height = 0;
    void encode(std::span<uint8_t> out) const;
};

// Header of HOSTCMD_FAST_BORDER; the brush may follow it as after a blt header.
struct FastBorderHeader {
    static constexpr uint16_t SIZE = 24;
    uint8_t opcode = 0;
    std::array<uint16_t, 4> frame{};  // left, top, right, bottom
    uint16_t border_width = 0, border_depth = 0;  // of the left and right sides, of the top and bottom
    std::array<uint16_t, 4> clip{};
    void encode(std::span<uint8_t> out) const;
};

// Header of HOSTCMD_UPDATE_COLORS: the rectangle and the low byte of each of GDI's 256 translation words.
struct UpdateColorsHeader {
    static constexpr uint16_t SIZE = 264;
    uint16_t x = 0, y = 0, width = 0, height = 0;
    std::array<uint8_t, 256> table{};
    void encode(std::span<uint8_t> out) const;
};

// Header of HOSTCMD_CURSOR_SHAPE: width 32, rows 0-32, then an AND and an XOR dword per row.
struct CursorShapeHeader {
    static constexpr uint16_t WIDTH = 32, MAX_ROWS = 32;
    static constexpr uint16_t size(uint16_t rows) { return uint16_t(4 + 8 * rows); }
    uint16_t rows = 0;
    // As stored in memory: the low byte holds the leftmost 8 pixels, most significant bit first.
    std::array<uint32_t, MAX_ROWS> and_mask{}, xor_mask{};
    void encode(std::span<uint8_t> out) const;
};

// Header of HOSTCMD_CURSOR_MOVE: the screen position of the cursor's top-left corner.
struct CursorMoveHeader {
    static constexpr uint16_t SIZE = 4;
    int16_t x = 0, y = 0;
    void encode(std::span<uint8_t> out) const;
};

// Header of HOSTCMD_SET_PALETTE; count entries of red, green, blue, flags follow as data.
struct SetPaletteHeader {
    static constexpr uint16_t SIZE = 4;
    uint16_t start = 0, count = 0;
    void encode(std::span<uint8_t> out) const;
};

// Header of HOSTCMD_MODE. Operation 0 at load (no reply), 1 when re-enabling (a word reply, 1 = accepted).
struct ModeRequest {
    static constexpr uint16_t SIZE = 10, INDEX_FORM_SIZE = 8;
    static constexpr uint16_t AT_LOAD = 0, REENABLE = 1;
    uint16_t operation = AT_LOAD;
    uint16_t width = 0, height = 0, bpp = 0, palettised = 0;
    void encode(std::span<uint8_t> out) const;
    // The 2.16 form: operation, resolution index, bits per pixel, palettised.
    void encode_indexed(std::span<uint8_t> out, uint16_t resolution_index) const;
};

// HOSTCMD_LOAD_EXCHANGE: 36 bytes out (word 0 is 0, the rest whatever the header buffer holds), 36 back.
constexpr uint16_t LOAD_EXCHANGE_SIZE = 36;

} // namespace card
