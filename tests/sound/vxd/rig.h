#pragma once
#include "platform/hw/dma.h"
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"
#include "platform/vmm/fm_arbiter.h"
#include "platform/vmm/shell.h"
#include "platform/vmm/vmm.h"
#include "platform/vmm/vpicd.h"
#include "sound/vxd/vtrax.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vxdrig {

using sound::Vtrax;

inline const char* GOOD_INI = "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\n";

// Counts the DSP resets (1 written to base+6) on their way to the card.
struct ResetCounter : x86::PortDevice {
    x86::PortDevice& card;
    unsigned resets = 0;
    explicit ResetCounter(x86::PortDevice& c) : card(c) {}
    uint8_t in8(uint16_t port) override { return card.in8(port); }
    void out8(uint16_t port, uint8_t value) override {
        if (value == 1) ++resets;
        card.out8(port, value);
    }
};

// Enhanced mode with the system machine and two DOS machines over a PC with the card at 220h (IRQ 5, DMA 1),
// the 8259 pair behind the interrupt controller device, and the virtual sound device (not yet initialised).
struct VxdRig {
    static constexpr uint32_t SYS = 0x00C10000;
    std::filesystem::path dir;
    x86::Machine m;
    hw::InterruptControllers pic{m};
    hw::DmaControllers dma{m};
    hw::SoundCard card{m, dma};
    ResetCounter reset_counter{card};
    vmm::EnhancedMode vmm{m, SYS};
    vmm::Vpicd vpicd{vmm, pic};
    vmm::Shell shell;
    std::unique_ptr<vmm::FmArbiter> arbiter;
    std::unique_ptr<Vtrax> vtrax;
    uint32_t dos1 = vmm.create_vm(), dos2 = vmm.create_vm();

    explicit VxdRig(const std::string& ini = GOOD_INI, bool with_arbiter = false) {
        static int n = 0;
        dir = std::filesystem::temp_directory_path() /
              ("vtrax_test_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "SYSTEM.INI") << ini;
        vmm.set_windows_dir(dir);
        m.ports().release(0x226, 1);
        m.ports().claim(0x226, 1, reset_counter);
        if (with_arbiter) arbiter = std::make_unique<vmm::FmArbiter>(vmm);
        vtrax = std::make_unique<Vtrax>(vmm, vpicd, shell);
    }
    ~VxdRig() {
        vtrax.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Device_Init; true when the device loaded.
    bool init() {
        x86::Regs r;
        r.eax = vmm::DEVICE_INIT;
        r.ebx = SYS;
        vtrax->control(r);
        return !r.carry();
    }
    uint8_t in(uint32_t vm, uint16_t port) {
        uint8_t v = 0;
        vmm.run_in(vm, [&] { v = m.ports().in8(port); });
        return v;
    }
    void out(uint32_t vm, uint16_t port, uint8_t value) {
        vmm.run_in(vm, [&] { m.ports().out8(port, value); });
    }
    // The API as a program in `vm` calls it through the entry that int 2Fh AX=1684h BX=0445h gives.
    x86::Regs api(uint32_t vm, uint16_t function, uint16_t ax = 0, uint16_t bx = 0) {
        x86::Regs r;
        vmm.run_in(vm, [&] {
            x86::Regs q;
            q.set_ax(0x1684);
            q.set_bx(Vtrax::SOUND_VXD_ID);
            m.interrupt(0x2F, q);
            r.set_dx(function);
            r.set_ax(ax);
            r.set_bx(bx);
            r.ecx = 0xCCCCCCCC;
            m.call({q.es, q.di()}, r);
        });
        return r;
    }
    uint16_t acquire(uint32_t vm, uint16_t flags = 6) { return api(vm, 1, 0x220, flags).ax(); }
    uint16_t release(uint32_t vm, uint16_t flags = 2) { return api(vm, 2, 0x220, flags).ax(); }
    void not_executeable(uint32_t vm, uint32_t reasons) { vmm.vm_not_executeable(vm, reasons); }
    unsigned warnings(uint32_t vm) const { return unsigned(shell.messages_for(vm).size()); }
};

} // namespace vxdrig
