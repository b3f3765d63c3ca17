#include "sound/wave/mirfosnd.h"

#include <algorithm>
#include <cstring>

namespace sound {

namespace {

constexpr uint16_t STRING_WAVE_OUT = 34;
constexpr uint32_t STOP_WAIT_MS = 2000;
// Passes over a loop that copy nothing (a loop of empty blocks) before the loop is ended as if broken.
constexpr unsigned EMPTY_LOOP_PASSES = 1024;

} // namespace

bool wave_format_ok(const win16::PcmWaveFormat& f) {
    return f.wFormatTag == win16::WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
           f.nSamplesPerSec >= 5000 && f.nSamplesPerSec <= 45000 && f.nBlockAlign >= 1 &&
           f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign &&
           (f.wBitsPerSample == 8 || f.wBitsPerSample == 16);
}

uint32_t Mirfosnd::WODMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2) {
    if (!enable_count_) {
        if (msg == win16::DRVM_INIT) {
            show_pending_error();
            return 0;
        }
        return msg == win16::WODM_GETNUMDEVS ? 0 : win16::MMSYSERR_NOTENABLED;
    }
    if (device != 0) return win16::MMSYSERR_BADDEVICEID;
    uint16_t inst = uint16_t(user);
    x86::FarPtr p1 = x86::FarPtr::from_dword(param1);
    // Messages that work on the open instance take it from dwUser: anything but the instance of the open
    // device would have the driver write into its own data segment at that offset.
    bool instance_ok = (wave_out_flags_ & STREAM_OPEN) && user == open_instance_;
    switch (msg) {
    case win16::WODM_CLOSE:
    case win16::WODM_WRITE:
    case win16::WODM_RESET:
    case win16::WODM_GETPOS:
        if (!instance_ok) return win16::MMSYSERR_INVALHANDLE;
        break;
    default:
        break;
    }
    switch (msg) {
    case win16::WODM_GETNUMDEVS:
        return 1;
    case win16::WODM_GETDEVCAPS:
        wave_out_get_caps(p1, param2);
        return 0;
    case win16::WODM_OPEN:
        return wave_out_open(user, p1, param2);
    case win16::WODM_CLOSE:
        return wave_out_close(inst);
    case win16::WODM_WRITE:
        return wave_out_write(inst, p1);
    case win16::WODM_PAUSE:
        wave_out_pause();
        return 0;
    case win16::WODM_RESTART:
        wave_out_restart();
        return 0;
    case win16::WODM_RESET: {
        hw_.dsp_pause_dma();
        wave_out_return_all();
        paused_ = break_loop_ = false;
        WaveInstance wi = instance(inst);
        wi.position = 0;
        mem().write<WaveInstance>({ds_, inst}, wi);
        return 0;
    }
    case win16::WODM_GETPOS:
        return wave_get_position(inst, p1, param2);
    case win16::WODM_GETVOLUME:
        mem().write32(p1, wave_out_get_volume());
        return 0;
    case win16::WODM_SETVOLUME:
        wave_out_set_volume(param1);
        return 0;
    case win16::WODM_BREAKLOOP:
        if (!current_.is_null()) break_loop_ = true;
        return 0;
    default:  // prepare and unprepare (MMSYSTEM does them), pitch, playback rate and the rest
        return win16::MMSYSERR_NOTSUPPORTED;
    }
}

// ---- open, close, capabilities ----

void Mirfosnd::wave_out_get_caps(x86::FarPtr dst, uint32_t size) {
    win16::WaveOutCaps caps{};
    caps.wMid = 2;
    caps.wPid = 104;
    caps.vDriverVersion = 0x0104;
    caps.dwFormats = 0x0FFF;
    caps.wChannels = 2;
    caps.dwSupport = 0x0C;  // volume, left and right
    x86::FarPtr scratch{ds_, 0x120};
    mem().write(scratch, caps);
    u_.LoadString(instance_, STRING_WAVE_OUT, scratch + offsetof(win16::WaveOutCaps, szPname), 32);
    uint32_t n = std::min<uint32_t>(size, sizeof caps);
    if (n) mem().write_bytes(dst, mem().read_bytes(scratch, n));
}

uint16_t Mirfosnd::wave_out_acquire() {
    if ((hw_.xfer.holders & WAVE_IN_HOLDS) || (wave_out_flags_ & STREAM_OPEN)) return win16::MMSYSERR_ALLOCATED;
    if (hw_.acquire_card()) return win16::MMSYSERR_ALLOCATED;
    wave_out_flags_ |= STREAM_OPEN;
    hw_.xfer.holders |= WAVE_OUT_HOLDS;
    return 0;
}

void Mirfosnd::wave_out_release() {
    if (!(wave_out_flags_ & STREAM_OPEN) || !(hw_.xfer.holders & WAVE_OUT_HOLDS)) return;
    hw_.xfer.holders &= uint8_t(~WAVE_OUT_HOLDS);
    hw_.release_card();
    wave_out_flags_ &= uint8_t(~STREAM_OPEN);
}

uint32_t Mirfosnd::wave_out_open(uint32_t user_ptr, x86::FarPtr desc_ptr, uint32_t flags) {
    win16::WaveOpenDesc desc = mem().read<win16::WaveOpenDesc>(desc_ptr);
    win16::PcmWaveFormat f = mem().read<win16::PcmWaveFormat>(x86::FarPtr::from_dword(desc.lpFormat));
    if (!wave_format_ok(f)) return win16::WAVERR_BADFORMAT;
    if (flags & win16::WAVE_FORMAT_QUERY) return 0;
    if (uint16_t e = wave_out_acquire()) return e;
    uint16_t inst = k_.LocalAlloc(ds_, win16::LMEM_ZEROINIT, sizeof(WaveInstance));
    if (!inst) {
        wave_out_release();
        return win16::MMSYSERR_NOMEM;
    }
    mem().write<WaveInstance>({ds_, inst}, WaveInstance{desc.dwCallback, desc.dwInstance, desc.hWave, flags, 0, f});
    mem().write32(x86::FarPtr::from_dword(user_ptr), inst);
    open_instance_ = inst;
    bool stereo = f.nChannels == 2;
    bool sixteen = stereo ? f.nBlockAlign == 4 : f.nBlockAlign == 2;
    hw_.dsp_set_rate(uint16_t(f.nSamplesPerSec), 1);
    hw_.set_transfer_format(false, stereo, sixteen);
    notify(inst, win16::WOM_OPEN, 0);
    return 0;
}

uint32_t Mirfosnd::wave_out_close(uint16_t inst) {
    if (!current_.is_null()) return win16::WAVERR_STILLPLAYING;
    wave_out_wait_stopped();
    // Blocks that finished playing but were not yet handed back (a stop that timed out) go back before the
    // instance they point to is freed.
    wave_out_return_done();
    notify(inst, win16::WOM_CLOSE, 0);
    k_.LocalFree(ds_, inst);
    open_instance_ = 0;
    paused_ = break_loop_ = false;  // they belong to this open, not to the next one
    wave_out_release();
    return 0;
}

void Mirfosnd::notify(uint16_t inst, uint16_t msg, uint32_t param1) {
    WaveInstance wi = instance(inst);
    mm_.DriverCallback(wi.dwCallback, uint16_t(uint16_t(wi.dwFlags >> 16) | win16::DCB_NOSWITCH), wi.hWave, msg,
                       wi.dwInstance, param1, 0);
}

// ---- queueing ----

void Mirfosnd::set_next(x86::FarPtr h, x86::FarPtr n) {
    win16::WaveHdr v = header(h);
    v.lpNext = n.to_dword();
    put_header(h, v);
}

uint32_t Mirfosnd::wave_out_write(uint16_t inst, x86::FarPtr hdr) {
    win16::WaveHdr h = header(hdr);
    h.dwFlags &= 0x1F;
    put_header(hdr, h);
    if (!(h.dwFlags & win16::WHDR_PREPARED)) return win16::WAVERR_UNPREPARED;
    if (h.dwFlags & win16::WHDR_INQUEUE) return win16::WAVERR_STILLPLAYING;
    h.reserved = uint32_t(ds_) << 16 | inst;
    h.dwFlags = (h.dwFlags | win16::WHDR_INQUEUE) & ~win16::WHDR_DONE;
    put_header(hdr, h);
    wave_out_queue_header(hdr);
    return 0;
}

void Mirfosnd::wave_out_queue_header(x86::FarPtr hdr) {
    bool was = hw_.interrupts_save_disable();
    set_next(hdr, {});
    if (current_.is_null()) {
        current_ = hdr;
    } else {
        x86::FarPtr last = current_;
        for (x86::FarPtr n = next_of(last); !n.is_null(); n = next_of(last)) last = n;
        set_next(last, hdr);
    }
    if (!hw_.xfer.running) {
        wave_out_start();
    } else if (deferred_length_) {
        uint16_t region = deferred_, length = deferred_length_;
        deferred_length_ = 0;
        // The transfer may already be playing the silence of the region: the refill then starts at the byte
        // the DMA controller moves next, so that no byte of the block goes where the transfer has passed.
        uint16_t next = hw_.dma_position();
        uint16_t from = next > region && uint32_t(next) < uint32_t(region) + length ? next : region;
        wave_out_copy(from, uint32_t(region) + length - from);
        if (hw_.xfer.half_toggle == 0) {
            // The transfer was to stop at the next interrupt. Which half that interrupt refills depends on
            // where the refilled region ends: when it reaches into the second half, the second half now
            // holds data that has not played, so the next refill must be the first half.
            uint32_t second_half = uint32_t(hw_.dma.start) + hw_.xfer.half_size;
            hw_.xfer.half_toggle = uint32_t(region) + length > second_half ? 2 : 1;
        }
    }
    hw_.interrupts_restore(was);
}

void Mirfosnd::wave_out_start() {
    hw_.xfer.half_toggle = 0;
    uint32_t copied = wave_out_fill(hw_.dma.start, uint32_t(hw_.xfer.half_size) * 2);
    if (copied > hw_.xfer.half_size) hw_.xfer.half_toggle = 2;
    if (copied) {
        hw_.xfer.running = 1;
        hw_.dma_start_transfer(false);
    }
}

// ---- the fill loop ----

bool Mirfosnd::start_block(x86::FarPtr block) {
    win16::WaveHdr h = header(block);
    data_ = x86::FarPtr::from_dword(h.lpData);
    bytes_left_ = h.dwBufferLength;
    return h.dwFlags & win16::WHDR_BEGINLOOP;
}

uint32_t Mirfosnd::wave_out_fill(uint16_t dest, uint32_t length) {
    if (!done_.is_null()) wave_out_return_played();
    return wave_out_copy(dest, length);
}

// The fill without the return of played blocks: what a block written into the silence of a running transfer
// uses. That refill is no half of its own, so it must not count as one of the two fills after which a
// finished block has been heard: a block finished by the start fill could otherwise come back while the
// second half, which still holds its last bytes, plays.
uint32_t Mirfosnd::wave_out_copy(uint16_t dest, uint32_t length) {
    uint32_t copied = 0;
    if (!current_.is_null() && !paused_) {
        copied = copy_queue(dest, length);
        if (copied == 0 && !hw_.xfer.running) wave_out_return_done();
    }
    if (copied < length) {
        hw_.fill_silence(uint16_t(dest + copied), length - copied);
        deferred_ = uint16_t(dest + copied);
        deferred_length_ = uint16_t(length - copied);
    } else {
        deferred_length_ = 0;
    }
    return copied;
}

// Copies from the queue until `length` bytes are in the buffer or the queue runs out, following loops.
uint32_t Mirfosnd::copy_queue(uint16_t dest, uint32_t length) {
    uint32_t copied = 0, copied_at_pass = 0;
    unsigned empty_passes = 0;
    while (copied < length) {
        if (data_.is_null() && start_block(current_)) {
            loop_start_ = current_;
            loop_count_ = header(current_).dwLoops;
        }
        if (break_loop_) {
            loop_count_ = 0;
            break_loop_ = false;
        }
        if (!loop_start_.is_null() && loop_count_ == 0) bytes_left_ = 0;
        if (bytes_left_) {
            uint32_t n = std::min(length - copied, bytes_left_);
            copy_bytes(uint16_t(dest + copied), n);
            copied += n;
        }
        if (bytes_left_) continue;

        win16::WaveHdr h = header(current_);
        bool end_of_loop = (h.dwFlags & win16::WHDR_ENDLOOP) && !loop_start_.is_null();
        if (end_of_loop && loop_count_ > 0) {
            --loop_count_;
            if (copied == copied_at_pass && ++empty_passes >= EMPTY_LOOP_PASSES) loop_count_ = 0;
            copied_at_pass = copied;
            current_ = loop_start_;
            start_block(current_);
            continue;
        }
        if (end_of_loop)
            retire_loop();
        else if (loop_start_.is_null())
            push_done(current_);  // inside a loop a finished block stays in the chain
        if (!continue_with(x86::FarPtr::from_dword(h.lpNext))) break;
    }
    // A loop whose end block has not come yet starts over.
    if (current_.is_null() && !loop_start_.is_null()) {
        current_ = loop_start_;
        loop_start_ = {};
        data_ = {};
    }
    return copied;
}

void Mirfosnd::copy_bytes(uint16_t dest, uint32_t n) {
    data_ = hw_.copy_to_dma(dest, data_, n);
    bytes_left_ -= n;
    WaveInstance wi = instance(open_instance_);
    wi.position += n;
    mem().write<WaveInstance>({ds_, open_instance_}, wi);
}

void Mirfosnd::push_done(x86::FarPtr block) {
    set_next(block, done_);
    done_ = block;
}

// The loop from its start to the current block goes onto the front of the done list, its last block first.
void Mirfosnd::retire_loop() {
    for (x86::FarPtr b = loop_start_;;) {
        x86::FarPtr after = next_of(b);
        push_done(b);
        if (b == current_) break;
        b = after;
    }
    loop_start_ = {};
}

// Makes `next` the current block; false when there is none.
bool Mirfosnd::continue_with(x86::FarPtr next) {
    current_ = next;
    if (next.is_null()) {
        data_ = {};
        bytes_left_ = 0;
        return false;
    }
    if (start_block(current_) && loop_start_.is_null()) {
        loop_start_ = current_;
        loop_count_ = header(current_).dwLoops;
    }
    return true;
}

// The interrupt at the end of a half.
void Mirfosnd::wave_out_half_done() {
    deferred_length_ = 0;
    TransferFormat& x = hw_.xfer;
    if (x.half_toggle == 0) {
        hw_.dsp_pause_dma();
        wave_out_return_done();
        return;
    }
    x.half_toggle ^= 3;
    uint16_t half = uint16_t(hw_.dma.start + (x.half_toggle == 2 ? x.half_size : 0));
    if (wave_out_fill(half, x.half_size) == 0) x.half_toggle = 0;
}

// ---- returning blocks ----

void Mirfosnd::wave_out_complete_header(x86::FarPtr hdr) {
    win16::WaveHdr h = header(hdr);
    h.dwFlags = (h.dwFlags | win16::WHDR_DONE) & ~(win16::WHDR_INQUEUE | WHDR_SEEN);
    h.lpNext = 0;
    put_header(hdr, h);
    notify(uint16_t(h.reserved), win16::WOM_DONE, hdr.to_dword());
}

void Mirfosnd::wave_out_return_played() {
    x86::FarPtr prev, b = done_;
    while (!b.is_null()) {
        win16::WaveHdr h = header(b);
        if (h.dwFlags & WHDR_SEEN) break;
        h.dwFlags |= WHDR_SEEN;
        put_header(b, h);
        prev = b;
        b = x86::FarPtr::from_dword(h.lpNext);
    }
    if (b.is_null()) return;
    if (prev.is_null())
        done_ = {};
    else
        set_next(prev, {});
    while (!b.is_null()) {
        x86::FarPtr after = next_of(b);
        wave_out_complete_header(b);
        b = after;
    }
}

void Mirfosnd::wave_out_return_done() {
    while (!done_.is_null()) {
        x86::FarPtr b = done_;
        done_ = next_of(b);
        wave_out_complete_header(b);
    }
}

void Mirfosnd::wave_out_return_all() {
    wave_out_return_done();
    x86::FarPtr b = loop_start_.is_null() ? current_ : loop_start_;
    current_ = loop_start_ = data_ = {};
    bytes_left_ = 0;
    loop_count_ = 0;
    hw_.xfer.running = 0;
    while (!b.is_null()) {
        x86::FarPtr after = next_of(b);
        wave_out_complete_header(b);
        b = after;
    }
}

// ---- pause, restart, stop ----

void Mirfosnd::wave_out_pause() {
    paused_ = true;
    wave_out_wait_stopped();
}

void Mirfosnd::wave_out_restart() {
    if (!paused_) return;
    hw_.dsp_set_rate(hw_.xfer.rate, hw_.xfer.direction);
    paused_ = false;
    wave_out_start();
}

uint16_t Mirfosnd::wave_out_wait_stopped() {
    // At least two halves at the open rate: the one playing and the one after it, which still holds data.
    const TransferFormat& x = hw_.xfer;
    uint32_t bytes_per_second = uint32_t(x.rate ? x.rate : 1) * ((x.mode & 0x20) ? 2 : 1) * (x.width ? 2 : 1);
    uint32_t half_ms = uint32_t(uint64_t(x.half_size) * 1000 / bytes_per_second);
    uint32_t limit = std::max(STOP_WAIT_MS, 2 * half_ms + 100);
    uint32_t start = mm_.timeGetTime();
    while (hw_.xfer.running) {
        if (mm_.timeGetTime() - start > limit) {
            hw_.dsp_reset();
            hw_.xfer.running = 0;
            not_enabled_after_timeout();
            return 0xFFFF;
        }
    }
    return 0;
}

// ---- position and volume ----

uint32_t Mirfosnd::wave_get_position(uint16_t inst, x86::FarPtr time, uint32_t size) {
    if (size < sizeof(win16::MmTime)) return win16::MMSYSERR_ERROR;
    WaveInstance wi = instance(inst);
    win16::MmTime t = mem().read<win16::MmTime>(time);
    if (t.wType == win16::TIME_BYTES) {
        t.value = wi.position;
    } else {
        t.wType = win16::TIME_SAMPLES;
        unsigned shift = wi.format.nBlockAlign == 4 ? 2 : wi.format.nBlockAlign == 2 ? 1 : 0;
        t.value = wi.position >> shift;
    }
    mem().write(time, t);
    return 0;
}

void Mirfosnd::wave_out_set_volume(uint32_t volume) {
    volume_left_ = uint16_t(volume);
    volume_right_ = uint16_t(volume >> 16);
    hw_.holding_card([&] {
        hw_.mixer_write(0x32, uint8_t(volume_left_ >> 8) & 0xF8);
        hw_.mixer_write(0x33, uint8_t(volume_right_ >> 8) & 0xF8);
    });
}

uint32_t Mirfosnd::wave_out_get_volume() {
    uint8_t left = 0, right = 0;
    hw_.holding_card([&] {
        left = hw_.mixer_read(0x32) & 0xF8;
        right = hw_.mixer_read(0x33) & 0xF8;
    });
    if (left != (uint8_t(volume_left_ >> 8) & 0xF8) || right != (uint8_t(volume_right_ >> 8) & 0xF8)) {
        auto rebuild = [](uint8_t reg) {
            uint16_t v = reg >> 3;
            return uint16_t(v << 11 | v << 6 | v << 1 | v >> 4);
        };
        volume_left_ = rebuild(left);
        volume_right_ = rebuild(right);
    }
    return uint32_t(volume_right_) << 16 | volume_left_;
}

} // namespace sound
