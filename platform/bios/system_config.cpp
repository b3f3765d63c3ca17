#include "platform/bios/bios.h"

#include <algorithm>
#include <iterator>

namespace bios {

namespace {

// The system configuration table: its length word, model FCh (an AT), submodel, BIOS revision, then the
// feature bytes. Feature byte 1 (70h): a second interrupt controller, a real-time clock, the keyboard
// intercept of int 15h AH=4Fh; bit 1 (Micro Channel) is clear.
constexpr uint16_t CONFIG_TABLE_OFFSET = 0xE6F5;
constexpr uint8_t CONFIG_TABLE[] = {0x08, 0x00, 0xFC, 0x01, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00};

} // namespace

void Bios::install_system_config() {
    auto table = m_.memory().phys(uint32_t(SEGMENT) << 4 | CONFIG_TABLE_OFFSET, sizeof CONFIG_TABLE);
    std::copy(std::begin(CONFIG_TABLE), std::end(CONFIG_TABLE), table.begin());
    m_.set_vector(0x15, code_.add([this](x86::Regs& r) { int15(r); }));
}

// AH=C0h points ES:BX at the configuration table (through a selector for a protected-mode caller); every
// other function is unsupported: carry set, AH=86h.
void Bios::int15(x86::Regs& r) {
    if (r.ah() != 0xC0) {
        r.set_ah(0x86);
        r.set_carry(true);
        return;
    }
    x86::Memory& mem = m_.memory();
    if (mem.mode() == x86::AddressMode::Protected) {
        if (!config_selector_) config_selector_ = mem.alloc_selector(uint32_t(SEGMENT) << 4, 0xFFFF);
        r.es = config_selector_;
    } else {
        r.es = SEGMENT;
    }
    r.set_bx(CONFIG_TABLE_OFFSET);
    r.set_ah(0);
    r.set_carry(false);
}

} // namespace bios
