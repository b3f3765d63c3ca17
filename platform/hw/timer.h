#pragma once
#include "platform/x86/machine.h"

#include <vector>

namespace hw {

// The 8254 timer's ports 40h-43h and the system control port 61h. Channel 0 raises IRQ 0 at its rate (18.2
// times a second with the BIOS's count) once started; channel 2 in square-wave mode drives the PC speaker
// while port 61h has its gate (bit 0) and data (bit 1) bits set. The speaker keeps a log of tones and
// silences in virtual time.
class Timer : public x86::PortDevice {
public:
    static constexpr uint16_t CHANNEL0 = 0x40, CHANNEL2 = 0x42, CONTROL = 0x43, SYSTEM_CONTROL = 0x61;
    static constexpr uint32_t TIMER_HZ = 1193182;

    struct Segment {
        unsigned frequency;  // 0 for silence
        uint64_t start_ns;
        uint64_t length_ns;
    };

    explicit Timer(x86::Machine& m);
    ~Timer() override;

    // Starts channel 0's periodic interrupt, as the BIOS does at power-on.
    void start_system_tick();
    uint64_t tick_period_ns() const;

    // The tones and silences so far, the current one closed at the present time; a change that leaves the
    // sound as it was (switching off a silent speaker) does not split a segment.
    std::vector<Segment> log() const;
    bool sounding() const { return frequency_now() != 0; }

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    unsigned frequency_now() const;
    void state_changed();
    void load_counter(unsigned channel, uint8_t value);
    void schedule_tick();

    x86::Machine& m_;
    struct Channel {
        uint8_t mode = 0;
        uint8_t access = 3;
        bool low_next = true;
        uint8_t low = 0;
        uint32_t divisor = 0;  // 0 until a count is loaded; a count of 0 means 65536
    };
    Channel channels_[3];
    uint8_t port61_ = 0;
    bool ticking_ = false;
    uint64_t tick_event_ = 0;
    std::vector<Segment> closed_;
    unsigned current_ = 0;
    uint64_t since_ = 0;
};

} // namespace hw
