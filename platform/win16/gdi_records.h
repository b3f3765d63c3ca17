#pragma once
#include <cstdint>

namespace win16 {

// The records GDI hands a display driver, laid out as the Windows 3.1 driver interface stores them.
#pragma pack(push, 1)

// A device-dependent bitmap as GDI describes it to the driver. Huge bitmaps (more than 64 KB of bits) keep
// whole scans in each 64 KB segment: bmScanSegment scans, then bmFillBytes unused bytes, and the next
// segment's selector bmSegmentIndex (__AHINCR) further on; small bitmaps have bmSegmentIndex 0.
struct BITMAP {
    uint16_t bmType;        // 0 = memory bitmap, 1 = the device
    uint16_t bmWidth;
    uint16_t bmHeight;
    uint16_t bmWidthBytes;  // bytes per scan, always even
    uint8_t bmPlanes;
    uint8_t bmBitsPixel;
    uint32_t bmBits;        // far pointer, offset in the low word
    uint32_t bmWidthPlanes;
    uint32_t bmlpPDevice;
    uint16_t bmSegmentIndex;
    uint16_t bmScanSegment;
    uint16_t bmFillBytes;
    uint16_t futureUse4;
    uint16_t futureUse5;
};
static_assert(sizeof(BITMAP) == 32);

struct DRAWMODE {
    int16_t Rop2;
    int16_t bkMode;          // 1 = TRANSPARENT, 2 = OPAQUE
    uint32_t bkColor;        // physical colours
    uint32_t TextColor;
    int16_t TBreakExtra;
    int16_t BreakExtra;
    int16_t BreakErr;
    int16_t BreakRem;
    int16_t BreakCount;
    int16_t CharacterExtra;
    uint32_t LbkColor;       // logical colours
    uint32_t LTextColor;
};
static_assert(sizeof(DRAWMODE) == 32);

struct POINT {
    int16_t x;
    int16_t y;
};
static_assert(sizeof(POINT) == 4);

struct LOGPEN {
    uint16_t lopnStyle;
    POINT lopnWidth;
    uint32_t lopnColor;
};
static_assert(sizeof(LOGPEN) == 10);

// GDI passes the physical background colour in the dword behind a LOGBRUSH it asks a driver to realise.
struct LOGBRUSH {
    uint16_t lbStyle;
    uint32_t lbColor;  // for BS_PATTERN a far pointer to the pattern's BITMAP
    uint16_t lbHatch;
};
static_assert(sizeof(LOGBRUSH) == 8);

#pragma pack(pop)

constexpr uint16_t PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_DASHDOT = 3, PS_DASHDOTDOT = 4, PS_NULL = 5;
constexpr uint16_t BS_SOLID = 0, BS_HOLLOW = 1, BS_HATCHED = 2, BS_PATTERN = 3;
constexpr uint16_t HS_HORIZONTAL = 0, HS_VERTICAL = 1, HS_FDIAGONAL = 2, HS_BDIAGONAL = 3, HS_CROSS = 4,
                   HS_DIAGCROSS = 5;
constexpr int16_t TRANSPARENT = 1, OPAQUE = 2;
// REALIZEOBJECT and ENUMOBJ object kinds.
constexpr int16_t OBJ_PEN = 1, OBJ_BRUSH = 2, OBJ_FONT = 3;

} // namespace win16
