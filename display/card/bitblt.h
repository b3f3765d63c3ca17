#pragma once
#include "display/card/opcodes.h"
#include "display/card/packet_link.h"
#include "display/card/palette.h"
#include "display/card/pixel_formats.h"
#include "display/card/raster_engine.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace card {

// What a blt involves: one bit per kind of destination and source. (Whether a memory blt walks bottom-up
// is the engine's decision: it does so when the source lies above the destination in the same bitmap.)
enum BltKind : uint8_t {
    BLT_SCREEN_DESTINATION = 0x01,
    BLT_COLOUR_DESTINATION = 0x02,
    BLT_MONO_DESTINATION = 0x04,
    BLT_SCREEN_SOURCE = 0x08,
    BLT_COLOUR_SOURCE = 0x10,
    BLT_MONO_SOURCE = 0x20,
};

// BITBLT's arguments as GDI passes them; the devices are PDEVICE or BITMAP records.
struct BltArguments {
    x86::FarPtr destination;
    int16_t dx = 0, dy = 0;
    x86::FarPtr source;
    int16_t sx = 0, sy = 0;
    int16_t width = 0, height = 0;
    uint32_t rop = 0;
    x86::FarPtr brush, draw_mode;
};

// The host colour dwords of the last draw mode; a call without a draw mode keeps them.
struct BltHostColours {
    uint32_t text = 0, background = 0;
};

// Clips one axis of the source to its bitmap: a negative start moves the destination on by as much.
void clip_blt_axis(int16_t& start, int16_t& extent, uint16_t size, int16_t& destination_start);

// One BITBLT call: classification and clipping first, then the transfer to the screen (04h, or 05h with row
// packets) or into a memory bitmap (the raster engine, with screen rows read back through 06h).
class BitBlt {
public:
    BitBlt(x86::Memory& m, PacketLink& link, RasterEngine& raster, const PaletteTranslation& translation,
           const PixelFormat& format, x86::FarPtr staging, BltHostColours& host_colours);

    // The steps up to the transfer: a result when the call ends here (0: not done, 1: nothing left to do).
    std::optional<uint16_t> classify(const BltArguments& a);
    bool involves_screen() const { return kind_ & (BLT_SCREEN_DESTINATION | BLT_SCREEN_SOURCE); }
    uint8_t kind() const { return kind_; }
    // The transfer itself; the caller holds the link when the screen is involved.
    void transfer();

private:
    bool memory_source() const { return kind_ & (BLT_COLOUR_SOURCE | BLT_MONO_SOURCE); }
    void build_blt_header(int16_t dx, int16_t sx, int16_t width);
    void blt_to_screen();
    void blt_strip_to_screen(int16_t dx, int16_t sx, int16_t width);
    void setup_memory_source(int16_t dx, int16_t sx, int16_t width);
    void send_source_rows(uint16_t staged_bytes);
    void blt_to_memory();
    void blt_screen_to_memory();
    void setup_screen_source();
    const uint8_t* read_screen_row_colour();
    const uint8_t* read_screen_row_mono();
    std::span<uint8_t> staging_bytes() { return m_.span(staging_, STAGING_BYTES); }

    x86::Memory& m_;
    PacketLink& link_;
    RasterEngine& raster_;
    const PaletteTranslation& translation_;
    const PixelFormat& f_;
    x86::FarPtr staging_;
    BltHostColours& host_colours_;

    uint8_t kind_ = 0;
    OpCode code_ = 0;
    PhysColour text_ = 0, background_ = 0;  // as the draw mode gave them
    BltArguments a_;                        // clipped
    uint16_t row_bytes_ = 0;                // of a read-back row
};

} // namespace card
