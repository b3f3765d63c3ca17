#pragma once
#include "display/card/dib_rows.h"
#include "display/card/dib_tables.h"
#include "platform/x86/memory.h"

#include <cstdint>
#include <optional>

namespace card {

class CardDriver;

// What refused a DIB call: its format (the entries report this to GDI as a failure) or anything else.
enum class DibResult : uint8_t { DONE, REFUSED, REFUSED_FORMAT };

// One call of the transfer core, from DEVICEBITMAPBITS (X = Y = 0, no clip) or SETDIBITSTODEVICE.
struct DibCall {
    bool get = false;
    x86::FarPtr destination;  // a BITMAP record, or the PDEVICE of the screen
    uint16_t start = 0, scans = 0;
    x86::FarPtr bits, info;
    int16_t x = 0, y = 0;
    x86::FarPtr clip;  // null when there is none
    x86::FarPtr translate;
};

// A rectangle in 32 bits: left, top, right, bottom, right and bottom exclusive.
struct DibRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
    void intersect(const DibRect& r);
};

// The part of the screen a DIB call may draw on: the screen, and the caller's clip rectangle when given.
DibRect dib_screen_clip(const x86::Memory& m, uint16_t width, uint16_t height, x86::FarPtr clip);

// Scans a call covers: the DIB's height (low 16 bits of biHeight, refused at 0 or below), and the count cut
// to the scans above the start scan.
struct DibScans {
    uint16_t height = 0, scans = 0;
};
std::optional<DibScans> dib_scans(const DibHeader& h, uint16_t start, uint16_t scans);

// DIB transfer between GDI's DIBs and the device formats: memory bitmaps both ways, the screen (set only)
// through a BLT_SOURCE header and ROWS_COLOUR packets.
class DibTransfer {
public:
    explicit DibTransfer(CardDriver& d);

    // The result, and the scans transferred (the count after cutting).
    DibResult dib_transfer(const DibCall& c, uint16_t& scans_done);

private:
    bool setup_set(const DibCall& c, bool mono, const DibHeader& h);
    bool setup_get(const DibCall& c, bool mono, const DibHeader& h);
    bool setup_get_table(const DibCall& c, bool mono, uint8_t dib_bits);
    void write_get_colour_table(const DibCall& c, bool mono, uint8_t dib_bits);
    void memory_transfer(const DibCall& c, const DibHeader& h, DibScans s);
    DibResult screen_transfer(const DibCall& c, const DibHeader& h, DibScans s);
    void send_rows_packet(uint16_t rows, uint16_t row_bytes, int32_t offset, int32_t length, bool odd_shift);

    CardDriver& d_;
    x86::Memory& m_;
    DibTranslation table_{};
    SetRowConverter set_;
    GetRowConverter get_;
};

} // namespace card
