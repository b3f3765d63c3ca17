/*
 * Derives two outputs from the timer's registers: a repeating IRQ 0 on the virtual clock and a log
 * of speaker tones. The speaker frequency is worked out again after every port write, whereas the
 * tick looks up channel 0's divisor when it books an event. A new count therefore leaves the tick
 * already pending at its old time.
 */
#include "platform/hw/timer.h"

namespace hw {

Timer::Timer(x86::Machine& m) : m_(m) {
    m_.ports().claim(CHANNEL0, 4, *this);
    m_.ports().claim(SYSTEM_CONTROL, 1, *this);
}

Timer::~Timer() {
    // The pending callback captures this, so it must not outlive the object.
    if (ticking_) m_.clock().cancel(tick_event_);
}

uint64_t Timer::tick_period_ns() const {
    // Without a loaded count the period is that of 65536, about 54.9 ms.
    uint32_t d = channels_[0].divisor ? channels_[0].divisor : 0x10000;
    return uint64_t(d) * x86::Clock::SECOND / TIMER_HZ;
}

void Timer::start_system_tick() {
    if (ticking_) return;
    ticking_ = true;
    schedule_tick();
}

void Timer::schedule_tick() {
    tick_event_ = m_.clock().schedule_in(tick_period_ns(), [this] {
        // Each tick books its successor, which keeps tick_event_ naming the pending event for the
        // destructor to cancel.
        schedule_tick();
        m_.raise_irq(0);
    });
}

unsigned Timer::frequency_now() const {
    const Channel& c = channels_[2];
    bool square = c.mode == 3 || c.mode == 7;
    if ((port61_ & 0x03) != 0x03 || !square || c.divisor == 0) return 0;
    return unsigned((TIMER_HZ + c.divisor / 2) / c.divisor);
}

void Timer::state_changed() {
    unsigned f = frequency_now();
    if (f == current_) return;
    uint64_t now = m_.clock().now();
    if (now > since_) closed_.push_back({current_, since_, now - since_});
    current_ = f;
    since_ = now;
}

std::vector<Timer::Segment> Timer::log() const {
    std::vector<Segment> all = closed_;
    uint64_t now = m_.clock().now();
    if (now > since_) all.push_back({current_, since_, now - since_});
    return all;
}

uint8_t Timer::in8(uint16_t port) {
    if (port == SYSTEM_CONTROL) return port61_;
    return 0xFF;
}

void Timer::load_counter(unsigned channel, uint8_t value) {
    Channel& c = channels_[channel];
    auto count = [](uint32_t v) { return v ? v : 0x10000u; };
    switch (c.access) {
    case 1: c.divisor = count(value); break;
    case 2: c.divisor = count(uint32_t(value) << 8); break;
    default:
        // With access 3, A9h then 04h load 04A9h, or 1193; the first byte leaves the divisor
        // untouched.
        if (c.low_next) c.low = value;
        else c.divisor = count(uint32_t(value) << 8 | c.low);
        c.low_next = !c.low_next;
        break;
    }
}

void Timer::out8(uint16_t port, uint8_t value) {
    switch (port) {
    case SYSTEM_CONTROL:
        port61_ = value;
        break;
    case CONTROL: {
        unsigned channel = value >> 6;
        if (channel == 3 || ((value >> 4) & 3) == 0) break;  // read-back and latch commands change nothing here
        Channel& c = channels_[channel];
        // B6h, for example, selects channel 2, low byte then high byte, mode 3.
        c.access = (value >> 4) & 3;
        c.mode = (value >> 1) & 7;
        c.low_next = true;
        c.divisor = 0;
        break;
    }
    case CHANNEL0:
    case CHANNEL2:
        load_counter(port - CHANNEL0, value);
        break;
    default:
        break;
    }
    state_changed();
}

} // namespace hw
