// DEVICEBITMAPBITS on a 640x480 memory bitmap: an RLE8 decode at 8 bpp and a 24-bit DIB set at 32 bpp, each
// beside memcpy of the same output bytes.
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "host/display/arm_support.h"
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

namespace {

// Times a display driver's DEVICEBITMAPBITS as it writes one full 640x480 DIB into a memory bitmap
// again and again. Each DIB benchmark builds a DibScene, which starts a simulated PC with the
// driver enabled at the wanted depth. It then calls put() once to place the header and pixels in
// simulated global memory, and times set() alone. put() must come first, because it fills the two
// pointers that set() passes on. Throughput is counted in bytes written to the bitmap, so the
// figures compare directly with the memcpy runs of the same sizes.
constexpr uint16_t WIDTH = 640, HEIGHT = 480;

struct DibScene {
    // The random suffix gives each scene its own directory, so runs side by side do not share
    // SYSTEM.INI.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dib-bench-" + std::to_string(std::random_device{}()));
    // These are optionals so that the constructor body can create them one by one, after
    // SYSTEM.INI exists and with the host's mode set in between.
    std::optional<win16::WindowsPc> pc;
    std::optional<vmm::EnhancedMode> enhanced;
    std::optional<vmm::VirtualDisplay> vdd;
    std::optional<host::ArmSupport> host;
    std::optional<card::CardDriver> driver;
    std::optional<win16::GdiObjects> gdi;
    x86::FarPtr bitmap, info, bits;

    explicit DibScene(uint16_t bpp) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "SYSTEM.INI") << "[display]\nIgnoreRegistry=1\n";
        pc.emplace(dir, true);
        enhanced.emplace(pc->machine);
        vdd.emplace(pc->machine, *enhanced);
        host.emplace(pc->machine);
        // The mode is set before the driver is created and enabled, so the driver starts at the
        // depth of the bitmap made below.
        host->info.width = WIDTH;
        host->info.height = HEIGHT;
        host->info.bpp = bpp;
        driver.emplace(pc->kernel);
        driver->library_entry();
        // ENABLE runs twice, as GDI does it: style 1 asks for the GDIINFO, then style 0
        // initialises the PDEVICE.
        driver->ENABLE({pc->kernel.GlobalAlloc(0, card::GDIINFO_SIZE), 0}, 1);
        driver->ENABLE({pc->kernel.GlobalAlloc(0, card::PDEVICE_SIZE), 0}, 0);
        gdi.emplace(pc->kernel);
        bitmap = gdi->create_bitmap(WIDTH, HEIGHT, uint8_t(bpp));
    }
    ~DibScene() {
        // The driver goes first, while the kernel and machine it was built on still exist; the
        // other members are destroyed after this body.
        driver.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    // Stores a 40-byte BITMAPINFOHEADER with 256 four-byte colours, 1064 bytes, and the pixel data
    // in a block of its own. The colour table is there at 24 bpp too, but cannot shift the pixels.
    void put(uint16_t bit_count, uint8_t compression, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> header(40 + 1024, 0);
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&header[at], &v, 4); };
        put32(0, 40);
        put32(4, WIDTH);
        put32(8, HEIGHT);
        header[12] = 1;
        header[14] = uint8_t(bit_count);
        header[16] = compression;
        // An uncompressed DIB may give its image size as 0; a compressed one must state it.
        put32(20, compression ? uint32_t(data.size()) : 0);
        // A grey ramp: entry i has blue, green and red equal to i and a zero fourth byte.
        for (unsigned i = 0; i < 256; ++i) header[40 + 4 * i] = header[41 + 4 * i] = header[42 + 4 * i] = uint8_t(i);
        x86::Memory& m = pc->kernel.memory();
        info = {pc->kernel.GlobalAlloc(0, uint32_t(header.size())), 0};
        m.write_bytes(info, header);
        bits = {pc->kernel.GlobalAlloc(0, uint32_t(data.size())), 0};
        // A block over 64 KB spans several selectors, 8 apart. The 921,600 bytes of the 24-bit
        // image take 15 pieces, the last one 4096 bytes at bits.seg + 112.
        for (size_t done = 0; done < data.size(); done += 0x10000)
            m.write_bytes({uint16_t(bits.seg + (done >> 16) * 8), 0},
                          std::span(data).subspan(done, std::min<size_t>(0x10000, data.size() - done)));
    }
    uint16_t set() { return driver->DEVICEBITMAPBITS(bitmap, 0, 0, HEIGHT, bits, info, {}, {}); }
};

// Rows of runs of 1 to 16 pixels with an absolute run of 8 pixels every fourth piece, as drawings compress.
std::vector<uint8_t> rle8_stream() {
    std::mt19937 rng(7);
    std::vector<uint8_t> s;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0, piece = 0; x < WIDTH; ++piece) {
            // An absolute run is 0, the count, then the pixels. Eight is even, so no pad byte
            // follows. Where fewer than 8 pixels remain, an encoded run is used instead.
            if (piece % 4 == 3 && x + 8 <= WIDTH) {
                s.insert(s.end(), {0, 8});
                for (int i = 0; i < 8; ++i) s.push_back(uint8_t(rng()));
                x += 8;
            } else {
                // The clamp ends each row exactly at the width: at x = 630 a drawn length of 16
                // becomes 10.
                int n = std::min<int>(1 + int(rng() % 16), WIDTH - x);
                s.insert(s.end(), {uint8_t(n), uint8_t(rng())});
                x += n;
            }
        }
        s.insert(s.end(), {0, 0});
    }
    s.insert(s.end(), {0, 1});
    return s;
}

void BM_Rle8DecodeTo8bpp(benchmark::State& state) {
    DibScene scene(8);
    scene.put(8, 1, rle8_stream());
    for (auto _ : state) benchmark::DoNotOptimize(scene.set());
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT);
}
BENCHMARK(BM_Rle8DecodeTo8bpp);

void BM_Dib24SetTo32bpp(benchmark::State& state) {
    DibScene scene(32);
    // A row is 1920 bytes, already a multiple of 4, so the DIB needs no row padding.
    std::vector<uint8_t> data(size_t(WIDTH) * 3 * HEIGHT);
    std::mt19937 rng(9);
    for (uint8_t& b : data) b = uint8_t(rng());
    scene.put(24, 0, data);
    for (auto _ : state) benchmark::DoNotOptimize(scene.set());
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT * 4);
}
BENCHMARK(BM_Dib24SetTo32bpp);

// Baselines: memcpy of the bytes each of the two writes into the bitmap.
void BM_MemcpyBaseline(benchmark::State& state) {
    std::vector<uint8_t> from(size_t(state.range(0))), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(WIDTH * HEIGHT)->Arg(WIDTH * HEIGHT * 4);

} // namespace
