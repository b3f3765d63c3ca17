#pragma once
#include "platform/win16/kernel.h"
#include "platform/win16/mmsystem.h"
#include "platform/win16/user.h"
#include "sound/common/hardware.h"
#include "sound/wave/midi_in.h"

#include <cstdint>
#include <string>

namespace sound {

// A wave-output open, in the module's local heap.
#pragma pack(push, 1)
struct WaveInstance {
    uint32_t dwCallback;
    uint32_t dwInstance;
    uint16_t hWave;
    uint32_t dwFlags;  // open flags; the high word carries the callback type
    uint32_t position;
    win16::PcmWaveFormat format;
};
#pragma pack(pop)
static_assert(sizeof(WaveInstance) == 34);

// Who a device's notifications go to: DriverCallback with the open flags' high word (the callback type).
struct CallbackRecord {
    uint32_t dwCallback = 0;
    uint32_t dwInstance = 0;
    uint16_t device = 0;  // the device handle MMSYSTEM gave at open
    uint32_t dwFlags = 0;
};

// Bits of a stream's flags byte.
constexpr uint8_t STREAM_OPEN = 0x01, STREAM_STARTED = 0x02, STREAM_SUSPENDED = 0x04, STREAM_WAS_RUNNING = 0x08;
// The driver's private mark in WAVEHDR.dwFlags for a block already seen on the done list.
constexpr uint32_t WHDR_SEEN = 0x80000000u;

// The PCM formats both wave directions accept.
bool wave_format_ok(const win16::PcmWaveFormat& f);

// The wave and MIDI multimedia driver for the card: its library entry, DRIVERPROC and the wave output entry
// WODMESSAGE, with all the state its data segment holds. Building the object loads the module image (data
// and fixed code segments, resources) into the machine; MMSYSTEM then loads it through `module()`.
class Mirfosnd {
public:
    static constexpr const char* MODULE_NAME = "MIRFOSND";
    static constexpr const char* DESCRIPTION = "wave,midi:Quenmark MIRFO Wave and MIDI";
    static constexpr uint16_t DEFAULT_HEAP = 0x400;

    Mirfosnd(x86::Machine& m, win16::Kernel& k, win16::User& u, win16::MmSystem& mm,
             uint16_t heap_size = DEFAULT_HEAP);
    ~Mirfosnd();
    Mirfosnd(const Mirfosnd&) = delete;
    Mirfosnd& operator=(const Mirfosnd&) = delete;

    win16::DriverModule& module() { return module_; }

    // Exports.
    bool sound_lib_entry(const win16::LibraryEntryArgs& a);
    int16_t WEP(int16_t) { return 1; }
    uint32_t DRIVERPROC(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1, uint32_t lparam2);
    uint32_t WODMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2);
    uint32_t WIDMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2);
    uint32_t MODMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2);
    uint32_t MIDMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2);

    // State the tests look at.
    SoundHardware& hardware() { return hw_; }
    uint8_t enable_count() const { return enable_count_; }
    uint16_t pending_error() const { return hw_.pending_error; }
    uint8_t wave_out_flags() const { return wave_out_flags_; }
    uint8_t wave_in_flags() const { return wave_in_flags_; }
    uint8_t midi_out_flags() const { return midi_out_flags_; }
    uint8_t midi_out_running_status() const { return running_status_; }
    uint8_t midi_in_flags() const { return midi_in_flags_; }
    const MidiInParser& midi_in_parser() const { return midi_in_; }
    uint16_t data_segment() const { return ds_; }
    uint16_t code_segment() const { return code_; }

private:
    // Frame.
    uint16_t sound_driver_init(uint16_t instance);
    uint16_t sound_driver_enable();
    void sound_driver_disable();
    int16_t show_about_dialog(uint16_t parent);
    void show_error_box(uint16_t id);
    uint16_t show_pending_error();
    void show_string(uint16_t id);
    uint16_t read_hex_setting(const char* key, uint16_t fallback);
    uint16_t read_port_setting();
    uint16_t read_midiport_setting();
    uint8_t read_int_setting();
    uint8_t read_dma_setting();
    uint8_t read_hdma_setting();
    uint16_t read_byte_setting(const char* key, int fallback);
    SoundHardware::Probe probe_hardware(uint16_t port, uint16_t midi, uint8_t irq, uint8_t dma8, uint8_t dma16);
    void wave_out_suspend();
    void wave_out_resume();
    void not_enabled_after_timeout();

    // Wave output.
    uint32_t wave_out_open(uint32_t user_ptr, x86::FarPtr desc, uint32_t flags);
    uint32_t wave_out_close(uint16_t inst);
    uint32_t wave_out_write(uint16_t inst, x86::FarPtr hdr);
    void wave_out_get_caps(x86::FarPtr dst, uint32_t size);
    uint16_t wave_out_acquire();
    void wave_out_release();
    void wave_out_queue_header(x86::FarPtr hdr);
    void wave_out_start();
    uint32_t wave_out_fill(uint16_t dest, uint32_t length);
    uint32_t wave_out_copy(uint16_t dest, uint32_t length);
    void wave_out_half_done();
    void wave_out_return_played();
    void wave_out_return_done();
    void wave_out_return_all();
    void wave_out_complete_header(x86::FarPtr hdr);
    void wave_out_pause();
    void wave_out_restart();
    uint16_t wave_out_wait_stopped();
    uint32_t wave_get_position(uint16_t inst, x86::FarPtr time, uint32_t size);
    void wave_out_set_volume(uint32_t volume);
    uint32_t wave_out_get_volume();
    void notify(uint16_t inst, uint16_t msg, uint32_t param1);
    uint32_t copy_queue(uint16_t dest, uint32_t length);
    void copy_bytes(uint16_t dest, uint32_t n);
    bool start_block(x86::FarPtr block);
    void push_done(x86::FarPtr block);
    void retire_loop();
    bool continue_with(x86::FarPtr next);

    // Wave input.
    uint32_t wave_in_open(uint32_t user_ptr, x86::FarPtr desc, uint32_t flags);
    uint32_t wave_in_close(uint16_t inst);
    void wave_in_get_caps(x86::FarPtr dst, uint32_t size);
    uint16_t wave_in_acquire();
    void wave_in_release();
    uint32_t wave_in_add_buffer(uint16_t inst, x86::FarPtr hdr);
    void wave_in_start();
    void wave_in_stop();
    uint32_t wave_in_deliver(uint16_t src, uint32_t size);
    void wave_in_begin_block();
    void wave_in_finish_head();
    void wave_in_return_current();
    void wave_in_return_all();
    void wave_in_complete_header(x86::FarPtr hdr);
    void wave_in_suspend();
    void wave_in_resume();

    // MIDI output.
    void midi_out_get_caps(x86::FarPtr dst, uint32_t size);
    uint32_t midi_out_open(x86::FarPtr desc, uint32_t flags);
    uint16_t midi_out_open_hw();
    uint16_t midi_out_close_hw();
    bool midi_out_send_byte(uint8_t b);
    void midi_out_send_bytes(x86::FarPtr data, uint32_t count);
    void midi_out_short_message(uint32_t packed);
    uint32_t midi_out_long_data(x86::FarPtr hdr);
    void midi_out_reset();
    void midi_out_notify(uint16_t msg, uint32_t param1);
    void midi_out_suspend();
    void midi_out_resume();

    // MIDI input.
    void midi_in_get_caps(x86::FarPtr dst, uint32_t size);
    uint32_t midi_in_open(x86::FarPtr desc, uint32_t flags);
    uint16_t midi_in_open_hw();
    uint16_t midi_in_close_hw();
    void midi_in_start();
    void midi_in_parse_byte(uint8_t b);
    void midi_in_parse_status(uint8_t b, uint32_t t);
    void midi_in_parse_data(uint8_t b, uint32_t t);
    void midi_in_store_sysex_byte(uint8_t b);
    void midi_in_return_current(uint16_t msg);
    uint32_t midi_in_add_buffer(x86::FarPtr hdr);
    void midi_in_stop();
    void midi_in_flush_partial();
    void midi_in_return_all();
    uint32_t midi_in_time();
    void midi_in_notify(uint16_t msg, uint32_t param1, uint32_t param2);
    void midi_in_suspend();
    void midi_in_resume();

    // WAVEHDR and WaveInstance fields in memory.
    win16::WaveHdr header(x86::FarPtr h) const { return mem().read<win16::WaveHdr>(h); }
    void put_header(x86::FarPtr h, const win16::WaveHdr& v) { mem().write(h, v); }
    x86::FarPtr next_of(x86::FarPtr h) const { return x86::FarPtr::from_dword(header(h).lpNext); }
    void set_next(x86::FarPtr h, x86::FarPtr n);
    WaveInstance instance(uint16_t off) const { return mem().read<WaveInstance>({ds_, off}); }
    x86::Memory& mem() const { return m_.memory(); }

    x86::Machine& m_;
    win16::Kernel& k_;
    win16::User& u_;
    win16::MmSystem& mm_;
    uint16_t module_handle_ = 0;
    uint16_t ds_ = 0, code_ = 0, heap_size_;
    win16::DriverModule module_;
    SoundHardware hw_;

    // Frame state.
    uint16_t instance_ = 0;
    uint8_t enable_count_ = 0;

    // Wave output state.
    uint8_t wave_out_flags_ = 0;
    uint16_t open_instance_ = 0;
    x86::FarPtr current_, data_, loop_start_, done_;
    uint32_t bytes_left_ = 0, loop_count_ = 0;
    bool paused_ = false, break_loop_ = false;
    uint16_t deferred_ = 0, deferred_length_ = 0;  // length 0: none
    uint16_t volume_left_ = 0, volume_right_ = 0;

    // Wave input state.
    uint8_t wave_in_flags_ = 0;
    uint16_t wave_in_instance_ = 0;
    x86::FarPtr in_head_, in_fill_;  // fill pointer null: the head block has not been started
    uint32_t in_room_ = 0;

    // MIDI output state.
    uint8_t midi_out_flags_ = 0;
    CallbackRecord midi_out_client_;
    uint8_t running_status_ = 0;  // the last channel status sent; 0 when none applies
    uint16_t midi_out_busy_ = 0;  // re-entry count of the sending messages

    // MIDI input stream flags: an open MIDI input owns the MPU-401's reset and UART mode.
    uint8_t midi_in_flags_ = 0;
    CallbackRecord midi_in_client_;
    MidiInParser midi_in_;
};

} // namespace sound
