#pragma once
#include "platform/vmm/io_trap.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vmm {

// Control messages that the virtual machine manager sends to every virtual device (message in EAX, virtual
// machine in EBX, further data in EDX; carry set refuses).
constexpr uint32_t DEVICE_INIT = 0x01, INIT_COMPLETE = 0x02, SYS_VM_TERMINATE = 0x04, VM_NOT_EXECUTEABLE = 0x0B,
                   DEBUG_QUERY = 0x14;

// A virtual device as the virtual machine manager and the other devices reach it: its control procedure and
// the services of its service table, both with the register convention.
class VirtualDevice {
public:
    virtual ~VirtualDevice() = default;
    virtual void control(x86::Regs& r) = 0;
    // Service `number` of the device's table; carry set when it has no such service.
    virtual void service(unsigned number, x86::Regs& r) = 0;
};

// Windows enhanced mode: the virtual machine manager with the system virtual machine and DOS virtual
// machines, one of them current; the control-block area of each machine; profile reads from SYSTEM.INI;
// page allocation and GDT selectors; I/O trapping in front of the port bus; the registry of virtual devices.
// A 16-bit program sees it through int 2Fh: AX=1683h gives the current virtual machine's handle in BX,
// AX=1684h the API entry point of the virtual device whose id is in BX (ES:DI, 0:0 when no such device).
// Calls that are not its own go on to the previous int 2Fh handler. The manager itself (id 0001h) has one.
class EnhancedMode {
public:
    static constexpr uint16_t SEGMENT = 0x0180;  // where the stand-in's code is bound
    static constexpr uint16_t VMM_DEVICE_ID = 0x0001;
    static constexpr uint32_t CB_SIZE = 0x1000;          // bytes of each control block
    static constexpr uint32_t CB_DEVICE_AREAS = 0x100;   // the manager's own fields come first
    static constexpr uint32_t PAGE_SIZE = 0x1000;
    // The physical memory the page allocator hands out: the top megabyte below 16 MB, which the global heap
    // (growing upwards from 1 MB) leaves alone in every scenario.
    static constexpr uint32_t PAGE_POOL_BASE = 0xF00000, PAGE_POOL_END = 0x1000000;

    explicit EnhancedMode(x86::Machine& m, uint32_t system_vm = 1);
    EnhancedMode(const EnhancedMode&) = delete;
    EnhancedMode& operator=(const EnhancedMode&) = delete;

    x86::Machine& machine() { return m_; }
    IoTrapping& io() { return io_; }

    // ---- virtual machines ----
    uint32_t system_vm() const { return system_vm_; }
    uint32_t create_vm();  // a DOS virtual machine; returns its handle
    bool is_vm(uint32_t vm) const { return vms_.contains(vm); }
    uint32_t current_vm() const { return current_; }
    void set_current_vm(uint32_t vm);
    std::vector<uint32_t> vms() const;
    // Tells every device that `vm` cannot run any more (`reasons` nonzero: it ended abnormally).
    void vm_not_executeable(uint32_t vm, uint32_t reasons);
    // Runs `fn` with `vm` as the current machine, then restores the previous one.
    template <class F> void run_in(uint32_t vm, F&& fn) {
        uint32_t was = current_;
        set_current_vm(vm);
        fn();
        set_current_vm(was);
    }

    // ---- V86 code of the virtual machines ----
    // The client registers of a machine: what its V86 code holds while the manager or a device works for it.
    x86::Regs& client_regs(uint32_t vm);
    // Save_Client_State and Restore_Client_State.
    x86::Regs save_client_state(uint32_t vm) { return client_regs(vm); }
    void restore_client_state(uint32_t vm, const x86::Regs& saved) { client_regs(vm) = saved; }
    // Begin_Nest_V86_Exec and End_Nest_Exec bracket Exec_Int, which runs software interrupt `n` in the
    // machine's V86 code with its client registers (the real-mode vector table, whose programs, loaded before
    // Windows, every machine shares).
    void begin_nest_v86_exec(uint32_t vm);
    void exec_int(uint32_t vm, uint8_t n);
    void end_nest_exec(uint32_t vm);
    // Hook_V86_Int_Chain: a hook sees software interrupt `n` of every machine's V86 code before the code does;
    // it returns with carry set to pass the interrupt on, clear to take it. False when the hook is refused.
    using V86IntHook = std::function<void(uint32_t vm, x86::Regs& client)>;
    bool hook_v86_int_chain(uint8_t n, V86IntHook hook);
    bool fail_hook_v86_int = false;
    // A software interrupt issued by V86 code in `vm`: the hooks, the last installed first, then, when all
    // passed it on, the real-mode handler. Only the system machine has V86 code of its own here (the
    // programs loaded before Windows); in a DOS machine the interrupt ends after the hooks.
    void v86_interrupt(uint32_t vm, uint8_t n, x86::Regs& r);

    // ---- idle time and the end of Windows ----
    // Call_When_Idle: `callback` runs each time the system machine is idle (`system_idle`). False when refused.
    bool call_when_idle(std::function<void()> callback);
    bool fail_call_when_idle = false;
    void system_idle();
    // Fatal_Error_Handler: Windows ends, with an exit text shown in DOS or none.
    void fatal_error_handler(std::optional<std::string> exit_text) { fatal_errors_.push_back(std::move(exit_text)); }
    const std::vector<std::optional<std::string>>& fatal_errors() const { return fatal_errors_; }

    // ---- control-block areas ----
    // _Allocate_Device_CB_Area: `size` bytes in every machine's control block; the offset, or 0 when full.
    uint32_t allocate_device_cb_area(uint32_t size);
    std::span<uint8_t> control_block(uint32_t vm);
    bool fail_cb_area = false;

    // ---- profile (SYSTEM.INI in `dir`) ----
    void set_windows_dir(std::filesystem::path dir) { windows_dir_ = std::move(dir); }
    // Each reads the key of [section] and gives the default when the key is absent or its value is not of the
    // service's form. Boolean: true, yes, on, 1 / false, no, off, 0 (any case). Decimal: optional sign, then
    // decimal digits up to the first other character. Hex: an optional 0x prefix, then hexadecimal digits up
    // to the first other character, so "220", "220h" and "0x220" all read 220h.
    bool get_profile_boolean(const std::string& section, const std::string& key, bool fallback) const;
    uint32_t get_profile_decimal_int(const std::string& section, const std::string& key, uint32_t fallback) const;
    uint32_t get_profile_hex_int(const std::string& section, const std::string& key, uint32_t fallback) const;

    // ---- pages and selectors ----
    struct Pages {
        uint32_t handle, linear, physical;
    };
    // _PageAllocate of `count` fixed, physically contiguous system pages whose first page number is a
    // multiple of `align_pages` and whose last page is at most `max_phys_page`.
    std::optional<Pages> page_allocate(uint32_t count, uint32_t align_pages, uint32_t max_phys_page);
    bool page_free(uint32_t handle);
    bool fail_page_allocate = false;
    size_t pages_in_use() const { return page_blocks_.size(); }
    // _BuildDescriptorDWORDs: the two dwords of a segment descriptor (high, low) over `base` with `limit`,
    // the type/access byte `type` (92h: present writable data, privilege 0), byte granularity.
    struct DescriptorDwords {
        uint32_t high, low;
    };
    static DescriptorDwords build_descriptor_dwords(uint32_t base, uint32_t limit, uint8_t type);
    // _Allocate_GDT_Selector: a selector for the descriptor, or 0.
    uint16_t allocate_gdt_selector(DescriptorDwords d);
    bool fail_gdt_selector = false;

    // ---- virtual devices ----
    // Binds `api` as the API entry point of device `id` (int 2Fh AX=1684h) and returns where it lies.
    x86::FarPtr add_device(uint16_t id, x86::Handler api);
    void remove_device(uint16_t id) { devices_.erase(id); }
    // A device with a control procedure and services; `init_devices` sends it Device_Init.
    void register_device(uint16_t id, VirtualDevice& d) { vxds_[id] = &d; }
    void unregister_device(uint16_t id) { vxds_.erase(id); }
    VirtualDevice* find_device(uint16_t id) const;
    // Sends a control message to every registered device; false when any refused it (carry).
    bool system_control(uint32_t message, uint32_t vm, uint32_t edx = 0);

    // Windows' broadcast on int 2Fh (the display notifications 4000h-4007h, for instance): an int 2Fh from
    // the top of the current chain with AX as given. Returns the registers as the chain left them.
    x86::Regs broadcast(uint16_t ax);

    // AX of every int 2Fh call that reached this stand-in (those it answered and those it passed on).
    const std::vector<uint16_t>& calls() const { return calls_; }

private:
    void int2f(x86::Regs& r);

    x86::Machine& m_;
    x86::CodeSegment code_;
    uint32_t system_vm_;
    uint32_t current_;
    uint32_t next_vm_;
    std::map<uint32_t, std::vector<uint8_t>> vms_;  // control blocks
    uint32_t cb_next_ = CB_DEVICE_AREAS;
    std::filesystem::path windows_dir_;
    struct PageBlock {
        uint32_t physical, count;
    };
    std::map<uint32_t, PageBlock> page_blocks_;  // by handle
    uint32_t next_page_handle_ = 1;
    x86::FarPtr previous_;
    std::map<uint16_t, x86::FarPtr> devices_;
    std::map<uint16_t, VirtualDevice*> vxds_;
    std::vector<uint16_t> calls_;
    std::map<uint32_t, x86::Regs> client_;
    std::map<uint32_t, unsigned> nesting_;
    std::map<uint8_t, std::vector<V86IntHook>> v86_hooks_;
    std::vector<std::function<void()>> idle_callbacks_;
    std::vector<std::optional<std::string>> fatal_errors_;
    IoTrapping io_;
};

} // namespace vmm
