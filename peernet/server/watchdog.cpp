// The watchdog: idle clients are asked every minute whether they still hold their connection, and dropped
// when they stay silent or say they do not.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <cstring>

namespace peernet::server {

namespace {
// Offset of the first fragment descriptor in an ECB. A descriptor takes 6 bytes, so the second one
// starts at 2Ah.
constexpr uint16_t FRAGMENTS = 0x24;
constexpr uint8_t MSG_WATCHDOG_QUERY = 0x93, MSG_WATCHDOG_CONNECTED = 0x94, MSG_WATCHDOG_NOT_CONNECTED = 0x95;
// A silent client is first queried on the pass that raises idle to 4. Its sixth query raises
// watchdog to 6, and the next pass, the tenth, drops it because 6 > 5. The value 10 is over the
// limit at once, so a client that denies the connection goes on the next pass.
constexpr uint8_t WATCHDOG_PROBE_AFTER = 3, WATCHDOG_DROP_AFTER = 5, WATCHDOG_DROP_NOW = 10;

#pragma pack(push, 1)
struct WatchdogMessage {
    uint8_t type;
    uint16_t connection_id;
};
#pragma pack(pop)
static_assert(sizeof(WatchdogMessage) == 3);
}

// Builds both ECBs with two fragments, the IPX header and the 3-byte message right behind it. The
// listen ECB names a service routine; the send ECB has none, so its completion is found by polling
// ecb_in_use.
void Server::prepare_watchdog_ecbs() {
    auto prepare = [&](unsigned which, uint16_t packet, FarPtr esr) {
        ipx::Ecb e{};
        e.esr = esr.to_dword();
        e.set_socket(watchdog_socket_);
        e.fragment_count = 2;
        mem().write(ecb(which), e);
        mem().write(ecb(which) + FRAGMENTS, ipx::Fragment{at(packet).to_dword(), ipx::HEADER_SIZE});
        mem().write(ecb(which) + (FRAGMENTS + 6), ipx::Fragment{at(uint16_t(packet + ipx::HEADER_SIZE)).to_dword(), 3});
    };
    prepare(fixed::ECB_WATCHDOG_LISTEN, fixed::WATCHDOG_LISTEN, watchdog_esr_);
    prepare(fixed::ECB_WATCHDOG_SEND, fixed::WATCHDOG_SEND, FarPtr{});
}

void Server::post_watchdog_listen() { ipx_call(ipx::FN_LISTEN, ecb(fixed::ECB_WATCHDOG_LISTEN)); }

// Asks IPX for the node to which a packet for this address must be handed. The request and the
// answer share the scratch area, with the 6-byte node placed directly behind the address. On
// failure `immediate` is left unchanged.
bool Server::local_target(const ipx::Address& to, ipx::Node& immediate) {
    mem().write(at(fixed::SCRATCH), to);
    Regs t;
    t.set_bx(0x8000 | ipx::FN_GET_LOCAL_TARGET);
    t.es = ds_;
    t.set_si(fixed::SCRATCH);
    t.set_di(uint16_t(fixed::SCRATCH + sizeof(ipx::Address)));
    m_.call(ipx_.entry(), t);
    if (t.al() != 0) return false;
    auto b = mem().read_bytes(at(uint16_t(fixed::SCRATCH + sizeof(ipx::Address))), 6);
    std::memcpy(immediate.data(), b.data(), 6);
    return true;
}

// Sends MSG_WATCHDOG_QUERY to the client's message socket; false when the send ECB is still busy after it.
bool Server::send_watchdog_query(uint16_t id) {
    ServerConnection c = conn(id);
    FarPtr e = ecb(fixed::ECB_WATCHDOG_SEND);
    ipx::Header h{};
    h.packet_type = PACKET_TYPE_REQUEST;
    h.destination.network = c.client.network;
    h.destination.node = c.client.node;
    h.destination.set_socket(SOCKET_CLIENT_MESSAGE);
    mem().write(at(fixed::WATCHDOG_SEND), h);
    mem().write(at(uint16_t(fixed::WATCHDOG_SEND + ipx::HEADER_SIZE)), WatchdogMessage{MSG_WATCHDOG_QUERY, id});
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    // Without a route nothing is sent, but true lets the pass go on to the other clients. The
    // caller has already raised this client's watchdog count, so an unreachable client is still
    // dropped in time.
    if (!local_target(h.destination, ev.immediate)) return true;
    mem().write(e, ev);
    ++stats_.watchdog_probes;
    ipx_call(ipx::FN_SEND, e);
    return !ecb_in_use(e);
}

void Server::watchdog_pass() {
    FarPtr send = ecb(fixed::ECB_WATCHDOG_SEND);
    // There is one send ECB for all clients. A send left over from the previous pass is cancelled
    // first, and if that fails the whole pass is skipped and no counter moves.
    if (ecb_in_use(send)) {
        ipx_call(ipx::FN_CANCEL, send);
        if (ecb_in_use(send)) return;
    }
    for (unsigned i = 0; i < cfg_.connections; ++i) {
        uint16_t id = connection_offset(i);
        ServerConnection c = conn(id);
        if (!(c.flags & CONN_IN_USE)) continue;
        if (c.watchdog > WATCHDOG_DROP_AFTER) {
            reset_connection(id);
            ++stats_.watchdog_drops;
            if (stats_.active_connections) --stats_.active_connections;
            continue;
        }
        if (++c.idle > WATCHDOG_PROBE_AFTER) {
            ++c.watchdog;
            // Stored before the query goes out, so that an answer handled during the send resets
            // the stored counters and isn't overwritten by this older copy.
            put_conn(id, c);
            // With the ECB still busy the next query can't be built, so the pass ends here and the
            // connections after this one don't age this time.
            if (!send_watchdog_query(id)) return;
            continue;
        }
        put_conn(id, c);
    }
}

// An answer to a watchdog query. It counts only from the client's own machine and message socket.
void Server::watchdog_listen_esr(Regs& r) {
    FarPtr e{r.es, r.si()};
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    ipx::Header h = mem().read<ipx::Header>(at(fixed::WATCHDOG_LISTEN));
    WatchdogMessage msg = mem().read<WatchdogMessage>(at(uint16_t(fixed::WATCHDOG_LISTEN + ipx::HEADER_SIZE)));
    bool answer = msg.type == MSG_WATCHDOG_CONNECTED || msg.type == MSG_WATCHDOG_NOT_CONNECTED;
    // The connection number comes from the packet, so it is validated before it is used to read a
    // connection record.
    if (ev.completion == ipx::COMPLETE_OK && answer && validate_connection(msg.connection_id)) {
        ServerConnection c = conn(msg.connection_id);
        if (c.client.node == h.source.node && c.client.network == h.source.network &&
            h.source.socket() == SOCKET_CLIENT_MESSAGE) {
            if (msg.type == MSG_WATCHDOG_CONNECTED) c.idle = c.watchdog = 0;
            else c.watchdog = WATCHDOG_DROP_NOW;
            put_conn(msg.connection_id, c);
        }
    }
    // Listening resumes whether or not the packet was accepted; otherwise one bad packet would end
    // the reception of answers.
    post_watchdog_listen();
}

} // namespace peernet::server
