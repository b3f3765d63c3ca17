#pragma once
#include "platform/x86/machine.h"

namespace planar {

// Holds the interrupt flag clear and gives the caller's flag back.
class InterruptsOff {
public:
    explicit InterruptsOff(x86::Machine& m) : m_(m), was_(m.interrupts_enabled()) { m_.cli(); }
    ~InterruptsOff() {
        if (was_) m_.sti();
    }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

private:
    x86::Machine& m_;
    bool was_;
};

} // namespace planar
