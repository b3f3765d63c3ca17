// Answers to server lookups on the fixed lookup socket: the reply is built in the query's own buffer.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>

namespace peernet::server {

namespace {
constexpr uint16_t FRAGMENTS = 0x24;
}

// The listen buffer: the IPX header in the fixed data, the payload in the lookup reply buffer.
void Server::prepare_lookup_listen() {
    ipx::Ecb e{};
    e.esr = lookup_esr_.to_dword();
    e.set_socket(SOCKET_SERVER_LOOKUP);
    e.fragment_count = 2;
    mem().write(ecb(fixed::ECB_LOOKUP), e);
    mem().write(ecb(fixed::ECB_LOOKUP) + FRAGMENTS, ipx::Fragment{at(fixed::LOOKUP_HEADER).to_dword(), ipx::HEADER_SIZE});
    mem().write(ecb(fixed::ECB_LOOKUP) + (FRAGMENTS + 6),
                ipx::Fragment{at(lay_.lookup_reply).to_dword(), uint16_t(lookup_reply_length(cfg_.resources))});
}

void Server::post_lookup_listen() {
    FarPtr e = ecb(fixed::ECB_LOOKUP);
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    ev.esr = lookup_esr_.to_dword();
    mem().write(e, ev);
    mem().write16(e + (FRAGMENTS + 6 + 4), uint16_t(lookup_reply_length(cfg_.resources)));
    ipx_call(ipx::FN_LISTEN, e);
}

bool Server::lookup_wanted(const LookupQuery& q) const {
    if (q.signature != 0x01 || q.domain != domain_ || (q.marker != 0xFF && q.marker != 0x01)) return false;
    if (q.kind == LOOKUP_QUERY_ANY) return true;
    if (q.kind != LOOKUP_QUERY_BY_NAME) return false;
    // The name must be the server's exactly, its NUL included (all 16 bytes for a name that fills them).
    size_t n = std::find(cfg_.name, cfg_.name + 16, 0) - cfg_.name;
    return std::memcmp(q.server_name.data(), cfg_.name, std::min<size_t>(n + 1, 16)) == 0;
}

// Fills the reply over the query; returns its payload length. A list that would not fit into one IPX packet
// is cut (with its count) at the largest packet IPX carries, so that the reply still goes out.
uint16_t Server::build_lookup_reply() {
    FarPtr p = at(lay_.lookup_reply);
    LookupReply r = mem().read<LookupReply>(p);
    std::memcpy(r.signature, LOOKUP_REPLY_SIGNATURE, 3);
    r.domain = domain_;
    std::memcpy(r.server_name.data(), cfg_.name, 16);
    r.request_socket_be[0] = uint8_t(request_socket_ >> 8);
    r.request_socket_be[1] = uint8_t(request_socket_);
    r.lookup_word = lookup_word_;
    r.config_15h = cfg_.config_15h;
    r.config_14h = cfg_.config_14h;
    r.free_connections = uint16_t(cfg_.connections - stats_.active_connections);
    unsigned length = lookup_reply_length(cfg_.resources);
    unsigned room = max_packet_ > ipx::HEADER_SIZE ? max_packet_ - ipx::HEADER_SIZE : 0;
    if (length > room) length = std::max<unsigned>(room, sizeof(LookupReply));
    unsigned fits = (length - sizeof(LookupReply)) / sizeof(LookupResource);
    unsigned count = std::min<unsigned>(resources_loaded_ ? resources_loaded_ - 1 : 0, fits);
    r.resource_count = uint16_t(count);
    mem().write(p, r);
    for (unsigned i = 0; i < count; ++i) {
        SharedResource s = res(i + 1);
        LookupResource e{};
        std::memcpy(e.name.data(), s.name, 16);
        e.type = s.type;
        e.rights = uint8_t(user_rights(s, r.user_number));
        mem().write(p + uint16_t(sizeof(LookupReply) + i * sizeof(LookupResource)), e);
    }
    return uint16_t(length);
}

void Server::lookup_esr(Regs& r) {
    FarPtr e{r.es, r.si()};
    if (down_) return;
    ++stats_.lookup_queries;
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    if (ev.completion != ipx::COMPLETE_OK || !lookup_wanted(mem().read<LookupQuery>(at(lay_.lookup_reply)))) {
        post_lookup_listen();
        return;
    }
    uint16_t length = build_lookup_reply();
    ipx::Header h = mem().read<ipx::Header>(at(fixed::LOOKUP_HEADER));
    h.destination = h.source;
    mem().write(at(fixed::LOOKUP_HEADER), h);
    ev.esr = lookup_sent_esr_.to_dword();
    mem().write(e, ev);
    mem().write16(e + (FRAGMENTS + 6 + 4), length);
    ipx_call(ipx::FN_SEND, e);
}

void Server::ipx_call(uint16_t function, FarPtr e) {
    Regs s;
    s.set_bx(uint16_t(0x8000 | function));
    s.es = e.seg;
    s.set_si(e.off);
    m_.call(ipx_.entry(), s);
}

bool Server::ecb_in_use(FarPtr e) const { return mem().read<ipx::Ecb>(e).in_use != ipx::IN_USE_FREE; }

} // namespace peernet::server
