/*
 * Decides from received bytes alone whether a packet is the awaited reply, which data sizes an
 * attach settles and which address a lookup answer gives. Each function checks how much arrived
 * before it uses the fields and reports a rejection only through its return value. Counting,
 * listening again and changing slots are left to the caller.
 */
#include "peernet/client/reply_check.h"

#include <algorithm>
#include <cstddef>
#include <cstddef>
#include <cstring>

namespace peernet::client {

uint16_t Statistics::*reply_mismatch(uint8_t completion, const PacketHead& in, const ConnectionSlot& slot) {
    // The length test must precede the field tests: in a shorter packet the request fields would
    // be leftovers in the buffer.
    if (completion != 0 || in.ipx.length() < sizeof(PacketHead)) return &Statistics::receive_errors;
    // A slot that is still attaching holds NO_CONNECTION and learns its id from this very reply,
    // so any id passes.
    if (slot.connection_id != NO_CONNECTION && in.request.connection_id != slot.connection_id)
        return &Statistics::other_connection;
    if (in.request.sequence != slot.sequence) return &Statistics::other_sequence;
    if (in.ipx.source.node != slot.server.node || std::memcmp(in.ipx.source.socket_be, slot.server.socket_be, 2) != 0)
        return &Statistics::other_address;
    return nullptr;
}

std::optional<AgreedSizes> agreed_sizes(uint8_t type, std::span<const uint8_t> body, uint16_t offer) {
    size_t needed = type == ATTACH_TYPE_ATTACH ? sizeof(AttachReply) : ATTACH_REPLY_SHORT;
    if (body.size() < needed) return std::nullopt;
    AttachReply reply{};
    std::memcpy(&reply, body.data(), ATTACH_REPLY_SHORT);
    // With an offer of 1024 and an answer of 512 the result is 512; an answer of 0 is refused
    // below.
    AgreedSizes sizes{std::min<uint16_t>(uint16_t(reply.max_request), offer),
                      std::min<uint16_t>(uint16_t(reply.max_reply), offer)};
    if (sizes.max_request < MIN_DATA_SIZE || sizes.max_reply < MIN_DATA_SIZE) return std::nullopt;
    return sizes;
}

std::optional<ipx::Address> lookup_answer_address(uint8_t completion, std::span<const uint8_t> packet, const Name& asked) {
    if (completion != ipx::COMPLETE_OK && completion != ipx::COMPLETE_OVERFLOW) return std::nullopt;
    if (packet.size() < ipx::HEADER_SIZE) return std::nullopt;
    ipx::Header h;
    std::memcpy(&h, packet.data(), sizeof h);
    // An overflow filled the whole buffer; otherwise only what the IPX length covers arrived.
    size_t arrived = completion == ipx::COMPLETE_OVERFLOW ? packet.size() : std::min<size_t>(h.length(), packet.size());
    constexpr size_t socket_at = offsetof(LookupReply, request_socket_be);
    if (arrived < ipx::HEADER_SIZE + socket_at + 2) return std::nullopt;
    std::span<const uint8_t> payload = packet.subspan(ipx::HEADER_SIZE, arrived - ipx::HEADER_SIZE);
    if (!std::equal(std::begin(LOOKUP_REPLY_SIGNATURE), std::end(LOOKUP_REPLY_SIGNATURE), payload.begin()) ||
        !std::equal(asked.begin(), asked.end(), payload.begin() + offsetof(LookupReply, server_name)))
        return std::nullopt;
    ipx::Address a{};
    // Network and node are the sender's, but the socket is the one named in the payload, not the
    // header's source socket.
    a.network = h.source.network;
    a.node = h.source.node;
    a.socket_be[0] = payload[socket_at];
    a.socket_be[1] = payload[socket_at + 1];
    return a;
}

} // namespace peernet::client
