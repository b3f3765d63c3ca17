#pragma once
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <span>

namespace hw {

// The two 8237 DMA controllers with their page registers: channels 0-3 move bytes (ports 00h-0Fh), channels
// 4-7 move words (ports C0h-DFh, addresses and counts in words, the page register giving address bits
// 17-23). A device asks for the bytes of a transfer; the controller walks its address and count over
// physical memory, reloading both at terminal count in auto-initialise mode and masking the channel otherwise.
class DmaControllers : public x86::PortDevice {
public:
    explicit DmaControllers(x86::Machine& m);
    ~DmaControllers() override;

    // Memory to device (a read transfer): fills `dst` with what the channel delivers and returns how many
    // bytes it delivered (fewer when it is masked, programmed the other way, or stops at terminal count).
    size_t read_memory(unsigned channel, std::span<uint8_t> dst);
    // Device to memory (a write transfer).
    size_t write_memory(unsigned channel, std::span<const uint8_t> src);

    // A device that moves its bytes when it catches up with the virtual clock registers how to catch up, so
    // that a read of a channel's address or count sees every byte moved by now.
    int add_requester(std::function<void()> catch_up);
    void remove_requester(int id);

    // Programmed state for tests.
    struct ChannelState {
        uint16_t base_address = 0, base_count = 0;
        uint16_t address = 0, count = 0;  // current values
        uint8_t mode = 0;
        uint8_t page = 0;
        bool masked = true;
    };
    const ChannelState& channel(unsigned n) const { return channels_[n & 7]; }
    // Physical address of the channel's next byte.
    uint32_t next_physical(unsigned channel) const;

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    static constexpr uint8_t MODE_WRITE = 0x04, MODE_READ = 0x08, MODE_AUTOINIT = 0x10, MODE_DOWN = 0x20;
    size_t transfer(unsigned channel, size_t bytes, uint8_t type, uint8_t* read_to, const uint8_t* write_from);
    void controller_out(unsigned ctl, unsigned reg, uint8_t value);
    uint8_t controller_in(unsigned ctl, unsigned reg);

    x86::Machine& m_;
    ChannelState channels_[8];
    std::map<int, std::function<void()>> requesters_;
    int next_requester_ = 0;
    bool flip_flop_[2] = {false, false};
    uint8_t status_[2] = {0, 0};
};

} // namespace hw
