/*
 * Answers int 10h for an emulated VGA by letting the handler installed earlier run first and then
 * adding the VGA's part. The constructor hooks the vector and programs text mode 3; from then on
 * calls enter through int10. A mode set goes on to set_mode, which loads a register table into the
 * Vga and records the mode in mode_, the value later reported to callers.
 */
#include "platform/hw/vga_bios.h"

#include <array>

namespace hw {

namespace {

constexpr uint16_t SEGMENT = 0xC000;
constexpr uint32_t BDA_VIDEO_MODE = 0x449;

// The position in each array is the register's index, because set_mode writes them in a loop; the
// order of the values must stay.
struct ModeRegisters {
    uint8_t misc;
    std::array<uint8_t, 5> seq;
    std::array<uint8_t, 25> crtc;
    std::array<uint8_t, 9> gc;
    std::array<uint8_t, 21> attr;
};

constexpr std::array<uint8_t, 21> GRAPHICS_ATTR = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
                                                   0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x01, 0x00, 0x0F, 0x00, 0x00};
constexpr std::array<uint8_t, 21> TEXT_ATTR = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
                                               0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00};

// 640x480 in 16 colours, 80 bytes a line.
constexpr ModeRegisters MODE_12 = {
    0xE3,
    {0x03, 0x01, 0x0F, 0x00, 0x06},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF},
    GRAPHICS_ATTR};
// 800x600 in 16 colours, 100 bytes a line.
constexpr ModeRegisters MODE_6A = {
    0xE3,
    {0x03, 0x01, 0x0F, 0x00, 0x06},
    {0x7F, 0x63, 0x65, 0x9D, 0x67, 0x92, 0x77, 0xF0, 0x00, 0x60, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x5A, 0x8C, 0x57, 0x32, 0x00, 0x57, 0x73, 0xE3, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF},
    GRAPHICS_ATTR};
// 80x25 text (colour at B8000h; monochrome at B0000h differs in the memory map only).
constexpr ModeRegisters MODE_3 = {
    0x67,
    {0x03, 0x00, 0x03, 0x00, 0x02},
    {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF},
    TEXT_ATTR};

} // namespace

VgaBios::VgaBios(x86::Machine& m, Vga& vga, unsigned memory_kb)
    : m_(m), vga_(vga), memory_kb_(memory_kb), code_(m, SEGMENT) {
    entry_ = code_.add([this](x86::Regs& r) { int10(r); });
    previous_ = m_.hook(0x10, entry_);
    set_mode(3, true);
}

VgaBios::~VgaBios() {
    // A handler hooked later would be cut out of the chain if previous_ were put back over it.
    if (m_.vector(0x10) == entry_) m_.set_vector(0x10, previous_);
    m_.unbind(entry_);
}

void VgaBios::int10(x86::Regs& r) {
    // The previous handler may change registers, so the request is decoded from this copy, while
    // results go into r on top of what that handler returned.
    x86::Regs in = r;
    m_.call(previous_, r);
    x86::Memory& mem = m_.memory();
    switch (in.ah()) {
    case 0x00: {
        // Bit 7 asks to keep video memory: AL=92h sets mode 12h without clearing the planes.
        uint8_t mode = in.al() & 0x7F;
        if (modes_.contains(mode)) set_mode(mode, (in.al() & 0x80) != 0);
        // Comes after the previous handler and uses mode_, so a refused mode leaves the data area
        // naming the mode still in force.
        mem.write8_phys(BDA_VIDEO_MODE, mode_);
        break;
    }
    case 0x0F:
        r.set_al(mode_);
        break;
    case 0x10:
        if (in.al() == 0x02) {
            auto table = mem.read_bytes({in.es, in.dx()}, 17);
            for (uint8_t i = 0; i < 16; ++i) vga_.set_attribute(i, table[i]);
            vga_.set_attribute(0x11, table[16]);
        } else if (in.al() == 0x10) {
            vga_.set_dac(uint8_t(in.bx()), {in.dh(), in.ch(), in.cl()});
        }
        break;
    case 0x12:
        if (in.bl() == 0x10) {
            // Rounds down: 200 KB gives 2.
            unsigned code = memory_kb_ >= 256 ? 3 : memory_kb_ >= 192 ? 2 : memory_kb_ >= 128 ? 1 : 0;
            r.set_bh(0);
            r.set_bl(uint8_t(code));
            r.set_ch(0);
            r.set_cl(0x09);
        }
        break;
    default:
        break;
    }
}

void VgaBios::set_mode(uint8_t mode, bool keep_memory) {
    const ModeRegisters& regs = mode == 0x12 ? MODE_12 : mode == 0x6A ? MODE_6A : MODE_3;
    vga_.set_misc(mode == 7 ? uint8_t(regs.misc & ~1) : regs.misc);
    for (uint8_t i = 0; i < regs.seq.size(); ++i) vga_.set_seq(i, regs.seq[i]);
    for (uint8_t i = 0; i < regs.crtc.size(); ++i) vga_.set_crtc(i, regs.crtc[i]);
    for (uint8_t i = 0; i < regs.gc.size(); ++i) vga_.set_gc(i, regs.gc[i]);
    // Must follow the loop above, which wrote 0Eh from the shared text table; 0Ah maps the memory
    // at B0000h.
    if (mode == 7) vga_.set_gc(Vga::GC_MISC, 0x0A);
    for (uint8_t i = 0; i < regs.attr.size(); ++i) vga_.set_attribute(i, regs.attr[i]);
    // The DAC's first 64 registers as the EGA's colours: bits 0-2 blue, green, red at 2/3, bits 3-5 at 1/3.
    for (unsigned i = 0; i < 64; ++i) {
        auto level = [i](unsigned hi, unsigned lo) {
            // For i = 14h, bits 2 and 4 are set: red is 2Ah, green 15h and blue 0, which is brown.
            return uint8_t((i >> hi & 1) * 0x2A + (i >> lo & 1) * 0x15);
        };
        vga_.set_dac(uint8_t(i), {level(2, 5), level(1, 4), level(0, 3)});
    }
    // Bit 0 is set in the graphics tables only, so a text mode leaves the planes alone even
    // without keep_memory.
    if (regs.gc[Vga::GC_MISC] & 1 && !keep_memory) vga_.clear_planes();
    mode_ = mode;
}

} // namespace hw
