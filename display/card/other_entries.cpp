/*
 * Answers the driver entries that are not drawing calls of their own: screen saving, window
 * borders, escapes, and several that return a constant. Saving and borders each build a packet in
 * the shared link_.packet, holding link_busy from before the first byte is written until the call
 * returns, and send nothing while the screen is inactive. OUTPUT only routes to POLYLINES and
 * SCANLINES.
 */
#include "display/card/driver.h"
#include "display/card/host_commands.h"
#include "display/card/opcodes.h"

#include <array>

namespace card {

namespace {
// Escapes CONTROL answers.
constexpr uint16_t ESC_GETCOLORTABLE = 5, ESC_QUERYESCSUPPORT = 8, ESC_WIN95_DISPLAY = 0x0C03;
// Escape 0C03h's input: the query word at offset 0 and the version word at offset 12.
constexpr uint16_t ESC_0C03_VERSION_AT = 12, ESC_0C03_VERSION = 0x0200;
constexpr uint16_t OUTPUT_POLYLINE = 18, OUTPUT_SCANLINES = 4;
constexpr uint16_t SAVE_SCREEN = 0, RESTORE_SCREEN = 1, DISCARD_SCREEN = 2;

// Each entry is in the order red, green, blue, which CONTROL copies out unchanged.
constexpr std::array<std::array<uint8_t, 3>, 20> COLOR_TABLE_20{{
    {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00}, {0x00, 0x00, 0x80},
    {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0}, {0xC0, 0xDC, 0xC0}, {0xA4, 0xC8, 0xF0},
    {0xFF, 0xFB, 0xF0}, {0xA0, 0xA0, 0xA4}, {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00},
    {0xFF, 0xFF, 0x00}, {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
}};

// The table of the builds up to 2.00.
constexpr std::array<std::array<uint8_t, 3>, 48> COLOR_TABLE_48{{
    {0xFF, 0x80, 0x80}, {0xFF, 0xFF, 0xE8}, {0x80, 0xFF, 0x80}, {0x00, 0xFF, 0x80}, {0x80, 0xFF, 0xFF},
    {0x00, 0x80, 0xFF}, {0xFF, 0x80, 0xC0}, {0xFF, 0x80, 0xFF}, {0xFF, 0x00, 0x00}, {0xFF, 0xFF, 0x80},
    {0x80, 0xFF, 0x00}, {0x00, 0xFF, 0x40}, {0x00, 0xFF, 0xFF}, {0x00, 0x80, 0xC0}, {0x80, 0x80, 0xC0},
    {0xFF, 0x00, 0xFF}, {0x80, 0x40, 0x40}, {0xFF, 0xFF, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0x80, 0x80},
    {0x00, 0x40, 0x80}, {0x80, 0x80, 0xFF}, {0x80, 0x00, 0x40}, {0xFF, 0x00, 0x80}, {0x80, 0x00, 0x00},
    {0xFF, 0x80, 0x00}, {0x00, 0x80, 0x00}, {0x00, 0x80, 0x40}, {0x00, 0x00, 0xFF}, {0x00, 0x00, 0xA0},
    {0x80, 0x00, 0x80}, {0x80, 0x00, 0xFF}, {0x40, 0x00, 0x00}, {0x80, 0x40, 0x00}, {0x00, 0x40, 0x00},
    {0x00, 0x40, 0x40}, {0x00, 0x00, 0x80}, {0x00, 0x00, 0x40}, {0x40, 0x00, 0x40}, {0x40, 0x00, 0x80},
    {0x00, 0x00, 0x00}, {0x80, 0x80, 0x00}, {0x80, 0x80, 0x40}, {0x80, 0x80, 0x80}, {0x40, 0x80, 0x80},
    {0xC0, 0xC0, 0xC0}, {0x82, 0x82, 0x82}, {0xFF, 0xFF, 0xFF},
}};
} // namespace

uint16_t CardDriver::VALIDATEMODE(x86::FarPtr) { return 0; }

// screen_saved_ links the calls: a save sets it only once the host has accepted, and a restore or
// discard clears it.
uint16_t CardDriver::SAVESCREENBITMAP(x86::FarPtr lpRect, uint16_t command) {
    switch (command) {
    case SAVE_SCREEN:
        // A second save is refused while one is outstanding, so the first copy is not replaced.
        if (screen_saved_) return 0;
        if (!host_save_screen(SaveScreenHeader::SAVE, lpRect)) return 0;
        screen_saved_ = 1;
        return 1;
    case RESTORE_SCREEN:
        // Without an earlier save there is nothing to bring back, and no packet is sent.
        if (!screen_saved_) return 0;
        // The host's copy is gone whatever the answer.
        screen_saved_ = 0;
        return host_save_screen(SaveScreenHeader::RESTORE, lpRect) ? 1 : 0;
    // Only the flag is dropped, with no word to the host; the next save is then let through.
    case DISCARD_SCREEN:
        screen_saved_ = 0;
        return 1;
    default:
        return 0;
    }
}

bool CardDriver::host_save_screen(uint32_t operation, x86::FarPtr lpRect) {
    if (screen_inactive()) return false;
    x86::Memory& mem = kernel_.memory();
    int16_t left = int16_t(mem.read16(lpRect)), top = int16_t(mem.read16(lpRect + 2));
    int16_t right = int16_t(mem.read16(lpRect + 4)), bottom = int16_t(mem.read16(lpRect + 6));
    // Taken before the packet is touched, because code at interrupt time looks at this flag before
    // using the same packet area.
    link_.link_busy = 1;
    // The rectangle comes as edges but travels as corner and size: (10, 20, 110, 70) is sent as
    // 10, 20, 100, 50.
    SaveScreenHeader h{operation, uint16_t(left), uint16_t(top), uint16_t(right - left), uint16_t(bottom - top)};
    h.encode(link_.packet.header);
    link_.packet.out_header = SaveScreenHeader::SIZE;
    // The reply overwrites the header bytes, so word 0 is now the host's answer. It is read only
    // after a successful call; otherwise it would still be part of the request.
    bool ok = link_.host_call_reply4(HOSTCMD_SAVE_SCREEN) && get16(link_.packet.header, 0) == HOST_ACCEPTED;
    link_.link_busy = 0;
    return ok;
}

uint16_t CardDriver::FASTBORDER(x86::FarPtr lpRect, uint16_t border_width, uint16_t border_depth, uint32_t rop,
                                x86::FarPtr lpDestDev, x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode,
                                x86::FarPtr lpClipRect) {
    x86::Memory& mem = kernel_.memory();
    // A destination whose first word is zero is turned down before the packet area is claimed.
    if (mem.read16(lpDestDev) == 0 || screen_inactive()) return 0;
    // PATCOPY (00F00021h) has index F0h and gives code 08h, the single monomial P, so it needs the
    // brush; a code without P skips it and may come with a null draw mode.
    OpCode code = rop3_to_op_code(rop);
    // The draw mode gives the brush's colours; without one there is nothing to draw with.
    if (uses_pattern(code) && lpDrawMode.is_null()) return 0;
    link_.link_busy = 1;
    HostPacket& p = link_.packet;
    FastBorderHeader h;
    h.opcode = code;
    for (int i = 0; i < 4; ++i) h.frame[i] = mem.read16(lpRect + uint16_t(2 * i));
    h.border_width = border_width;
    h.border_depth = border_depth;
    for (int i = 0; i < 4; ++i) h.clip[i] = mem.read16(lpClipRect + uint16_t(2 * i));
    h.encode(p.header);
    p.out_header = FastBorderHeader::SIZE;
    if (uses_pattern(code)) {
        auto dm = mem.read<win16::DRAWMODE>(lpDrawMode);
        raster_.append_brush(p, translation_, lpPBrush, dm.TextColor, dm.bkColor);
    }
    // This call zeroes out_data, so the brush has to travel within the packet's header bytes, and
    // it asks for no reply.
    link_.host_call_no_reply(HOSTCMD_FAST_BORDER);
    link_.link_busy = 0;
    return 1;
}

// An escape that is not handled gives 0, the same answer as a null input pointer.
int16_t CardDriver::CONTROL(x86::FarPtr, uint16_t escape, x86::FarPtr lpInData, x86::FarPtr lpOutData) {
    if (lpInData.is_null()) return 0;
    x86::Memory& mem = kernel_.memory();
    const bool win95_escape = build_ == Build::V2_16_WIN95;
    switch (escape) {
    case ESC_GETCOLORTABLE: {
        if (lpOutData.is_null()) return 0;
        uint16_t index = mem.read16(lpInData);
        // The build's traits pick the table, and the index is checked against that table's own
        // size: 20 fails with the short table but is valid with the long one.
        const bool table_48 = traits_.colour_table_48;
        std::array<uint8_t, 3> rgb;
        if (table_48 && index < COLOR_TABLE_48.size())
            rgb = COLOR_TABLE_48[index];
        else if (!table_48 && index < COLOR_TABLE_20.size())
            rgb = COLOR_TABLE_20[index];
        else
            return 0;
        // Red goes first and a zero byte last, so read as a little-endian dword the result is
        // 00BBGGRRh, GDI's COLORREF layout.
        mem.write_bytes(lpOutData, std::array<uint8_t, 4>{rgb[0], rgb[1], rgb[2], 0});
        return 1;
    }
    case ESC_QUERYESCSUPPORT: {
        uint16_t asked = mem.read16(lpInData);
        // The answer is 1 or 0, and it must name the same escapes as the cases of this switch,
        // including the build condition on 0C03h.
        return asked == ESC_GETCOLORTABLE || asked == ESC_QUERYESCSUPPORT || (win95_escape && asked == ESC_WIN95_DISPLAY);
    }
    case ESC_WIN95_DISPLAY:
        if (!win95_escape) return 0;
        // Both words must match: 0200h at offset 12, and 0Ah or 0Ch at offset 0.
        if (mem.read16(lpInData + ESC_0C03_VERSION_AT) == ESC_0C03_VERSION &&
            (mem.read16(lpInData) == 0x0A || mem.read16(lpInData) == 0x0C))
            return 1;
        // This is -1 as a signed word, which keeps a known escape with an unsuitable query apart
        // from the 0 of an unknown one.
        return int16_t(0xFFFF);
    default:
        return 0;
    }
}

// The points and their count change places on the way to the drawing entries; other styles draw
// nothing and return 0.
uint16_t CardDriver::OUTPUT(x86::FarPtr lpDestDev, uint16_t style, int16_t count, x86::FarPtr lpPoints,
                            x86::FarPtr lpPPen, x86::FarPtr lpPBrush, x86::FarPtr lpDrawMode, x86::FarPtr lpClipRect) {
    switch (style) {
    case OUTPUT_POLYLINE: return POLYLINES(lpDestDev, lpPoints, count, lpPPen, lpPBrush, lpDrawMode, lpClipRect);
    case OUTPUT_SCANLINES: return SCANLINES(lpDestDev, lpPoints, count, lpPPen, lpPBrush, lpDrawMode, lpClipRect);
    default: return 0;
    }
}

uint16_t CardDriver::CREATEDIBITMAP() { return 0; }
uint16_t CardDriver::DEVICEBITMAP(x86::FarPtr, uint16_t, x86::FarPtr, x86::FarPtr) { return 0; }
uint16_t CardDriver::DEVICEMODE(uint16_t, uint16_t, x86::FarPtr, x86::FarPtr) { return 0xFFFF; }
// Returns 1 without using its arguments, so no font is reported.
uint16_t CardDriver::ENUMDFONTS(x86::FarPtr, x86::FarPtr, x86::FarPtr, uint32_t) { return 1; }
uint16_t CardDriver::SETATTRIBUTE(x86::FarPtr, uint16_t, uint16_t, uint16_t) { return 0; }

} // namespace card
