#include "platform/ipx/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ipx {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int open_udp(const sockaddr_in& bind_to) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error("cannot bind UDP port " + std::to_string(ntohs(bind_to.sin_port)) + ": " +
                                 std::strerror(e));
    }
    return fd;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Reads one datagram if one is waiting within timeout_ms.
bool receive_one(int fd, int timeout_ms, std::vector<uint8_t>& data, sockaddr_in& from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    data.resize(2048);
    socklen_t len = sizeof from;
    // MSG_TRUNC gives the datagram's real length: one larger than the buffer is dropped, never cut short.
    ssize_t n = ::recvfrom(fd, data.data(), data.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    data.resize(size_t(n) <= data.size() ? size_t(n) : 0);
    return true;
}

std::vector<uint8_t> registration_packet(const Node& dest_node, const Node& src_node) {
    Header h{};
    h.checksum_be[0] = h.checksum_be[1] = 0xFF;
    h.set_length(HEADER_SIZE);
    h.destination.node = dest_node;
    h.destination.set_socket(REGISTRATION_SOCKET);
    h.source.node = src_node;
    h.source.set_socket(REGISTRATION_SOCKET);
    std::vector<uint8_t> out(HEADER_SIZE);
    std::memcpy(out.data(), &h, HEADER_SIZE);
    return out;
}

} // namespace

Node node_of(const sockaddr_in& a) {
    Node n;
    std::memcpy(n.data(), &a.sin_addr.s_addr, 4);
    std::memcpy(n.data() + 4, &a.sin_port, 2);
    return n;
}

UdpLink::UdpLink(Ipx& ipx, uint16_t hub_port) : ipx_(ipx), hub_(loopback(hub_port)) {
    fd_ = open_udp(loopback(0));
    std::vector<uint8_t> reply;
    sockaddr_in from{};
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto request = registration_packet(Node{}, Node{});
        ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&hub_), sizeof hub_);
        while (receive_one(fd_, 200, reply, from)) {
            if (!same(from, hub_) || reply.size() < HEADER_SIZE) continue;
            Header h;
            std::memcpy(&h, reply.data(), HEADER_SIZE);
            if (h.destination.socket() != REGISTRATION_SOCKET) continue;
            ipx_.attach(*this, NetworkNumber{}, h.destination.node);
            return;
        }
    }
    ::close(fd_);
    throw std::runtime_error("no IPX hub answers on UDP port " + std::to_string(hub_port));
}

UdpLink::~UdpLink() {
    if (fd_ >= 0) ::close(fd_);
}

void UdpLink::transmit(std::vector<uint8_t> packet, const Node& immediate) {
    (void)immediate;  // the hub routes by the header's destination node
    Header h;
    std::memcpy(&h, packet.data(), HEADER_SIZE);
    if (h.destination.node == ipx_.node() || h.destination.node == BROADCAST_NODE) {
        // The hub never sends a machine its own packets: the local sockets get them here.
        Ipx* self = &ipx_;
        ipx_.machine().clock().schedule_in(0, [self, packet, node = ipx_.node()] { self->receive(packet, node); });
        if (h.destination.node == ipx_.node()) return;
    }
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&hub_), sizeof hub_);
}

bool UdpLink::local_target(const Address&, Node&) { return false; }  // one flat network behind the hub

void UdpLink::wait(uint64_t ns) {
    std::vector<uint8_t> data;
    sockaddr_in from{};
    int timeout = int(ns / 1000000);
    while (receive_one(fd_, timeout, data, from)) {
        timeout = 0;
        if (!same(from, hub_) || data.size() < HEADER_SIZE) continue;
        Header h;
        std::memcpy(&h, data.data(), HEADER_SIZE);
        // The header's length is the sender's word; a packet whose length disagrees with the datagram is dropped.
        if (h.length() != data.size()) continue;
        ipx_.receive(data, h.source.node);
    }
}

Hub::Hub(uint16_t port) {
    fd_ = open_udp(loopback(port));
    socklen_t len = sizeof self_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self_), &len);
    port_ = ntohs(self_.sin_port);
}

Hub::~Hub() {
    if (fd_ >= 0) ::close(fd_);
}

unsigned Hub::serve(int timeout_ms) {
    unsigned handled = 0;
    std::vector<uint8_t> data;
    sockaddr_in from{};
    while (receive_one(fd_, timeout_ms, data, from)) {
        handle(data, from);
        ++handled;
        timeout_ms = 0;
    }
    return handled;
}

void Hub::send_to(const std::vector<uint8_t>& datagram, const sockaddr_in& to) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Hub::handle(const std::vector<uint8_t>& datagram, const sockaddr_in& from) {
    if (datagram.size() < HEADER_SIZE) return;
    Header h;
    std::memcpy(&h, datagram.data(), HEADER_SIZE);
    if (h.destination.socket() == REGISTRATION_SOCKET && h.destination.node == Node{}) {
        bool known = false;
        for (const sockaddr_in& m : machines_) known = known || same(m, from);
        if (!known) machines_.push_back(from);
        send_to(registration_packet(node_of(from), node_of(self_)), from);
        return;
    }
    bool registered = false;
    for (const sockaddr_in& m : machines_) registered = registered || same(m, from);
    if (!registered) return;  // only registered machines may use the hub
    for (const sockaddr_in& m : machines_) {
        if (same(m, from)) continue;
        if (h.destination.node == BROADCAST_NODE || h.destination.node == node_of(m)) {
            send_to(datagram, m);
            ++relayed_;
        }
    }
}

} // namespace ipx
