/*
 * Stays registered with the manager for its whole lifetime and answers service calls in registers,
 * logging each call before deciding it, so refused calls appear in the log too.
 */
#include "platform/vmm/fm_arbiter.h"

namespace vmm {

FmArbiter::FmArbiter(EnhancedMode& vmm) : vmm_(vmm) { vmm_.register_device(DEVICE_ID, *this); }

FmArbiter::~FmArbiter() { vmm_.unregister_device(DEVICE_ID); }

void FmArbiter::service(unsigned number, x86::Regs& r) {
    calls_.push_back({number, r.ebx, r.edx});
    r.set_carry(false);
    switch (number) {
    case SERVICE_VERSION:
        r.eax = VERSION;
        return;
    case SERVICE_ACQUIRE:
        // The owner may acquire again without error, but no count is kept: one release frees the
        // ports. An owner of 0 means free.
        if (fail_acquire || r.edx != FM_PORT || (owner_ != 0 && owner_ != r.ebx)) {
            r.set_carry(true);
            return;
        }
        owner_ = r.ebx;
        return;
    case SERVICE_RELEASE:
        if (r.edx != FM_PORT || owner_ != r.ebx) {
            r.set_carry(true);
            return;
        }
        owner_ = 0;
        return;
    default:
        r.set_carry(true);
        return;
    }
}

} // namespace vmm
