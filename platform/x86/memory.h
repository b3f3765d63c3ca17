#pragma once
#include "platform/x86/farptr.h"
#include "platform/x86/zeroed_bytes.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace x86 {

// What the hardware would fault on: an access outside a selector's limit, a null or free selector, a real-mode
// access that wraps its segment, or physical memory that is not there. It exists to catch our own mistakes.
class ProtectionFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class AddressMode { Real, Protected };

// A device that answers the processor's reads and writes of a range of physical addresses itself, as video
// memory with its latches and planes does. `offset` counts from the start of the range.
class MemoryDevice {
public:
    virtual ~MemoryDevice() = default;
    virtual uint8_t read8(uint32_t offset) = 0;
    virtual void write8(uint32_t offset, uint8_t value) = 0;
};

struct Descriptor {
    uint32_t base = 0;
    uint32_t limit = 0;  // highest valid offset
    bool present = false;
    bool code = false;
};

// The physical address space with a descriptor table. Addresses below 1 MB are conventional memory and the
// upper memory area; RAM above that serves Windows' global heap; further regions (host windows at high
// physical addresses) are mapped on demand. Linear and physical addresses are the same (no paging).
class Memory {
public:
    static constexpr uint32_t CONVENTIONAL_END = 0xA0000;
    static constexpr uint32_t UPPER_MEMORY_END = 0x100000;
    static constexpr uint16_t AHINCR = 8;  // distance between the selectors of a huge object

    explicit Memory(uint32_t ram_bytes = 16u << 20);

    uint32_t ram_size() const { return uint32_t(ram_.size()); }
    // Adds memory at [base, base+size) outside RAM; the region starts zeroed.
    void map_region(uint32_t base, uint32_t size);
    // Hands the accesses of [base, base+size) to `device` (over RAM or not). Typed and byte accesses reach it
    // byte by byte, lowest address first; a checked span over it faults, since the device has no plain bytes.
    void map_device(uint32_t base, uint32_t size, MemoryDevice& device);
    void unmap_device(uint32_t base);

    AddressMode mode() const { return mode_; }
    void set_mode(AddressMode m) {
        mode_ = m;
        ++layout_generation_;
    }

    // Changes whenever an address may come to mean other bytes (a descriptor, the mode, a device or region
    // mapping), so that a view taken from segment_bytes can be kept until it does.
    uint64_t layout_generation() const { return layout_generation_; }
    // The plain bytes a selector (in real mode a segment) addresses, from offset 0 to its limit, checked
    // once; empty when the selector is not present or any of those bytes is not plain memory.
    std::span<uint8_t> segment_bytes(uint16_t sel);

    // Descriptor table. Selectors are index*8 | 7 (local table, ring 3), so consecutive ones are AHINCR apart.
    uint16_t alloc_selector(uint32_t base, uint32_t limit, bool code = false);
    // `count` consecutive selectors, the i-th at base + i*64K with a limit of FFFFh (the last one `last_limit`).
    uint16_t alloc_huge_selectors(uint32_t base, unsigned count, uint32_t last_limit = 0xFFFF);
    void set_descriptor(uint16_t sel, const Descriptor& d);
    Descriptor descriptor(uint16_t sel) const;
    void free_selector(uint16_t sel);

    // Linear address of [p, p+len) in the current mode, checked.
    uint32_t linear(FarPtr p, uint32_t len = 1) const;

    // Checked spans: one check for a whole row or block, then plain access.
    std::span<uint8_t> span(FarPtr p, uint32_t len) { return phys(linear(p, len), len); }
    std::span<uint8_t> phys(uint32_t addr, uint32_t len);
    std::span<const uint8_t> phys(uint32_t addr, uint32_t len) const;

    uint8_t read8(FarPtr p) const { return read_phys<uint8_t>(linear(p, 1)); }
    uint16_t read16(FarPtr p) const { return read<uint16_t>(p); }
    uint32_t read32(FarPtr p) const { return read<uint32_t>(p); }
    void write8(FarPtr p, uint8_t v) { write_phys<uint8_t>(linear(p, 1), v); }
    void write16(FarPtr p, uint16_t v) { write<uint16_t>(p, v); }
    void write32(FarPtr p, uint32_t v) { write<uint32_t>(p, v); }

    uint8_t read8_phys(uint32_t a) const { return read_phys<uint8_t>(a); }
    uint16_t read16_phys(uint32_t a) const { return read_phys<uint16_t>(a); }
    uint32_t read32_phys(uint32_t a) const { return read_phys<uint32_t>(a); }
    void write8_phys(uint32_t a, uint8_t v) { write_phys<uint8_t>(a, v); }
    void write16_phys(uint32_t a, uint16_t v) { write_phys<uint16_t>(a, v); }
    void write32_phys(uint32_t a, uint32_t v) { write_phys<uint32_t>(a, v); }

    // Typed views of packed records (little-endian, as the x86 stores them).
    template <class T> T read(FarPtr p) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return read_phys<T>(linear(p, sizeof(T)));
    }
    template <class T> void write(FarPtr p, const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        write_phys<T>(linear(p, sizeof(T)), v);
    }
    template <class T> T read_phys(uint32_t a) const {
        T v;
        if (touches_device(a, sizeof(T)))
            device_read(a, &v, sizeof(T));
        else
            std::memcpy(&v, cphys(a, sizeof(T)).data(), sizeof(T));
        return v;
    }
    template <class T> void write_phys(uint32_t a, const T& v) {
        if (touches_device(a, sizeof(T)))
            device_write(a, &v, sizeof(T));
        else
            std::memcpy(phys(a, sizeof(T)).data(), &v, sizeof(T));
    }

    // A NUL-terminated string of at most max_len characters (the terminator not counted).
    std::string read_cstring(FarPtr p, uint32_t max_len) const;
    void write_bytes(FarPtr p, std::span<const uint8_t> bytes);
    std::vector<uint8_t> read_bytes(FarPtr p, uint32_t len) const;

private:
    struct Region {
        uint32_t base;
        ZeroedBytes bytes;
    };
    struct DeviceRange {
        uint32_t base, size;
        MemoryDevice* device;
    };
    bool touches_device(uint32_t addr, uint32_t len) const { return !devices_.empty() && device_overlap(addr, len); }
    bool device_overlap(uint32_t addr, uint32_t len) const;
    const DeviceRange* device_at(uint32_t addr) const;
    void device_read(uint32_t addr, void* dst, uint32_t len) const;
    void device_write(uint32_t addr, const void* src, uint32_t len);
    std::span<const uint8_t> plain(uint32_t addr, uint32_t len) const;
    std::span<const uint8_t> cphys(uint32_t addr, uint32_t len) const { return phys(addr, len); }
    const Descriptor& checked_descriptor(uint16_t sel) const;
    uint16_t free_index(unsigned count) const;

    AddressMode mode_ = AddressMode::Real;
    uint64_t layout_generation_ = 0;
    ZeroedBytes ram_;
    std::vector<Region> regions_;
    std::vector<DeviceRange> devices_;
    std::vector<Descriptor> table_;
};

// A selector's bytes taken once from segment_bytes and kept while the memory's layout stays the same, so that
// a loop over the rows of a bitmap checks a row by one comparison and then works on host memory.
class SegmentView {
public:
    // [p, p+len) as host bytes, or null when they are not all plain bytes of p's segment.
    uint8_t* find(Memory& m, FarPtr p, uint32_t len) {
        if (p.seg != selector_ || m.layout_generation() != generation_) take(m, p.seg);
        if (len == 0) len = 1;
        return uint64_t(p.off) + len <= bytes_.size() ? bytes_.data() + p.off : nullptr;
    }
    // The same, through the checked span (which faults) for bytes the view does not hold.
    uint8_t* at(Memory& m, FarPtr p, uint32_t len) {
        if (uint8_t* h = find(m, p, len)) return h;
        return m.span(p, len).data();
    }

private:
    void take(Memory& m, uint16_t sel) {
        selector_ = sel;
        generation_ = m.layout_generation();
        bytes_ = m.segment_bytes(sel);
    }

    uint16_t selector_ = 0;
    uint64_t generation_ = ~uint64_t(0);
    std::span<uint8_t> bytes_;
};

} // namespace x86
