/*
 * Reaches memory across 64 KB segments by cutting an access where the offset would wrap and
 * letting huge_add move on to the next selector.
 */
#include "display/card/huge_pointer.h"

#include <algorithm>

namespace card {

// The 32-bit sum keeps the wraps in its high half: offset FFF0h plus 20h adds one AHINCR and
// leaves offset 0010h.
x86::FarPtr huge_add(x86::FarPtr p, uint32_t delta) {
    uint32_t offset = p.off + delta;
    return {uint16_t(p.seg + (offset >> 16) * x86::Memory::AHINCR), uint16_t(offset)};
}

// The result may point into scratch, so it must be used before scratch changes.
const uint8_t* huge_read(x86::Memory& m, x86::FarPtr p, uint32_t n, std::vector<uint8_t>& scratch) {
    if (uint32_t(p.off) + n <= 0x10000) return m.span(p, n).data();
    scratch.resize(n);
    for (uint32_t done = 0; done < n;) {
        uint32_t piece = std::min(n - done, 0x10000u - p.off);
        auto s = m.span(p, piece);
        std::copy(s.begin(), s.end(), scratch.begin() + done);
        done += piece;
        p = huge_add(p, piece);
    }
    return scratch.data();
}

void huge_write(x86::Memory& m, x86::FarPtr p, std::span<const uint8_t> bytes) {
    for (size_t done = 0; done < bytes.size();) {
        uint32_t piece = uint32_t(std::min<size_t>(bytes.size() - done, 0x10000u - p.off));
        auto s = m.span(p, piece);
        std::copy_n(bytes.begin() + ptrdiff_t(done), piece, s.begin());
        done += piece;
        p = huge_add(p, piece);
    }
}

} // namespace card
