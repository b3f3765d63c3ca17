// The planar driver's own blit program on the simulated VGA: a screen-to-screen SRCCOPY and a pattern fill of
// 256x128 pixels, beside a plain byte loop over the same four planes through the same VGA window, and the
// same bytes copied between the planes' arrays directly.
#include "display/planar/blt_setup.h"
#include "display/planar/driver.h"
#include "display/planar/gdiinfo.h"
#include "display/planar/phys_objects.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr int16_t WIDTH = 256, HEIGHT = 128;
constexpr int16_t SRC_X = 16, SRC_Y = 8, DEST_X = 320, DEST_Y = 200;

struct Rig {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-planar-blt-" + std::to_string(std::random_device{}()));
    win16::WindowsPc pc{(std::filesystem::create_directories(dir), dir), true};
    hw::Vga vga{pc.machine};
    hw::VgaBios vga_bios{pc.machine, vga};
    vmm::EnhancedMode enhanced{pc.machine};
    win16::GdiObjects gdi{pc.kernel};
    planar::PlanarDriver driver{pc.kernel};
    x86::FarPtr pdevice = gdi.allocate(planar::PDEVICE_SIZE);
    x86::FarPtr brush = gdi.allocate(sizeof(planar::VgaPhysBrush));

    ~Rig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Rig() {
        driver.vga_driver_load();
        driver.ENABLE(gdi.allocate(planar::GDIINFO_SIZE), 1);
        driver.ENABLE(pdevice, 0);
        driver.REALIZEOBJECT(pdevice, win16::OBJ_BRUSH, gdi.create_brush(win16::BS_SOLID, 0x408020), brush, {});
    }
    x86::Memory& mem() { return pc.kernel.memory(); }

    // The program BITBLT makes for a screen blit that it draws itself, and where it starts.
    std::pair<planar::VgaBltProgram, planar::VgaBltStart> program(uint8_t rop3) {
        planar::VgaBltDevices dev;
        const bool source = planar::vga_rop_entry(rop3).uses_source;
        planar::vga_blt_get_devices(mem(), pdevice, pdevice, planar::vga_rop_entry(rop3), {}, dev);
        planar::VgaBltPlan plan;
        plan.flags = dev.flags;
        plan.rop3 = rop3;
        planar::vga_blt_horizontal(plan, source ? SRC_X : DEST_X, DEST_X, WIDTH);
        planar::VgaBltStart start{};
        if (source) start.source = planar::vga_blt_compute_address(dev.source, SRC_X, SRC_Y, false);
        start.dest = planar::vga_blt_compute_address(dev.dest, DEST_X, DEST_Y, false);
        start.lines = HEIGHT;
        plan.source = dev.source;
        plan.dest = dev.dest;
        plan.pattern_bytes = brush;
        plan.pattern_row = DEST_Y & 7;
        return {planar::vga_blt_compile(plan), start};
    }
};

void run_program(benchmark::State& state, uint8_t rop3) {
    Rig rig;
    const auto [program, start] = rig.program(rop3);
    for (auto _ : state) {
        planar::vga_blt_run(rig.mem(), rig.driver.vga(), program, start);
        rig.driver.vga().vga_blt_reset_registers();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH / 8 * HEIGHT * 4);
}

void BM_ScreenCopyProgram(benchmark::State& state) { run_program(state, 0xCC); }
void BM_PatternFillProgram(benchmark::State& state) { run_program(state, 0xF0); }

// The same copy as a plain loop: each plane selected, each byte read and written through the A000 window.
void BM_ScreenCopyByteLoop(benchmark::State& state) {
    Rig rig;
    x86::Memory& mem = rig.mem();
    planar::VgaState& vga = rig.driver.vga();
    const uint16_t screen = rig.driver.screen_selector();
    for (auto _ : state) {
        for (uint8_t plane = 0; plane < 4; ++plane) {
            vga.set_map_mask(uint8_t(1 << plane));
            vga.set_gc(planar::GC_READ_MAP, plane);
            for (int y = 0; y < HEIGHT; ++y) {
                const uint16_t src = uint16_t((SRC_Y + y) * 100 + SRC_X / 8), dst = uint16_t((DEST_Y + y) * 100 + DEST_X / 8);
                for (uint16_t i = 0; i < WIDTH / 8; ++i) mem.write8({screen, uint16_t(dst + i)}, mem.read8({screen, uint16_t(src + i)}));
            }
        }
        vga.vga_blt_reset_registers();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH / 8 * HEIGHT * 4);
}

// The same bytes moved between the planes' own arrays, without the VGA.
void BM_PlaneArrayCopy(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        for (unsigned plane = 0; plane < 4; ++plane) {
            auto p = rig.vga.plane(plane);
            for (int y = 0; y < HEIGHT; ++y)
                std::copy_n(p.begin() + (SRC_Y + y) * 100 + SRC_X / 8, WIDTH / 8, p.begin() + (DEST_Y + y) * 100 + DEST_X / 8);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH / 8 * HEIGHT * 4);
}

BENCHMARK(BM_ScreenCopyProgram);
BENCHMARK(BM_PatternFillProgram);
BENCHMARK(BM_ScreenCopyByteLoop);
BENCHMARK(BM_PlaneArrayCopy);

} // namespace

BENCHMARK_MAIN();
