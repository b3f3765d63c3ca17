/*
 * Binds an API entry point with the manager and dispatches calls to it on EAX, logging the
 * registers before handling can change them. Registration stores the far pointer that `fire_reset`
 * later calls, and the display settings given beforehand decide how the configuration query
 * answers.
 */
#include "platform/vmm/vdd.h"

#include <vector>

namespace vmm {

VirtualDisplay::VirtualDisplay(x86::Machine& m, EnhancedMode& vmm) : m_(m) {
    entry_ = vmm.add_device(DEVICE_ID, [this](x86::Regs& r) { api(r); });
}

void VirtualDisplay::api(x86::Regs& r) {
    calls_.push_back({r.eax, r.ebx, r.ecx, r.edx, {r.es, r.di()}});
    switch (r.eax) {
    case VDDFN_REGISTER:
        callback_ = {r.es, r.di()};
        break;
    case VDDFN_RESET_DONE:
        ++resets_done_;
        break;
    case VDDFN_GET_DISPLAY_CONFIG: {
        if (!config_) {
            if (unsupported_ == Unsupported::AllOnes) r.eax = 0xFFFFFFFFu;
            break;
        }
        std::vector<uint8_t> record(CONFIG_SIZE, 0);
        record[CONFIG_X] = uint8_t(config_->x);
        record[CONFIG_X + 1] = uint8_t(config_->x >> 8);
        record[CONFIG_Y] = uint8_t(config_->y);
        record[CONFIG_Y + 1] = uint8_t(config_->y >> 8);
        record[CONFIG_BPP] = config_->bpp;
        // The caller's size limits the copy: CX = 32 still receives the colour depth at offset 31,
        // while CX = 31 stops just before it. Larger sizes get 50 bytes.
        uint16_t size = r.cx() < CONFIG_SIZE ? r.cx() : CONFIG_SIZE;
        m_.memory().write_bytes({r.es, r.di()}, std::span(record).first(size));
        r.eax = 0;
        break;
    }
    default:
        break;
    }
}

std::optional<x86::Regs> VirtualDisplay::fire_reset() {
    // Without a registration there is no address to call, and the empty result tells this apart
    // from a callback that changed nothing.
    if (callback_.is_null()) return std::nullopt;
    x86::Regs r;
    r.esi = 0x51515151u;
    r.edi = 0xD1D1D1D1u;
    m_.call(callback_, r);
    return r;
}

} // namespace vmm
