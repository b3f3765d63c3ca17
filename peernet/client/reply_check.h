#pragma once
#include "peernet/client/client.h"

#include <optional>
#include <span>

namespace peernet::client {

// The smallest data size per packet that the client can work with: a read or write moves at least one byte.
constexpr uint16_t MIN_DATA_SIZE = 1;

// Whether a packet that arrived on the request socket is the answer `slot` waits for: nullptr when it is,
// else the statistics counter it goes to. `completion` is the receive's completion code and `in` the headers
// as received (their IPX length says how much of them came).
uint16_t Statistics::*reply_mismatch(uint8_t completion, const PacketHead& in, const ConnectionSlot& slot);

// The sizes agreed by an attach reply of `type` whose body is `body` (as much as arrived): each the smaller
// of the answer and `offer`. Nothing when the body is shorter than that type's reply or either answer is
// below MIN_DATA_SIZE.
struct AgreedSizes {
    uint16_t max_request;
    uint16_t max_reply;
};
std::optional<AgreedSizes> agreed_sizes(uint8_t type, std::span<const uint8_t> body, uint16_t offer);

// The server's address that a lookup answer gives, when it answers a query for `asked`: `packet` is the
// listen's buffer (IPX header and payload), `completion` the listen's completion code. Nothing for a receive
// error, a packet too short to hold the request socket, another signature or another name.
std::optional<ipx::Address> lookup_answer_address(uint8_t completion, std::span<const uint8_t> packet, const Name& asked);

} // namespace peernet::client
