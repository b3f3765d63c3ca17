#pragma once
// The hostile peer's side of the wire: whole IPX packets that the test builds byte by byte, put on the
// in-process network through an IPX of its own or straight into the UDP tunnel.
#include "tests/peernet/server/fixture.h"
#include "platform/ipx/udp.h"

#include <arpa/inet.h>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace hostile {

using namespace servertest;

class Attacker {
public:
    virtual ~Attacker() = default;
    // Sends a whole packet. On the in-process network IPX sets the header's length and source itself; in the
    // tunnel the test's own header goes out, with `forged_length` instead of the true length when given.
    virtual void put(const std::vector<uint8_t>& packet, std::optional<uint16_t> forged_length = std::nullopt) = 0;
    // A packet that has arrived, if any.
    virtual std::optional<std::vector<uint8_t>> take() = 0;
    // Sends and receives from this IPX socket from now on.
    virtual void use_socket(uint16_t socket) = 0;
    // The node and socket the packets come from.
    virtual ipx::Address address() const = 0;
};

// A machine of its own on the in-process network.
class LocalAttacker : public Attacker {
public:
    static constexpr uint16_t SEG = 0x2000;
    LocalAttacker(std::shared_ptr<x86::Clock> clock, ipx::Network& net, uint8_t node) : m_(clock), ipx_(m_), code_(m_, 0x3000) {
        net.attach(ipx_, 0, ipx::node_of(node));
        esr_ = code_.add([this](x86::Regs& r) { received(FarPtr{r.es, r.si()}); });
        use_socket(0);
    }
    void use_socket(uint16_t wanted) override {
        x86::Regs r;
        r.set_bx(ipx::FN_OPEN_SOCKET);
        r.set_al(0xFF);
        r.set_dx(uint16_t(wanted << 8 | wanted >> 8));
        m_.call(ipx_.entry(), r);
        socket_ = uint16_t(r.dx() << 8 | r.dx() >> 8);
        uint16_t ecb = uint16_t(0x40 * listens_), buffer = uint16_t(0x2000 + 0x400 * listens_);
        ++listens_;
        ipx::Ecb e{};
        e.esr = esr_.to_dword();
        e.set_socket(socket_);
        e.fragment_count = 1;
        m_.memory().write(FarPtr{SEG, ecb}, e);
        m_.memory().write(FarPtr{SEG, uint16_t(ecb + 0x24)}, ipx::Fragment{FarPtr{SEG, buffer}.to_dword(), 1000});
        listen(FarPtr{SEG, ecb});
    }
    void put(const std::vector<uint8_t>& packet, std::optional<uint16_t>) override {
        ipx::Header h;
        std::memcpy(&h, packet.data(), sizeof h);
        m_.memory().write_bytes(FarPtr{SEG, 0x1000}, packet);
        ipx::Ecb e{};
        e.set_socket(socket_);
        e.fragment_count = 1;
        e.immediate = h.destination.node;
        m_.memory().write(FarPtr{SEG, 0x800}, e);
        m_.memory().write(FarPtr{SEG, 0x824}, ipx::Fragment{FarPtr{SEG, 0x1000}.to_dword(), uint16_t(packet.size())});
        x86::Regs r;
        r.set_bx(ipx::FN_SEND);
        r.es = SEG;
        r.set_si(0x800);
        m_.call(ipx_.entry(), r);
    }
    std::optional<std::vector<uint8_t>> take() override {
        if (inbox_.empty()) return std::nullopt;
        auto p = inbox_.front();
        inbox_.erase(inbox_.begin());
        return p;
    }
    ipx::Address address() const override {
        ipx::Address a;
        a.node = ipx_.node();
        a.set_socket(socket_);
        return a;
    }

private:
    void listen(FarPtr ecb) {
        x86::Regs r;
        r.set_bx(ipx::FN_LISTEN);
        r.es = ecb.seg;
        r.set_si(ecb.off);
        m_.call(ipx_.entry(), r);
    }
    void received(FarPtr ecb) {
        FarPtr buffer = m_.memory().read<ipx::Fragment>(ecb + 0x24).ptr();
        ipx::Header h = m_.memory().read<ipx::Header>(buffer);
        inbox_.push_back(m_.memory().read_bytes(buffer, std::min<uint16_t>(h.length(), 1000)));
        listen(ecb);
    }
    x86::Machine m_;
    ipx::Ipx ipx_;
    x86::CodeSegment code_;
    FarPtr esr_;
    uint16_t socket_ = 0;
    unsigned listens_ = 0;
    std::vector<std::vector<uint8_t>> inbox_;
};

// A UDP socket that registers with the hub and then speaks the tunnel by hand.
class TunnelAttacker : public Attacker {
public:
    explicit TunnelAttacker(uint16_t hub_port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
        hub_ = self;
        hub_.sin_port = htons(hub_port);
        ipx::Header reg{};
        reg.set_length(ipx::HEADER_SIZE);
        reg.destination.set_socket(ipx::REGISTRATION_SOCKET);
        reg.source.set_socket(ipx::REGISTRATION_SOCKET);
        for (int attempt = 0; attempt < 20 && !registered_; ++attempt) {
            ::sendto(fd_, &reg, sizeof reg, 0, reinterpret_cast<sockaddr*>(&hub_), sizeof hub_);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ipx::Header answer{};
            if (::recv(fd_, &answer, sizeof answer, 0) == ssize_t(sizeof answer)) {
                node_ = answer.destination.node;
                registered_ = true;
            }
        }
        if (!registered_) ADD_FAILURE() << "no IPX hub answers on UDP port " << hub_port;
    }
    ~TunnelAttacker() override { ::close(fd_); }
    void use_socket(uint16_t socket) override { socket_ = socket ? socket : 0x4444; }
    void put(const std::vector<uint8_t>& packet, std::optional<uint16_t> forged_length) override {
        std::vector<uint8_t> out = packet;
        ipx::Header h;
        std::memcpy(&h, out.data(), sizeof h);
        h.checksum_be[0] = h.checksum_be[1] = 0xFF;
        h.set_length(forged_length.value_or(uint16_t(out.size())));
        h.source.node = node_;
        h.source.set_socket(socket_);
        std::memcpy(out.data(), &h, sizeof h);
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&hub_), sizeof hub_);
    }
    std::optional<std::vector<uint8_t>> take() override {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return std::nullopt;
        std::vector<uint8_t> data(2048);
        ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
        if (n < ssize_t(ipx::HEADER_SIZE)) return std::nullopt;
        data.resize(size_t(n));
        return data;
    }
    ipx::Address address() const override {
        ipx::Address a;
        a.node = node_;
        a.set_socket(socket_);
        return a;
    }

private:
    int fd_ = -1;
    sockaddr_in hub_{};
    ipx::Node node_{};
    uint16_t socket_ = 0x4444;
    bool registered_ = false;
};

} // namespace hostile
