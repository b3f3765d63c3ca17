/*
 * Serves guest DMA programming through ports and moves blocks between devices and physical memory
 * as programmed. Port writes fill channels_, and read_memory and write_memory both go through
 * transfer, which advances the same address and count that port reads return. Because devices move
 * their bytes lazily, in8 runs the registered catch-up callbacks before it looks at a register.
 */
#include "platform/hw/dma.h"

#include <algorithm>

namespace hw {

namespace {

// Page register port of each channel (4, the cascade, has none of its own).
constexpr uint16_t PAGE_PORT[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

int channel_of_page_port(uint16_t port) {
    for (int i = 0; i < 8; ++i)
        if (PAGE_PORT[i] == port) return i;
    return -1;
}

} // namespace

DmaControllers::DmaControllers(x86::Machine& m) : m_(m) {
    m_.ports().claim(0x00, 0x10, *this);
    // Twice as wide as the first range because this controller's registers sit two ports apart.
    m_.ports().claim(0xC0, 0x20, *this);
    for (uint16_t p : PAGE_PORT) m_.ports().claim(p, 1, *this);
}

DmaControllers::~DmaControllers() {
    m_.ports().release(0x00, 0x10);
    m_.ports().release(0xC0, 0x20);
    for (uint16_t p : PAGE_PORT) m_.ports().release(p, 1);
}

uint32_t DmaControllers::next_physical(unsigned n) const {
    const ChannelState& c = channels_[n & 7];
    // Page 12h with address 3456h gives 123456h.
    if (n < 4) return uint32_t(c.page) << 16 | c.address;
    // The address counts words, so its top bit lands on bit 16 and page bit 0 is dropped: page 13h
    // with address 8000h gives 130000h.
    return uint32_t(c.page & 0xFE) << 16 | uint32_t(c.address) << 1;
}

size_t DmaControllers::read_memory(unsigned channel, std::span<uint8_t> dst) {
    return transfer(channel, dst.size(), MODE_READ, dst.data(), nullptr);
}

size_t DmaControllers::write_memory(unsigned channel, std::span<const uint8_t> src) {
    return transfer(channel, src.size(), MODE_WRITE, nullptr, src.data());
}

// Exactly one of read_to and write_from is set and selects the direction of the copy. Channel
// numbers that move nothing return 0 before channels_ is indexed.
size_t DmaControllers::transfer(unsigned n, size_t bytes, uint8_t type, uint8_t* read_to,
                                const uint8_t* write_from) {
    if (n > 7 || n == 4) return 0;
    ChannelState& c = channels_[n];
    unsigned unit = n < 4 ? 1 : 2;
    size_t done = 0;
    x86::Memory& mem = m_.memory();
    // Word channels leave an odd last byte alone: a request for 5 bytes moves 4.
    while (done + unit <= bytes) {
        if (c.masked || (c.mode & 0x0C) != type) break;
        uint32_t at = next_physical(n);
        // A run up to terminal count or the end of the address's 64K (128K for words) wrap, as one block.
        uint32_t units_left = uint32_t(c.count) + 1;
        // A descending channel goes one unit at a time, since a block copy runs upwards in memory.
        uint32_t units_to_wrap = (c.mode & MODE_DOWN) ? 1 : 0x10000u - c.address;
        // With count 31, address FFF0h and 100 bytes asked on channel 1, the first run is 16 units
        // up to the wrap and the second is the 16 left to terminal count.
        uint32_t run = uint32_t(std::min<size_t>({(bytes - done) / unit, units_left, units_to_wrap}));
        std::span<uint8_t> block = mem.phys(at, run * unit);
        if (read_to)
            std::copy(block.begin(), block.end(), read_to + done);
        else
            std::copy(write_from + done, write_from + done + run * unit, block.begin());
        done += run * unit;
        // The cast wraps the address within 16 bits, so the page never changes.
        c.address = uint16_t((c.mode & MODE_DOWN) ? c.address - run : c.address + run);
        // Terminal count: in auto-initialise mode the loop carries on from the base address, so
        // one call can go round the buffer several times.
        if (run == units_left) {
            status_[n / 4] |= uint8_t(1u << (n & 3));
            c.count = c.base_count;
            c.address = c.base_address;
            if (!(c.mode & MODE_AUTOINIT)) {
                c.masked = true;
                break;
            }
        } else {
            // The register holds the units left minus one: 31 less a run of 16 leaves 15, meaning
            // 16 to go.
            c.count = uint16_t(c.count - run);
        }
    }
    return done;
}

// The first id is 1, and the callback stays registered until its owner passes that id to
// remove_requester.
int DmaControllers::add_requester(std::function<void()> catch_up) {
    requesters_[++next_requester_] = std::move(catch_up);
    return next_requester_;
}

void DmaControllers::remove_requester(int id) { requesters_.erase(id); }

uint8_t DmaControllers::in8(uint16_t port) {
    // These may come back into transfer and change channels_, so they must run before the value is
    // picked. A callback must not remove its own entry, which would break this loop.
    for (auto& [id, catch_up] : requesters_) catch_up();
    if (port < 0x10) return controller_in(0, port);
    // Port C2h becomes register 1, the count of channel 4.
    if (port >= 0xC0 && port < 0xE0) return controller_in(1, (port - 0xC0) / 2);
    int ch = channel_of_page_port(port);
    return ch >= 0 ? channels_[ch].page : 0xFF;
}

void DmaControllers::out8(uint16_t port, uint8_t value) {
    if (port < 0x10) return controller_out(0, port, value);
    if (port >= 0xC0 && port < 0xE0) return controller_out(1, (port - 0xC0) / 2, value);
    int ch = channel_of_page_port(port);
    if (ch >= 0) channels_[ch].page = value;
}

uint8_t DmaControllers::controller_in(unsigned ctl, unsigned reg) {
    if (reg < 8) {
        // Even registers are addresses and odd ones counts: register 5 of controller 1 is the
        // count of channel 6.
        ChannelState& c = channels_[ctl * 4 + reg / 2];
        uint16_t v = (reg & 1) ? c.count : c.address;
        // One flip-flop per controller serves all its address and count registers, for reads and
        // writes alike, so an unpaired access shifts the byte order of the next one.
        bool high = flip_flop_[ctl];
        flip_flop_[ctl] = !high;
        return uint8_t(high ? v >> 8 : v);
    }
    if (reg == 8) {
        uint8_t s = status_[ctl];
        // Reading the status clears the terminal-count bits, so each is reported once.
        status_[ctl] = 0;
        return s;
    }
    return 0xFF;
}

void DmaControllers::controller_out(unsigned ctl, unsigned reg, uint8_t value) {
    if (reg < 8) {
        ChannelState& c = channels_[ctl * 4 + reg / 2];
        bool high = flip_flop_[ctl];
        flip_flop_[ctl] = !high;
        // Each byte replaces half of the base and copies the whole base to the current value: base
        // 1234h with a low byte of CDh gives 12CDh in both.
        auto set = [&](uint16_t& base, uint16_t& current) {
            base = high ? uint16_t((base & 0x00FF) | value << 8) : uint16_t((base & 0xFF00) | value);
            current = base;
        };
        if (reg & 1)
            set(c.base_count, c.count);
        else
            set(c.base_address, c.address);
        return;
    }
    switch (reg) {
    case 0x0A:  // single mask
        // 05h masks the controller's channel 1, and 01h unmasks it.
        channels_[ctl * 4 + (value & 3)].masked = value & 0x04;
        break;
    case 0x0B:  // mode
        channels_[ctl * 4 + (value & 3)].mode = value;
        break;
    case 0x0C:  // clear the byte pointer flip-flop
        flip_flop_[ctl] = false;
        break;
    case 0x0D:  // master clear
        flip_flop_[ctl] = false;
        status_[ctl] = 0;
        for (unsigned i = 0; i < 4; ++i) channels_[ctl * 4 + i].masked = true;
        break;
    case 0x0E:  // clear all masks
        for (unsigned i = 0; i < 4; ++i) channels_[ctl * 4 + i].masked = false;
        break;
    case 0x0F:  // write all masks
        for (unsigned i = 0; i < 4; ++i) channels_[ctl * 4 + i].masked = value & (1u << i);
        break;
    default:
        break;
    }
}

} // namespace hw
