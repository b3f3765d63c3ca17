#pragma once
#include <cstdint>

namespace win16 {

// The raster-font records GDI hands a display driver's text entries, laid out as the Windows 3.1 driver
// interface stores them.
#pragma pack(push, 1)

// The header of a font file: the version, the file's size and a copyright text, then the FONTINFO that GDI
// points a driver at (so FONTINFO lies 42h bytes into a font held as a whole file).
struct FontFileHeader {
    uint16_t dfVersion;  // 0200h or 0300h
    uint32_t dfSize;
    char dfCopyright[60];
};
static_assert(sizeof(FontFileHeader) == 0x42);

// FONTINFO in the Windows 2.0 layout; the character table follows at once, entries of FontCharEntry20.
struct FONTINFO20 {
    int16_t dfType;
    int16_t dfPoints;
    int16_t dfVertRes;
    int16_t dfHorizRes;
    int16_t dfAscent;
    int16_t dfInternalLeading;
    int16_t dfExternalLeading;
    uint8_t dfItalic;
    uint8_t dfUnderline;
    uint8_t dfStrikeOut;
    int16_t dfWeight;
    uint8_t dfCharSet;
    int16_t dfPixWidth;   // 0 for a proportional font
    int16_t dfPixHeight;
    uint8_t dfPitchAndFamily;
    int16_t dfAvgWidth;
    int16_t dfMaxWidth;
    uint8_t dfFirstChar;
    uint8_t dfLastChar;
    uint8_t dfDefaultChar;  // counted from dfFirstChar
    uint8_t dfBreakChar;    // counted from dfFirstChar
    int16_t dfWidthBytes;
    uint32_t dfDevice;
    uint32_t dfFace;
    uint32_t dfBitsPointer;
    uint32_t dfBitsOffset;
    uint8_t dfReserved;
};
static_assert(sizeof(FONTINFO20) == 0x34);

// FONTINFO in the Windows 3.0 layout: the 2.0 fields, then these; entries of FontCharEntry30 follow.
struct FONTINFO30 : FONTINFO20 {
    uint32_t dfFlags;
    int16_t dfAspace;
    int16_t dfBspace;
    int16_t dfCspace;
    uint32_t dfColorPointer;
    uint32_t dfReserved1[4];
};
static_assert(sizeof(FONTINFO30) == 0x52);

// A character-table entry: the glyph's width in pixels and the offset of its bits from the start of the
// font file (16 bits in the 2.0 layout, 32 bits in the 3.0 layout).
struct FontCharEntry20 {
    uint16_t width;
    uint16_t offset;
};
static_assert(sizeof(FontCharEntry20) == 4);
struct FontCharEntry30 {
    uint16_t width;
    uint32_t offset;
};
static_assert(sizeof(FontCharEntry30) == 6);

// How the text is to look on the device; a driver that simulates bold reads ftWeight.
struct TEXTXFORM {
    int16_t ftHeight;
    int16_t ftWidth;
    int16_t ftEscapement;
    int16_t ftOrientation;
    int16_t ftWeight;
    uint8_t ftItalic;
    uint8_t ftUnderline;
    uint8_t ftStrikeOut;
    uint8_t ftOutPrecision;
    uint8_t ftClipPrecision;
    int16_t ftAccelerator;
    int16_t ftOverhang;
};
static_assert(sizeof(TEXTXFORM) == 19);

// A rectangle of signed device coordinates; right and bottom exclusive.
struct RECT {
    int16_t left;
    int16_t top;
    int16_t right;
    int16_t bottom;
};
static_assert(sizeof(RECT) == 8);

#pragma pack(pop)

constexpr uint16_t FONT_VERSION_20 = 0x0200, FONT_VERSION_30 = 0x0300;
constexpr int16_t FW_NORMAL = 400, FW_BOLD = 700;
// ExtTextOut options.
constexpr uint16_t ETO_OPAQUE = 0x0002, ETO_CLIPPED = 0x0004;

} // namespace win16
