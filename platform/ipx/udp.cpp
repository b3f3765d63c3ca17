#include "platform/ipx/udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ipx {

namespace {

constexpr uint64_t MS = 1000000;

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

// Whether a datagram arrives within timeout_ns.
bool readable(int fd, uint64_t timeout_ns) {
    pollfd p{fd, POLLIN, 0};
    timespec t{time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
    return ::ppoll(&p, 1, &t, nullptr) > 0;
}

// The datagrams that one system call takes from a socket. Each wait keeps its own on its stack: a receiver
// that waits again while it handles a packet reads into another, and the packet it holds stays intact.
class Datagrams {
public:
    static constexpr unsigned CAPACITY = 8;

    // Reads up to `most` (at most CAPACITY) datagrams: with MSG_WAITFORONE it waits (as long as the socket's
    // receive timeout lets it) for the first and takes the others already there; with MSG_DONTWAIT only what
    // has arrived. Returns how many it read.
    unsigned receive(int fd, int flags, unsigned most = CAPACITY) {
        for (unsigned i = 0; i < most; ++i) {
            vectors_[i] = {buffers_[i].data(), buffers_[i].size()};
            headers_[i] = {};
            headers_[i].msg_hdr.msg_name = &from_[i];
            headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
            headers_[i].msg_hdr.msg_iov = &vectors_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd, headers_.data(), most, flags, nullptr);
        return n < 0 ? 0 : unsigned(n);
    }
    // The i-th datagram read; one larger than the buffer is dropped (empty), never cut short.
    std::span<const uint8_t> data(unsigned i) const {
        if (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) return {};
        return {buffers_[i].data(), headers_[i].msg_len};
    }
    const sockaddr_in& from(unsigned i) const { return from_[i]; }
    // Reads batches (the first with `flags`, the others without waiting) and hands each datagram to
    // handle(data, from) until a batch comes back short: everything that has arrived. Returns how many.
    template <class Handle> unsigned each(int fd, int flags, Handle handle) {
        unsigned total = 0, n;
        do {
            n = receive(fd, flags);
            for (unsigned i = 0; i < n; ++i) handle(data(i), from(i));
            total += n;
            flags = MSG_DONTWAIT;
        } while (n == CAPACITY);
        return total;
    }

private:
    std::array<std::array<uint8_t, 2048>, CAPACITY> buffers_;
    std::array<sockaddr_in, CAPACITY> from_;
    std::array<iovec, CAPACITY> vectors_;
    std::array<mmsghdr, CAPACITY> headers_;
};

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
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto request = registration_packet(Node{}, Node{});
        ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&hub_), sizeof hub_);
        // One datagram at a time: what comes after the answer stays queued for the first wait.
        Datagrams in;
        while (readable(fd_, 200 * MS) && in.receive(fd_, MSG_DONTWAIT, 1) == 1) {
            std::span<const uint8_t> reply = in.data(0);
            if (!same(in.from(0), hub_) || reply.size() < HEADER_SIZE) continue;
            Header h;
            std::memcpy(&h, reply.data(), HEADER_SIZE);
            if (h.destination.socket() != REGISTRATION_SOCKET) continue;
            ipx_.attach(*this, NetworkNumber{}, h.destination.node);
            // From here on only the hub's datagrams reach the socket, and sending needs no route lookup.
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&hub_), sizeof hub_);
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
    ::send(fd_, packet.data(), packet.size(), 0);
}

bool UdpLink::local_target(const Address&, Node&) { return false; }  // one flat network behind the hub

void UdpLink::wait(uint64_t ns) {
    if (ns > 0 && !readable(fd_, ns)) return;
    auto deliver = [this](std::span<const uint8_t> data, const sockaddr_in& from) {
        if (!same(from, hub_) || data.size() < HEADER_SIZE) return;
        Header h;
        std::memcpy(&h, data.data(), HEADER_SIZE);
        // The header's length is the sender's word; a packet whose length disagrees with the datagram is dropped.
        if (h.length() != data.size()) return;
        ipx_.receive(data, h.source.node);
    };
    Datagrams in;
    in.each(fd_, MSG_DONTWAIT, deliver);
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
    int flags = MSG_DONTWAIT;
    if (timeout_ms != 0) {
        wait_at_most(timeout_ms);
        flags = MSG_WAITFORONE;
    }
    // The wait and the first batch are one system call.
    Datagrams in;
    return in.each(fd_, flags, [this](std::span<const uint8_t> data, const sockaddr_in& from) { handle(data, from); });
}

// The socket's receive timeout bounds the blocking receive; it is set only when it changes.
void Hub::wait_at_most(int timeout_ms) {
    timeout_ms = std::max(timeout_ms, -1);
    if (timeout_ms == receive_timeout_ms_) return;
    timeval t{};  // zero: no timeout
    if (timeout_ms > 0) t = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    receive_timeout_ms_ = timeout_ms;
}

void Hub::send_to(std::span<const uint8_t> datagram, const sockaddr_in& to) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Hub::handle(std::span<const uint8_t> datagram, const sockaddr_in& from) {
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
