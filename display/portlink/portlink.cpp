/*
 * Sends marked blocks and runs of bytes over the two ports, gathering byte pairs into words for
 * one string output.
 */
#include "display/portlink/portlink.h"

#include <vector>

namespace portlink {

void PortLink::write_block(uint8_t marker, std::span<const uint16_t> words) {
    write_byte(marker);
    write_words(words);
}

void PortLink::write_run(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    size_t at = 0;
    // Bytes 11h 22h 33h go out as 11h, then 3322h.
    if (bytes.size() % 2 != 0) ports_.out8(PORTLINK_DATA_PORT, bytes[at++]);
    std::vector<uint16_t> words((bytes.size() - at) / 2);
    for (uint16_t& w : words) {
        w = uint16_t(bytes[at] | bytes[at + 1] << 8);
        at += 2;
    }
    write_words(words);
}

} // namespace portlink
