#pragma once
#include "platform/win16/profile.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace win16 {

// GlobalAlloc flags that change what the stand-in does.
constexpr uint16_t GMEM_FIXED = 0x0000, GMEM_MOVEABLE = 0x0002, GMEM_ZEROINIT = 0x0040, GMEM_SHARE = 0x2000;
constexpr uint16_t LMEM_FIXED = 0x0000, LMEM_ZEROINIT = 0x0040;

// A dialog template resource, as the dialog editor lays it out (dialog units).
struct DialogItem {
    std::string kind;  // "DEFPUSHBUTTON", "CTEXT", ...
    uint16_t id;
    std::string text;
    int16_t x, y, cx, cy;
};
struct DialogTemplate {
    std::string caption;
    uint16_t font_size;
    std::string font;
    int16_t x, y, cx, cy;
    uint32_t style;
    std::vector<DialogItem> items;
};

// The KERNEL services a 16-bit driver calls, over one protected-mode machine: profile files in the Windows
// directory, the global heap in memory above 1 MB, selectors, the fixed selectors of the upper memory area,
// loaded modules with their exports, version and flags.
class Kernel {
public:
    Kernel(x86::Machine& m, std::filesystem::path windows_dir);

    x86::Machine& machine() { return m_; }
    x86::Memory& memory() { return m_.memory(); }

    // Profiles. `file` is a name in the Windows directory ("SYSTEM.INI"), matched without regard to case.
    uint16_t GetPrivateProfileInt(const std::string& section, const std::string& key, int fallback,
                                  const std::string& file) const;
    // Copies at most size-1 characters, as Windows does; returns the characters copied.
    std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                        const std::string& fallback, uint16_t size, const std::string& file) const;
    std::filesystem::path windows_dir() const { return windows_dir_; }

    // Global heap. The handle is the (first) selector of the block; blocks above 64 KB get consecutive
    // selectors __AHINCR apart. Returns 0 when memory runs out.
    uint16_t GlobalAlloc(uint16_t flags, uint32_t bytes);
    uint16_t GlobalFree(uint16_t handle);  // 0 on success, the handle on failure
    x86::FarPtr GlobalLock(uint16_t handle) const;
    uint32_t GlobalSize(uint16_t handle) const;
    uint32_t physical_address(uint16_t handle) const;  // where the block lies, for DMA and the tests
    uint16_t GlobalPageLock(uint16_t handle);          // the new lock count, 0 for a bad handle
    uint16_t GlobalPageUnlock(uint16_t handle);
    uint16_t page_lock_count(uint16_t handle) const;

    // Selectors.
    uint16_t AllocSelector(uint16_t model);  // a copy of `model`'s descriptor (a blank data one for 0)
    uint16_t FreeSelector(uint16_t sel);     // 0 on success
    // Makes `dst` describe the same memory as `src`, with the other type (code <-> data); returns dst.
    uint16_t PrestoChangoSelector(uint16_t src, uint16_t dst);
    uint16_t AllocCStoDSAlias(uint16_t code_sel);
    uint16_t A000H() const { return sel_a000_; }
    uint16_t C000H() const { return sel_c000_; }
    uint16_t D000H() const { return sel_d000_; }
    uint16_t E000H() const { return sel_e000_; }
    static constexpr uint16_t AHINCR = x86::Memory::AHINCR;
    static constexpr uint16_t AHSHIFT = 3;

    // Version and flags: GetVersion's AL major, AH minor; __WINFLAGS bits.
    static constexpr uint16_t WF_PMODE = 0x0001, WF_CPU286 = 0x0002, WF_CPU386 = 0x0004, WF_CPU486 = 0x0008,
                              WF_STANDARD = 0x0010, WF_ENHANCED = 0x0020;
    uint16_t GetVersion() const { return version_; }
    void set_version(uint8_t major, uint8_t minor) { version_ = uint16_t(minor << 8 | major); }
    uint16_t WINFLAGS() const { return winflags_; }
    void set_winflags(uint16_t f) { winflags_ = f; }

    // Local heap inside a data segment. LocalInit(ds, 0, size) puts a heap of `size` bytes at the end of the
    // segment; otherwise it spans [start, end). LocalAlloc returns a near offset, 0 when there is no room.
    uint16_t LocalInit(uint16_t ds, uint16_t start, uint16_t end);
    uint16_t LocalAlloc(uint16_t ds, uint16_t flags, uint16_t bytes);
    uint16_t LocalFree(uint16_t ds, uint16_t handle);  // 0 on success, the handle on failure
    size_t local_blocks(uint16_t ds) const;            // blocks in use, for the tests

    // Modules. A test or a stand-in registers a module and its exports; drivers look them up by name.
    uint16_t register_module(const std::string& name);
    void unregister_module(uint16_t module);
    // The instance handle (a library's data segment) that stands for the module in resource calls.
    void set_module_instance(uint16_t module, uint16_t instance);
    void set_module_description(uint16_t module, const std::string& text);
    std::string module_description(uint16_t module) const;
    // Resources, found by module or instance handle.
    void add_string_resource(uint16_t module, uint16_t id, const std::string& text);
    std::optional<std::string> string_resource(uint16_t handle, uint16_t id) const;
    void add_dialog_resource(uint16_t module, uint16_t id, DialogTemplate t);
    const DialogTemplate* dialog_resource(uint16_t handle, uint16_t id) const;
    void add_export(uint16_t module, uint16_t ordinal, x86::FarPtr entry, const std::string& name = {});
    uint16_t GetModuleHandle(const std::string& name) const;  // 0 when not loaded
    x86::FarPtr GetProcAddress(uint16_t module, uint16_t ordinal) const;  // 0:0 when absent
    x86::FarPtr GetProcAddress(uint16_t module, const std::string& name) const;

private:
    struct Block {
        uint32_t base;
        uint32_t size;
        unsigned selectors;
        uint16_t locks;
    };
    struct Module {
        std::string name;
        std::map<uint16_t, x86::FarPtr> by_ordinal;
        std::map<std::string, uint16_t> ordinal_of;
        uint16_t instance = 0;
        std::string description;
        std::map<uint16_t, std::string> strings;
        std::map<uint16_t, DialogTemplate> dialogs;
    };
    struct LocalHeap {
        uint16_t start, end;
        std::map<uint16_t, uint16_t> used;  // offset -> size
    };
    const Module* module_for(uint16_t handle) const;
    ProfileFile profile(const std::string& file) const;
    std::optional<uint32_t> find_free(uint32_t size) const;

    x86::Machine& m_;
    std::filesystem::path windows_dir_;
    std::map<uint16_t, Block> blocks_;  // by handle
    uint32_t heap_base_ = 0x100000;
    uint16_t sel_a000_, sel_c000_, sel_d000_, sel_e000_;
    uint16_t version_ = 0x5F03;  // 3.95, what Windows 95 reports to 16-bit code
    uint16_t winflags_ = WF_PMODE | WF_CPU386 | WF_ENHANCED;
    std::map<uint16_t, Module> modules_;
    std::map<uint16_t, LocalHeap> local_heaps_;  // by data segment
    uint16_t next_module_ = 0x1000;
};

} // namespace win16
