#pragma once
#include "platform/x86/machine.h"

#include <cstdint>
#include <initializer_list>

namespace win16 {

// Far calls in the Pascal convention of the 16-bit Windows interfaces: the caller pushes the arguments from
// the first to the last, so the last lies at the lowest address; the callee finds them from SS:SP up (the
// return address is not modelled) and returns AX, or DX:AX for a 32-bit result.
class PascalFrame {
public:
    PascalFrame(x86::Memory& mem, const x86::Regs& r) : mem_(mem), at_{r.ss, r.sp()} {}
    // The arguments are taken from the last to the first.
    uint16_t word() {
        uint16_t v = mem_.read16(at_);
        at_.off = uint16_t(at_.off + 2);
        return v;
    }
    uint32_t dword() {
        uint32_t v = mem_.read32(at_);
        at_.off = uint16_t(at_.off + 4);
        return v;
    }
    x86::FarPtr far_ptr() { return x86::FarPtr::from_dword(dword()); }

private:
    x86::Memory& mem_;
    x86::FarPtr at_;
};

inline void pascal_return(x86::Regs& r, uint32_t dx_ax) {
    r.set_ax(uint16_t(dx_ax));
    r.set_dx(uint16_t(dx_ax >> 16));
}

// One argument: a word or a dword (a far pointer as offset | selector << 16).
struct PascalArg {
    uint32_t value;
    bool dword;
    static PascalArg w(uint16_t v) { return {v, false}; }
    static PascalArg d(uint32_t v) { return {v, true}; }
    static PascalArg p(x86::FarPtr v) { return {v.to_dword(), true}; }
};

// Pushes the arguments below SS:SP of the stack given, calls `entry` and returns DX:AX.
inline uint32_t pascal_call(x86::Machine& m, x86::FarPtr entry, uint16_t ss, uint16_t sp,
                            std::initializer_list<PascalArg> args) {
    for (const PascalArg& a : args) {
        sp = uint16_t(sp - (a.dword ? 4 : 2));
        if (a.dword) m.memory().write32({ss, sp}, a.value);
        else m.memory().write16({ss, sp}, uint16_t(a.value));
    }
    x86::Regs r;
    r.ss = ss;
    r.set_sp(sp);
    m.call(entry, r);
    return uint32_t(r.dx()) << 16 | r.ax();
}

} // namespace win16
