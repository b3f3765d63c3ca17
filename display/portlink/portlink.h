#pragma once
#include "platform/x86/ports.h"

#include <cstdint>
#include <span>

namespace portlink {

// The port link to the host: a byte port for block markers and operation bytes, a word port for the words of
// blocks and image rows. A command is any number of blocks (marker, then its words; no lengths) and then its
// operation byte; the host keeps the latest block of each kind for the next operation byte. In an image
// transfer the operation byte comes first and each row's data is closed by a row byte. Each display driver
// has its own operation bytes on this framing; the two block markers below are common to both.
constexpr uint16_t PORTLINK_COMMAND_PORT = 0x320, PORTLINK_DATA_PORT = 0x322;
constexpr uint8_t PORTLINK_PATTERN = 0x01, PORTLINK_PARAMS = 0x02;

// The sender's side: no handshake, no wait. Words go out as one string output each.
class PortLink {
public:
    explicit PortLink(x86::PortBus& ports) : ports_(ports) {}

    // A block marker, an operation byte or a row byte.
    void write_byte(uint8_t code) { ports_.out8(PORTLINK_COMMAND_PORT, code); }
    void write_words(std::span<const uint16_t> words) { ports_.outs16(PORTLINK_DATA_PORT, words); }
    // A marker and its block.
    void write_block(uint8_t marker, std::span<const uint16_t> words);
    // A run of image bytes: an odd run begins with one byte write, the rest goes as words (low byte first).
    void write_run(std::span<const uint8_t> bytes);

private:
    x86::PortBus& ports_;
};

} // namespace portlink
