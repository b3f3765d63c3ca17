// The memory-bitmap engine on a 640x200 rectangle at each depth, beside memcpy and memset of the same bytes.
#include "display/card/raster_engine.h"
#include "platform/win16/gdi_objects.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint16_t WIDTH = 640, HEIGHT = 200;

card::ModeClass mode_for(int64_t bpp) {
    switch (bpp) {
    case 4: return card::ModeClass::BPP4;
    case 16: return card::ModeClass::BPP16;
    case 32: return card::ModeClass::BPP32;
    default: return card::ModeClass::BPP8;
    }
}

struct Scene {
    x86::Machine machine;
    win16::Kernel kernel{machine, "/nonexistent"};
    win16::GdiObjects gdi{kernel};
    card::RasterEngine engine{machine.memory(), gdi.allocate(card::STAGING_BYTES)};
    x86::FarPtr dst, src, dithered, solid;

    explicit Scene(card::ModeClass c) {
        const card::PixelFormat& f = card::pixel_format(c);
        engine.set_format(f);
        dst = gdi.create_bitmap(WIDTH, HEIGHT, f.bpp);
        src = gdi.create_bitmap(WIDTH, HEIGHT, f.bpp);
        dithered = brush(f, 0x01);
        solid = brush(f, 0x19);
    }
    x86::FarPtr brush(const card::PixelFormat& f, uint16_t flags) {
        card::PhysBrush b{};
        b.flags = flags;
        for (unsigned i = 0; i < f.pattern_bytes(); ++i) b.colour_pattern[i] = uint8_t(flags == 0x19 ? 0x5A : i * 7);
        x86::FarPtr at = gdi.allocate(card::phys_brush_size(f));
        card::write_phys_brush(machine.memory(), at, b, f);
        return at;
    }
    card::MemoryBlt blt(uint8_t rop, x86::FarPtr brush, int16_t w, int16_t h) const {
        card::MemoryBlt b;
        b.code = card::ROP3_OP_CODES[rop];
        b.destination = dst;
        b.source = src;
        b.brush = brush;
        b.dx = 3;
        b.sx = 1;
        b.width = w;
        b.height = h;
        return b;
    }
    uint32_t rect_bytes(int16_t w, int16_t h) const {
        return uint32_t((w * engine.format().bpp + 7) / 8) * uint32_t(h);
    }
};

void run(benchmark::State& state, uint8_t rop, bool solid_brush, int16_t w, int16_t h) {
    Scene scene(mode_for(state.range(0)));
    card::MemoryBlt b = scene.blt(rop, solid_brush ? scene.solid : scene.dithered, w, h);
    for (auto _ : state) scene.engine.blt_memory(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * scene.rect_bytes(w, h));
    state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
}

void BM_SrcCopy(benchmark::State& s) { run(s, 0xCC, false, WIDTH - 8, HEIGHT); }
void BM_PatCopy(benchmark::State& s) { run(s, 0xF0, false, WIDTH - 8, HEIGHT); }
void BM_ThreeOperand(benchmark::State& s) { run(s, 0xB8, false, WIDTH - 8, HEIGHT); }
void BM_Fill8x8(benchmark::State& s) { run(s, 0xF0, true, 8, 8); }

// Baselines: the same number of bytes, moved and filled by the C library.
void baseline(benchmark::State& state, bool copy) {
    uint32_t row = uint32_t((WIDTH - 8) * state.range(0) / 8);
    std::vector<uint8_t> a(size_t(row) * HEIGHT), b(a.size());
    for (auto _ : state) {
        if (copy)
            std::memcpy(a.data(), b.data(), a.size());
        else
            std::memset(a.data(), 0x5A, a.size());
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
void BM_Memcpy(benchmark::State& s) { baseline(s, true); }
void BM_Memset(benchmark::State& s) { baseline(s, false); }

} // namespace

#define DEPTHS ->Arg(4)->Arg(8)->Arg(16)->Arg(32)
BENCHMARK(BM_SrcCopy) DEPTHS;
BENCHMARK(BM_PatCopy) DEPTHS;
BENCHMARK(BM_ThreeOperand) DEPTHS;
BENCHMARK(BM_Fill8x8) DEPTHS;
BENCHMARK(BM_Memcpy) DEPTHS;
BENCHMARK(BM_Memset) DEPTHS;

BENCHMARK_MAIN();
