/*
 * Constants for wave input messages and the device capability structure, packed to 6 + 32 + 4 + 2
 * = 44 bytes; natural alignment would move dwFormats and pad the whole to 48.
 */
#pragma once
#include "platform/win16/mmsystem.h"

#include <cstdint>

namespace win16 {

// Wave input messages and notifications.
constexpr uint16_t WIDM_GETDEVCAPS = 51, WIDM_OPEN = 52, WIDM_CLOSE = 53, WIDM_PREPARE = 54, WIDM_UNPREPARE = 55,
                   WIDM_ADDBUFFER = 56, WIDM_START = 57, WIDM_STOP = 58, WIDM_RESET = 59, WIDM_GETPOS = 60;
constexpr uint16_t WIM_OPEN = 0x3BE, WIM_CLOSE = 0x3BF, WIM_DATA = 0x3C0;

#pragma pack(push, 1)
struct WaveInCaps {
    uint16_t wMid;
    uint16_t wPid;
    uint16_t vDriverVersion;
    char szPname[32];
    uint32_t dwFormats;
    uint16_t wChannels;
};
#pragma pack(pop)
static_assert(sizeof(WaveInCaps) == 44);

} // namespace win16
