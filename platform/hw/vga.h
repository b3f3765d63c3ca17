#pragma once
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace hw {

// A VGA: the sequencer, graphics controller, CRT controller, attribute controller and DAC on their ports, and
// four 64 KB planes of video memory seen through the A0000h window with the latches, write modes 0 to 3, read
// modes 0 and 1, map mask, bit mask, set/reset, colour compare and data rotate. Only the planar organisation
// is modelled (what graphics modes use); the text modes' memory at B8000h stays plain RAM.
class Vga : public x86::PortDevice, public x86::MemoryDevice {
public:
    static constexpr uint16_t ATTR = 0x3C0, ATTR_READ = 0x3C1, MISC_WRITE = 0x3C2, SEQ_INDEX = 0x3C4,
                              SEQ_DATA = 0x3C5, DAC_MASK = 0x3C6, DAC_READ_INDEX = 0x3C7, DAC_WRITE_INDEX = 0x3C8,
                              DAC_DATA = 0x3C9, MISC_READ = 0x3CC, GC_INDEX = 0x3CE, GC_DATA = 0x3CF,
                              CRTC_INDEX = 0x3D4, CRTC_DATA = 0x3D5, INPUT_STATUS_1 = 0x3DA;
    static constexpr uint32_t WINDOW = 0xA0000, WINDOW_SIZE = 0x10000, PLANE_SIZE = 0x10000;
    // Graphics-controller registers.
    static constexpr uint8_t GC_SET_RESET = 0, GC_ENABLE_SET_RESET = 1, GC_COLOUR_COMPARE = 2, GC_DATA_ROTATE = 3,
                             GC_READ_MAP = 4, GC_MODE = 5, GC_MISC = 6, GC_DONT_CARE = 7, GC_BIT_MASK = 8;
    static constexpr uint8_t SEQ_MAP_MASK = 2;

    explicit Vga(x86::Machine& m);
    ~Vga() override;
    Vga(const Vga&) = delete;
    Vga& operator=(const Vga&) = delete;

    // Ports.
    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    // Video memory (offsets in the A0000h window).
    uint8_t read8(uint32_t offset) override;
    void write8(uint32_t offset, uint8_t value) override;

    // Register files as the ports would read them, for the video BIOS and the tests.
    uint8_t seq(uint8_t i) const { return seq_[i % seq_.size()]; }
    uint8_t gc(uint8_t i) const { return gc_[i % gc_.size()]; }
    uint8_t crtc(uint8_t i) const { return crtc_[i % crtc_.size()]; }
    uint8_t attribute(uint8_t i) const { return attr_[i % attr_.size()]; }
    void set_seq(uint8_t i, uint8_t v) { seq_[i % seq_.size()] = v; }
    void set_gc(uint8_t i, uint8_t v) { gc_[i % gc_.size()] = v; }
    void set_crtc(uint8_t i, uint8_t v) { crtc_[i % crtc_.size()] = v; }
    void set_attribute(uint8_t i, uint8_t v) { attr_[i % attr_.size()] = v; }
    uint8_t seq_index() const { return seq_index_; }
    uint8_t gc_index() const { return gc_index_; }
    uint8_t misc() const { return misc_; }
    void set_misc(uint8_t v) { misc_ = v; }
    // DAC entries: red, green, blue, six bits each.
    std::array<uint8_t, 3> dac(uint8_t i) const { return dac_[i]; }
    void set_dac(uint8_t i, std::array<uint8_t, 3> rgb);
    std::array<uint8_t, 4> latches() const { return latch_; }

    // A tap sees each processor access to video memory after it completed (offset in the window, whether it
    // was a write); a test uses one to act at an exact point. Returns an id for remove_memory_tap.
    using MemoryTap = std::function<void(uint32_t offset, bool write)>;
    int add_memory_tap(MemoryTap tap);
    void remove_memory_tap(int id);

    // The planes as the host's picture sees them: plain bytes, no latches involved.
    std::span<uint8_t> plane(unsigned p) { return planes_[p & 3]; }
    std::span<const uint8_t> plane(unsigned p) const { return planes_[p & 3]; }
    void clear_planes();
    // Colour index (plane n = bit n) of pixel (x, y) with `bytes_per_line` bytes a line.
    uint8_t pixel(unsigned x, unsigned y, unsigned bytes_per_line) const;
    // What the CRT controller is set to show.
    bool graphics() const { return (gc_[GC_MISC] & 1) != 0; }
    unsigned visible_width() const { return (crtc_[1] + 1u) * 8; }
    unsigned visible_height() const;
    unsigned bytes_per_line() const { return crtc_[0x13] * 2u; }

private:
    uint8_t read_result() const;
    uint8_t rotated(uint8_t v) const;
    uint8_t combine(uint8_t data, uint8_t latch) const;

    x86::Machine& m_;
    std::array<std::array<uint8_t, PLANE_SIZE>, 4> planes_{};
    std::array<uint8_t, 4> latch_{};
    std::array<uint8_t, 5> seq_{};
    std::array<uint8_t, 9> gc_{};
    std::array<uint8_t, 25> crtc_{};
    std::array<uint8_t, 21> attr_{};
    std::array<std::array<uint8_t, 3>, 256> dac_{};
    uint8_t seq_index_ = 0, gc_index_ = 0, crtc_index_ = 0, attr_index_ = 0, misc_ = 0;
    bool attr_data_next_ = false;  // the attribute controller's index/data flip-flop
    uint8_t dac_write_ = 0, dac_read_ = 0, dac_component_ = 0, dac_mask_ = 0xFF;
    bool dac_reading_ = false;
    std::vector<std::pair<int, MemoryTap>> memory_taps_;
    int next_tap_ = 1;
    void note_memory(uint32_t offset, bool write);
};

} // namespace hw
