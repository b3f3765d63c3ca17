#pragma once
#include "platform/hw/vga.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <set>

namespace hw {

// The VGA's video BIOS: it takes over int 10h in front of the system BIOS, as a video ROM does, and passes
// every call on to it (which records it) before doing the VGA's part: a mode set programs the registers and
// clears the planes, AH=0Fh reports the VGA's mode, AX=1002h loads the palette registers and overscan from
// ES:DX, AX=1010h sets one DAC register (BX, with red DH, green CH, blue CL), AH=12h BL=10h reports a colour
// VGA with its memory code in BL. Modes 03h, 07h, 12h and 6Ah are known; a test can take one away, and a mode
// set to a mode the BIOS does not know leaves the VGA as it was.
class VgaBios {
public:
    VgaBios(x86::Machine& m, Vga& vga, unsigned memory_kb = 256);
    ~VgaBios();
    VgaBios(const VgaBios&) = delete;
    VgaBios& operator=(const VgaBios&) = delete;

    uint8_t mode() const { return mode_; }
    void set_memory_kb(unsigned kb) { memory_kb_ = kb; }
    void remove_mode(uint8_t mode) { modes_.erase(mode); }

private:
    void int10(x86::Regs& r);
    void set_mode(uint8_t mode, bool keep_memory);

    x86::Machine& m_;
    Vga& vga_;
    unsigned memory_kb_;
    x86::CodeSegment code_;
    x86::FarPtr entry_, previous_;
    uint8_t mode_ = 3;
    std::set<uint8_t> modes_{0x03, 0x07, 0x12, 0x6A};
};

} // namespace hw
