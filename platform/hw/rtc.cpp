/*
 * Works out the time of day on each read from a stored second count and the virtual time elapsed
 * since, so it needs no ticking event. The guest selects a register through the index port and
 * then reads the data port; data writes are ignored.
 */
#include "platform/hw/rtc.h"

namespace hw {

namespace {
// Valid for 0 to 99: 59 becomes 59h.
uint8_t bcd(unsigned v) { return uint8_t((v / 10) << 4 | (v % 10)); }
} // namespace

RealTimeClock::RealTimeClock(x86::Machine& m) : m_(m) { m_.ports().claim(INDEX, 2, *this); }

void RealTimeClock::set_time(unsigned hours, unsigned minutes, unsigned seconds) {
    set_seconds_ = (hours * 3600 + minutes * 60 + seconds) % 86400;
    set_at_ = m_.clock().now();
    running_ = true;
}

void RealTimeClock::stop() {
    // Must come before running_ is cleared, or the elapsed time would be lost.
    set_seconds_ = seconds_of_day();
    running_ = false;
}

unsigned RealTimeClock::seconds_of_day() const {
    if (!running_) return set_seconds_;
    return unsigned((set_seconds_ + (m_.clock().now() - set_at_) / x86::Clock::SECOND) % 86400);
}

uint8_t RealTimeClock::in8(uint16_t port) {
    if (port == INDEX) return 0xFF;
    unsigned t = seconds_of_day();
    switch (index_) {
    case REG_SECONDS: return bcd(t % 60);
    case REG_MINUTES: return bcd(t / 60 % 60);
    case REG_HOURS: return bcd(t / 3600);
    case REG_STATUS_A: return 0x26;  // no update in progress, 32.768 kHz time base
    case REG_STATUS_B: return 0x02;  // 24-hour, BCD
    case REG_STATUS_D: return running_ ? STATUS_D_VALID : 0;
    default: return 0;
    }
}

void RealTimeClock::out8(uint16_t port, uint8_t value) {
    // Bit 7 is not part of the register number.
    if (port == INDEX) index_ = value & 0x7F;
}

} // namespace hw
