/*
 * Turns port writes into a timeline of speaker tones. A write updates the stored gate bits, mode
 * or divisor, then state_changed derives the frequency and closes a segment if it differs from the
 * current one. log adds the segment still running.
 */
#include "platform/hw/speaker.h"

namespace hw {

Speaker::Speaker(x86::Machine& m) : m_(m) {
    m_.ports().claim(0x40, 4, *this);
    m_.ports().claim(SYSTEM_CONTROL, 1, *this);
}

unsigned Speaker::frequency_now() const {
    bool square = mode2_ == 3 || mode2_ == 7;
    if ((port61_ & 0x03) != 0x03 || !square || divisor_ == 0) return 0;
    // Adding half the divisor rounds to the nearest hertz: 2712 gives 440, where plain division
    // gives 439.
    return unsigned((TIMER_HZ + divisor_ / 2) / divisor_);
}

void Speaker::state_changed() {
    unsigned f = frequency_now();
    if (f == current_) return;
    uint64_t now = m_.clock().now();
    // A second change at the same virtual instant adds no zero-length segment.
    if (now > since_) closed_.push_back({current_, since_, now - since_});
    current_ = f;
    since_ = now;
}

std::vector<Speaker::Segment> Speaker::log() const {
    std::vector<Segment> all = closed_;
    uint64_t now = m_.clock().now();
    if (now > since_) all.push_back({current_, since_, now - since_});
    return all;
}

uint8_t Speaker::in8(uint16_t port) {
    if (port == SYSTEM_CONTROL) return port61_;
    return 0xFF;
}

void Speaker::out8(uint16_t port, uint8_t value) {
    switch (port) {
    case SYSTEM_CONTROL:
        port61_ = value;
        break;
    case CONTROL:
        if ((value >> 6) == 2) {
            access2_ = (value >> 4) & 3;
            mode2_ = (value >> 1) & 7;
            low_next_ = true;
            divisor_ = 0;
        }
        break;
    case CHANNEL2:
        if (access2_ == 3) {
            // The low byte only waits in latch_; the divisor, and so the tone, changes when the
            // high byte completes the count.
            if (low_next_) latch_ = value;
            else divisor_ = (uint32_t(value) << 8 | latch_) ? (uint32_t(value) << 8 | latch_) : 0x10000;
            low_next_ = !low_next_;
        } else if (access2_ == 1) {
            divisor_ = value ? value : 0x100;
        } else if (access2_ == 2) {
            divisor_ = uint32_t(value) << 8 ? uint32_t(value) << 8 : 0x10000;
        }
        break;
    default:
        break;
    }
    state_changed();
}

} // namespace hw
