#pragma once
#include "platform/hw/dma.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace hw {

// A sound card with a DSP of version 4.xx, its mixer, and an MPU-401 MIDI port, as the drivers see them:
//   base+4/+5  mixer index and data (register 82h reads the interrupt status)
//   base+6     DSP reset (1, then 0: the reset answer AAh is queued)
//   base+0Ah   DSP data out; base+0Ch command in, bit 7 busy; base+0Eh bit 7 data ready, and reading it
//              acknowledges the 8-bit interrupt; base+0Fh acknowledges the 16-bit interrupt
//   midi+0/+1  MPU-401 data, and status (bit 6 output busy, bit 7 no input) / command (FFh reset, 3Fh UART)
// A transfer command runs an auto-initialised (or single-cycle) DMA transfer at the programmed rate on the
// virtual clock and raises the card's interrupt line after each block. The line stays high while any of its
// three sources is unacknowledged, so an edge-triggered controller sees one edge for sources that overlap.
// What the DSP played is kept as one PCM stream; what it records comes from `set_input`.
class SoundCard : public x86::PortDevice {
public:
    struct Config {
        uint16_t base = 0x220;
        uint8_t irq = 5;
        uint8_t dma8 = 1;
        uint8_t dma16 = 5;
        uint16_t midi = 0x330;
        uint16_t version = 0x0405;
    };
    // Interrupt sources, as bits of mixer register 82h.
    static constexpr uint8_t IRQ_8BIT = 0x01, IRQ_16BIT = 0x02, IRQ_MPU = 0x04;

    SoundCard(x86::Machine& m, DmaControllers& dma, Config config);
    SoundCard(x86::Machine& m, DmaControllers& dma) : SoundCard(m, dma, Config{}) {}
    ~SoundCard() override;

    const Config& config() const { return config_; }

    // What the DSP consumed from DMA for playback, in order, and the format of the last output transfer.
    const std::vector<uint8_t>& played() const { return played_; }
    void clear_played() { played_.clear(); }
    // Hands over what was played so far and forgets it, for a listener that keeps the stream elsewhere.
    std::vector<uint8_t> take_played() { return std::exchange(played_, {}); }
    unsigned played_rate() const { return out_rate_; }
    unsigned played_channels() const { return stereo_ ? 2 : 1; }
    unsigned played_bits() const { return sixteen_ ? 16 : 8; }
    bool transfer_active() const { return active_ && !paused_; }
    bool speaker_on() const { return speaker_; }
    std::vector<uint8_t> commands() const { return command_log_; }  // DSP command bytes, parameters excluded
    // Catches up with the virtual clock (the DMA moves what falls due by now).
    void sync();

    // Failure knobs for tests.
    void set_reset_answer(std::vector<uint8_t> bytes) { reset_answer_ = std::move(bytes); }  // empty: none
    void set_write_busy(bool busy) { write_busy_ = busy; }
    void set_version(uint16_t v) { config_.version = v; }
    void set_interrupts_per_f2(unsigned n) { per_f2_ = n; }
    void hold_transfer_interrupts(bool hold) { hold_irqs_ = hold; }  // blocks end without interrupting
    // Samples the DSP records (one byte each); silence when empty.
    void set_input(std::vector<uint8_t> bytes) { input_.assign(bytes.begin(), bytes.end()); }
    // More samples behind those still waiting, and how many wait.
    void feed_input(std::span<const uint8_t> bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }
    size_t input_waiting() const { return input_.size(); }

    // Mixer registers, for tests (as another program would change them).
    uint8_t mixer(uint8_t reg) const { return mixer_[reg]; }
    void set_mixer(uint8_t reg, uint8_t v) { mixer_[reg] = v; }

    // MPU-401.
    void midi_receive(const std::vector<uint8_t>& bytes);
    const std::vector<uint8_t>& midi_sent() const { return midi_out_; }
    bool mpu_uart_mode() const { return uart_; }
    void set_mpu_acknowledges(bool on) { mpu_ack_ = on; }

    uint8_t interrupt_status() const { return irq_status_; }

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    uint8_t dsp_in(unsigned offset);
    void dsp_out(unsigned offset, uint8_t value);
    void dsp_command(uint8_t value);
    void run_command();
    void start_transfer();
    void schedule_block_end();
    void block_end();
    uint64_t units_due() const;
    void move_units(uint64_t units);
    void set_source(uint8_t bit, bool on);
    void update_line();
    void reset_dsp();
    void reset_mixer();
    void stop_transfer();
    uint64_t units_per_second() const;
    void mpu_acknowledge();
    uint8_t mpu_in(unsigned offset);
    void mpu_out(unsigned offset, uint8_t value);

    x86::Machine& m_;
    DmaControllers& dma_;
    Config config_;
    int tap_ = 0;
    int requester_ = 0;
    bool line_high_ = false;
    uint8_t last_data_ = 0xFF;
    unsigned rate_ = 11025;

    // DSP
    std::deque<uint8_t> out_queue_;
    std::vector<uint8_t> reset_answer_{0xAA};
    bool reset_high_ = false;
    bool write_busy_ = false;
    std::vector<uint8_t> params_;
    uint8_t command_ = 0;
    size_t params_needed_ = 0;
    std::vector<uint8_t> command_log_;
    unsigned per_f2_ = 1;
    unsigned forced_left_ = 0;
    bool speaker_ = false;
    unsigned out_rate_ = 0, in_rate_ = 0;

    // Transfer
    bool active_ = false, paused_ = false, input_dir_ = false, sixteen_ = false, stereo_ = false, auto_ = false;
    unsigned block_units_ = 0;   // units per interrupt (bytes for 8-bit, words for 16-bit samples)
    uint64_t units_done_ = 0;    // units moved in this block
    uint64_t block_start_ = 0;   // virtual time at which the current block (or its resumption) started
    uint64_t units_at_start_ = 0;
    uint64_t block_event_ = 0;
    bool hold_irqs_ = false;
    std::deque<uint8_t> input_;
    std::vector<uint8_t> played_;

    // Mixer and interrupt
    uint8_t mixer_index_ = 0;
    uint8_t mixer_[256] = {};
    uint8_t irq_status_ = 0;

    // MPU-401
    std::deque<uint8_t> midi_in_;
    std::vector<uint8_t> midi_out_;
    bool uart_ = false;
    bool mpu_ack_ = true;
};

} // namespace hw
