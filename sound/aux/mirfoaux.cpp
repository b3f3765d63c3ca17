/*
 * Runs the load, enable and disable side of an auxiliary audio driver and registers it with the
 * emulated Windows kernel. The constructor sets up the segments, the resources and the callbacks
 * through which the driver is entered. Loading checks the bus, finds the card and stores its port
 * in the hardware layer; enabling needs that port and resets the card. Load problems either refuse
 * the load with a message box or are kept as a pending error while the driver stays loaded.
 */
#include "sound/aux/mirfoaux.h"

#include "platform/win16/mmsystem_devices.h"
#include "sound/common/boxes.h"
#include "sound/common/settings.h"

namespace sound {

namespace {

// The data segment's fixed part: the lock descriptor of the hardware layer (unused here, but the layer
// keeps it), the message text buffer and the capability record being built.
constexpr uint16_t DDS_OFFSET = 0x10, TEXT_BUFFER = 0x20, TEXT_SIZE = 250, STATIC_END = 0x200;
constexpr uint16_t CODE_SIZE = 0x1000;
constexpr uint16_t MSG_MICRO_CHANNEL = 2, MSG_UPGRADE = 5, MSG_HARDWARE = 16;

const std::pair<uint16_t, const char*> STRINGS[] = {
    {2, "The MIRFO driver is not compatible\nwith your Micro Channel Architecture (MCA) Sound Blaster."},
    {4, "The port setting does not match those on the card. Check your hardware settings, and then try again."},
    {5, "Your sound card must be upgraded\nto MIRFO\nbefore you can use this driver."},
    {16, "A configuration or hardware problem has occurred.\nRun the Drivers applet in the Control Panel\nto "
         "re-configure the Wave and MIDI driver."},
    {18, "The MIRFO driver is installed for use with your Thunder Card. For your card to work correctly with "
         "Windows, you should contact Media Vision for a driver specific to your card."},
    {32, "Quenmark MIRFO"},
    {33, "MIRFO Aux: Wave"},
    {34, "MIRFO Aux: Midi Synth"},
    {35, "MIRFO Aux: CD"},
    {36, "MIRFO Aux: Line-In"},
    {37, "MIRFO Aux: Mic"},
    {38, "MIRFO Aux: Master"},
    {39, "MIRFO Aux: PC Speaker"},
};

// The level masks set the number of steps: 0xF8 keeps five register bits, so 32 levels, and 0xC0
// keeps two, so 4 levels. The constructor copies this table because each line also carries a
// cached volume that can change.
constexpr uint32_t STEREO = win16::AUXCAPS_VOLUME | win16::AUXCAPS_LRVOLUME, MONO = win16::AUXCAPS_VOLUME;
constexpr AuxLine LINES[Mirfoaux::DEVICE_COUNT] = {
    {406, 33, 0x20, STEREO, 0x32, 0x33, 0xF8},  // wave
    {407, 34, 0x40, STEREO, 0x34, 0x35, 0xF8},  // MIDI synthesiser
    {401, 35, 0x01, STEREO, 0x36, 0x37, 0xF8},  // CD
    {402, 36, 0x02, STEREO, 0x38, 0x39, 0xF8},  // line in
    {403, 37, 0x04, MONO, 0x3A, 0x3A, 0xF8},    // microphone
    {404, 38, 0x08, STEREO, 0x30, 0x31, 0xF8},  // master
    {405, 39, 0x10, MONO, 0x3B, 0x3B, 0xC0},    // PC speaker
};

// The OK button must keep id 1, the one the dialog procedure closes on. It is centred: (150 - 45)
// / 2 gives x = 52.
win16::DialogTemplate about_dialog() {
    constexpr uint32_t WS_POPUP = 0x80000000, WS_CAPTION = 0x00C00000, WS_SYSMENU = 0x00080000,
                       DS_MODALFRAME = 0x80;
    return {"MIRFO Setup",
            8,
            "MS Sans Serif",
            69,
            35,
            150,
            59,
            WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
            {{"DEFPUSHBUTTON", 1, "OK", 52, 46, 45, 12},
             {"CTEXT", 2, "Quenmark MIRFO Auxiliary Audio", 0, 7, 150, 10},
             {"CTEXT", 3, "Version 1.04", 0, 20, 150, 10}}};
}

// This driver's copy of the hardware routines: no speaker command on acquire or reset, no MPU-401 reset,
// the version read twice at the probe, and no pending error from a failed reset.
HardwareOptions aux_options() {
    HardwareOptions o;
    o.speaker_on_acquire = false;
    o.mpu_reset_and_speaker = false;
    o.probe_reads_version_twice = true;
    // Zero makes reset_hardware report a failure by its return value alone and leave pending_error
    // as it was.
    o.reset_error = 0;
    return o;
}

} // namespace

// Both segments are allocated before hw_ is built, since members are initialised in the order the
// header declares them and hw_ takes both handles. Moving hw_ above ds_ and code_ there would hand
// it unset values.
Mirfoaux::Mirfoaux(x86::Machine& m, win16::Kernel& k, win16::User& u, win16::MmSystem& mm)
    : m_(m), k_(k), u_(u), ds_(k.GlobalAlloc(win16::GMEM_FIXED, STATIC_END)),
      code_(k.GlobalAlloc(win16::GMEM_FIXED, CODE_SIZE)), hw_(SoundPlatform{m, k, mm}, ds_, DDS_OFFSET, code_) {
    hw_.options = aux_options();
    for (uint16_t i = 0; i < DEVICE_COUNT; ++i) lines_[i] = LINES[i];

    module_handle_ = k_.register_module(MODULE_NAME);
    k_.set_module_instance(module_handle_, ds_);
    k_.set_module_description(module_handle_, DESCRIPTION);
    for (const auto& [id, text] : STRINGS) k_.add_string_resource(module_handle_, id, text);
    k_.add_dialog_resource(module_handle_, DIALOG_ABOUT, about_dialog());

    module_.name = MODULE_NAME;
    module_.description = DESCRIPTION;
    module_.file_version = "1.04";
    module_.instance = ds_;
    module_.data_segment = ds_;
    module_.exports = {{1, "DRIVERPROC", false}, {2, "AUXMESSAGE", false}, {3, "WEP", true}};
    // The callbacks capture this, so they must not be called once the object is destroyed.
    module_.library_entry = [this](const win16::LibraryEntryArgs& a) { return aux_lib_entry(a); };
    module_.driver_proc = [this](uint32_t id, uint16_t d, uint16_t msg, uint32_t p1, uint32_t p2) {
        return DRIVERPROC(id, d, msg, p1, p2);
    };
    module_.device_entries["AUXMESSAGE"] = [this](uint16_t dev, uint16_t msg, uint32_t user, uint32_t p1,
                                                  uint32_t p2) { return AUXMESSAGE(dev, msg, user, p1, p2); };
    module_.wep = [this](int16_t v) { return WEP(v); };
}

Mirfoaux::~Mirfoaux() { k_.unregister_module(module_handle_); }

bool Mirfoaux::aux_lib_entry(const win16::LibraryEntryArgs& a) { return aux_driver_init(a.instance) != 0; }

uint32_t Mirfoaux::DRIVERPROC(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1,
                              uint32_t lparam2) {
    switch (msg) {
    case win16::DRV_LOAD:
    case win16::DRV_OPEN:
    case win16::DRV_CLOSE:
    case win16::DRV_FREE:
    case win16::DRV_QUERYCONFIGURE:
        return 1;
    case win16::DRV_ENABLE:
        return aux_driver_enable() == 0 ? 0 : 1;
    case win16::DRV_DISABLE:
        aux_driver_disable();
        return 1;
    case win16::DRV_CONFIGURE:
        // The low word of lparam1 is the parent window. The result is sign-extended, so a dialog
        // result of -1 comes back as 0xFFFFFFFF.
        return uint32_t(int32_t(show_about_dialog(uint16_t(lparam1))));
    case win16::DRV_INSTALL:
    case win16::DRV_REMOVE:
        return win16::DRVCNF_OK;  // no restart asked for
    default:
        return u_.DefDriverProc(driver_id, driver, msg, lparam1, lparam2);
    }
}

// ---- boxes and the about dialog ----

int16_t Mirfoaux::show_about_dialog(uint16_t parent) { return sound::show_about_dialog(u_, instance_, parent); }

// The text passes through the data segment: 250 bytes from 0x20 end at 0x119, below STATIC_END.
void Mirfoaux::show_string(uint16_t id) {
    sound::show_string_box(u_, mem(), instance_, x86::FarPtr{ds_, TEXT_BUFFER}, TEXT_SIZE, id);
}

// Boxes at load need Windows 3.10 or later.
void Mirfoaux::show_error_box(uint16_t id) {
    // Windows 3.0 reads as 0x0300, below the limit, so there the load is refused with no box.
    if (sound::windows_version(k_) >= 0x030A) show_string(id);
}

// Clears the error once its box has been shown, so one failure is reported once.
void Mirfoaux::show_pending_error() {
    if (!hw_.pending_error) return;
    show_string(hw_.pending_error);
    hw_.pending_error = 0;
}

// ---- load ----

// The BIOS system configuration table tells a Micro Channel machine by bit 1 of its first feature byte.
bool Mirfoaux::check_bus() {
    x86::Regs r;
    r.set_ah(0xC0);
    r.set_cx(0);
    // Carry is set beforehand so that a BIOS which ignores the service and leaves the flags alone
    // counts as having no table.
    r.set_carry(true);
    m_.interrupt(0x15, r);
    if (r.carry() || r.ah() != 0) return false;
    // ES:BX points at the table: a length word, then model, submodel and revision bytes, which
    // puts the feature byte at offset 5.
    return mem().read8(x86::FarPtr{r.es, uint16_t(r.bx() + 5)}) & 0x02;
}

// Brackets the probe with an acquire and a release at the VxD. It passes the port itself and
// bypasses acquire_card, because config.port is not stored until the probe has succeeded.
SoundHardware::Probe Mirfoaux::aux_probe_hardware(uint16_t port) {
    bool vxd = !hw_.vxd_entry.is_null();
    if (vxd) hw_.call_vxd(VXDAPI_ACQUIRE, port, ACQUIRE_DSP | ACQUIRE_RESET_IF_OTHER_VM);
    SoundHardware::Probe p = hw_.dsp_probe(port);
    if (vxd) hw_.call_vxd(VXDAPI_RELEASE, port, ACQUIRE_DSP);
    return p;
}

// Returns 0 to refuse the load and 1 to stay loaded, which includes the case of a failed probe.
uint16_t Mirfoaux::aux_driver_init(uint16_t instance) {
    instance_ = instance;
    if (check_bus()) {
        show_error_box(MSG_MICRO_CHANNEL);
        return 0;
    }
    if (k_.WINFLAGS() & win16::Kernel::WF_ENHANCED) hw_.get_vxd_entry();
    uint16_t port = read_hex_setting(k_, "port", 0xFFFF);
    // Any other value becomes 0xFFFF, which dsp_probe answers with an error before it touches a
    // port.
    if (port != 0x220 && port != 0x240 && port != 0x260 && port != 0x280) port = 0xFFFF;
    hw_.verify_interrupt = uint8_t(k_.GetPrivateProfileInt(SETTINGS_SECTION, "verifyint", 1, SETTINGS_FILE));

    SoundHardware::Probe p = aux_probe_hardware(port);
    if (p.error) {
        // The driver stays loaded so that the problem can be reported later, and config.port is
        // left unset by this path.
        hw_.pending_error = MSG_HARDWARE;
        return 1;
    }
    // The major version is in the high byte: DSP 4.00 gives 0x0400 and passes, 3.02 gives 0x0302
    // and is refused.
    if (p.version < 0x0400) {
        show_error_box(MSG_UPGRADE);
        return 0;
    }
    hw_.config.port = port;
    return 1;
}

// ---- enable and disable ----

uint16_t Mirfoaux::aux_driver_enable() {
    if (hw_.config.port == 0xFFFF) return 0xFFFF;
    // The card is reset on the first enable alone; a failed reset leaves the count at zero, so the
    // next enable tries again.
    if (!enable_count_ && hw_.reset_hardware(true)) return 0xFFFF;
    if (enable_count_ < 0xFF) ++enable_count_;  // saturates: 256 enables must not read as none
    return 0;
}

// One disable undoes any number of enables, and a disable without an enable leaves the card alone.
void Mirfoaux::aux_driver_disable() {
    if (!enable_count_) return;
    hw_.reset_hardware(false);
    enable_count_ = 0;
}

} // namespace sound
