#include "platform/hw/pic.h"

namespace hw {

namespace {
constexpr unsigned CASCADE = 2;
}

InterruptControllers::InterruptControllers(x86::Machine& m, uint8_t master_mask, uint8_t slave_mask) : m_(m) {
    chips_[0].imr = master_mask;
    chips_[0].vector_base = 0x08;
    chips_[1].imr = slave_mask;
    chips_[1].vector_base = 0x70;
    m_.ports().claim(MASTER, 2, *this);
    m_.ports().claim(SLAVE, 2, *this);
    m_.set_irq_controller(this);
}

InterruptControllers::~InterruptControllers() {
    // Detached first, so the machine does not keep a pointer to a destroyed controller.
    m_.set_irq_controller(nullptr);
    m_.ports().release(MASTER, 2);
    m_.ports().release(SLAVE, 2);
}

void InterruptControllers::raise(unsigned line) {
    if (line > 15) return;
    Chip& c = chips_[line / 8];
    uint8_t bit = uint8_t(1u << (line & 7));
    if (!(c.lines & bit)) c.irr |= bit;  // edge-triggered: only a rising edge makes a request
    c.lines |= bit;
    update_cascade();
}

void InterruptControllers::lower(unsigned line) {
    if (line > 15) return;
    Chip& c = chips_[line / 8];
    uint8_t bit = uint8_t(1u << (line & 7));
    c.lines &= uint8_t(~bit);
    c.irr &= uint8_t(~bit);
    update_cascade();
}

// The slave's output drives the master's line 2 while it has a request it could deliver.
void InterruptControllers::update_cascade() {
    Chip& master = chips_[0];
    uint8_t bit = 1u << CASCADE;
    bool slave_out = next_line(chips_[1]) >= 0;
    if (slave_out) {
        if (!(master.lines & bit)) master.irr |= bit;
        master.lines |= bit;
    } else {
        master.lines &= uint8_t(~bit);
        master.irr &= uint8_t(~bit);
    }
}

int InterruptControllers::highest_in_service(const Chip& c) {
    for (int i = 0; i < 8; ++i)
        if (c.isr & (1 << i)) return i;
    return -1;
}

int InterruptControllers::next_line(const Chip& c) {
    int blocked = highest_in_service(c);
    for (int i = 0; i < 8 && (blocked < 0 || i < blocked); ++i)
        if ((c.irr & ~c.imr) & (1 << i)) return i;
    return -1;
}

std::optional<uint8_t> InterruptControllers::acknowledge() {
    Chip& master = chips_[0];
    int line = next_line(master);
    if (line < 0) return std::nullopt;
    uint8_t bit = uint8_t(1u << line);
    master.irr &= uint8_t(~bit);
    master.isr |= bit;
    if (line != int(CASCADE)) return uint8_t(master.vector_base + line);
    Chip& slave = chips_[1];
    int sline = next_line(slave);
    if (sline < 0) return uint8_t(slave.vector_base + 7);  // the request went away: a spurious IRQ 15
    slave.irr &= uint8_t(~(1u << sline));
    slave.isr |= uint8_t(1u << sline);
    // The line just taken now blocks itself and everything below it, so the slave's output falls
    // and its next deliverable request makes a new edge on the master.
    update_cascade();
    return uint8_t(slave.vector_base + sline);
}

uint8_t InterruptControllers::in8(uint16_t port) {
    Chip& c = chips_[port >= SLAVE ? 1 : 0];
    if (port & 1) return c.imr;
    return c.read_isr ? c.isr : c.irr;
}

void InterruptControllers::out8(uint16_t port, uint8_t value) {
    Chip& c = chips_[port >= SLAVE ? 1 : 0];
    if (port & 1)
        data(c, value);
    else
        command(c, value);
    // An EOI or a new mask can free or hold back a slave request.
    update_cascade();
}

void InterruptControllers::command(Chip& c, uint8_t value) {
    // The line levels are kept, so an input that stays high must fall and rise before it requests
    // again.
    if (value & 0x10) {  // ICW1 starts an initialisation
        c.imr = 0;
        c.isr = 0;
        c.irr = 0;
        c.read_isr = false;
        c.init_step = 2;
        c.expect_icw4 = value & 0x01;
        return;
    }
    if (value & 0x08) {  // OCW3
        // 0Ah selects irr and 0Bh isr; without bit 1 the selection stays.
        if (value & 0x02) c.read_isr = value & 0x01;
        return;
    }
    // OCW2: the EOI commands.
    switch (value >> 5) {
    case 1: {  // non-specific
        // With nested priorities the highest line in service is the one entered last.
        int i = highest_in_service(c);
        if (i >= 0) c.isr &= uint8_t(~(1u << i));
        break;
    }
    case 3:  // specific
        c.isr &= uint8_t(~(1u << (value & 7)));
        break;
    default:
        break;
    }
}

// After an ICW1 the data port takes the rest of the sequence before it is the mask again: 11h on
// the command port, then 08h, 04h and 01h here, and the next byte goes to imr.
void InterruptControllers::data(Chip& c, uint8_t value) {
    switch (c.init_step) {
    case 2:
        // The low three bits are left for the line number.
        c.vector_base = value & 0xF8;
        c.init_step = 3;
        break;
    case 3:
        c.init_step = c.expect_icw4 ? 4 : 0;
        break;
    case 4:
        c.init_step = 0;
        break;
    default:
        c.imr = value;
        break;
    }
}

} // namespace hw
