#pragma once
// The Windows PC the sound scenarios run on: the card at 220h (IRQ 5, DMA 1 and 5, MPU-401 at 330h, as
// SYSTEM.INI says), MIRFOSND, and in enhanced mode VTRAX with a DOS virtual machine beside the system one,
// and MIRFOAUX when asked for.
#include "platform/hw/dma.h"
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"
#include "platform/vmm/shell.h"
#include "platform/vmm/vmm.h"
#include "platform/vmm/vpicd.h"
#include "platform/win16/windows_pc.h"
#include "sound/aux/mirfoaux.h"
#include "sound/vxd/vtrax.h"
#include "sound/wave/mirfosnd.h"
#include "tools/cardsim/temp_windows_dir.h"
#include "tools/wav/wav.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cardsim {

struct SoundPc {
    TempWindowsDir dir;
    std::unique_ptr<win16::WindowsPc> pc;
    std::unique_ptr<hw::InterruptControllers> pic;
    std::unique_ptr<hw::DmaControllers> dma;
    std::unique_ptr<hw::SoundCard> card;
    std::unique_ptr<vmm::EnhancedMode> vmm;
    std::unique_ptr<vmm::Vpicd> vpicd;
    std::unique_ptr<vmm::Shell> shell;
    std::unique_ptr<sound::Vtrax> vtrax;
    uint32_t dos_vm = 0;
    std::unique_ptr<sound::Mirfosnd> driver;
    std::unique_ptr<sound::Mirfoaux> aux;

    SoundPc(bool enhanced, bool with_aux) {
        std::ofstream(dir.path / "SYSTEM.INI") << "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=5\n"
                                                  "midiport=330\n";
        pc = std::make_unique<win16::WindowsPc>(dir.path, enhanced);
        pic = std::make_unique<hw::InterruptControllers>(pc->machine);
        dma = std::make_unique<hw::DmaControllers>(pc->machine);
        card = std::make_unique<hw::SoundCard>(pc->machine, *dma);
        if (enhanced) {
            vmm = std::make_unique<vmm::EnhancedMode>(pc->machine, 0x00C10000);
            vpicd = std::make_unique<vmm::Vpicd>(*vmm, *pic);
            shell = std::make_unique<vmm::Shell>();
            vtrax = std::make_unique<sound::Vtrax>(*vmm, *vpicd, *shell);
            dos_vm = vmm->create_vm();
            vmm->set_windows_dir(dir.path);
            x86::Regs init;
            init.eax = vmm::DEVICE_INIT;
            vtrax->control(init);
            if (init.carry()) throw std::runtime_error("VTRAX refused to load");
        }
        driver = std::make_unique<sound::Mirfosnd>(pc->machine, pc->kernel, pc->user, pc->mmsystem);
        if (with_aux) aux = std::make_unique<sound::Mirfoaux>(pc->machine, pc->kernel, pc->user, pc->mmsystem);
    }
    SoundPc(const SoundPc&) = delete;
    SoundPc& operator=(const SoundPc&) = delete;

    // MMSYSTEM loads the drivers; false (with the boxes shown) when one does not load or enable.
    bool load(std::ostream& out) {
        for (win16::DriverModule* m : {&driver->module(), aux ? &aux->module() : nullptr}) {
            if (!m) continue;
            auto r = pc->mmsystem.load(*m);
            if (!r.loaded || r.enable != 0) {
                out << m->name << " did not load\n";
                for (const auto& box : pc->user.message_boxes()) out << "  box: " << box.text << "\n";
                return false;
            }
        }
        return true;
    }
    void unload() {
        if (aux) pc->mmsystem.unload(aux->module());
        pc->mmsystem.unload(driver->module());
    }

    // A DOS program in the other virtual machine resets the DSP and reads its answer.
    uint8_t dos_program_touches_card() {
        uint8_t answer = 0;
        vmm->run_in(dos_vm, [&] {
            x86::PortBus& ports = pc->machine.ports();
            ports.out8(0x226, 1);
            ports.out8(0x226, 0);
            answer = ports.in8(0x22A);
        });
        return answer;
    }
    void report_dos_program(uint8_t answer, std::ostream& out) const {
        out << "a DOS program reset the DSP and read " << std::hex << std::uppercase << int(answer) << std::dec
            << "h";
        auto told = shell->messages_for(dos_vm);
        if (told.empty())
            out << "; it was not warned\n";
        else
            out << "; it was told: \"" << told.front().text << "\"\n";
    }
};

// The application's side of a wave stream: the format and the open description in a small segment, with
// BLOCKS headers behind them, each with a block of BLOCK bytes of its own, and the device entry it talks to.
struct WaveClient {
    static constexpr uint32_t BLOCK = 0x8000;
    static constexpr unsigned BLOCKS = 4;
    using Entry = std::function<uint32_t(uint16_t msg, uint32_t user, uint32_t p1, uint32_t p2)>;
    static constexpr uint16_t FORMAT = 0, DESC = 16, USER = 32, HEADERS = 64;

    x86::Memory& mem;
    Entry entry;
    uint16_t small = 0;
    uint16_t blocks[BLOCKS] = {};
    uint32_t instance = 0;

    WaveClient(SoundPc& s, Entry e) : mem(s.pc->machine.memory()), entry(std::move(e)) {
        small = s.pc->kernel.GlobalAlloc(win16::GMEM_FIXED, HEADERS + BLOCKS * sizeof(win16::WaveHdr));
        for (uint16_t& b : blocks) b = s.pc->kernel.GlobalAlloc(win16::GMEM_FIXED, BLOCK);
        if (!small || !blocks[BLOCKS - 1]) throw std::runtime_error("not enough memory for the blocks");
    }
    // The open message with the format; 0, or the driver's error.
    uint32_t open(uint16_t msg, const wav::Format& f, uint16_t handle) {
        win16::PcmWaveFormat pf{win16::WAVE_FORMAT_PCM, f.channels, f.rate, f.rate * f.block_align(),
                                f.block_align(), f.bits};
        mem.write(x86::FarPtr{small, FORMAT}, pf);
        mem.write(x86::FarPtr{small, DESC},
                  win16::WaveOpenDesc{handle, x86::FarPtr{small, FORMAT}.to_dword(), 0, 0});
        x86::FarPtr user{small, USER};
        uint32_t r = entry(msg, user.to_dword(), x86::FarPtr{small, DESC}.to_dword(), win16::CALLBACK_FUNCTION);
        if (r == 0) instance = mem.read32(user);
        return r;
    }
    uint32_t send(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0) { return entry(msg, instance, p1, p2); }
    x86::FarPtr header(unsigned i) const { return {small, uint16_t(HEADERS + i * sizeof(win16::WaveHdr))}; }
    x86::FarPtr data(unsigned i) const { return {blocks[i], 0}; }
    // A fresh header over `length` bytes of block i, handed to the driver with `msg`.
    void queue(uint16_t msg, unsigned i, uint32_t length) {
        mem.write(header(i), win16::WaveHdr{data(i).to_dword(), length, 0, 0, win16::WHDR_PREPARED, 0, 0, 0});
        send(msg, header(i).to_dword(), sizeof(win16::WaveHdr));
    }
    std::optional<unsigned> block_of(uint32_t hdr) const {
        for (unsigned i = 0; i < BLOCKS; ++i)
            if (header(i).to_dword() == hdr) return i;
        return std::nullopt;
    }
};

// Half a second of a 440 Hz tone, 22050 Hz 16-bit stereo, as a WAV file in a folder of its own that goes
// with it.
struct DemoTone {
    TempWindowsDir dir;
    std::filesystem::path path = dir.path / "tone.wav";
    DemoTone() {
        std::vector<uint8_t> pcm;
        for (int i = 0; i < 22050 / 2; ++i) {
            int16_t v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 22050.0)));
            for (int ch = 0; ch < 2; ++ch) {
                pcm.push_back(uint8_t(v));
                pcm.push_back(uint8_t(uint16_t(v) >> 8));
            }
        }
        wav::Writer out(path, {22050, 2, 16});
        out.write(pcm);
        out.close();
    }
};

inline std::string describe(const wav::Format& f) {
    return std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " channel(s), " +
           std::to_string(f.bits) + "-bit";
}

} // namespace cardsim
