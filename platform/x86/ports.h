#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace x86 {

// A device on the I/O bus. It answers the byte accesses of the ports it claims; it overrides the wider and the
// string accesses where the hardware treats them as one (a 16-bit data port, a FIFO).
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t in8(uint16_t port) = 0;
    virtual void out8(uint16_t port, uint8_t value) = 0;
    virtual uint16_t in16(uint16_t port) { return uint16_t(in8(port) | in8(uint16_t(port + 1)) << 8); }
    virtual void out16(uint16_t port, uint16_t value) {
        out8(port, uint8_t(value));
        out8(uint16_t(port + 1), uint8_t(value >> 8));
    }
    virtual uint32_t in32(uint16_t port) { return in16(port) | uint32_t(in16(uint16_t(port + 2))) << 16; }
    virtual void out32(uint16_t port, uint32_t value) {
        out16(port, uint16_t(value));
        out16(uint16_t(port + 2), uint16_t(value >> 16));
    }
};

struct PortAccess {
    enum class Dir : uint8_t { In, Out };
    Dir dir;
    uint8_t width;  // 8, 16 or 32
    uint16_t port;
    uint32_t value;
    friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

inline PortAccess port_in(uint16_t port, uint32_t value, uint8_t width = 8) {
    return {PortAccess::Dir::In, width, port, value};
}
inline PortAccess port_out(uint16_t port, uint32_t value, uint8_t width = 8) {
    return {PortAccess::Dir::Out, width, port, value};
}

// Bytes that reads of one data port return in order, kept by the device that claims the port. The device
// answers those reads from it; the bus, once told of it (PortBus::serve_reads), takes the next byte itself
// while nothing records, taps or hooks the accesses, and leaves an empty queue's port to the device.
struct ReadQueue {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    bool empty() const { return next == end; }
    uint8_t take() { return *next++; }
};

// The x86 I/O space. Unclaimed ports read all ones and ignore writes. A wide access goes to one device when it
// claims every byte of it, otherwise it is split into byte accesses as the ISA bus would.
class PortBus {
public:
    using Tap = std::function<void(const PortAccess&)>;

    PortBus();

    void claim(uint16_t first, uint16_t count, PortDevice& device);
    void release(uint16_t first, uint16_t count);
    PortDevice* device_at(uint16_t port) const { return devices_[port]; }

    // The byte accesses are inline: a transfer that moves every byte through a data port calls them in a loop.
    uint8_t in8(uint16_t port) {
        if (port == queue_port_ && !observed_ && !queue_->empty()) return queue_->take();
        PortDevice* d = devices_[port];
        uint8_t v = d ? d->in8(port) : 0xFF;
        note(PortAccess::Dir::In, 8, port, v);
        return v;
    }
    void out8(uint16_t port, uint8_t value) {
        if (PortDevice* d = devices_[port]) d->out8(port, value);
        note(PortAccess::Dir::Out, 8, port, value);
    }
    uint16_t in16(uint16_t port);
    void out16(uint16_t port, uint16_t value);
    uint32_t in32(uint16_t port);
    void out32(uint16_t port, uint32_t value);

    // Reads of `port` take their bytes from `queue` while it has any; one queue at a time, the last one named.
    // Releasing the port forgets it.
    void serve_reads(uint16_t port, ReadQueue& queue) {
        queue_port_ = port;
        queue_ = &queue;
    }

    // rep insb/insw/outsb/outsw on one port.
    void ins8(uint16_t port, std::span<uint8_t> dst);
    void outs8(uint16_t port, std::span<const uint8_t> src);
    void ins16(uint16_t port, std::span<uint16_t> dst);
    void outs16(uint16_t port, std::span<const uint16_t> src);

    // Recording of every access, in order, for tests that compare a sequence.
    void start_recording() {
        recording_ = true;
        recorded_.clear();
        update_observed();
    }
    std::vector<PortAccess> stop_recording();
    const std::vector<PortAccess>& recorded() const { return recorded_; }

    // A tap sees each access after it completed; a test uses one to act at an exact point (raise an interrupt
    // on the Nth status read). Returns an id for remove_tap.
    int add_tap(Tap tap);
    void remove_tap(int id);

    // Called after each access completes (the machine delivers pending interrupts there).
    void set_after_access(std::function<void()> fn) {
        after_access_ = std::move(fn);
        update_observed();
    }

private:
    bool one_device(uint16_t port, unsigned bytes) const;
    // After each access: the recording and the taps when there are any, then the machine's hook. The common
    // case, nothing recording, tapping or hooked, costs one test.
    void note(PortAccess::Dir dir, uint8_t width, uint16_t port, uint32_t value) {
        if (observed_) [[unlikely]]
            observe({dir, width, port, value});
    }
    void observe(const PortAccess& a);
    void update_observed() { observed_ = recording_ || !taps_.empty() || after_access_; }

    std::array<PortDevice*, 0x10000> devices_{};
    static constexpr uint32_t NO_PORT = 0x10000;
    uint32_t queue_port_ = NO_PORT;  // the port whose reads take from queue_, NO_PORT for none
    ReadQueue* queue_ = nullptr;
    bool observed_ = false;  // something to do after each access: recording, a tap or the hook
    bool recording_ = false;
    std::vector<PortAccess> recorded_;
    std::vector<std::pair<int, Tap>> taps_;
    int next_tap_ = 1;
    std::function<void()> after_access_;
};

} // namespace x86
