// What arrives in the client's 56-byte lookup listen, from any sender: byte 0 is the listen's completion
// code, the rest its buffer. An accepted answer carries the reply signature and the name asked for, and its
// request socket came with the packet.
#include "peernet/client/reply_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
using namespace peernet;
constexpr size_t LISTEN = ipx::HEADER_SIZE + LOOKUP_QUERY_PAYLOAD;
constexpr Name ASKED{'F', 'I', 'L', 'E', 'S', 'R', 'V'};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t completion = data[0];
    std::span<const uint8_t> packet(data + 1, std::min(size - 1, LISTEN));
    std::optional<ipx::Address> server = client::lookup_answer_address(completion, packet, ASKED);
    if (!server) return 0;
    ipx::Header h;
    std::memcpy(&h, packet.data(), sizeof h);
    std::span<const uint8_t> payload = packet.subspan(ipx::HEADER_SIZE);
    size_t arrived = completion == ipx::COMPLETE_OVERFLOW ? packet.size() : std::min<size_t>(h.length(), packet.size());
    if (arrived < ipx::HEADER_SIZE + offsetof(LookupReply, request_socket_be) + 2 ||
        !std::equal(std::begin(LOOKUP_REPLY_SIGNATURE), std::end(LOOKUP_REPLY_SIGNATURE), payload.begin()) ||
        !std::equal(ASKED.begin(), ASKED.end(), payload.begin() + offsetof(LookupReply, server_name)))
        std::abort();
    return 0;
}
