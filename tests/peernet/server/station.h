#pragma once
#include "fixture.h"

#include <functional>

namespace servertest {

// A machine that sends and receives raw IPX payloads on one socket: a lookup broadcaster, or a client's
// message socket that answers watchdog queries as it is told.
struct Station {
    static constexpr uint16_t SEG = 0x2000;
    struct Packet {
        ipx::Header header{};
        std::vector<uint8_t> payload;
    };
    x86::Machine m;
    ipx::Ipx ipx;
    x86::CodeSegment code;
    uint16_t socket = 0;
    std::vector<Packet> inbox;
    // Given what arrived, the payload to answer with (to its source), or nothing.
    std::function<std::optional<std::vector<uint8_t>>(const Packet&)> answer;

    Station(std::shared_ptr<x86::Clock> clock, ipx::Network& net, uint8_t node, uint16_t wanted_socket = 0)
        : m(clock), ipx(m), code(m, 0x3000) {
        net.attach(ipx, 0, ipx::node_of(node));
        x86::Regs r;
        r.set_bx(ipx::FN_OPEN_SOCKET);
        r.set_al(0xFF);
        r.set_dx(uint16_t(wanted_socket << 8 | wanted_socket >> 8));
        m.call(ipx.entry(), r);
        socket = uint16_t(r.dx() << 8 | r.dx() >> 8);
        FarPtr esr = code.add([this](x86::Regs&) { received(); });
        ipx::Ecb e{};
        e.esr = esr.to_dword();
        e.set_socket(socket);
        e.fragment_count = 1;
        m.memory().write(FarPtr{SEG, 0}, e);
        m.memory().write(FarPtr{SEG, 0x24}, ipx::Fragment{FarPtr{SEG, 0x100}.to_dword(), 1000});
        listen();
    }
    void listen() {
        x86::Regs r;
        r.set_bx(ipx::FN_LISTEN);
        r.es = SEG;
        r.set_si(0);
        m.call(ipx.entry(), r);
    }
    void received() {
        Packet p;
        p.header = m.memory().read<ipx::Header>(FarPtr{SEG, 0x100});
        unsigned len = p.header.length() > 30 ? p.header.length() - 30u : 0;
        p.payload = m.memory().read_bytes(FarPtr{SEG, 0x100 + 30}, len);
        inbox.push_back(p);
        listen();
        if (answer)
            if (auto reply = answer(p)) send(p.header.source, *reply, p.header.packet_type);
    }
    void send(const ipx::Address& to, const std::vector<uint8_t>& payload, uint8_t packet_type = PACKET_TYPE_REQUEST) {
        // Each send takes the next of eight ECBs, so that an answer never overwrites a send under way.
        uint16_t slot = uint16_t(0x600 + 0x40 * (sends++ % 8)), data = uint16_t(0x1000 + 0x400 * (sends % 8));
        m.memory().write(FarPtr{SEG, 0x800}, to);
        x86::Regs t;
        t.set_bx(ipx::FN_GET_LOCAL_TARGET);
        t.es = SEG;
        t.set_si(0x800);
        t.set_di(0x820);
        m.call(ipx.entry(), t);
        ipx::Ecb e{};
        e.set_socket(socket);
        e.fragment_count = 1;
        auto immediate = m.memory().read_bytes(FarPtr{SEG, 0x820}, 6);
        std::memcpy(e.immediate.data(), immediate.data(), 6);
        m.memory().write(FarPtr{SEG, slot}, e);
        m.memory().write(FarPtr{SEG, uint16_t(slot + 0x24)}, ipx::Fragment{FarPtr{SEG, data}.to_dword(), uint16_t(30 + payload.size())});
        ipx::Header h{};
        h.packet_type = packet_type;
        h.destination = to;
        m.memory().write(FarPtr{SEG, data}, h);
        m.memory().write_bytes(FarPtr{SEG, uint16_t(data + 30)}, payload);
        x86::Regs r;
        r.set_bx(ipx::FN_SEND);
        r.es = SEG;
        r.set_si(slot);
        m.call(ipx.entry(), r);
    }
    unsigned sends = 0;
};

} // namespace servertest
