#pragma once
#include "platform/win16/kernel.h"
#include "platform/win16/mmsystem.h"
#include "platform/win16/user.h"
#include "sound/common/hardware.h"

#include <cstdint>

namespace sound {

// Messages of the auxiliary driver that read and write any mixer register.
constexpr uint16_t AUX_MSG_READ_MIXER = 0x4000, AUX_MSG_WRITE_MIXER = 0x4001;

// One auxiliary device: a mixer line with its capability fields, its registers and the volume last set.
struct AuxLine {
    uint16_t pid;
    uint16_t name_id;  // string resource of the device name
    uint16_t technology;
    uint32_t support;  // volume, and left/right for the stereo lines
    uint8_t left, right;  // mixer registers; the same one for a mono line
    uint8_t level_mask;   // the register bits that hold the level
    uint32_t cached = 0;  // left in the low word, right in the high word (0 for a mono line)
};

// The auxiliary audio driver for the card: seven devices, one per mixer line (wave, MIDI synthesiser, CD,
// line in, microphone, master, PC speaker), with volume get and set and raw mixer register access. It keeps
// its own copy of the hardware layer, with its own owner count, over its own data segment.
class Mirfoaux {
public:
    static constexpr const char* MODULE_NAME = "MIRFOAUX";
    static constexpr const char* DESCRIPTION = "aux:Quenmark MIRFO Auxiliary Audio";
    static constexpr uint16_t DEVICE_COUNT = 7;

    Mirfoaux(x86::Machine& m, win16::Kernel& k, win16::User& u, win16::MmSystem& mm);
    ~Mirfoaux();
    Mirfoaux(const Mirfoaux&) = delete;
    Mirfoaux& operator=(const Mirfoaux&) = delete;

    win16::DriverModule& module() { return module_; }

    // Exports.
    bool aux_lib_entry(const win16::LibraryEntryArgs& a);
    int16_t WEP(int16_t) { return 1; }
    uint32_t DRIVERPROC(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1, uint32_t lparam2);
    uint32_t AUXMESSAGE(uint16_t device, uint16_t msg, uint32_t user, uint32_t param1, uint32_t param2);

    // State the tests look at.
    SoundHardware& hardware() { return hw_; }
    uint8_t enable_count() const { return enable_count_; }
    uint16_t pending_error() const { return hw_.pending_error; }
    uint8_t verify_interrupt() const { return hw_.verify_interrupt; }

private:
    // Frame.
    uint16_t aux_driver_init(uint16_t instance);
    bool check_bus();
    SoundHardware::Probe aux_probe_hardware(uint16_t port);
    uint16_t aux_driver_enable();
    void aux_driver_disable();
    int16_t show_about_dialog(uint16_t parent);
    void show_error_box(uint16_t id);
    void show_pending_error();
    void show_string(uint16_t id);

    // Devices.
    void aux_get_caps(AuxLine& line, x86::FarPtr dst, uint32_t size);
    uint32_t aux_get_volume(AuxLine& line);
    void aux_set_volume(AuxLine& line, uint32_t volume);

    x86::Memory& mem() const { return m_.memory(); }

    x86::Machine& m_;
    win16::Kernel& k_;
    win16::User& u_;
    uint16_t module_handle_ = 0;
    uint16_t ds_ = 0, code_ = 0;
    win16::DriverModule module_;
    SoundHardware hw_;

    uint16_t instance_ = 0;
    uint8_t enable_count_ = 0;
    AuxLine lines_[DEVICE_COUNT];
};

} // namespace sound
