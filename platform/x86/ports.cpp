/*
 * Routes port reads and writes through a table holding one device pointer per port, and reports
 * finished accesses to the recording, the taps and the hook while any of them is active. A wide
 * access goes whole to a device that owns all its ports; otherwise it is split into bytes, the low
 * byte at the lowest port. Whatever adds or removes an observer must call update_observed, because
 * note tests only that flag.
 */
#include "platform/x86/ports.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace x86 {

PortBus::PortBus() = default;

void PortBus::claim(uint16_t first, uint16_t count, PortDevice& device) {
    // The sum is taken in 32 bits so that it cannot wrap: first FFFFh with count 1 gives 10000h
    // and passes, count 2 gives 10001h and throws.
    if (uint32_t(first) + count > 0x10000) throw std::out_of_range("port range beyond FFFFh");
    for (uint32_t p = first; p < uint32_t(first) + count; ++p) {
        if (devices_[p] && devices_[p] != &device) throw std::logic_error("port already claimed");
        devices_[p] = &device;
    }
}

void PortBus::release(uint16_t first, uint16_t count) {
    for (uint32_t p = first; p < uint32_t(first) + count && p < 0x10000; ++p) devices_[p] = nullptr;
    // A queue whose port is released must be forgotten here, since in8 tries the queue before the
    // device table.
    if (queue_port_ >= first && queue_port_ < uint32_t(first) + count) {
        queue_port_ = NO_PORT;
        queue_ = nullptr;
    }
}

bool PortBus::one_device(uint16_t port, unsigned bytes) const {
    PortDevice* d = devices_[port];
    if (!d) return false;
    // Port numbers wrap at 64K, so a word access at FFFFh also asks about port 0.
    for (unsigned i = 1; i < bytes; ++i)
        if (devices_[uint16_t(port + i)] != d) return false;
    return true;
}

void PortBus::observe(const PortAccess& a) {
    if (recording_) recorded_.push_back(a);
    // The loop runs over a copy, so a tap may add or remove taps, itself included, without
    // invalidating the iteration.
    if (!taps_.empty())
        for (auto& [id, tap] : std::vector(taps_)) tap(a);
    if (after_access_) after_access_();
}

std::vector<PortAccess> PortBus::stop_recording() {
    recording_ = false;
    update_observed();
    return std::exchange(recorded_, {});
}

int PortBus::add_tap(Tap tap) {
    taps_.emplace_back(next_tap_, std::move(tap));
    update_observed();
    return next_tap_++;
}

void PortBus::remove_tap(int id) {
    std::erase_if(taps_, [id](const auto& t) { return t.first == id; });
    update_observed();
}

uint16_t PortBus::in16(uint16_t port) {
    uint16_t v;
    if (one_device(port, 2))
        v = devices_[port]->in16(port);
    else {
        // Devices are called directly rather than through PortBus::in8, so a split word is noted
        // once, as one 16-bit access.
        auto byte = [&](uint16_t p) -> uint16_t { return devices_[p] ? devices_[p]->in8(p) : 0xFF; };
        v = uint16_t(byte(port) | byte(uint16_t(port + 1)) << 8);
    }
    note(PortAccess::Dir::In, 16, port, v);
    return v;
}

void PortBus::out16(uint16_t port, uint16_t value) {
    if (one_device(port, 2))
        devices_[port]->out16(port, value);
    else
        for (uint16_t i = 0; i < 2; ++i)
            if (PortDevice* d = devices_[uint16_t(port + i)]) d->out8(uint16_t(port + i), uint8_t(value >> (8 * i)));
    note(PortAccess::Dir::Out, 16, port, value);
}

uint32_t PortBus::in32(uint16_t port) {
    uint32_t v = 0;
    if (one_device(port, 4))
        v = devices_[port]->in32(port);
    else
        for (uint16_t i = 0; i < 4; ++i) {
            PortDevice* d = devices_[uint16_t(port + i)];
            v |= uint32_t(d ? d->in8(uint16_t(port + i)) : 0xFF) << (8 * i);
        }
    note(PortAccess::Dir::In, 32, port, v);
    return v;
}

void PortBus::out32(uint16_t port, uint32_t value) {
    if (one_device(port, 4))
        devices_[port]->out32(port, value);
    else
        for (uint16_t i = 0; i < 4; ++i)
            if (PortDevice* d = devices_[uint16_t(port + i)]) d->out8(uint16_t(port + i), uint8_t(value >> (8 * i)));
    note(PortAccess::Dir::Out, 32, port, value);
}

void PortBus::ins8(uint16_t port, std::span<uint8_t> dst) {
    for (auto& b : dst) b = in8(port);
}

void PortBus::outs8(uint16_t port, std::span<const uint8_t> src) {
    for (uint8_t b : src) out8(port, b);
}

void PortBus::ins16(uint16_t port, std::span<uint16_t> dst) {
    for (auto& w : dst) w = in16(port);
}

void PortBus::outs16(uint16_t port, std::span<const uint16_t> src) {
    for (uint16_t w : src) out16(port, w);
}

} // namespace x86
