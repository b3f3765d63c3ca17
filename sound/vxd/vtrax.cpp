/*
 * Arbitrates one sound card between virtual machines by trapping its ports and recording an owner
 * for the DSP and one for the FM synthesiser. Initialisation probes the card, virtualises its
 * interrupt and installs the traps. After that, a trapped access or an API call leads to
 * vxd_acquire_for_vm, which lifts the trapping for the new owner, and vxd_release_for_vm puts it
 * back. The interrupt callbacks read the same owner fields to choose the machine that gets the
 * interrupt. The last DSP user outlives a release, because it decides whether the next acquire
 * resets the DSP.
 */
#include "sound/vxd/vtrax.h"

#include <vector>

namespace sound {

namespace {

constexpr uint16_t DSP_RESET = 0x06, DSP_READ_DATA = 0x0A, DSP_WRITE = 0x0C, DSP_READ_STATUS = 0x0E;
constexpr uint16_t FM_LEFT = 0x08, FM_RIGHT = 0x09;  // base+8 and base+9 reach the FM synthesiser
// These bounds end the polling when no card answers. They multiply: a failing reset makes up to 25
// reads of 1000 polls each, 25000 in all.
constexpr unsigned RESET_TRIES = 25, READ_POLLS = 1000, WRITE_POLLS = 0x100000;
constexpr uint32_t MAX_PHYS_PAGE = 0xFFF;  // below 16 MB
constexpr uint8_t DATA_DESCRIPTOR = 0x92;  // present, writable data, privilege 0
// A descriptor limit is the last valid offset, so 8000h bytes give 7FFFh.
constexpr uint32_t DMA_BUFFER_LIMIT = 0x7FFF;
constexpr unsigned FM_SERVICE_VERSION = 0, FM_SERVICE_ACQUIRE = 3, FM_SERVICE_RELEASE = 4;  // of device 0446h

} // namespace

Vtrax::Vtrax(vmm::EnhancedMode& vmm, vmm::Vpicd& vpicd, vmm::Shell& shell) : vmm_(vmm), vpicd_(vpicd), shell_(shell) {
    vmm_.register_device(SOUND_VXD_ID, *this);
    // The calling machine is looked up at each call, so one entry serves every machine.
    entry_ = vmm_.add_device(SOUND_VXD_ID, [this](x86::Regs& r) { api_dispatch(vmm_.current_vm(), r); });
}

Vtrax::~Vtrax() {
    // Nothing may call into the device once it has gone.
    for (uint16_t port : trapped_ports_) vmm_.io().remove_io_handler(port);
    // The handle stays 0 unless the interrupt was virtualised, and then there is nothing to hand
    // back.
    if (s_.irq_handle) vpicd_.force_default_behavior(s_.irq_handle);
    vmm_.remove_device(SOUND_VXD_ID);
    vmm_.unregister_device(SOUND_VXD_ID);
}

// ---- control messages ----

void Vtrax::vxd_control(x86::Regs& r) {
    switch (r.eax) {
    case vmm::DEVICE_INIT:
        loaded_ = device_init();
        if (!loaded_) {
            // A refused device is not there for the other devices or the programs.
            vmm_.remove_device(SOUND_VXD_ID);
            vmm_.unregister_device(SOUND_VXD_ID);
        }
        r.set_carry(!loaded_);
        return;
    case vmm::VM_NOT_EXECUTEABLE:
        vm_not_executeable(r.ebx, r.edx);
        break;
    default:
        break;
    }
    // Carry clear means success, so messages not handled here are accepted rather than refused.
    r.set_carry(false);
}

// Returns false to refuse loading: no control-block area, no configured port or interrupt, or a
// card that does not answer. The port and interrupt have no usable default; FFFFh and FFh stand
// for a missing setting.
bool Vtrax::device_init() {
    s_.cb_offset = vmm_.allocate_device_cb_area(4);
    if (s_.cb_offset == 0) return false;
    if (vmm_.get_profile_boolean(SECTION, "disablewarning", false)) s_.flags |= FLAG_DISABLE_WARNING;
    s_.dma_channel = uint16_t(vmm_.get_profile_decimal_int(SECTION, "dmachannel", 1));
    s_.irq = uint16_t(vmm_.get_profile_decimal_int(SECTION, "int", 0xFF));
    s_.port = uint16_t(vmm_.get_profile_hex_int(SECTION, "port", 0xFFFF));
    if ((s_.irq & 0xFF) == 0xFF || s_.port == 0xFFFF) return false;
    // On AT machines IRQ 2 carries the cascade from the slave controller, and a card wired to that
    // line arrives as IRQ 9.
    if (s_.irq == 2) s_.irq = 9;
    if (!vxd_init_hardware()) return false;
    // A failure here does not refuse the device; the API then answers VXDAPI_GET_DMA_BUFFER with
    // carry set.
    allocate_dma_buffer();
    return true;
}

// A nonzero dma_physical is the sole sign that the buffer exists, so both failure paths set it to
// 0. The linear address and page handle may keep old values and must not be tested instead.
void Vtrax::allocate_dma_buffer() {
    auto pages = vmm_.page_allocate(DMA_BUFFER_PAGES, DMA_BUFFER_PAGES, MAX_PHYS_PAGE);
    if (!pages) {
        s_.dma_physical = 0;
        return;
    }
    s_.dma_physical = pages->physical;
    s_.dma_linear = pages->linear;
    s_.dma_page_handle = pages->handle;
    // The descriptor covers the 32 KB exactly.
    auto d = vmm::EnhancedMode::build_descriptor_dwords(s_.dma_linear, DMA_BUFFER_LIMIT, DATA_DESCRIPTOR);
    s_.dma_selector = vmm_.allocate_gdt_selector(d);
    if (s_.dma_selector == 0) {
        vmm_.page_free(s_.dma_page_handle);
        s_.dma_physical = 0;
    }
}

// The reset comes first because it shows that a DSP answers at the port; the version and the
// interrupt follow only then.
bool Vtrax::vxd_init_hardware() {
    if (!vxd_dsp_reset(s_.port)) return false;
    if (!vxd_dsp_write(s_.port, 0xE1)) return false;
    auto major = vxd_dsp_read(s_.port);
    if (!major) return false;
    auto minor = vxd_dsp_read(s_.port);
    if (!minor) return false;
    // Major goes in the high byte: answers 4 and 5 give 0405h.
    s_.dsp_version = uint16_t(*major << 8 | *minor);

    vmm::Vpicd::IrqDescriptor d;
    d.irq = s_.irq;
    d.options = 0;
    d.hw_int = [this](uint32_t h, uint32_t vm) { irq_hw_int(h, vm); };
    d.eoi = [this](uint32_t h, uint32_t vm) { irq_eoi(h, vm); };
    d.mask_change = [this](uint32_t h, uint32_t vm, bool masking) { irq_mask_change(h, vm, masking); };
    d.iret_timeout_ms = 500;
    auto handle = vpicd_.virtualize_irq(d);
    if (!handle) return false;
    s_.irq_handle = *handle;

    std::vector<vmm::PortTrap> table;
    for (uint16_t offset : PORT_TRAP_OFFSETS)
        table.push_back({uint16_t(s_.port + offset), [this](x86::Regs& r) { io_trap_handler(r); }});
    if (!vmm_.io().install_mult_io_handlers(table)) return true;
    // Ports are recorded only once their handlers are installed, since the destructor removes the
    // handler of each port listed.
    for (const vmm::PortTrap& t : table) trapped_ports_.push_back(t.port);
    install_fm_traps();
    return true;
}

// Leaves ports 388h and 389h to the arbiter device when one answers, and otherwise traps them
// here. FLAG_FM_ARBITER records the choice, and acquire and release must both follow it.
void Vtrax::install_fm_traps() {
    if (vmm::VirtualDevice* arbiter = vmm_.find_device(FM_ARBITER_VXD_ID)) {
        x86::Regs r;
        // Carry is set beforehand, so a service that leaves the registers untouched counts as no
        // arbiter.
        r.set_carry(true);
        arbiter->service(FM_SERVICE_VERSION, r);
        if (!r.carry()) {
            s_.flags |= FLAG_FM_ARBITER;
            return;
        }
    }
    for (uint16_t port : {FM_PORT, uint16_t(FM_PORT + 1)}) {
        if (!vmm_.io().install_io_handler(port, [this](x86::Regs& r) { io_trap_handler(r); })) return;
        trapped_ports_.push_back(port);
    }
}

void Vtrax::vm_not_executeable(uint32_t vm, uint32_t reasons) {
    if (s_.dsp_owner != vm && s_.fm_owner != vm) return;
    // This marker is nonzero and stands for a machine that is gone, so the next acquire by another
    // machine resets the DSP.
    s_.last_dsp_user = LAST_USER_GONE;
    vxd_release_for_vm(ACQUIRE_FM | ACQUIRE_DSP, vm);
    if (reasons != 0) {
        vxd_dsp_reset(s_.port);
        // The DSP has just been reset, and 0 spares the next acquire a second reset.
        s_.last_dsp_user = 0;
    }
}

// ---- the DSP, reached directly ----

bool Vtrax::vxd_dsp_reset(uint16_t port) {
    auto& io = vmm_.io();
    // 1, then 0 after the reset pulse (the 100-iteration delay loop has nothing to wait for here).
    io.physical_out8(uint16_t(port + DSP_RESET), 1);
    io.physical_out8(uint16_t(port + DSP_RESET), 0);
    // A DSP that has finished its reset sends AAh. A time-out and any other byte each use up one
    // try.
    for (unsigned i = 0; i < RESET_TRIES; ++i)
        if (vxd_dsp_read(port) == 0xAA) return true;
    return false;
}

std::optional<uint8_t> Vtrax::vxd_dsp_read(uint16_t port) {
    auto& io = vmm_.io();
    // Bit 7 of the status port is set when a byte is waiting; reading earlier would return stale
    // data.
    for (unsigned i = 0; i < READ_POLLS; ++i)
        if (io.physical_in8(uint16_t(port + DSP_READ_STATUS)) & 0x80)
            return io.physical_in8(uint16_t(port + DSP_READ_DATA));
    return std::nullopt;
}

bool Vtrax::vxd_dsp_write(uint16_t port, uint8_t value) {
    auto& io = vmm_.io();
    // Here bit 7 has the opposite sense: set means the DSP is busy, and the byte may go out only
    // once it is clear.
    for (unsigned i = 0; i < WRITE_POLLS; ++i)
        if (!(io.physical_in8(uint16_t(port + DSP_WRITE)) & 0x80)) {
            io.physical_out8(uint16_t(port + DSP_WRITE), value);
            return true;
        }
    return false;
}

// ---- ownership ----

void Vtrax::set_fm_trapping(uint32_t vm, bool on) {
    auto& io = vmm_.io();
    for (uint16_t port : {FM_PORT, uint16_t(FM_PORT + 1)}) {
        if (on)
            io.enable_local_trapping(vm, port);
        else
            io.disable_local_trapping(vm, port);
    }
}

// False covers both a missing arbiter and a refusal, which the arbiter reports in the carry flag.
bool Vtrax::fm_arbiter_call(unsigned service, uint32_t vm) {
    vmm::VirtualDevice* arbiter = vmm_.find_device(FM_ARBITER_VXD_ID);
    if (!arbiter) return false;
    x86::Regs r;
    r.ebx = vm;
    r.edx = FM_PORT;
    arbiter->service(service, r);
    return !r.carry();
}

// Grants everything asked for or nothing, and asking again for what the machine already owns
// succeeds. FM is taken first and must be given back if the DSP turns out to belong to another
// machine.
bool Vtrax::vxd_acquire_for_vm(uint16_t flags, uint32_t vm) {
    auto& io = vmm_.io();
    bool took_fm = false;
    if (flags & ACQUIRE_FM) {
        if (s_.fm_owner != 0 && s_.fm_owner != vm) return false;
        if (s_.fm_owner == 0) {
            if (s_.flags & FLAG_FM_ARBITER) {
                if (!fm_arbiter_call(FM_SERVICE_ACQUIRE, vm)) return false;
            } else {
                set_fm_trapping(vm, false);
            }
            io.disable_local_trapping(vm, uint16_t(s_.port + FM_LEFT));
            io.disable_local_trapping(vm, uint16_t(s_.port + FM_RIGHT));
            s_.fm_owner = vm;
            // Marks FM as taken by this very call, so that the rollback below leaves alone FM the
            // machine held before.
            took_fm = true;
        }
    }
    if (flags & ACQUIRE_DSP) {
        // A repeated acquire ends here and never resets a DSP its owner may be playing on.
        if (s_.dsp_owner == vm) return true;
        if (s_.dsp_owner != 0) {
            if (took_fm) {
                if (s_.flags & FLAG_FM_ARBITER)
                    fm_arbiter_call(FM_SERVICE_RELEASE, vm);
                else
                    set_fm_trapping(vm, true);
                io.enable_local_trapping(vm, uint16_t(s_.port + FM_LEFT));
                io.enable_local_trapping(vm, uint16_t(s_.port + FM_RIGHT));
                s_.fm_owner = 0;
            }
            return false;
        }
        s_.dsp_owner = vm;
        untrap_dsp_ports(vm);
        // With the flag, only a different earlier user causes a reset: last user A and caller A
        // gives none, last user A and caller B gives one. Without it any earlier user does, the
        // caller included. A last user of 0 means no reset is needed.
        bool reset = (flags & ACQUIRE_RESET_IF_OTHER_VM) ? s_.last_dsp_user != 0 && s_.last_dsp_user != vm
                                                         : s_.last_dsp_user != 0;
        if (reset) vxd_dsp_reset(s_.port);
        s_.last_dsp_user = vm;
        vpicd_.set_auto_masking(s_.irq_handle);
    }
    return true;
}

// Each part is released only if the machine owns it, so flags for something it does not hold have
// no effect.
void Vtrax::vxd_release_for_vm(uint16_t flags, uint32_t vm) {
    auto& io = vmm_.io();
    if ((flags & ACQUIRE_FM) && s_.fm_owner == vm) {
        if (s_.flags & FLAG_FM_ARBITER)
            fm_arbiter_call(FM_SERVICE_RELEASE, vm);
        else
            set_fm_trapping(vm, true);
        io.enable_local_trapping(vm, uint16_t(s_.port + FM_LEFT));
        io.enable_local_trapping(vm, uint16_t(s_.port + FM_RIGHT));
        s_.fm_owner = 0;
    }
    if ((flags & ACQUIRE_DSP) && s_.dsp_owner == vm) {
        // The line is masked before the interrupt is ended and its request withdrawn, so that no
        // new one comes in while ownership is taken away.
        vpicd_.physically_mask(s_.irq_handle);
        vpicd_.phys_eoi(s_.irq_handle);
        vpicd_.clear_int_request(s_.irq_handle, vm);
        trap_dsp_ports(vm);
        s_.dsp_owner = 0;
        // Giving up the DSP cancels all holds at once; a count left over would make the next
        // owner's release keep the card.
        dsp_api_holds_ = 0;
        // The next refusal of this machine may then show the warning again.
        vmm_.control_block(vm)[s_.cb_offset] &= uint8_t(~WARNED);
        vpicd_.set_auto_masking(s_.irq_handle);
    }
}

// The DSP ports: base+0 to base+13h without the FM pair base+8 and base+9.
void Vtrax::untrap_dsp_ports(uint32_t vm) {
    for (uint16_t off = 0; off <= s_.last_dsp_port; ++off)
        if (off != FM_LEFT && off != FM_RIGHT) vmm_.io().disable_local_trapping(vm, uint16_t(s_.port + off));
}

void Vtrax::trap_dsp_ports(uint32_t vm) {
    for (uint16_t off = 0; off <= s_.last_dsp_port; ++off)
        if (off != FM_LEFT && off != FM_RIGHT) vmm_.io().enable_local_trapping(vm, uint16_t(s_.port + off));
}

// ---- port traps ----

void Vtrax::io_trap_handler(x86::Regs& r) {
    uint32_t vm = r.ebx;
    constexpr uint16_t EVERYTHING = ACQUIRE_FM | ACQUIRE_DSP | ACQUIRE_RESET_IF_OTHER_VM;
    if (s_.dsp_owner == vm || (s_.dsp_owner == 0 && vxd_acquire_for_vm(EVERYTHING, vm))) {
        carry_out(r);
        return;
    }
    warn_in_use(vm);
    // A refused read sees all ones, as from an empty bus, and a refused write is dropped.
    r.eax = 0xFFFFFFFFu;
}

void Vtrax::carry_out(x86::Regs& r) {
    auto& io = vmm_.io();
    switch (r.ecx) {
    case vmm::BYTE_INPUT:
        r.set_al(io.physical_in8(r.dx()));
        return;
    case vmm::BYTE_OUTPUT:
        io.physical_out8(r.dx(), r.al());
        return;
    default:
        io.simulate_io(r);
        return;
    }
}

bool Vtrax::warned(uint32_t vm) { return vmm_.control_block(vm)[s_.cb_offset] & WARNED; }

void Vtrax::warn_in_use(uint32_t vm) {
    uint8_t& area = vmm_.control_block(vm)[s_.cb_offset];
    if (area & WARNED) return;
    // The bit is set even when the message is disabled, so it records a refusal and not a message
    // shown.
    area |= WARNED;
    if (!(s_.flags & FLAG_DISABLE_WARNING))
        shell_.shell_message(vm, MB_ICONEXCLAMATION, IN_USE_TEXT, std::nullopt, false);
}

// ---- the virtualised interrupt ----

void Vtrax::irq_hw_int(uint32_t handle, uint32_t vm) {
    // While nobody owns the DSP, the interrupt goes to the machine passed in.
    vpicd_.set_int_request(handle, s_.dsp_owner ? s_.dsp_owner : vm);
}

void Vtrax::irq_eoi(uint32_t handle, uint32_t vm) {
    // The request is cleared before the physical EOI, which lets the line interrupt again; in the
    // other order a fresh request could be lost.
    vpicd_.clear_int_request(handle, vm);
    vpicd_.phys_eoi(handle);
}

// Only the owner's masking reaches the controller directly, so another machine cannot silence the
// line under it.
void Vtrax::irq_mask_change(uint32_t handle, uint32_t vm, bool masking) {
    if (vm == s_.dsp_owner) {
        masking ? vpicd_.physically_mask(handle) : vpicd_.physically_unmask(handle);
        return;
    }
    vpicd_.set_auto_masking(handle);
}

// ---- API and services ----

void Vtrax::api_dispatch(uint32_t vm, x86::Regs& r) {
    r.set_carry(false);
    switch (r.dx()) {
    case VXDAPI_GET_VERSION:
        r.set_ax(VERSION);
        return;
    case VXDAPI_ACQUIRE: {
        if (bad_port(r.ax())) {
            r.set_ax(VXDAPI_BAD_PORT);
            r.set_carry(true);
            return;
        }
        // Decided before the acquire, whatever the flags.
        bool elsewhere = s_.last_dsp_user != vm;
        if (!vxd_acquire_for_vm(r.bx(), vm)) {
            r.set_ax(VXDAPI_NOT_OWNER);
            r.set_carry(true);
            return;
        }
        // Ownership gained through a port trap adds no hold, so the count covers API acquires
        // alone.
        if (r.bx() & ACQUIRE_DSP) ++dsp_api_holds_;
        r.set_ax(elsewhere ? VXDAPI_DSP_USED_ELSEWHERE : VXDAPI_OK);
        return;
    }
    case VXDAPI_RELEASE:
        if (bad_port(r.ax())) {
            r.set_ax(VXDAPI_BAD_PORT);
            r.set_carry(true);
            return;
        }
        if (s_.dsp_owner != vm) {
            r.set_ax(VXDAPI_NOT_OWNER);
            r.set_carry(true);
            return;
        }
        // After two acquires the count is 2: the first release lowers it to 1 and strips the DSP
        // flag, the second gives the DSP up.
        if ((r.bx() & ACQUIRE_DSP) && dsp_api_holds_ > 1) {
            --dsp_api_holds_;  // another acquire of the owner still holds the DSP
            vxd_release_for_vm(uint16_t(r.bx() & ~ACQUIRE_DSP), vm);
        } else {
            vxd_release_for_vm(r.bx(), vm);
        }
        r.set_ax(VXDAPI_OK);
        return;
    case VXDAPI_GET_INFO:
        r.set_ax(s_.dsp_version);
        r.set_dx(s_.port);
        // Interrupt in the high byte, DMA channel in the low: IRQ 5 on channel 1 gives 0501h.
        r.set_cx(uint16_t(s_.irq << 8 | (s_.dma_channel & 0xFF)));
        r.set_bx(uint16_t((s_.dsp_owner ? 2 : 0) | (s_.fm_owner ? 1 : 0)));
        return;
    case VXDAPI_GET_DMA_BUFFER:
        if (s_.dma_physical == 0) {
            r.set_carry(true);
            return;
        }
        // The physical address is split over DX:AX: 00120000h gives DX 0012h and AX 0.
        r.set_ax(uint16_t(s_.dma_physical));
        r.set_dx(uint16_t(s_.dma_physical >> 16));
        r.set_bx(s_.dma_selector);
        r.set_cx(uint16_t(DMA_BUFFER_BYTES));
        return;
    default:  // VXDAPI_UNSUPPORTED and anything above
        r.set_carry(true);
        return;
    }
}

void Vtrax::service(unsigned number, x86::Regs& r) {
    r.set_carry(false);
    switch (number) {
    case 0:  // service_get_version
        r.eax = VERSION;
        return;
    case 1:  // service_get_owner
        if (r.ax() != s_.port) {
            r.set_carry(true);
            return;
        }
        // Zero means that the DSP is free; carry stays clear then too.
        r.ebx = s_.dsp_owner;
        return;
    default:
        r.set_carry(true);
        return;
    }
}

} // namespace sound
