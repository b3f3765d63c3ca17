#pragma once
#include <cstdint>
#include <compare>

namespace x86 {

// selector:offset in protected mode, segment:offset in real mode.
struct FarPtr {
    uint16_t seg = 0;
    uint16_t off = 0;

    constexpr FarPtr() = default;
    constexpr FarPtr(uint16_t s, uint16_t o) : seg(s), off(o) {}

    // The dword form that 16-bit code stores: offset in the low word, segment in the high word.
    static constexpr FarPtr from_dword(uint32_t v) { return {uint16_t(v >> 16), uint16_t(v)}; }
    constexpr uint32_t to_dword() const { return (uint32_t(seg) << 16) | off; }
    // Real-mode linear address: segment x 16 + offset.
    constexpr uint32_t real_linear() const { return (uint32_t(seg) << 4) + off; }
    constexpr bool is_null() const { return seg == 0 && off == 0; }
    constexpr FarPtr operator+(uint16_t delta) const { return {seg, uint16_t(off + delta)}; }

    friend constexpr bool operator==(FarPtr, FarPtr) = default;
    friend constexpr auto operator<=>(FarPtr a, FarPtr b) { return a.to_dword() <=> b.to_dword(); }
};

} // namespace x86
