#pragma once
#include "platform/vmm/vmm.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace vmm {

// The interrupt controller device of enhanced mode. It stands between the physical 8259 pair and the virtual
// machines: a virtualised IRQ goes to its owner's hardware-interrupt procedure, which requests a virtual
// interrupt in a machine; each machine has its own virtual mask, request and in-service state for it. The
// controller's ports (20h/21h, A0h/A1h) are trapped in every machine: an EOI or a mask change of a virtualised
// IRQ becomes a call of the owner's EOI or mask-change procedure, everything else reaches the chips.
// The system machine takes its virtual interrupts through its vector table (08h + IRQ, 70h + IRQ - 8); a
// DOS machine through the handler its program set with `set_vm_handler`.
class Vpicd : public x86::IrqController {
public:
    using HwIntProc = std::function<void(uint32_t handle, uint32_t vm)>;
    using EoiProc = std::function<void(uint32_t handle, uint32_t vm)>;
    using MaskChangeProc = std::function<void(uint32_t handle, uint32_t vm, bool masking)>;
    struct IrqDescriptor {
        uint16_t irq = 0;
        uint16_t options = 0;
        HwIntProc hw_int;
        EoiProc eoi;
        MaskChangeProc mask_change;
        uint32_t iret_timeout_ms = 500;
    };
    // The vector through which a virtual interrupt enters the system machine (the controller's own).
    static constexpr uint8_t REFLECT_VECTOR = 0xFE;
    static constexpr uint16_t SEGMENT = 0x0181;

    // Installs itself as the machine's interrupt controller in front of `physical` (which owns the ports).
    Vpicd(EnhancedMode& vmm, x86::IrqController& physical);
    ~Vpicd() override;
    Vpicd(const Vpicd&) = delete;
    Vpicd& operator=(const Vpicd&) = delete;

    // VPICD_Virtualize_IRQ: the IRQ handle, or nothing when the IRQ is out of range or taken.
    std::optional<uint32_t> virtualize_irq(const IrqDescriptor& d);
    bool fail_virtualize = false;
    // VPICD_Force_Default_Behavior: the IRQ is no longer virtualised (its owner is going away).
    void force_default_behavior(uint32_t handle);
    void set_int_request(uint32_t handle, uint32_t vm);
    void clear_int_request(uint32_t handle, uint32_t vm);
    void phys_eoi(uint32_t handle);
    void physically_mask(uint32_t handle);
    void physically_unmask(uint32_t handle);
    // From now on the IRQ is physically masked exactly when every machine has it masked virtually.
    void set_auto_masking(uint32_t handle);

    // A DOS machine's interrupt handler (its program's ISR for virtualised IRQs).
    void set_vm_handler(uint32_t vm, std::function<void(unsigned irq)> handler) {
        vm_handlers_[vm] = std::move(handler);
    }

    // For tests: virtual interrupts each machine took, per IRQ; its virtual state.
    unsigned delivered(uint32_t vm, unsigned irq) const;
    bool requested(uint32_t vm, unsigned irq) const { return state(vm, irq).request; }
    bool in_service(uint32_t vm, unsigned irq) const { return state(vm, irq).in_service; }
    bool virtually_masked(uint32_t vm, unsigned irq) const { return state(vm, irq).masked; }
    unsigned physical_eois(unsigned irq) const { return phys_eois_[irq]; }

    void raise(unsigned line) override { physical_.raise(line); }
    void lower(unsigned line) override { physical_.lower(line); }
    std::optional<uint8_t> acknowledge() override;

private:
    struct VmIrq {
        bool request = false, in_service = false, masked = true;
        unsigned delivered = 0;
    };
    struct Virtualised {
        IrqDescriptor d;
        bool auto_masking = true;
        bool initially_masked = true;  // a machine's virtual mask before it writes one
        std::map<uint32_t, VmIrq> vms;
    };
    static constexpr uint32_t HANDLE_BASE = 0x5100;

    Virtualised* by_handle(uint32_t handle);
    Virtualised* by_irq(unsigned irq);
    static VmIrq& state(Virtualised& v, uint32_t vm);
    VmIrq state(uint32_t vm, unsigned irq) const;
    bool deliverable(const Virtualised& v, uint32_t vm) const;
    void reflect_to_system_vm();
    void deliver_to_dos_vms();
    void update_auto_mask(Virtualised& v);
    void set_physical_mask(unsigned irq, bool masked);
    void pic_port(x86::Regs& r);
    void command_written(uint32_t vm, unsigned chip, uint8_t value);
    void mask_written(uint32_t vm, unsigned chip, uint8_t value);
    uint8_t mask_read(uint32_t vm, unsigned chip);
    void virtual_eoi(uint32_t vm, Virtualised& v);

    EnhancedMode& vmm_;
    x86::Machine& m_;
    x86::IrqController& physical_;
    x86::CodeSegment code_;
    x86::FarPtr saved_reflect_vector_;
    std::map<unsigned, Virtualised> irqs_;  // by IRQ
    std::map<uint32_t, std::function<void(unsigned)>> vm_handlers_;
    std::optional<unsigned> reflecting_;  // the IRQ the reflect vector delivers next
    bool delivering_dos_ = false;
    std::array<unsigned, 16> phys_eois_{};
};

} // namespace vmm
