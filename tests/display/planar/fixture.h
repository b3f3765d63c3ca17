#pragma once
#include "display/planar/driver.h"
#include "display/planar/gdiinfo.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/windows_pc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace planartest {

struct WindowsDir {
    std::filesystem::path path;
    WindowsDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("planartest-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~WindowsDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Windows in enhanced mode on a PC with a VGA and its video BIOS, USER's repaint entry, and a task stack for
// the drawing entries. The driver is made by the test, with the build it wants.
class PlanarPc : public ::testing::Test {
protected:
    WindowsDir dir;
    win16::WindowsPc pc{dir.path, true};
    x86::Machine& machine = pc.machine;
    win16::Kernel& kernel = pc.kernel;
    hw::Vga vga{machine};
    hw::VgaBios vga_bios{machine, vga};
    vmm::EnhancedMode vmm{machine, 0x1234};
    x86::CodeSegment user_code{machine, 0x0300};
    std::vector<bool> repaints;  // the screen-enabled state each repaint found
    std::unique_ptr<planar::PlanarDriver> driver;
    uint16_t pdevice = kernel.GlobalAlloc(0, planar::PDEVICE_SIZE);
    uint16_t gdiinfo = kernel.GlobalAlloc(0, planar::GDIINFO_SIZE);
    bool user_loaded = true;

    planar::PlanarDriver& make_driver(planar::Build b = planar::Build::SVGA_800x600) {
        if (user_loaded && !kernel.GetModuleHandle("USER")) {
            uint16_t user = kernel.register_module("USER");
            kernel.add_export(user, planar::PlanarDriver::USER_REPAINT_ORDINAL, user_code.add([this](x86::Regs&) {
                repaints.push_back(driver->vga_screen_enabled());
            }));
        }
        driver.reset();
        driver = std::make_unique<planar::PlanarDriver>(kernel, b);
        return *driver;
    }
    // Loads the driver and runs GDI's two ENABLE calls; returns the device call's result.
    uint16_t start(planar::Build b = planar::Build::SVGA_800x600) {
        make_driver(b);
        EXPECT_EQ(driver->vga_driver_load(), 1);
        EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), planar::GDIINFO_SIZE);
        return driver->ENABLE({pdevice, 0}, 0);
    }

    x86::Memory& mem() { return machine.memory(); }
    // A task stack of 4 KB for the drawing entries, its limit at 100h, SP at F00h; returns its selector.
    uint16_t give_task_stack() {
        const uint16_t ss = kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x1000);
        mem().write16({ss, planar::TaskStack::STACK_LIMIT}, 0x0100);
        mem().write16({ss, planar::TaskStack::LOWEST_USED}, 0x0F00);
        driver->set_stack({ss, 0x0F00});
        return ss;
    }
    std::vector<uint8_t> bytes(uint16_t sel, uint16_t off, uint32_t n) { return mem().read_bytes({sel, off}, n); }
    uint16_t word(uint16_t sel, uint16_t off) { return mem().read16({sel, off}); }
    x86::FarPtr block(uint32_t n) { return {kernel.GlobalAlloc(win16::GMEM_ZEROINIT, n), 0}; }
    const std::vector<bios::Bios::VideoCall>& video_calls() const { return pc.bios.video_calls(); }
    // The reserved byte at `offset` in each plane.
    std::array<uint8_t, 4> reserved(uint16_t offset) const {
        uint32_t at = driver->build_traits().reserved_base + offset;
        return {vga.plane(0)[at], vga.plane(1)[at], vga.plane(2)[at], vga.plane(3)[at]};
    }
    unsigned vmm_saw(uint16_t ax) const {
        unsigned n = 0;
        for (uint16_t a : vmm.calls()) n += a == ax;
        return n;
    }
};

} // namespace planartest
