#include "platform/win16/mmsystem_devices.h"
#include "sound/wave/mirfosnd.h"

#include <algorithm>

namespace sound {

namespace {

constexpr uint16_t STRING_MIDI_OUT = 36;
constexpr uint16_t CAPS_SCRATCH = 0x120;

// Bytes of a message, status included, by its status byte.
unsigned message_length(uint8_t status) {
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // Cxh and Dxh carry one data byte
    switch (status) {
    case 0xF1:
    case 0xF3: return 2;
    case 0xF2: return 3;
    default: return 1;
    }
}

} // namespace

uint32_t Mirfosnd::MODMESSAGE(uint16_t device, uint16_t msg, uint32_t, uint32_t param1, uint32_t param2) {
    if (!enable_count_) {
        if (msg == win16::DRVM_INIT) {
            show_pending_error();
            return 0;
        }
        return msg == win16::MODM_GETNUMDEVS ? 0 : win16::MMSYSERR_NOTENABLED;
    }
    if (device != 0) return win16::MMSYSERR_BADDEVICEID;
    x86::FarPtr p1 = x86::FarPtr::from_dword(param1);
    switch (msg) {
    case win16::MODM_GETNUMDEVS:
        return 1;
    case win16::MODM_GETDEVCAPS:
        midi_out_get_caps(p1, param2);
        return 0;
    case win16::MODM_OPEN:
        return midi_out_open(p1, param2);
    case win16::MODM_CLOSE:
        midi_out_notify(win16::MOM_CLOSE, 0);
        midi_out_close_hw();
        return 0;
    case win16::MODM_DATA:
    case win16::MODM_LONGDATA:
    case win16::MODM_RESET: {
        // A sender that runs while another is sending (a callback at interrupt time) would interleave its
        // bytes with the first one's; it is turned away, and the count goes back either way.
        bool busy = midi_out_busy_++ != 0;
        uint32_t result = win16::MIDIERR_NOTREADY;
        if (!busy) {
            result = 0;
            if (msg == win16::MODM_DATA)
                midi_out_short_message(param1);
            else if (msg == win16::MODM_LONGDATA)
                result = midi_out_long_data(p1);
            else
                midi_out_reset();
        }
        --midi_out_busy_;
        return result;
    }
    default:  // prepare and unprepare (MMSYSTEM does them) and the rest
        return win16::MMSYSERR_NOTSUPPORTED;
    }
}

void Mirfosnd::midi_out_get_caps(x86::FarPtr dst, uint32_t size) {
    win16::MidiOutCaps caps{};
    caps.wMid = 2;
    caps.wPid = 201;
    caps.vDriverVersion = 0x0104;
    caps.wTechnology = win16::MOD_MIDIPORT;
    caps.wChannelMask = 0xFFFF;
    x86::FarPtr scratch{ds_, CAPS_SCRATCH};
    mem().write(scratch, caps);
    u_.LoadString(instance_, STRING_MIDI_OUT, scratch + offsetof(win16::MidiOutCaps, szPname), 32);
    uint32_t n = std::min<uint32_t>(size, sizeof caps);
    if (n) mem().write_bytes(dst, mem().read_bytes(scratch, n));
}

uint32_t Mirfosnd::midi_out_open(x86::FarPtr desc_ptr, uint32_t flags) {
    if (midi_out_open_hw()) return win16::MMSYSERR_ALLOCATED;
    win16::MidiOpenDesc desc = mem().read<win16::MidiOpenDesc>(desc_ptr);
    midi_out_client_ = {desc.dwCallback, desc.dwInstance, desc.hMidi, flags};
    running_status_ = 0;
    midi_out_notify(win16::MOM_OPEN, 0);
    return 0;
}

void Mirfosnd::midi_out_notify(uint16_t msg, uint32_t param1) {
    const CallbackRecord& c = midi_out_client_;
    mm_.DriverCallback(c.dwCallback, uint16_t(uint16_t(c.dwFlags >> 16) | win16::DCB_NOSWITCH), c.device, msg,
                       c.dwInstance, param1, 0);
}

// The card is held while the device is open. An open MIDI input has the MPU-401 in UART mode already and
// resets it itself when it closes.
uint16_t Mirfosnd::midi_out_open_hw() {
    if (midi_out_flags_ & STREAM_OPEN) return 0xFFFF;
    if (uint16_t e = hw_.acquire_card()) return e;
    if (!(midi_in_flags_ & STREAM_OPEN)) {
        hw_.mpu_write_command(0xFF);
        hw_.mpu_write_command(0x3F);
    }
    midi_out_flags_ |= STREAM_OPEN;
    return 0;
}

uint16_t Mirfosnd::midi_out_close_hw() {
    if (!(midi_out_flags_ & STREAM_OPEN)) return 0xFFFF;
    hw_.release_card();
    if (!(midi_in_flags_ & STREAM_OPEN)) hw_.mpu_write_command(0xFF);
    midi_out_flags_ &= uint8_t(~STREAM_OPEN);
    return 0;
}

// A channel status byte becomes the running status, a system common or exclusive one clears it, real-time
// and data bytes leave it. False when the MPU-401 never became ready for the byte.
bool Mirfosnd::midi_out_send_byte(uint8_t b) {
    if (b >= 0x80 && b < 0xF0)
        running_status_ = b;
    else if (b >= 0xF0 && b < 0xF8)
        running_status_ = 0;
    return hw_.mpu_write_data(b);
}

// Sends `count` bytes from a huge pointer. An MPU-401 that stops taking bytes ends the send rather than
// have every remaining byte wait out its own time-out.
void Mirfosnd::midi_out_send_bytes(x86::FarPtr data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!midi_out_send_byte(mem().read8(data))) return;
        data = data.off == 0xFFFF ? x86::FarPtr{uint16_t(data.seg + win16::Kernel::AHINCR), 0}
                                  : x86::FarPtr{data.seg, uint16_t(data.off + 1)};
    }
}

void Mirfosnd::midi_out_short_message(uint32_t packed) {
    uint8_t bytes[3] = {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16)};
    unsigned n;
    if (bytes[0] >= 0x80) {
        n = message_length(bytes[0]);
    } else {
        if (!running_status_) return;  // a data byte with no status to run on is dropped
        n = message_length(running_status_) - 1;
    }
    for (unsigned i = 0; i < n; ++i)
        if (!midi_out_send_byte(bytes[i])) return;
}

uint32_t Mirfosnd::midi_out_long_data(x86::FarPtr hdr) {
    win16::MidiHdr h = mem().read<win16::MidiHdr>(hdr);
    if (!(h.dwFlags & win16::MHDR_PREPARED)) return win16::MIDIERR_UNPREPARED;
    midi_out_send_bytes(x86::FarPtr::from_dword(h.lpData), h.dwBufferLength);
    h.dwFlags |= win16::MHDR_DONE;
    mem().write(hdr, h);
    midi_out_notify(win16::MOM_DONE, hdr.to_dword());
    return 0;
}

// Sustain off and a note-off for every key of every channel; no All-Notes-Off controller.
void Mirfosnd::midi_out_reset() {
    for (uint8_t n = 0; n < 16; ++n) {
        midi_out_short_message(uint32_t(0x00 << 16 | 0x40 << 8 | (0xB0 | n)));
        midi_out_short_message(uint32_t(0x40 << 16 | 0x00 << 8 | (0x80 | n)));
        for (uint8_t key = 1; key < 128; ++key) midi_out_short_message(uint32_t(0x40 << 8 | key));
    }
    running_status_ = 0;
}

void Mirfosnd::midi_out_suspend() {
    if (!(midi_out_flags_ & STREAM_OPEN)) return;
    midi_out_close_hw();
    midi_out_flags_ |= STREAM_SUSPENDED;
}

void Mirfosnd::midi_out_resume() {
    if (!(midi_out_flags_ & STREAM_SUSPENDED)) return;
    if (midi_out_open_hw() == 0) midi_out_flags_ &= uint8_t(~STREAM_SUSPENDED);
}

} // namespace sound
