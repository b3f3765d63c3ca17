#pragma once
#include "platform/vmm/vmm.h"

#include <cstdint>
#include <vector>

namespace vmm {

// The virtual device with id 0446h that arbitrates the FM synthesiser ports. Service 0 answers its version in
// EAX; services 3 (acquire) and 4 (release) take the ports' base in EDX and the virtual machine in EBX and
// report failure in carry. Ports are granted to one machine at a time; a test can make acquires fail.
class FmArbiter : public VirtualDevice {
public:
    static constexpr uint16_t DEVICE_ID = 0x0446;
    static constexpr uint32_t VERSION = 0x0100;
    static constexpr uint32_t FM_PORT = 0x388;
    static constexpr unsigned SERVICE_VERSION = 0, SERVICE_ACQUIRE = 3, SERVICE_RELEASE = 4;

    explicit FmArbiter(EnhancedMode& vmm);
    ~FmArbiter() override;

    void control(x86::Regs& r) override { r.set_carry(false); }
    void service(unsigned number, x86::Regs& r) override;

    bool fail_acquire = false;
    uint32_t owner() const { return owner_; }
    struct Call {
        unsigned service;
        uint32_t vm, edx;
        friend bool operator==(const Call&, const Call&) = default;
    };
    const std::vector<Call>& calls() const { return calls_; }

private:
    EnhancedMode& vmm_;
    uint32_t owner_ = 0;
    std::vector<Call> calls_;
};

} // namespace vmm
