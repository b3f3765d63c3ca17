#pragma once
#include "platform/ipx/records.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace ipx {

class Ipx;

// What carries one machine's packets: the in-process network or the UDP tunnel.
class Medium {
public:
    Medium() = default;
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
    // The machine attached to it forgets it: either may go first.
    virtual ~Medium();
    // Puts a whole packet (header included) on the wire towards the node `immediate`.
    virtual void transmit(std::vector<uint8_t> packet, const Node& immediate) = 0;
    // The node through which `destination` is reached; false when there is no route.
    virtual bool local_target(const Address& destination, Node& immediate) = 0;
    // Hands over what arrived from outside the process, waiting at most `ns` for it; the in-process network
    // delivers by clock events and has nothing to do here.
    virtual void wait(uint64_t ns) { (void)ns; }
    // The machine's IPX is going away: nothing may be delivered to it any more.
    virtual void leave(Ipx& ipx) { (void)ipx; }

private:
    friend class Ipx;
    Ipx* attached_ = nullptr;
};

// The IPX interface of one machine: int 2Fh AX=7A00h returns the far entry, which takes the function in BL.
// ECBs live in the machine's memory; event service routines are far calls entered with interrupts off and
// ES:SI at the ECB; special events and the interval marker run on the machine's virtual clock at the BIOS
// tick rate.
class Ipx {
public:
    static constexpr uint16_t MUX = 0x7A00;
    static constexpr uint64_t TICK_NUM = 65536ull * 1000000000ull, TICK_DEN = 1193182;  // ns per tick = NUM/DEN
    // How far one relinquish-control call moves virtual time.
    static constexpr uint64_t RELINQUISH_NS = 1000000;

    struct Config {
        unsigned socket_table = 20;
        uint16_t max_packet = MAX_PACKET;
        uint16_t retry_count = 20;
    };

    explicit Ipx(x86::Machine& m, uint16_t code_segment = 0xE800);
    Ipx(x86::Machine& m, uint16_t code_segment, Config config);
    Ipx(const Ipx&) = delete;
    Ipx& operator=(const Ipx&) = delete;
    ~Ipx();

    // Connects the interface to its medium under the given address (network and node).
    void attach(Medium& medium, NetworkNumber network, Node node);
    x86::FarPtr entry() const { return entry_; }
    NetworkNumber network() const { return network_; }
    Node node() const { return node_; }
    x86::Machine& machine() { return m_; }
    Config& config() { return config_; }

    // A packet from the medium, with the node it came through.
    void receive(std::span<const uint8_t> packet, const Node& from);

    uint16_t interval_marker() const;
    // Lets time pass as a caller polling an ECB would.
    void relinquish();
    bool socket_open(uint16_t socket) const;

private:
    void far_entry(x86::Regs& r);
    void int2f(x86::Regs& r);
    void open_socket(x86::Regs& r);
    void close_socket(x86::Regs& r);
    void get_local_target(x86::Regs& r);
    void send(x86::FarPtr ecb);
    void listen(x86::FarPtr ecb);
    void schedule_event(x86::FarPtr ecb, uint16_t ticks, bool aes);
    uint8_t cancel(x86::FarPtr ecb);
    void finish(x86::FarPtr ecb, uint8_t completion, uint8_t esr_al);
    std::vector<Fragment> fragments(x86::FarPtr ecb) const;
    uint64_t time_of_tick(uint64_t tick) const;
    uint64_t tick_now() const;

    x86::Machine& m_;
    Config config_;
    x86::CodeSegment code_;
    x86::FarPtr entry_;
    x86::FarPtr previous_2f_;
    x86::FarPtr own_2f_;
    friend class Medium;
    Medium* medium_ = nullptr;
    NetworkNumber network_{};
    Node node_{};
    std::vector<uint16_t> sockets_;
    uint16_t next_dynamic_ = 0x4000;
    std::vector<x86::FarPtr> listens_;          // listening ECBs in the order they were posted
    std::map<uint32_t, uint64_t> scheduled_;    // ECB -> clock event of a pending send completion or event
};

} // namespace ipx
