/*
 * Answers three small driver calls: colour-table requests, the enumeration of pens and brushes,
 * and the mouse's scale. Colours come from the fixed COLOUR_TABLE, and no call depends on an
 * earlier one. Results go out through far pointers into 16-bit memory, while the return value
 * carries success, refusal or a size.
 */
#include "display/planar/colours.h"
#include "display/planar/driver.h"
#include "platform/win16/gdi_records.h"

namespace planar {

namespace {

constexpr uint16_t SETCOLORTABLE = 4, GETCOLORTABLE = 5, QUERYESCSUPPORT = 8;

// Red goes in the low byte: r 80h, g 40h, b 0 gives 00004080h.
uint32_t colour_ref(const Rgb& c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

} // namespace

// SETCOLORTABLE changes nothing: it answers like GETCOLORTABLE. A null output pointer gets no copy.
int16_t PlanarDriver::CONTROL(x86::FarPtr, uint16_t function, x86::FarPtr lpInData, x86::FarPtr lpOutData) {
    x86::Memory& mem = kernel_.memory();
    switch (function) {
    case SETCOLORTABLE:
    case GETCOLORTABLE: {
        uint16_t index = mem.read16(lpInData);
        if (index >= 16) return 0;
        const Rgb& c = COLOUR_TABLE[index];
        if (!lpOutData.is_null()) mem.write_bytes(lpOutData, std::array<uint8_t, 4>{c.r, c.g, c.b, 0});
        return 1;
    }
    case QUERYESCSUPPORT: {
        uint16_t escape = mem.read16(lpInData);
        // Escapes 5 and 8 get 1; escape 4 gets 0, in line with SETCOLORTABLE changing nothing.
        return escape == GETCOLORTABLE || escape == QUERYESCSUPPORT;
    }
    default:
        return 0;
    }
}

// Offers every pen and brush the device draws without dithering or with its solid levels; a callback that
// answers 0 ends the enumeration.
int16_t PlanarDriver::ENUMOBJ(x86::FarPtr, int16_t style, const EnumCallback& callback, uint32_t lpData) {
    x86::Memory& mem = kernel_.memory();
    x86::FarPtr object{data_sel_, ENUM_OBJECT};
    int16_t result = 1;
    // Each record overwrites the one before at the same address, so a callback that wants to keep
    // an object must copy it. The latest answer stays in result and is returned after the last
    // object.
    auto offer = [&](auto record) {
        mem.write(object, record);
        result = callback(object, lpData);
        return result != 0;
    };
    if (style == win16::OBJ_PEN) {
        for (uint16_t pen = win16::PS_SOLID; pen <= win16::PS_DASHDOTDOT; ++pen)
            for (int index = 15; index >= 0; --index)
                if (!offer(win16::LOGPEN{pen, {0, 0}, colour_ref(COLOUR_TABLE[size_t(index)])})) return 0;
        return result;
    }
    if (style == win16::OBJ_BRUSH) {
        static constexpr uint8_t LEVELS[] = {0xFF, 0xC0, 0x80, 0x40, 0x00};
        for (uint8_t r : LEVELS)
            for (uint8_t g : LEVELS)
                for (uint8_t b : LEVELS)
                    if (!offer(win16::LOGBRUSH{win16::BS_SOLID, colour_ref({r, g, b}), 0})) return 0;
        // The counter is signed because HS_HORIZONTAL is 0: the loop ends at -1, which an unsigned
        // counter would never reach.
        for (int hatch = win16::HS_DIAGCROSS; hatch >= win16::HS_HORIZONTAL; --hatch)
            for (int index = 15; index >= 0; --index)
                if (!offer(win16::LOGBRUSH{win16::BS_HATCHED, colour_ref(COLOUR_TABLE[size_t(index)]),
                                           uint16_t(hatch)}))
                    return 0;
        return result;
    }
    return 1;
}

// The mouse's mickeys per pixel: 1 across, 2 down.
uint16_t PlanarDriver::INQUIRE(x86::FarPtr lpCursorInfo) {
    // The low word comes first in memory: 1, then 2. The return value equals the four bytes
    // written.
    kernel_.memory().write32(lpCursorInfo, 0x00020001u);
    return 4;
}

} // namespace planar
