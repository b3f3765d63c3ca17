#pragma once
#include <cstdint>

namespace sound {

// MIDI input messages and notifications.
constexpr uint16_t MIDM_GETDEVCAPS = 54, MIDM_OPEN = 55, MIDM_CLOSE = 56, MIDM_PREPARE = 57, MIDM_UNPREPARE = 58,
                   MIDM_ADDBUFFER = 59, MIDM_START = 60, MIDM_STOP = 61, MIDM_RESET = 62;
constexpr uint16_t MIM_OPEN = 0x3C1, MIM_CLOSE = 0x3C2, MIM_DATA = 0x3C3, MIM_LONGDATA = 0x3C4, MIM_ERROR = 0x3C5,
                   MIM_LONGERROR = 0x3C6;

#pragma pack(push, 1)
struct MidiInCaps {
    uint16_t wMid;
    uint16_t wPid;
    uint16_t vDriverVersion;
    char szPname[32];
};
#pragma pack(pop)
static_assert(sizeof(MidiInCaps) == 38);

// The state of the incoming byte stream's parser.
struct MidiInParser {
    uint8_t sysex = 0;            // a system-exclusive message is being received
    uint8_t running_status = 0;   // the last channel status; 0 after a system status
    uint8_t needed = 0;           // data bytes still missing
    uint8_t collected = 0;        // bytes held, status included; 0 when no message is in progress
    uint32_t message = 0;         // status in the low byte, data bytes above it
    uint32_t message_time = 0;    // timestamp of the message being built, also of long buffers
    uint32_t time_base = 0;       // timeGetTime at open or at start
    uint32_t sysex_count = 0;     // bytes stored into the current long buffer
    uint32_t queue = 0;           // far pointer to the first MIDIHDR waiting for data
};

} // namespace sound
