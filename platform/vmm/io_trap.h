#pragma once
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>

namespace vmm {

// Access types a port trap handler gets in ECX.
constexpr uint32_t BYTE_INPUT = 0x00, BYTE_OUTPUT = 0x04, WORD_INPUT = 0x08, WORD_OUTPUT = 0x0C,
                   DWORD_INPUT = 0x10, DWORD_OUTPUT = 0x14;
constexpr uint32_t IO_OUTPUT = 0x04;  // the output bit of an access type

// A port trap handler: EBX = virtual machine, ECX = access type, EDX = port, EAX = data (output) or the value
// read (input, returned in EAX).
using IoHandler = std::function<void(x86::Regs&)>;

// One entry of a multiple-handler table.
struct PortTrap {
    uint16_t port;
    IoHandler handler;
};

// I/O trapping in front of the port bus. A port with a handler is trapped in every virtual machine until a
// machine's local trapping of it is disabled; a trapped access of the current machine goes to the handler, any
// other access to the device that claimed the port. A wide access to a trapped port reaches the handler of its
// first port once, with the wide access type (the handler splits it with `simulate_io`).
class IoTrapping : private x86::PortDevice {
public:
    IoTrapping(x86::Machine& m, const uint32_t& current_vm);
    ~IoTrapping() override;
    IoTrapping(const IoTrapping&) = delete;
    IoTrapping& operator=(const IoTrapping&) = delete;

    // Install_IO_Handler: false when the port has a handler already or installation is made to fail.
    bool install_io_handler(uint16_t port, IoHandler handler);
    // Install_Mult_IO_Handlers: every entry or none.
    bool install_mult_io_handlers(std::span<const PortTrap> table);
    bool fail_install = false;
    // The port is no longer trapped; it stays in front of its device, passing every access through.
    void remove_io_handler(uint16_t port) { handlers_.erase(port); }
    bool has_handler(uint16_t port) const { return handlers_.contains(port); }

    void enable_local_trapping(uint32_t vm, uint16_t port) { untrapped_[vm].erase(port); }
    void disable_local_trapping(uint32_t vm, uint16_t port) { untrapped_[vm].insert(port); }
    // Whether an access of `vm` to `port` reaches the port's handler.
    bool trapped(uint32_t vm, uint16_t port) const;

    // Simulate_IO: carries out the access in `r` (as a handler gets it) as byte accesses, each of which goes
    // through trapping again; for an input EAX holds the bytes read.
    void simulate_io(x86::Regs& r);

    // Access to the hardware itself, past every trap (what a virtual device does for the machine it lets
    // through). It goes straight to the device; the bus access that was trapped completes afterwards.
    uint8_t physical_in8(uint16_t port);
    void physical_out8(uint16_t port, uint8_t value);

private:
    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    uint16_t in16(uint16_t port) override;
    void out16(uint16_t port, uint16_t value) override;
    uint32_t in32(uint16_t port) override;
    void out32(uint16_t port, uint32_t value) override;

    bool takes(uint16_t port) const { return trapped(current_, port); }
    uint32_t trap(uint16_t port, uint32_t type, uint32_t value);
    x86::PortDevice* below(uint16_t port) const;
    void claim(uint16_t port);

    x86::Machine& m_;
    const uint32_t& current_;
    std::map<uint16_t, IoHandler> handlers_;
    std::map<uint16_t, x86::PortDevice*> below_;  // the device that had the port before we claimed it
    std::map<uint32_t, std::set<uint16_t>> untrapped_;
};

} // namespace vmm
