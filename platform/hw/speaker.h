#pragma once
#include "platform/x86/machine.h"

#include <vector>

namespace hw {

// The 8254 timer's ports 40h-43h and the system control port 61h, modelled for what reaches the PC speaker:
// channel 2 in square-wave mode drives it while port 61h has its gate (bit 0) and data (bit 1) bits set.
// The speaker keeps a log of tones and silences in virtual time.
class Speaker : public x86::PortDevice {
public:
    static constexpr uint16_t CHANNEL2 = 0x42, CONTROL = 0x43, SYSTEM_CONTROL = 0x61;
    static constexpr uint32_t TIMER_HZ = 1193182;

    struct Segment {
        unsigned frequency;  // 0 for silence
        uint64_t start_ns;
        uint64_t length_ns;
    };

    explicit Speaker(x86::Machine& m);

    // The tones and silences so far, the current one closed at the present time; a change that leaves the
    // sound as it was (switching off a silent speaker) does not split a segment.
    std::vector<Segment> log() const;
    bool sounding() const { return frequency_now() != 0; }

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    unsigned frequency_now() const;
    void state_changed();

    x86::Machine& m_;
    uint8_t port61_ = 0;
    uint8_t mode2_ = 0;
    uint8_t access2_ = 3;
    bool low_next_ = true;
    uint16_t latch_ = 0;
    uint32_t divisor_ = 0;  // 0 until a count is loaded
    std::vector<Segment> closed_;
    unsigned current_ = 0;
    uint64_t since_ = 0;
};

} // namespace hw
