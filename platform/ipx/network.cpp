/*
 * Simulates the wires between several machines on one shared virtual clock. Each attached Ipx gets
 * a Station as its medium; a send reaches carry, which asks faults for the packet's fate, picks
 * the receiving stations and has deliver schedule a clock event for each. When that event falls
 * due, the packet enters the receiving Ipx. Pending events are tracked in in_flight_ so that they
 * can be cancelled before their station or the network goes.
 */
#include "platform/ipx/network.h"

#include <algorithm>
#include <cstring>

namespace ipx {

struct Network::Station : Medium {
    Network& net;
    Ipx& ipx;
    unsigned segment;
    Node node;

    Station(Network& n, Ipx& i, unsigned s, Node nd) : net(n), ipx(i), segment(s), node(nd) {}

    // This destroys the station itself, so nothing may follow the call.
    void leave(Ipx&) override { net.remove_station(*this); }

    void transmit(std::vector<uint8_t> packet, const Node& immediate) override {
        net.carry(segment, node, std::move(packet), immediate);
    }
    bool local_target(const Address& destination, Node& immediate) override {
        // Looks one router away only: a network two routers off has no route.
        for (const Router& r : net.routers_) {
            if (r.a == segment && net.segments_[r.b].number == destination.network_number()) {
                immediate = r.on_a;
                return true;
            }
            if (r.b == segment && net.segments_[r.a].number == destination.network_number()) {
                immediate = r.on_b;
                return true;
            }
        }
        return false;
    }
};

Node node_of(uint8_t n) { return {0, 0, 0, 0, 0, n}; }

Network::Network(std::shared_ptr<x86::Clock> clock, uint32_t first_network) : clock_(std::move(clock)) {
    segments_.push_back({first_network});
}

Network::~Network() {
    // The events hold pointers to this network and its stations, and the shared clock may outlive
    // both.
    for (auto& [id, st] : in_flight_) clock_->cancel(id);
}

// A machine that goes takes its station with it, and the packets still on their way to it.
void Network::remove_station(Station& st) {
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        if (it->second == &st) {
            // Cancelled before the station is destroyed below; the callback would otherwise use a
            // dangling pointer.
            clock_->cancel(it->first);
            it = in_flight_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(stations_, [&](const std::unique_ptr<Station>& s) { return s.get() == &st; });
}

unsigned Network::add_segment(uint32_t network_number) {
    segments_.push_back({network_number});
    return unsigned(segments_.size() - 1);
}

// Both numbers must be segment indexes from add_segment (or 0), as later lookups use them
// unchecked.
void Network::add_router(unsigned a, unsigned b, Node on_a, Node on_b) { routers_.push_back({a, b, on_a, on_b}); }

void Network::attach(Ipx& ipx, unsigned segment, Node node) {
    stations_.push_back(std::make_unique<Station>(*this, ipx, segment, node));
    // Serves only to turn the number into wire order: 1 becomes 00 00 00 01.
    Address a;
    a.set_network_number(segments_[segment].number);
    ipx.attach(*stations_.back(), a.network, node);
}

void Network::deliver(Station& to, const Node& from, const std::vector<uint8_t>& packet, uint64_t delay) {
    Station* st = &to;
    // The callback needs its own event id, which is known only once schedule_in returns, so both
    // share this cell.
    auto key = std::make_shared<uint64_t>(0);
    *key = clock_->schedule_in(delay, [this, st, from, packet, key] {
        in_flight_.erase(*key);
        st->ipx.receive(packet, from);
    });
    in_flight_.emplace(*key, st);
}

void Network::carry(unsigned segment, const Node& from, std::vector<uint8_t> packet, const Node& immediate) {
    Header h;
    std::memcpy(&h, packet.data(), HEADER_SIZE);
    Fate fate = faults ? faults(h, packet) : Fate{};
    // Recorded before the drop test, so wire also shows lost packets; duplicates are not added.
    wire.push_back(packet);
    if (fate.drop) return;
    uint64_t delay = delay_ns + fate.extra_delay_ns;
    for (unsigned copy = 0; copy < fate.copies; ++copy) {
        // A router takes what is addressed to its node and puts it on the segment of the destination network.
        for (const Router& r : routers_) {
            bool via_a = r.a == segment && r.on_a == immediate, via_b = r.b == segment && r.on_b == immediate;
            if (!via_a && !via_b) continue;
            unsigned other = via_a ? r.b : r.a;
            // The receiver sees the router's node on its own segment as the sender, so its replies
            // go back through the router. Two hops take twice the delay: 100 us becomes 200.
            const Node& out = via_a ? r.on_b : r.on_a;
            // A router that does not join the destination network loses the packet.
            if (segments_[other].number != h.destination.network_number()) return;
            for (auto& s : stations_)
                if (s->segment == other && s->node == h.destination.node) deliver(*s, out, packet, 2 * delay);
            if (copy == 0) wire.push_back(packet);
            break;
        }
        // The sender's station is not left out, so a broadcast also reaches listeners on the
        // sending machine.
        for (auto& s : stations_)
            if (s->segment == segment && (immediate == BROADCAST_NODE || s->node == immediate))
                deliver(*s, from, packet, delay);
    }
}

} // namespace ipx
