/*
 * Builds the machine first, since the services are constructed over it, then sets version 3.10 and
 * the mode flags and binds an empty handler, so that int 2Fh has code to end in.
 */
#include "platform/win16/windows_pc.h"

namespace win16 {

WindowsPc::WindowsPc(std::filesystem::path windows_dir, bool enhanced, std::shared_ptr<x86::Clock> clock)
    : machine(std::move(clock)), bios(machine), dos(machine, bios), kernel(machine, std::move(windows_dir)),
      user(kernel), mmsystem(machine), vds(machine), multiplex_(machine, MULTIPLEX_SEGMENT) {
    kernel.set_version(3, 10);
    kernel.set_winflags(enhanced ? uint16_t(Kernel::WF_PMODE | Kernel::WF_CPU386 | Kernel::WF_ENHANCED)
                                 : uint16_t(Kernel::WF_PMODE | Kernel::WF_CPU386 | Kernel::WF_STANDARD));
    machine.set_vector(0x2F, multiplex_.add([](x86::Regs&) {}));
}

} // namespace win16
