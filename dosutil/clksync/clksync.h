#pragma once
#include "platform/dos/dos.h"

#include <cstdint>
#include <optional>

namespace clksync {

// Integer parts of the BIOS rates of 65543.33 ticks an hour, 1092.39 a minute and 18.21 a second.
constexpr uint32_t TICKS_PER_HOUR = 65543;
constexpr uint16_t TICKS_PER_MINUTE = 1092, TICKS_PER_SECOND = 18;

// Two-digit BCD to binary: high nibble x 10 + low nibble.
constexpr unsigned bcd_to_bin(uint8_t bcd) { return (bcd >> 4) * 10u + (bcd & 0x0Fu); }

// The tick count for a time of day; the minutes and seconds part is summed in 16 bits.
constexpr uint32_t ticks_for(unsigned hours, unsigned minutes, unsigned seconds) {
    return hours * TICKS_PER_HOUR + uint16_t(minutes * TICKS_PER_MINUTE + seconds * TICKS_PER_SECOND);
}

// Sets the BIOS tick count from the real-time clock; the program's main. Returns 0, or 1 without touching
// the tick count when the clock could not be read or gave no valid time.
int sync_tick_count(dos::Process& p);

} // namespace clksync
