#pragma once
#include "platform/bios/bios.h"
#include "platform/dos/dos.h"
#include "platform/hw/keyboard.h"
#include "platform/hw/rtc.h"
#include "platform/hw/timer.h"
#include "platform/x86/machine.h"

#include <memory>

namespace pc {

// A PC running DOS in real mode, assembled for tests and the simulator: the BIOS, the DOS kernel, the timer
// with its system tick running, the keyboard and the real-time clock. Further devices are added by the
// scenario that needs them.
struct DosPc {
    explicit DosPc(std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>())
        : machine(std::move(clock)), bios(machine), dos(machine, bios), timer(machine), keyboard(machine),
          rtc(machine) {
        timer.start_system_tick();
    }
    DosPc(const DosPc&) = delete;
    DosPc& operator=(const DosPc&) = delete;

    x86::Machine machine;
    bios::Bios bios;
    dos::Dos dos;
    hw::Timer timer;
    hw::Keyboard keyboard;
    hw::RealTimeClock rtc;
};

} // namespace pc
