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
// Markers only the card display driver sends: a data block, a solid colour block (2 words), and the
// read-result marker written after an operation byte, after which the driver reads the result's words.
constexpr uint8_t PORTLINK_DATA = 0x03, PORTLINK_READ_RESULT = 0x05, PORTLINK_SOLID_COLOUR = 0x06;

// The sender's side: no handshake, no wait. Words go out as one string output each.
class PortLink {
public:
    explicit PortLink(x86::PortBus& ports) : ports_(ports) {}

    // A block marker, an operation byte or a row byte.
    void write_byte(uint8_t code) { ports_.out8(PORTLINK_COMMAND_PORT, code); }
    void write_words(std::span<const uint16_t> words) { ports_.outs16(PORTLINK_DATA_PORT, words); }
    // The status byte of the command port (the card display driver only), and result or row words.
    uint8_t read_status() { return ports_.in8(PORTLINK_COMMAND_PORT); }
    void read_words(std::span<uint16_t> words) { ports_.ins16(PORTLINK_DATA_PORT, words); }
    // A marker and its block.
    void write_block(uint8_t marker, std::span<const uint16_t> words);
    // A run of image bytes: an odd run begins with one byte write, the rest goes as words (low byte first).
    void write_run(std::span<const uint8_t> bytes);

private:
    x86::PortBus& ports_;
};

} // namespace portlink
