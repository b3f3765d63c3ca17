#pragma once
#include "platform/x86/machine.h"

#include <deque>
#include <vector>

namespace hw {

// The keyboard controller's data port 60h and status port 64h. A key stroke puts its make and break scan
// codes in the output buffer one at a time, each raising IRQ 1 when it becomes readable.
class Keyboard : public x86::PortDevice {
public:
    static constexpr uint16_t DATA = 0x60, STATUS = 0x64;
    static constexpr uint8_t STATUS_OUTPUT_FULL = 0x01;

    explicit Keyboard(x86::Machine& m);

    // Makes and breaks the key with this scan code now, or at a virtual time.
    void press(uint8_t scan_code);
    void press_at(uint64_t when_ns, uint8_t scan_code);
    // Keys held together (Alt+Shift+N: 38h, 2Ah, 31h): made in order, broken in the reverse order.
    void press_chord(const std::vector<uint8_t>& scan_codes);
    void press_chord_at(uint64_t when_ns, std::vector<uint8_t> scan_codes);

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    void offer_next();

    x86::Machine& m_;
    std::deque<uint8_t> codes_;
    bool output_full_ = false;
    uint8_t output_ = 0;
};

} // namespace hw
