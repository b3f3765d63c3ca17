#pragma once
#include "platform/x86/machine.h"

#include <optional>

namespace hw {

// The two cascaded 8259 interrupt controllers at ports 20h/21h (master) and A0h/A1h (slave, on the master's
// line 2), as the BIOS leaves them: vectors 08h-0Fh and 70h-77h, edge-triggered, fully nested. A request is
// latched on the rising edge of its line and dropped again when the line falls before it was taken; the
// in-service bit holds back that line and every lower-priority one until an EOI clears it.
class InterruptControllers : public x86::PortDevice, public x86::IrqController {
public:
    static constexpr uint16_t MASTER = 0x20, SLAVE = 0xA0;

    // Installs itself as the machine's interrupt controller.
    explicit InterruptControllers(x86::Machine& m, uint8_t master_mask = 0xF8, uint8_t slave_mask = 0xFF);
    ~InterruptControllers() override;

    void raise(unsigned line) override;
    void lower(unsigned line) override;
    std::optional<uint8_t> acknowledge() override;

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

    // Register views for tests: 0 = master, 1 = slave.
    uint8_t mask(unsigned chip) const { return chips_[chip].imr; }
    uint8_t requests(unsigned chip) const { return chips_[chip].irr; }
    uint8_t in_service(unsigned chip) const { return chips_[chip].isr; }

private:
    struct Chip {
        uint8_t imr = 0, irr = 0, isr = 0;
        uint8_t vector_base = 0;
        uint8_t lines = 0;       // request inputs now high
        bool read_isr = false;   // OCW3 selected the in-service register for reads of the command port
        unsigned init_step = 0;  // ICW2-ICW4 still expected after an ICW1
        bool expect_icw4 = false;
    };
    // The highest-priority line of `c` that may interrupt now, or -1.
    static int next_line(const Chip& c);
    static int highest_in_service(const Chip& c);
    void command(Chip& c, uint8_t value);
    void data(Chip& c, uint8_t value);
    void update_cascade();

    x86::Machine& m_;
    Chip chips_[2];
};

} // namespace hw
