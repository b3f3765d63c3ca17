#pragma once
#include "platform/win16/kernel.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace win16 {

// Installable-driver messages and results.
constexpr uint16_t DRV_LOAD = 1, DRV_ENABLE = 2, DRV_OPEN = 3, DRV_CLOSE = 4, DRV_DISABLE = 5, DRV_FREE = 6,
                   DRV_CONFIGURE = 7, DRV_QUERYCONFIGURE = 8, DRV_INSTALL = 9, DRV_REMOVE = 10;
constexpr uint32_t DRVCNF_CANCEL = 0, DRVCNF_OK = 1, DRVCNF_RESTART = 2;
constexpr uint16_t DRVM_INIT = 100;

// Device messages.
constexpr uint16_t WODM_GETNUMDEVS = 3, WODM_GETDEVCAPS = 4, WODM_OPEN = 5, WODM_CLOSE = 6, WODM_PREPARE = 7,
                   WODM_UNPREPARE = 8, WODM_WRITE = 9, WODM_PAUSE = 10, WODM_RESTART = 11, WODM_RESET = 12,
                   WODM_GETPOS = 13, WODM_GETPITCH = 14, WODM_SETPITCH = 15, WODM_GETVOLUME = 16,
                   WODM_SETVOLUME = 17, WODM_GETPLAYBACKRATE = 18, WODM_SETPLAYBACKRATE = 19,
                   WODM_BREAKLOOP = 20;
constexpr uint16_t WIDM_GETNUMDEVS = 50, MODM_GETNUMDEVS = 1, MIDM_GETNUMDEVS = 53;
constexpr uint16_t WOM_OPEN = 0x3BB, WOM_CLOSE = 0x3BC, WOM_DONE = 0x3BD;

constexpr uint32_t MMSYSERR_NOERROR = 0, MMSYSERR_ERROR = 1, MMSYSERR_BADDEVICEID = 2, MMSYSERR_NOTENABLED = 3,
                   MMSYSERR_ALLOCATED = 4, MMSYSERR_INVALHANDLE = 5, MMSYSERR_NODRIVER = 6, MMSYSERR_NOMEM = 7,
                   MMSYSERR_NOTSUPPORTED = 8;
constexpr uint32_t WAVERR_BADFORMAT = 32, WAVERR_STILLPLAYING = 33, WAVERR_UNPREPARED = 34;

constexpr uint32_t WHDR_DONE = 0x01, WHDR_PREPARED = 0x02, WHDR_BEGINLOOP = 0x04, WHDR_ENDLOOP = 0x08,
                   WHDR_INQUEUE = 0x10;
constexpr uint32_t WAVE_FORMAT_QUERY = 0x0001;
constexpr uint32_t CALLBACK_TYPEMASK = 0x00070000, CALLBACK_NULL = 0, CALLBACK_WINDOW = 0x00010000,
                   CALLBACK_TASK = 0x00020000, CALLBACK_FUNCTION = 0x00030000;
constexpr uint16_t DCB_NOSWITCH = 0x0008;
constexpr uint16_t TIME_MS = 1, TIME_SAMPLES = 2, TIME_BYTES = 4;
constexpr uint16_t WAVE_FORMAT_PCM = 1;

#pragma pack(push, 1)
struct PcmWaveFormat {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
};
struct WaveOpenDesc {
    uint16_t hWave;
    uint32_t lpFormat;
    uint32_t dwCallback;
    uint32_t dwInstance;
};
struct WaveHdr {
    uint32_t lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uint32_t dwUser;
    uint32_t dwFlags;
    uint32_t dwLoops;
    uint32_t lpNext;
    uint32_t reserved;
};
struct MmTime {
    uint16_t wType;
    uint32_t value;  // ms, sample or cb, as wType says
    uint8_t smpte_rest[2];
};
struct WaveOutCaps {
    uint16_t wMid;
    uint16_t wPid;
    uint16_t vDriverVersion;
    char szPname[32];
    uint32_t dwFormats;
    uint16_t wChannels;
    uint32_t dwSupport;
};
#pragma pack(pop)
static_assert(sizeof(PcmWaveFormat) == 16);
static_assert(sizeof(WaveOpenDesc) == 14);
static_assert(sizeof(WaveHdr) == 32);
static_assert(sizeof(MmTime) == 8);
static_assert(sizeof(WaveOutCaps) == 48);

// What a loaded multimedia driver module offers MMSYSTEM: its library entry, its exports, its WEP.
struct LibraryEntryArgs {
    uint16_t instance, data_segment, heap_size;
    std::string command_line;
};
using DriverProcFn = std::function<uint32_t(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1,
                                            uint32_t lparam2)>;
using DeviceMessageFn =
    std::function<uint32_t(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2)>;
struct DriverModule {
    struct Export {
        uint16_t ordinal;
        std::string name;
        bool resident;
    };
    std::string name, description, file_version;
    uint16_t instance = 0, data_segment = 0, heap_size = 0;
    std::vector<Export> exports;
    std::function<bool(const LibraryEntryArgs&)> library_entry;  // false fails the load
    DriverProcFn driver_proc;
    std::map<std::string, DeviceMessageFn> device_entries;  // by export name: "WODMESSAGE", ...
    std::function<int16_t(int16_t)> wep;
};

// The multimedia system as a driver meets it: DriverCallback (recorded in order, and handed to a hook that
// may call back into the driver), StackEnter/StackLeave around interrupt-time work, timeGetTime on the
// virtual clock, and the loader that sends the installable-driver messages in the order Windows does.
class MmSystem {
public:
    // Each timeGetTime call takes this much virtual time, as a real call would, so that a poll loop on it
    // lets the machine run on.
    static constexpr uint64_t TIME_CALL_NS = 50 * x86::Clock::US;

    explicit MmSystem(x86::Machine& m) : m_(m) {}

    struct Callback {
        uint32_t callback;
        uint16_t flags, device, msg;
        uint32_t instance, param1, param2;
        bool at_interrupt;
        uint64_t time_ns;
        uint32_t header_flags;  // dwFlags of the WAVEHDR in param1 at the call, for WOM_DONE
    };
    bool DriverCallback(uint32_t callback, uint16_t flags, uint16_t device, uint16_t msg, uint32_t instance,
                        uint32_t param1, uint32_t param2);
    const std::vector<Callback>& callbacks() const { return callbacks_; }
    void clear_callbacks() { callbacks_.clear(); }
    std::function<void(const Callback&)> on_callback;

    void StackEnter();
    void StackLeave();
    unsigned stack_depth() const { return stack_depth_; }
    unsigned stack_entries() const { return stack_entries_; }

    uint32_t timeGetTime();

    // Loading: the library entry, then DRV_LOAD, DRV_ENABLE, DRV_OPEN, then DRVM_INIT to each device entry
    // (wave out, wave in, MIDI out, MIDI in, those exported). Returns false when the library entry failed
    // or DRV_LOAD answered 0.
    struct LoadResult {
        bool loaded = false;
        uint32_t enable = 0;  // DRV_ENABLE's answer
    };
    LoadResult load(DriverModule& d);
    // DRV_CLOSE, DRV_DISABLE, DRV_FREE, then WEP.
    void unload(DriverModule& d);
    static constexpr uint32_t DRIVER_ID = 1;
    static constexpr uint16_t DRIVER_HANDLE = 0x5A00;
    // The messages the loader sent, in order ("DRIVERPROC 1", "WODMESSAGE 100", ...).
    const std::vector<std::string>& loader_log() const { return loader_log_; }

private:
    x86::Machine& m_;
    std::vector<Callback> callbacks_;
    unsigned stack_depth_ = 0, stack_entries_ = 0;
    std::vector<std::string> loader_log_;
};

} // namespace win16
