#pragma once
#include "platform/ipx/ipx.h"

#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <vector>

namespace ipx {

constexpr uint16_t DEFAULT_HUB_PORT = 213;
constexpr uint16_t REGISTRATION_SOCKET = 0x0002;

// The tunnel that PC emulators use to carry IPX between processes: one whole IPX packet per UDP datagram,
// a node address made of the IPv4 address and UDP port (both in network byte order), and a hub that hands
// each machine its node when it registers (a packet to socket 0002h) and relays unicast and broadcast
// packets. Everything stays on the loopback interface.
Node node_of(const sockaddr_in& a);

// One machine's link to the hub. Registering waits (bounded) for the hub's answer on the wall clock, as the
// hub is another process; afterwards the link only reads what has arrived while IPX relinquishes control.
class UdpLink : public Medium {
public:
    // Registers with the hub on 127.0.0.1:hub_port and attaches `ipx` under the node it was given (network 0).
    // Throws std::runtime_error when no hub answers.
    UdpLink(Ipx& ipx, uint16_t hub_port);
    ~UdpLink() override;
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;

    void transmit(std::vector<uint8_t> packet, const Node& immediate) override;
    bool local_target(const Address& destination, Node& immediate) override;
    void wait(uint64_t ns) override;

private:
    Ipx& ipx_;
    int fd_ = -1;
    sockaddr_in hub_{};
};

// The hub: relays what one registered machine sends to the node it names, or to every other machine for
// the broadcast node.
class Hub {
public:
    // Binds 127.0.0.1:port (0 picks a free port). Throws std::runtime_error when it cannot.
    explicit Hub(uint16_t port = DEFAULT_HUB_PORT);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    uint16_t port() const { return port_; }
    // Waits at most `timeout_ms` (a negative one until a datagram comes; zero not at all) and serves what has
    // arrived; returns how many datagrams it handled.
    unsigned serve(int timeout_ms);
    size_t machines() const { return machines_.size(); }
    uint64_t relayed() const { return relayed_; }

private:
    void handle(std::span<const uint8_t> datagram, const sockaddr_in& from);
    void send_to(std::span<const uint8_t> datagram, const sockaddr_in& to);
    void wait_at_most(int timeout_ms);

    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in self_{};
    std::vector<sockaddr_in> machines_;
    uint64_t relayed_ = 0;
    int receive_timeout_ms_ = -1;  // the socket's: none until one is set
};

} // namespace ipx
