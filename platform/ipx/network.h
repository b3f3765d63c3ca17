#pragma once
#include "platform/ipx/ipx.h"

#include <functional>
#include <memory>
#include <map>
#include <span>
#include <vector>

namespace ipx {

// An in-process internetwork: segments with their network numbers, machines attached to them by node, and
// routers joining two segments. Packets arrive after `delay_ns` of virtual time as clock events; `faults`
// may drop, delay or duplicate each packet (a broadcast is judged once).
class Network {
public:
    struct Fate {
        bool drop = false;
        unsigned copies = 1;
        uint64_t extra_delay_ns = 0;
    };
    using Faults = std::function<Fate(const Header&, std::span<const uint8_t> packet)>;

    explicit Network(std::shared_ptr<x86::Clock> clock, uint32_t first_network = 0x00000001);
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    ~Network();

    // Adds a segment and returns its index (the first one, index 0, always exists).
    unsigned add_segment(uint32_t network_number);
    // Joins two segments by a router that has the given node on each of them.
    void add_router(unsigned a, unsigned b, Node on_a, Node on_b);
    // Attaches a machine's IPX to a segment under `node`.
    void attach(Ipx& ipx, unsigned segment, Node node);

    Faults faults;
    uint64_t delay_ns = 100 * x86::Clock::US;
    // Every packet that was put on a wire, in order (a routed packet once on each segment).
    std::vector<std::vector<uint8_t>> wire;

private:
    struct Station;
    struct Segment {
        uint32_t number;
    };
    struct Router {
        unsigned a, b;
        Node on_a, on_b;
    };
    void carry(unsigned segment, const Node& from, std::vector<uint8_t> packet, const Node& immediate);
    void deliver(Station& to, const Node& from, const std::vector<uint8_t>& packet, uint64_t delay);
    void remove_station(Station& st);

    std::shared_ptr<x86::Clock> clock_;
    std::vector<Segment> segments_;
    std::vector<Router> routers_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::map<uint64_t, Station*> in_flight_;  // clock event -> the station it delivers to
};

// A node address made of a number, for tests and scenarios: 00 00 00 00 00 n.
Node node_of(uint8_t n);

} // namespace ipx
