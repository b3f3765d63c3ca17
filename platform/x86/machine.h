#pragma once
#include "platform/x86/clock.h"
#include "platform/x86/farptr.h"
#include "platform/x86/memory.h"
#include "platform/x86/ports.h"
#include "platform/x86/regs.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace x86 {

using Handler = std::function<void(Regs&)>;

// Turns interrupt request lines into vectors for the processor. The default one passes every request
// straight through (IRQ 0-7 to vectors 08h-0Fh, IRQ 8-15 to 70h-77h); the simulated 8259 pair replaces it.
class IrqController {
public:
    virtual ~IrqController() = default;
    virtual void raise(unsigned line) = 0;
    virtual void lower(unsigned line) { (void)line; }
    // The vector the processor takes next, or none.
    virtual std::optional<uint8_t> acknowledge() = 0;
};

class DirectIrqs : public IrqController {
public:
    void raise(unsigned line) override { pending_.push_back(line); }
    std::optional<uint8_t> acknowledge() override;

private:
    std::deque<unsigned> pending_;
};

// One simulated PC: memory, I/O ports, the interrupt vector table with the C++ code bound to far addresses,
// the interrupt flag, and a clock shared with the other machines of a scenario.
class Machine {
public:
    explicit Machine(std::shared_ptr<Clock> clock = std::make_shared<Clock>(), uint32_t ram_bytes = 16u << 20);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Memory& memory() { return memory_; }
    PortBus& ports() { return ports_; }
    Clock& clock() { return *clock_; }
    std::shared_ptr<Clock> shared_clock() { return clock_; }

    // Code: a handler bound at a far address is what a far call or an interrupt through that address runs.
    void bind(FarPtr at, Handler h);
    void unbind(FarPtr at);
    bool is_bound(FarPtr at) const { return code_.contains(at.to_dword()); }
    // Far call; faults when no code is bound there.
    void call(FarPtr target, Regs& r);

    // The vector table: 256 far pointers at physical address 0, as real mode keeps them.
    FarPtr vector(uint8_t n) const;
    void set_vector(uint8_t n, FarPtr p);
    // Points vector n at `handler` and returns the previous vector, for chaining.
    FarPtr hook(uint8_t n, FarPtr handler);
    // Software INT n. When SS is set the FLAGS, CS, IP frame is pushed on SS:SP for the handler's duration,
    // so words the caller pushed before the INT sit at SS:SP+6 inside the handler.
    void interrupt(uint8_t n, Regs& r);

    // The processor's interrupt flag. Enabling it delivers what is pending.
    bool interrupts_enabled() const { return if_; }
    void cli() { if_ = false; }
    void sti();
    // Hardware interrupts: a device raises its line; the controller picks the vector; the handler runs at the
    // next instruction boundary with the flag set (right away, or after the port access in progress).
    void raise_irq(unsigned line);
    void lower_irq(unsigned line) { irqs_->lower(line); }
    void set_irq_controller(IrqController* c);
    void deliver_interrupts();
    unsigned hardware_interrupt_depth() const { return hw_depth_; }

private:
    std::shared_ptr<Clock> clock_;
    Memory memory_;
    PortBus ports_;
    std::map<uint32_t, Handler> code_;
    bool if_ = true;
    unsigned hw_depth_ = 0;
    bool delivering_ = false;
    DirectIrqs direct_irqs_;
    IrqController* irqs_ = &direct_irqs_;
};

// Hands out far addresses inside one code segment for a deliverable's entry points and handlers.
class CodeSegment {
public:
    CodeSegment(Machine& m, uint16_t seg, uint16_t first_offset = 0x100) : m_(m), seg_(seg), next_(first_offset) {}
    FarPtr add(Handler h);
    uint16_t segment() const { return seg_; }
    // Whether a far pointer points into this segment (a TSR's "still mine" check).
    bool contains(FarPtr p) const { return p.seg == seg_; }

private:
    Machine& m_;
    uint16_t seg_;
    uint16_t next_;
};

} // namespace x86
