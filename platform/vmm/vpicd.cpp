/*
 * Keeps request, in-service and mask bits per machine for each virtualised IRQ and decides from
 * them when an interrupt is delivered. A physical interrupt enters through acknowledge(), which
 * calls the owner's procedure; the owner may answer with set_int_request(), and delivery follows
 * once the machine has the IRQ unmasked and not in service. EOIs and mask writes come back through
 * the trapped ports in pic_port(). Delivery leaves the request bit set, so the owner must call
 * clear_int_request() or the interrupt repeats after the virtual EOI.
 */
#include "platform/vmm/vpicd.h"

namespace vmm {

namespace {

constexpr uint16_t MASTER = 0x20, SLAVE = 0xA0;

uint16_t command_port(unsigned chip) { return chip ? SLAVE : MASTER; }
uint16_t mask_port(unsigned chip) { return uint16_t(command_port(chip) + 1); }
uint8_t vm_vector(unsigned irq) { return uint8_t(irq < 8 ? 0x08 + irq : 0x70 + (irq - 8)); }

// The line behind a vector as the BIOS programs the controllers; -1 for any other vector.
int line_of(uint8_t vector) {
    if (vector >= 0x08 && vector < 0x10) return vector - 0x08;
    if (vector >= 0x70 && vector < 0x78) return vector - 0x70 + 8;
    return -1;
}

} // namespace

Vpicd::Vpicd(EnhancedMode& vmm, x86::IrqController& physical)
    : vmm_(vmm), m_(vmm.machine()), physical_(physical), code_(vmm.machine(), SEGMENT) {
    m_.set_irq_controller(this);
    // The old vector is kept because the destructor must put it back: the hooked code captures
    // `this` and must not be reached once the object is gone.
    saved_reflect_vector_ = m_.hook(REFLECT_VECTOR, code_.add([this](x86::Regs&) { reflect_to_system_vm(); }));
    for (uint16_t port : {MASTER, uint16_t(MASTER + 1), SLAVE, uint16_t(SLAVE + 1)})
        vmm_.io().install_io_handler(port, [this](x86::Regs& r) { pic_port(r); });
}

Vpicd::~Vpicd() {
    for (uint16_t port : {MASTER, uint16_t(MASTER + 1), SLAVE, uint16_t(SLAVE + 1)}) vmm_.io().remove_io_handler(port);
    m_.set_vector(REFLECT_VECTOR, saved_reflect_vector_);
    m_.set_irq_controller(&physical_);
}

// ---- services ----

std::optional<uint32_t> Vpicd::virtualize_irq(const IrqDescriptor& d) {
    // IRQ 2 is refused because it is the cascade input through which the second controller reaches
    // the first.
    if (fail_virtualize || d.irq > 15 || d.irq == 2 || irqs_.contains(d.irq)) return std::nullopt;
    Virtualised& v = irqs_[d.irq];
    v.d = d;
    // The current physical mask bit becomes every machine's starting virtual mask. IRQ 12, for
    // example, reads port A1h and takes bit 4.
    v.initially_masked = (vmm_.io().physical_in8(mask_port(d.irq / 8)) >> (d.irq & 7)) & 1;
    return HANDLE_BASE + d.irq;
}

void Vpicd::force_default_behavior(uint32_t handle) {
    if (Virtualised* v = by_handle(handle)) irqs_.erase(v->d.irq);
}

Vpicd::Virtualised* Vpicd::by_handle(uint32_t handle) {
    return handle >= HANDLE_BASE ? by_irq(handle - HANDLE_BASE) : nullptr;
}

Vpicd::Virtualised* Vpicd::by_irq(unsigned irq) {
    auto it = irqs_.find(irq);
    return it == irqs_.end() ? nullptr : &it->second;
}

// Creates the machine's entry on first use, so the inherited mask has to be filled in here;
// VmIrq's own default is masked.
Vpicd::VmIrq& Vpicd::state(Virtualised& v, uint32_t vm) {
    auto [it, added] = v.vms.try_emplace(vm);
    if (added) it->second.masked = v.initially_masked;
    return it->second;
}

// The read-only twin answers with what a fresh entry would hold but creates none. An IRQ that is
// not virtualised reads as masked, with no request.
Vpicd::VmIrq Vpicd::state(uint32_t vm, unsigned irq) const {
    auto it = irqs_.find(irq);
    if (it == irqs_.end()) return {};
    auto s = it->second.vms.find(vm);
    if (s != it->second.vms.end()) return s->second;
    VmIrq fresh;
    fresh.masked = it->second.initially_masked;
    return fresh;
}

void Vpicd::set_int_request(uint32_t handle, uint32_t vm) {
    Virtualised* v = by_handle(handle);
    if (!v || !vmm_.is_vm(vm)) return;
    state(*v, vm).request = true;
    // DOS machines are served at once; a request for the system machine waits in its state until
    // acknowledge() finds it.
    deliver_to_dos_vms();
    if (vm == vmm_.system_vm()) m_.deliver_interrupts();
}

void Vpicd::clear_int_request(uint32_t handle, uint32_t vm) {
    if (Virtualised* v = by_handle(handle); v && vmm_.is_vm(vm)) state(*v, vm).request = false;
}

void Vpicd::phys_eoi(uint32_t handle) {
    Virtualised* v = by_handle(handle);
    if (!v) return;
    unsigned irq = v->d.irq;
    ++phys_eois_[irq];
    if (irq < 8) {
        vmm_.io().physical_out8(MASTER, uint8_t(0x60 | irq));
    } else {
        vmm_.io().physical_out8(SLAVE, uint8_t(0x60 | (irq & 7)));
        vmm_.io().physical_out8(MASTER, 0x62);
    }
}

void Vpicd::physically_mask(uint32_t handle) {
    if (Virtualised* v = by_handle(handle)) {
        // An explicit mask or unmask ends auto-masking; otherwise the next virtual mask change
        // could overwrite the owner's choice.
        v->auto_masking = false;
        set_physical_mask(v->d.irq, true);
    }
}

void Vpicd::physically_unmask(uint32_t handle) {
    if (Virtualised* v = by_handle(handle)) {
        v->auto_masking = false;
        set_physical_mask(v->d.irq, false);
    }
}

void Vpicd::set_auto_masking(uint32_t handle) {
    if (Virtualised* v = by_handle(handle)) {
        v->auto_masking = true;
        update_auto_mask(*v);
    }
}

// The line stays physically open while at least one machine has it unmasked. Machines without an
// entry count with their inherited mask.
void Vpicd::update_auto_mask(Virtualised& v) {
    if (!v.auto_masking) return;
    bool all_masked = true;
    for (uint32_t vm : vmm_.vms())
        if (!state(vm, v.d.irq).masked) all_masked = false;
    set_physical_mask(v.d.irq, all_masked);
}

void Vpicd::set_physical_mask(unsigned irq, bool masked) {
    uint16_t port = mask_port(irq / 8);
    uint8_t old = vmm_.io().physical_in8(port);
    uint8_t bit = uint8_t(1u << (irq & 7));
    uint8_t now = masked ? uint8_t(old | bit) : uint8_t(old & ~bit);
    if (now != old) vmm_.io().physical_out8(port, now);
}

unsigned Vpicd::delivered(uint32_t vm, unsigned irq) const { return state(vm, irq).delivered; }

// ---- delivery ----

bool Vpicd::deliverable(const Virtualised& v, uint32_t vm) const {
    VmIrq s = state(vm, v.d.irq);
    return s.request && !s.in_service && !s.masked;
}

// Virtual interrupts for the system machine go first, lowest IRQ first. Otherwise a physical
// interrupt is fetched: a line nobody virtualised keeps its vector, while a virtualised one goes
// to its owner and the loop starts over, since the owner may just have requested a virtual
// interrupt. The loop ends with nothing once the physical controller has nothing left.
std::optional<uint8_t> Vpicd::acknowledge() {
    for (;;) {
        for (auto& [irq, v] : irqs_) {
            if (!deliverable(v, vmm_.system_vm())) continue;
            VmIrq& s = state(v, vmm_.system_vm());
            s.in_service = true;
            ++s.delivered;
            // The reflect vector is the same for every IRQ, so the number travels to
            // reflect_to_system_vm() in this field.
            reflecting_ = irq;
            return REFLECT_VECTOR;
        }
        std::optional<uint8_t> vector = physical_.acknowledge();
        if (!vector) return std::nullopt;
        int line = line_of(*vector);
        Virtualised* v = line < 0 ? nullptr : by_irq(unsigned(line));
        if (!v) return vector;
        if (v->d.hw_int) v->d.hw_int(HANDLE_BASE + v->d.irq, vmm_.current_vm());
        deliver_to_dos_vms();
    }
}

void Vpicd::reflect_to_system_vm() {
    if (!reflecting_) return;
    unsigned irq = *reflecting_;
    // Cleared before the machine runs, so that an interrupt acknowledged inside its handler can
    // store its own IRQ here.
    reflecting_.reset();
    vmm_.run_in(vmm_.system_vm(), [&] {
        x86::Regs r;
        m_.interrupt(vm_vector(irq), r);
    });
}

void Vpicd::deliver_to_dos_vms() {
    // A handler's EOI or mask write calls this function again. The nested call returns at once and
    // the outer loop picks up the change on its next pass, which keeps handlers from nesting
    // through here.
    if (delivering_dos_) return;
    delivering_dos_ = true;
    for (bool again = true; again;) {
        again = false;
        for (auto& [irq, v] : irqs_) {
            for (auto& [vm, handler] : vm_handlers_) {
                if (vm == vmm_.system_vm() || !handler || !vmm_.is_vm(vm) || !deliverable(v, vm)) continue;
                VmIrq& s = state(v, vm);
                // Set before the handler runs, so the still pending request is not delivered a
                // second time until the virtual EOI.
                s.in_service = true;
                ++s.delivered;
                vmm_.run_in(vm, [&handler = handler, irq = irq] { handler(irq); });
                again = true;
            }
        }
    }
    delivering_dos_ = false;
}

// ---- the controller's ports as the machines see them ----

void Vpicd::pic_port(x86::Regs& r) {
    // Only single-byte transfers are decoded below; other kinds are handed to simulate_io().
    if ((r.ecx & ~IO_OUTPUT) != BYTE_INPUT) {
        vmm_.io().simulate_io(r);
        return;
    }
    uint16_t port = r.dx();
    unsigned chip = port >= SLAVE ? 1 : 0;
    bool output = r.ecx & IO_OUTPUT;
    if (port & 1) {
        if (output)
            mask_written(r.ebx, chip, r.al());
        else
            r.set_al(mask_read(r.ebx, chip));
    } else {
        if (output)
            command_written(r.ebx, chip, r.al());
        else
            r.set_al(vmm_.io().physical_in8(port));
    }
}

void Vpicd::command_written(uint32_t vm, unsigned chip, uint8_t value) {
    // Bits 3 and 4 clear select the 8259's EOI command word and bit 5 marks an EOI; bit 6 makes it
    // specific. So 64h on the master ends IRQ 4, and 20h names no line.
    bool eoi_command = (value & 0x18) == 0 && (value & 0x20);
    if (eoi_command && (value & 0x40)) {  // specific EOI
        if (Virtualised* v = by_irq(chip * 8 + (value & 7))) {
            virtual_eoi(vm, *v);
            return;
        }
    } else if (eoi_command) {  // non-specific EOI: the VM's highest-priority virtual interrupt in service
        for (unsigned line = chip * 8; line < chip * 8 + 8; ++line)
            if (Virtualised* v = by_irq(line); v && state(vm, line).in_service) {
                virtual_eoi(vm, *v);
                return;
            }
    }
    // Reached by other commands and by EOIs that match no virtual interrupt.
    vmm_.io().physical_out8(command_port(chip), value);
}

void Vpicd::virtual_eoi(uint32_t vm, Virtualised& v) {
    // In-service is dropped before the owner is told, and delivery is tried only afterwards, so a
    // request the owner sets or clears in its EOI procedure already counts.
    state(v, vm).in_service = false;
    if (v.d.eoi) v.d.eoi(HANDLE_BASE + v.d.irq, vm);
    deliver_to_dos_vms();
}

void Vpicd::mask_written(uint32_t vm, unsigned chip, uint8_t value) {
    uint8_t virtual_bits = 0;
    for (auto& [irq, v] : irqs_)
        if (irq / 8 == chip) virtual_bits |= uint8_t(1u << (irq & 7));
    uint8_t physical = vmm_.io().physical_in8(mask_port(chip));
    // Bits of virtualised lines keep their physical value and the rest follow the machine. With
    // B8h in the chip, IRQ 4 virtualised and A8h written, B8h results: the chip is left alone and
    // only the virtual mask of IRQ 4 opens.
    uint8_t passed = uint8_t((physical & virtual_bits) | (value & ~virtual_bits));
    if (passed != physical) vmm_.io().physical_out8(mask_port(chip), passed);
    for (auto& [irq, v] : irqs_) {
        if (irq / 8 != chip) continue;
        bool masking = (value >> (irq & 7)) & 1;
        VmIrq& s = state(v, vm);
        // Owners hear of real changes only. One with a mask-change procedure decides about the
        // physical mask itself; auto-masking is consulted just for those without.
        if (s.masked == masking) continue;
        s.masked = masking;
        if (v.d.mask_change)
            v.d.mask_change(HANDLE_BASE + irq, vm, masking);
        else
            update_auto_mask(v);
    }
    deliver_to_dos_vms();
}

// Overlays the machine's virtual masks on the physical byte, so a program reads back the bits it
// wrote for virtualised lines.
uint8_t Vpicd::mask_read(uint32_t vm, unsigned chip) {
    uint8_t value = vmm_.io().physical_in8(mask_port(chip));
    for (auto& [irq, v] : irqs_) {
        if (irq / 8 != chip) continue;
        uint8_t bit = uint8_t(1u << (irq & 7));
        value = state(vm, irq).masked ? uint8_t(value | bit) : uint8_t(value & ~bit);
    }
    return value;
}

} // namespace vmm
