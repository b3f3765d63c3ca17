/*
 * Plays and records sample blocks at the programmed rate on the virtual clock and answers the DSP,
 * mixer and MIDI ports. Command bytes gather in dsp_command, start_transfer sets up a block, sync
 * moves whatever is due by now through the DMA controller, and block_end finishes the block. Every
 * port access syncs first, so the guest sees the state of the present moment. Interrupt causes
 * collect in irq_status_, and update_line turns them into one line level.
 */
#include "platform/hw/sound_card.h"

namespace hw {

namespace {

// Parameter bytes that follow each DSP command this card knows.
size_t parameter_count(uint8_t command) {
    if (command >= 0xB0 && command <= 0xCF) return 3;  // mode, count low, count high
    switch (command) {
    case 0x40: return 1;
    case 0x14:
    case 0x41:
    case 0x42: return 2;
    default: return 0;
    }
}

} // namespace

SoundCard::SoundCard(x86::Machine& m, DmaControllers& dma, Config config) : m_(m), dma_(dma), config_(config) {
    m_.ports().claim(config_.base, 0x10, *this);
    m_.ports().claim(config_.midi, 2, *this);
    // The tap and the requester both capture this, so the destructor has to unregister them.
    tap_ = m_.ports().add_tap([this](const x86::PortAccess&) { update_line(); });
    requester_ = dma_.add_requester([this] { sync(); });
    reset_mixer();
}

SoundCard::~SoundCard() {
    // An id of 0 means that no block end is pending.
    if (block_event_) m_.clock().cancel(block_event_);
    m_.ports().remove_tap(tap_);
    dma_.remove_requester(requester_);
    m_.ports().release(config_.base, 0x10);
    m_.ports().release(config_.midi, 2);
}

void SoundCard::reset_mixer() {
    for (uint8_t& r : mixer_) r = 0;
    for (uint8_t reg = 0x30; reg <= 0x35; ++reg) mixer_[reg] = 0xC0;
    mixer_[0x3B] = 0x80;
}

uint8_t SoundCard::in8(uint16_t port) {
    sync();
    if (port >= config_.midi && port < config_.midi + 2) return mpu_in(port - config_.midi);
    return dsp_in(port - config_.base);
}

void SoundCard::out8(uint16_t port, uint8_t value) {
    sync();
    if (port >= config_.midi && port < config_.midi + 2) return mpu_out(port - config_.midi, value);
    dsp_out(port - config_.base, value);
}

// ---- interrupt line ----

void SoundCard::set_source(uint8_t bit, bool on) {
    irq_status_ = on ? uint8_t(irq_status_ | bit) : uint8_t(irq_status_ & ~bit);
}

// Port handlers only change the sources; the line follows after the access completes (from the bus tap, or
// at once from a clock event), so an interrupt never runs in the middle of a port access.
void SoundCard::update_line() {
    // All sources share the line, so it falls only when the last one clears, and a second source
    // adds no new edge.
    bool high = irq_status_ != 0;
    if (high == line_high_) return;
    line_high_ = high;
    if (high)
        m_.raise_irq(config_.irq);
    else
        m_.lower_irq(config_.irq);
}

// ---- DSP ----

uint8_t SoundCard::dsp_in(unsigned offset) {
    switch (offset) {
    case 0x05:
        // Index 82h shows the pending interrupt sources instead of a stored register, and writes
        // to it are dropped.
        if (mixer_index_ == 0x82) return irq_status_;
        return mixer_[mixer_index_];
    case 0x0A: {
        // An empty queue repeats the last byte read.
        if (out_queue_.empty()) return last_data_;
        last_data_ = out_queue_.front();
        out_queue_.pop_front();
        return last_data_;
    }
    case 0x0C:
        // Bit 7 set tells the guest to wait; a byte written in that state is ignored.
        return write_busy_ ? 0xFF : 0x7F;
    case 0x0E: {
        // Bit 7 set means an answer is waiting. Reading this port also acknowledges the 8-bit
        // interrupt.
        uint8_t status = out_queue_.empty() ? 0x7F : 0xFF;
        set_source(IRQ_8BIT, false);
        // With per_f2_ at 3, command F2h raises the first interrupt and leaves 2, and each of the
        // next two status reads lowers the line and raises it again.
        if (forced_left_ > 0) {
            // The next forced interrupt is a new edge: the line falls now and rises after this access.
            update_line();
            --forced_left_;
            set_source(IRQ_8BIT, true);
        }
        return status;
    }
    case 0x0F:
        set_source(IRQ_16BIT, false);
        return 0xFF;
    default:
        return 0xFF;
    }
}

void SoundCard::dsp_out(unsigned offset, uint8_t value) {
    switch (offset) {
    case 0x04:
        mixer_index_ = value;
        break;
    case 0x05:
        if (mixer_index_ == 0x00)
            reset_mixer();
        else if (mixer_index_ != 0x82)
            mixer_[mixer_index_] = value;
        break;
    case 0x06:
        // The reset happens when bit 0 goes from 1 to 0; a 0 without an earlier 1 does nothing.
        if (value & 1)
            reset_high_ = true;
        else if (reset_high_) {
            reset_high_ = false;
            reset_dsp();
        }
        break;
    case 0x0C:
        if (!write_busy_) dsp_command(value);
        break;
    default:
        break;
    }
}

// The sample rates and the mixer registers survive a DSP reset.
void SoundCard::reset_dsp() {
    stop_transfer();
    out_queue_.assign(reset_answer_.begin(), reset_answer_.end());
    params_needed_ = 0;
    params_.clear();
    speaker_ = false;
    forced_left_ = 0;
    set_source(IRQ_8BIT, false);
    set_source(IRQ_16BIT, false);
}

// A byte is a parameter while params_needed_ is above zero and a new command otherwise. The
// command runs on its last parameter, or at once if it takes none.
void SoundCard::dsp_command(uint8_t value) {
    if (params_needed_ > 0) {
        params_.push_back(value);
        if (--params_needed_ == 0) run_command();
        return;
    }
    command_ = value;
    command_log_.push_back(value);
    params_.clear();
    params_needed_ = parameter_count(value);
    if (params_needed_ == 0) run_command();
}

void SoundCard::run_command() {
    uint8_t c = command_;
    if (c >= 0xB0 && c <= 0xCF) return start_transfer();
    switch (c) {
    case 0x41:
        // Rates come high byte first, unlike block counts: 56h, 22h is 22050.
        out_rate_ = unsigned(params_[0]) << 8 | params_[1];
        break;
    case 0x42:
        in_rate_ = unsigned(params_[0]) << 8 | params_[1];
        break;
    case 0xD0:
    case 0xD5:
        if (active_ && !paused_) {
            // out8 has already synced, so units_done_ is exact when the block end is cancelled.
            paused_ = true;
            if (block_event_) m_.clock().cancel(block_event_);
            block_event_ = 0;
        }
        break;
    case 0xD4:
    case 0xD6:
        if (active_ && paused_) {
            paused_ = false;
            // Timing restarts from the units already done, so the pause itself does not count as
            // playing time.
            block_start_ = m_.clock().now();
            units_at_start_ = units_done_;
            schedule_block_end();
        }
        break;
    case 0xD1:
        speaker_ = true;
        break;
    case 0xD3:
        speaker_ = false;
        break;
    case 0xD9:
    case 0xDA:
        // block_end reads this flag when the current block finishes.
        auto_ = false;  // the transfer ends with the current block
        break;
    case 0xE1:
        out_queue_.push_back(uint8_t(config_.version >> 8));
        out_queue_.push_back(uint8_t(config_.version));
        break;
    case 0xF2:
        forced_left_ = per_f2_;
        if (forced_left_ > 0) {
            --forced_left_;
            set_source(IRQ_8BIT, true);
        }
        break;
    default:
        break;
    }
}

// ---- transfers ----

void SoundCard::stop_transfer() {
    if (block_event_) m_.clock().cancel(block_event_);
    block_event_ = 0;
    active_ = paused_ = false;
}

void SoundCard::start_transfer() {
    stop_transfer();
    // B0h-BFh are 16-bit and C0h-CFh 8-bit. B6h is thus 16-bit auto-repeating output, and C8h is
    // 8-bit input for a single block.
    sixteen_ = command_ < 0xC0;
    input_dir_ = command_ & 0x08;
    auto_ = command_ & 0x04;
    stereo_ = params_[0] & 0x20;
    // The count is sent as units minus one, low byte first: FFh, 07h means 2048. A unit is one
    // sample of one channel, so stereo uses units twice as fast.
    block_units_ = (unsigned(params_[2]) << 8 | params_[1]) + 1u;
    unsigned rate = input_dir_ ? in_rate_ : out_rate_;
    // A rate of 0 would make schedule_block_end divide by zero.
    rate_ = rate ? rate : 11025;
    active_ = true;
    units_done_ = units_at_start_ = 0;
    block_start_ = m_.clock().now();
    schedule_block_end();
}

uint64_t SoundCard::units_per_second() const { return uint64_t(rate_) * (stereo_ ? 2 : 1); }

void SoundCard::schedule_block_end() {
    uint64_t left = block_units_ - units_done_;
    uint64_t ups = units_per_second();
    uint64_t after_start = ((units_done_ - units_at_start_) + left) * x86::Clock::SECOND;
    // Rounded up because units_due rounds down. If a second had 1000 ticks, 2 units at 300 a
    // second would need 7 ticks, as only 1 is due after 6; rounding down would leave the last unit
    // unmoved at the block end.
    uint64_t when = block_start_ + (after_start + ups - 1) / ups;
    block_event_ = m_.clock().schedule_at(when, [this] { block_end(); });
}

uint64_t SoundCard::units_due() const {
    uint64_t elapsed = m_.clock().now() - block_start_;
    uint64_t due = units_at_start_ + elapsed * units_per_second() / x86::Clock::SECOND;
    // Capped at the block, since what follows it is for block_end to decide.
    return std::min<uint64_t>(due, block_units_);
}

void SoundCard::sync() {
    if (!active_ || paused_) return;
    uint64_t due = units_due();
    if (due > units_done_) move_units(due - units_done_);
}

void SoundCard::move_units(uint64_t units) {
    // Units count as done even if the DMA channel delivers fewer bytes, so a masked channel does
    // not delay the block end.
    units_done_ += units;
    unsigned channel = sixteen_ ? config_.dma16 : config_.dma8;
    std::vector<uint8_t> bytes(units * (sixteen_ ? 2 : 1));
    if (input_dir_) {
        for (uint8_t& b : bytes) {
            if (input_.empty())
                b = sixteen_ ? 0x00 : 0x80;
            else {
                b = input_.front();
                input_.pop_front();
            }
        }
        dma_.write_memory(channel, bytes);
    } else {
        size_t got = dma_.read_memory(channel, bytes);
        // Only the bytes the DMA controller delivered are kept, not the zeros left in the rest of
        // the buffer.
        played_.insert(played_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(got));
    }
}

void SoundCard::block_end() {
    // The event has fired, so its id must not be cancelled later.
    block_event_ = 0;
    // The last units have to move before the counters restart for the next block.
    sync();
    if (auto_) {
        units_done_ = units_at_start_ = 0;
        block_start_ = m_.clock().now();
        schedule_block_end();
    } else {
        active_ = false;
    }
    // Holding interrupts silences only the signal; the transfer itself goes on or ends as usual.
    if (!hold_irqs_) {
        set_source(sixteen_ ? IRQ_16BIT : IRQ_8BIT, true);
        update_line();
    }
}

// ---- MPU-401 ----

void SoundCard::midi_receive(const std::vector<uint8_t>& bytes) {
    midi_in_.insert(midi_in_.end(), bytes.begin(), bytes.end());
    // An empty delivery to an empty queue raises nothing.
    set_source(IRQ_MPU, !midi_in_.empty());
    update_line();
}

uint8_t SoundCard::mpu_in(unsigned offset) {
    // Bit 7 clear means a received byte is waiting.
    if (offset == 1) return midi_in_.empty() ? 0xBF : 0x3F;
    if (midi_in_.empty()) return 0xFF;
    uint8_t b = midi_in_.front();
    midi_in_.pop_front();
    // The source stays on until the last waiting byte is read.
    set_source(IRQ_MPU, !midi_in_.empty());
    return b;
}

void SoundCard::mpu_acknowledge() {
    if (!mpu_ack_) return;
    midi_in_.push_back(0xFE);
    // The acknowledge byte queues behind any unread input and interrupts like received data.
    set_source(IRQ_MPU, true);
}

// Data bytes are kept only in UART mode. In that mode FFh is the one command obeyed, and others
// get no acknowledge; outside it every command is acknowledged, but only 3Fh switches to UART.
void SoundCard::mpu_out(unsigned offset, uint8_t value) {
    if (offset == 0) {
        if (uart_) midi_out_.push_back(value);
        return;
    }
    if (value == 0xFF) {
        uart_ = false;
        mpu_acknowledge();
    } else if (!uart_) {
        if (value == 0x3F) uart_ = true;
        mpu_acknowledge();
    }
}

} // namespace hw
