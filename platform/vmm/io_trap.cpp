/*
 * Puts one object in front of chosen bus ports and decides for each access whether a handler or
 * the displaced device serves it. Installing a handler claims the port and remembers the device
 * found there. The bus then calls the in and out overrides, which ask whether the current machine
 * is trapped at that port and go to the handler or down to that device. The current machine is
 * read through a reference, so a switch counts from the next access. Removing a handler keeps the
 * claim; the destructor gives the ports back.
 */
#include "platform/vmm/io_trap.h"

namespace vmm {

IoTrapping::IoTrapping(x86::Machine& m, const uint32_t& current_vm) : m_(m), current_(current_vm) {}

IoTrapping::~IoTrapping() {
    auto& bus = m_.ports();
    for (auto [port, device] : below_) {
        if (bus.device_at(port) != this) continue;  // the port's device has gone and released it
        bus.release(port, 1);
        if (device) bus.claim(port, 1, *device);
    }
}

void IoTrapping::claim(uint16_t port) {
    auto& bus = m_.ports();
    // A second claim would record this object as the device below itself, and an access passed
    // through would then recurse without end.
    if (bus.device_at(port) == this) return;
    below_[port] = bus.device_at(port);
    bus.release(port, 1);
    bus.claim(port, 1, *this);
}

bool IoTrapping::install_io_handler(uint16_t port, IoHandler handler) {
    if (fail_install || handlers_.contains(port)) return false;
    handlers_[port] = std::move(handler);
    claim(port);
    // The next ports of the same device come along, so that a wide access starting here still reaches one
    // device (us) and the handler sees it whole.
    x86::PortDevice* device = below(port);
    // Three neighbours suffice because the widest access is four bytes. With a device on 388h and
    // 389h, a handler on 388h also claims 389h, and the loop stops at 38Ah. Ports already in front
    // are stepped over.
    for (uint16_t i = 1; i < 4 && device && uint32_t(port) + i < 0x10000; ++i) {
        uint16_t next = uint16_t(port + i);
        if (m_.ports().device_at(next) == device)
            claim(next);
        else if (m_.ports().device_at(next) != this)
            break;
    }
    return true;
}

bool IoTrapping::install_mult_io_handlers(std::span<const PortTrap> table) {
    if (fail_install) return false;
    // The whole table is checked before the first install, so a clash with an existing handler
    // leaves nothing half installed.
    for (const PortTrap& t : table)
        if (handlers_.contains(t.port)) return false;
    for (const PortTrap& t : table) install_io_handler(t.port, t.handler);
    return true;
}

bool IoTrapping::trapped(uint32_t vm, uint16_t port) const {
    if (!handlers_.contains(port)) return false;
    auto it = untrapped_.find(vm);
    return it == untrapped_.end() || !it->second.contains(port);
}

// A port that was never claimed has no entry, so the bus itself is asked; physical access
// therefore works on such ports too. A claimed port that had no device yields null.
x86::PortDevice* IoTrapping::below(uint16_t port) const {
    auto it = below_.find(port);
    return it == below_.end() ? m_.ports().device_at(port) : it->second;
}

// For inputs the callers pass all ones as `value`, so a handler that leaves EAX alone reads like a
// port with no device.
uint32_t IoTrapping::trap(uint16_t port, uint32_t type, uint32_t value) {
    x86::Regs r;
    r.eax = value;
    r.ebx = current_;
    r.ecx = type;
    r.edx = port;
    handlers_.at(port)(r);
    return r.eax;
}

void IoTrapping::simulate_io(x86::Regs& r) {
    // Masking with 18h drops the output bit, so one test covers both directions: WORD_OUTPUT 0Ch
    // gives 08h, hence 2 bytes.
    unsigned bytes = (r.ecx & 0x18) == DWORD_INPUT ? 4 : (r.ecx & 0x18) == WORD_INPUT ? 2 : 1;
    bool output = r.ecx & IO_OUTPUT;
    uint32_t vm = r.ebx, result = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        uint16_t port = uint16_t(r.edx + i);
        if (trapped(vm, port)) {
            x86::Regs b;
            b.eax = output ? (r.eax >> (8 * i)) & 0xFF : 0;
            b.ebx = vm;
            b.ecx = output ? BYTE_OUTPUT : BYTE_INPUT;
            b.edx = port;
            handlers_.at(port)(b);
            result |= (b.eax & 0xFF) << (8 * i);
        } else if (output) {
            physical_out8(port, uint8_t(r.eax >> (8 * i)));
        } else {
            result |= uint32_t(physical_in8(port)) << (8 * i);
        }
    }
    // A byte or word input replaces only the low part of EAX: 12345678h with a word result of
    // AABBh becomes 1234AABBh. Four bytes are handled apart because shifting a 32-bit value by 32
    // is undefined.
    if (!output) r.eax = bytes == 4 ? result : (r.eax & ~((1u << (8 * bytes)) - 1)) | result;
}

uint8_t IoTrapping::physical_in8(uint16_t port) {
    x86::PortDevice* d = below(port);
    return d ? d->in8(port) : 0xFF;
}

void IoTrapping::physical_out8(uint16_t port, uint8_t value) {
    if (x86::PortDevice* d = below(port)) d->out8(port, value);
}

// ---- the bus side: trapped accesses to the handler, the rest to the device below ----

uint8_t IoTrapping::in8(uint16_t port) {
    if (takes(port)) return uint8_t(trap(port, BYTE_INPUT, 0xFF));
    x86::PortDevice* d = below(port);
    return d ? d->in8(port) : 0xFF;
}

void IoTrapping::out8(uint16_t port, uint8_t value) {
    if (takes(port)) {
        trap(port, BYTE_OUTPUT, value);
        return;
    }
    if (x86::PortDevice* d = below(port)) d->out8(port, value);
}

uint16_t IoTrapping::in16(uint16_t port) {
    uint16_t hi = uint16_t(port + 1);
    if (takes(port)) return uint16_t(trap(port, WORD_INPUT, 0xFFFF));
    // The access stays whole only if neither port is trapped and one device has both. Otherwise it
    // is split into bytes, and a trapped second port gets its handler called with a byte type.
    if (!takes(hi) && below(port) && below(port) == below(hi)) return below(port)->in16(port);
    return uint16_t(in8(port) | in8(hi) << 8);
}

void IoTrapping::out16(uint16_t port, uint16_t value) {
    uint16_t hi = uint16_t(port + 1);
    if (takes(port)) {
        trap(port, WORD_OUTPUT, value);
        return;
    }
    if (!takes(hi) && below(port) && below(port) == below(hi)) {
        below(port)->out16(port, value);
        return;
    }
    out8(port, uint8_t(value));
    out8(hi, uint8_t(value >> 8));
}

uint32_t IoTrapping::in32(uint16_t port) {
    if (takes(port)) return trap(port, DWORD_INPUT, 0xFFFFFFFFu);
    // Each half decides anew about trapping, so a handler on the third port sees a word access.
    // The device below never gets a 32-bit access from here.
    return in16(port) | uint32_t(in16(uint16_t(port + 2))) << 16;
}

void IoTrapping::out32(uint16_t port, uint32_t value) {
    if (takes(port)) {
        trap(port, DWORD_OUTPUT, value);
        return;
    }
    out16(port, uint16_t(value));
    out16(uint16_t(port + 2), uint16_t(value >> 16));
}

} // namespace vmm
