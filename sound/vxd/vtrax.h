#pragma once
#include "platform/vmm/shell.h"
#include "platform/vmm/vmm.h"
#include "platform/vmm/vpicd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sound {

// The virtual sound device: shares the sound card between the virtual machines of enhanced mode. It grants
// the DSP ports and the FM ports to one machine at a time (a DOS program gets both by touching a port of a
// free card; the Windows drivers ask through the API), traps the card's ports in every other machine, warns a
// machine once when it touches a card another one owns, routes the card's interrupt to the owner, and owns a
// 32 KB DMA buffer below 16 MB for the Windows drivers.
class Vtrax : public vmm::VirtualDevice {
public:
    // The device descriptor block.
    static constexpr uint16_t SDK_VERSION = 0x0300;
    static constexpr uint16_t SOUND_VXD_ID = 0x0445;
    static constexpr uint8_t VERSION_MAJOR = 3, VERSION_MINOR = 0;
    static constexpr char NAME[9] = "VTRAX   ";
    static constexpr uint32_t INIT_ORDER = 0x80000000u;  // undefined order
    static constexpr unsigned SERVICE_COUNT = 2;
    static constexpr char MODULE_NAME[] = "VTRAX";
    static constexpr char DDB_EXPORT[] = "VTRAX_DDB";
    static constexpr unsigned DDB_ORDINAL = 1;
    static constexpr char DESCRIPTION[] = "MMSys Win386 VTRAX Device";

    // API functions (DX) and answers (AX).
    static constexpr uint16_t VXDAPI_GET_VERSION = 0, VXDAPI_ACQUIRE = 1, VXDAPI_RELEASE = 2, VXDAPI_GET_INFO = 3,
                              VXDAPI_UNSUPPORTED = 4, VXDAPI_GET_DMA_BUFFER = 5;
    static constexpr uint16_t VXDAPI_OK = 0, VXDAPI_BAD_PORT = 1, VXDAPI_NOT_OWNER = 2,
                              VXDAPI_DSP_USED_ELSEWHERE = 0x8000;
    static constexpr uint16_t VERSION = 0x0104;
    static constexpr uint16_t ACQUIRE_FM = 1, ACQUIRE_DSP = 2, ACQUIRE_RESET_IF_OTHER_VM = 4;
    static constexpr uint16_t FM_ARBITER_VXD_ID = 0x0446;
    static constexpr uint16_t FM_PORT = 0x388;
    static constexpr uint32_t DMA_BUFFER_BYTES = 0x8000;
    static constexpr uint32_t DMA_BUFFER_PAGES = 8;
    static constexpr uint32_t LAST_USER_GONE = 0xFFFFFFFFu;
    static constexpr uint16_t FLAG_DISABLE_WARNING = 0x01, FLAG_FM_ARBITER = 0x02;
    static constexpr uint8_t WARNED = 0x01;  // bit of the machine's control-block area
    static constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
    static constexpr char IN_USE_TEXT[] = "Unable to play sound - the MIRFO is in use by another application.";
    static constexpr char SECTION[] = "sndblst.drv";

    // The device's data.
    struct VxdOwnerState {
        uint32_t cb_offset = 0;
        uint16_t port = 0xFFFF;
        uint16_t irq = 0xFF;
        uint16_t dma_channel = 1;
        uint16_t flags = 0;
        uint32_t irq_handle = 0;
        uint32_t dsp_owner = 0;
        uint32_t fm_owner = 0;
        uint32_t last_dsp_user = 0;
        uint16_t dsp_version = 0;
        uint16_t last_dsp_port = 0x13;
        uint32_t dma_physical = 0;
        uint32_t dma_linear = 0;
        uint32_t dma_page_handle = 0;
        uint16_t dma_selector = 0;
    };
    // The port offsets of the multiple-handler table: base+0 to base+0Eh and base+10h to base+13h.
    static constexpr std::array<uint16_t, 19> PORT_TRAP_OFFSETS = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                                   0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                                                   0x0E, 0x10, 0x11, 0x12, 0x13};

    // Joins the virtual machine manager as device 0445h with its API entry for int 2Fh AX=1684h.
    Vtrax(vmm::EnhancedMode& vmm, vmm::Vpicd& vpicd, vmm::Shell& shell);
    ~Vtrax() override;
    Vtrax(const Vtrax&) = delete;
    Vtrax& operator=(const Vtrax&) = delete;

    // `vxd_control`: message in EAX, machine in EBX; carry set refuses.
    void control(x86::Regs& r) override { vxd_control(r); }
    void vxd_control(x86::Regs& r);
    // The service table: 0 `service_get_version`, 1 `service_get_owner`.
    void service(unsigned number, x86::Regs& r) override;
    // `api_dispatch` for a caller in `vm` (V86 and protected-mode callers alike): function in DX.
    void api_dispatch(uint32_t vm, x86::Regs& r);

    const VxdOwnerState& state() const { return s_; }
    unsigned dsp_api_holds() const { return dsp_api_holds_; }
    x86::FarPtr api_entry() const { return entry_; }
    bool loaded() const { return loaded_; }
    bool warned(uint32_t vm);

    // The routines the control messages, the traps and the API share.
    bool vxd_acquire_for_vm(uint16_t flags, uint32_t vm);
    void vxd_release_for_vm(uint16_t flags, uint32_t vm);

private:
    bool device_init();
    void vm_not_executeable(uint32_t vm, uint32_t reasons);
    bool vxd_init_hardware();
    void allocate_dma_buffer();
    void install_fm_traps();
    bool vxd_dsp_reset(uint16_t port);
    std::optional<uint8_t> vxd_dsp_read(uint16_t port);
    bool vxd_dsp_write(uint16_t port, uint8_t value);
    void io_trap_handler(x86::Regs& r);
    void carry_out(x86::Regs& r);
    void warn_in_use(uint32_t vm);
    void untrap_dsp_ports(uint32_t vm);
    void trap_dsp_ports(uint32_t vm);
    void set_fm_trapping(uint32_t vm, bool on);
    bool fm_arbiter_call(unsigned service, uint32_t vm);
    void irq_hw_int(uint32_t handle, uint32_t vm);
    void irq_eoi(uint32_t handle, uint32_t vm);
    void irq_mask_change(uint32_t handle, uint32_t vm, bool masking);
    bool bad_port(uint16_t port) const { return port == 0 || port != s_.port; }

    vmm::EnhancedMode& vmm_;
    vmm::Vpicd& vpicd_;
    vmm::Shell& shell_;
    x86::FarPtr entry_;
    VxdOwnerState s_;
    std::vector<uint16_t> trapped_ports_;  // the ports whose handler is ours
    // API acquires of the DSP by its owner still to be released: the two Windows drivers of the system
    // machine each acquire and release, and one's release must not take the card from the other.
    unsigned dsp_api_holds_ = 0;
    bool loaded_ = false;
};

} // namespace sound
