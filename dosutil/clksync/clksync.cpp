#include "dosutil/clksync/clksync.h"

namespace clksync {

namespace {

bool valid_bcd(uint8_t v, unsigned max) { return (v & 0x0F) <= 9 && (v >> 4) <= 9 && bcd_to_bin(v) <= max; }

} // namespace

int sync_tick_count(dos::Process& p) {
    x86::Regs r;
    r.set_ah(0x02);
    p.int86(0x1A, r);
    // A stopped or unreadable clock would otherwise set the day's time from whatever the registers held.
    if (r.carry() || !valid_bcd(r.ch(), 23) || !valid_bcd(r.cl(), 59) || !valid_bcd(r.dh(), 59)) return 1;
    uint32_t ticks = ticks_for(bcd_to_bin(r.ch()), bcd_to_bin(r.cl()), bcd_to_bin(r.dh()));
    x86::Regs set;
    set.set_ah(0x01);
    set.set_cx(uint16_t(ticks >> 16));
    set.set_dx(uint16_t(ticks));
    p.int86(0x1A, set);
    return 0;
}

} // namespace clksync
