#pragma once
#include "platform/vmm/vmm.h"

#include <optional>
#include <vector>

namespace vmm {

// The virtual display device's API (device id 000Ah) as a display driver calls it: EAX = function, EBX =
// virtual machine handle. 80h registers a reset callback (ES:DI), 82h acknowledges a reset, 85h fills a
// 50-byte display configuration record at ES:EDI (ECX = its size). A test fires the reset callback.
class VirtualDisplay {
public:
    static constexpr uint16_t DEVICE_ID = 0x000A;
    static constexpr uint32_t VDDFN_REGISTER = 0x80, VDDFN_RESET_DONE = 0x82, VDDFN_GET_DISPLAY_CONFIG = 0x85;
    static constexpr uint16_t CONFIG_SIZE = 50;
    static constexpr uint16_t CONFIG_X = 24, CONFIG_Y = 26, CONFIG_BPP = 31;

    // The Windows display settings that 85h reports.
    struct DisplayConfig {
        uint16_t x = 640, y = 480;
        uint8_t bpp = 8;
    };
    // How 85h answers when it is not supported: EAX left as it was, or FFFFFFFFh.
    enum class Unsupported { Unchanged, AllOnes };

    VirtualDisplay(x86::Machine& m, EnhancedMode& vmm);

    void set_display_config(std::optional<DisplayConfig> c, Unsupported how = Unsupported::Unchanged) {
        config_ = c;
        unsupported_ = how;
    }

    struct Call {
        uint32_t eax, ebx, ecx, edx;
        x86::FarPtr es_di;
        friend bool operator==(const Call&, const Call&) = default;
    };
    const std::vector<Call>& calls() const { return calls_; }
    x86::FarPtr entry() const { return entry_; }

    // Calls the registered reset callback with ESI and EDI set to marker values; returns the registers as the
    // callback left them, or nothing when no callback is registered.
    std::optional<x86::Regs> fire_reset();
    unsigned resets_done() const { return resets_done_; }

private:
    void api(x86::Regs& r);

    x86::Machine& m_;
    x86::FarPtr entry_;
    std::optional<DisplayConfig> config_;
    Unsupported unsupported_ = Unsupported::Unchanged;
    std::vector<Call> calls_;
    x86::FarPtr callback_;
    unsigned resets_done_ = 0;
};

} // namespace vmm
