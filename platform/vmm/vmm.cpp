/*
 * Keeps the state of a set of virtual machines and serves it both to 16-bit code, through an int
 * 2Fh hook, and to devices that call the methods directly. A machine exists when its handle has a
 * control block, and the current handle is shared by reference with the I/O trapping, so `run_in`
 * redirects port traps as well. API entry points and device objects live in separate registries:
 * int 2Fh looks up the first, control messages go to the second. Public failure switches make
 * single services refuse.
 */
#include "platform/vmm/vmm.h"

#include "platform/win16/profile.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vmm {

namespace {

// With the default system handle 1, DOS machines get 1001h, 2001h and so on.
constexpr uint32_t DOS_VM_HANDLE_STEP = 0x1000;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

EnhancedMode::EnhancedMode(x86::Machine& m, uint32_t system_vm)
    : m_(m), code_(m, SEGMENT), system_vm_(system_vm), current_(system_vm),
      next_vm_(system_vm + DOS_VM_HANDLE_STEP), io_(m, current_) {
    // The system machine needs its control block first, since `is_vm` and so `set_current_vm` go
    // by this map.
    vms_[system_vm_].assign(CB_SIZE, 0);
    previous_ = m_.hook(0x2F, code_.add([this](x86::Regs& r) { int2f(r); }));
    add_device(VMM_DEVICE_ID, [](x86::Regs&) {});
}

// ---- virtual machines ----

uint32_t EnhancedMode::create_vm() {
    while (vms_.contains(next_vm_)) next_vm_ += DOS_VM_HANDLE_STEP;
    uint32_t vm = next_vm_;
    next_vm_ += DOS_VM_HANDLE_STEP;
    vms_[vm].assign(CB_SIZE, 0);
    return vm;
}

void EnhancedMode::set_current_vm(uint32_t vm) {
    if (!is_vm(vm)) throw std::invalid_argument("no such virtual machine");
    current_ = vm;
}

std::vector<uint32_t> EnhancedMode::vms() const {
    std::vector<uint32_t> v;
    for (const auto& [vm, cb] : vms_) v.push_back(vm);
    return v;
}

void EnhancedMode::vm_not_executeable(uint32_t vm, uint32_t reasons) {
    system_control(VM_NOT_EXECUTEABLE, vm, reasons);
}

// ---- V86 code ----

x86::Regs& EnhancedMode::client_regs(uint32_t vm) {
    if (!is_vm(vm)) throw std::invalid_argument("no such virtual machine");
    return client_[vm];
}

void EnhancedMode::begin_nest_v86_exec(uint32_t vm) { ++nesting_[vm]; }

void EnhancedMode::exec_int(uint32_t vm, uint8_t n) {
    // The count is kept per machine, so brackets may nest; at least one must be open here.
    if (!nesting_[vm]) throw std::logic_error("Exec_Int outside a nested execution");
    // The machine is made current for the interrupt, so int 2Fh queries and port traps inside the
    // handler see `vm`.
    run_in(vm, [&] { m_.interrupt(n, client_regs(vm)); });
}

void EnhancedMode::end_nest_exec(uint32_t vm) {
    if (!nesting_[vm]) throw std::logic_error("End_Nest_Exec without Begin_Nest_V86_Exec");
    --nesting_[vm];
}

bool EnhancedMode::hook_v86_int_chain(uint8_t n, V86IntHook hook) {
    if (fail_hook_v86_int) return false;
    v86_hooks_[n].push_back(std::move(hook));
    return true;
}

void EnhancedMode::v86_interrupt(uint32_t vm, uint8_t n, x86::Regs& r) {
    // The loop runs over a copy, so a hook may install another one for the same interrupt without
    // invalidating the iterators; the new hook takes part from the next interrupt on.
    auto hooks = v86_hooks_[n];
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        // Carry is cleared before each hook, so a hook that leaves the flags alone takes the
        // interrupt; passing it on needs an explicit carry.
        r.set_carry(false);
        (*it)(vm, r);
        if (!r.carry()) return;
    }
    if (vm == system_vm_) run_in(vm, [&] { m_.interrupt(n, r); });
}

// ---- idle time ----

bool EnhancedMode::call_when_idle(std::function<void()> callback) {
    if (fail_call_when_idle) return false;
    idle_callbacks_.push_back(std::move(callback));
    return true;
}

void EnhancedMode::system_idle() {
    // Callbacks stay registered after running. The copy lets one of them register another, which
    // first runs at the next idle call.
    auto callbacks = idle_callbacks_;
    for (auto& c : callbacks) c();
}

// ---- control-block areas ----

uint32_t EnhancedMode::allocate_device_cb_area(uint32_t size) {
    // Subtracting on the right keeps a huge `size` from wrapping past the check. Areas start at
    // 100h, so 0 can never be a valid offset.
    if (fail_cb_area || size == 0 || size > CB_SIZE - cb_next_) return 0;
    uint32_t at = cb_next_;
    // Rounding up to 4 keeps the next area aligned: a size of 5 moves the mark from 100h to 108h.
    // The block size is a multiple of 4 too, so rounding cannot pass its end.
    cb_next_ += (size + 3) & ~3u;
    return at;
}

// An unknown handle throws `std::out_of_range`.
std::span<uint8_t> EnhancedMode::control_block(uint32_t vm) { return vms_.at(vm); }

// ---- profile ----

namespace {

// The file is loaded anew on each read, so edits to it show at once. With no directory set,
// callers fall back to their default.
std::optional<std::string> profile_value(const std::filesystem::path& dir, const std::string& section,
                                         const std::string& key) {
    if (dir.empty()) return std::nullopt;
    return win16::ProfileFile::load(dir / "SYSTEM.INI").value(section, key);
}

} // namespace

bool EnhancedMode::get_profile_boolean(const std::string& section, const std::string& key, bool fallback) const {
    auto v = profile_value(windows_dir_, section, key);
    if (!v) return fallback;
    std::string s = lower(*v);
    if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
    if (s == "false" || s == "no" || s == "off" || s == "0") return false;
    return fallback;
}

uint32_t EnhancedMode::get_profile_decimal_int(const std::string& section, const std::string& key,
                                               uint32_t fallback) const {
    auto v = profile_value(windows_dir_, section, key);
    if (!v) return fallback;
    const std::string& s = *v;
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    // A lone sign, or text before the first digit, counts as malformed and gives the default.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return fallback;
    uint32_t value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        value = value * 10 + uint32_t(s[i] - '0');
    // Negation is modulo 2^32, so "-1" reads as FFFFFFFFh.
    return negative ? uint32_t(0) - value : value;
}

uint32_t EnhancedMode::get_profile_hex_int(const std::string& section, const std::string& key,
                                           uint32_t fallback) const {
    auto v = profile_value(windows_dir_, section, key);
    if (!v) return fallback;
    const std::string& s = *v;
    size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
    // A bare "0x" has no digit after the prefix and gives the default.
    if (i >= s.size() || hex_digit(s[i]) < 0) return fallback;
    uint32_t value = 0;
    for (; i < s.size() && hex_digit(s[i]) >= 0; ++i) value = value * 16 + uint32_t(hex_digit(s[i]));
    return value;
}

// ---- pages and selectors ----

std::optional<EnhancedMode::Pages> EnhancedMode::page_allocate(uint32_t count, uint32_t align_pages,
                                                               uint32_t max_phys_page) {
    if (fail_page_allocate || count == 0) return std::nullopt;
    uint32_t align = std::max<uint32_t>(align_pages, 1) * PAGE_SIZE;
    uint32_t size = count * PAGE_SIZE;
    uint32_t end = std::min(PAGE_POOL_END, m_.memory().ram_size());
    // First fit, starting at the pool base rounded up to the alignment. An alignment of 200h pages
    // (2 MB) moves F00000h to 1000000h, the pool's end, so nothing fits. The 64-bit sum keeps the
    // end test from wrapping.
    for (uint32_t at = (PAGE_POOL_BASE + align - 1) / align * align; uint64_t(at) + size <= end; at += align) {
        // Page numbers only rise from here, so the first candidate above the limit ends the
        // search. A single page at F00000h has number F00h.
        if ((at + size) / PAGE_SIZE - 1 > max_phys_page) break;
        bool free = std::ranges::none_of(page_blocks_, [&](const auto& e) {
            const PageBlock& b = e.second;
            // Both ranges are half open, so blocks that merely touch do not collide.
            return at < b.physical + b.count * PAGE_SIZE && b.physical < at + size;
        });
        if (!free) continue;
        uint32_t handle = next_page_handle_++;
        page_blocks_[handle] = {at, count};
        std::ranges::fill(m_.memory().phys(at, size), uint8_t(0));
        // Linear and physical addresses are the same here.
        return Pages{handle, at, at};
    }
    return std::nullopt;
}

bool EnhancedMode::page_free(uint32_t handle) { return page_blocks_.erase(handle) != 0; }

EnhancedMode::DescriptorDwords EnhancedMode::build_descriptor_dwords(uint32_t base, uint32_t limit, uint8_t type) {
    // Base 123456h, limit FFFFh and type 92h give low 3456FFFFh and high 00009212h. Limit bits 16
    // to 19 keep their position in the high dword; bits above them are dropped.
    uint32_t low = (base & 0xFFFF) << 16 | (limit & 0xFFFF);
    uint32_t high = (base & 0xFF000000u) | (limit & 0xF0000) | uint32_t(type) << 8 | ((base >> 16) & 0xFF);
    return {high, low};
}

uint16_t EnhancedMode::allocate_gdt_selector(DescriptorDwords d) {
    if (fail_gdt_selector) return 0;
    // Reassembles the fields that `build_descriptor_dwords` scattered. Of the type byte only the
    // executable bit is used: 92h makes a data selector, 9Ah a code selector.
    uint32_t base = (d.low >> 16) | (d.high & 0xFF) << 16 | (d.high & 0xFF000000u);
    uint32_t limit = (d.low & 0xFFFF) | (d.high & 0xF0000);
    bool code = (d.high >> 8) & 0x08;
    return m_.memory().alloc_selector(base, limit, code);
}

// ---- devices ----

x86::FarPtr EnhancedMode::add_device(uint16_t id, x86::Handler api) {
    x86::FarPtr at = code_.add(std::move(api));
    devices_[id] = at;
    return at;
}

VirtualDevice* EnhancedMode::find_device(uint16_t id) const {
    auto it = vxds_.find(id);
    return it == vxds_.end() ? nullptr : it->second;
}

bool EnhancedMode::system_control(uint32_t message, uint32_t vm, uint32_t edx) {
    auto devices = vxds_;  // a device that refuses may leave the registry
    bool all = true;
    for (auto& [id, d] : devices) {
        // Fresh registers for each device keep one device's changes, carry included, from reaching
        // the next. A refusal does not stop the round; the remaining devices still get the
        // message.
        x86::Regs r;
        r.eax = message;
        r.ebx = vm;
        r.edx = edx;
        d->control(r);
        if (r.carry()) all = false;
    }
    return all;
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
        r.ebx = current_;
        return;
    case 0x1684: {
        auto it = devices_.find(r.bx());
        x86::FarPtr entry = it == devices_.end() ? x86::FarPtr{} : it->second;
        r.es = entry.seg;
        r.set_di(entry.off);
        return;
    }
    default:
        // The call is passed on only if the old vector leads to bound code; otherwise the
        // registers go back unchanged.
        if (!previous_.is_null() && m_.is_bound(previous_)) m_.call(previous_, r);
        return;
    }
}

} // namespace vmm
