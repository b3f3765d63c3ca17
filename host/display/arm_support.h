#pragma once
#include "host/display/blitter.h"
#include "host/display/dib_rows.h"
#include "host/display/frames.h"
#include "host/display/glyph_band.h"
#include "host/display/lines.h"
#include "host/display/pixels.h"
#include "host/display/screen.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The ARM support's end of the display packet link: the status and command port 0x308, the 16-bit data port
// 0x30A and a 16 KB mailbox window in the PC's upper memory area. A packet arrives either through the window
// (the command byte alone on 0x308, the doorbell byte at window offset 3FFCh) or as words on 0x30A after
// 80h; a reply goes back the same way (into the window, or as words after 81h). It also takes the driver's
// diagnostic writes to ports 0x300 and 0x301. Written from the wire's point of view only, so that it checks
// the driver rather than repeating it.
class ArmSupport : public x86::PortDevice {
public:
    static constexpr uint16_t DIAG_PORT = 0x300, STATUS_PORT = 0x308, DATA_PORT = 0x30A;
    static constexpr uint8_t READY = 0x40, REPLY_READY = 0x41, REFUSED = 0x42, SEND_DATA = 0x80, READ_REPLY = 0x81;
    static constexpr uint32_t WINDOW_SIZE = 0x4000, DOORBELL = 0x3FFC;
    // The largest screen a mode request may ask for, and the depths the host draws.
    static constexpr uint16_t MAX_WIDTH = 1600, MAX_HEIGHT = 1200;
    static bool supported_depth(uint16_t bpp);

    // Command codes as the host knows them.
    enum : uint8_t {
        INFO = 0x00, START = 0x01, STOP = 0x02, TEXT = 0x03, BLT = 0x04, BLT_SOURCE = 0x05, BLT_READBACK = 0x06, FAST_BORDER = 0x09, SAVE_SCREEN = 0x0A, UPDATE_COLORS = 0x11, CURSOR_SHAPE = 0x12,
        CURSOR_MOVE = 0x13, SET_PALETTE = 0x15, ROWS_COLOUR = 0x16, ROWS_MONO = 0x17, READ_ROWS_COLOUR = 0x18,
        READ_ROWS_MONO = 0x19, MODE = 0x1A,
        LOAD_EXCHANGE = 0x1B,
        SCANLINES = 0x07, POLYLINE = 0x08, PIXEL_SET = 0x0B, PIXEL_GET = 0x0C, SCANLR = 0x0D,
        DIB_ROWS = 0x0E, DIB_BEGIN = 0x0F, DIB_END = 0x10,
    };
    static std::string command_name(uint8_t command);

    // What the information reply reports.
    struct Info {
        std::array<uint8_t, 4> signature{'W', 'i', 'N', 'd'};
        uint16_t version = 0x020E;
        uint16_t flags = 0;  // bit 1: the 8-bpp mode is palettised
        uint16_t width = 1024, height = 768, bpp = 8;
        uint16_t window_offset = 0;
        uint16_t window_segment = 0x0D;  // 0Eh, 0Dh, 0Ch, 0Ah name a window; anything else none
    };
    // Misbehaviour a test can ask for.
    struct Faults {
        bool never_ready = false;               // the status port never shows the ready state
        std::optional<uint8_t> refuse;          // answer this command with 42h
        bool no_reply = false;                  // take every packet but never answer one
        bool refuse_start = false;              // START answered with 0
        bool refuse_mode = false;               // a re-enable mode request answered with 0
        bool refuse_save_screen = false;        // SAVE_SCREEN answered with 0
    };

    // One packet as it reached the host.
    struct Packet {
        uint8_t command;
        bool through_window;
        bool doorbell;  // the doorbell byte was 1 (window packets only)
        std::vector<uint8_t> header, data;
    };
    struct Diagnostic {
        uint16_t port;
        uint8_t width;
        uint16_t value;
        friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
    };
    using PaletteEntry = std::array<uint8_t, 4>;  // red, green, blue, flags; HostPalette holds 256 of them
    // The cursor as the last 12h and 13h gave it: 32 pixels wide, an AND and an XOR dword per row (the first
    // byte the leftmost 8 pixels, most significant bit first), and the top-left corner's position.
    struct Cursor {
        uint16_t width = 0, rows = 0;
        std::vector<uint32_t> and_mask, xor_mask;
        std::optional<std::pair<int16_t, int16_t>> position;
    };
    struct ColourUpdate {
        uint16_t x, y, width, height;
        std::array<uint8_t, 256> table;
    };

    explicit ArmSupport(x86::Machine& m);
    ~ArmSupport() override;
    ArmSupport(const ArmSupport&) = delete;
    ArmSupport& operator=(const ArmSupport&) = delete;

    Info info;
    Faults faults;
    // Size of the mode request header the host reads from the window (10; 8 for hosts of the 2.16 form).
    uint16_t mode_request_size = 10;

    // Physical address of the window the information reply names, or none.
    std::optional<uint32_t> window_base() const;
    // Bytes the next status reads return, ahead of the host's own status.
    void script_status(std::vector<uint8_t> bytes) { script_.assign(bytes.begin(), bytes.end()); }

    const std::vector<Packet>& packets() const { return packets_; }
    std::vector<uint8_t> commands() const;
    void clear_packets() { packets_.clear(); }
    unsigned status_reads() const { return status_reads_; }
    void reset_status_reads() { status_reads_ = 0; }
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }

    // State a user would look at.
    bool windows_mode() const { return windows_mode_; }
    const HostPalette& palette() const { return palette_; }
    // The Windows screen, made on START in the reported mode (kept while the mode stays the same).
    Screen& screen() { return screen_; }
    const Screen& screen() const { return screen_; }
    // What the host shows: the screen with the cursor over it, while a shape with rows has a position. The
    // screen itself, which read-backs see, does not change.
    Screen picture() const;
    bool write_png(const std::filesystem::path& path) const { return host::write_png(picture(), palette_, path); }
    const std::optional<ColourUpdate>& colour_update() const { return colour_update_; }
    // None until the first shape arrives.
    const std::optional<Cursor>& cursor() const { return cursor_; }

    // The packet decoder on bytes alone: a packet as the 16 KB window holds it (the header its command has,
    // then its data from the next dword boundary) or as the data port delivered it.
    Packet window_packet(uint8_t command, std::span<const uint8_t> window) const;
    Packet port_packet(uint8_t command, std::span<const uint8_t> bytes) const;
    // Carries out a command that came over the port link, on the same screen, palette and cursor; its reply,
    // empty for none or a refusal.
    std::vector<uint8_t> carry_out(const Packet& p) { return respond(p); }

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    uint16_t in16(uint16_t port) override;
    void out16(uint16_t port, uint16_t value) override;

private:
    uint8_t read_status();
    void take_command(uint8_t command);
    uint16_t header_size(uint8_t command, std::span<const uint8_t> window) const;
    uint32_t data_size(uint8_t command, const std::vector<uint8_t>& header) const;
    std::vector<uint8_t> respond(const Packet& p);
    std::vector<uint8_t> info_reply() const;
    void start_screen();
    void draw_rows(const Packet& p, bool mono);
    std::vector<uint8_t> read_back_row(bool mono);

    x86::Machine& m_;
    std::deque<uint8_t> script_;
    uint8_t status_ = READY;
    unsigned status_reads_ = 0;
    bool port_packet_ = false;
    std::vector<uint8_t> incoming_;
    std::vector<uint8_t> reply_;
    size_t reply_pos_ = 0;
    std::vector<Packet> packets_;
    std::vector<Diagnostic> diagnostics_;
    bool windows_mode_ = false;
    HostPalette palette_{};
    Screen screen_;
    // The blt a 05h opened, taking row packets, and the one a 06h opened, answering read-backs; each with
    // the rows done so far. Any other command closes them.
    std::optional<BltRequest> source_blt_, readback_blt_;
    // The area a DIB_BEGIN opened, taking DIB_ROWS segments until DIB_END.
    std::optional<DibArea> dib_area_;
    uint16_t rows_done_ = 0;
    bool refuse_reply_ = false;
    std::optional<ColourUpdate> colour_update_;
    std::optional<Cursor> cursor_;
    SavedRectangle saved_;
};

} // namespace host
