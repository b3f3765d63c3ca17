// The simulated host drawing the engine's rectangles on its screen: 2 KB rows, 64 and 512 of them, at each
// depth. BM_Engine* of raster_bench.cpp are the baselines, the same pixels drawn into a memory bitmap.
#include "host/display/blitter.h"

#include <benchmark/benchmark.h>

namespace {

constexpr uint32_t ROW_BYTES = 2048;

// Arguments: bits per pixel, rows. The screen holds twice the rows, the copy's source below the destination.
void host_rect(benchmark::State& state, uint8_t opcode, uint16_t flags) {
    uint8_t bpp = uint8_t(state.range(0));
    uint16_t width = uint16_t(ROW_BYTES * 8 / bpp), rows = uint16_t(state.range(1));
    host::Screen screen(width, uint16_t(2 * rows), bpp);
    host::BltRequest r;
    r.opcode = opcode;
    r.flags = flags;
    r.brush.resize(host::BltRequest::brush_bytes(flags, bpp));
    for (size_t i = 0; i < r.brush.size(); ++i) r.brush[i] = uint8_t(i * 7);
    r.width = width;
    r.height = rows;
    r.sy = rows;
    host::Blitter blitter(screen);
    for (auto _ : state) blitter.blt(r);
    state.SetBytesProcessed(int64_t(state.iterations()) * ROW_BYTES * rows);
}

// The operation codes of SRCCOPY, PATCOPY and ROP3 B8h.
void BM_HostSrcCopy(benchmark::State& s) { host_rect(s, 0x04, 0); }
void BM_HostPatCopySolid(benchmark::State& s) { host_rect(s, 0x08, host::BltRequest::SOLID); }
void BM_HostPatCopyDithered(benchmark::State& s) { host_rect(s, 0x08, host::BltRequest::PATTERN); }
void BM_HostRop3B8(benchmark::State& s) { host_rect(s, 0x58, host::BltRequest::PATTERN); }

} // namespace

#define RECTS ArgsProduct({{4, 8, 16, 32}, {64, 512}})->ArgNames({"bpp", "scans"})
BENCHMARK(BM_HostSrcCopy)->RECTS;
BENCHMARK(BM_HostPatCopySolid)->RECTS;
BENCHMARK(BM_HostPatCopyDithered)->RECTS;
BENCHMARK(BM_HostRop3B8)->RECTS;
