/*
 * Backs the 16-bit KERNEL calls with maps laid over the simulated machine's memory and selectors.
 * A global block's first selector is both its handle and its key in blocks_, which the size,
 * address, lock and free calls consult; the raw selector calls bypass that map. Local heaps are
 * keyed by data segment, and LocalAlloc fails until LocalInit has run for that segment. Module
 * setters need the handle from register_module and throw std::out_of_range for an unknown one,
 * while resource lookups also accept the instance handle.
 */
#include "platform/win16/kernel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace win16 {

namespace {

std::string upper(std::string s) {
    // toupper is undefined for negative values, which bytes above 0x7F become where char is
    // signed, hence the cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Works for any non-zero `to`, not just powers of two: round_up(0x1001, 0x1000) is 0x2000. The sum
// wraps when v lies within to - 1 of 2^32, so callers bound their sizes first.
uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

} // namespace

Kernel::Kernel(x86::Machine& m, std::filesystem::path windows_dir) : m_(m), windows_dir_(std::move(windows_dir)) {
    m_.memory().set_mode(x86::AddressMode::Protected);
    sel_a000_ = memory().alloc_selector(0xA0000, 0xFFFF);
    sel_c000_ = memory().alloc_selector(0xC0000, 0xFFFF);
    sel_d000_ = memory().alloc_selector(0xD0000, 0xFFFF);
    sel_e000_ = memory().alloc_selector(0xE0000, 0xFFFF);
}

ProfileFile Kernel::profile(const std::string& file) const {
    // With an error_code, a directory that cannot be opened yields no entries instead of throwing,
    // and the caller gets an empty profile.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(windows_dir_, ec))
        if (upper(entry.path().filename().string()) == upper(file)) return ProfileFile::load(entry.path());
    return {};
}

uint16_t Kernel::GetPrivateProfileInt(const std::string& section, const std::string& key, int fallback,
                                      const std::string& file) const {
    return uint16_t(profile_int(profile(file).value(section, key), unsigned(fallback)));
}

std::string Kernel::GetPrivateProfileString(const std::string& section, const std::string& key,
                                            const std::string& fallback, uint16_t size,
                                            const std::string& file) const {
    std::string v = profile(file).value(section, key).value_or(fallback);
    // size counts the terminating zero, so 1 gives an empty string. Without this test, size - 1
    // would be -1, which becomes the largest size_t, and nothing would be cut.
    if (size == 0) return {};
    if (v.size() > size_t(size - 1)) v.resize(size - 1);
    return v;
}

// First fit: walks the blocks upwards from heap_base_ and stops at the first gap that holds size
// bytes. The sort is needed because blocks_ is ordered by selector, not by address.
std::optional<uint32_t> Kernel::find_free(uint32_t size) const {
    std::vector<Block> by_address;
    for (const auto& kv : blocks_) by_address.push_back(kv.second);
    std::ranges::sort(by_address, {}, &Block::base);
    uint32_t at = heap_base_;
    for (const Block& b : by_address) {
        if (b.base >= at + size) break;
        // The next candidate starts on a 4 KB boundary: after a block at 0x100000 of 0x1010 bytes
        // it is 0x102000.
        at = std::max(at, round_up(b.base + b.size, 0x1000));
    }
    // Adding in 64 bits keeps a large request from wrapping round and passing the test.
    if (uint64_t(at) + size > m_.memory().ram_size()) return std::nullopt;
    return at;
}

uint16_t Kernel::GlobalAlloc(uint16_t flags, uint32_t bytes) {
    (void)flags;  // fixed and moveable blocks both stay put here; memory always starts zeroed
    if (bytes == 0 || bytes > 0xFF0000) return 0;
    uint32_t size = round_up(bytes, 16);
    auto at = find_free(round_up(size, 0x1000));
    if (!at) return 0;
    unsigned count = (size + 0xFFFF) / 0x10000;
    // The last selector covers just the remainder. For 0x12345 bytes, size is 0x12350, count is 2
    // and last_limit is 0x234F.
    uint32_t last_limit = size - (count - 1) * 0x10000 - 1;
    uint16_t sel = count == 1 ? memory().alloc_selector(*at, size - 1)
                              : memory().alloc_huge_selectors(*at, count, last_limit);
    std::memset(memory().phys(*at, size).data(), 0, size);
    blocks_[sel] = {*at, size, count, 0};
    return sel;
}

uint16_t Kernel::GlobalFree(uint16_t handle) {
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return handle;
    // A huge block owns one selector per 64 KB, AHINCR apart, and all of them must go back. Page
    // locks do not hold up the release.
    for (unsigned i = 0; i < it->second.selectors; ++i) memory().free_selector(uint16_t(handle + i * AHINCR));
    blocks_.erase(it);
    return 0;
}

x86::FarPtr Kernel::GlobalLock(uint16_t handle) const {
    return blocks_.contains(handle) ? x86::FarPtr{handle, 0} : x86::FarPtr{};
}

uint32_t Kernel::GlobalSize(uint16_t handle) const {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? 0 : it->second.size;
}

uint32_t Kernel::physical_address(uint16_t handle) const {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? 0 : it->second.base;
}

uint16_t Kernel::GlobalPageLock(uint16_t handle) {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? 0 : ++it->second.locks;
}

// Returns 0 both when the last lock goes and for a bad or unlocked handle, so the result alone
// does not tell these apart.
uint16_t Kernel::GlobalPageUnlock(uint16_t handle) {
    auto it = blocks_.find(handle);
    if (it == blocks_.end() || it->second.locks == 0) return 0;
    return --it->second.locks;
}

uint16_t Kernel::page_lock_count(uint16_t handle) const {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? 0 : it->second.locks;
}

uint16_t Kernel::AllocSelector(uint16_t model) {
    // Model 0 stands for no model; its blank descriptor is marked present so that it passes the
    // check below.
    x86::Descriptor d = model ? memory().descriptor(model) : x86::Descriptor{0, 0, true, false};
    if (!d.present) return 0;
    return memory().alloc_selector(d.base, d.limit, d.code);
}

// Leaves blocks_ untouched, so selectors from AllocSelector and the alias calls belong here and
// global blocks go to GlobalFree.
uint16_t Kernel::FreeSelector(uint16_t sel) {
    if (!memory().descriptor(sel).present) return sel;
    memory().free_selector(sel);
    return 0;
}

// Flips the type in a local copy, so src keeps its own descriptor. dst must already be an
// allocated selector, as its descriptor is overwritten rather than created.
uint16_t Kernel::PrestoChangoSelector(uint16_t src, uint16_t dst) {
    x86::Descriptor s = memory().descriptor(src);
    if (!s.present || !memory().descriptor(dst).present) return 0;
    s.code = !s.code;
    memory().set_descriptor(dst, s);
    return dst;
}

uint16_t Kernel::AllocCStoDSAlias(uint16_t code_sel) {
    x86::Descriptor d = memory().descriptor(code_sel);
    if (!d.present) return 0;
    return memory().alloc_selector(d.base, d.limit, false);
}

uint16_t Kernel::LocalInit(uint16_t ds, uint16_t start, uint16_t end) {
    x86::Descriptor d = memory().descriptor(ds);
    if (!d.present) return 0;
    uint32_t limit = d.limit;
    uint32_t first = start, last = end;
    // With start 0, end is a size taken from the segment's top: limit 0xFFF and end 0x400 give a
    // heap from 0xC00 up to 0x1000.
    if (start == 0) {
        if (end == 0 || end > limit + 1) return 0;
        first = limit + 1 - end;
        last = limit + 1;
    }
    // A heap may not begin at offset 0, because LocalAlloc returns 0 for failure.
    if (first >= last || last > limit + 1 || first == 0) return 0;
    // Initialising a segment again replaces its heap and forgets the blocks in use. The end is
    // capped because 0x10000, the end of a full 64 KB segment, does not fit 16 bits.
    local_heaps_[ds] = LocalHeap{uint16_t(first), uint16_t(std::min<uint32_t>(last, 0xFFFF)), {}};
    return 1;
}

uint16_t Kernel::LocalAlloc(uint16_t ds, uint16_t flags, uint16_t bytes) {
    auto it = local_heaps_.find(ds);
    if (it == local_heaps_.end() || bytes == 0) return 0;
    LocalHeap& h = it->second;
    uint32_t size = round_up(bytes, 4);
    uint32_t at = round_up(h.start, 4);
    // First fit again; `used` is a map keyed by offset, so it is already in address order. In an
    // empty heap starting at 0xC02, a 5-byte request takes 8 bytes at 0xC04 and the next block
    // starts at 0xC0C.
    for (const auto& [off, len] : h.used) {
        if (at + size <= off) break;
        at = std::max<uint32_t>(at, round_up(uint32_t(off) + len, 4));
    }
    if (at + size > h.end) return 0;
    h.used[uint16_t(at)] = uint16_t(size);
    if (flags & LMEM_ZEROINIT) std::memset(memory().span({ds, uint16_t(at)}, size).data(), 0, size);
    return uint16_t(at);
}

uint16_t Kernel::LocalFree(uint16_t ds, uint16_t handle) {
    auto it = local_heaps_.find(ds);
    if (it == local_heaps_.end() || !it->second.used.erase(handle)) return handle;
    return 0;
}

size_t Kernel::local_blocks(uint16_t ds) const {
    auto it = local_heaps_.find(ds);
    return it == local_heaps_.end() ? 0 : it->second.used.size();
}

void Kernel::unregister_module(uint16_t module) { modules_.erase(module); }

void Kernel::set_module_instance(uint16_t module, uint16_t instance) { modules_.at(module).instance = instance; }

void Kernel::set_module_description(uint16_t module, const std::string& text) {
    modules_.at(module).description = text;
}

std::string Kernel::module_description(uint16_t module) const {
    const Module* m = module_for(module);
    return m ? m->description : std::string{};
}

const Kernel::Module* Kernel::module_for(uint16_t handle) const {
    // Modules without an instance store 0, so handle 0 would otherwise match one of them. Below, a
    // module handle takes precedence over an equal instance value.
    if (handle == 0) return nullptr;
    auto it = modules_.find(handle);
    if (it != modules_.end()) return &it->second;
    for (const auto& [h, mod] : modules_)
        if (mod.instance == handle) return &mod;
    return nullptr;
}

void Kernel::add_string_resource(uint16_t module, uint16_t id, const std::string& text) {
    modules_.at(module).strings[id] = text;
}

std::optional<std::string> Kernel::string_resource(uint16_t handle, uint16_t id) const {
    const Module* m = module_for(handle);
    if (!m) return std::nullopt;
    auto it = m->strings.find(id);
    if (it == m->strings.end()) return std::nullopt;
    return it->second;
}

void Kernel::add_dialog_resource(uint16_t module, uint16_t id, DialogTemplate t) {
    modules_.at(module).dialogs[id] = std::move(t);
}

// The pointer refers to the module's own stored template, so it dangles once the module is
// unregistered.
const DialogTemplate* Kernel::dialog_resource(uint16_t handle, uint16_t id) const {
    const Module* m = module_for(handle);
    if (!m) return nullptr;
    auto it = m->dialogs.find(id);
    return it == m->dialogs.end() ? nullptr : &it->second;
}

uint16_t Kernel::register_module(const std::string& name) {
    uint16_t h = next_module_++;
    modules_[h] = Module{upper(name), {}, {}, 0, {}, {}, {}};
    return h;
}

// Names map to ordinals, not addresses, so exporting an ordinal again with a new entry also
// changes what lookup by name returns.
void Kernel::add_export(uint16_t module, uint16_t ordinal, x86::FarPtr entry, const std::string& name) {
    Module& mod = modules_.at(module);
    mod.by_ordinal[ordinal] = entry;
    if (!name.empty()) mod.ordinal_of[upper(name)] = ordinal;
}

uint16_t Kernel::GetModuleHandle(const std::string& name) const {
    for (const auto& [h, mod] : modules_)
        if (mod.name == upper(name)) return h;
    return 0;
}

x86::FarPtr Kernel::GetProcAddress(uint16_t module, uint16_t ordinal) const {
    auto it = modules_.find(module);
    if (it == modules_.end()) return {};
    auto e = it->second.by_ordinal.find(ordinal);
    return e == it->second.by_ordinal.end() ? x86::FarPtr{} : e->second;
}

x86::FarPtr Kernel::GetProcAddress(uint16_t module, const std::string& name) const {
    auto it = modules_.find(module);
    if (it == modules_.end()) return {};
    auto o = it->second.ordinal_of.find(upper(name));
    return o == it->second.ordinal_of.end() ? x86::FarPtr{} : GetProcAddress(module, o->second);
}

} // namespace win16
