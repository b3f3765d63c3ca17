/*
 * Implements the MIDI input device: it answers the device messages, parses incoming bytes into
 * messages, and fills the client's long buffers with system-exclusive data. Each byte enters at
 * midi_in_parse_byte, which passes real-time bytes straight on and sends the others to the status
 * or data parser. Finished short messages go out through midi_in_notify, while system-exclusive
 * bytes go into the first header of a linked queue, which is handed back when full or ended. The
 * parser state in midi_in_ is shared with the message side, which changes the queue or restarts
 * the parser with interrupts off. Open must come first, and close needs an empty queue.
 */
#include "platform/win16/mmsystem_devices.h"
#include "sound/wave/mirfosnd.h"

#include <algorithm>

namespace sound {

namespace {

constexpr uint16_t STRING_MIDI_IN = 35;
// Lies in the fixed part of the data segment, above MIDI output's scratch area at 0x120. The
// 38-byte record ends at 0x186, below the heap at 0x200.
constexpr uint16_t CAPS_SCRATCH = 0x160;

// Data bytes of a channel message (80h-EFh): Cxh and Dxh carry one, the others two.
uint8_t channel_data_bytes(uint8_t status) {
    // The mask drops the channel and the lowest bit of the message type: C5h and D3h both give
    // C0h, while 93h gives 80h and E0h stays E0h.
    return (status & 0xE0) == 0xC0 ? 1 : 2;
}

// A huge pointer `n` bytes further on.
x86::FarPtr huge_add(x86::FarPtr p, uint32_t n) {
    // Offset FFF0h plus 20h is 10010h: the carry of 1 moves the selector on by one AHINCR and the
    // offset becomes 0010h.
    uint32_t linear = uint32_t(p.off) + n;
    return {uint16_t(p.seg + (linear >> 16) * win16::Kernel::AHINCR), uint16_t(linear)};
}

} // namespace

uint32_t Mirfosnd::MIDMESSAGE(uint16_t device, uint16_t msg, uint32_t, uint32_t param1, uint32_t param2) {
    // A disabled driver reports no devices and refuses other messages, except that DRVM_INIT is
    // the moment to show an error kept from load.
    if (!enable_count_) {
        if (msg == win16::DRVM_INIT) {
            show_pending_error();
            return 0;
        }
        return msg == win16::MIDM_GETNUMDEVS ? 0 : win16::MMSYSERR_NOTENABLED;
    }
    if (device != 0) return win16::MMSYSERR_BADDEVICEID;
    x86::FarPtr p1 = x86::FarPtr::from_dword(param1);
    switch (msg) {
    case win16::MIDM_GETNUMDEVS:
        return 1;
    case MIDM_GETDEVCAPS:
        midi_in_get_caps(p1, param2);
        return 0;
    case MIDM_OPEN:
        return midi_in_open(p1, param2);
    case MIDM_CLOSE:
        // The client has to get its buffers back with MIDM_RESET first; closing now would strand
        // the headers still queued.
        if (midi_in_.queue) return win16::MIDIERR_STILLPLAYING;
        midi_in_stop();
        midi_in_close_hw();
        midi_in_notify(MIM_CLOSE, 0, 0);
        return 0;
    case MIDM_ADDBUFFER:
        return midi_in_add_buffer(p1);
    case MIDM_START:
        midi_in_start();
        return 0;
    case MIDM_STOP:
        midi_in_stop();
        return 0;
    case MIDM_RESET:
        // Stopping first returns a partly filled buffer as MIM_LONGERROR with its byte count. The
        // buffers left after that come back empty as MIM_LONGDATA.
        midi_in_stop();
        midi_in_return_all();
        return 0;
    default:  // prepare and unprepare (MMSYSTEM does them) and the rest
        return win16::MMSYSERR_NOTSUPPORTED;
    }
}

// ---- open, close, capabilities ----

void Mirfosnd::midi_in_get_caps(x86::FarPtr dst, uint32_t size) {
    MidiInCaps caps{};
    caps.wMid = 2;
    caps.wPid = 202;
    caps.vDriverVersion = 0x0104;
    x86::FarPtr scratch{ds_, CAPS_SCRATCH};
    // The record is built in the data segment because LoadString writes the name through a far
    // pointer. The name goes in after the record, which would otherwise overwrite it with zeros.
    mem().write(scratch, caps);
    u_.LoadString(instance_, STRING_MIDI_IN, scratch + offsetof(MidiInCaps, szPname), 32);
    // A caller with a shorter structure gets only its front: a size of 6 yields the two ids and
    // the version without the name.
    uint32_t n = std::min<uint32_t>(size, sizeof caps);
    if (n) mem().write_bytes(dst, mem().read_bytes(scratch, n));
}

uint32_t Mirfosnd::midi_in_open(x86::FarPtr desc_ptr, uint32_t flags) {
    // The hardware is opened before the client record is touched, so a refused second open leaves
    // the first client's callback intact.
    if (midi_in_open_hw()) return win16::MMSYSERR_ALLOCATED;
    win16::MidiOpenDesc desc = mem().read<win16::MidiOpenDesc>(desc_ptr);
    midi_in_client_ = {desc.dwCallback, desc.dwInstance, desc.hMidi, flags};
    midi_in_.sysex_count = 0;
    midi_in_.queue = 0;
    midi_in_.time_base = mm_.timeGetTime();
    midi_in_notify(MIM_OPEN, 0, 0);
    return 0;
}

// The card is held while the device is open, and its bytes are parsed from here on. An open MIDI output has
// the MPU-401 in UART mode already and resets it itself when it closes.
uint16_t Mirfosnd::midi_in_open_hw() {
    if (midi_in_flags_ & STREAM_OPEN) return 0xFFFF;
    if (uint16_t e = hw_.acquire_card()) return e;
    if (!(midi_out_flags_ & STREAM_OPEN)) {
        hw_.mpu_write_command(0xFF);
        hw_.mpu_write_command(0x3F);
    }
    midi_in_flags_ |= STREAM_OPEN;
    hw_.xfer.holders |= MIDI_IN_PARSED;
    return 0;
}

uint16_t Mirfosnd::midi_in_close_hw() {
    // The flag and the holder bit must both be set, so a second close cannot release the card
    // twice.
    if (!(midi_in_flags_ & STREAM_OPEN) || !(hw_.xfer.holders & MIDI_IN_PARSED)) return 0xFFFF;
    hw_.xfer.holders &= uint8_t(~MIDI_IN_PARSED);
    hw_.release_card();
    if (!(midi_out_flags_ & STREAM_OPEN)) hw_.mpu_write_command(0xFF);
    midi_in_flags_ &= uint8_t(~STREAM_OPEN);
    return 0;
}

void Mirfosnd::midi_in_notify(uint16_t msg, uint32_t param1, uint32_t param2) {
    const CallbackRecord& c = midi_in_client_;
    // The high word of the open flags is the callback type: 00030000h, a function, becomes 3.
    // DCB_NOSWITCH asks for the call without a stack switch.
    mm_.DriverCallback(c.dwCallback, uint16_t(uint16_t(c.dwFlags >> 16) | win16::DCB_NOSWITCH), c.device, msg,
                       c.dwInstance, param1, param2);
}

uint32_t Mirfosnd::midi_in_time() {
    // Unsigned subtraction stays right when the timer wraps: 00000005h minus FFFFFFFBh is 10 ms.
    return mm_.timeGetTime() - midi_in_.time_base;
}

// ---- start and stop ----

// The queue stays; everything else of the parser starts over, and time stamps count from now. The parser
// changes with interrupts off, so that no byte is parsed against a half-cleared state.
void Mirfosnd::midi_in_start() {
    bool was = hw_.interrupts_save_disable();
    uint32_t queue = midi_in_.queue;
    midi_in_ = MidiInParser{};
    midi_in_.queue = queue;
    midi_in_.time_base = mm_.timeGetTime();
    midi_in_flags_ |= STREAM_STARTED;
    hw_.interrupts_restore(was);
}

void Mirfosnd::midi_in_stop() {
    if (!(midi_in_flags_ & STREAM_STARTED)) return;
    bool was = hw_.interrupts_save_disable();
    // Flushing and clearing the flag happen in one stretch with interrupts off, so no byte can
    // start filling the next buffer in between.
    midi_in_flush_partial();
    midi_in_flags_ &= uint8_t(~STREAM_STARTED);
    hw_.interrupts_restore(was);
}

void Mirfosnd::midi_in_flush_partial() {
    // A buffer with nothing stored in it stays queued for the next start.
    if (midi_in_.queue && midi_in_.sysex_count) midi_in_return_current(MIM_LONGERROR);
}

// ---- the parser ----

void Mirfosnd::midi_in_parse_byte(uint8_t b) {
    uint32_t t = midi_in_time();
    // Real-time bytes may fall inside another message, so they leave the parser untouched: 90h F8h
    // 3Ch 40h reports F8h first and then the whole note.
    if (b >= 0xF8) {
        midi_in_notify(MIM_DATA, b, t);
        return;
    }
    if (b >= 0x80)
        midi_in_parse_status(b, t);
    else
        midi_in_parse_data(b, t);
}

void Mirfosnd::midi_in_parse_status(uint8_t b, uint32_t t) {
    MidiInParser& p = midi_in_;
    if (p.sysex) {
        p.sysex = 0;
        // F0h ends the message like any other status and starts the next one, which stores it once.
        if (b == 0xF0) {
            // midi_in_return_current reads the header at the head of the queue, so it must not be
            // called with an empty one.
            if (p.queue) midi_in_return_current(MIM_LONGDATA);
        } else {
            // F7h is stored and completes the buffer. Another status only hands the buffer back,
            // then goes on below as the start of its own message.
            midi_in_store_sysex_byte(b);
        }
        if (b == 0xF7) return;
    }
    // A status held with data still missing is a broken message; the status slot alone after a complete
    // message (running status) is not.
    if (p.collected && (p.message & 0xFF)) midi_in_notify(MIM_ERROR, p.message, p.message_time);
    p.message = 0;
    p.collected = 0;
    p.needed = 0;
    // A system-exclusive message keeps this time throughout, so each buffer it fills is reported
    // with the time of its F0h.
    p.message_time = t;
    if (b == 0xF0) {
        p.running_status = 0;
        p.sysex = 1;
        midi_in_store_sysex_byte(b);
    } else if (b == 0xF1 || b == 0xF2 || b == 0xF3) {
        p.running_status = 0;
        p.message = b;
        p.collected = 1;
        p.needed = b == 0xF2 ? 2 : 1;
    } else if (b >= 0xF4 && b <= 0xF6) {
        p.running_status = 0;
        midi_in_notify(MIM_DATA, b, t);
    } else if (b == 0xF7) {
        p.running_status = 0;
        // An F7h that ends a message has already returned above, so this one had no F0h before it.
        midi_in_notify(MIM_ERROR, b, t);
    } else {
        p.running_status = b;
        p.message = b;
        p.collected = 1;
        p.needed = channel_data_bytes(b);
    }
}

void Mirfosnd::midi_in_parse_data(uint8_t b, uint32_t t) {
    MidiInParser& p = midi_in_;
    if (p.sysex) {
        midi_in_store_sysex_byte(b);
        return;
    }
    if (!p.collected) {
        midi_in_notify(MIM_ERROR, b, p.message_time);
        return;
    }
    // Just the status slot is filled, so this is the first data byte. The status is put back
    // because it was cleared after the last message, and the time becomes that of this byte.
    if (p.running_status && p.collected == 1) {
        p.message = p.running_status;
        p.message_time = t;
    }
    // The count held gives the position: for 90h 3Ch 40h the data bytes shift by 8 and 16 bits and
    // make 00403C90h.
    p.message |= uint32_t(b) << (8 * p.collected);
    ++p.collected;
    if (--p.needed) return;
    midi_in_notify(MIM_DATA, p.message, p.message_time);
    // Zero tells midi_in_parse_status that nothing is half received, although collected goes back
    // to 1 under running status.
    p.message = 0;
    if (!p.running_status) {
        p.collected = 0;
    } else {
        // The next message needs as many data bytes as this one had: 3 bytes held after a note-on
        // give 2.
        p.needed = uint8_t(p.collected - 1);
        p.collected = 1;
    }
}

// ---- long buffers ----

void Mirfosnd::midi_in_store_sysex_byte(uint8_t b) {
    MidiInParser& p = midi_in_;
    // With no buffer waiting the byte is dropped, but the parser stays in system-exclusive mode
    // and a buffer added later takes the rest.
    if (!p.queue) return;
    if (b >= 0x80 && b != 0xF0 && b != 0xF7) {
        midi_in_return_current(MIM_LONGDATA);
        return;
    }
    x86::FarPtr hdr = x86::FarPtr::from_dword(p.queue);
    win16::MidiHdr h = mem().read<win16::MidiHdr>(hdr);
    if (h.dwBufferLength == 0) {  // no room at all: give it back and go on in the next one
        midi_in_return_current(MIM_LONGDATA);
        // Each such call takes one header off the queue, so the recursion ends at a buffer with
        // room or at an empty queue.
        midi_in_store_sysex_byte(b);
        return;
    }
    mem().write8(huge_add(x86::FarPtr::from_dword(h.lpData), p.sysex_count), b);
    ++p.sysex_count;
    // A long message runs on into the next buffer. With buffers of 4 bytes, F0h 01h 02h 03h 04h
    // F7h comes back as 4 bytes and then 2.
    if (b == 0xF7 || p.sysex_count >= h.dwBufferLength) midi_in_return_current(MIM_LONGDATA);
}

// Takes the current buffer off the queue with the bytes stored so far and hands it back.
void Mirfosnd::midi_in_return_current(uint16_t msg) {
    MidiInParser& p = midi_in_;
    x86::FarPtr hdr = x86::FarPtr::from_dword(p.queue);
    win16::MidiHdr h = mem().read<win16::MidiHdr>(hdr);
    // The header is unlinked, the count cleared and the flags written before the callback, so the
    // client may add the same buffer again from inside it.
    p.queue = h.lpNext;
    h.dwBytesRecorded = p.sysex_count;
    p.sysex_count = 0;
    h.dwFlags = (h.dwFlags | win16::MHDR_DONE) & ~win16::MHDR_INQUEUE;
    mem().write(hdr, h);
    midi_in_notify(msg, hdr.to_dword(), p.message_time);
}

uint32_t Mirfosnd::midi_in_add_buffer(x86::FarPtr hdr) {
    win16::MidiHdr h = mem().read<win16::MidiHdr>(hdr);
    if (!(h.dwFlags & win16::MHDR_PREPARED)) return win16::MIDIERR_UNPREPARED;
    // Linking a header that is already queued would overwrite its lpNext and lose the buffers
    // behind it.
    if (h.dwFlags & win16::MHDR_INQUEUE) return win16::MIDIERR_STILLPLAYING;
    h.dwFlags = (h.dwFlags | win16::MHDR_INQUEUE) & ~win16::MHDR_DONE;
    h.dwBytesRecorded = 0;
    h.lpNext = 0;
    mem().write(hdr, h);
    // The header is complete by now. Only the linking needs interrupts off, because the parser
    // takes headers from the front of the same list.
    bool was = hw_.interrupts_save_disable();
    if (!midi_in_.queue) {
        midi_in_.queue = hdr.to_dword();
    } else {
        x86::FarPtr last = x86::FarPtr::from_dword(midi_in_.queue);
        for (uint32_t n = mem().read<win16::MidiHdr>(last).lpNext; n; n = mem().read<win16::MidiHdr>(last).lpNext)
            last = x86::FarPtr::from_dword(n);
        win16::MidiHdr l = mem().read<win16::MidiHdr>(last);
        l.lpNext = hdr.to_dword();
        mem().write(last, l);
    }
    hw_.interrupts_restore(was);
    return 0;
}

void Mirfosnd::midi_in_return_all() {
    uint32_t next = midi_in_.queue;
    // The list is detached first, so buffers the client adds from its callback form a new queue
    // that this loop does not return.
    midi_in_.queue = 0;
    midi_in_.sysex_count = 0;
    while (next) {
        x86::FarPtr hdr = x86::FarPtr::from_dword(next);
        win16::MidiHdr h = mem().read<win16::MidiHdr>(hdr);
        // The link is read before the callback, since adding the header again sets its lpNext to
        // 0.
        next = h.lpNext;
        h.dwFlags = (h.dwFlags | win16::MHDR_DONE) & ~win16::MHDR_INQUEUE;
        h.dwBytesRecorded = 0;
        mem().write(hdr, h);
        midi_in_notify(MIM_LONGDATA, hdr.to_dword(), midi_in_time());
    }
}

// ---- disable and enable ----

void Mirfosnd::midi_in_suspend() {
    if (!(midi_in_flags_ & STREAM_OPEN)) return;
    if (midi_in_flags_ & STREAM_STARTED) {
        midi_in_stop();
        // midi_in_stop clears STREAM_STARTED, so the running state is noted separately for the
        // resume.
        midi_in_flags_ |= STREAM_WAS_RUNNING;
    }
    midi_in_close_hw();
    midi_in_flags_ |= STREAM_SUSPENDED;
}

void Mirfosnd::midi_in_resume() {
    if (!(midi_in_flags_ & STREAM_SUSPENDED)) return;
    if (midi_in_open_hw()) return;
    // The flag is set directly because midi_in_start would reset the time base; the client's time
    // stamps thus run on across a disable and enable.
    if (midi_in_flags_ & STREAM_WAS_RUNNING) midi_in_flags_ |= STREAM_STARTED;
    midi_in_flags_ &= uint8_t(~(STREAM_SUSPENDED | STREAM_WAS_RUNNING));
}

} // namespace sound
