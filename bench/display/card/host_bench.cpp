// The simulated host drawing the engine's rectangles on its screen: 2 KB rows, 64 and 512 of them, at each
// depth. BM_Engine* of raster_bench.cpp are the baselines, the same pixels drawn into a memory bitmap; the
// scan lines, lines and text bands over the same rows have BM_RowMemset's rows as theirs.
#include "host/display/blitter.h"
#include "host/display/glyph_band.h"
#include "host/display/lines.h"

#include <benchmark/benchmark.h>

#include <vector>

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

void put_word(std::vector<uint8_t>& b, uint16_t w) {
    b.push_back(uint8_t(w));
    b.push_back(uint8_t(w >> 8));
}

// Arguments as above; a screen of exactly those rows.
struct Rows {
    uint8_t bpp;
    uint16_t width, rows;
    host::Screen screen;
    explicit Rows(const benchmark::State& state)
        : bpp(uint8_t(state.range(0))), width(uint16_t(ROW_BYTES * 8 / bpp)), rows(uint16_t(state.range(1))),
          screen(width, rows, bpp) {}
    void count(benchmark::State& state) const {
        state.SetBytesProcessed(int64_t(state.iterations()) * ROW_BYTES * rows);
    }
};

// One scan-line command a row, a solid colour over the whole row.
void BM_HostScanlines(benchmark::State& state) {
    Rows r(state);
    std::vector<uint8_t> header{0x08, 0xFF}, span;
    for (uint16_t w : {uint16_t(host::BltRequest::SOLID), uint16_t(1), uint16_t(0), uint16_t(0x5A5A), uint16_t(0x5A5A)})
        put_word(header, w);
    put_word(span, 0);
    put_word(span, r.width);
    for (auto _ : state)
        for (uint16_t y = 0; y < r.rows; ++y) {
            header[6] = uint8_t(y), header[7] = uint8_t(y >> 8);
            host::draw_scanlines(r.screen, header, span);
        }
    r.count(state);
}

// One polyline command of shallow solid lines, each across the screen and down a row: two runs a row.
void BM_HostPolyline(benchmark::State& state) {
    Rows r(state);
    std::vector<uint8_t> header, segments;
    for (uint16_t w : {uint16_t(0x08), uint16_t(0), uint16_t(r.rows / 2), uint16_t(0xFFFF), uint16_t(0x5A5A),
                       uint16_t(0x5A5A), uint16_t(0), uint16_t(0)})
        put_word(header, w);
    for (uint16_t y = 0; y + 1 < r.rows; y += 2)
        for (uint16_t w : {uint16_t(0), y, uint16_t(r.width - 1), uint16_t(y + 1)}) put_word(segments, w);
    for (auto _ : state) host::draw_polyline(r.screen, header, segments);
    r.count(state);
}

// One opaque text band over the whole screen, its bits in runs of every length.
void BM_HostGlyphBand(benchmark::State& state) {
    Rows r(state);
    host::GlyphBandRequest band;
    band.operation = host::GlyphBandRequest::OPAQUE;
    band.width = r.width;
    band.rows = r.rows;
    band.stride = uint16_t(r.width / 8);
    band.text = 0x00123456;
    band.background = 0x00654321;
    std::vector<uint8_t> data(band.data_bytes(r.bpp));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xF0 >> (i % 5));
    for (auto _ : state) host::draw_glyph_band(r.screen, band, data);
    r.count(state);
}

} // namespace

#define RECTS ArgsProduct({{4, 8, 16, 32}, {64, 512}})->ArgNames({"bpp", "scans"})
BENCHMARK(BM_HostSrcCopy)->RECTS;
BENCHMARK(BM_HostPatCopySolid)->RECTS;
BENCHMARK(BM_HostPatCopyDithered)->RECTS;
BENCHMARK(BM_HostRop3B8)->RECTS;
BENCHMARK(BM_HostScanlines)->RECTS;
BENCHMARK(BM_HostPolyline)->RECTS;
BENCHMARK(BM_HostGlyphBand)->RECTS;
