// cardsim record: the simulated card's input is fed from a WAV file and MIRFOSND records it through wave
// input (the demonstration does so in standard and in enhanced mode).
#include "platform/win16/wave_in_messages.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/sound_pc.h"

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using namespace cardsim;
namespace w = win16;

// Checks recording by comparing bytes: what the card's input is given must come back, in order, in
// the driver's buffers. record converts the file to the wanted format, queues the result at the
// card and in fed, then advances simulated time in steps. Blocks that come back are compared with
// the front of fed, written out and queued again. The format must be settled before record is
// called, since convert changes width and channels but leaves the rate alone.
constexpr uint64_t STEP_MS = 10;
// feed_card tests this before each chunk, so the queue can pass it by up to one converted chunk.
constexpr size_t INPUT_AHEAD = 0x10000;  // samples waiting at the card's input
// Simulated time without a recorded byte that counts. At 10 ms a step, the 501st empty step in a
// row ends the run.
constexpr uint64_t STALL_MS = 5000;

// The index counts samples across both channels, not bytes or frames, and the caller must keep it
// inside the data. Eight-bit samples are unsigned around 128: 0 gives -32768, 128 gives 0 and 255
// gives 32512. Wider ones are read low byte first.
int16_t sample_at(std::span<const uint8_t> in, size_t i, uint16_t bits) {
    return bits == 8 ? int16_t((in[i] - 128) << 8) : int16_t(in[2 * i] | in[2 * i + 1] << 8);
}

// The file's samples in the recording's width and channels (a mono file on both channels, a stereo one
// mixed for mono); the rate cannot change.
std::vector<uint8_t> convert(std::span<const uint8_t> in, const wav::Format& from, const wav::Format& to) {
    // Bytes at the end that do not fill a frame are dropped: 10 bytes of 16-bit stereo give 2
    // frames.
    size_t frames = in.size() / from.block_align();
    std::vector<uint8_t> v;
    v.reserve(frames * to.block_align());
    for (size_t fr = 0; fr < frames; ++fr) {
        int left = sample_at(in, fr * from.channels, from.bits);
        int right = from.channels == 2 ? sample_at(in, fr * 2 + 1, from.bits) : left;
        // The sum is made in int, so two full-scale samples cannot overflow. Left 1000 and right
        // -200 mix to 400; a mono source has both sides equal and comes through unchanged.
        int values[2] = {to.channels == 2 ? left : (left + right) / 2, right};
        for (unsigned ch = 0; ch < to.channels; ++ch) {
            int16_t s = int16_t(values[ch]);
            if (to.bits == 8) {
                // Keeps the high byte and moves it back around 128: 0x1234 becomes 0x12 + 128 =
                // 146. An 8-bit source survives the trip exactly, as 200 widens to 72 * 256 and
                // returns as 200.
                v.push_back(uint8_t((s >> 8) + 128));
            } else {
                v.push_back(uint8_t(s));
                v.push_back(uint8_t(uint16_t(s) >> 8));
            }
        }
    }
    return v;
}

// Returns 0 only when every byte fed came back the same. The caller makes sure that f has the
// file's own rate.
int record(wav::Reader& in, const wav::Format& f, bool enhanced, const std::string& out_path, std::ostream& out) {
    if (!in.warning().empty()) out << "warning: " << in.warning() << "; recording what it holds\n";
    SoundPc s(enhanced, false);
    if (!s.load(out)) return 1;
    w::MmSystem& mm = s.pc->mmsystem;
    x86::Memory& mem = s.pc->machine.memory();
    WaveClient app(s, [&](uint16_t msg, uint32_t user, uint32_t p1, uint32_t p2) {
        return s.driver->WIDMESSAGE(0, msg, user, p1, p2);
    });
    if (uint32_t r = app.open(w::WIDM_OPEN, f, 0x0200)) {
        out << "the driver refuses to record " << describe(f) << " (WIDM_OPEN answered " << r << ")\n";
        return 1;
    }
    std::optional<wav::Writer> writer;
    // The writer is made only once the driver has accepted the format.
    if (!out_path.empty()) writer.emplace(out_path, f);
    auto add = [&](unsigned i) { app.queue(w::WIDM_ADDBUFFER, i, WaveClient::BLOCK); };
    std::vector<uint32_t> returned;
    // The callback just notes the header's address. Copying and requeuing wait for the loop, so
    // the driver is not called again from inside its own callback.
    mm.on_callback = [&](const w::MmSystem::Callback& c) {
        if (c.msg == w::WIM_DATA) returned.push_back(c.param1);
    };

    // The card's input runs ahead of the recording by up to INPUT_AHEAD bytes; what was fed and not yet
    // recorded is kept to compare.
    std::deque<uint8_t> fed;
    std::vector<uint8_t> chunk(WaveClient::BLOCK);
    // All three count bytes in the recording's format, after conversion. Between passes fed holds
    // exactly total - recorded bytes.
    uint64_t total = 0, recorded = 0, differing = 0;
    bool input_done = false;
    auto feed_card = [&] {
        while (!input_done && s.card->input_waiting() < INPUT_AHEAD) {
            size_t n = in.read(chunk);
            if (n == 0) {
                input_done = true;
                break;
            }
            std::vector<uint8_t> samples = convert(std::span(chunk).first(n), in.format(), f);
            s.card->feed_input(samples);
            fed.insert(fed.end(), samples.begin(), samples.end());
            total += samples.size();
        }
    };

    // Buffers and input are both in place before the start, so recording has somewhere to put the
    // first samples and something to read.
    for (unsigned i = 0; i < WaveClient::BLOCKS; ++i) add(i);
    feed_card();
    app.send(w::WIDM_START);
    uint64_t now_ms = 0, last_progress = 0;
    // total grows while the file is being read, so reaching it means the end only once input_done
    // is set. An empty file skips the loop and counts as a match.
    while (!(input_done && recorded >= total)) {
        s.pc->machine.clock().advance_ms(STEP_MS);
        now_ms += STEP_MS;
        mm.clear_callbacks();
        // The list is emptied before the headers are handled, so one that returns meanwhile is
        // kept for the next pass.
        for (uint32_t h : std::exchange(returned, {})) {
            w::WaveHdr hdr = mem.read<w::WaveHdr>(x86::FarPtr::from_dword(h));
            // A block can hold more than is left of the input, as the card goes on recording after
            // the file ends. The demo feeds 11025 bytes, so of a full block of 32768 only the
            // first 11025 count. The limit also keeps the loop below from emptying fed too far.
            size_t n = size_t(std::min<uint64_t>(hdr.dwBytesRecorded, total - recorded));
            auto bytes = mem.read_bytes(x86::FarPtr::from_dword(hdr.lpData), uint32_t(n));
            if (writer) writer->write(bytes);
            for (uint8_t b : bytes) {
                differing += b != fed.front();
                fed.pop_front();
            }
            recorded += n;
            if (n) last_progress = now_ms;
            // Queuing writes a fresh header over the old one and gives the block back to the
            // driver, so it has to come after the bytes are read.
            if (auto i = app.block_of(h)) add(*i);
        }
        feed_card();
        if (now_ms - last_progress > STALL_MS) {
            out << "recording stalled after " << recorded << " bytes\n";
            break;
        }
    }
    // The reset makes the driver give back the blocks it still holds, which must happen before the
    // close. What returns now is not read.
    app.send(w::WIDM_RESET);
    app.send(w::WIDM_CLOSE);
    s.unload();
    if (writer) writer->close();

    out << "recorded " << recorded << " of " << total << " bytes of " << describe(f)
        << (enhanced ? " in enhanced mode" : "") << "\n";
    // A stalled run fails here, since it leaves recorded short of total.
    bool same = recorded == total && differing == 0;
    out << (same ? "the recording holds the samples fed to the card's input\n"
                 : "the recording differs from the samples fed to the card's input\n");
    if (writer) out << "wrote " << out_path << "\n";
    return same ? 0 : 1;
}

// The demo: the tone fed to the card's input and recorded, in standard and in enhanced mode, each to a file.
int demo(DemoFiles& files, std::ostream& out) {
    DemoTone tone;
    int rc = 0;
    // Both modes run even if the first fails, and the codes are or-ed together so that a failure
    // in either one shows.
    for (bool enhanced : {false, true}) {
        out << "the 440 Hz tone fed to the card's input and recorded as 22050 Hz 8-bit mono"
            << (enhanced ? " in enhanced mode" : "") << "\n";
        rc |= record(*wav::Reader::open(tone.path), {22050, 1, 8}, enhanced,
                     files.path(enhanced ? "recorded-enhanced.wav" : "recorded.wav").string(), out);
    }
    return rc;
}

// The zeros are never used as a format: each value is read only when its option was given.
struct RecordOptions {
    std::string file, out_path;
    uint32_t rate = 0;
    uint16_t bits = 0, channels = 0;
};

Run define(CLI::App& app) {
    auto o = std::make_shared<RecordOptions>();
    add_input(app, o->file, "IN.wav", "the WAV file fed to the card's input")->required();
    add_output(app, o->out_path, "the WAV file for the recording")->required();
    auto* rate = app.add_option("--rate", o->rate, "sample rate in Hz (default: the input's)")
                     ->check(CLI::Range(1u, 0xFFFFFFFFu));
    auto* bits = app.add_option("--bits", o->bits, "bits a sample (default: the input's)")->check(one_of({8, 16}));
    auto* channels =
        app.add_option("--channels", o->channels, "channels (default: the input's)")->check(one_of({1, 2}));
    return [o, rate, bits, channels](std::ostream& out) {
        try {
            auto in = wav::Reader::open(o->file);
            wav::Format f = in->format();
            // An option tests true when it was given on the command line; otherwise the file's own
            // value stays.
            if (*rate) f.rate = o->rate;
            if (*bits) f.bits = o->bits;
            if (*channels) f.channels = o->channels;
            if (f.rate != in->format().rate)
                throw wav::Error(o->file + " is " + std::to_string(in->format().rate) + " Hz; recording it at " +
                                 std::to_string(f.rate) + " Hz would need resampling, which is not done");
            // The option checks cover only typed values, so a width or channel count taken from
            // the file is tested here.
            if (f.bits != 8 && f.bits != 16) throw wav::Error("the card records 8-bit or 16-bit samples");
            if (f.channels != 1 && f.channels != 2) throw wav::Error("the card records 1 or 2 channels");
            // The command itself records in standard mode; enhanced mode is reached through the
            // demo.
            return record(*in, f, false, o->out_path, out);
        } catch (const wav::Error& e) {
            out << e.what() << "\n";
            return 1;
        }
    };
}

const Command record_command{"record", "a WAV file fed to the card's input and recorded through MIRFOSND", define, 31,
                             demo};

} // namespace
