/*
 * Sets up the driver module, reads and checks its settings, and turns the card on and off. The
 * constructor registers the module and its resources, and routes the entry points and hardware
 * callbacks to methods of the class. At library load, sound_driver_init reads system.ini, probes
 * the card and stores the configuration; a bad setting or failed probe stays in hw_.pending_error
 * and still lets the library load. DRV_ENABLE then allocates the DMA buffer, resets the card,
 * installs the interrupt and resumes suspended streams; DRV_DISABLE undoes this. The pending
 * error, the enable count and the stream flags carry state between these calls.
 */
#include "sound/wave/mirfosnd.h"

#include "sound/common/boxes.h"
#include "sound/common/settings.h"

#include <algorithm>

namespace sound {

namespace {

// The data segment's fixed part: the lock descriptor, the message text buffer and the capability record
// being built; the local heap follows.
constexpr uint16_t DDS_OFFSET = 0x10, TEXT_BUFFER = 0x20, TEXT_SIZE = 250, STATIC_END = 0x200;
constexpr uint16_t CODE_SIZE = 0x1000;
constexpr const char* SECTION = "sndblst.drv";
constexpr const char* INI = "system.ini";

// These values are ids in STRINGS below, so a number changed here must change there too.
constexpr uint16_t MSG_TWO_DRIVERS = 1, MSG_OLD_VDS = 3, MSG_UPGRADE = 5, MSG_BAD_INT = 6, MSG_BAD_DMA = 7,
                   MSG_BAD_HDMA = 8, MSG_BAD_MIDIPORT = 9;

const std::pair<uint16_t, const char*> STRINGS[] = {
    {1, "You cannot have two Wave and MIDI drivers installed on your computer.\nRun the Drivers applet in the "
        "Control Panel to remove one of them."},
    {3, "The Wave and MIDI driver requires a newer version of the virtual DMA driver."},
    {4, "The port setting does not match those on the card.\nCheck your hardware settings, and then try again."},
    {5, "Your sound card must be upgraded\nto MIRFO\nbefore you can use this driver."},
    {6, "Incorrect INT setting in the SYSTEM.INI file"},
    {7, "Incorrect DMACHANNEL setting in the SYSTEM.INI file"},
    {8, "Incorrect HDMACHANNEL setting in the SYSTEM.INI file"},
    {9, "Incorrect MIDIPORT setting in the SYSTEM.INI file"},
    {10, "DMA buffer allocation problem,\nthe Wave and MIDI driver is not enabled"},
    {11, "Configuration problem,\nthe Wave and MIDI driver is not enabled"},
    {12, "Reset problem,\nthe Wave and MIDI driver is not enabled"},
    {13, "The Sound Blaster settings in SYSTEM.INI do not match those on the card."},
    {16, "A configuration or hardware problem has occurred.\nRun the Drivers applet in the Control Panel\nto "
         "re-configure the Wave and MIDI driver."},
    {32, "Quenmark MIRFO"},
    {33, "MIRFO Wave In"},
    {34, "MIRFO Wave Out"},
    {35, "MIRFO MIDI In"},
    {36, "MIRFO MIDI Out"},
};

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
             {"CTEXT", 2, "MIRFO Wave and MIDI Driver", 0, 7, 150, 10},
             {"CTEXT", 3, "Version 1.04", 0, 20, 150, 10}}};
}

} // namespace

// The data segment holds STATIC_END bytes of fixed data plus the local heap: a heap of 0x400 bytes
// gives a segment of 0x600.
Mirfosnd::Mirfosnd(x86::Machine& m, win16::Kernel& k, win16::User& u, win16::MmSystem& mm, uint16_t heap_size)
    : m_(m), k_(k), u_(u), mm_(mm), ds_(k.GlobalAlloc(win16::GMEM_FIXED, uint32_t(STATIC_END) + heap_size)),
      code_(k.GlobalAlloc(win16::GMEM_FIXED, CODE_SIZE)), heap_size_(heap_size),
      hw_(SoundPlatform{m, k, mm}, ds_, DDS_OFFSET, code_) {
    module_handle_ = k_.register_module(MODULE_NAME);
    // The data segment's handle doubles as the module's instance handle, and sound_driver_init
    // later receives an instance to load strings and dialogs with.
    k_.set_module_instance(module_handle_, ds_);
    k_.set_module_description(module_handle_, DESCRIPTION);
    for (const auto& [id, text] : STRINGS) k_.add_string_resource(module_handle_, id, text);
    k_.add_dialog_resource(module_handle_, DIALOG_ABOUT, about_dialog());

    module_.name = MODULE_NAME;
    module_.description = DESCRIPTION;
    module_.file_version = "1.04";
    module_.instance = ds_;
    module_.data_segment = ds_;
    module_.heap_size = heap_size_;
    module_.exports = {{1, "DRIVERPROC", false}, {2, "WODMESSAGE", false}, {3, "WIDMESSAGE", false},
                       {4, "MODMESSAGE", false}, {5, "MIDMESSAGE", false}, {6, "WEP", true}};
    module_.library_entry = [this](const win16::LibraryEntryArgs& a) { return sound_lib_entry(a); };
    module_.driver_proc = [this](uint32_t id, uint16_t d, uint16_t msg, uint32_t p1, uint32_t p2) {
        return DRIVERPROC(id, d, msg, p1, p2);
    };
    module_.device_entries["WODMESSAGE"] = [this](uint16_t dev, uint16_t msg, uint32_t user, uint32_t p1,
                                                  uint32_t p2) { return WODMESSAGE(dev, msg, user, p1, p2); };
    module_.device_entries["WIDMESSAGE"] = [this](uint16_t dev, uint16_t msg, uint32_t user, uint32_t p1,
                                                  uint32_t p2) { return WIDMESSAGE(dev, msg, user, p1, p2); };
    module_.device_entries["MODMESSAGE"] = [this](uint16_t dev, uint16_t msg, uint32_t user, uint32_t p1,
                                                  uint32_t p2) { return MODMESSAGE(dev, msg, user, p1, p2); };
    module_.device_entries["MIDMESSAGE"] = [this](uint16_t dev, uint16_t msg, uint32_t user, uint32_t p1,
                                                  uint32_t p2) { return MIDMESSAGE(dev, msg, user, p1, p2); };
    module_.wep = [this](int16_t v) { return WEP(v); };

    // The hardware layer reports through these hooks. They capture this, so the object must stay
    // at its address while hw_ can call them.
    hw_.output_half_done = [this] { wave_out_half_done(); };
    hw_.input_half_done = [this](x86::FarPtr half) { wave_in_deliver(half.off, hw_.xfer.half_size); };
    hw_.midi_in_byte = [this](uint8_t b) { midi_in_parse_byte(b); };
}

Mirfosnd::~Mirfosnd() {
    k_.unregister_module(module_handle_);
}

// ---- entries ----

bool Mirfosnd::sound_lib_entry(const win16::LibraryEntryArgs& a) {
    if (a.heap_size) k_.LocalInit(a.data_segment, 0, a.heap_size);
    // False makes the load fail. A pending error does not count as failure here, since
    // sound_driver_init returns 1 for it.
    return sound_driver_init(a.instance) != 0;
}

uint32_t Mirfosnd::DRIVERPROC(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1,
                              uint32_t lparam2) {
    switch (msg) {
    case win16::DRV_LOAD:
    case win16::DRV_OPEN:
    case win16::DRV_CLOSE:
    case win16::DRV_FREE:
    case win16::DRV_QUERYCONFIGURE:
        return 1;
    case win16::DRV_ENABLE:
        // The enable routine returns 0 for success and 0xFFFF for failure, the reverse of what the
        // driver message has to answer.
        return sound_driver_enable() == 0 ? 0 : 1;
    case win16::DRV_DISABLE:
        sound_driver_disable();
        return 1;
    case win16::DRV_CONFIGURE:
        // The cast through int32_t keeps the sign, so a result of -1 becomes 0xFFFFFFFF and not
        // 0x0000FFFF.
        return uint32_t(int32_t(show_about_dialog(uint16_t(lparam1))));
    case win16::DRV_INSTALL:
    case win16::DRV_REMOVE:
        return win16::DRVCNF_RESTART;
    default:
        return u_.DefDriverProc(driver_id, driver, msg, lparam1, lparam2);
    }
}

// ---- boxes and the about dialog ----

int16_t Mirfosnd::show_about_dialog(uint16_t parent) { return sound::show_about_dialog(u_, instance_, parent); }


void Mirfosnd::show_string(uint16_t id) {
    sound::show_string_box(u_, mem(), instance_, x86::FarPtr{ds_, TEXT_BUFFER}, TEXT_SIZE, id);
}

void Mirfosnd::show_error_box(uint16_t id) {
    // 0x030A is Windows 3.10, major version in the high byte. On an older one the box is left out,
    // but the caller still fails the load.
    if (sound::windows_version(k_) >= 0x030A) show_string(id);
}

// Shows the stored error once: clearing it keeps a second DRVM_INIT, from another device entry,
// from repeating the box. The result is 1 whether or not there was something to show.
uint16_t Mirfosnd::show_pending_error() {
    if (hw_.pending_error) {
        show_string(hw_.pending_error);
        hw_.pending_error = 0;
    }
    return 1;
}

// ---- settings ----

uint16_t Mirfosnd::read_hex_setting(const char* key, uint16_t fallback) {
    return sound::read_hex_setting(k_, key, fallback);
}

uint16_t Mirfosnd::read_byte_setting(const char* key, int fallback) {
    // Only the low byte is kept. The callers that must detect a missing key pass 0xFF, which is
    // not among the values they accept.
    return uint8_t(k_.GetPrivateProfileInt(SECTION, key, fallback, INI));
}

uint16_t Mirfosnd::read_port_setting() {
    uint16_t v = read_hex_setting("port", 0xFFFF);
    // Unlike the MIDI port, INT and DMA readers, this one records no pending error; 0xFFFF is the
    // only sign of an unusable port.
    return (v == 0x220 || v == 0x240 || v == 0x260 || v == 0x280) ? v : 0xFFFF;
}

uint16_t Mirfosnd::read_midiport_setting() {
    uint16_t v = read_hex_setting("midiport", 0xFFFF);
    if (v == 0x300 || v == 0x330) return v;
    hw_.pending_error = MSG_BAD_MIDIPORT;
    return 0xFFFF;
}

uint8_t Mirfosnd::read_int_setting() {
    uint16_t v = read_byte_setting("int", 0xFF);
    // On AT machines the IRQ 2 line of the bus arrives as IRQ 9, so a setting of 2 is stored as 9.
    if (v == 2) return 9;
    if (v == 5 || v == 7 || v == 10) return uint8_t(v);
    hw_.pending_error = MSG_BAD_INT;
    return 0xFF;
}

uint8_t Mirfosnd::read_dma_setting() {
    uint16_t v = read_byte_setting("dmachannel", 0xFF);
    if (v == 0 || v == 1 || v == 3) return uint8_t(v);
    hw_.pending_error = MSG_BAD_DMA;
    // The 1 is only a filler: with an error pending, sound_driver_init neither probes nor stores
    // the configuration.
    return 1;
}

uint8_t Mirfosnd::read_hdma_setting() {
    uint16_t v = read_byte_setting("hdmachannel", 0xFF);
    if (v == 0 || v == 1 || v == 3 || v == 5 || v == 6 || v == 7) return uint8_t(v);
    hw_.pending_error = MSG_BAD_HDMA;
    return 1;
}

// ---- load ----

SoundHardware::Probe Mirfosnd::probe_hardware(uint16_t port, uint16_t, uint8_t irq, uint8_t dma8, uint8_t) {
    bool vxd = !hw_.vxd_entry.is_null();
    // Under the virtual device the DSP is claimed for the length of the probe. There is no early
    // return below, so the release at the end matches this call on failure as well.
    if (vxd) hw_.call_vxd(VXDAPI_ACQUIRE, port, ACQUIRE_DSP | ACQUIRE_RESET_IF_OTHER_VM);
    SoundHardware::Probe p = hw_.dsp_probe(port);
    if (p.error == 0) {
        // Each check runs only if the one before it passed, so p.error holds the first failure. Of
        // the two DMA channels only the 8-bit one is verified.
        p.error = hw_.verify_irq(port, irq);
        if (p.error == 0) p.error = hw_.verify_dma(port, dma8);
    }
    if (vxd) hw_.call_vxd(VXDAPI_RELEASE, port, ACQUIRE_DSP);
    return p;
}

uint16_t Mirfosnd::sound_driver_init(uint16_t instance) {
    instance_ = instance;
    if (k_.GetModuleHandle("SNDBLST1")) {
        show_error_box(MSG_TWO_DRIVERS);
        return 0;
    }
    // The virtual device and the virtual DMA services matter only in enhanced mode. The entry
    // point must be fetched before probe_hardware, which tests it for null to decide whether to
    // claim the card.
    if (k_.WINFLAGS() & win16::Kernel::WF_ENHANCED) {
        hw_.get_vxd_entry();
        if (hw_.vds_get_version() < 0x0200) {
            show_error_box(MSG_OLD_VDS);
            return 0;
        }
    }
    // Every setting is read even after a bad one, and each reader overwrites pending_error. With
    // both the INT and HDMACHANNEL settings wrong, the message kept is the later one,
    // MSG_BAD_HDMA.
    uint16_t port = read_port_setting();
    uint16_t midi = read_midiport_setting();
    uint8_t irq = read_int_setting();
    uint8_t dma8 = read_dma_setting();
    uint8_t dma16 = read_hdma_setting();
    hw_.verify_interrupt = uint8_t(read_byte_setting("verifyint", 1));

    uint16_t version = 0;
    if (!hw_.pending_error) {
        SoundHardware::Probe p = probe_hardware(port, midi, irq, dma8, dma16);
        hw_.pending_error = p.error;
        version = p.version;
    }
    // The library stays loaded without a stored configuration, so that a device entry can show the
    // error at DRVM_INIT.
    if (hw_.pending_error) return 1;
    // A version of 0x0302 is turned away here and 0x0400 passes. This failure shows its box at
    // once and unloads the library.
    if (version < 0x0400) {
        show_error_box(MSG_UPGRADE);
        return 0;
    }
    uint16_t persistence = k_.GetPrivateProfileInt(SECTION, "midiinpersistence", 50, INI);
    hw_.store_config(port, midi, irq, dma8, dma16, persistence);
    return 1;
}

// ---- enable and disable ----

uint16_t Mirfosnd::sound_driver_enable() {
    // The port and IRQ are tested besides the error because show_pending_error clears
    // pending_error once the box has been shown.
    if (hw_.pending_error || hw_.config.port == 0xFFFF || hw_.config.irq == 0xFF) return 0xFFFF;
    if (enable_count_) {
        if (enable_count_ < 0xFF) ++enable_count_;  // saturates: 256 enables must not read as none
        return 0;
    }
    if (!hw_.dma_buffer_alloc(DMA_BUFFER_SIZE)) return 0xFFFF;
    // A nonzero result is a failure. At this point only the DMA buffer has been acquired, so it is
    // all that has to be given back.
    if (hw_.reset_hardware(true)) {
        hw_.dma_buffer_free(DMA_BUFFER_SIZE);
        return 0xFFFF;
    }
    // The handler goes in after the reset and before the streams resume, so that a restarted
    // transfer finds it in place.
    hw_.install_interrupt();
    wave_in_resume();
    wave_out_resume();
    midi_in_resume();
    midi_out_resume();
    ++enable_count_;
    return 0;
}

void Mirfosnd::sound_driver_disable() {
    // Without this test a disable with no enable before it would restore a vector and free a
    // buffer that were never taken.
    if (!enable_count_) return;
    wave_in_suspend();
    wave_out_suspend();
    midi_in_suspend();
    midi_out_suspend();
    // The interrupt is masked before the reset and its vector is put back after it. The DMA buffer
    // goes last, when the streams are suspended and the card has been reset.
    hw_.restore_irq_mask();
    hw_.reset_hardware(false);
    hw_.restore_irq_vector();
    hw_.dma_buffer_free(DMA_BUFFER_SIZE);
    // One disable ends any number of enables: after three enables the count drops from 3 straight
    // to 0.
    enable_count_ = 0;
}

// A transfer that would not stop: the driver stops counting as enabled, and the hardware half of the
// disable runs now, since a later DRV_DISABLE skips it.
void Mirfosnd::not_enabled_after_timeout() {
    enable_count_ = 0;
    hw_.restore_irq_mask();
    hw_.restore_irq_vector();
    hw_.dma_buffer_free(DMA_BUFFER_SIZE);
}

void Mirfosnd::wave_out_suspend() {
    if (!(wave_out_flags_ & STREAM_OPEN)) return;
    // A stream the client had paused gets no STREAM_WAS_RUNNING, so it is still paused after the
    // resume.
    if (!paused_) {
        wave_out_pause();
        wave_out_flags_ |= STREAM_WAS_RUNNING;
    }
    hw_.release_card();
    wave_out_flags_ |= STREAM_SUSPENDED;
}

void Mirfosnd::wave_out_resume() {
    if (!(wave_out_flags_ & STREAM_SUSPENDED)) return;
    // If the card cannot be had, both flags stay set and the stream remains suspended.
    if (hw_.acquire_card()) return;
    if (wave_out_flags_ & STREAM_WAS_RUNNING) wave_out_restart();
    wave_out_flags_ &= uint8_t(~(STREAM_SUSPENDED | STREAM_WAS_RUNNING));
}

} // namespace sound
