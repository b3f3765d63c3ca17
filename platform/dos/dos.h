#pragma once
#include "platform/bios/bios.h"
#include "platform/x86/machine.h"

#include <functional>
#include <string>

namespace dos {

class Dos;

// One running program: its PSP segment and the machine it runs on.
struct Process {
    Dos& dos;
    x86::Machine& machine;
    uint16_t psp;
    std::string name;

    // A software interrupt from the program, as int86() would make it.
    void int86(uint8_t n, x86::Regs& r) { machine.interrupt(n, r); }
};

// The DOS kernel stand-in: int 21h bound in its own code segment, programs run with a PSP each, console
// output through the BIOS teletype (so the console a test reads is Bios::teletype()).
class Dos {
public:
    static constexpr uint16_t SEGMENT = 0x0100;      // the kernel's code
    static constexpr uint16_t FIRST_PSP = 0x1000;    // where programs are loaded
    static constexpr uint16_t PROGRAM_PARAGRAPHS = 0x1000;

    Dos(x86::Machine& m, bios::Bios& b);

    x86::Machine& machine() { return m_; }
    bios::Bios& bios() { return bios_; }
    const std::string& console() const { return bios_.teletype(); }

    // Runs `main` as a program named `name` with a fresh PSP. The program ends by returning its exit code
    // (the C runtime then calls function 4Ch) or by calling function 4Ch itself. Returns the exit code.
    int run(const std::string& name, const std::function<int(Process&)>& main);
    uint8_t last_exit_code() const { return exit_code_; }

    uint8_t major_version = 5, minor_version = 0;

private:
    void int21(x86::Regs& r);
    void write_console(char c);

    x86::Machine& m_;
    bios::Bios& bios_;
    x86::CodeSegment code_;
    uint16_t next_psp_ = FIRST_PSP;
    uint8_t exit_code_ = 0;
};

} // namespace dos
