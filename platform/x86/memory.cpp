/*
 * Models physical memory and the descriptor table, and turns far pointers into addresses. An
 * access by far pointer goes through linear, which checks the segment limit, and then to plain
 * bytes in RAM or a mapped region, or byte by byte to a device when the range touches one. Changes
 * of regions, devices or descriptors raise layout_generation_.
 */
#include "platform/x86/memory.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace x86 {

namespace {
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}
std::string where(FarPtr p) { return hex(p.seg) + ":" + hex(p.off); }
} // namespace

// Entry 0 is there from the start but set_descriptor refuses it, since selectors 0 to 7 count as
// null.
Memory::Memory(uint32_t ram_bytes) : ram_(ram_bytes), table_(1) {}

void Memory::map_region(uint32_t base, uint32_t size) {
    // In 64 bits, because a region that reaches up to 4 GB has its end at 100000000h, which 32
    // bits would wrap to 0.
    uint64_t end = uint64_t(base) + size;
    if (size == 0 || end > (uint64_t(1) << 32) || base < ram_.size())
        throw ProtectionFault("cannot map region at " + hex(base));
    for (const Region& r : regions_)
        if (base < uint64_t(r.base) + r.bytes.size() && r.base < end)
            throw ProtectionFault("region at " + hex(base) + " overlaps another");
    regions_.push_back({base, ZeroedBytes(size)});
    ++layout_generation_;
}

std::span<uint8_t> Memory::phys(uint32_t addr, uint32_t len) {
    auto s = std::as_const(*this).phys(addr, len);
    return {const_cast<uint8_t*>(s.data()), s.size()};
}

void Memory::map_device(uint32_t base, uint32_t size, MemoryDevice& device) {
    if (size == 0 || uint64_t(base) + size > (uint64_t(1) << 32) || device_overlap(base, size))
        throw ProtectionFault("cannot map a device at " + hex(base));
    devices_.push_back({base, size, &device});
    ++layout_generation_;
}

void Memory::unmap_device(uint32_t base) {
    std::erase_if(devices_, [base](const DeviceRange& d) { return d.base == base; });
    ++layout_generation_;
}

bool Memory::device_overlap(uint32_t addr, uint32_t len) const {
    uint64_t end = uint64_t(addr) + len;
    // Half-open ranges overlap when each starts before the other ends, so ranges that only touch
    // do not count.
    for (const DeviceRange& d : devices_)
        if (addr < uint64_t(d.base) + d.size && d.base < end) return true;
    return false;
}

const Memory::DeviceRange* Memory::device_at(uint32_t addr) const {
    for (const DeviceRange& d : devices_)
        if (addr >= d.base && addr - d.base < d.size) return &d;
    return nullptr;
}

// Byte by byte, lowest address first; bytes outside the device's range are plain memory.
void Memory::device_read(uint32_t addr, void* dst, uint32_t len) const {
    auto* out = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t a = addr + i;
        const DeviceRange* d = device_at(a);
        out[i] = d ? d->device->read8(a - d->base) : plain(a, 1)[0];
    }
}

void Memory::device_write(uint32_t addr, const void* src, uint32_t len) {
    const auto* in = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t a = addr + i;
        if (const DeviceRange* d = device_at(a))
            d->device->write8(a - d->base, in[i]);
        else
            const_cast<uint8_t&>(plain(a, 1)[0]) = in[i];
    }
}

std::span<const uint8_t> Memory::phys(uint32_t addr, uint32_t len) const {
    // A device has no bytes to point at; its reads and writes must go through read8 and write8.
    if (touches_device(addr, len)) throw ProtectionFault("no plain span over device memory at " + hex(addr));
    return plain(addr, len);
}

std::span<const uint8_t> Memory::plain(uint32_t addr, uint32_t len) const {
    uint64_t end = uint64_t(addr) + len;
    // The range has to lie within one block: RAM and a region right behind it are not joined.
    if (end <= ram_.size()) return {ram_.data() + addr, len};
    for (const Region& r : regions_)
        if (addr >= r.base && end <= uint64_t(r.base) + r.bytes.size()) return {r.bytes.data() + (addr - r.base), len};
    throw ProtectionFault("no memory at physical " + hex(addr) + " length " + hex(len));
}

uint16_t Memory::free_index(unsigned count) const {
    // 8192 is the size limit of an x86 descriptor table. Entries past the end of table_ count as
    // free, since set_descriptor grows it on demand.
    for (size_t first = 1; first + count <= 8192; ++first) {
        bool all_free = true;
        for (size_t i = first; i < first + count && all_free; ++i) all_free = i >= table_.size() || !table_[i].present;
        if (all_free) return uint16_t(first);
    }
    throw ProtectionFault("descriptor table full");
}

uint16_t Memory::alloc_selector(uint32_t base, uint32_t limit, bool code) {
    uint16_t index = free_index(1);
    // Index in the upper 13 bits, then the local-table bit and privilege level 3: index 1 gives
    // 0Fh.
    uint16_t sel = uint16_t(index << 3 | 7);
    set_descriptor(sel, {base, limit, true, code});
    return sel;
}

uint16_t Memory::alloc_huge_selectors(uint32_t base, unsigned count, uint32_t last_limit) {
    if (count == 0) throw ProtectionFault("huge allocation of no selectors");
    uint16_t first = free_index(count);
    // Each selector covers the next 64 KB, and consecutive ones differ by 8. With count 3 and base
    // 200000h the bases are 200000h, 210000h and 220000h; only the last gets last_limit.
    for (unsigned i = 0; i < count; ++i)
        set_descriptor(uint16_t((first + i) << 3 | 7),
                       {base + i * 0x10000u, i + 1 == count ? last_limit : 0xFFFFu, true, false});
    return uint16_t(first << 3 | 7);
}

void Memory::set_descriptor(uint16_t sel, const Descriptor& d) {
    size_t index = sel >> 3;
    if (index == 0) throw ProtectionFault("null selector");
    if (index >= table_.size()) table_.resize(index + 1);
    table_[index] = d;
    ++layout_generation_;
}

Descriptor Memory::descriptor(uint16_t sel) const {
    size_t index = sel >> 3;
    return index < table_.size() ? table_[index] : Descriptor{};
}

void Memory::free_selector(uint16_t sel) {
    // Throws for a null or absent selector, so freeing one twice faults.
    checked_descriptor(sel);
    table_[sel >> 3] = Descriptor{};
    ++layout_generation_;
}

const Descriptor& Memory::checked_descriptor(uint16_t sel) const {
    size_t index = sel >> 3;
    if (index == 0) throw ProtectionFault("null selector");
    if (index >= table_.size() || !table_[index].present) throw ProtectionFault("selector " + hex(sel) + " not present");
    return table_[index];
}

uint32_t Memory::linear(FarPtr p, uint32_t len) const {
    // An empty range is checked as one byte, which also keeps the subtraction of 1 below from
    // going under zero at offset 0.
    if (len == 0) len = 1;
    if (mode_ == AddressMode::Real) {
        if (uint32_t(p.off) + len > 0x10000) throw ProtectionFault("segment wrap at " + where(p));
        return p.real_linear();
    }
    const Descriptor& d = checked_descriptor(p.seg);
    // The limit is the last valid offset, not the size: with limit FFh and offset FEh, length 2
    // passes and length 3 faults.
    if (uint64_t(p.off) + len - 1 > d.limit)
        throw ProtectionFault("beyond limit " + hex(d.limit) + " at " + where(p) + " length " + hex(len));
    return d.base + p.off;
}

std::span<uint8_t> Memory::segment_bytes(uint16_t sel) {
    uint64_t base = 0, size = 0x10000;
    if (mode_ == AddressMode::Real) {
        base = uint32_t(sel) << 4;
    } else {
        size_t index = sel >> 3;
        // An empty span, not an exception, tells the caller that there is no direct view, here and
        // for devices or unmapped memory below.
        if (index == 0 || index >= table_.size() || !table_[index].present) return {};
        base = table_[index].base;
        size = uint64_t(table_[index].limit) + 1;
    }
    if (size >= (uint64_t(1) << 32) || base + size > (uint64_t(1) << 32)) return {};
    if (touches_device(uint32_t(base), uint32_t(size))) return {};
    uint64_t end = base + size;
    if (end <= ram_.size()) return {ram_.data() + base, size_t(size)};
    for (Region& r : regions_)
        if (base >= r.base && end <= uint64_t(r.base) + r.bytes.size())
            return {r.bytes.data() + (base - r.base), size_t(size)};
    return {};
}

std::string Memory::read_cstring(FarPtr p, uint32_t max_len) const {
    std::string s;
    for (uint32_t i = 0; i < max_len; ++i) {
        // Each byte is checked on its own, so a string that ends before the segment limit reads
        // without a fault even when max_len reaches past it.
        uint8_t c = read8(p + uint16_t(i));
        if (c == 0) break;
        s.push_back(char(c));
    }
    return s;
}

void Memory::write_bytes(FarPtr p, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    uint32_t len = uint32_t(bytes.size());
    uint32_t a = linear(p, len);
    if (touches_device(a, len))
        device_write(a, bytes.data(), len);
    else
        std::ranges::copy(bytes, phys(a, len).begin());
}

std::vector<uint8_t> Memory::read_bytes(FarPtr p, uint32_t len) const {
    if (len == 0) return {};
    uint32_t a = linear(p, len);
    if (touches_device(a, len)) {
        std::vector<uint8_t> out(len);
        device_read(a, out.data(), len);
        return out;
    }
    auto s = cphys(a, len);
    return {s.begin(), s.end()};
}

} // namespace x86
