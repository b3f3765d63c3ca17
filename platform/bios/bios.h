#pragma once
#include "platform/x86/machine.h"

#include <string>
#include <vector>

namespace bios {

// BIOS data area fields the stand-in keeps (segment 0040h).
constexpr uint32_t BDA = 0x400;
constexpr uint32_t BDA_KBD_HEAD = 0x41A, BDA_KBD_TAIL = 0x41C, BDA_KBD_BUFFER = 0x41E, BDA_KBD_END = 0x43E;
constexpr uint32_t BDA_TICKS = 0x46C, BDA_MIDNIGHT = 0x470;
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

// The PC BIOS services as C++ handlers bound in segment F000h: int 08h (timer tick counting the time of day
// and calling int 1Ch), int 09h (keyboard interrupt filling the type-
// ahead buffer), int 10h (video: mode set and query, teletype, font and scan-line calls, recorded), int 16h
// (keyboard) and int 1Ah (tick count and real-time clock). Later services add their handlers here.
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

private:
    void int08(x86::Regs& r);
    void int09(x86::Regs& r);
    void int10(x86::Regs& r);
    void int16(x86::Regs& r);
    void int1a(x86::Regs& r);
    bool key_waiting(uint16_t& key) const;
    void store_key(uint16_t key);

    x86::Machine& m_;
    x86::CodeSegment code_;
    std::vector<VideoCall> video_calls_;
    std::string teletype_;
    uint8_t mode_ = 3;
    unsigned scan_lines_ = 400;
    unsigned rows_ = 25;
};

} // namespace bios
