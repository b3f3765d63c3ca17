#pragma once
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "host/display/arm_support.h"
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/windows_pc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cardtest {

// A temporary Windows directory holding SYSTEM.INI.
struct WindowsDir {
    std::filesystem::path path;
    WindowsDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("cardtest-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~WindowsDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    void system_ini(const std::string& text) const { std::ofstream(path / "SYSTEM.INI") << text; }
};

// Windows 95 on the card: BIOS, DOS, KERNEL, enhanced mode with the virtual display device, USER's repaint
// entry, and the ARM support on the display ports. The driver is made by the test, with the build it wants.
class CardPc : public ::testing::Test {
protected:
    WindowsDir dir;
    win16::WindowsPc pc{dir.path, true};
    x86::Machine& machine = pc.machine;
    bios::Bios& bios = pc.bios;
    win16::Kernel& kernel = pc.kernel;
    vmm::EnhancedMode vmm{machine, 0x1234};
    vmm::VirtualDisplay vdd{machine, vmm};
    host::ArmSupport host{machine};
    x86::CodeSegment user_code{machine, 0x0300};
    unsigned repaints = 0;
    std::unique_ptr<card::CardDriver> driver;
    uint16_t pdevice = 0, gdiinfo = 0;

    CardPc() {
        dir.system_ini("[display]\n");
        pdevice = kernel.GlobalAlloc(0, card::PDEVICE_SIZE);
        gdiinfo = kernel.GlobalAlloc(0, card::GDIINFO_SIZE);
    }

    // USER, with its repaint entry, is loaded before the driver unless a test clears this.
    bool user_loaded = true;

    card::CardDriver& make_driver(card::Build b = card::Build::V2_17) {
        if (user_loaded && !kernel.GetModuleHandle("USER")) {
            uint16_t user = kernel.register_module("USER");
            kernel.add_export(user, card::CardDriver::USER_REPAINT_ORDINAL,
                              user_code.add([this](x86::Regs&) { ++repaints; }));
        }
        driver.reset();
        driver = std::make_unique<card::CardDriver>(kernel, b);
        return *driver;
    }
    // Loads the driver and runs GDI's two ENABLE calls; returns the device call's result.
    uint16_t start(card::Build b = card::Build::V2_17) {
        make_driver(b);
        EXPECT_EQ(driver->library_entry(), 1);
        EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), card::GDIINFO_SIZE);
        return driver->ENABLE({pdevice, 0}, 0);
    }

    x86::Memory& mem() { return machine.memory(); }
    std::vector<uint8_t> bytes(uint16_t sel, uint16_t off, uint32_t n) { return mem().read_bytes({sel, off}, n); }
    uint16_t word(uint16_t sel, uint16_t off) { return mem().read16({sel, off}); }
    // A block of GDI's memory of `n` bytes.
    x86::FarPtr block(uint32_t n) { return {kernel.GlobalAlloc(0, n), 0}; }
    std::vector<uint8_t> commands() const { return host.commands(); }
    const host::ArmSupport::Packet& last_packet() const { return host.packets().back(); }
};

inline std::vector<uint8_t> le_words(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

} // namespace cardtest
