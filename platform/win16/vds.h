#pragma once
#include "platform/x86/machine.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>

namespace win16 {

#pragma pack(push, 1)
// The DMA descriptor that a lock fills in.
struct DmaDescriptor {
    uint32_t size;
    uint32_t offset;
    uint16_t selector;
    uint16_t buffer_id;
    uint32_t physical;
};
#pragma pack(pop)
static_assert(sizeof(DmaDescriptor) == 16);

// Virtual DMA services on int 4Bh, AH=81h: 8102h version, 8103h lock a region (physical address into the
// descriptor; with flag 10h a region that crosses a 64 KB physical boundary is refused), 8104h unlock a
// locked region, 810Bh disable and 810Ch enable again the translation of a DMA channel (counted per
// channel). Other functions pass to the previous vector. Tests can make calls fail.
class VirtualDmaServices {
public:
    static constexpr uint16_t SEGMENT = 0x0160;
    static constexpr uint16_t FLAG_NO_64K_CROSSING = 0x10;

    explicit VirtualDmaServices(x86::Machine& m);

    uint16_t revision = 0x0200;  // product revision, returned in CX
    bool version_fails = false;
    // Results of the next lock attempts, in order (true succeeds); once empty every lock that fits succeeds.
    std::deque<bool> lock_results;
    std::set<unsigned> failing_channels;  // 810Bh fails for these

    unsigned version_calls() const { return version_calls_; }
    unsigned lock_calls() const { return lock_calls_; }
    unsigned translation_disabled(unsigned channel) const;
    size_t locked_regions() const { return locked_.size(); }

private:
    void int4b(x86::Regs& r);
    void lock(x86::Regs& r);
    void unlock(x86::Regs& r);

    x86::Machine& m_;
    x86::CodeSegment code_;
    x86::FarPtr previous_;
    unsigned version_calls_ = 0, lock_calls_ = 0;
    std::map<unsigned, unsigned> disabled_;
    std::multiset<std::pair<uint32_t, uint32_t>> locked_;  // physical address and size of each lock
};

} // namespace win16
