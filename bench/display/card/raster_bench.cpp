// The memory-bitmap engine on 2 KB scans of 128 KB and 1 MB bitmaps at each depth, beside row-by-row
// memcpy, memset and a plain C loop over the same rows; and the fixed cost of an 8x8 blt.
#include "display/card/raster_engine.h"
#include "platform/win16/gdi_objects.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times the raster engine's blts between two memory bitmaps and, beside them, plain C++ loops
// doing comparable work on host vectors. Scene owns the simulated machine, the bitmaps and the
// brushes, and its blt() prepares a request that the timed loops hand to the engine unchanged.
// Rows holds the same amount of data for the baselines. Every scan is 2048 bytes at every depth,
// so the width in pixels varies and the byte counts stay comparable.
constexpr uint32_t ROW_BYTES = 2048;

// A depth without a case of its own, 8 included, gives BPP8.
card::ModeClass mode_for(int64_t bpp) {
    switch (bpp) {
    case 4: return card::ModeClass::BPP4;
    case 16: return card::ModeClass::BPP16;
    case 32: return card::ModeClass::BPP32;
    default: return card::ModeClass::BPP8;
    }
}

// Member order matters here: the kernel is built on the machine, gdi on the kernel, and the engine
// takes its staging block from gdi.
struct Scene {
    x86::Machine machine;
    win16::Kernel kernel{machine, "/nonexistent"};
    win16::GdiObjects gdi{kernel};
    card::RasterEngine engine{machine.memory(), gdi.allocate(card::STAGING_BYTES)};
    const card::PixelFormat& format;
    uint16_t width, height;
    x86::FarPtr dst, src, dithered, solid;

    // The width is what fills 2048 bytes: 4096 pixels at 4 bpp, 1024 at 16 bpp and 512 at 32 bpp.
    Scene(int64_t bpp, int64_t rows)
        : format(card::pixel_format(mode_for(bpp))), width(uint16_t(ROW_BYTES * 8 / bpp)), height(uint16_t(rows)) {
        // The engine gets its format before any blt, the same format that sizes the bitmaps and
        // brushes below.
        engine.set_format(format);
        dst = gdi.create_bitmap(width, height, format.bpp, ROW_BYTES);
        src = gdi.create_bitmap(width, height, format.bpp, ROW_BYTES);
        dithered = brush(0x01);
        solid = brush(0x19);
    }
    // Writes a physical brush in the current format and returns its address. Flags 0x19 get one
    // byte value throughout, so the brush is solid; other flags get bytes that step by 7 modulo
    // 256, so the pattern varies.
    x86::FarPtr brush(uint16_t flags) {
        card::PhysBrush b{};
        b.flags = flags;
        for (unsigned i = 0; i < format.pattern_bytes(); ++i)
            b.colour_pattern[i] = uint8_t(flags == 0x19 ? 0x5A : i * 7);
        x86::FarPtr at = gdi.allocate(card::phys_brush_size(format));
        card::write_phys_brush(machine.memory(), at, b, format);
        return at;
    }
    // The index is the ROP3 byte, such as 0xCC for SRCCOPY. Positions keep their defaults;
    // engine_8x8 sets its own afterwards. The largest width, 4096, fits int16_t.
    card::MemoryBlt blt(uint8_t rop, x86::FarPtr with, uint16_t w, uint16_t h) const {
        card::MemoryBlt b;
        b.code = card::ROP3_OP_CODES[rop];
        b.destination = dst;
        b.source = src;
        b.brush = with;
        b.width = int16_t(w);
        b.height = int16_t(h);
        return b;
    }
};

// Arguments: bits per pixel, scans (64: 128 KB, 512: 1 MB).
void engine_rect(benchmark::State& state, uint8_t rop, bool solid) {
    Scene scene(state.range(0), state.range(1));
    // Built once outside the loop, so only blt_memory is timed. SRCCOPY gets a brush as well,
    // though its result does not depend on one.
    card::MemoryBlt b = scene.blt(rop, solid ? scene.solid : scene.dithered, scene.width, scene.height);
    for (auto _ : state) scene.engine.blt_memory(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * ROW_BYTES * scene.height);
}
void BM_EngineSrcCopy(benchmark::State& s) { engine_rect(s, 0xCC, false); }
void BM_EnginePatCopySolid(benchmark::State& s) { engine_rect(s, 0xF0, true); }
void BM_EnginePatCopyDithered(benchmark::State& s) { engine_rect(s, 0xF0, false); }
void BM_EngineRop3B8(benchmark::State& s) { engine_rect(s, 0xB8, false); }

// The same rows in plain host memory.
struct Rows {
    std::vector<uint8_t> dst, src;
    uint32_t pattern[8][8];  // eight rows of eight dwords
    explicit Rows(int64_t rows) : dst(ROW_BYTES * size_t(rows)), src(dst.size()) {
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13);
        // The 64 dwords all differ: row 1, column 0 is 9 times the base, 0x09121B24.
        for (unsigned y = 0; y < 8; ++y)
            for (unsigned x = 0; x < 8; ++x) pattern[y][x] = 0x01020304u * (y * 8 + x + 1);
    }
    size_t rows() const { return dst.size() / ROW_BYTES; }
};

void BM_RowMemcpy(benchmark::State& state) {
    // Only the scan count is used. The depth argument merely lines the runs up with the engine's,
    // so the four depths repeat the same work.
    Rows r(state.range(1));
    for (auto _ : state) {
        for (size_t y = 0; y < r.rows(); ++y) std::memcpy(&r.dst[y * ROW_BYTES], &r.src[y * ROW_BYTES], ROW_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.dst.size()));
}

void BM_RowMemset(benchmark::State& state) {
    Rows r(state.range(1));
    for (auto _ : state) {
        // The same byte value that fills the solid brush.
        for (size_t y = 0; y < r.rows(); ++y) std::memset(&r.dst[y * ROW_BYTES], 0x5A, ROW_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.dst.size()));
}

// ROP3 B8h written plainly: D' = P ^ (S & (P ^ D)), the pattern dword by column and row.
void BM_RowLoopB8(benchmark::State& state) {
    Rows r(state.range(1));
    for (auto _ : state) {
        for (size_t y = 0; y < r.rows(); ++y) {
            uint8_t* d = &r.dst[y * ROW_BYTES];
            const uint8_t* s = &r.src[y * ROW_BYTES];
            // The pattern repeats every 8 rows and, through i % 8 below, every 32 bytes along a
            // row.
            const uint32_t* p = r.pattern[y % 8];
            for (uint32_t i = 0; i < ROW_BYTES / 4; ++i) {
                uint32_t dv, sv;
                // memcpy reads a dword from the byte buffer without alignment or aliasing trouble,
                // and compiles to a plain load.
                std::memcpy(&dv, d + 4 * i, 4);
                std::memcpy(&sv, s + 4 * i, 4);
                // Check with P = F0, S = CC, D = AA: P ^ D is 5A, masked by S it is 48, and XORed
                // with P it is B8, the operation's own code.
                dv = p[i % 8] ^ (sv & (p[i % 8] ^ dv));
                std::memcpy(d + 4 * i, &dv, 4);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.dst.size()));
}

// Argument: bits per pixel.
void engine_8x8(benchmark::State& state, uint8_t rop) {
    Scene scene(state.range(0), 64);
    card::MemoryBlt b = scene.blt(rop, scene.dithered, 8, 8);
    // Source and destination start at different columns: bytes 1 and 3 at 8 bpp, bytes 4 and 12 at
    // 32 bpp. At 4 bpp both start in the middle of a byte.
    b.dx = 3;
    b.sx = 1;
    for (auto _ : state) scene.engine.blt_memory(b);
}
void BM_Engine8x8SrcCopy(benchmark::State& s) { engine_8x8(s, 0xCC); }
void BM_Engine8x8PatCopy(benchmark::State& s) { engine_8x8(s, 0xF0); }
void BM_Engine8x8Rop3B8(benchmark::State& s) { engine_8x8(s, 0xB8); }

void BM_Row8x8Memcpy(benchmark::State& state) {
    Rows r(8);
    // Eight pixels take as many bytes as the depth has bits: 4 at 4 bpp, 32 at 32 bpp.
    uint32_t bytes = uint32_t(8 * state.range(0) / 8);
    for (auto _ : state) {
        for (size_t y = 0; y < 8; ++y) std::memcpy(&r.dst[y * ROW_BYTES + 4], &r.src[y * ROW_BYTES + 4], bytes);
        benchmark::ClobberMemory();
    }
}

} // namespace

// Eight runs for each benchmark. The order fixes the indices: range(0) is the depth and range(1)
// the scans.
#define RECTS                                                                                                  \
    ArgsProduct({{4, 8, 16, 32}, {64, 512}})->ArgNames({"bpp", "scans"})
BENCHMARK(BM_EngineSrcCopy)->RECTS;
BENCHMARK(BM_RowMemcpy)->RECTS;
BENCHMARK(BM_EnginePatCopySolid)->RECTS;
BENCHMARK(BM_EnginePatCopyDithered)->RECTS;
BENCHMARK(BM_RowMemset)->RECTS;
BENCHMARK(BM_EngineRop3B8)->RECTS;
BENCHMARK(BM_RowLoopB8)->RECTS;
// Depth only, for the 8x8 benchmarks, which read no range(1).
#define DEPTHS Arg(4)->Arg(8)->Arg(16)->Arg(32)->ArgName("bpp")
BENCHMARK(BM_Engine8x8SrcCopy)->DEPTHS;
BENCHMARK(BM_Engine8x8PatCopy)->DEPTHS;
BENCHMARK(BM_Engine8x8Rop3B8)->DEPTHS;
BENCHMARK(BM_Row8x8Memcpy)->DEPTHS;

BENCHMARK_MAIN();
