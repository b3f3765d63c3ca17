#include "platform/x86/machine.h"

#include <cstdio>

namespace x86 {

std::optional<uint8_t> DirectIrqs::acknowledge() {
    if (pending_.empty()) return std::nullopt;
    unsigned line = pending_.front();
    pending_.pop_front();
    return uint8_t(line < 8 ? 0x08 + line : 0x70 + (line - 8));
}

Machine::Machine(std::shared_ptr<Clock> clock, uint32_t ram_bytes) : clock_(std::move(clock)), memory_(ram_bytes) {}

// The direct controller's requests become deliverable only through raise_irq and sti, which deliver them
// themselves. A controller with registers of its own (masks, end of interrupt) can release a request on any
// port access, so only with one does every access look for an interrupt to deliver.
void Machine::set_irq_controller(IrqController* c) {
    irqs_ = c ? c : &direct_irqs_;
    if (c) ports_.set_after_access([this] { deliver_interrupts(); });
    else ports_.set_after_access(nullptr);
}

void Machine::bind(FarPtr at, Handler h) { code_[at.to_dword()] = std::move(h); }

void Machine::unbind(FarPtr at) { code_.erase(at.to_dword()); }

void Machine::call(FarPtr target, Regs& r) {
    auto it = code_.find(target.to_dword());
    if (it == code_.end()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "call to %04X:%04X where no code is bound", target.seg, target.off);
        throw ProtectionFault(buf);
    }
    Handler h = it->second;  // the handler may rebind its own address
    h(r);
}

FarPtr Machine::vector(uint8_t n) const {
    uint32_t v = memory_.read32_phys(uint32_t(n) * 4);
    return FarPtr::from_dword(v);
}

void Machine::set_vector(uint8_t n, FarPtr p) { memory_.write32_phys(uint32_t(n) * 4, p.to_dword()); }

FarPtr Machine::hook(uint8_t n, FarPtr handler) {
    FarPtr previous = vector(n);
    set_vector(n, handler);
    return previous;
}

void Machine::interrupt(uint8_t n, Regs& r) {
    if (r.ss == 0) {
        call(vector(n), r);
        return;
    }
    uint16_t sp = uint16_t(r.sp() - 6);
    FarPtr frame{r.ss, sp};
    memory_.write16(frame + 4, uint16_t(r.eflags));
    memory_.write16(frame + 2, r.cs);
    memory_.write16(frame, 0);
    r.set_sp(sp);
    call(vector(n), r);
    r.set_sp(uint16_t(sp + 6));
}

void Machine::sti() {
    if_ = true;
    deliver_interrupts();
}

void Machine::raise_irq(unsigned line) {
    irqs_->raise(line);
    deliver_interrupts();
}

void Machine::deliver_interrupts() {
    if (delivering_) return;
    delivering_ = true;
    while (if_) {
        std::optional<uint8_t> v = irqs_->acknowledge();
        if (!v) break;
        // The processor clears IF on entry and IRET restores the interrupted code's flag.
        if_ = false;
        ++hw_depth_;
        delivering_ = false;
        Regs r;
        try {
            interrupt(*v, r);
        } catch (...) {
            --hw_depth_;
            if_ = true;
            throw;
        }
        delivering_ = true;
        --hw_depth_;
        if_ = true;
    }
    delivering_ = false;
}

FarPtr CodeSegment::add(Handler h) {
    FarPtr at{seg_, next_};
    next_ = uint16_t(next_ + 0x10);
    m_.bind(at, std::move(h));
    return at;
}

} // namespace x86
