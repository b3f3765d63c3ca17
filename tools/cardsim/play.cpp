// cardsim play: a WAV file played through MIRFOSND on the simulated card, in standard or enhanced mode.
#include "platform/win16/mmsystem_devices.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/sound_pc.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using namespace cardsim;
namespace w = win16;

// The file is fed to the driver in the application's blocks, each refilled and written again when it comes
// back, so that memory stays the same whatever the file's length.
constexpr uint64_t STEP_MS = 10;
constexpr uint64_t STALL_MS = 5000;  // no sample played for this long: the transfer has stopped for good
constexpr uint64_t AUX_AT_MS = 100, DOS_AT_MS = 200;

struct PlayOptions {
    bool enhanced = false;
    std::optional<unsigned> aux_volume;  // a level 0-31 for both sides of the wave line, through MIRFOAUX
    bool dos_program = false;
    std::string out_path;
};

// What came out of the DSP, compared as it comes with what was fed, and written on when asked.
struct PlayedStream {
    std::deque<uint8_t> fed;  // fed to the driver and not yet played
    bool input_done = false;
    uint64_t played = 0, matched = 0, differing = 0;
    uint8_t silence = 0x80;
    wav::Writer* writer = nullptr;

    void take(const std::vector<uint8_t>& bytes) {
        if (writer) writer->write(bytes);
        played += bytes.size();
        for (uint8_t b : bytes) {
            if (!fed.empty()) {
                (b == fed.front() ? matched : differing)++;
                fed.pop_front();
            } else if (!input_done || b != silence) {
                ++differing;  // a byte before its time, or anything but silence after the end
            }
        }
    }
};

uint32_t aux_level_volume(unsigned level) {
    uint32_t v = level & 0x1F;
    uint32_t word = v << 11 | v << 6 | v << 1 | v >> 4;
    return word << 16 | word;
}

int play(wav::Reader& in, const PlayOptions& o, std::ostream& out) {
    if (!in.warning().empty()) out << "warning: " << in.warning() << "; playing what it holds\n";
    const wav::Format f = in.format();
    SoundPc s(o.enhanced, o.aux_volume.has_value());
    if (!s.load(out)) return 1;
    w::MmSystem& mm = s.pc->mmsystem;
    x86::Memory& mem = s.pc->machine.memory();
    WaveClient app(s, [&](uint16_t msg, uint32_t user, uint32_t p1, uint32_t p2) {
        return s.driver->WODMESSAGE(0, msg, user, p1, p2);
    });
    if (uint32_t r = app.open(w::WODM_OPEN, f, 0x0100)) {
        out << "the driver refuses " << describe(f) << " (WODM_OPEN answered " << r << ")\n";
        return 1;
    }
    std::optional<wav::Writer> writer;
    if (!o.out_path.empty()) writer.emplace(o.out_path, f);

    PlayedStream stream;
    stream.silence = f.bits == 16 ? 0x00 : 0x80;
    stream.writer = writer ? &*writer : nullptr;
    std::vector<uint8_t> chunk(WaveClient::BLOCK);
    unsigned outstanding = 0, written = 0;
    uint64_t fed_bytes = 0;
    // Fills block i from the file and writes it; false at the end of the file.
    auto feed = [&](unsigned i) {
        size_t n = in.read(chunk);
        if (n == 0) {
            stream.input_done = true;
            return false;
        }
        mem.write_bytes(app.data(i), std::span(chunk).first(n));
        stream.fed.insert(stream.fed.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
        fed_bytes += n;
        app.queue(w::WODM_WRITE, i, uint32_t(n));
        ++written;
        return true;
    };
    std::vector<uint32_t> returned;
    mm.on_callback = [&](const w::MmSystem::Callback& c) {
        if (c.msg == w::WOM_DONE) returned.push_back(c.param1);
    };

    app.send(w::WODM_PAUSE);  // the first blocks go in together, then it starts
    for (unsigned i = 0; i < WaveClient::BLOCKS; ++i)
        if (feed(i)) ++outstanding;
    app.send(w::WODM_RESTART);

    uint64_t now_ms = 0, last_progress = 0, done_blocks = 0;
    bool aux_done = !o.aux_volume, dos_done = !o.dos_program;
    uint8_t dos_answer = 0;
    while (outstanding > 0 || s.card->transfer_active()) {
        s.pc->machine.clock().advance_ms(STEP_MS);
        now_ms += STEP_MS;
        s.card->sync();
        std::vector<uint8_t> bytes = s.card->take_played();
        if (!bytes.empty()) last_progress = now_ms;
        stream.take(bytes);
        mm.clear_callbacks();
        for (uint32_t h : std::exchange(returned, {})) {
            ++done_blocks;
            if (auto i = app.block_of(h); i && !feed(*i)) --outstanding;
        }
        if (!aux_done && now_ms >= AUX_AT_MS) {
            aux_done = true;
            s.aux->AUXMESSAGE(0, w::AUXDM_SETVOLUME, 0, aux_level_volume(*o.aux_volume), 0);
            out << "MIRFOAUX set the wave volume to level " << *o.aux_volume << " while playing (mixer 32h = "
                << std::hex << std::uppercase << int(s.card->mixer(0x32)) << std::dec << "h)\n";
        }
        if (!dos_done && now_ms >= DOS_AT_MS) {
            dos_done = true;
            dos_answer = s.dos_program_touches_card();
        }
        if (now_ms - last_progress > STALL_MS) {
            out << "playback stalled after " << stream.played << " bytes\n";
            break;
        }
    }
    s.card->sync();
    stream.take(s.card->take_played());
    app.send(w::WODM_CLOSE);
    s.unload();
    if (writer) writer->close();

    out << "played " << fed_bytes << " bytes of " << describe(f) << " in " << written << " block(s)"
        << (o.enhanced ? " in enhanced mode" : "") << "; the DSP consumed " << stream.played << " bytes, "
        << done_blocks << " block(s) came back\n";
    if (o.dos_program) s.report_dos_program(dos_answer, out);
    bool same = stream.matched == fed_bytes && stream.differing == 0;
    out << (same ? "the samples came out of the DSP unchanged, followed by silence\n"
                 : "the samples the DSP consumed differ from the file\n");
    if (writer) out << "wrote " << o.out_path << "\n";
    bool refused = !o.dos_program || (dos_answer == 0xFF && !s.shell->messages_for(s.dos_vm).empty());
    return same && done_blocks == written && refused ? 0 : 1;
}

// The demo: the tone in standard mode, then in enhanced mode with MIRFOAUX and a DOS program; what the DSP
// played each time goes to a file.
int demo(DemoFiles& files, std::ostream& out) {
    DemoTone tone;
    out << "a 440 Hz tone of half a second, 22050 Hz 16-bit stereo, in standard mode\n";
    int rc = play(*wav::Reader::open(tone.path), {false, {}, false, files.path("played.wav").string()}, out);
    out << "the same in enhanced mode, with MIRFOAUX changing the volume and a DOS program touching the card\n";
    rc |= play(*wav::Reader::open(tone.path), {true, 8, true, files.path("played-enhanced.wav").string()}, out);
    return rc;
}

struct PlayArguments {
    std::string file;
    PlayOptions play;
    unsigned aux_volume = 0;
};

Run define(CLI::App& app) {
    auto o = std::make_shared<PlayArguments>();
    add_input(app, o->file, "FILE.wav", "the WAV file to play")->required();
    add_output(app, o->play.out_path, "a WAV file for what the DSP played");
    auto* enhanced = app.add_flag("--enhanced", o->play.enhanced, "in enhanced mode, through the virtual device");
    auto* aux = app.add_option("--aux-volume", o->aux_volume, "MIRFOAUX sets the wave volume to this level while playing")
                    ->check(CLI::Range(0u, 31u))
                    ->needs(enhanced);
    app.add_flag("--dos-program", o->play.dos_program, "a DOS program touches the card while Windows plays")
        ->needs(enhanced);
    return [o, aux](std::ostream& out) {
        PlayOptions p = o->play;
        if (*aux) p.aux_volume = o->aux_volume;
        try {
            auto in = wav::Reader::open(o->file);
            return play(*in, p, out);
        } catch (const wav::Error& e) {
            out << e.what() << "\n";
            return 1;
        }
    };
}

const Command play_command{"play", "a WAV file played through MIRFOSND on the simulated card", define, 30, demo};

} // namespace
