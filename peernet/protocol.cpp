/*
 * Computes the keyed checksums used for attaching and logging in, and settles protocol questions
 * such as sequence checks, data sizes and reply modes. The functions keep no state: the result of
 * attach_seed is passed by the caller into login_proof, and both sides must feed identical bytes
 * to get equal values.
 */
#include "peernet/protocol.h"

#include <algorithm>
#include <cstring>

namespace peernet {

namespace {

uint16_t rotate_right(uint16_t v, unsigned n) {
    n %= 16;
    return n ? uint16_t(v >> n | v << (16 - n)) : v;
}

// Works on whole words; an odd last byte is ignored.
uint16_t mix(uint16_t acc, std::span<const uint8_t> buffer) {
    size_t words = buffer.size() / 2;
    for (size_t i = 0; i < words; ++i) {
        uint16_t w = uint16_t(buffer[2 * i] | buffer[2 * i + 1] << 8);
        unsigned remaining = unsigned(words - i);
        // The rotation count falls to 1 at the last word, so a word's position affects the result.
        // A 16-byte name starts at 8.
        uint16_t t = rotate_right(uint16_t(w - CHECKSUM_KEY), remaining);
        uint16_t h = t >> 15;
        // With acc 0 and a single word of CHECKSUM_KEY + 1, t is 8000h and h is 1; the sum 8001h
        // XOR t leaves 1.
        acc = uint16_t(acc + t + h);
        acc ^= t;
    }
    return acc;
}

} // namespace

uint16_t keyed_checksum(uint16_t seed, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // The result over A seeds B, and each buffer counts its own rotations, so joining the buffers
    // would give another value.
    return mix(mix(seed, a), b);
}

uint16_t attach_seed(uint16_t user_number, const ipx::Node& node, uint16_t socket, const PasswordValue& password) {
    uint8_t a[8];
    std::memcpy(a, node.data(), 6);
    a[6] = uint8_t(socket >> 8);  // high byte first, as the IPX header keeps it
    a[7] = uint8_t(socket);
    return keyed_checksum(user_number, a, password);
}

uint16_t login_proof(uint16_t seed, const Name& user_name, const Name& server_name) {
    return keyed_checksum(seed, user_name, server_name);
}

SequenceVerdict classify_sequence(uint8_t expected, uint8_t received) {
    if (received == expected) return SequenceVerdict::New;
    // The cast keeps the wrap: when 0 is expected, 255 is the retransmission.
    if (received == uint8_t(expected - 1)) return SequenceVerdict::Retransmission;
    return SequenceVerdict::Stale;
}

uint16_t negotiated_data_size(uint16_t configured, uint16_t offered, uint32_t client_network, uint32_t server_network) {
    bool local = client_network == server_network || client_network == 0 || server_network == 0;
    // Configured 1024 and offered 1000 give 1000 locally and 512 across a router.
    return std::min<uint16_t>(local ? configured : 512, offered);
}

ReplyMode reply_mode_of(uint16_t code) {
    switch (code) {
    case REQ_UPDATE_SETTINGS:
    case REQ_MKDIR:
    case REQ_RMDIR:
    case REQ_DELETE:
    case REQ_CREATE_OR_TRUNCATE:
    case REQ_CREATE_NEW:
    case REQ_RENAME:
    case REQ_FILE_ATTRIBUTES:
    case REQ_OPEN:
    case REQ_CLOSE:
    case REQ_FLUSH_ALL:
    case REQ_COMMIT:
    case REQ_LOCK_RANGE:
    case REQ_UNLOCK_RANGE:
    case REQ_DATE_TIME:
    case REQ_OPEN_PRINT_JOB:
    case REQ_CLOSE_PRINT_JOB:
    case REQ_CANCEL_PRINT_JOB:
    case REQ_LOCK_RESOURCE:
    case REQ_UNLOCK_RESOURCE:
        return REPLY_CACHED;
    default:
        return REPLY_UNCACHED;
    }
}

uint16_t unsupported_result(uint16_t code) {
    // Must precede the range test, since 99h also lies above FIRST_UNSUPPORTED_CODE.
    if (code == REPLY_CODE) return 0;
    if (code >= FIRST_UNSUPPORTED_CODE) return RESULT_NOT_SUPPORTED;
    switch (code) {
    // These are the gaps in RequestCode; a code newly assigned to one must leave this list.
    case 0x05:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x24:
    case 0x25:
        return RESULT_FAILED;
    default:
        return 0;
    }
}

} // namespace peernet
