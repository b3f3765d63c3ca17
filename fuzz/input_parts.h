#pragma once
// Inputs that hold several files: each but the last is a length word and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The next `length word, bytes` part of the input, cut to what is left.
inline std::vector<uint8_t> take_part(const uint8_t*& data, size_t& size) {
    if (size < 2) {
        size = 0;
        return {};
    }
    size_t length = std::min<size_t>(uint16_t(data[0] | data[1] << 8), size - 2);
    std::vector<uint8_t> part(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
    return part;
}
