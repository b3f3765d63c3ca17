// The receive routine, replies, the request queue and loop, the background scheduler with its triggers, the
// DOS data-area swap, process slots and the DOS calls made for clients.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>

namespace peernet::server {

namespace {
constexpr uint16_t HEAD = 13;  // bookkeeping bytes in front of the packet
}

// ---- receive ----------------------------------------------------------------------------------------------

void Server::request_receive_esr(Regs& r) {
    // A packet is tested for form, sender, room, sequence and request code, in this order. If it
    // passes, it is queued and its ECB listens in another buffer; if not, it gets an error reply,
    // a cached reply or silence. The critical section is declared first so that it is released
    // last.
    WindowsCriticalSection windows(*this);
    FarPtr e{r.es, r.si()};
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    uint8_t completion = ev.completion;
    // While the ECB is marked as taken, idle_housekeeping does not post it a second time.
    ev.in_use = ECB_TAKEN;
    mem().write(e, ev);
    ++receive_depth_;
    receive_peak_ = std::max(receive_peak_, receive_depth_);
    struct Leave {
        unsigned& depth;
        ~Leave() { --depth; }
    } leave{receive_depth_};
    // The ECB's fragment points at the packet, 13 bytes into its buffer: a packet at 0x210D
    // belongs to the buffer at 0x2100.
    uint16_t b = uint16_t(mem().read<ipx::Fragment>(e + 0x24).ptr().off - HEAD);
    // Posts the same ECB on the same buffer, for packets of which nothing has to be kept.
    auto listen_again = [&] {
        set_state(b, BUFFER_LISTENING);
        Regs l;
        l.set_bx(0x8000 | ipx::FN_LISTEN);
        l.es = e.seg;
        l.set_si(e.off);
        m_.call(ipx_.entry(), l);
    };
    // A packet shorter than its headers carries no request: what the buffer holds behind it is stale.
    if (receive_depth_ >= 4 || completion != 0 || head(b).ipx.length() < sizeof(PacketHead)) {
        ++stats_.dropped;
        listen_again();
        return;
    }
    if (down_) return;
    ++stats_.packets_received;
    RequestBufferHead h = head(b);
    // The ECB will soon listen for another packet, so the immediate address the reply needs is
    // kept with the request.
    h.immediate = ev.immediate;
    put_head(b, h);
    uint16_t id = h.request.connection_id;
    // An attach is the one request a client can send before it has a connection id.
    bool valid = id == NO_CONNECTION ? h.request.code == REQ_ATTACH : validate_connection(id);
    if (valid && id != NO_CONNECTION) {
        ServerConnection c = conn(id);
        // The id alone is not enough: the packet must also come from the node and socket recorded
        // for the connection.
        valid = c.client.node == h.ipx.source.node &&
                std::memcmp(c.client.socket_be, h.ipx.source.socket_be, 2) == 0;
    }
    if (!valid) {
        // The error reply is a packet of its own, so this buffer can listen again before the reply
        // has gone out.
        send_error_reply(b, RESULT_UNKNOWN_CONNECTION);
        ++stats_.dropped;
        listen_again();
        return;
    }
    // From here on the buffer no longer counts as a listening one when another receive looks for
    // room.
    set_state(b, BUFFER_BUSY);
    if (!check_server_busy(b)) {
        ++stats_.busy_replies;
        send_error_reply(b, RESULT_SERVER_BUSY);
        listen_again();
        return;
    }
    if (id != NO_CONNECTION) {
        ServerConnection c = conn(id);
        SequenceVerdict v = classify_sequence(c.next_sequence, h.request.sequence);
        // A request already answered is not run twice if its reply was cached: result and body
        // come from the connection record. After an uncached reply it falls through and is run
        // again.
        if (v == SequenceVerdict::Retransmission) {
            ++stats_.duplicates;
            if (c.cache_state == REPLY_CACHED) {
                h = head(b);
                h.request.result = c.cached_result;
                h.reply_length = std::min<uint16_t>(uint16_t(c.cached_length), 30);
                put_head(b, h);
                m_.memory().write_bytes(body(b), std::span<const uint8_t>(c.cached_body, h.reply_length));
                send_reply(b, REPLY_RESEND);
                post_receive_buffer(e);
                return;
            }
        } else if (v == SequenceVerdict::Stale) {
            // A stale request gets no answer, and its buffer is free again at once.
            set_state(b, BUFFER_FREE);
            post_receive_buffer(e);
            return;
        }
    }
    if (h.request.code >= FIRST_UNSUPPORTED_CODE) {
        ++stats_.dropped;
        // A reply that arrives here is dropped in silence, since answering it would send a reply
        // to a reply.
        if (h.request.code == REPLY_CODE) {
            set_state(b, BUFFER_FREE);
        } else {
            h = head(b);
            h.request.result = RESULT_NOT_SUPPORTED;
            h.reply_length = 0;
            put_head(b, h);
            send_reply(b, REPLY_UNCACHED);
        }
        post_receive_buffer(e);
        return;
    }
    if (id != NO_CONNECTION) {
        ServerConnection c = conn(id);
        // Set before the request is queued. Until the flag is cleared, check_server_busy turns
        // away further requests of this connection.
        c.pending = 1;
        put_conn(id, c);
    }
    // Listening comes first, because the handlers below may take long and packets arriving
    // meanwhile need a posted ECB.
    post_receive_buffer(e);
    enqueue_request(b);
    // A receive that interrupted another one just queues its request; the outermost one works the
    // queue.
    if (receive_depth_ == 1) process_requests();
}

// A connection id names a record of the table: inside it, on a record boundary, with the magic and in use.
bool Server::validate_connection(uint16_t id) const {
    // Range and boundary are tested before the record is read. The spare record starts where the
    // range ends, so its own id is not valid here.
    if (id < lay_.connections || id >= lay_.spare) return false;
    if ((id - lay_.connections) % sizeof(ServerConnection)) return false;
    ServerConnection c = conn(id);
    return c.magic == CONNECTION_MAGIC && (c.flags & CONN_IN_USE);
}

// Despite the name, true means that the request can be taken. There must be a free buffer or
// another listening one, and the connection must have no request under way. An attach is refused
// while one from the same station is queued or being served, so that a repeat does not attach
// twice.
bool Server::check_server_busy(uint16_t b) {
    bool room = false;
    for (unsigned i = 0; i < cfg_.receive_buffers; ++i) {
        uint16_t o = buffer_at(i);
        uint8_t st = mem().read8(at(o));
        if ((o != b && st == BUFFER_LISTENING) || st == BUFFER_FREE) room = true;
    }
    if (!room) {
        ++stats_.busy_for_buffers;
        return false;
    }
    RequestBufferHead h = head(b);
    if (h.request.connection_id != NO_CONNECTION) return conn(h.request.connection_id).pending == 0;
    for (unsigned i = 0; i < cfg_.receive_buffers; ++i) {
        uint16_t o = buffer_at(i);
        if (o == b) continue;
        RequestBufferHead other = head(o);
        if (other.state != BUFFER_QUEUED && other.state != BUFFER_BUSY) continue;
        if (other.request.code == REQ_ATTACH && other.request.connection_id == NO_CONNECTION &&
            other.ipx.source.network == h.ipx.source.network && other.ipx.source.node == h.ipx.source.node)
            return false;
    }
    return true;
}

// Moves the ECB to the first free buffer and listens there. Address and length are written each
// time, since an ECB is not tied to one buffer. With no buffer free, the ECB is parked and counted
// in idle_listens, which idle_housekeeping works off.
void Server::post_receive_buffer(FarPtr e) {
    for (unsigned i = 0; i < cfg_.receive_buffers; ++i) {
        uint16_t b = buffer_at(i);
        if (mem().read8(at(b)) != BUFFER_FREE) continue;
        set_state(b, BUFFER_LISTENING);
        m_.memory().write(e + 0x24, ipx::Fragment{at(uint16_t(b + HEAD)).to_dword(), uint16_t(cfg_.receive_size + 0x33)});
        ipx::Ecb ev = mem().read<ipx::Ecb>(e);
        ev.esr = receive_esr_.to_dword();
        ev.set_socket(request_socket_);
        ev.fragment_count = 1;
        mem().write(e, ev);
        Regs l;
        l.set_bx(0x8000 | ipx::FN_LISTEN);
        l.es = e.seg;
        l.set_si(e.off);
        m_.call(ipx_.entry(), l);
        return;
    }
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    ev.in_use = ECB_IDLE;
    mem().write(e, ev);
    ++stats_.idle_listens;
    ++stats_.listens_idle;
}

// ---- replies ----------------------------------------------------------------------------------------------

void Server::send_reply(uint16_t b, ReplyMode mode) {
    RequestBufferHead h = head(b);
    // An id on a record boundary is kept even if the connection has just ended, so its record
    // still takes the reply. Other ids become the spare record, for which no sequence or cache is
    // kept here.
    if (!validate_connection(h.request.connection_id) &&
        !(h.request.connection_id >= lay_.connections && h.request.connection_id < lay_.spare &&
          (h.request.connection_id - lay_.connections) % sizeof(ServerConnection) == 0))
        h.request.connection_id = lay_.spare;
    uint16_t id = h.request.connection_id;
    if (id != lay_.spare) {
        ServerConnection c = conn(id);
        if (mode == REPLY_CACHED) {
            c.cache_state = REPLY_CACHED;
            c.cached_result = h.request.result;
            // The cache takes 30 body bytes: of a 40-byte reply the last 10 would be missing in a
            // resend, so longer replies have to use the uncached mode.
            c.cached_length = std::min<uint16_t>(uint16_t(h.reply_length), 30);
            auto bytes = mem().read_bytes(body(b), c.cached_length);
            if (!bytes.empty()) std::memcpy(c.cached_body, bytes.data(), bytes.size());
        } else if (mode == REPLY_UNCACHED) {
            c.cache_state = REPLY_UNCACHED;
        }
        // A resent reply answers an old request again: the connection's place in its sequence stays.
        if (mode != REPLY_RESEND) {
            // The sequence number is one byte and wraps: after 255 comes 0.
            c.next_sequence = uint8_t(h.request.sequence + 1);
            c.pending = 0;
        }
        // Both counters start over with each reply, resent ones included.
        c.idle = c.watchdog = 0;
        put_conn(id, c);
    }
    put_head(b, h);
    FarPtr e = ecb(fixed::ECB_REPLY);
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    // There is a single reply ECB. While it is still sending, this reply is dropped, but the
    // connection record above is already up to date, so a repeat of the request can fetch a cached
    // reply.
    if (ev.in_use != ipx::IN_USE_FREE) {
        ++stats_.reply_ecb_busy;
        set_state(b, h.state == BUFFER_EARLY_REPLY ? BUFFER_EARLY_REPLY_SENT : BUFFER_FREE);
        return;
    }
    ev.in_use = ECB_TAKEN;
    ev.set_socket(request_socket_);
    ev.immediate = h.immediate;
    ev.esr = reply_esr_.to_dword();
    ev.fragment_count = 1;
    mem().write(e, ev);
    // The length is 0x27 plus the body, so a reply with 10 body bytes sends 49.
    m_.memory().write(e + 0x24, ipx::Fragment{at(uint16_t(b + HEAD)).to_dword(), uint16_t(0x27 + h.reply_length)});
    h = head(b);
    h.ipx.packet_type = PACKET_TYPE_REPLY;
    h.ipx.destination = h.ipx.source;
    h.request.code = REPLY_CODE;
    put_head(b, h);
    // This state keeps the buffer from being used for listening until reply_sent_esr frees it. An
    // early reply keeps its own state, because its buffer is not free after sending.
    if (h.state != BUFFER_EARLY_REPLY) set_state(b, BUFFER_REPLYING);
    Regs s;
    s.set_bx(0x8000 | ipx::FN_SEND);
    s.es = e.seg;
    s.set_si(e.off);
    m_.call(ipx_.entry(), s);
}

void Server::reply_sent_esr(Regs& r) {
    // The buffer is found from the ECB's fragment, as on receipt. After an early reply it is
    // marked as sent and stays in use.
    FarPtr e{r.es, r.si()};
    uint16_t b = uint16_t(mem().read<ipx::Fragment>(e + 0x24).ptr().off - HEAD);
    if (mem().read8(at(b)) == BUFFER_EARLY_REPLY) set_state(b, BUFFER_EARLY_REPLY_SENT);
    else set_state(b, BUFFER_FREE);
}

// Errors have their own ECB and packet, so they can go out while the reply ECB is busy, and they
// touch neither sequence number nor cache. If the error ECB is busy too, nothing is sent. What
// becomes of the buffer is left to the caller.
void Server::send_error_reply(uint16_t b, uint16_t result) {
    FarPtr e = ecb(fixed::ECB_ERROR);
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    RequestBufferHead h = head(b);
    if (ev.in_use == ipx::IN_USE_FREE) {
        ev.immediate = h.immediate;
        ev.in_use = ECB_TAKEN;
        mem().write(e, ev);
        PacketHead p = mem().read<PacketHead>(at(fixed::ERROR_PACKET));
        p.ipx.packet_type = PACKET_TYPE_REPLY;
        p.ipx.destination = h.ipx.source;
        p.request = h.request;
        p.request.result = result;
        mem().write(at(fixed::ERROR_PACKET), p);
        Regs s;
        s.set_bx(0x8000 | ipx::FN_SEND);
        s.es = e.seg;
        s.set_si(e.off);
        m_.call(ipx_.entry(), s);
    }
    h.request.code = REPLY_CODE;
    put_head(b, h);
}

// ---- queue --------------------------------------------------------------------------------------------------

void Server::enqueue_request(uint16_t b) {
    // The queue is a list through the buffers: the word behind the state byte holds the offset of
    // the next one, 0 at the end. A receive can interrupt the request loop, so interrupts are off
    // while the links change, and come back on only if they were on before.
    bool was = m_.interrupts_enabled();
    m_.cli();
    set_state(b, BUFFER_QUEUED);
    m_.memory().write16(at(uint16_t(b + 1)), 0);
    if (queue_tail_) m_.memory().write16(at(uint16_t(queue_tail_ + 1)), b);
    else queue_head_ = b;
    queue_tail_ = b;
    if (was) m_.sti();
}

std::optional<uint16_t> Server::dequeue_request() {
    bool was = m_.interrupts_enabled();
    m_.cli();
    std::optional<uint16_t> out;
    if (queue_head_) {
        uint16_t b = queue_head_;
        queue_head_ = mem().read16(at(uint16_t(b + 1)));
        // With the last buffer gone the tail must be cleared too, or the next enqueue would link
        // its request to a buffer outside the queue.
        if (!queue_head_) queue_tail_ = 0;
        m_.memory().write16(at(uint16_t(b + 1)), 0);
        set_state(b, BUFFER_BUSY);
        out = b;
    }
    if (was) m_.sti();
    return out;
}

// Used by handlers that cannot lock their resource. They return without a reply, and the request
// is run from the start later; its connection stays pending meanwhile.
void Server::requeue_request(uint16_t b) {
    ++stats_.resource_busy;
    enqueue_request(b);
}

// Lets process_requests tell a request that was put back from one that ended without a reply.
bool Server::queued_for(uint16_t id) const {
    for (uint16_t b = queue_head_; b; b = mem().read16(at(uint16_t(b + 1))))
        if (head(b).request.connection_id == id) return true;
    return false;
}

// ---- request loop -----------------------------------------------------------------------------------------

void Server::process_requests() {
    if (active_) return;
    // During a local request the critical sections held at its start are allowed for: with 2
    // noted, a count of 2 lets the loop run and 3 stops it. At other times the count must be zero,
    // apart from the keyboard exception.
    if (local_request_) {
        if (critical_count() != local_request_count_) return;
    } else if (critical_count() != 0 && !keyboard_wait_exception()) {
        return;
    }
    if (int13_depth_) return;
    suspend_local_redirector();
    hook_error_vectors();
    ++stats_.loop_entries;
    // From the DOS idle interrupt the loop may make nine passes; elsewhere it makes one, so that
    // the local program soon goes on.
    unsigned passes = from_int28_ ? 9 : 1;
    auto run_pass = [&] {
        // The tail at the start bounds the pass. If A and B are queued and A is put back, the
        // order becomes B, A and the pass ends after B, so a request waiting for a lock cannot
        // keep it running.
        uint16_t last = queue_tail_;
        while (std::optional<uint16_t> b = dequeue_request()) {
            RequestBufferHead h = head(*b);
            request_swapped_ = false;
            // Reads and writes start without the swap; request_swapped_ shows afterwards whether
            // one took place after all.
            if (h.request.code != REQ_READ && h.request.code != REQ_WRITE) swap_in_server_sda();
            uint16_t id = h.request.connection_id;
            // The connection may have ended while its request was queued; the handler then gets
            // the spare record.
            if (id != NO_CONNECTION && !validate_connection(id)) id = lay_.spare;
            run_handler(*b, id);
            if (id != NO_CONNECTION && id != lay_.spare) {
                ServerConnection c = conn(id);
                // Pending but not queued means that the handler neither replied nor put the
                // request back. Left set, the flag would have the client's next requests answered
                // as busy.
                if (c.pending && !queued_for(id)) {
                    c.pending = 0;
                    put_conn(id, c);
                }
            }
            if (!request_swapped_) ++stats_.unswapped;
            if (*b == last) break;
        }
    };
    while (passes && queue_head_) {
        run_pass();
        --passes;
    }
    restore_dos_sda();
    // Passes left over are spent waiting for follow-up requests in steps of 10 microseconds: a
    // multiplier of 4 gives 1024 polls, about 10 ms. The timer and keyboard hooks can end the wait
    // early by clearing from_int28_.
    if (from_int28_ && passes) {
        uint32_t polls = cfg_.wait_multiplier ? 256u * cfg_.wait_multiplier : 65536u;
        for (uint32_t i = 0; i < polls && passes && from_int28_; ++i) {
            m_.clock().advance_us(10);
            if (queue_head_) {
                ++stats_.late_catches;
                run_pass();
                --passes;
                restore_dos_sda();
            }
        }
    }
    // The saved area is out of date as soon as DOS runs on, so the next run must save it anew.
    sda_saved_ = false;
    unhook_error_vectors();
    resume_local_redirector();
}

// ---- scheduler ----------------------------------------------------------------------------------------------

void Server::run_background_work() {
    // Called from the hooks, this does what is due: a pending print screen, then requests or
    // housekeeping, then printers, error log, periodic work and watchdog if DOS permits. One
    // nested run is allowed, a third is not.
    if (scheduler_depth_ >= 2) return;
    WindowsCriticalSection windows(*this);
    ++scheduler_depth_;
    struct Leave {
        unsigned& d;
        ~Leave() { --d; }
    } leave{scheduler_depth_};
    if (down_ || active_) return;
    if (print_screen_pending_) {
        Regs r;
        m_.call(prev(0x05), r);
        // Cleared after the call, so that pressing the key during the printout does not start a
        // second one.
        print_screen_pending_ = false;
        return;
    }
    if (queue_head_) process_requests();
    else idle_housekeeping();
    if (active_) return;
    // The rest is put off while DOS is busy, but at most 200 times; then it runs all the same. An
    // open critical section holds it back whatever the count.
    if (dos_busy() && deferrals_ < 200) {
        ++deferrals_;
        return;
    }
    if (critical_count() != 0 && !keyboard_wait_exception()) {
        ++deferrals_;
        return;
    }
    suspend_local_redirector();
    if (deferrals_ >= 200) ++stats_.forced_runs;
    deferrals_ = 0;
    printer_work();
    if (error_log_count_) {
        // Each job asks for the swap itself. If an earlier one in this run has already brought the
        // server's area in, nothing is copied again.
        swap_in_server_sda();
        flush_error_log();
    }
    if (flag3240_) {
        flag3240_ = false;
        swap_in_server_sda();
        periodic_printer_work();
    }
    if (minute_flag_) {
        minute_flag_ = false;
        swap_in_server_sda();
        watchdog_pass();
    }
    restore_dos_sda();
    sda_saved_ = false;
    resume_local_redirector();
    // Served after the local program's data area is back, and by the outer run if this one is
    // nested.
    if (scheduler_depth_ == 1 && !dos_busy()) serve_hot_keys();
}

// Revives at most one parked listen ECB in a pass, and only with a buffer free, since
// post_receive_buffer would otherwise park and count it again.
void Server::idle_housekeeping() {
    if (++idle_passes_ > 20000) {
        idle_passes_ = 0;
        drop_orphans();
    }
    if (!stats_.idle_listens) return;
    for (unsigned i = 0; i < 3; ++i) {
        FarPtr e = ecb(fixed::ECB_LISTEN + i);
        uint8_t in_use = mem().read<ipx::Ecb>(e).in_use;
        if (in_use == ECB_IDLE || in_use == 0) {
            bool free_buffer = false;
            for (unsigned b = 0; b < cfg_.receive_buffers; ++b)
                if (mem().read8(at(buffer_at(b))) == BUFFER_FREE) free_buffer = true;
            if (!free_buffer) return;
            post_receive_buffer(e);
            --stats_.idle_listens;
            return;
        }
    }
    // None of the listen ECBs is parked, so the count does not match them and starts over.
    stats_.idle_listens = 0;
}

// With the queue empty, a buffer still marked as queued can no longer be reached and is freed. The
// pending flags can all go, because the caller runs outside the request loop.
void Server::drop_orphans() {
    if (queue_head_) return;
    for (unsigned i = 0; i < cfg_.receive_buffers; ++i) {
        uint16_t b = buffer_at(i);
        if (mem().read8(at(b)) != BUFFER_QUEUED) continue;
        set_state(b, BUFFER_FREE);
        m_.memory().write16(at(uint16_t(b + 1)), 0);
        ++stats_.orphans;
    }
    for (unsigned c = 0; c < cfg_.connections; ++c) {
        ServerConnection rec = conn(connection_offset(c));
        rec.pending = 0;
        put_conn(connection_offset(c), rec);
    }
}

// A pending flag stays only while a buffer that holds a request of the connection (queued, being served or
// being answered) exists; a listening buffer still holds an old packet and does not count.
void Server::check_stalled_connections() {
    for (unsigned c = 0; c < cfg_.connections; ++c) {
        uint16_t id = connection_offset(c);
        ServerConnection rec = conn(id);
        if (!(rec.flags & CONN_IN_USE) || !rec.pending) continue;
        bool held = false;
        for (unsigned i = 0; i < cfg_.receive_buffers; ++i) {
            RequestBufferHead h = head(buffer_at(i));
            bool working = h.state == BUFFER_QUEUED || h.state == BUFFER_BUSY || h.state == BUFFER_REPLYING ||
                           h.state == BUFFER_EARLY_REPLY || h.state == BUFFER_EARLY_REPLY_SENT;
            if (working && h.request.connection_id == id) held = true;
        }
        rec.pending = held ? 1 : 0;
        put_conn(id, rec);
        if (!held) ++stats_.stalled_cleared;
    }
}

// The byte before the InDOS flag is the critical-error flag and means busy even inside INT 28. The
// InDOS flag itself is ignored there, as it is set by the very call that waits.
bool Server::dos_busy() const {
    if (in_dos_.is_null()) return false;
    if (mem().read8(FarPtr{in_dos_.seg, uint16_t(in_dos_.off - 1)})) return true;
    return int28_depth_ == 0 && mem().read8(in_dos_) != 0;
}

// The one case in which an open critical section is let pass: DOS waits for a key during a
// critical error, and the single section held now was already held when the wait began.
bool Server::keyboard_wait_exception() const {
    if (!keyboard_depth_ || in_dos_.is_null()) return false;
    bool critical_error = mem().read8(FarPtr{in_dos_.seg, uint16_t(in_dos_.off - 1)}) != 0;
    return critical_error && critical_count() == 1 && keyboard_count_ == 1;
}

// ---- hooks ------------------------------------------------------------------------------------------------

void Server::on_int08(Regs& r) {
    // The old handler goes first, so the clock is served before work that may take long. Ticks
    // come about 18.2 times a second, which makes 180 about 10 seconds, 540 about 30 seconds and
    // 1080 about a minute.
    m_.call(prev(0x08), r);
    if (int13_depth_ || int09_depth_) return;
    if (initialising_ || down_) return;
    from_int28_ = false;
    if (++tick180_ >= 180) {
        tick180_ = 0;
        check_stalled_connections();
    }
    if (++tick540_ >= 540) {
        tick540_ = 0;
        expire_resource_locks();
        // The tick that expires locks does nothing more, so printers and background work miss one
        // tick in 540.
        return;
    }
    printer_tick();
    if (tick3240_ > 3240) {
        tick3240_ = 0;
        flag3240_ = true;
    } else {
        ++tick3240_;
    }
    run_background_work();
    if (++tick1080_ >= 1080) {
        tick1080_ = 0;
        // Raised after this tick's run, so the watchdog pass comes with a later one.
        minute_flag_ = true;
    }
}

void Server::on_int21(Regs& r) {
    // A local program's disk transfer address needs no record here: it comes back with DOS's data area
    // after every run of the server's own work.
    if (!active_ && !initialising_ && !down_) {
        // The server's work is done before the call is passed on, since DOS is busy once the call
        // is inside.
        from_int28_ = false;
        run_background_work();
    }
    m_.call(prev(0x21), r);
}

void Server::on_int28(Regs& r) {
    m_.call(prev(0x28), r);
    if (initialising_ || down_ || int13_depth_ || active_) return;
    // The depth makes dos_busy overlook the InDOS flag during the run, and from_int28_ allows the
    // extra passes and the wait in process_requests.
    ++int28_depth_;
    from_int28_ = true;
    run_background_work();
    --int28_depth_;
}

void Server::on_int2a(Regs& r) {
    // The old handler may change the registers, so the function is taken from a copy. Critical
    // sections entered and left during the server's own work stop at the next test and do not
    // reach the count.
    Regs in = r;
    m_.call(prev(0x2A), r);
    if (initialising_ || down_ || int13_depth_ || active_) return;
    if (in.ax() == 0xD800) {
        local_request_ = true;
        local_request_count_ = critical_count();
    } else if (in.ax() == 0xD801) {
        local_request_ = false;
    } else if (in.ah() == 0x84) {
        // Function 84 is DOS waiting for a key. The count noted here is what
        // keyboard_wait_exception compares.
        keyboard_count_ = critical_count();
        ++keyboard_depth_;
        run_background_work();
        --keyboard_depth_;
    } else if (in.ah() == 0x80) {
        if (!windows_running()) set_critical_count(uint16_t(critical_count() + 1));
    } else if (in.ah() == 0x81) {
        // While Windows runs VTRLSERV keeps the count, which it has already lowered. An unbalanced leave never
        // takes the count below zero.
        uint16_t count = critical_count();
        if (windows_running()) {
            if (count == 0) run_background_work();
        } else if (count) {
            set_critical_count(--count);
            // Work that the critical section held up starts as soon as the last one is left.
            if (count == 0) run_background_work();
        }
    } else if (in.ah() == 0x82) {
        if (!windows_running()) set_critical_count(0);
        run_background_work();
    }
}

void Server::on_int13(Regs& r) {
    // A BIOS disk call must not be interrupted by another one, so the request loop and the timer,
    // idle and INT 2A hooks start nothing while the depth is above zero.
    ++int13_depth_;
    m_.call(prev(0x13), r);
    --int13_depth_;
}

void Server::on_int09(Regs& r) {
    // The depth keeps on_int08 from starting work in the middle of a keystroke, and clearing
    // from_int28_ ends the wait in process_requests, so typing is not held up.
    ++int09_depth_;
    from_int28_ = false;
    if (!take_hot_key()) m_.call(prev(0x09), r);
    --int09_depth_;
}

void Server::on_int05(Regs&) {
    // The interrupt just leaves a note; run_background_work calls the old handler later, outside
    // the keystroke.
    if (!initialising_ && !down_) print_screen_pending_ = true;
}

void Server::hook_error_vectors() {
    // While the server works, critical errors go to its own handler, and Ctrl-C and Ctrl-Break do
    // not reach the handlers of the local program, which could end it in the middle of a request.
    bool was = m_.interrupts_enabled();
    m_.cli();
    saved_24_ = m_.hook(0x24, int24_);
    saved_23_ = m_.hook(0x23, iret_);
    saved_1b_ = m_.hook(0x1B, iret_);
    if (was) m_.sti();
}

void Server::unhook_error_vectors() {
    m_.set_vector(0x24, saved_24_);
    m_.set_vector(0x23, saved_23_);
    m_.set_vector(0x1B, saved_1b_);
}

void Server::suspend_local_redirector() {
    // The count goes up before this interrupt and comes down after the one in
    // resume_local_redirector, so hooks reached through either call start no second run.
    ++active_;
    Regs r;
    r.set_ax(0xD850);
    m_.interrupt(0x2A, r);
}

void Server::resume_local_redirector() {
    Regs r;
    r.set_ax(0xD851);
    m_.interrupt(0x2A, r);
    --active_;
}

// ---- DOS's data area ----------------------------------------------------------------------------------------

void Server::swap_in_server_sda() {
    // The first swap of a run saves the local program's DOS state, a different length when DOS is
    // in a call than when it is idle, and then lays the server's image over it. sda_saved_ says
    // that a saved copy exists, sda_in_ that the server's image is in place, so a run can swap in
    // and out several times with one save.
    request_swapped_ = true;
    if (!sda_saved_) {
        bool busy = dos_busy();
        sda_saved_length_ = busy ? sda_in_dos_size_ : uint16_t(sda_always_size_ + 6);
        if (busy) ++stats_.swaps_busy;
        else ++stats_.swaps_idle;
        m_.memory().write_bytes(at(lay_.sda_save), mem().read_bytes(dos_sda_, sda_saved_length_));
        sda_saved_ = true;
        sda_in_ = false;
    }
    if (!sda_in_) {
        m_.memory().write_bytes(dos_sda_, mem().read_bytes(at(lay_.sda_copy), uint16_t(sda_always_size_ + 6)));
        sda_in_ = true;
    }
}

void Server::restore_dos_sda() {
    if (!sda_saved_ || !sda_in_) return;
    // The length is the one used for the save, as DOS's state could give another by now.
    // sda_saved_ stays set, because process_requests may swap in again in the same run.
    m_.memory().write_bytes(dos_sda_, mem().read_bytes(at(lay_.sda_save), sda_saved_length_));
    sda_in_ = false;
}

// The process is changed in the data area itself, without a DOS call, so it goes back to the local
// program's when the saved area is restored.
void Server::set_current_psp(uint16_t psp) {
    m_.memory().write16(dos_sda_ + dos::SDA_CURRENT_PSP, psp);
    m_.memory().write16(dos_sda_ + 0x1A, psp);
}

uint16_t Server::current_psp() const { return mem().read16(dos_sda_ + dos::SDA_CURRENT_PSP); }

void Server::set_dta(FarPtr dta) { m_.memory().write32(dos_sda_ + dos::SDA_DTA, dta.to_dword()); }

// ---- process slots ------------------------------------------------------------------------------------------

void Server::init_process_slot(unsigned s) {
    // A slot is a program segment prefix for a client's process, with the server as its parent.
    // Offsets 32 and 34 hold size and address of the handle table. Taken from the server's own,
    // they give all slots one table, so a handle number names one file across all clients and can
    // index handle_owner_.
    FarPtr slot{slot_segment(s), 0};
    auto area = m_.memory().span(slot, PROCESS_SLOT_SIZE);
    std::fill(area.begin(), area.end(), 0);
    m_.memory().write8(slot, 0xC3);
    m_.memory().write8(slot + 1, 0xAA);
    m_.memory().write32(slot + 0x0E, mem().read32({psp_, 0x0E}));
    m_.memory().write16(slot + 0x16, psp_);
    m_.memory().write16(slot + 0x32, mem().read16({psp_, 0x32}));
    m_.memory().write32(slot + 0x34, mem().read32({psp_, 0x34}));
}

int Server::find_process_slot(uint16_t c, uint16_t psp) const {
    for (unsigned s = 0; s < cfg_.process_slots; ++s) {
        if (mem().read16(at(uint16_t(lay_.slot_owners + 2 * s))) != c) continue;
        // A psp of 0xFFFF matches whichever slot of the connection comes first.
        if (psp == 0xFFFF || mem().read16(at(uint16_t(lay_.slot_psps + 2 * s))) == psp) return int(s);
    }
    return -1;
}

// A client's process is known by its connection and its own PSP. It gets a slot on first use and
// finds the same one later. A nonzero result means that no slot was free, and the current process
// is then unchanged.
uint16_t Server::select_process(uint16_t c, uint16_t psp) {
    int s = find_process_slot(c, psp);
    if (s < 0) {
        for (unsigned i = 0; i < cfg_.process_slots && s < 0; ++i)
            if (mem().read16(at(uint16_t(lay_.slot_owners + 2 * i))) == SLOT_OWNER_FREE) s = int(i);
        if (s < 0) return RESULT_NO_PROCESS_SLOT;
        m_.memory().write16(at(uint16_t(lay_.slot_owners + 2 * s)), c);
        m_.memory().write16(at(uint16_t(lay_.slot_psps + 2 * s)), psp);
        stats_.slots_peak = std::max<uint16_t>(stats_.slots_peak, ++stats_.slots_in_use);
    }
    m_.memory().write16({slot_segment(unsigned(s)), 0x02}, 1);
    set_current_psp(slot_segment(unsigned(s)));
    return 0;
}

uint16_t Server::select_request_process(uint16_t b) {
    RequestBufferHead h = head(b);
    return select_process(h.request.connection_id, h.request.psp);
}

void Server::use_server_psp() { set_current_psp(psp_); }

// The result is -1 while the server itself or a local program is current; open_for_process then
// books a file to no slot.
int Server::current_slot() const {
    uint16_t psp = current_psp();
    for (unsigned s = 0; s < cfg_.process_slots; ++s)
        if (slot_segment(s) == psp) return int(s);
    return -1;
}

void Server::free_process_slot(unsigned s) {
    // Files are closed in the process that opened them, so the slot becomes current for a while.
    // Handle 19 is bit 3 of byte 2 in its bitmap. Clearing the slot comes last, because that wipes
    // the bitmap.
    uint16_t keep = current_psp();
    set_current_psp(slot_segment(s));
    FarPtr bitmap{slot_segment(s), 0x40};
    for (uint16_t h = 0; h < 256; ++h)
        if (mem().read8(bitmap + uint16_t(h / 8)) & (1u << (h % 8))) close_handle(h);
    set_current_psp(keep);
    m_.memory().write16(at(uint16_t(lay_.slot_owners + 2 * s)), SLOT_OWNER_FREE);
    m_.memory().write16(at(uint16_t(lay_.slot_psps + 2 * s)), SLOT_PSP_FREE);
    if (stats_.slots_in_use) --stats_.slots_in_use;
    init_process_slot(s);
}

void Server::free_connection_processes(uint16_t c) {
    bool was = m_.interrupts_enabled();
    m_.cli();
    // A connection can hold a slot for each of its programs, so the search goes on after a hit.
    for (unsigned s = 0; s < cfg_.process_slots; ++s)
        if (mem().read16(at(uint16_t(lay_.slot_owners + 2 * s))) == c) free_process_slot(s);
    if (was) m_.sti();
}

// ---- DOS calls for clients --------------------------------------------------------------------------------

void Server::client_dos(Regs& r) {
    // With sharing on, the call goes through DOS function 5D00, which takes the registers as a
    // block of words. The last two name the connection and the process, so that DOS can tell
    // clients apart in sharing and locks.
    if (!sharing_on_) return direct_dos(r);
    FarPtr p = at(fixed::SERVER_CALL);
    const uint16_t words[11] = {r.ax(), r.bx(), r.cx(), r.dx(), r.si(), r.di(), r.ds, r.es, 0, current_conn_, current_psp()};
    for (unsigned i = 0; i < 11; ++i) m_.memory().write16(p + uint16_t(2 * i), words[i]);
    Regs call = r;
    call.set_ax(0x5D00);
    call.ds = ds_;
    call.set_dx(fixed::SERVER_CALL);
    direct_dos(call);
    uint16_t function = uint16_t(words[0] >> 8), dx = r.dx(), ds = r.ds, es = r.es;
    r = call;
    r.ds = ds;
    r.es = es;
    // DX was used for the address of the block, so the caller's value is put back. A seek is the
    // exception: it returns the high word of the new position there.
    if (function != 0x42) r.set_dx(dx);
}

bool Server::open_for_process(Regs& r, uint16_t c) {
    client_dos(r);
    if (r.carry()) return false;
    uint16_t h = r.ax();
    int s = current_slot();
    // With no client process current the slot is -1, and handle_owned_by then accepts the handle
    // for no connection.
    if (h < handle_owner_.size()) handle_owner_[h] = {c, s};
    if (s >= 0) {
        FarPtr bitmap{slot_segment(unsigned(s)), 0x40};
        m_.memory().write8(bitmap + uint16_t(h / 8), uint8_t(mem().read8(bitmap + uint16_t(h / 8)) | (1u << (h % 8))));
        FarPtr count{slot_segment(unsigned(s)), 0x18};
        m_.memory().write8(count, uint8_t(mem().read8(count) + 1));
    }
    stats_.handles_peak = std::max<uint16_t>(stats_.handles_peak, ++stats_.open_handles);
    return true;
}

// Takes back what open_for_process noted. The owner must go, because DOS can give the same number
// to the next file. Both counters stop at zero.
void Server::release_handle_state(uint16_t h) {
    if (h >= handle_owner_.size()) return;
    int s = handle_owner_[h].slot;
    if (s >= 0) {
        FarPtr bitmap{slot_segment(unsigned(s)), 0x40};
        m_.memory().write8(bitmap + uint16_t(h / 8), uint8_t(mem().read8(bitmap + uint16_t(h / 8)) & ~(1u << (h % 8))));
        FarPtr count{slot_segment(unsigned(s)), 0x18};
        if (mem().read8(count)) m_.memory().write8(count, uint8_t(mem().read8(count) - 1));
    }
    handle_owner_[h] = {};
    open_jobs_.erase(h);  // a closed print-job handle is no print job any more
    if (stats_.open_handles) --stats_.open_handles;
}

bool Server::close_handle(uint16_t h) {
    // What a write left buffered for this file reaches it before the handle number can name another file.
    if (h < handle_owner_.size() && handle_owner_[h].slot >= 0) {
        // The current process is put back after the release, so the close runs in the one the
        // caller selected.
        uint16_t keep = current_psp();
        release_handle_io_buffers(handle_owner_[h].conn, h);
        set_current_psp(keep);
    }
    Regs r;
    r.set_ah(0x3E);
    r.set_bx(h);
    client_dos(r);
    // After a failed close the handle still counts as open: owner, bitmap bit and counters stay.
    if (r.carry()) return false;
    release_handle_state(h);
    return true;
}

bool Server::handle_owned_by(uint16_t h, uint16_t c) const {
    return h < handle_owner_.size() && handle_owner_[h].slot >= 0 && handle_owner_[h].conn == c;
}

} // namespace peernet::server
