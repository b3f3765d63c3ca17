// RLE DIBs as an application hands them to GDI: any stream, decoded by the card display driver into a memory
// bitmap and onto the screen of each mode class. Byte 0 picks the class, the format (bit 3: RLE4) and a mono
// bitmap (bit 4); bytes 1-4 the DIB's width and height; the rest is the stream. Nothing may be touched outside
// the bitmap (its bits end at the end of their block, so a write beyond faults) or the staging buffer.
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "host/display/arm_support.h"
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Session {
    fs::path dir;
    std::unique_ptr<win16::WindowsPc> pc;
    std::unique_ptr<vmm::EnhancedMode> enhanced;
    std::unique_ptr<vmm::VirtualDisplay> vdd;
    std::unique_ptr<host::ArmSupport> host;
    std::unique_ptr<card::CardDriver> driver;
    uint16_t pdevice = 0;

    Session(uint16_t bpp, bool palettised) {
        std::string tmpl = (fs::temp_directory_path() / "fuzz-rle-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::ofstream(dir / "SYSTEM.INI") << "[display]\nIgnoreRegistry=1\n";
        pc = std::make_unique<win16::WindowsPc>(dir, true);
        enhanced = std::make_unique<vmm::EnhancedMode>(pc->machine);
        vdd = std::make_unique<vmm::VirtualDisplay>(pc->machine, *enhanced);
        host = std::make_unique<host::ArmSupport>(pc->machine);
        host->info.width = 64;
        host->info.height = 48;
        host->info.bpp = bpp;
        host->info.flags = palettised ? 2 : 0;
        driver = std::make_unique<card::CardDriver>(pc->kernel);
        pdevice = pc->kernel.GlobalAlloc(0, card::PDEVICE_SIZE);
        if (!driver->library_entry() || !driver->ENABLE({pc->kernel.GlobalAlloc(0, card::GDIINFO_SIZE), 0}, 1) ||
            !driver->ENABLE({pdevice, 0}, 0))
            std::abort();
    }
    ~Session() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Session& session(unsigned n) {
    static const std::array<std::pair<uint16_t, bool>, 5> modes{{{4, false}, {8, false}, {16, false}, {32, false}, {8, true}}};
    static std::array<std::unique_ptr<Session>, 5> sessions;
    if (!sessions[n]) sessions[n] = std::make_unique<Session>(modes[n].first, modes[n].second);
    return *sessions[n];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    Session& s = session(data[0] % 5);
    const bool rle4 = data[0] & 8, mono = data[0] & 16;
    const uint16_t width = uint16_t(data[1] | data[2] << 8), height = uint16_t(data[3] | data[4] << 8);
    x86::Memory& m = s.pc->kernel.memory();
    win16::GdiObjects gdi(s.pc->kernel);
    std::vector<uint8_t> info(40 + 1024, 0x5A);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) info[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, width);
    put32(8, height);
    info[14] = rle4 ? 4 : 8;
    put32(16, rle4 ? 2 : 1);
    put32(20, 0);
    put32(32, 0);
    x86::FarPtr info_at{s.pc->kernel.GlobalAlloc(0, uint32_t(info.size())), 0};
    m.write_bytes(info_at, info);
    const size_t stream = size - 5;
    x86::FarPtr bits{s.pc->kernel.GlobalAlloc(0, uint32_t(stream ? stream : 1)), 0};
    if (stream) m.write_bytes(bits, {data + 5, stream});
    x86::FarPtr bm = gdi.create_bitmap(23, 9, mono ? 1 : s.driver->format().bpp);
    s.driver->DEVICEBITMAPBITS(bm, 0, 0, height, bits, info_at, {}, {});
    s.driver->SETDIBITSTODEVICE({s.pdevice, 0}, int16_t(data[1]) - 100, int16_t(data[3]) - 20, 0, height, {}, {}, bits,
                                info_at, {});
    s.host->clear_packets();
    gdi.delete_bitmap(bm);
    s.pc->kernel.GlobalFree(bits.seg);
    s.pc->kernel.GlobalFree(info_at.seg);
    return 0;
}
