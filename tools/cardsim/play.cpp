// cardsim play: a WAV file played through the wave output driver on the simulated card.
#include "platform/hw/dma.h"
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"
#include "platform/win16/windows_pc.h"
#include "sound/wave/mirfosnd.h"
#include "tools/cardsim/command.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

using namespace cardsim;
namespace w = win16;

struct Pcm {
    uint32_t rate = 0;
    uint16_t channels = 0, bits = 0;
    std::vector<uint8_t> data;
};

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// A RIFF WAVE file with a PCM "fmt " chunk and a "data" chunk; every length is checked against the file.
Pcm read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path.string() + " is not a RIFF WAVE file");
    Pcm pcm;
    bool have_fmt = false, have_data = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size = le32(b, at + 4);
        if (size > b.size() - at - 8) throw std::runtime_error("chunk runs past the end of " + path.string());
        const uint8_t* id = b.data() + at;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (size < 16) throw std::runtime_error("short fmt chunk");
            if (le16(b, at + 8) != 1) throw std::runtime_error("only PCM WAV files can be played");
            pcm.channels = le16(b, at + 10);
            pcm.rate = le32(b, at + 12);
            pcm.bits = le16(b, at + 22);
            have_fmt = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            pcm.data.assign(b.begin() + std::ptrdiff_t(at + 8), b.begin() + std::ptrdiff_t(at + 8 + size));
            have_data = true;
        }
        at += 8 + size + (size & 1);
    }
    if (!have_fmt || !have_data) throw std::runtime_error(path.string() + " lacks a fmt or data chunk");
    return pcm;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void write_wav(const std::filesystem::path& path, const Pcm& pcm) {
    uint16_t align = uint16_t(pcm.channels * pcm.bits / 8);
    std::vector<uint8_t> v;
    v.insert(v.end(), {'R', 'I', 'F', 'F'});
    put32(v, uint32_t(36 + pcm.data.size()));
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, 16);
    put16(v, 1);
    put16(v, pcm.channels);
    put32(v, pcm.rate);
    put32(v, pcm.rate * align);
    put16(v, align);
    put16(v, pcm.bits);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, uint32_t(pcm.data.size()));
    v.insert(v.end(), pcm.data.begin(), pcm.data.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Windows in standard mode with the card at 220h, IRQ 5, DMA 1 and 5, MPU-401 at 330h, as SYSTEM.INI says.
struct SoundPc {
    std::filesystem::path dir;
    std::unique_ptr<w::WindowsPc> pc;
    std::unique_ptr<hw::InterruptControllers> pic;
    std::unique_ptr<hw::DmaControllers> dma;
    std::unique_ptr<hw::SoundCard> card;
    std::unique_ptr<sound::Mirfosnd> driver;

    SoundPc() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cardsim-sound-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a Windows directory");
        dir = tmpl;
        std::ofstream(dir / "SYSTEM.INI") << "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=5\n"
                                             "midiport=330\n";
        pc = std::make_unique<w::WindowsPc>(dir);
        pic = std::make_unique<hw::InterruptControllers>(pc->machine);
        dma = std::make_unique<hw::DmaControllers>(pc->machine);
        card = std::make_unique<hw::SoundCard>(pc->machine, *dma);
        driver = std::make_unique<sound::Mirfosnd>(pc->machine, pc->kernel, pc->user, pc->mmsystem);
    }
    ~SoundPc() {
        driver.reset();
        card.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

constexpr uint32_t BLOCK = 0x8000;
constexpr uint32_t MAX_DATA = 8u << 20;

// Plays `pcm` through WODMESSAGE and returns what the DSP consumed (in the card's format of the transfer).
int play(const Pcm& pcm, Pcm& played, std::ostream& out) {
    if (pcm.data.empty()) throw std::runtime_error("the file holds no samples");
    if (pcm.data.size() > MAX_DATA) throw std::runtime_error("at most 8 MB of samples can be played");
    SoundPc s;
    w::MmSystem& mm = s.pc->mmsystem;
    x86::Memory& mem = s.pc->machine.memory();
    auto loaded = mm.load(s.driver->module());
    if (!loaded.loaded || loaded.enable != 0) {
        out << "the driver did not load\n";
        for (const auto& box : s.pc->user.message_boxes()) out << "  box: " << box.text << "\n";
        return 1;
    }
    uint16_t align = uint16_t(pcm.channels * pcm.bits / 8);
    w::PcmWaveFormat f{w::WAVE_FORMAT_PCM, pcm.channels, pcm.rate, pcm.rate * align, align, pcm.bits};

    // The application's memory: the format, the open description, the headers, then the samples.
    uint32_t blocks = uint32_t((pcm.data.size() + BLOCK - 1) / BLOCK);
    uint16_t small = s.pc->kernel.GlobalAlloc(w::GMEM_FIXED, 64 + blocks * sizeof(w::WaveHdr));
    uint16_t huge = s.pc->kernel.GlobalAlloc(w::GMEM_FIXED, uint32_t(pcm.data.size()));
    if (!small || !huge) throw std::runtime_error("not enough memory for the samples");
    mem.write(x86::FarPtr{small, 0}, f);
    mem.write(x86::FarPtr{small, 16}, w::WaveOpenDesc{0x0100, x86::FarPtr{small, 0}.to_dword(), 0, 0});
    x86::FarPtr user{small, 32};
    uint32_t r = s.driver->WODMESSAGE(0, w::WODM_OPEN, user.to_dword(), x86::FarPtr{small, 16}.to_dword(),
                                      w::CALLBACK_FUNCTION);
    if (r != 0) {
        out << "WODM_OPEN refused the format (error " << r << ")\n";
        return 1;
    }
    uint32_t instance = mem.read32(user);
    auto huge_ptr = [&](uint32_t offset) {
        return x86::FarPtr{uint16_t(huge + (offset >> 16) * w::Kernel::AHINCR), uint16_t(offset)};
    };
    for (uint32_t off = 0; off < pcm.data.size(); off += 0x10000) {
        uint32_t n = std::min<uint32_t>(0x10000, uint32_t(pcm.data.size()) - off);
        mem.write_bytes(huge_ptr(off), std::span(pcm.data).subspan(off, n));
    }
    s.driver->WODMESSAGE(0, w::WODM_PAUSE, instance, 0, 0);  // queue everything, then start
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t off = i * BLOCK;
        uint32_t len = std::min<uint32_t>(BLOCK, uint32_t(pcm.data.size()) - off);
        x86::FarPtr h{small, uint16_t(64 + i * sizeof(w::WaveHdr))};
        mem.write(h, w::WaveHdr{huge_ptr(off).to_dword(), len, 0, 0, w::WHDR_PREPARED, 0, 0, 0});
        s.driver->WODMESSAGE(0, w::WODM_WRITE, instance, h.to_dword(), sizeof(w::WaveHdr));
    }
    s.driver->WODMESSAGE(0, w::WODM_RESTART, instance, 0, 0);

    auto done = [&] {
        size_t n = 0;
        for (const auto& c : mm.callbacks()) n += c.msg == w::WOM_DONE;
        return n;
    };
    uint64_t seconds = pcm.data.size() / f.nAvgBytesPerSec + 5;
    for (uint64_t t = 0; t < seconds * 100 && (done() < blocks || s.card->transfer_active()); ++t)
        s.pc->machine.clock().advance_ms(10);
    s.card->sync();
    s.driver->WODMESSAGE(0, w::WODM_CLOSE, instance, 0, 0);
    mm.unload(s.driver->module());

    played = {s.card->played_rate(), uint16_t(s.card->played_channels()), uint16_t(s.card->played_bits()),
              s.card->played()};
    out << "played " << pcm.data.size() << " bytes at " << pcm.rate << " Hz, " << pcm.channels << " channel(s), "
        << pcm.bits << "-bit in " << blocks << " block(s); the DSP consumed " << played.data.size() << " bytes, "
        << done() << " block(s) came back\n";
    bool same = played.data.size() >= pcm.data.size() &&
                std::equal(pcm.data.begin(), pcm.data.end(), played.data.begin());
    out << (same ? "the samples came out of the DSP unchanged, followed by silence\n"
                 : "the samples the DSP consumed differ from the file\n");
    return same && done() == blocks ? 0 : 1;
}

Pcm demo_tone() {
    Pcm pcm{22050, 2, 16, {}};
    for (int i = 0; i < 22050 / 2; ++i) {
        int16_t v = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 22050.0)));
        for (int ch = 0; ch < 2; ++ch) {
            pcm.data.push_back(uint8_t(v));
            pcm.data.push_back(uint8_t(uint16_t(v) >> 8));
        }
    }
    return pcm;
}

int run(const Args& args, std::ostream& out) {
    Pcm played;
    if (args.empty()) {
        out << "a 440 Hz tone of half a second, 22050 Hz 16-bit stereo\n";
        return play(demo_tone(), played, out);
    }
    if (args[0].starts_with("--")) throw std::invalid_argument("the first argument is the WAV file");
    std::string out_path = option(args, "--out", "");
    int rc = play(read_wav(args[0]), played, out);
    if (!out_path.empty()) {
        write_wav(out_path, played);
        out << "wrote " << out_path << "\n";
    }
    return rc;
}

const Command play_command{"play", "FILE.wav [--out PLAYED.wav]", run, 30};

} // namespace
