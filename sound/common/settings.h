#pragma once
#include "platform/win16/kernel.h"

#include <cstdint>

namespace sound {

// The SYSTEM.INI section both sound modules read.
constexpr const char* SETTINGS_SECTION = "sndblst.drv";
constexpr const char* SETTINGS_FILE = "system.ini";

// A hexadecimal key of the section: the digits in order, lower case taken as upper case, up to the first
// character that is not a digit; no prefix or suffix is recognised ("220" and "220h" give 220h, "0x220"
// gives 0). An absent or empty key gives `fallback`.
uint16_t read_hex_setting(const win16::Kernel& kernel, const char* key, uint16_t fallback);

} // namespace sound
