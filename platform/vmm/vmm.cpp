#include "platform/vmm/vmm.h"

namespace vmm {

EnhancedMode::EnhancedMode(x86::Machine& m, uint32_t system_vm) : m_(m), code_(m, SEGMENT), vm_(system_vm) {
    previous_ = m_.hook(0x2F, code_.add([this](x86::Regs& r) { int2f(r); }));
    add_device(VMM_DEVICE_ID, [](x86::Regs&) {});
}

x86::FarPtr EnhancedMode::add_device(uint16_t id, x86::Handler api) {
    x86::FarPtr at = code_.add(std::move(api));
    devices_[id] = at;
    return at;
}

x86::Regs EnhancedMode::broadcast(uint16_t ax) {
    x86::Regs r;
    r.set_ax(ax);
    m_.interrupt(0x2F, r);
    return r;
}

void EnhancedMode::int2f(x86::Regs& r) {
    calls_.push_back(r.ax());
    switch (r.ax()) {
    case 0x1683:
        r.ebx = vm_;
        return;
    case 0x1684: {
        auto it = devices_.find(r.bx());
        x86::FarPtr entry = it == devices_.end() ? x86::FarPtr{} : it->second;
        r.es = entry.seg;
        r.set_di(entry.off);
        return;
    }
    default:
        if (!previous_.is_null() && m_.is_bound(previous_)) m_.call(previous_, r);
        return;
    }
}

} // namespace vmm
