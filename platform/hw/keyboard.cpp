/*
 * Feeds queued scan codes to the guest through a one-byte output buffer. Reading the data port
 * empties the buffer and schedules the next code, which raises its own interrupt.
 */
#include "platform/hw/keyboard.h"

namespace hw {

Keyboard::Keyboard(x86::Machine& m) : m_(m) {
    m_.ports().claim(DATA, 1, *this);
    m_.ports().claim(STATUS, 1, *this);
}

void Keyboard::press(uint8_t scan_code) { press_chord({scan_code}); }

void Keyboard::press_at(uint64_t when_ns, uint8_t scan_code) {
    m_.clock().schedule_at(when_ns, [this, scan_code] { press(scan_code); });
}

void Keyboard::press_chord(const std::vector<uint8_t>& scan_codes) {
    // Bit 7 marks a break: the chord 38h, 31h queues 38h, 31h, B1h, B8h.
    for (uint8_t c : scan_codes) codes_.push_back(c & 0x7F);
    for (auto it = scan_codes.rbegin(); it != scan_codes.rend(); ++it) codes_.push_back(*it | 0x80);
    // While a code is unread the new ones wait, and the guest's read moves the queue on.
    if (!output_full_) offer_next();
}

void Keyboard::press_chord_at(uint64_t when_ns, std::vector<uint8_t> scan_codes) {
    m_.clock().schedule_at(when_ns, [this, codes = std::move(scan_codes)] { press_chord(codes); });
}

void Keyboard::offer_next() {
    if (codes_.empty()) return;
    output_ = codes_.front();
    codes_.pop_front();
    output_full_ = true;
    m_.raise_irq(1);
}

uint8_t Keyboard::in8(uint16_t port) {
    if (port == STATUS) return output_full_ ? STATUS_OUTPUT_FULL : 0;
    uint8_t v = output_;
    if (output_full_) {
        output_full_ = false;
        // The buffer is tested again when the event runs, because a key pressed meanwhile may have
        // filled it already.
        m_.clock().schedule_in(0, [this] {
            if (!output_full_) offer_next();
        });
    }
    return v;
}

void Keyboard::out8(uint16_t, uint8_t) {}

} // namespace hw
