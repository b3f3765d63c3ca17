// A packet on the client's request socket as any sender may make it: byte 0 is the receive's completion
// code, byte 1 picks the attach type, the rest is the packet (IPX header, reply header, body). The client
// either ignores it or, when it answers an attach, agrees sizes that leave room for data and fit one IPX
// packet with the request's headers.
#include "peernet/client/reply_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace peernet;
using namespace peernet::client;

constexpr uint16_t MAX_PACKET = 576, OFFER = MAX_PACKET - 64;
constexpr unsigned WRITE_HEAD = 10;  // handle, position, count, remaining

ConnectionSlot waiting_slot(uint8_t type) {
    ConnectionSlot s{};
    s.state = SLOT_ATTACHED;
    s.sequence = 0x21;
    s.connection_id = type == ATTACH_TYPE_ATTACH ? NO_CONNECTION : 0x0100;
    s.server.node = {0, 0, 0, 0, 0, 2};
    s.server.set_socket(0x4123);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t completion = data[0];
    uint8_t type = uint8_t(data[1] % 4 + ATTACH_TYPE_ATTACH);
    std::span<const uint8_t> packet(data + 2, size - 2);
    if (packet.size() > MAX_PACKET) return 0;  // IPX delivers nothing longer
    PacketHead head{};
    std::memcpy(&head, packet.data(), std::min(packet.size(), sizeof head));
    head.ipx.set_length(uint16_t(packet.size()));  // IPX sets the length of what it carried
    if (reply_mismatch(completion, head, waiting_slot(type))) return 0;
    // Accepted: as much of the body as fits the reply's buffer.
    size_t arrived = std::min(packet.size() - sizeof head, sizeof(AttachReply));
    std::optional<AgreedSizes> sizes = agreed_sizes(type, packet.subspan(sizeof head, arrived), OFFER);
    if (!sizes) return 0;
    for (uint16_t n : {sizes->max_request, sizes->max_reply})
        if (n < MIN_DATA_SIZE || n > OFFER || sizeof head + WRITE_HEAD + n > MAX_PACKET) std::abort();
    return 0;
}
