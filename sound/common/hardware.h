#pragma once
#include "platform/win16/kernel.h"
#include "platform/win16/mmsystem.h"
#include "platform/win16/vds.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace sound {

// Where the card is, as stored at load.
struct HardwareConfig {
    uint16_t port = 0xFFFF;
    uint8_t irq = 0xFF;
    uint8_t dma8 = 1;
    uint8_t dma16 = 1;
    uint16_t midi_port = 0xFFFF;
    uint8_t page8 = 0;
    uint8_t page16 = 0;
    uint8_t eoi_slave = 0;   // specific EOI for the slave controller, 0 below IRQ 8
    uint8_t eoi_master = 0;  // specific EOI for the master controller
    uint16_t dsp_version = 0;
    uint16_t midi_in_persistence = 0;
};

// Which streams hold the card, and whether MIDI input bytes are parsed.
constexpr uint8_t WAVE_OUT_HOLDS = 0x01, WAVE_IN_HOLDS = 0x02, MIDI_IN_PARSED = 0x04;

// The transfer in progress; one for the module, since only one wave direction runs at a time.
struct TransferFormat {
    uint16_t rate = 0;
    uint8_t direction = 0;  // nonzero for output
    uint8_t width = 0;      // nonzero for 16-bit samples
    uint8_t command = 0;
    uint8_t mode = 0;
    uint16_t block_count = 0;  // DSP count per interrupt, minus one
    uint16_t ack_port = 0;
    uint8_t dma_channel = 0;
    uint8_t page_port = 0;
    uint16_t half_size = 0;
    uint8_t half_toggle = 0;  // 1 or 2: the half the last interrupt finished; 0: stop at the next one
    uint8_t running = 0;
    uint8_t holders = 0;  // WAVE_OUT_HOLDS | WAVE_IN_HOLDS | MIDI_IN_PARSED
};

struct DmaBuffer {
    uint16_t selector = 0;
    uint16_t start = 0;  // offset of the first half within the selector
    uint32_t physical = 0;
    uint16_t block = 0;  // our global block, 0 when the buffer is the virtual device's
};

// The virtual sound device's API functions and answers.
constexpr uint16_t VXDAPI_GET_VERSION = 0, VXDAPI_ACQUIRE = 1, VXDAPI_RELEASE = 2, VXDAPI_GET_INFO = 3,
                   VXDAPI_GET_DMA_BUFFER = 5;
constexpr uint16_t ACQUIRE_FM = 1, ACQUIRE_DSP = 2, ACQUIRE_RESET_IF_OTHER_VM = 4;
constexpr uint16_t VXDAPI_OK = 0, VXDAPI_BAD_PORT = 1, VXDAPI_NOT_OWNER = 2, VXDAPI_DSP_USED_ELSEWHERE = 0x8000;
constexpr uint16_t SOUND_VXD_ID = 0x0445;

constexpr uint16_t DMA_BUFFER_SIZE = 0x7FE0;
constexpr uint16_t ERROR_PORT = 4, ERROR_INT = 6, ERROR_DMA_BUFFER = 10, ERROR_RESET = 12;

// The DMA page register of each channel; a channel without one is taken as channel 1.
struct DmaPage {
    uint8_t channel, port;
};
DmaPage dma_page(uint8_t channel);
// The specific-EOI commands for an IRQ: {slave command or 0, master command}.
std::pair<uint8_t, uint8_t> eoi_commands(uint8_t irq);

// Where the two modules' copies of the routines differ; the defaults are the wave and MIDI driver's.
struct HardwareOptions {
    bool speaker_on_acquire = true;          // the speaker goes on when the DSP may have been reset elsewhere
    bool mpu_reset_and_speaker = true;       // an enabling reset also resets the MPU-401 and turns the speaker on
    bool probe_reads_version_twice = false;  // two differing answers set the major number's top bit
    uint16_t reset_error = ERROR_RESET;      // the pending error a failed reset sets; 0 sets none
};

// What a sound module reaches on the platform.
struct SoundPlatform {
    x86::Machine& machine;
    win16::Kernel& kernel;
    win16::MmSystem& mmsystem;
};

// The card's hardware layer with the state a module keeps for it: byte I/O to the DSP, mixer and MPU-401,
// reset and probe, the transfer table and the DMA programming, the DMA buffer, the interrupt-line test,
// mask, vector and EOI handling, the interrupt handler, and the counted acquire and release through the
// virtual sound device. Each module that drives the card has its own instance.
class SoundHardware {
public:
    // `ds` is the module's data segment (the lock descriptor lives at `dds_offset` in it); `code` is the
    // fixed code segment's selector, which holds the interrupt handlers.
    SoundHardware(SoundPlatform p, uint16_t ds, uint16_t dds_offset, uint16_t code);
    ~SoundHardware();
    SoundHardware(const SoundHardware&) = delete;
    SoundHardware& operator=(const SoundHardware&) = delete;

    HardwareOptions options;
    HardwareConfig config;
    TransferFormat xfer;
    DmaBuffer dma;
    uint16_t pending_error = 0;
    uint8_t verify_interrupt = 0;
    x86::FarPtr vxd_entry;
    uint16_t owner_count = 0;

    // What the interrupt handler hands to the streams.
    std::function<void()> output_half_done;                // wave output: a half has played
    std::function<void(x86::FarPtr half)> input_half_done;  // wave input: a half has been filled
    std::function<void(uint8_t)> midi_in_byte;              // a MIDI input byte to parse

    // Byte access; nullopt / false on time-out (the carry flag).
    std::optional<uint8_t> dsp_read() { return dsp_read_at(config.port); }
    std::optional<uint8_t> dsp_read_at(uint16_t port);
    bool dsp_write(uint8_t b) { return dsp_write_at(config.port, b); }
    bool dsp_write_at(uint16_t port, uint8_t b);
    uint8_t mixer_read(uint8_t reg);
    void mixer_write(uint8_t reg, uint8_t value);
    unsigned mpu_command_ack(uint8_t command);  // 0 acknowledged, 1 not
    bool mpu_write_command(uint8_t command);
    bool mpu_write_data(uint8_t b);

    bool dsp_speaker_on() { return dsp_write(0xD1); }
    bool dsp_speaker_off() { return dsp_write(0xD3); }
    bool dsp_set_rate(uint16_t rate, uint8_t direction);
    void set_transfer_format(bool input, bool stereo, bool sixteen);
    bool dma_start_transfer(bool input);
    void dma_mask_channel();
    // The offset in the buffer's selector of the next byte the transfer's DMA channel moves, from the DMA
    // controller's current address.
    uint16_t dma_position();
    void dsp_pause_dma();
    x86::FarPtr copy_to_dma(uint16_t dest, x86::FarPtr src, uint32_t count);
    x86::FarPtr copy_from_dma(x86::FarPtr dest, uint16_t src, uint32_t count);
    void fill_silence(uint16_t dest, uint32_t count);

    uint16_t dsp_reset();  // 0 or FFFFh
    struct Probe {
        uint16_t error, version;
    };
    Probe dsp_probe(uint16_t port);
    uint16_t verify_irq(uint16_t port, uint8_t irq);
    uint16_t verify_dma(uint16_t port, uint8_t channel);
    uint8_t pic_set_mask(uint8_t irq, bool masked);
    x86::FarPtr swap_irq_vector(uint8_t irq, x86::FarPtr handler);
    bool interrupts_save_disable();
    void interrupts_restore(bool was_enabled);

    uint16_t acquire_card();
    uint16_t release_card();
    // Runs `mixer_accesses` with the card held through the virtual device, so that touching the mixer of a
    // free card does not make the device hand this machine the card (FM ports included) for good. When the
    // card cannot be acquired the accesses run as they are.
    void holding_card(const std::function<void()>& mixer_accesses);
    uint16_t reset_hardware(bool enable);
    bool dma_buffer_alloc(uint16_t size);
    void dma_buffer_free(uint16_t size);
    uint16_t vds_get_version();
    bool vds_lock_buffer(uint16_t selector, uint16_t offset, uint32_t size);
    void get_vxd_entry();
    struct VxdInfo {
        uint16_t version, port;
    };
    std::optional<VxdInfo> get_vxd_info();
    // Calls the virtual device's API; nullopt when it is absent.
    std::optional<x86::Regs> call_vxd(uint16_t function, uint16_t ax, uint16_t bx);

    void store_config(uint16_t port, uint16_t midi_port, uint8_t irq, uint8_t dma8, uint8_t dma16,
                      uint16_t persistence);

    // The card handler on the IRQ's vector with the line unmasked; and the two steps back, each idempotent.
    void install_interrupt();
    void restore_irq_mask();
    void restore_irq_vector();
    bool interrupt_installed() const { return vector_installed_; }
    x86::FarPtr card_isr_address() const { return card_isr_at_; }

    void card_isr();
    void midi_in_drain();
    void dma_irq_service(uint8_t status);

    unsigned irq_test_count() const { return irq_test_counter_; }

private:
    void irq_test_isr();
    x86::PortBus& ports() { return p_.machine.ports(); }
    x86::Memory& memory() { return p_.machine.memory(); }
    bool dsp_reset_at(uint16_t port);
    std::optional<uint16_t> dsp_version_at(uint16_t port);  // E1h and the two answers, major first
    void send_eoi(uint8_t slave, uint8_t master);

    SoundPlatform p_;
    uint16_t ds_, dds_offset_, code_;
    x86::CodeSegment handlers_;
    x86::FarPtr card_isr_at_, irq_test_at_;
    unsigned irq_test_counter_ = 0;
    uint16_t test_port_ = 0;
    uint8_t test_eoi_slave_ = 0, test_eoi_master_ = 0;
    bool vector_installed_ = false, mask_changed_ = false;
    bool vds_locked_ = false;             // our own block is locked through virtual DMA services
    unsigned translation_disabled_ = 0;   // channels (8-bit, then 16-bit) whose translation is disabled
    x86::FarPtr saved_vector_;
    uint8_t saved_mask_bit_ = 0;
};

} // namespace sound
