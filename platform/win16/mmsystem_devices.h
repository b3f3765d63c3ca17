/*
 * Constants and packed structures for the MIDI output and auxiliary device messages of 16-bit
 * Windows. One-byte packing and fixed-width fields keep each structure in the byte layout that
 * 16-bit code uses, so one can be copied whole to or from emulated memory, and the assertions stop
 * the build when a size changes.
 */
#pragma once
#include "platform/win16/mmsystem.h"

#include <cstdint>

namespace win16 {

// MIDI output messages, notifications, errors and header flags.
constexpr uint16_t MODM_GETDEVCAPS = 2, MODM_OPEN = 3, MODM_CLOSE = 4, MODM_PREPARE = 5, MODM_UNPREPARE = 6,
                   MODM_DATA = 7, MODM_LONGDATA = 8, MODM_RESET = 9;
constexpr uint16_t MOM_OPEN = 0x3C7, MOM_CLOSE = 0x3C8, MOM_DONE = 0x3C9;
constexpr uint32_t MIDIERR_UNPREPARED = 64, MIDIERR_STILLPLAYING = 65, MIDIERR_NOMAP = 66, MIDIERR_NOTREADY = 67;
constexpr uint32_t MHDR_DONE = 0x01, MHDR_PREPARED = 0x02, MHDR_INQUEUE = 0x04;
constexpr uint16_t MOD_MIDIPORT = 1;

// Auxiliary device messages and capability bits.
constexpr uint16_t AUXDM_GETNUMDEVS = 3, AUXDM_GETDEVCAPS = 4, AUXDM_GETVOLUME = 5, AUXDM_SETVOLUME = 6;
constexpr uint32_t AUXCAPS_VOLUME = 0x0001, AUXCAPS_LRVOLUME = 0x0002;

#pragma pack(push, 1)
struct MidiOpenDesc {
    uint16_t hMidi;
    uint32_t dwCallback;
    uint32_t dwInstance;
};
struct MidiHdr {
    // Far pointers stay 32-bit values here; a host pointer could be wider and would shift the
    // fields behind it.
    uint32_t lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uint32_t dwUser;
    uint32_t dwFlags;
    uint32_t lpNext;
    uint32_t reserved;
};
struct MidiOutCaps {
    uint16_t wMid;
    uint16_t wPid;
    uint16_t vDriverVersion;
    char szPname[32];
    uint16_t wTechnology;
    uint16_t wVoices;
    uint16_t wNotes;
    uint16_t wChannelMask;
    uint32_t dwSupport;
};
struct AuxCaps {
    uint16_t wMid;
    uint16_t wPid;
    uint16_t vDriverVersion;
    char szPname[32];
    uint16_t wTechnology;
    uint32_t dwSupport;
};
#pragma pack(pop)
// 2 + 4 + 4 bytes; with natural alignment two bytes of padding after hMidi would make it 12.
static_assert(sizeof(MidiOpenDesc) == 10);
static_assert(sizeof(MidiHdr) == 28);
static_assert(sizeof(MidiOutCaps) == 50);
static_assert(sizeof(AuxCaps) == 44);

} // namespace win16
