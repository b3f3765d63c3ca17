// RLE streams as an application's DIB gives them: whatever the bytes, decoding stays inside the clip
// rectangle and ends.
#include "display/planar/rle_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Every pixel a decoded write can change must lie inside the clip: rows [1, 9), columns [3, 45). (An edge byte
// of the alternate colour's pass may come with an empty mask, which changes nothing.)
class CheckedTarget : public planar::RleTarget {
public:
    void masked(int row, unsigned byte, uint8_t mask, uint8_t) override { check(row, byte, mask); }
    void whole(int row, unsigned byte, uint8_t) override { check(row, byte, 0xFF); }

private:
    static void check(int row, unsigned byte, uint8_t mask) {
        if (mask == 0) return;
        if (row < 1 || row >= 9) std::abort();
        const unsigned first = byte * 8 + unsigned(__builtin_clz(unsigned(mask) << 24));
        const unsigned last = byte * 8 + 7 - unsigned(__builtin_ctz(mask));
        if (first < 3 || last >= 45) std::abort();
    }
};

} // namespace

// The first byte chooses RLE8 or RLE4 and the start column; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    planar::IndexTable table{};
    const planar::RleDecode d{(data[0] & 1) != 0, data[0] >> 1, 10, 0, {3, 1, 45, 9}, &table, 0};
    CheckedTarget target;
    planar::vga_rle_decode({data + 1, size - 1}, d, target);
    return 0;
}
