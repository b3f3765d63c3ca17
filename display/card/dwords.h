#pragma once
#include <cstdint>
#include <cstring>

namespace card {

// Little-endian loads and stores at any alignment, as the x86 makes them.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

inline uint32_t byte_swap32(uint32_t v) { return __builtin_bswap32(v); }

} // namespace card
