#pragma once
#include "platform/x86/machine.h"

namespace hw {

// The first parallel port's data (378h), status (379h) and control (37Ah) registers. In loopback mode the data
// and control registers read back what was last written; in fixed mode every register reads a set value
// whatever is written (a damaged port). With no port the registers are left unclaimed and read FFh.
class ParallelPort : public x86::PortDevice {
public:
    static constexpr uint16_t DATA = 0x378, STATUS = 0x379, CONTROL = 0x37A;
    enum class Mode { Loopback, Fixed };
    struct Fixed {
        uint8_t data, status, control;
    };
    static constexpr Fixed DEFAULT_FIXED{0x00, 0x78, 0xE0};

    ParallelPort(x86::Machine& m, Mode mode, Fixed fixed = DEFAULT_FIXED);

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

    // What a printer-less port reports: not busy, no acknowledge, no paper-out, selected, no error.
    static constexpr uint8_t IDLE_STATUS = 0xDF;

private:
    Mode mode_;
    Fixed fixed_;
    uint8_t data_ = 0, control_ = 0;
};

} // namespace hw
