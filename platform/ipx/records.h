#pragma once
#include "platform/x86/farptr.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ipx {

// IPX's published records. Every multi-byte field of the packet header is big-endian on the wire; the ECB
// keeps its socket big-endian too and everything else little-endian, as the x86 stores it.
#pragma pack(push, 1)

using Node = std::array<uint8_t, 6>;
using NetworkNumber = std::array<uint8_t, 4>;

constexpr Node BROADCAST_NODE = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Network, node and socket (12 bytes), as the header and get-local-target address them.
struct Address {
    NetworkNumber network{};
    Node node{};
    uint8_t socket_be[2]{};

    uint16_t socket() const { return uint16_t(socket_be[0] << 8 | socket_be[1]); }
    void set_socket(uint16_t s) {
        socket_be[0] = uint8_t(s >> 8);
        socket_be[1] = uint8_t(s);
    }
    uint32_t network_number() const {
        return uint32_t(network[0]) << 24 | uint32_t(network[1]) << 16 | uint32_t(network[2]) << 8 | network[3];
    }
    void set_network_number(uint32_t n) { network = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }
};
static_assert(sizeof(Address) == 12);

struct Header {
    uint8_t checksum_be[2];
    uint8_t length_be[2];
    uint8_t transport_control;
    uint8_t packet_type;
    Address destination;
    Address source;

    uint16_t length() const { return uint16_t(length_be[0] << 8 | length_be[1]); }
    void set_length(uint16_t n) {
        length_be[0] = uint8_t(n >> 8);
        length_be[1] = uint8_t(n);
    }
};
static_assert(sizeof(Header) == 30);

struct Fragment {
    uint32_t address;  // far pointer, offset in the low word
    uint16_t size;

    x86::FarPtr ptr() const { return x86::FarPtr::from_dword(address); }
};
static_assert(sizeof(Fragment) == 6);

// The event control block up to its fragment list; the fragments follow at offset 24h.
struct Ecb {
    uint32_t link;
    uint32_t esr;
    uint8_t in_use;
    uint8_t completion;
    uint8_t socket_be[2];
    uint8_t ipx_workspace[4];
    uint8_t driver_workspace[12];
    Node immediate;
    uint16_t fragment_count;

    uint16_t socket() const { return uint16_t(socket_be[0] << 8 | socket_be[1]); }
    void set_socket(uint16_t s) {
        socket_be[0] = uint8_t(s >> 8);
        socket_be[1] = uint8_t(s);
    }
};
static_assert(sizeof(Ecb) == 0x24);

#pragma pack(pop)

constexpr unsigned HEADER_SIZE = sizeof(Header);
constexpr unsigned MAX_PACKET = 576;  // header included, as IPX on a plain segment carries

// In-use values of an ECB.
constexpr uint8_t IN_USE_FREE = 0x00, IN_USE_AES_WAITING = 0xFD, IN_USE_LISTENING = 0xFE, IN_USE_SENDING = 0xFF;

// Completion codes.
constexpr uint8_t COMPLETE_OK = 0x00, COMPLETE_NO_PATH = 0xFA, COMPLETE_CANCELLED = 0xFC,
                  COMPLETE_OVERFLOW = 0xFD, COMPLETE_UNDELIVERABLE = 0xFE, COMPLETE_NO_SOCKET = 0xFF;

// Open-socket results in AL.
constexpr uint8_t SOCKET_OPENED = 0x00, SOCKET_ALREADY_OPEN = 0xFF, SOCKET_TABLE_FULL = 0xFE;

// Function numbers in BX.
enum Function : uint8_t {
    FN_OPEN_SOCKET = 0x00,
    FN_CLOSE_SOCKET = 0x01,
    FN_GET_LOCAL_TARGET = 0x02,
    FN_SEND = 0x03,
    FN_LISTEN = 0x04,
    FN_SCHEDULE_AES_EVENT = 0x05,
    FN_CANCEL = 0x06,
    FN_SCHEDULE_SPECIAL_EVENT = 0x07,
    FN_INTERVAL_MARKER = 0x08,
    FN_INTERNETWORK_ADDRESS = 0x09,
    FN_RELINQUISH = 0x0A,
    FN_MAX_PACKET_SIZE = 0x1A,
};

} // namespace ipx
