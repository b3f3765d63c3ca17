#pragma once
#include "platform/x86/machine.h"

#include <cstdint>
#include <map>
#include <vector>

namespace vmm {

// Windows enhanced mode as a 16-bit driver in the system virtual machine sees it: int 2Fh AX=1683h gives the
// current virtual machine's handle in BX, AX=1684h the API entry point of the virtual device whose id is in
// BX (ES:DI, 0:0 when no such device). Calls that are not its own go on to the previous int 2Fh handler.
// Virtual devices add their API entries here; the virtual machine manager itself (id 0001h) has one.
class EnhancedMode {
public:
    static constexpr uint16_t SEGMENT = 0x0180;  // where the stand-in's code is bound
    static constexpr uint16_t VMM_DEVICE_ID = 0x0001;

    explicit EnhancedMode(x86::Machine& m, uint32_t system_vm = 1);

    x86::Machine& machine() { return m_; }
    uint32_t system_vm() const { return vm_; }

    // Binds `api` as the entry point of device `id` and returns where it lies.
    x86::FarPtr add_device(uint16_t id, x86::Handler api);
    void remove_device(uint16_t id) { devices_.erase(id); }

    // Windows' broadcast on int 2Fh (the display notifications 4000h-4007h, for instance): an int 2Fh from
    // the top of the current chain with AX as given. Returns the registers as the chain left them.
    x86::Regs broadcast(uint16_t ax);

    // AX of every int 2Fh call that reached this stand-in (those it answered and those it passed on).
    const std::vector<uint16_t>& calls() const { return calls_; }

private:
    void int2f(x86::Regs& r);

    x86::Machine& m_;
    x86::CodeSegment code_;
    uint32_t vm_;
    x86::FarPtr previous_;
    std::map<uint16_t, x86::FarPtr> devices_;
    std::vector<uint16_t> calls_;
};

} // namespace vmm
