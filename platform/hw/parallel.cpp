/*
 * Answers the port's three registers from fixed values or from the last bytes written, which are
 * stored in both modes but shown only in loopback.
 */
#include "platform/hw/parallel.h"

namespace hw {

ParallelPort::ParallelPort(x86::Machine& m, Mode mode, Fixed fixed) : mode_(mode), fixed_(fixed) {
    m.ports().claim(DATA, 3, *this);
}

uint8_t ParallelPort::in8(uint16_t port) {
    if (mode_ == Mode::Fixed) return port == DATA ? fixed_.data : port == STATUS ? fixed_.status : fixed_.control;
    return port == DATA ? data_ : port == STATUS ? IDLE_STATUS : control_;
}

void ParallelPort::out8(uint16_t port, uint8_t value) {
    if (port == DATA) data_ = value;
    if (port == CONTROL) control_ = value;
}

} // namespace hw
