/*
 * Plays MMSYSTEM for a driver on the machine's virtual clock, recording callbacks and loader steps
 * for later inspection. load and unload drive the module's entry points in a fixed order, and
 * driver_proc must be set for both.
 */
#include "platform/win16/mmsystem.h"

#include <stdexcept>

namespace win16 {

bool MmSystem::DriverCallback(uint32_t callback, uint16_t flags, uint16_t device, uint16_t msg, uint32_t instance,
                              uint32_t param1, uint32_t param2) {
    Callback c{callback, flags, device, msg, instance, param1, param2, m_.hardware_interrupt_depth() > 0,
               m_.clock().now(), 0};
    // Copies the flags now, since the hook may let the driver change the header.
    if (msg == WOM_DONE && param1)
        c.header_flags = m_.memory().read<WaveHdr>(x86::FarPtr::from_dword(param1)).dwFlags;
    // Recorded before the hook runs, so callbacks it triggers in turn are listed after this one.
    callbacks_.push_back(c);
    if (on_callback) on_callback(c);
    // The type sits in the low bits of flags: 0x000B shifts to 0x000B0000 and masks to
    // CALLBACK_FUNCTION, dropping DCB_NOSWITCH.
    return (uint32_t(flags) << 16 & CALLBACK_TYPEMASK) != CALLBACK_NULL;
}

void MmSystem::StackEnter() {
    ++stack_depth_;
    ++stack_entries_;
}

void MmSystem::StackLeave() {
    if (stack_depth_ == 0) throw std::logic_error("StackLeave without StackEnter");
    --stack_depth_;
}

uint32_t MmSystem::timeGetTime() {
    m_.clock().advance(TIME_CALL_NS);
    return uint32_t(m_.clock().now_ms());
}

MmSystem::LoadResult MmSystem::load(DriverModule& d) {
    LoadResult r;
    loader_log_.push_back("LIBENTRY");
    if (!d.library_entry || !d.library_entry({d.instance, d.data_segment, d.heap_size, ""})) return r;
    auto send = [&](uint16_t msg) {
        loader_log_.push_back("DRIVERPROC " + std::to_string(msg));
        return d.driver_proc(DRIVER_ID, DRIVER_HANDLE, msg, 0, 0);
    };
    if (send(DRV_LOAD) == 0) return r;
    r.loaded = true;
    r.enable = send(DRV_ENABLE);
    send(DRV_OPEN);
    // The array fixes the order; iterating the map would start with AUXMESSAGE.
    for (const char* entry : {"WODMESSAGE", "WIDMESSAGE", "MODMESSAGE", "MIDMESSAGE", "AUXMESSAGE"}) {
        auto it = d.device_entries.find(entry);
        if (it == d.device_entries.end()) continue;
        loader_log_.push_back(std::string(entry) + " " + std::to_string(DRVM_INIT));
        it->second(0, DRVM_INIT, 0, 0, 0);
    }
    return r;
}

// Ignores the driver's answers, and logs WEP even when the module has none.
void MmSystem::unload(DriverModule& d) {
    for (uint16_t msg : {DRV_CLOSE, DRV_DISABLE, DRV_FREE}) {
        loader_log_.push_back("DRIVERPROC " + std::to_string(msg));
        d.driver_proc(DRIVER_ID, DRIVER_HANDLE, msg, 0, 0);
    }
    loader_log_.push_back("WEP");
    if (d.wep) d.wep(0);
}

} // namespace win16
