#pragma once
#include "platform/x86/machine.h"

#include <string>
#include <vector>

namespace bios {

// BIOS data area fields the stand-in keeps (segment 0040h).
constexpr uint32_t BDA = 0x400;
constexpr uint32_t BDA_SHIFT_FLAGS = 0x417, BDA_WARM_BOOT = 0x472;
constexpr uint8_t SHIFT_RIGHT = 0x01, SHIFT_LEFT = 0x02, SHIFT_CTRL = 0x04, SHIFT_ALT = 0x08;
constexpr uint16_t WARM_BOOT = 0x1234;
constexpr uint32_t BDA_KBD_HEAD = 0x41A, BDA_KBD_TAIL = 0x41C, BDA_KBD_BUFFER = 0x41E, BDA_KBD_END = 0x43E;
constexpr uint32_t BDA_TICKS = 0x46C, BDA_MIDNIGHT = 0x470;
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr uint32_t BDA_PRINTER_PORTS = 0x408, BDA_EQUIPMENT = 0x410, BDA_VIDEO_MODE = 0x449, BDA_COLUMNS = 0x44A,
                   BDA_PAGE_SIZE = 0x44C, BDA_CURSOR_POSITIONS = 0x450, BDA_CURSOR_SHAPE = 0x460, BDA_ACTIVE_PAGE = 0x462,
                   BDA_ROWS_MINUS_ONE = 0x484, PRINT_SCREEN_STATUS = 0x500;
constexpr uint16_t TEXT_PAGE_BYTES = 0x1000;

// The PC BIOS services as C++ handlers bound in segment F000h: int 08h (timer tick counting the time of day
// and calling int 1Ch), int 09h (keyboard interrupt filling the type-
// ahead buffer), int 10h (video: mode set and query, teletype, font and scan-line calls, recorded), int 16h
// (keyboard) and int 1Ah (tick count and real-time clock); the shift keys kept in the shift flags of the data
// area, and Ctrl+Alt+Del restarting the machine through the reset address F000:FFF0; int 11h (the equipment word), int 13h (a disk
// service with no drives), int 17h (printers that take every byte and keep it per port). The text screen
// lives in video memory (B800h, or B000h in mode 7) with eight pages, their cursors and the cursor shape in
// the BIOS data area, as the video calls 02h, 03h, 05h, 08h, 09h and 0Eh use them; teletype output of BEL
// sounds the speaker through timer channel 2 (896 Hz for 31/64 of a second).
class Bios {
public:
    static constexpr uint16_t SEGMENT = 0xF000;

    explicit Bios(x86::Machine& m);

    // Every int 10h call as it was made (AX, BX, CX, DX on entry), for tests of a driver's BIOS sequences.
    struct VideoCall {
        uint16_t ax, bx, cx, dx;
        friend bool operator==(const VideoCall&, const VideoCall&) = default;
    };
    const std::vector<VideoCall>& video_calls() const { return video_calls_; }
    // The characters written with teletype output since the machine started (or since clear_teletype).
    const std::string& teletype() const { return teletype_; }
    void clear_teletype() { teletype_.clear(); }
    uint8_t video_mode() const { return mode_; }
    unsigned text_rows() const { return rows_; }

    uint32_t tick_count() const;

    // The reset address: a jump there restarts the machine. Each restart is recorded with the warm-boot word
    // the data area held at that moment (1234h: a warm boot).
    static constexpr x86::FarPtr RESET_ENTRY{SEGMENT, 0xFFF0};
    const std::vector<uint16_t>& restarts() const { return restarts_; }
    // The display's monitor as an EGA or VGA reports it (int 10h AH=12h BL=10h): colour unless set.
    void set_monochrome_monitor(bool mono) { mono_monitor_ = mono; }

    // The text screen: character and attribute of a cell, and a page's cursor as (row, column).
    uint8_t char_at(unsigned row, unsigned col, unsigned page = 0) const;
    uint8_t attribute_at(unsigned row, unsigned col, unsigned page = 0) const;
    std::pair<unsigned, unsigned> cursor(unsigned page = 0) const;
    uint16_t cursor_shape() const;
    // Puts a key (scan code and character) into the type-ahead buffer, as the keyboard interrupt would.
    void type_key(uint16_t key) { store_key(key); }
    // Printers: how many the equipment word reports (each with its port word in the data area), and what
    // each printer port (0 = LPT1) was given through int 17h.
    void set_printers(unsigned count);
    const std::string& printed(unsigned port) const { return printed_[port]; }
private:
    void int08(x86::Regs& r);
    void int09(x86::Regs& r);
    void int10(x86::Regs& r);
    void int16(x86::Regs& r);
    void int1a(x86::Regs& r);
    void int11(x86::Regs& r);
    void int13(x86::Regs& r);
    void int17(x86::Regs& r);
    // int 15h: AH=C0h returns the system configuration table (a PC/AT, no Micro Channel).
    void install_system_config();
    void int15(x86::Regs& r);
    uint32_t cell(unsigned row, unsigned col, unsigned page) const;
    void teletype_to_screen(uint8_t c);
    void beep();
    void set_cursor(unsigned page, unsigned row, unsigned col);
    bool key_waiting(uint16_t& key) const;
    void store_key(uint16_t key);

    x86::Machine& m_;
    x86::CodeSegment code_;
    std::vector<VideoCall> video_calls_;
    std::string teletype_;
    uint8_t mode_ = 3;
    unsigned scan_lines_ = 400;
    unsigned rows_ = 25;
    std::string printed_[3];
    std::vector<uint16_t> restarts_;
    bool mono_monitor_ = false;
    uint16_t config_selector_ = 0;  // the table's selector for protected-mode callers, made at the first call
};

} // namespace bios
