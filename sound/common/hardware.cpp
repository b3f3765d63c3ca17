/*
 * Drives the card through its ports: DSP, mixer, MPU-401, DMA controller and interrupt controller.
 * A transfer is prepared in steps that share the xfer and dma records: dma_buffer_alloc gives the
 * buffer, dsp_set_rate stores the rate, set_transfer_format derives sizes and commands from it,
 * and dma_start_transfer programs the DMA controller and then the DSP. From then on card_isr
 * acknowledges each interrupt and calls the handlers for finished halves. Ownership is counted,
 * and the VxD, where present, is told of the first acquire and the last release.
 */
#include "sound/common/hardware.h"

#include <algorithm>

namespace sound {

namespace {

constexpr unsigned DSP_READ_POLLS = 1000;
constexpr unsigned DSP_WRITE_POLLS = 10 * 65536;
// Each try is one dsp_read_at, so a dead port costs at most 25 * 1000 = 25000 status reads.
constexpr unsigned DSP_RESET_TRIES = 25;
constexpr unsigned MPU_POLLS = 65536;
constexpr unsigned IRQ_WAIT_TESTS = 65536;
// The most MIDI input bytes one interrupt reads when the persistence allows fewer: many times what the
// MPU-401 can hold, so that only a status stuck at "input waiting" reaches it.
constexpr uint32_t MIDI_DRAIN_BOUND = 4096;

// The count is the half buffer in samples: equal to the bytes in the 8-bit rows, and half of them
// in the 16-bit rows, as 5512 bytes and 2756 samples.
struct Cell {
    uint16_t half, count;
};
// Half size in bytes and DSP block count by row (16-bit stereo, 16-bit mono, 8-bit stereo, 8-bit mono) and
// column (11025 Hz, 22050 Hz, any other rate).
constexpr Cell TRANSFER_TABLE[4][3] = {
    {{5512, 2756}, {11024, 5512}, {16368, 8184}},
    {{2756, 1378}, {5512, 2756}, {11024, 5512}},
    {{2756, 2756}, {5512, 5512}, {11024, 11024}},
    {{1376, 1376}, {2756, 2756}, {5512, 5512}},
};
// Indexed by the same row as the table above. Bit 0x20 selects stereo and bit 0x10 signed samples,
// which go with the 16-bit rows.
constexpr uint8_t TRANSFER_MODE[4] = {0x30, 0x10, 0x20, 0x00};

} // namespace

// Channel 4 links the two DMA controllers and cannot carry data, so it and unknown numbers fall
// back to channel 1. Callers must therefore use the returned channel, not the one they passed.
DmaPage dma_page(uint8_t channel) {
    switch (channel) {
    case 0: return {0, 0x87};
    case 1: return {1, 0x83};
    case 2: return {2, 0x81};
    case 3: return {3, 0x82};
    case 5: return {5, 0x8B};
    case 6: return {6, 0x89};
    case 7: return {7, 0x8A};
    default: return {1, 0x83};
    }
}

// Gives specific end-of-interrupt commands as slave, then master; a slave value of 0 means none is
// sent. IRQ 5 gives {0, 0x65}. IRQ 10 gives {0x62, 0x62}: level 2 on the slave, and level 2 on the
// master, where the slave is attached.
std::pair<uint8_t, uint8_t> eoi_commands(uint8_t irq) {
    if (irq < 8) return {0, uint8_t(0x60 | irq)};
    return {uint8_t(0x60 | (irq & 7)), 0x62};
}

SoundHardware::SoundHardware(SoundPlatform p, uint16_t ds, uint16_t dds_offset, uint16_t code)
    : p_(p), ds_(ds), dds_offset_(dds_offset), code_(code), handlers_(p.machine, code) {
    card_isr_at_ = handlers_.add([this](x86::Regs&) { card_isr(); });
    irq_test_at_ = handlers_.add([this](x86::Regs&) { irq_test_isr(); });
}

// The bound handlers capture this, so they must be unbound before the object goes.
SoundHardware::~SoundHardware() {
    p_.machine.unbind(card_isr_at_);
    p_.machine.unbind(irq_test_at_);
}

// ---- byte access ----

std::optional<uint8_t> SoundHardware::dsp_read_at(uint16_t port) {
    // Bit 7 of the status port is set when a byte waits. The port is a parameter because the probe
    // runs before config.port is known; a timeout gives nullopt.
    for (unsigned i = 0; i < DSP_READ_POLLS; ++i)
        if (ports().in8(uint16_t(port + 0x0E)) & 0x80) return ports().in8(uint16_t(port + 0x0A));
    return std::nullopt;
}

bool SoundHardware::dsp_write_at(uint16_t port, uint8_t b) {
    // The sense is the reverse of reading: bit 7 set means the DSP is still busy, and the byte
    // goes out once it is clear.
    for (unsigned i = 0; i < DSP_WRITE_POLLS; ++i) {
        if (!(ports().in8(uint16_t(port + 0x0C)) & 0x80)) {
            ports().out8(uint16_t(port + 0x0C), b);
            return true;
        }
    }
    return false;
}

// The interrupt handler uses the same index register, so a task-time pair runs with interrupts off.
uint8_t SoundHardware::mixer_read(uint8_t reg) {
    bool was = interrupts_save_disable();
    ports().out8(uint16_t(config.port + 4), reg);
    uint8_t v = ports().in8(uint16_t(config.port + 5));
    interrupts_restore(was);
    return v;
}

void SoundHardware::mixer_write(uint8_t reg, uint8_t value) {
    bool was = interrupts_save_disable();
    ports().out8(uint16_t(config.port + 4), reg);
    ports().out8(uint16_t(config.port + 5), value);
    interrupts_restore(was);
}

// Returns 0 when the command was acknowledged and 1 on a timeout in either wait. Interrupts stay
// off throughout, since midi_in_drain would otherwise take the acknowledge byte as MIDI input.
unsigned SoundHardware::mpu_command_ack(uint8_t command) {
    bool was = interrupts_save_disable();
    uint16_t status = uint16_t(config.midi_port + 1);
    unsigned result = 1;
    unsigned waits = 0;
    // Bit 6 set means not ready to accept a byte. If it stays set, waits ends at MPU_POLLS
    // exactly, which is how the next test knows the timeout.
    while ((ports().in8(status) & 0x40) && ++waits < MPU_POLLS) {
    }
    if (waits < MPU_POLLS) {
        ports().out8(status, command);
        for (unsigned i = 0; i < MPU_POLLS; ++i) {
            if (ports().in8(status) & 0x80) continue;
            // Bytes other than 0xFE are input that arrived before the acknowledge; they are read
            // and dropped.
            if (ports().in8(config.midi_port) == 0xFE) {
                result = 0;
                break;
            }
        }
    }
    interrupts_restore(was);
    return result;
}

// Returns once the command is written and does not wait for an acknowledge, unlike
// mpu_command_ack.
bool SoundHardware::mpu_write_command(uint8_t command) {
    uint16_t status = uint16_t(config.midi_port + 1);
    for (unsigned i = 0; i < MPU_POLLS; ++i) {
        if (!(ports().in8(status) & 0x40)) {
            ports().out8(status, command);
            return true;
        }
    }
    return false;
}

bool SoundHardware::mpu_write_data(uint8_t b) {
    uint16_t status = uint16_t(config.midi_port + 1);
    for (unsigned i = 0; i < MPU_POLLS; ++i) {
        if (!(ports().in8(status) & 0x40)) {
            ports().out8(config.midi_port, b);
            return true;
        }
    }
    return false;
}

// ---- transfers ----

bool SoundHardware::dsp_set_rate(uint16_t rate, uint8_t direction) {
    // The rate is stored even if the DSP then times out, and set_transfer_format picks its table
    // column from it. A nonzero direction means output. The high byte goes first: 22050 is 0x5622,
    // sent as 0x56, 0x22.
    xfer.rate = rate;
    xfer.direction = direction;
    return dsp_write(direction ? 0x41 : 0x42) && dsp_write(uint8_t(rate >> 8)) && dsp_write(uint8_t(rate));
}

// Call after dsp_set_rate, whose stored rate it uses. For 16-bit mono output at 22050 Hz it takes
// row 1, column 1: half_size 5512, block_count 2755, command 0xB6 and mode 0x10.
void SoundHardware::set_transfer_format(bool input, bool stereo, bool sixteen) {
    unsigned row = sixteen ? (stereo ? 0 : 1) : (stereo ? 2 : 3);
    unsigned column = xfer.rate == 11025 ? 0 : xfer.rate == 22050 ? 1 : 2;
    const Cell& cell = TRANSFER_TABLE[row][column];
    xfer.width = sixteen ? 1 : 0;
    xfer.dma_channel = sixteen ? config.dma16 : config.dma8;
    xfer.page_port = sixteen ? config.page16 : config.page8;
    // Reading this port acknowledges the interrupt; 16-bit and 8-bit transfers have separate ones.
    xfer.ack_port = uint16_t(config.port + (sixteen ? 0x0F : 0x0E));
    xfer.half_size = cell.half;
    xfer.command = uint8_t((sixteen ? 0xB6 : 0xC6) | (input ? 0x08 : 0));
    xfer.mode = TRANSFER_MODE[row];
    // The DSP takes the length less one.
    xfer.block_count = uint16_t(cell.count - 1);
}

// Lets the DMA controller loop over both halves of the buffer while the DSP interrupts after each
// half. The controller is programmed first because the DSP starts requesting data as soon as its
// command is complete. Returns false if the DSP does not accept a byte in time.
bool SoundHardware::dma_start_transfer(bool input) {
    uint8_t ch = xfer.dma_channel;
    // Both modes are single transfer with auto-initialise; 0x54 writes to memory for recording and
    // 0x58 reads from it for playback. The low two bits are the channel within its controller.
    uint8_t mode = uint8_t((input ? 0x54 : 0x58) | (ch & 3));
    // The physical address is already that of dma.start, so the start offset must not be added
    // again.
    uint32_t phys = dma.physical;
    auto out16 = [&](uint16_t port, uint16_t v) {
        ports().out8(port, uint8_t(v));
        ports().out8(port, uint8_t(v >> 8));
    };
    if (ch >= 4) {
        uint16_t address_port = uint16_t(0xC0 + 4 * (ch & 3));
        // Clears the byte flip-flop, so that the next 8-bit write to a 16-bit register counts as
        // its low byte.
        ports().out8(0xD8, 0);
        ports().out8(0xD6, mode);
        // Channels 5 to 7 address and count words, hence the shifted address. Two halves of 5512
        // bytes are 5512 words, programmed as 5511.
        out16(address_port, uint16_t(phys >> 1));
        out16(uint16_t(address_port + 2), uint16_t(xfer.half_size - 1));
        ports().out8(xfer.page_port, uint8_t(phys >> 16));
        ports().out8(0xD4, uint8_t(ch & 3));
    } else {
        ports().out8(0x0C, 0);
        ports().out8(0x0B, mode);
        out16(uint16_t(2 * ch), uint16_t(phys));
        // Here the count is in bytes: two halves of 5512 give 11023.
        out16(uint16_t(2 * ch + 1), uint16_t(2 * xfer.half_size - 1));
        ports().out8(xfer.page_port, uint8_t(phys >> 16));
        // Bit 2 clear unmasks the channel; this comes last, when address, count and page are set.
        ports().out8(0x0A, ch);
    }
    // The four bytes form one DSP command, so no interrupt handler may run between them.
    bool was = interrupts_save_disable();
    bool ok = dsp_write(xfer.command) && dsp_write(xfer.mode) && dsp_write(uint8_t(xfer.block_count)) &&
              dsp_write(uint8_t(xfer.block_count >> 8));
    interrupts_restore(was);
    return ok;
}

void SoundHardware::dma_mask_channel() {
    uint8_t ch = xfer.dma_channel;
    if (ch < 4)
        ports().out8(0x0A, uint8_t(ch | 4));
    else
        ports().out8(0xD4, uint8_t((ch & 3) | 4));
}

// Returns the controller's current place as an offset into the buffer's selector. For a word
// channel with physical address 0x12000 and a register value of 0x9100, the difference to 0x9000
// is 0x100 words, so 0x200 bytes past dma.start.
uint16_t SoundHardware::dma_position() {
    uint8_t ch = xfer.dma_channel;
    auto in16 = [&](uint16_t port) {
        uint8_t low = ports().in8(port);
        return uint16_t(low | ports().in8(port) << 8);
    };
    uint16_t bytes;
    if (ch >= 4) {
        ports().out8(0xD8, 0);
        bytes = uint16_t((in16(uint16_t(0xC0 + 4 * (ch & 3))) - uint16_t(dma.physical >> 1)) * 2);
    } else {
        ports().out8(0x0C, 0);
        bytes = uint16_t(in16(uint16_t(2 * ch)) - uint16_t(dma.physical));
    }
    return uint16_t(dma.start + bytes);
}

void SoundHardware::dsp_pause_dma() {
    // Cleared before the DSP is told, so that an output interrupt still on its way is acknowledged
    // without asking for more data.
    xfer.running = 0;
    dsp_write(xfer.width ? 0xD5 : 0xD0);
    dma_mask_channel();
}

// Copies in pieces that end where the source's 64 KB segment ends, then goes on at offset 0 of the
// next selector. With offset 0xF000 and count 0x2000 that makes two pieces of 0x1000. The
// destination is not split, so it must have room for count bytes from dest on. Returns the
// advanced source pointer, ready for the next call.
x86::FarPtr SoundHardware::copy_to_dma(uint16_t dest, x86::FarPtr src, uint32_t count) {
    while (count > 0) {
        uint32_t chunk = std::min<uint32_t>(count, 0x10000u - src.off);
        auto from = memory().span(src, chunk);
        auto to = memory().span({dma.selector, dest}, chunk);
        std::copy(from.begin(), from.end(), to.begin());
        count -= chunk;
        dest = uint16_t(dest + chunk);
        uint32_t off = uint32_t(src.off) + chunk;
        src = off >= 0x10000 ? x86::FarPtr{uint16_t(src.seg + win16::Kernel::AHINCR), 0}
                             : x86::FarPtr{src.seg, uint16_t(off)};
    }
    return src;
}

// The mirror of copy_to_dma: here the destination may cross segments and the advanced destination
// is returned.
x86::FarPtr SoundHardware::copy_from_dma(x86::FarPtr dest, uint16_t src, uint32_t count) {
    while (count > 0) {
        uint32_t chunk = std::min<uint32_t>(count, 0x10000u - dest.off);
        auto from = memory().span({dma.selector, src}, chunk);
        auto to = memory().span(dest, chunk);
        std::copy(from.begin(), from.end(), to.begin());
        count -= chunk;
        src = uint16_t(src + chunk);
        uint32_t off = uint32_t(dest.off) + chunk;
        dest = off >= 0x10000 ? x86::FarPtr{uint16_t(dest.seg + win16::Kernel::AHINCR), 0}
                              : x86::FarPtr{dest.seg, uint16_t(off)};
    }
    return dest;
}

void SoundHardware::fill_silence(uint16_t dest, uint32_t count) {
    if (count == 0) return;
    auto to = memory().span({dma.selector, dest}, count);
    // Signed 16-bit samples rest at 0, unsigned 8-bit ones at 0x80; xfer.width must already
    // describe the current format.
    std::fill(to.begin(), to.end(), xfer.width ? 0x00 : 0x80);
}

// ---- reset and probe ----

bool SoundHardware::dsp_reset_at(uint16_t port) {
    ports().out8(uint16_t(port + 6), 1);
    ports().out8(uint16_t(port + 6), 0);  // the delay loop between the two writes takes no virtual time
    // A working DSP answers a reset with 0xAA. Any other byte uses up a try, so leftover data does
    // not end the wait.
    for (unsigned i = 0; i < DSP_RESET_TRIES; ++i)
        if (dsp_read_at(port) == 0xAA) return true;
    return false;
}

uint16_t SoundHardware::dsp_reset() { return dsp_reset_at(config.port) ? 0 : 0xFFFF; }

// Finds the DSP version at a port. If the VxD reports that same port, its version is taken and the
// card is not touched; otherwise the DSP is reset and asked. The configuration receives the
// version on success alone.
SoundHardware::Probe SoundHardware::dsp_probe(uint16_t port) {
    if (port == 0xFFFF) return {ERROR_PORT, 0};
    if (!vxd_entry.is_null()) {
        if (auto info = get_vxd_info(); info && info->port == port) {
            config.dsp_version = info->version;
            return {0, info->version};
        }
    }
    if (!dsp_reset_at(port)) return {ERROR_PORT, 0};
    auto version = dsp_version_at(port);
    if (!version) return {ERROR_PORT, 0};
    if (options.probe_reads_version_twice) {
        auto again = dsp_version_at(port);
        if (!again) return {ERROR_PORT, 0};
        // Two readings that disagree are marked by bit 15.
        if (*again != *version) *again |= 0x8000;
        version = again;
    }
    config.dsp_version = *version;
    return {0, config.dsp_version};
}

// Command 0xE1 answers with the major and then the minor number, so DSP 4.13 gives 0x040D. A
// timeout at any of the three steps gives nullopt.
std::optional<uint16_t> SoundHardware::dsp_version_at(uint16_t port) {
    if (!dsp_write_at(port, 0xE1)) return std::nullopt;
    auto major = dsp_read_at(port);
    if (!major) return std::nullopt;
    auto minor = dsp_read_at(port);
    if (!minor) return std::nullopt;
    return uint16_t(*major << 8 | *minor);
}

// ---- interrupts ----

bool SoundHardware::interrupts_save_disable() {
    bool was = p_.machine.interrupts_enabled();
    p_.machine.cli();
    return was;
}

void SoundHardware::interrupts_restore(bool was_enabled) {
    // Interrupts come back on just for the caller that found them on, so nested pairs keep them
    // off until the outermost one ends.
    if (was_enabled) p_.machine.sti();
}

// Returns the previous mask bit so that the caller can put it back. IRQ 10 is bit 0x04 of port
// 0xA1. Interrupts are off because the read and the write share the register with the other IRQ
// lines.
uint8_t SoundHardware::pic_set_mask(uint8_t irq, bool masked) {
    bool was = interrupts_save_disable();
    uint16_t port = irq < 8 ? 0x21 : 0xA1;
    uint8_t bit = uint8_t(1u << (irq & 7));
    uint8_t old = ports().in8(port);
    uint8_t now = masked ? uint8_t(old | bit) : uint8_t(old & ~bit);
    if (now != old) ports().out8(port, now);
    interrupts_restore(was);
    return (old & bit) ? 1 : 0;
}

x86::FarPtr SoundHardware::swap_irq_vector(uint8_t irq, x86::FarPtr handler) {
    // The master's lines start at vector 8 and the slave's at 0x70: IRQ 5 is vector 0x0D and IRQ
    // 10 is 0x72.
    uint8_t vector = uint8_t(irq < 8 ? irq + 8 : irq + 0x68);
    x86::Regs r;
    r.set_ah(0x35);
    r.set_al(vector);
    p_.machine.interrupt(0x21, r);
    x86::FarPtr old{r.es, r.bx()};
    r = {};
    r.set_ah(0x25);
    r.set_al(vector);
    r.ds = handler.seg;
    r.set_dx(handler.off);
    p_.machine.interrupt(0x21, r);
    return old;
}

void SoundHardware::send_eoi(uint8_t slave, uint8_t master) {
    if (slave) ports().out8(0xA0, slave);
    ports().out8(0x20, master);
}

void SoundHardware::irq_test_isr() {
    ++irq_test_counter_;
    // The read acknowledges the DSP's 8-bit interrupt and has to come before the end-of-interrupt,
    // or the line would stay high.
    ports().in8(uint16_t(test_port_ + 0x0E));
    send_eoi(test_eoi_slave_, test_eoi_master_);
}

// Checks that the card really interrupts on the given IRQ by making the DSP raise ten interrupts
// and counting them. It works from its arguments, not from config. Each failure inside the loop
// breaks out, so the old mask and vector are put back whatever the result. With verification
// switched off it succeeds without a test.
uint16_t SoundHardware::verify_irq(uint16_t port, uint8_t irq) {
    if (!verify_interrupt) return 0;
    if (irq == 0 || irq > 15) return ERROR_INT;
    auto [slave, master] = eoi_commands(irq);
    test_port_ = port;
    test_eoi_slave_ = slave;
    test_eoi_master_ = master;

    // The handler runs at interrupt time, when its code must not be paged out.
    p_.kernel.GlobalPageLock(code_);
    bool was = interrupts_save_disable();
    x86::FarPtr old_vector = swap_irq_vector(irq, irq_test_at_);
    interrupts_restore(was);
    uint8_t old_mask = pic_set_mask(irq, false);

    unsigned start = irq_test_counter_;
    for (int i = 0; i < 10; ++i) {
        pic_set_mask(irq, false);
        unsigned before = irq_test_counter_;
        if (!dsp_write_at(port, 0xF2)) break;
        for (unsigned t = 0; t < IRQ_WAIT_TESTS && irq_test_counter_ == before; ++t) {
        }
        // Command 0xF2 asks for one interrupt; none means a wrong IRQ, and more than one means
        // that something else uses the line.
        if (irq_test_counter_ - before != 1) break;
        bool w = interrupts_save_disable();
        // Selects the master's in-service register for the next read. If a level is still in
        // service there, a nonspecific end-of-interrupt clears it before the next round.
        ports().out8(0x20, 0x0B);
        if (ports().in8(0x20) != 0) ports().out8(0x20, 0x20);
        interrupts_restore(w);
    }
    uint16_t result = irq_test_counter_ - start == 10 ? 0 : ERROR_INT;

    // The mask goes back before the vector, so the old handler is not put behind a line that the
    // test had opened.
    pic_set_mask(irq, old_mask != 0);
    was = interrupts_save_disable();
    swap_irq_vector(irq, old_vector);
    interrupts_restore(was);
    p_.kernel.GlobalPageUnlock(code_);
    return result;
}

uint16_t SoundHardware::verify_dma(uint16_t, uint8_t) { return 0; }

// The vector is set before the line is opened, so the first interrupt finds the handler. The two
// flags let repeated calls pass; a second swap would save our own handler as the old one.
void SoundHardware::install_interrupt() {
    if (!vector_installed_) {
        saved_vector_ = swap_irq_vector(config.irq, card_isr_at_);
        vector_installed_ = true;
    }
    if (!mask_changed_) {
        saved_mask_bit_ = pic_set_mask(config.irq, false);
        mask_changed_ = true;
    }
}

void SoundHardware::restore_irq_mask() {
    if (!mask_changed_) return;
    // The saved bit belongs to config.irq, which must not change between install_interrupt and the
    // two restores.
    pic_set_mask(config.irq, saved_mask_bit_ != 0);
    mask_changed_ = false;
}

void SoundHardware::restore_irq_vector() {
    if (!vector_installed_) return;
    swap_irq_vector(config.irq, saved_vector_);
    vector_installed_ = false;
}

// Serves the card's shared interrupt. The status register has bit 0 for 8-bit DMA, bit 1 for
// 16-bit DMA and bit 2 for the MPU-401. Selecting it changes the mixer index, which is why mixer
// accesses elsewhere run with interrupts off.
void SoundHardware::card_isr() {
    ports().out8(uint16_t(config.port + 4), 0x82);
    uint8_t status = ports().in8(uint16_t(config.port + 5));
    if (status & 0x07) {
        p_.mmsystem.StackEnter();
        // Other devices may interrupt from here on, while our own level stays blocked until the
        // end-of-interrupt below. Interrupts go off again before the stack is switched back.
        p_.machine.sti();
        // MIDI input first, then the DMA sources of the same interrupt: a source left unacknowledged would
        // keep the shared line high, and the edge-triggered controller would see no further interrupt.
        if (status & 0x04) midi_in_drain();
        if (status & 0x03) dma_irq_service(status);
        p_.machine.cli();
        p_.mmsystem.StackLeave();
    }
    send_eoi(config.eoi_slave, config.eoi_master);
}

// Reads until the MPU-401 has no input left. Input left behind would keep the card's shared line high, and
// the edge-triggered controller would then see no further interrupt, for MIDI or for wave transfers. The
// time one interrupt spends here stays bounded: by the persistence or, when that is smaller, by a bound far
// above what the MPU-401 holds, since bytes arrive much more slowly than they are read.
void SoundHardware::midi_in_drain() {
    // A persistence of 0 stands for 65536 bytes; a small one such as 16 is raised to 4096 by the
    // next line.
    uint32_t persistence = config.midi_in_persistence ? config.midi_in_persistence : 0x10000u;
    uint32_t limit = std::max(persistence, MIDI_DRAIN_BOUND);
    for (uint32_t i = 0; i < limit; ++i) {
        // Bit 7 is set when no input waits.
        if (ports().in8(uint16_t(config.midi_port + 1)) & 0x80) break;
        uint8_t b = ports().in8(config.midi_port);
        // The byte has been read by now, so without a parser it is dropped and the line is still
        // released.
        if ((xfer.holders & MIDI_IN_PARSED) && midi_in_byte) midi_in_byte(b);
    }
}

void SoundHardware::dma_irq_service(uint8_t status) {
    if (xfer.holders & WAVE_IN_HOLDS) {
        ports().in8(xfer.ack_port);
        // The exclusive or with 3 swaps 1 and 2: 1 selects the half at dma.start, 2 the half that
        // begins half_size bytes later.
        xfer.half_toggle ^= 3;
        uint16_t half = uint16_t(dma.start + (xfer.half_toggle == 2 ? xfer.half_size : 0));
        if (input_half_done) input_half_done({dma.selector, half});
    } else if (xfer.holders & WAVE_OUT_HOLDS) {
        ports().in8(xfer.ack_port);
        // Tested after the acknowledge, so that an interrupt arriving after a pause still releases
        // the line.
        if (!xfer.running) return;
        if (output_half_done) output_half_done();
    } else {
        // Nobody holds a transfer, so ack_port may not fit this interrupt; the status bits choose
        // the port instead.
        ports().in8(uint16_t(config.port + ((status & 0x02) ? 0x0F : 0x0E)));
    }
}

// ---- acquire and release ----

std::optional<x86::Regs> SoundHardware::call_vxd(uint16_t function, uint16_t ax, uint16_t bx) {
    // Without a VxD the callers get nullopt and take their own path. Those that use the result
    // directly have tested the entry first.
    if (vxd_entry.is_null()) return std::nullopt;
    x86::Regs r;
    r.set_dx(function);
    r.set_ax(ax);
    r.set_bx(bx);
    p_.machine.call(vxd_entry, r);
    return r;
}

uint16_t SoundHardware::acquire_card() {
    if (owner_count == 0 && !vxd_entry.is_null()) {
        uint16_t answer = call_vxd(VXDAPI_ACQUIRE, config.port, ACQUIRE_DSP | ACQUIRE_RESET_IF_OTHER_VM)->ax();
        // A nonzero value in the low 15 bits is a refusal: it is returned and the owner count
        // stays as it was. Bit 15 alone does not refuse.
        if (answer & 0x7FFF) return answer;
        if ((answer & VXDAPI_DSP_USED_ELSEWHERE) && options.speaker_on_acquire) dsp_speaker_on();
    }
    ++owner_count;
    return 0;
}

// Gives back one hold. The VxD hears of the last one alone, and a call with no hold left does
// nothing.
uint16_t SoundHardware::release_card() {
    if (owner_count == 0) return 0;
    if (--owner_count == 0 && !vxd_entry.is_null()) return call_vxd(VXDAPI_RELEASE, config.port, ACQUIRE_DSP)->ax();
    return 0;
}

// Returns 0 on success, 1 on a failed step, or the VxD's answer if the card could not be acquired.
// After the acquire no step returns early, so the release is reached even when the reset failed.
uint16_t SoundHardware::reset_hardware(bool enable) {
    if (uint16_t a = acquire_card()) {
        if (options.reset_error) pending_error = options.reset_error;
        return a;
    }
    bool failed = dsp_reset() != 0;
    if (enable) {
        if (auto info = get_vxd_info()) {
            config.dsp_version = info->version;
        } else {
            if (auto version = dsp_version_at(config.port))
                config.dsp_version = *version;
            else
                failed = true;
        }
        if (options.mpu_reset_and_speaker) {
            mpu_command_ack(0xFF);
            dsp_speaker_on();
        }
    }
    if (release_card() != 0) failed = true;
    if (failed && options.reset_error) pending_error = options.reset_error;
    return failed ? 1 : 0;
}

// ---- the DMA buffer ----

uint16_t SoundHardware::vds_get_version() {
    x86::Regs r;
    r.set_ax(0x8102);
    r.set_dx(0);
    p_.machine.interrupt(0x4B, r);
    return r.carry() ? 0 : r.cx();
}

bool SoundHardware::vds_lock_buffer(uint16_t selector, uint16_t offset, uint32_t size) {
    x86::FarPtr dds{ds_, dds_offset_};
    // The service fills in this descriptor, and the unlock in dma_buffer_free passes the same one
    // again, so it must stay unchanged while the lock holds.
    memory().write(dds, win16::DmaDescriptor{size, offset, selector, 0, 0});
    x86::Regs r;
    r.set_ax(0x8103);
    r.set_dx(0x14);  // no automatic buffer, no 64 KB crossing
    r.es = ds_;
    r.set_di(dds_offset_);
    p_.machine.interrupt(0x4B, r);
    if (r.carry()) return false;
    dma.physical = memory().read<win16::DmaDescriptor>(dds).physical;
    return true;
}

// Prefers the VxD's buffer when it is large enough; otherwise allocates and locks a block of its
// own. Success means that the buffer is usable by both configured DMA channels, and a failure
// after the allocation undoes it.
bool SoundHardware::dma_buffer_alloc(uint16_t size) {
    if (auto r = call_vxd(VXDAPI_GET_DMA_BUFFER, 0, 0); r && !r->carry() && r->cx() >= size) {
        dma = {r->bx(), 0, uint32_t(r->dx()) << 16 | r->ax(), 0};
    } else {
        win16::Kernel& k = p_.kernel;
        uint16_t block = k.GlobalAlloc(win16::GMEM_SHARE, size);
        if (!block) return false;
        // Set before the lock, because vds_lock_buffer writes the physical address into this
        // record.
        dma = {block, 0, 0, block};
        if (!vds_lock_buffer(block, 0, size)) {
            k.GlobalFree(block);
            dma = {};
            // The lock fails if the buffer crosses a 64 KB boundary. In a block of twice the size,
            // one half avoids it: with size 0x4000 at physical 0xE000 the first half crosses
            // 0x10000, while the second runs from 0x12000 to 0x15FFF.
            block = k.GlobalAlloc(win16::GMEM_SHARE, uint32_t(size) * 2);
            if (!block) return false;
            dma = {block, 0, 0, block};
            if (!vds_lock_buffer(block, 0, size)) {
                if (vds_lock_buffer(block, size, size)) {
                    dma.start = size;
                } else {
                    k.GlobalFree(block);
                    dma = {};
                    pending_error = ERROR_DMA_BUFFER;
                    return false;
                }
            }
        }
        vds_locked_ = true;
    }
    for (uint8_t ch : {config.dma8, config.dma16}) {
        x86::Regs r;
        r.set_ax(0x810B);
        r.set_bx(ch);
        r.set_dx(0);
        p_.machine.interrupt(0x4B, r);
        if (r.carry()) {
            dma_buffer_free(size);
            pending_error = ERROR_DMA_BUFFER;
            return false;
        }
        // Counts the channels done, so that undoing after a failure on the second one enables just
        // the first again.
        ++translation_disabled_;
    }
    return true;
}

// Undoes the allocation: the translation of the channels is enabled again and the lock of our own block
// undone before the block is freed, so that enable after enable does not pile up locks and disables.
void SoundHardware::dma_buffer_free(uint16_t size) {
    // Same order as in dma_buffer_alloc, since the count says how many to undo from the front.
    const uint8_t channels[] = {config.dma8, config.dma16};
    for (unsigned i = 0; i < translation_disabled_; ++i) {
        x86::Regs r;
        r.set_ax(0x810C);
        r.set_bx(channels[i]);
        r.set_dx(0);
        p_.machine.interrupt(0x4B, r);
    }
    translation_disabled_ = 0;
    // A buffer from the VxD is not ours to unlock or free.
    if (auto r = call_vxd(VXDAPI_GET_DMA_BUFFER, 0, 0); r && !r->carry() && r->cx() >= size) return;
    if (vds_locked_) {
        x86::Regs r;
        r.set_ax(0x8104);
        r.set_dx(0);
        r.es = ds_;
        r.set_di(dds_offset_);
        p_.machine.interrupt(0x4B, r);
        vds_locked_ = false;
    }
    if (dma.block) {
        p_.kernel.GlobalPageUnlock(dma.block);
        p_.kernel.GlobalFree(dma.block);
    }
    dma = {};
}

void SoundHardware::get_vxd_entry() {
    x86::Regs r;
    r.set_ax(0x1684);
    r.set_bx(SOUND_VXD_ID);
    // ES:DI is cleared first, so a call that nobody answers leaves a null entry and vxd_entry
    // keeps its value.
    r.es = 0;
    r.set_di(0);
    p_.machine.interrupt(0x2F, r);
    x86::FarPtr entry{r.es, r.di()};
    if (!entry.is_null()) vxd_entry = entry;
}

std::optional<SoundHardware::VxdInfo> SoundHardware::get_vxd_info() {
    auto r = call_vxd(VXDAPI_GET_INFO, 0, 0);
    if (!r || r->carry()) return std::nullopt;
    return VxdInfo{r->ax(), r->dx()};
}

// Stores the settings together with what follows from them. The DMA channels are those returned by
// dma_page, so channel and page port match even after its fallback: a dma8 of 4 is stored as
// channel 1 with page port 0x83. The end-of-interrupt commands are worked out here so that
// card_isr just sends them.
void SoundHardware::store_config(uint16_t port, uint16_t midi_port, uint8_t irq, uint8_t dma8, uint8_t dma16,
                                 uint16_t persistence) {
    config.port = port;
    config.midi_port = midi_port;
    config.irq = irq;
    DmaPage p8 = dma_page(dma8), p16 = dma_page(dma16);
    config.dma8 = p8.channel;
    config.page8 = p8.port;
    config.dma16 = p16.channel;
    config.page16 = p16.port;
    auto [slave, master] = eoi_commands(irq);
    config.eoi_slave = slave;
    config.eoi_master = master;
    config.midi_in_persistence = persistence;
}

} // namespace sound
