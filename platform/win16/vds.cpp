/*
 * Answers int 4Bh for drivers that need physical addresses for DMA. The constructor puts a handler
 * in front of the existing vector; int4b picks the function from AL and reports failure through
 * carry with a code in AL. Physical addresses equal linear ones here, so lock translates and
 * records a region without moving data, and unlock must name the same address and size. Channel
 * disable counts are kept apart from the locks.
 */
#include "platform/win16/vds.h"

namespace win16 {

VirtualDmaServices::VirtualDmaServices(x86::Machine& m) : m_(m), code_(m, SEGMENT) {
    previous_ = m_.hook(0x4B, code_.add([this](x86::Regs& r) { int4b(r); }));
}

unsigned VirtualDmaServices::translation_disabled(unsigned channel) const {
    auto it = disabled_.find(channel);
    return it == disabled_.end() ? 0 : it->second;
}

void VirtualDmaServices::int4b(x86::Regs& r) {
    if (r.ah() != 0x81) {
        // The old vector may be null or point where no code is bound, and Machine::call would
        // throw there; the registers are left as they were instead.
        if (!previous_.is_null() && m_.is_bound(previous_)) m_.call(previous_, r);
        return;
    }
    switch (r.al()) {
    case 0x02:
        ++version_calls_;
        if (version_fails) {
            r.set_al(0x0F);  // function not supported
            r.set_carry(true);
            return;
        }
        r.set_ax(0x0100);  // interface version 1.0
        r.set_bx(0x0001);  // product number
        r.set_cx(revision);
        r.set_si(0);
        r.set_di(0x8000);  // largest DMA buffer: 32 KB
        r.set_dx(0);
        r.set_carry(false);
        return;
    case 0x03:
        lock(r);
        return;
    case 0x04:
        unlock(r);
        return;
    case 0x0B: {
        unsigned channel = r.bx();
        if (channel > 7 || failing_channels.contains(channel)) {
            r.set_al(0x0C);  // invalid channel
            r.set_carry(true);
            return;
        }
        ++disabled_[channel];
        r.set_carry(false);
        return;
    }
    case 0x0C: {
        unsigned channel = r.bx();
        if (channel > 7 || translation_disabled(channel) == 0) {
            r.set_al(channel > 7 ? 0x0C : 0x0E);  // invalid channel; disable count underflow
            r.set_carry(true);
            return;
        }
        --disabled_[channel];
        r.set_carry(false);
        return;
    }
    default:
        r.set_al(0x0F);
        r.set_carry(true);
        return;
    }
}

void VirtualDmaServices::lock(x86::Regs& r) {
    ++lock_calls_;
    x86::Memory& mem = m_.memory();
    x86::FarPtr dds{r.es, r.di()};
    DmaDescriptor d = mem.read<DmaDescriptor>(dds);
    bool wanted = true;
    // A scripted result is used up by each attempt, even one that fails below for another reason.
    if (!lock_results.empty()) {
        wanted = lock_results.front();
        lock_results.pop_front();
    }
    uint32_t linear = 0;
    // The descriptor's offset is 32 bits wide but a FarPtr holds 16, so a larger one is refused
    // rather than cut off.
    bool valid = d.size > 0 && d.offset <= 0xFFFF;
    if (valid) {
        try {
            linear = mem.linear({d.selector, uint16_t(d.offset)}, d.size);
        } catch (const x86::ProtectionFault&) {
            valid = false;
        }
    }
    if (!valid) {
        r.set_al(0x10);  // invalid region
        r.set_carry(true);
        return;
    }
    // First and last byte are compared by 64 KB page: 1FF00h with size 200h ends at 200FFh, so it
    // crosses, and the size below becomes 100h; size 100h ends at 1FFFFh and fits.
    bool crosses = (linear >> 16) != ((linear + d.size - 1) >> 16);
    if ((r.dx() & FLAG_NO_64K_CROSSING) && crosses) {
        d.size = 0x10000 - (linear & 0xFFFF);  // what could be locked
        mem.write(dds, d);
        r.set_al(0x02);  // region crossed a physical alignment boundary
        r.set_carry(true);
        return;
    }
    if (!wanted) {
        r.set_al(0x03);  // unable to lock pages
        r.set_carry(true);
        return;
    }
    d.physical = linear;
    d.buffer_id = 0;
    mem.write(dds, d);
    locked_.insert({linear, d.size});
    r.set_carry(false);
}

// The descriptor names the region by its physical address and size, as the lock filled it in.
void VirtualDmaServices::unlock(x86::Regs& r) {
    DmaDescriptor d = m_.memory().read<DmaDescriptor>(x86::FarPtr{r.es, r.di()});
    auto it = locked_.find({d.physical, d.size});
    if (it == locked_.end()) {
        r.set_al(0x08);  // region was not locked
        r.set_carry(true);
        return;
    }
    // Erasing by iterator removes one entry, so a region locked twice needs two unlocks; erasing
    // by value would drop both.
    locked_.erase(it);
    r.set_carry(false);
}

} // namespace win16
