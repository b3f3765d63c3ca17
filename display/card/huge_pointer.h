#pragma once
#include "platform/x86/memory.h"

#include <cstdint>
#include <span>
#include <vector>

namespace card {

// Huge pointers: when the 16-bit offset wraps, the selector moves on by __AHINCR.
x86::FarPtr huge_add(x86::FarPtr p, uint32_t delta);
// The n bytes at p: straight from memory when they lie in one segment, else gathered into `scratch`.
const uint8_t* huge_read(x86::Memory& m, x86::FarPtr p, uint32_t n, std::vector<uint8_t>& scratch);
void huge_write(x86::Memory& m, x86::FarPtr p, std::span<const uint8_t> bytes);

} // namespace card
