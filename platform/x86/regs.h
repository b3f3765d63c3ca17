/*
 * Holds the 32-bit registers as plain fields and computes the narrower views from them by masking
 * and shifting, so a view cannot disagree with its full register. Two macros generate the view
 * accessors, and the flag helpers test or change bits of eflags in place.
 */
#pragma once
#include <cstdint>

namespace x86 {

// The register file of a 32-bit x86 with its 16- and 8-bit views. Routines with a register convention take a
// Regs& and report through it, the carry flag included.
struct Regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    // Bit 1 of the flags always reads as one on an x86, so a fresh register file starts with it
    // set.
    uint32_t eflags = 0x0002;

    static constexpr uint32_t CF = 0x0001, PF = 0x0004, AF = 0x0010, ZF = 0x0040, SF = 0x0080, TF = 0x0100,
                              IF = 0x0200, DF = 0x0400, OF = 0x0800;

// A word write keeps the upper half: with eax at 12345678h, set_ax(0xABCD) leaves 1234ABCDh.
#define X86_WORD_REG(name, full)                                                                   \
    uint16_t name() const { return static_cast<uint16_t>(full); }                                 \
    void set_##name(uint16_t v) { full = (full & 0xFFFF0000u) | v; }
#define X86_BYTE_REGS(lo, hi, full)                                                                \
    uint8_t lo() const { return static_cast<uint8_t>(full); }                                     \
    uint8_t hi() const { return static_cast<uint8_t>(full >> 8); }                                \
    void set_##lo(uint8_t v) { full = (full & 0xFFFFFF00u) | v; }                                 \
    void set_##hi(uint8_t v) { full = (full & 0xFFFF00FFu) | (uint32_t(v) << 8); }

    X86_WORD_REG(ax, eax)
    X86_WORD_REG(bx, ebx)
    X86_WORD_REG(cx, ecx)
    X86_WORD_REG(dx, edx)
    X86_WORD_REG(si, esi)
    X86_WORD_REG(di, edi)
    X86_WORD_REG(bp, ebp)
    X86_WORD_REG(sp, esp)
    X86_BYTE_REGS(al, ah, eax)
    X86_BYTE_REGS(bl, bh, ebx)
    X86_BYTE_REGS(cl, ch, ecx)
    X86_BYTE_REGS(dl, dh, edx)
#undef X86_WORD_REG
#undef X86_BYTE_REGS

    bool flag(uint32_t f) const { return (eflags & f) != 0; }
    // A mask may combine several flags: they are set or cleared together, while flag() is true
    // when at least one of them is set.
    void set_flag(uint32_t f, bool on) { eflags = on ? (eflags | f) : (eflags & ~f); }
    bool carry() const { return flag(CF); }
    void set_carry(bool on) { set_flag(CF, on); }
    bool zero() const { return flag(ZF); }
    void set_zero(bool on) { set_flag(ZF, on); }
    bool interrupt_enabled() const { return flag(IF); }
    void set_interrupt_enabled(bool on) { set_flag(IF, on); }
};

} // namespace x86
