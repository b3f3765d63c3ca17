#include "platform/dos/dos.h"

namespace dos {

namespace {

// Thrown by function 4Ch through the program's own frames back to Dos::run, as the terminate unwinds a
// real program's stack.
struct Terminated {
    uint8_t code;
};

constexpr uint16_t ERROR_INVALID_FUNCTION = 1, ERROR_INVALID_HANDLE = 6;

void fail(x86::Regs& r, uint16_t error) {
    r.set_ax(error);
    r.set_carry(true);
}

} // namespace

Dos::Dos(x86::Machine& m, bios::Bios& b) : m_(m), bios_(b), code_(m, SEGMENT) {
    m_.set_vector(0x21, code_.add([this](x86::Regs& r) { int21(r); }));
}

int Dos::run(const std::string& name, const std::function<int(Process&)>& main) {
    uint16_t psp = next_psp_;
    next_psp_ = uint16_t(next_psp_ + PROGRAM_PARAGRAPHS);
    x86::Memory& mem = m_.memory();
    mem.write16({psp, 0x00}, 0x20CD);  // int 20h
    mem.write16({psp, 0x02}, 0xA000);  // first paragraph beyond the program's memory
    mem.write8({psp, 0x80}, 0);        // empty command tail
    mem.write8({psp, 0x81}, 0x0D);
    Process p{*this, m_, psp, name};
    int code;
    try {
        code = main(p);
        x86::Regs r;
        r.set_ax(uint16_t(0x4C00 | (code & 0xFF)));
        m_.interrupt(0x21, r);
    } catch (const Terminated& t) {
        code = t.code;
    }
    next_psp_ = psp;
    exit_code_ = uint8_t(code);
    return exit_code_;
}

void Dos::write_console(char c) {
    x86::Regs r;
    r.set_ah(0x0E);
    r.set_al(uint8_t(c));
    m_.interrupt(0x10, r);
}

void Dos::int21(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    r.set_carry(false);
    switch (r.ah()) {
    case 0x02:
        write_console(char(r.dl()));
        break;
    case 0x09:
        for (uint16_t off = r.dx();; ++off) {
            char c = char(mem.read8({r.ds, off}));
            if (c == '$') break;
            write_console(c);
        }
        break;
    case 0x25:
        m_.set_vector(r.al(), {r.ds, r.dx()});
        break;
    case 0x30:
        r.set_al(major_version);
        r.set_ah(minor_version);
        r.set_bx(0);
        r.set_cx(0);
        break;
    case 0x35: {
        x86::FarPtr v = m_.vector(r.al());
        r.es = v.seg;
        r.set_bx(v.off);
        break;
    }
    case 0x40:
        if (r.bx() != 1 && r.bx() != 2) {
            fail(r, ERROR_INVALID_HANDLE);
            break;
        }
        if (r.cx())
            for (uint8_t c : mem.span({r.ds, r.dx()}, r.cx())) write_console(char(c));
        r.set_ax(r.cx());
        break;
    case 0x4C:
        throw Terminated{r.al()};
    default:
        fail(r, ERROR_INVALID_FUNCTION);
        break;
    }
}

} // namespace dos
