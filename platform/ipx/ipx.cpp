/*
 * Emulates the IPX driver that a program finds through int 2Fh and then calls at far_entry with
 * its ECBs. A listening ECB waits in listens_ until receive fills it; a sent or timed one waits in
 * scheduled_ for a clock event. These paths end in finish, which frees the ECB and calls its
 * service routine, whereas cancel frees it without that call. Sockets must be open before a send
 * or listen can succeed, and a send also needs an attached medium.
 */
#include "platform/ipx/ipx.h"

#include <algorithm>

namespace ipx {

namespace {

// Callers hold socket numbers in DX with the high byte first: DX=0040h means socket 4000h. The
// sockets_ list keeps the swapped, plain value.
uint16_t swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

} // namespace

Ipx::Ipx(x86::Machine& m, uint16_t code_segment) : Ipx(m, code_segment, Config{}) {}

Ipx::Ipx(x86::Machine& m, uint16_t code_segment, Config config) : m_(m), config_(config), code_(m, code_segment) {
    entry_ = code_.add([this](x86::Regs& r) { far_entry(r); });
    own_2f_ = code_.add([this](x86::Regs& r) { int2f(r); });
    previous_2f_ = m_.hook(0x2F, own_2f_);
}

Medium::~Medium() {
    if (attached_) attached_->medium_ = nullptr;  // sends fail from now on as with no medium
}

Ipx::~Ipx() {
    if (Medium* m = medium_) {
        // The link is cut before leave, because leave may destroy the medium, as the in-process
        // network does with its station. Nothing may use m after that call.
        m->attached_ = nullptr;
        m->leave(*this);
    }
    // The pending callbacks capture this object and would run on freed memory.
    for (auto& [ecb, id] : scheduled_) m_.clock().cancel(id);
    if (m_.vector(0x2F) == own_2f_) m_.set_vector(0x2F, previous_2f_);
}

void Ipx::attach(Medium& medium, NetworkNumber network, Node node) {
    // Without this, the old medium's destructor would later clear medium_ although it points to
    // the new one.
    if (medium_) medium_->attached_ = nullptr;
    medium_ = &medium;
    medium.attached_ = this;
    network_ = network;
    node_ = node;
}

void Ipx::int2f(x86::Regs& r) {
    if (r.ax() == MUX) {
        r.set_al(0xFF);
        r.es = entry_.seg;
        r.set_di(entry_.off);
        return;
    }
    if (!previous_2f_.is_null()) m_.call(previous_2f_, r);
}

uint64_t Ipx::tick_now() const {
    // The product needs 128 bits: in 64 it would overflow after about 4.3 hours of virtual time.
    return uint64_t((unsigned __int128)m_.clock().now() * TICK_DEN / TICK_NUM);
}

uint64_t Ipx::time_of_tick(uint64_t tick) const {
    // Rounds up so that tick_now already reads this tick at the returned time. Tick 1 starts at
    // 54925401.15 ns; 54925402 reads as tick 1, but 54925401 would still read as tick 0.
    return uint64_t(((unsigned __int128)tick * TICK_NUM + TICK_DEN - 1) / TICK_DEN);
}

// Keeps the low 16 bits, so the marker wraps after 65536 ticks, roughly an hour.
uint16_t Ipx::interval_marker() const { return uint16_t(tick_now()); }

void Ipx::relinquish() {
    // Packets from outside are taken in before time moves on.
    if (medium_) medium_->wait(RELINQUISH_NS);
    m_.clock().advance(RELINQUISH_NS);
}

bool Ipx::socket_open(uint16_t socket) const {
    return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}

void Ipx::far_entry(x86::Regs& r) {
    x86::FarPtr esi{r.es, r.si()};
    // Send, listen and the two scheduling calls return nothing in registers; their outcome appears
    // in the ECB. An unknown function changes nothing.
    switch (r.bl()) {  // BH is ignored: some callers set it to 80h
    case FN_OPEN_SOCKET: open_socket(r); break;
    case FN_CLOSE_SOCKET: close_socket(r); break;
    case FN_GET_LOCAL_TARGET: get_local_target(r); break;
    case FN_SEND: send(esi); break;
    case FN_LISTEN: listen(esi); break;
    case FN_SCHEDULE_AES_EVENT: schedule_event(esi, r.ax(), true); break;
    case FN_CANCEL: r.set_al(cancel(esi)); break;
    case FN_SCHEDULE_SPECIAL_EVENT: schedule_event(esi, r.ax(), false); break;
    case FN_INTERVAL_MARKER: r.set_ax(interval_marker()); break;
    case FN_INTERNETWORK_ADDRESS:
        m_.memory().write(esi, network_);
        m_.memory().write(esi + 4, node_);
        break;
    case FN_RELINQUISH: relinquish(); break;
    case FN_MAX_PACKET_SIZE:
        r.set_ax(config_.max_packet);
        r.set_cx(config_.retry_count);
        break;
    default: break;
    }
}

void Ipx::open_socket(x86::Regs& r) {
    uint16_t socket = swap16(r.dx());
    if (socket == 0) {
        while (socket_open(next_dynamic_)) ++next_dynamic_;
        // The counter moves past the number it gives out, so a socket closed right away is not
        // handed out again by the next dynamic open.
        socket = next_dynamic_++;
        if (next_dynamic_ >= 0x8000) next_dynamic_ = 0x4000;
    } else if (socket_open(socket)) {
        r.set_al(SOCKET_ALREADY_OPEN);
        return;
    }
    if (sockets_.size() >= config_.socket_table) {
        r.set_al(SOCKET_TABLE_FULL);
        return;
    }
    sockets_.push_back(socket);
    r.set_al(SOCKET_OPENED);
    r.set_dx(swap16(socket));
}

void Ipx::close_socket(x86::Regs& r) {
    uint16_t socket = swap16(r.dx());
    std::erase(sockets_, socket);
    // Collected first, because cancel erases from listens_ and would upset a loop running over it.
    std::vector<x86::FarPtr> closing;
    for (x86::FarPtr e : listens_)
        if (m_.memory().read<Ecb>(e).socket() == socket) closing.push_back(e);
    for (x86::FarPtr e : closing) cancel(e);
}

void Ipx::get_local_target(x86::Regs& r) {
    Address dest = m_.memory().read<Address>({r.es, r.si()});
    // On the caller's own network, or with network zero, the destination node is itself the
    // immediate node. Otherwise the medium replaces it with a router's node, and without a route
    // the buffer at ES:DI is left untouched.
    Node immediate = dest.node;
    bool local = dest.network == NetworkNumber{} || dest.network == network_;
    if (!local && !(medium_ && medium_->local_target(dest, immediate))) {
        r.set_al(COMPLETE_NO_PATH);
        return;
    }
    m_.memory().write(x86::FarPtr{r.es, r.di()}, immediate);
    r.set_al(COMPLETE_OK);
    r.set_cx(1);  // transport time in ticks
}

std::vector<Fragment> Ipx::fragments(x86::FarPtr ecb) const {
    const x86::Memory& mem = m_.memory();
    uint16_t count = mem.read<Ecb>(ecb).fragment_count;
    std::vector<Fragment> list;
    // Fragments are 6 bytes each after the 24h-byte ECB, so the second one is at offset 2Ah.
    for (uint16_t i = 0; i < count; ++i) list.push_back(mem.read<Fragment>(ecb + uint16_t(0x24 + 6 * i)));
    return list;
}

// Frees the ECB before calling its service routine, since that routine may post the same ECB
// again; nothing is written to it here afterwards. The routine tells the source of the call by AL:
// 00h for an AES event, FFh otherwise.
void Ipx::finish(x86::FarPtr ecb, uint8_t completion, uint8_t esr_al) {
    x86::Memory& mem = m_.memory();
    Ecb e = mem.read<Ecb>(ecb);
    e.completion = completion;
    e.in_use = IN_USE_FREE;
    mem.write(ecb, e);
    if (e.esr == 0) return;
    bool was_enabled = m_.interrupts_enabled();
    m_.cli();
    x86::Regs r;
    r.es = ecb.seg;
    r.set_si(ecb.off);
    r.set_al(esr_al);
    m_.call(x86::FarPtr::from_dword(e.esr), r);
    // Interrupts come back on only if they were on before, so a caller that had them off keeps
    // them off.
    if (was_enabled) m_.sti();
}

void Ipx::send(x86::FarPtr ecb) {
    x86::Memory& mem = m_.memory();
    Ecb e = mem.read<Ecb>(ecb);
    std::vector<uint8_t> packet;
    for (const Fragment& f : fragments(ecb)) {
        if (packet.size() + f.size > config_.max_packet) {
            // One byte over the limit marks the packet as too long for the check below; its
            // contents no longer matter and the remaining fragments are not read.
            packet.resize(config_.max_packet + 1);
            break;
        }
        auto bytes = mem.read_bytes(f.ptr(), f.size);
        packet.insert(packet.end(), bytes.begin(), bytes.end());
    }
    uint8_t completion = COMPLETE_OK;
    if (packet.size() < HEADER_SIZE || packet.size() > config_.max_packet || !medium_ || !socket_open(e.socket())) {
        completion = packet.size() < HEADER_SIZE || packet.size() > config_.max_packet ? COMPLETE_OVERFLOW
                                                                                        : COMPLETE_NO_SOCKET;
    } else {
        // IPX fills in the checksum, length, transport control and source address, in the caller's header too.
        Header h;
        std::memcpy(&h, packet.data(), HEADER_SIZE);
        h.checksum_be[0] = h.checksum_be[1] = 0xFF;
        h.set_length(uint16_t(packet.size()));
        h.transport_control = 0;
        h.source.network = network_;
        h.source.node = node_;
        h.source.set_socket(e.socket());
        std::memcpy(packet.data(), &h, HEADER_SIZE);
        Fragment first = fragments(ecb).front();
        // A first fragment under 30 bytes holds only part of the header, so the caller's copy then
        // stays as it was.
        if (first.size >= HEADER_SIZE) mem.write(first.ptr(), h);
        medium_->transmit(packet, e.immediate);
    }
    e.in_use = IN_USE_SENDING;
    mem.write(ecb, e);
    uint32_t key = ecb.to_dword();
    // Even a failed send completes through the clock, so the caller sees the ECB in use first and
    // its service routine does not run inside this call.
    scheduled_[key] = m_.clock().schedule_in(0, [this, ecb, key, completion] {
        // Erased before finish, because the service routine may post this ECB again and its new
        // entry under the same key must survive.
        scheduled_.erase(key);
        finish(ecb, completion, 0xFF);
    });
}

void Ipx::listen(x86::FarPtr ecb) {
    x86::Memory& mem = m_.memory();
    Ecb e = mem.read<Ecb>(ecb);
    if (!socket_open(e.socket())) {
        e.in_use = IN_USE_FREE;
        e.completion = COMPLETE_NO_SOCKET;
        mem.write(ecb, e);
        return;
    }
    e.in_use = IN_USE_LISTENING;
    mem.write(ecb, e);
    // Posting a listening ECB again moves it to the back of the queue instead of entering it
    // twice.
    std::erase(listens_, ecb);
    listens_.push_back(ecb);
}

void Ipx::receive(std::span<const uint8_t> packet, const Node& from) {
    if (packet.size() < HEADER_SIZE) return;
    Header h;
    std::memcpy(&h, packet.data(), HEADER_SIZE);
    uint16_t socket = h.destination.socket();
    x86::Memory& mem = m_.memory();
    // The socket is read from the program's memory at arrival, and the earliest posted match wins.
    auto it = std::find_if(listens_.begin(), listens_.end(),
                           [&](x86::FarPtr e) { return mem.read<Ecb>(e).socket() == socket; });
    if (it == listens_.end()) return;  // nobody listens: the packet is lost, as on the wire
    x86::FarPtr ecb = *it;
    // Taken off the list before finish, whose service routine may listen with it again.
    listens_.erase(it);
    size_t at = 0;
    for (const Fragment& f : fragments(ecb)) {
        // Once the packet is used up n is 0 and later fragments stay untouched. A 576-byte packet
        // into fragments of 30 and 512 bytes stops at 542 and completes with an overflow.
        size_t n = std::min<size_t>(f.size, packet.size() - at);
        if (n) mem.write_bytes(f.ptr(), packet.subspan(at, n));
        at += n;
    }
    Ecb e = mem.read<Ecb>(ecb);
    e.immediate = from;
    mem.write(ecb, e);
    finish(ecb, at < packet.size() ? COMPLETE_OVERFLOW : COMPLETE_OK, 0xFF);
}

void Ipx::schedule_event(x86::FarPtr ecb, uint16_t ticks, bool aes) {
    x86::Memory& mem = m_.memory();
    Ecb e = mem.read<Ecb>(ecb);
    e.in_use = IN_USE_AES_WAITING;
    mem.write(ecb, e);
    uint32_t key = ecb.to_dword();
    // Rescheduling replaces the earlier event, so the ECB fires once, at the new time.
    if (auto it = scheduled_.find(key); it != scheduled_.end()) m_.clock().cancel(it->second);
    // Counts tick boundaries, not full periods: a wait of 1 tick ends at the next boundary, at
    // most about 55 ms away.
    uint64_t when = time_of_tick(tick_now() + ticks);
    scheduled_[key] = m_.clock().schedule_at(when, [this, ecb, key, aes] {
        scheduled_.erase(key);
        finish(ecb, COMPLETE_OK, aes ? 0x00 : 0xFF);
    });
}

uint8_t Ipx::cancel(x86::FarPtr ecb) {
    x86::Memory& mem = m_.memory();
    Ecb e = mem.read<Ecb>(ecb);
    if (auto it = std::find(listens_.begin(), listens_.end(), ecb); it != listens_.end()) {
        listens_.erase(it);
    } else if (auto s = scheduled_.find(ecb.to_dword()); s != scheduled_.end() && e.in_use == IN_USE_AES_WAITING) {
        // Pending sends share scheduled_, so the in-use value decides: just a waiting event is
        // withdrawn here, and a send falls through to the refusal below.
        m_.clock().cancel(s->second);
        scheduled_.erase(s);
    } else if (e.in_use == IN_USE_SENDING) {
        return 0xF9;  // a send in progress cannot be cancelled
    } else {
        return 0xFF;  // not in use
    }
    e.in_use = IN_USE_FREE;
    e.completion = COMPLETE_CANCELLED;
    mem.write(ecb, e);
    return 0x00;
}

} // namespace ipx
