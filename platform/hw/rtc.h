#pragma once
#include "platform/x86/machine.h"

namespace hw {

// The real-time clock's CMOS registers behind index port 70h and data port 71h: seconds (0), minutes (2) and
// hours (4) in BCD, 24-hour mode, running on the virtual clock from the time it was set. A stopped clock keeps
// its time and clears the valid-time bit of register 0Dh.
class RealTimeClock : public x86::PortDevice {
public:
    static constexpr uint16_t INDEX = 0x70, DATA = 0x71;
    static constexpr uint8_t REG_SECONDS = 0x00, REG_MINUTES = 0x02, REG_HOURS = 0x04, REG_STATUS_A = 0x0A,
                             REG_STATUS_B = 0x0B, REG_STATUS_D = 0x0D;
    static constexpr uint8_t STATUS_D_VALID = 0x80;

    explicit RealTimeClock(x86::Machine& m);

    void set_time(unsigned hours, unsigned minutes, unsigned seconds);
    void stop();
    unsigned seconds_of_day() const;

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    x86::Machine& m_;
    uint8_t index_ = 0;
    unsigned set_seconds_ = 0;
    uint64_t set_at_ = 0;
    bool running_ = true;
};

} // namespace hw
