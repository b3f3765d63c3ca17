/*
 * Sets up an emulated PC with a sound card and a driver instance, and gives tests short calls into
 * the driver's entry points. The constructor builds the machine, card, SYSTEM.INI and application
 * memory, but the driver exists only after load(), so a test can still change the setup in
 * between. Formats, descriptors, headers and data are placed in application memory by alloc() and
 * handed over as far addresses. open() keeps the driver's user value that later wave messages pass
 * back. The free functions at the end build test data and compare what was played.
 */
#pragma once
#include "platform/hw/dma.h"
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"
#include "platform/win16/windows_pc.h"
#include "sound/wave/mirfosnd.h"
#include "tests/sound/common/fresh_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace rig {

using x86::FarPtr;
namespace w = win16;

// The defaults for a working driver. A test that wants other settings passes its own text to the
// constructor.
inline const char* GOOD_INI = "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=5\nmidiport=330\n";

inline std::filesystem::path fresh_dir() { return soundtest::fresh_dir("mirfosnd_test"); }

// A Windows PC with the card at 220h (IRQ 5, DMA 1 and 5, MPU 330h) and the driver module image in memory.
// The test plays the part of MMSYSTEM and of the application.
struct SoundRig {
    // Member order matters: pc is constructed from dir, and pic and dma attach to pc's machine.
    // The card is created later, in the constructor body, because it needs both the machine and
    // dma.
    std::filesystem::path dir = fresh_dir();
    w::WindowsPc pc;
    hw::InterruptControllers pic{pc.machine};
    hw::DmaControllers dma{pc.machine};
    std::unique_ptr<hw::SoundCard> card;
    std::unique_ptr<sound::Mirfosnd> drv;
    uint16_t app = 0;       // the application's memory
    uint16_t app_next = 0;  // bump allocator in it
    uint32_t user = 0;      // dwUser of the open

    explicit SoundRig(hw::SoundCard::Config cfg = {}, bool enhanced = false, const std::string& ini = GOOD_INI)
        : pc(dir, enhanced) {
        card = std::make_unique<hw::SoundCard>(pc.machine, dma, cfg);
        write_ini(ini);
        app = pc.kernel.GlobalAlloc(w::GMEM_FIXED, 0x10000);
    }
    // The driver goes before the card, and both before the machine members they refer to. The
    // error_code overload keeps a failed directory removal from throwing out of the destructor.
    ~SoundRig() {
        drv.reset();
        card.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk when the call returns.
    void write_ini(const std::string& text) { std::ofstream(dir / "SYSTEM.INI") << text; }

    // Calling it again replaces the driver with a new instance, while the machine, the card and
    // the callback log carry on.
    w::MmSystem::LoadResult load(uint16_t heap = sound::Mirfosnd::DEFAULT_HEAP) {
        drv = std::make_unique<sound::Mirfosnd>(pc.machine, pc.kernel, pc.user, pc.mmsystem, heap);
        return pc.mmsystem.load(drv->module());
    }
    uint32_t proc(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0) {
        return drv->DRIVERPROC(w::MmSystem::DRIVER_ID, w::MmSystem::DRIVER_HANDLE, msg, p1, p2);
    }
    uint32_t wod(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t device = 0) {
        return drv->WODMESSAGE(device, msg, user, p1, p2);
    }

    // Rounds each size up to 16 bytes, so alloc(3) advances by 16 and alloc(17) by 32. Blocks are
    // not cleared or freed, and the offset has 16 bits, so the blocks of one test must fit in 64K
    // together.
    FarPtr alloc(uint16_t bytes) {
        FarPtr p{app, app_next};
        app_next = uint16_t(app_next + ((bytes + 15) & ~15));
        return p;
    }
    static w::PcmWaveFormat pcm(uint32_t rate, uint16_t channels, uint16_t bits) {
        // Bytes per sample frame: 16-bit stereo gives 2 * 16 / 8 = 4, and at 44100 Hz a byte rate
        // of 176400.
        uint16_t align = uint16_t(channels * bits / 8);
        return {w::WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits};
    }
    static constexpr uint32_t CALLBACK = 0x12340000, INSTANCE = 0xCAFE0001;
    static constexpr uint16_t HWAVE = 0x0777;
    uint32_t open(const w::PcmWaveFormat& f, uint32_t flags = w::CALLBACK_FUNCTION) {
        FarPtr fmt = alloc(sizeof f);
        pc.machine.memory().write(fmt, f);
        FarPtr desc = alloc(sizeof(w::WaveOpenDesc));
        pc.machine.memory().write(desc, w::WaveOpenDesc{HWAVE, fmt.to_dword(), CALLBACK, INSTANCE});
        FarPtr user_ptr = alloc(4);
        uint32_t r = drv->WODMESSAGE(0, w::WODM_OPEN, user_ptr.to_dword(), desc.to_dword(), flags);
        // A format query also returns 0 but opens nothing, so user keeps its earlier value. A
        // failed open leaves it alone too.
        if (r == 0 && !(flags & w::WAVE_FORMAT_QUERY)) user = pc.machine.memory().read32(user_ptr);
        return r;
    }
    // Copies the data into application memory and points the header at the copy. The length passes
    // through a 16-bit size, so data must be shorter than 64K.
    FarPtr header(const std::vector<uint8_t>& data, uint32_t flags = w::WHDR_PREPARED, uint32_t loops = 0) {
        FarPtr d = alloc(uint16_t(data.size()));
        pc.machine.memory().write_bytes(d, data);
        FarPtr h = alloc(sizeof(w::WaveHdr));
        pc.machine.memory().write(h, w::WaveHdr{d.to_dword(), uint32_t(data.size()), 0, 0, flags, loops, 0, 0});
        return h;
    }
    uint32_t write(FarPtr h) { return wod(w::WODM_WRITE, h.to_dword(), sizeof(w::WaveHdr)); }
    w::WaveHdr hdr(FarPtr h) { return pc.machine.memory().read<w::WaveHdr>(h); }

    void run_ms(uint64_t ms) {
        // The clock moves first, so that the sync has the elapsed time to work with.
        pc.machine.clock().advance_ms(ms);
        card->sync();
    }
    std::vector<uint32_t> done_headers() const {
        std::vector<uint32_t> v;
        // A WOM_DONE carries the far address of its header in param1, so the result can be
        // compared with to_dword() of the headers, in completion order.
        for (const auto& c : pc.mmsystem.callbacks())
            if (c.msg == w::WOM_DONE) v.push_back(c.param1);
        return v;
    }
    x86::Memory& mem() { return pc.machine.memory(); }
};

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform. Different seeds keep neighbouring buffers distinguishable.
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The played stream must be `expected` followed by nothing but silence.
inline ::testing::AssertionResult plays(const std::vector<uint8_t>& played, const std::vector<uint8_t>& expected,
                                        uint8_t silence) {
    // Checked first so that the loop below stays inside played. With 3 bytes expected and 5
    // played, bytes 0 to 2 must match and bytes 3 and 4 must be silence; an empty tail passes as
    // well.
    if (played.size() < expected.size())
        return ::testing::AssertionFailure() << "only " << played.size() << " of " << expected.size() << " bytes played";
    for (size_t i = 0; i < expected.size(); ++i)
        if (played[i] != expected[i])
            return ::testing::AssertionFailure() << "byte " << i << " is " << int(played[i]) << ", not "
                                                 << int(expected[i]);
    for (size_t i = expected.size(); i < played.size(); ++i)
        if (played[i] != silence)
            return ::testing::AssertionFailure() << "byte " << i << " after the data is " << int(played[i]);
    return ::testing::AssertionSuccess();
}

} // namespace rig
