#include "platform/win16/wave_in_messages.h"
#include "sound/wave/mirfosnd.h"

#include <algorithm>

namespace sound {

namespace {

constexpr uint16_t STRING_WAVE_IN = 33;
constexpr uint16_t CAPS_SCRATCH = 0x120;  // where the capability record is built in the data segment
// Blocks without room that one half may finish: a callback that queues such a block again each time it
// comes back would otherwise keep the interrupt handler going for ever.
constexpr unsigned EMPTY_BLOCKS_PER_HALF = 1024;
constexpr uint32_t KEPT_FLAGS = win16::WHDR_DONE | win16::WHDR_PREPARED | win16::WHDR_INQUEUE;

} // namespace

uint32_t Mirfosnd::WIDMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2) {
    if (!enable_count_) {
        if (msg == win16::DRVM_INIT) {
            show_pending_error();
            return 0;
        }
        return msg == win16::WIDM_GETNUMDEVS ? 0 : win16::MMSYSERR_NOTENABLED;
    }
    if (device != 0) return win16::MMSYSERR_BADDEVICEID;
    uint16_t inst = uint16_t(user);
    x86::FarPtr p1 = x86::FarPtr::from_dword(param1);
    // Messages for the open device take its instance from dwUser; anything else would have the driver write
    // into its own data segment at that offset, or start a transfer on a card that wave output holds.
    bool instance_ok = (wave_in_flags_ & STREAM_OPEN) && user == wave_in_instance_;
    switch (msg) {
    case win16::WIDM_CLOSE:
    case win16::WIDM_ADDBUFFER:
    case win16::WIDM_START:
    case win16::WIDM_STOP:
    case win16::WIDM_RESET:
    case win16::WIDM_GETPOS:
        if (!instance_ok) return win16::MMSYSERR_INVALHANDLE;
        break;
    default:
        break;
    }
    switch (msg) {
    case win16::WIDM_GETNUMDEVS:
        return 1;
    case win16::WIDM_GETDEVCAPS:
        wave_in_get_caps(p1, param2);
        return 0;
    case win16::WIDM_OPEN:
        return wave_in_open(user, p1, param2);
    case win16::WIDM_CLOSE:
        return wave_in_close(inst);
    case win16::WIDM_ADDBUFFER:
        return wave_in_add_buffer(inst, p1);
    case win16::WIDM_START:
        wave_in_start();
        return 0;
    case win16::WIDM_STOP:
        wave_in_stop();
        return 0;
    case win16::WIDM_RESET: {
        wave_in_stop();
        wave_in_return_all();
        WaveInstance wi = instance(inst);
        wi.position = 0;
        mem().write<WaveInstance>({ds_, inst}, wi);
        return 0;
    }
    case win16::WIDM_GETPOS:
        return wave_get_position(inst, p1, param2);
    default:  // prepare and unprepare (MMSYSTEM does them) and the rest
        return win16::MMSYSERR_NOTSUPPORTED;
    }
}

// ---- open, close, capabilities ----

void Mirfosnd::wave_in_get_caps(x86::FarPtr dst, uint32_t size) {
    win16::WaveInCaps caps{};
    caps.wMid = 2;
    caps.wPid = 7;
    caps.vDriverVersion = 0x0104;
    caps.dwFormats = 0x0FFF;
    caps.wChannels = 2;
    x86::FarPtr scratch{ds_, CAPS_SCRATCH};
    mem().write(scratch, caps);
    u_.LoadString(instance_, STRING_WAVE_IN, scratch + offsetof(win16::WaveInCaps, szPname), 32);
    uint32_t n = std::min<uint32_t>(size, sizeof caps);
    if (n) mem().write_bytes(dst, mem().read_bytes(scratch, n));
}

uint16_t Mirfosnd::wave_in_acquire() {
    if ((hw_.xfer.holders & WAVE_OUT_HOLDS) || (wave_in_flags_ & STREAM_OPEN)) return win16::MMSYSERR_ALLOCATED;
    if (hw_.acquire_card()) return win16::MMSYSERR_ALLOCATED;
    wave_in_flags_ |= STREAM_OPEN;
    hw_.xfer.holders |= WAVE_IN_HOLDS;
    return 0;
}

void Mirfosnd::wave_in_release() {
    if (!(wave_in_flags_ & STREAM_OPEN) || !(hw_.xfer.holders & WAVE_IN_HOLDS)) return;
    hw_.xfer.holders &= uint8_t(~WAVE_IN_HOLDS);
    hw_.release_card();
    wave_in_flags_ &= uint8_t(~STREAM_OPEN);
}

uint32_t Mirfosnd::wave_in_open(uint32_t user_ptr, x86::FarPtr desc_ptr, uint32_t flags) {
    win16::WaveOpenDesc desc = mem().read<win16::WaveOpenDesc>(desc_ptr);
    win16::PcmWaveFormat f = mem().read<win16::PcmWaveFormat>(x86::FarPtr::from_dword(desc.lpFormat));
    if (!wave_format_ok(f)) return win16::WAVERR_BADFORMAT;
    if (flags & win16::WAVE_FORMAT_QUERY) return 0;
    if (uint16_t e = wave_in_acquire()) return e;
    uint16_t inst = k_.LocalAlloc(ds_, win16::LMEM_ZEROINIT, sizeof(WaveInstance));
    if (!inst) {
        wave_in_release();
        return win16::MMSYSERR_NOMEM;
    }
    mem().write<WaveInstance>({ds_, inst}, WaveInstance{desc.dwCallback, desc.dwInstance, desc.hWave, flags, 0, f});
    bool stereo = f.nChannels == 2;
    bool sixteen = stereo ? f.nBlockAlign == 4 : f.nBlockAlign == 2;
    hw_.dsp_set_rate(uint16_t(f.nSamplesPerSec), 0);
    hw_.set_transfer_format(true, stereo, sixteen);
    mem().write32(x86::FarPtr::from_dword(user_ptr), inst);
    wave_in_instance_ = inst;
    notify(inst, win16::WIM_OPEN, 0);
    return 0;
}

uint32_t Mirfosnd::wave_in_close(uint16_t inst) {
    if (!in_head_.is_null()) return win16::WAVERR_STILLPLAYING;
    wave_in_stop();
    notify(inst, win16::WIM_CLOSE, 0);
    k_.LocalFree(ds_, inst);
    wave_in_instance_ = 0;
    wave_in_release();
    return 0;
}

// ---- the queue ----

uint32_t Mirfosnd::wave_in_add_buffer(uint16_t inst, x86::FarPtr hdr) {
    win16::WaveHdr h = header(hdr);
    h.dwFlags &= KEPT_FLAGS;
    h.reserved = uint32_t(ds_) << 16 | inst;
    put_header(hdr, h);
    if (!(h.dwFlags & win16::WHDR_PREPARED)) return win16::WAVERR_UNPREPARED;
    if (h.dwFlags & win16::WHDR_INQUEUE) return win16::WAVERR_STILLPLAYING;
    h.dwFlags = (h.dwFlags | win16::WHDR_INQUEUE) & ~win16::WHDR_DONE;
    h.dwBytesRecorded = 0;
    h.lpNext = 0;
    put_header(hdr, h);
    bool was = hw_.interrupts_save_disable();
    if (in_head_.is_null()) {
        in_head_ = hdr;
    } else {
        x86::FarPtr last = in_head_;
        for (x86::FarPtr n = next_of(last); !n.is_null(); n = next_of(last)) last = n;
        set_next(last, hdr);
    }
    hw_.interrupts_restore(was);
    return 0;
}

// ---- start, stop and the recorded halves ----

void Mirfosnd::wave_in_start() {
    if (wave_in_flags_ & STREAM_STARTED) return;
    wave_in_flags_ |= STREAM_STARTED;
    hw_.dsp_speaker_off();
    hw_.dsp_set_rate(hw_.xfer.rate, 0);
    hw_.xfer.half_toggle = 2;
    hw_.dma_start_transfer(true);
}

void Mirfosnd::wave_in_stop() {
    if (!(wave_in_flags_ & STREAM_STARTED)) return;
    hw_.dsp_pause_dma();
    hw_.dsp_speaker_on();
    wave_in_return_current();
    wave_in_flags_ &= uint8_t(~STREAM_STARTED);
}

void Mirfosnd::wave_in_begin_block() {
    win16::WaveHdr h = header(in_head_);
    in_fill_ = x86::FarPtr::from_dword(h.lpData);
    in_room_ = h.dwBufferLength;
    h.dwBytesRecorded = 0;
    put_header(in_head_, h);
}

// Copies the recorded half at `src` in the DMA buffer into the queued blocks; returns the bytes stored.
uint32_t Mirfosnd::wave_in_deliver(uint16_t src, uint32_t size) {
    uint32_t stored = 0;
    unsigned empty_blocks = 0;
    while (size > 0 && !in_head_.is_null()) {
        if (in_fill_.is_null()) wave_in_begin_block();
        uint32_t n = std::min(size, in_room_);
        if (n) {
            in_fill_ = hw_.copy_from_dma(in_fill_, src, n);
            src = uint16_t(src + n);
            size -= n;
            in_room_ -= n;
            stored += n;
            win16::WaveHdr h = header(in_head_);
            h.dwBytesRecorded += n;
            put_header(in_head_, h);
            WaveInstance wi = instance(wave_in_instance_);
            wi.position += n;
            mem().write<WaveInstance>({ds_, wave_in_instance_}, wi);
        }
        if (in_room_ != 0) continue;
        if (n == 0 && ++empty_blocks > EMPTY_BLOCKS_PER_HALF) break;
        wave_in_finish_head();
    }
    return stored;
}

// The head block is full: it leaves the queue before its WIM_DATA goes out, so that a callback that adds it
// (or another block) again finds a queue without it. A block added during the callback takes the rest of
// the half.
void Mirfosnd::wave_in_finish_head() {
    x86::FarPtr done = in_head_;
    in_head_ = next_of(done);
    in_fill_ = {};
    in_room_ = 0;
    win16::WaveHdr h = header(done);
    h.dwFlags = (h.dwFlags | win16::WHDR_DONE) & ~win16::WHDR_INQUEUE;
    put_header(done, h);
    notify(uint16_t(h.reserved), win16::WIM_DATA, done.to_dword());
}

// The head block goes back as it stands, with the bytes recorded so far; with no block queued nothing does.
void Mirfosnd::wave_in_return_current() {
    if (in_head_.is_null()) return;
    wave_in_finish_head();
}

void Mirfosnd::wave_in_return_all() {
    x86::FarPtr b = in_head_;
    in_head_ = in_fill_ = {};
    in_room_ = 0;
    while (!b.is_null()) {
        x86::FarPtr after = next_of(b);
        wave_in_complete_header(b);
        b = after;
    }
}

void Mirfosnd::wave_in_complete_header(x86::FarPtr hdr) {
    win16::WaveHdr h = header(hdr);
    if (!(h.dwFlags & win16::WHDR_DONE)) {
        h.dwFlags = (h.dwFlags | win16::WHDR_DONE) & ~win16::WHDR_INQUEUE;
        h.dwBytesRecorded = 0;
        put_header(hdr, h);
    }
    notify(uint16_t(h.reserved), win16::WIM_DATA, hdr.to_dword());
}

// ---- disable and enable ----

void Mirfosnd::wave_in_suspend() {
    if (!(wave_in_flags_ & STREAM_OPEN)) return;
    if (wave_in_flags_ & STREAM_STARTED) {
        wave_in_stop();
        wave_in_flags_ |= STREAM_WAS_RUNNING;
    }
    hw_.release_card();
    wave_in_flags_ |= STREAM_SUSPENDED;
}

void Mirfosnd::wave_in_resume() {
    if (!(wave_in_flags_ & STREAM_SUSPENDED)) return;
    if (hw_.acquire_card()) return;
    if (wave_in_flags_ & STREAM_WAS_RUNNING) wave_in_start();
    wave_in_flags_ &= uint8_t(~(STREAM_SUSPENDED | STREAM_WAS_RUNNING));
}

} // namespace sound
