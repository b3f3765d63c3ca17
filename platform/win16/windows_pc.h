#pragma once
#include "platform/bios/bios.h"
#include "platform/dos/dos.h"
#include "platform/win16/kernel.h"
#include "platform/win16/mmsystem.h"
#include "platform/win16/user.h"
#include "platform/win16/vds.h"
#include "platform/x86/machine.h"

#include <filesystem>
#include <memory>

namespace win16 {

// A PC running Windows in protected mode, for tests and the simulator: the BIOS and DOS underneath (int 21h),
// KERNEL over a Windows directory, USER, MMSYSTEM, virtual DMA services, and the end of the int 2Fh chain
// (a multiplex call that nobody claims returns its registers unchanged). Standard mode unless told
// otherwise; hardware devices are added by the scenario.
struct WindowsPc {
    static constexpr uint16_t MULTIPLEX_SEGMENT = 0x0170;

    explicit WindowsPc(std::filesystem::path windows_dir, bool enhanced = false,
                       std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>());
    WindowsPc(const WindowsPc&) = delete;
    WindowsPc& operator=(const WindowsPc&) = delete;

    x86::Machine machine;
    bios::Bios bios;
    dos::Dos dos;
    Kernel kernel;
    User user;
    MmSystem mmsystem;
    VirtualDmaServices vds;

private:
    x86::CodeSegment multiplex_;
};

} // namespace win16
