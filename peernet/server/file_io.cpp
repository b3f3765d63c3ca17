// The requests on an open handle, with read-ahead and write-behind through the IoBuffers.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>

namespace peernet::server {

namespace {

// The DOS error a close reports when a flushed buffer came out short although DOS gave no error of
// its own, as happens on a full disk.
constexpr uint16_t WRITE_FAULT = 0x1D;

#pragma pack(push, 1)
// The start of a read or write request's body. A write's data follows it directly, which is why
// the size must stay 10. The remaining count includes this packet: count 512 with remaining 1024
// means 512 bytes are still to come.
struct IoRequest {
    uint16_t handle;
    uint32_t offset;
    uint16_t count;
    uint16_t remaining;
};
#pragma pack(pop)
static_assert(sizeof(IoRequest) == 10);

// A transfer must end within the 4 GB a DOS file can hold.
bool within_4gb(uint32_t offset, uint16_t count) { return uint64_t(offset) + count <= 0xFFFFFFFFull; }

} // namespace

// ---- the buffers --------------------------------------------------------------------------------------------

std::optional<uint16_t> Server::connection_io_buffer(uint16_t c) const {
    if (!cfg_.io_buffers) return std::nullopt;
    for (uint16_t a = lay_.io_headers; a; a = io(a).next) {
        IoBuffer v = io(a);
        uint8_t st = v.state & 0x7F;
        // The mask drops the sending bit, so a buffer kept for more reads is found even while a
        // reply leaves it. One marked to become free after its last reply does not match.
        if (v.owner == c && st >= IO_TAKEN && st <= IO_WRITE_BEHIND) return a;
    }
    return std::nullopt;
}

// Takes the first free buffer without waiting. Nothing comes back when none is configured or free,
// and the callers then go to the file directly.
std::optional<uint16_t> Server::alloc_io_buffer(uint16_t c, uint16_t psp, uint16_t handle, uint32_t start) {
    if (!cfg_.io_buffers) return std::nullopt;
    for (uint16_t a = lay_.io_headers; a; a = io(a).next) {
        IoBuffer v = io(a);
        // The state is compared unmasked: a buffer still being sent from is not free, even when it
        // is to become free afterwards.
        if (v.state != IO_FREE) continue;
        v.state = IO_TAKEN;
        v.owner = c;
        v.owner_psp = psp;
        v.handle = handle;
        // The end is exclusive, so equal ends mean the buffer holds nothing yet.
        v.start = v.end = start;
        put_io(a, v);
        ++stats_.io_in_use;
        return a;
    }
    return std::nullopt;
}

// Replaces the connection's pending write outcome; it does not add to it. NO_DEFERRED_STATUS means
// no outcome is kept, status 0 with a shortfall means DOS wrote too little without an error, and
// another status is the failure itself.
void Server::set_deferred(uint16_t c, uint16_t shortfall, uint16_t status) {
    if (!validate_connection(c)) return;
    ServerConnection rec = conn(c);
    rec.deferred_shortfall = shortfall;
    rec.deferred_status = status;
    put_conn(c, rec);
}

// Writes what a write-behind buffer holds and keeps the outcome for the connection's next REQ_WRITE.
void Server::flush_io_buffer(uint16_t a) {
    IoBuffer v = io(a);
    if ((v.state & 0x7F) != IO_WRITE_BEHIND) return;
    uint16_t length = uint16_t(v.end - v.start), written = 0, status = 0;
    swap_in_server_sda();
    // The write runs under the process stored with the buffer, not under that of whichever request
    // caused the flush.
    if (uint16_t e = select_process(v.owner, v.owner_psp)) {
        status = e;
    } else {
        // The handle's position may have moved since the data was taken in, so it is set from the
        // buffer's start, high word in CX and low word in DX.
        Regs s;
        s.set_ax(0x4200);
        s.set_bx(v.handle);
        s.set_cx(uint16_t(v.start >> 16));
        s.set_dx(uint16_t(v.start));
        client_dos(s);
        Regs w;
        w.set_ah(0x40);
        w.set_bx(v.handle);
        w.set_cx(length);
        FarPtr data = FarPtr::from_dword(v.data);
        w.ds = data.seg;
        w.set_dx(data.off);
        if (!s.carry()) client_dos(w);
        // After a failed seek the write was not tried and its carry says nothing, so both are
        // tested.
        if (s.carry() || w.carry()) status = uint16_t(RESULT_DOS_ERROR | (extended_error() & 0xFF));
        else written = w.ax();
    }
    // An error counts everything held as lost. Without one only the difference is: 4096 bytes held
    // and 1024 written give a shortfall of 3072 with status 0.
    set_deferred(v.owner, status ? length : uint16_t(length - written), status);
    // No longer write-behind, so a second flush of the same buffer writes nothing.
    v.state = IO_TAKEN;
    put_io(a, v);
}

// A buffer is given back only after what it holds for writing is on disk.
void Server::release_io_buffer(uint16_t a) {
    flush_io_buffer(a);
    // Read again because the flush stored a new state.
    IoBuffer v = io(a);
    // A buffer already free is left alone, which keeps the in-use count from going down twice.
    if (v.state == IO_FREE) return;
    v.state = IO_FREE;
    v.owner = 0;
    put_io(a, v);
    if (stats_.io_in_use) --stats_.io_in_use;
}

// Releases the connection's buffers for one handle, or for all its handles when the handle is
// 0xFFFF. Data waiting to be written goes to disk on the way.
void Server::release_handle_io_buffers(uint16_t c, uint16_t handle) {
    if (!cfg_.io_buffers) return;
    for (uint16_t a = lay_.io_headers; a; a = io(a).next) {
        IoBuffer v = io(a);
        if (v.owner == c && v.state != IO_FREE && (handle == 0xFFFF || v.handle == handle)) release_io_buffer(a);
    }
}

// ---- handle checks ----------------------------------------------------------------------------------------

// A handle serves only the connection that opened it.
bool Server::check_handle(uint16_t b, uint16_t c, uint16_t handle, bool cached) {
    if (handle_owned_by(handle, c)) return true;
    answer(b, RESULT_DOS_ERROR | dos::ERROR_INVALID_HANDLE, 0, cached ? REPLY_CACHED : REPLY_UNCACHED);
    return false;
}

// ---- REQ_READ ---------------------------------------------------------------------------------------------

void Server::handle_read(uint16_t b, uint16_t c) {
    IoRequest q = mem().read<IoRequest>(body(b));
    if (!check_handle(b, c, q.handle, false)) return;
    if (!within_4gb(q.offset, q.count)) return answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
    // True means the request is finished here, even if the reply could not be sent. False means
    // nothing was answered and the plain read below must do it.
    if (read_via_io_buffer(b, c)) return;
    swap_in_server_sda();
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_UNCACHED);
    uint16_t count = q.count;
    // The data is read straight into the request buffer, so a larger request is cut to the
    // configured size. The count in the reply tells the client how much it got.
    if (count > cfg_.receive_size) {
        count = cfg_.receive_size;
        ++stats_.reads_capped;
    }
    Regs s;
    s.set_ax(0x4200);
    s.set_bx(q.handle);
    s.set_cx(uint16_t(q.offset >> 16));
    s.set_dx(uint16_t(q.offset));
    client_dos(s);
    if (s.carry()) return answer(b, dos_error(s), 0, REPLY_UNCACHED);
    Regs r;
    r.set_ah(0x3F);
    r.set_bx(q.handle);
    r.set_cx(count);
    r.ds = ds_;
    // The data goes two bytes into the body to leave room for the count word in front. Reading 100
    // bytes makes a body of 102; at the end of the file the count is 0 and the body 2.
    r.set_dx(body(b, 2).off);
    client_dos(r);
    if (r.carry()) return answer(b, dos_error(r), 0, REPLY_UNCACHED);
    m_.memory().write16(body(b), r.ax());
    answer(b, RESULT_OK, uint16_t(r.ax() + 2), REPLY_UNCACHED);
}

// Answers a read from the connection's read-ahead buffer, filling one first when the client has
// more to read than one reply holds. On any failure to fill, it gives the buffer back and returns
// false, so the plain read repeats the attempt and reports the error.
bool Server::read_via_io_buffer(uint16_t b, uint16_t c) {
    IoRequest q = mem().read<IoRequest>(body(b));
    std::optional<uint16_t> a = connection_io_buffer(c);
    bool serves = false;
    if (a) {
        IoBuffer v = io(*a);
        // Only the first byte must lie inside the buffer; a reply that reaches the end is
        // shortened. With bytes 1000 to 5095 held, offset 5095 is served and 5096 is not.
        serves = (v.state & 0x7F) == IO_READ_AHEAD && v.handle == q.handle && v.start <= q.offset && q.offset < v.end;
        if (!serves) {
            // This also writes out a write-behind buffer, so the read that follows sees what the
            // connection wrote before.
            release_io_buffer(*a);
            a.reset();
        }
    }
    if (serves) ++stats_.io_hits;
    else ++stats_.io_misses;
    ServerConnection rec = conn(c);
    if (!serves) {
        // A maximum reply size of 0 leaves nothing to read ahead for.
        if (rec.max_reply == 0 || rec.max_reply >= q.remaining) return false;
        RequestBufferHead h = head(b);
        a = alloc_io_buffer(c, h.request.psp, q.handle, q.offset);
        if (!a) return false;
        IoBuffer v = io(*a);
        // Whole replies only: a 4096-byte buffer with replies of 1400 reads 2800 ahead. The last
        // bound keeps the buffer's end from wrapping past 32 bits. A buffer smaller than one reply
        // gives 0 and is not used.
        uint32_t amount = std::min<uint32_t>({q.remaining, uint32_t(v.size / rec.max_reply) * rec.max_reply,
                                              uint32_t(0xFFFFFFFFu - q.offset)});
        swap_in_server_sda();
        bool ok = select_request_process(b) == 0 && amount > 0;
        Regs s, r;
        if (ok) {
            s.set_ax(0x4200);
            s.set_bx(q.handle);
            s.set_cx(uint16_t(q.offset >> 16));
            s.set_dx(uint16_t(q.offset));
            client_dos(s);
            ok = !s.carry();
        }
        if (ok) {
            FarPtr data = FarPtr::from_dword(v.data);
            r.set_ah(0x3F);
            r.set_bx(q.handle);
            r.set_cx(uint16_t(amount));
            r.ds = data.seg;
            r.set_dx(data.off);
            client_dos(r);
            // Reading nothing at the end of the file counts as not filled; the plain read then
            // answers with a count of 0.
            ok = !r.carry() && r.ax() > 0;
        }
        if (!ok) {
            release_io_buffer(*a);
            return false;
        }
        v = io(*a);
        v.end = v.start + r.ax();
        v.state = IO_READ_AHEAD;
        put_io(*a, v);
    }
    send_read_ahead_reply(b, c, *a, q.offset, q.count, q.remaining);
    return true;
}

// Sends a reply in two fragments, the headers and count from the request buffer and the data
// directly from the IoBuffer, so the data is not copied. Both buffers stay in use until
// read_ahead_sent_esr runs.
bool Server::send_read_ahead_reply(uint16_t b, uint16_t c, uint16_t a, uint32_t offset, uint16_t count, uint16_t remaining) {
    ServerConnection rec = conn(c);
    RequestBufferHead h = head(b);
    rec.cache_state = REPLY_UNCACHED;
    // Kept so that the sequence can be put back if no reply goes out; otherwise a repeat of this
    // request would no longer carry the expected number.
    uint8_t previous_sequence = rec.next_sequence;
    rec.next_sequence = uint8_t(h.request.sequence + 1);
    rec.idle = rec.watchdog = 0;
    rec.pending = 0;
    put_conn(c, rec);
    IoBuffer v = io(a);
    // Never more than the connection's replies may carry.
    uint16_t n = uint16_t(std::min<uint32_t>({v.end - offset, count, rec.max_reply}));
    FarPtr e = ecb(fixed::ECB_READ_AHEAD);
    // All read-ahead replies share one ECB. IPX gets up to four turns to finish the previous send.
    for (unsigned tries = 0; mem().read<ipx::Ecb>(e).in_use != ipx::IN_USE_FREE && tries < 4; ++tries) {
        Regs y;
        y.set_bx(0x8000 | ipx::FN_RELINQUISH);
        m_.call(ipx_.entry(), y);
    }
    // Still busy: the request is dropped without a reply, and both buffers are given back.
    if (mem().read<ipx::Ecb>(e).in_use != ipx::IN_USE_FREE) {
        rec = conn(c);
        rec.next_sequence = previous_sequence;
        put_conn(c, rec);
        release_io_buffer(a);
        set_state(b, BUFFER_FREE);
        return false;
    }
    // The buffer is kept only if bytes are left in it and the client wants more. With an end of
    // 5096, a reply of 1024 bytes from offset 4072 uses it up.
    bool keep = offset + n < v.end && count < remaining;
    // Stored before the send, because the ESR may run before the call returns and needs the final
    // state.
    v.state = uint8_t(IO_SENDING | (keep ? IO_READ_AHEAD : IO_FREE));
    put_io(a, v);
    h.ipx.packet_type = PACKET_TYPE_REPLY;
    h.ipx.destination = h.ipx.source;
    h.request.code = REPLY_CODE;
    h.request.result = RESULT_OK;
    h.reply_length = uint16_t(n + 2);
    // The ESR finds the IoBuffer through this field.
    h.io_buffer = a;
    put_head(b, h);
    m_.memory().write16(body(b), n);
    set_state(b, BUFFER_REPLYING);
    ipx::Ecb ev = mem().read<ipx::Ecb>(e);
    ev.in_use = ECB_TAKEN;
    ev.esr = read_ahead_esr_.to_dword();
    ev.set_socket(request_socket_);
    ev.immediate = h.immediate;
    ev.fragment_count = 2;
    mem().write(e, ev);
    // The fragment descriptors follow the 36-byte ECB header, six bytes each. The ESR subtracts
    // the same 13 to get back to the request buffer, so the two places must agree.
    m_.memory().write(e + 0x24, ipx::Fragment{at(uint16_t(b + 13)).to_dword(), 41});
    FarPtr data = FarPtr::from_dword(v.data) + uint16_t(offset - v.start);
    m_.memory().write(e + 0x2A, ipx::Fragment{data.to_dword(), n});
    Regs s;
    s.set_bx(0x8000 | ipx::FN_SEND);
    s.es = e.seg;
    s.set_si(e.off);
    m_.call(ipx_.entry(), s);
    return true;
}

// IPX calls this with ES:SI at the ECB once the send has ended. It frees the request buffer, and
// the IoBuffer too if that was its last reply.
void Server::read_ahead_sent_esr(Regs& r) {
    FarPtr e{r.es, r.si()};
    uint16_t b = uint16_t(mem().read<ipx::Fragment>(e + 0x24).ptr().off - 13);
    // Read before the request buffer is freed, since its header may be reused after that.
    uint16_t a = head(b).io_buffer;
    set_state(b, BUFFER_FREE);
    IoBuffer v = io(a);
    v.state &= 0x7F;
    put_io(a, v);
    if (v.state == IO_FREE) {
        v.owner = 0;
        put_io(a, v);
        if (stats_.io_in_use) --stats_.io_in_use;
    }
}

// ---- REQ_WRITE --------------------------------------------------------------------------------------------

bool Server::write_direct(uint16_t b, uint16_t handle, uint32_t offset, FarPtr data, uint16_t count, uint16_t& written,
                          uint16_t& status) {
    // Seeks and writes under the requester's process. False comes with a status; a short write
    // still returns true, so callers must compare the written count.
    swap_in_server_sda();
    written = 0;
    status = 0;
    if (uint16_t e = select_request_process(b)) {
        status = e;
        return false;
    }
    Regs s;
    s.set_ax(0x4200);
    s.set_bx(handle);
    s.set_cx(uint16_t(offset >> 16));
    s.set_dx(uint16_t(offset));
    client_dos(s);
    if (s.carry()) {
        status = dos_error(s);
        return false;
    }
    Regs w;
    w.set_ah(0x40);
    w.set_bx(handle);
    w.set_cx(count);
    w.ds = data.seg;
    w.set_dx(data.off);
    client_dos(w);
    if (w.carry()) {
        status = uint16_t(RESULT_DOS_ERROR | (extended_error() & 0xFF));
        return false;
    }
    written = w.ax();
    return true;
}

// Adds a packet to the connection's write-behind buffer. NotTaken leaves the writing to the
// caller, Buffered means the data is only in memory, and Flushed means a write was tried and its
// outcome is in the connection's deferred fields.
Server::WriteBehind Server::write_via_io_buffer(uint16_t b, uint16_t c, uint16_t handle, uint32_t offset, uint16_t count,
                                                uint16_t remaining) {
    std::optional<uint16_t> a = connection_io_buffer(c);
    bool takes = false;
    if (a) {
        IoBuffer v = io(*a);
        // The packet may overlap or continue the held data but leave no gap, since the buffer is
        // written as one piece. With bytes 0 to 1023 held, offset 1024 fits and 2048 does not.
        takes = (v.state & 0x7F) == IO_WRITE_BEHIND && v.handle == handle && v.start <= offset && offset <= v.end &&
                offset - v.start + count <= v.size;
        if (!takes) {
            release_io_buffer(*a);
            a.reset();
        }
    }
    if (takes) ++stats_.io_hits;
    else ++stats_.io_misses;
    if (!takes) {
        // A last packet with no buffer to join gains nothing from being held.
        if (remaining <= count) return WriteBehind::NotTaken;
        a = alloc_io_buffer(c, head(b).request.psp, handle, offset);
        if (!a) return WriteBehind::NotTaken;
        if (count > io(*a).size) {
            release_io_buffer(*a);
            return WriteBehind::NotTaken;
        }
    }
    IoBuffer v = io(*a);
    FarPtr data = FarPtr::from_dword(v.data) + uint16_t(offset - v.start);
    m_.memory().write_bytes(data, mem().read_bytes(body(b, 10), count));
    // A packet rewriting bytes inside the held range must not shorten it.
    v.end = std::max<uint32_t>(uint32_t(v.end), offset + count);
    v.state = IO_WRITE_BEHIND;
    put_io(*a, v);
    ServerConnection rec = conn(c);
    uint32_t next = std::min<uint32_t>(remaining > count ? remaining - count : 0, rec.max_request);
    // Flushes after the last packet, or when the next one would not fit. With 4096 bytes of room,
    // 3072 held and 1976 to come in packets of 1400, only 1024 are free, so it writes now.
    if (remaining <= count || next > v.size - (v.end - v.start)) {
        release_io_buffer(*a);
        return WriteBehind::Flushed;
    }
    set_deferred(c, 0, 0);
    return WriteBehind::Buffered;
}

void Server::handle_write(uint16_t b, uint16_t c) {
    // Packets with more to follow are answered before their data is written, and a failure is
    // reported by a later write or by the close. The last packet is answered only after its write
    // was tried.
    IoRequest q = mem().read<IoRequest>(body(b));
    if (!check_handle(b, c, q.handle, false)) return;
    ServerConnection rec = conn(c);
    // Never more than the packet carries or the connection agreed to.
    uint16_t carried = body_length(b) >= 10 ? uint16_t(body_length(b) - 10) : 0;
    if (q.count > carried || q.count > rec.max_request || !within_4gb(q.offset, q.count))
        return answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
    // A print job's record at the start of its spool file is the server's, not the client's.
    if (open_jobs_.count(q.handle) && q.offset < SPOOL_DATA) return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_UNCACHED);
    auto deferred_failure = [&] {
        ServerConnection r = conn(c);
        return r.deferred_status != NO_DEFERRED_STATUS && (r.deferred_status != 0 || r.deferred_shortfall != 0);
    };
    auto report_deferred = [&] {
        ServerConnection r = conn(c);
        uint16_t status = r.deferred_status, shortfall = r.deferred_shortfall;
        r.deferred_status = NO_DEFERRED_STATUS;
        r.deferred_shortfall = 0;
        put_conn(c, r);
        // Without a DOS error the missing bytes go back as a negative count: a shortfall of 100 is
        // sent as 0xFF9C.
        if (status == 0) m_.memory().write16(body(b), uint16_t(-shortfall));
        answer(b, status, status == 0 ? 2 : 0, REPLY_CACHED);
    };
    // The packet that receives an earlier failure is not written itself.
    if (deferred_failure()) return report_deferred();
    if (q.remaining > q.count) {
        ++stats_.early_writes;
        // The count overwrites only the start of the body, which is already copied to q; the data
        // from byte 10 on stays intact for the write below.
        m_.memory().write16(body(b), q.count);
        // This state marks that the data is still needed after the reply, so that the end of the
        // send does not free the buffer under the write.
        set_state(b, BUFFER_EARLY_REPLY);
        answer(b, RESULT_OK, 2, REPLY_CACHED);
        if (write_via_io_buffer(b, c, q.handle, q.offset, q.count, q.remaining) == WriteBehind::NotTaken) {
            uint16_t written = 0, status = 0;
            write_direct(b, q.handle, q.offset, body(b, 10), q.count, written, status);
            set_deferred(c, status ? q.count : uint16_t(q.count - written), status);
        }
        // With the data used up, a reply still under way leaves the buffer as an ordinary replying
        // one; if it has already gone, the buffer is freed here.
        uint8_t st = mem().read8(at(b));
        if (st == BUFFER_EARLY_REPLY) set_state(b, BUFFER_REPLYING);
        else if (st == BUFFER_EARLY_REPLY_SENT) set_state(b, BUFFER_FREE);
        return;
    }
    ++stats_.plain_writes;
    // Nothing more is to come, so this returns Flushed or NotTaken, never Buffered. A flush also
    // covers earlier packets held in the buffer, which is why the deferred outcome is checked
    // next.
    WriteBehind wb = write_via_io_buffer(b, c, q.handle, q.offset, q.count, q.remaining);
    if (wb != WriteBehind::NotTaken) {
        if (deferred_failure()) return report_deferred();
        set_deferred(c, 0, NO_DEFERRED_STATUS);
        m_.memory().write16(body(b), q.count);
        return answer(b, RESULT_OK, 2, REPLY_UNCACHED);
    }
    uint16_t written = 0, status = 0;
    bool ok = write_direct(b, q.handle, q.offset, body(b, 10), q.count, written, status);
    set_deferred(c, 0, NO_DEFERRED_STATUS);
    if (!ok) return answer(b, status, 0, REPLY_UNCACHED);
    m_.memory().write16(body(b), written);
    answer(b, RESULT_OK, 2, REPLY_UNCACHED);
}

// ---- close, commit, seek, locks ------------------------------------------------------------------------------

void Server::handle_close(uint16_t b, uint16_t c) {
    struct {
        uint16_t handle, time, date;
    } q{mem().read16(body(b)), mem().read16(body(b, 2)), mem().read16(body(b, 4))};
    if (!check_handle(b, c, q.handle, true)) return;
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    // A date of 0x0200 leaves the file's time stamp unset by this request.
    if (q.date != 0x0200) {
        Regs t;
        t.set_ax(0x5701);
        t.set_bx(q.handle);
        t.set_cx(q.time);
        t.set_dx(q.date);
        client_dos(t);
    }
    // The buffers must go before the handle is closed, because flushing writes through it.
    release_handle_io_buffers(c, q.handle);
    uint16_t result = RESULT_OK;
    ServerConnection rec = conn(c);
    if (rec.deferred_status != NO_DEFERRED_STATUS && (rec.deferred_status || rec.deferred_shortfall)) {
        // Data answered as written earlier could not be written when its buffer was flushed.
        result = rec.deferred_status ? rec.deferred_status : uint16_t(RESULT_DOS_ERROR | WRITE_FAULT);
        set_deferred(c, 0, NO_DEFERRED_STATUS);
    }
    // The flush may have selected the buffer's process, so the requester's is selected again for
    // the close.
    select_request_process(b);
    // The handle is closed even when a deferred failure is to be reported; a failing close
    // replaces that result.
    if (!close_handle(q.handle)) {
        return answer(b, uint16_t(RESULT_DOS_ERROR | (extended_error() & 0xFF)), 0, REPLY_CACHED);
    }
    answer(b, result, 0, REPLY_CACHED);
}

void Server::handle_commit(uint16_t b, uint16_t c) {
    uint16_t handle = mem().read16(body(b));
    if (!check_handle(b, c, handle, true)) return;
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    Regs r;
    r.set_ah(0x68);
    r.set_bx(handle);
    client_dos(r);
    answer(b, r.carry() ? dos_error(r) : uint16_t(RESULT_OK), 0, REPLY_CACHED);
}

void Server::handle_seek_from_end(uint16_t b, uint16_t c) {
    uint16_t handle = mem().read16(body(b));
    if (!check_handle(b, c, handle, false)) return;
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_UNCACHED);
    Regs r;
    // A seek of 0 from the end returns the file's size in DX:AX, sent low word first: 70000 bytes
    // give 0x1170 and then 1. The moved position does no harm to reads and writes, which seek
    // first.
    r.set_ax(0x4202);
    r.set_bx(handle);
    r.set_cx(0);
    r.set_dx(0);
    client_dos(r);
    if (r.carry()) return answer(b, dos_error(r), 0, REPLY_UNCACHED);
    m_.memory().write16(body(b), r.ax());
    m_.memory().write16(body(b, 2), r.dx());
    answer(b, RESULT_OK, 4, REPLY_UNCACHED);
}

void Server::handle_lock_range(uint16_t b, uint16_t c, bool lock) {
    uint16_t handle = mem().read16(body(b));
    uint32_t offset = mem().read32(body(b, 2)), length = mem().read32(body(b, 6));
    if (!check_handle(b, c, handle, true)) return;
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    Regs r;
    // DOS takes the range as offset in CX:DX and length in SI:DI; an unlock must name the same
    // range as its lock.
    r.set_ax(lock ? 0x5C00 : 0x5C01);
    r.set_bx(handle);
    r.set_cx(uint16_t(offset >> 16));
    r.set_dx(uint16_t(offset));
    r.set_si(uint16_t(length >> 16));
    r.set_di(uint16_t(length));
    client_dos(r);
    answer(b, r.carry() ? dos_error(r) : uint16_t(RESULT_OK), 0, REPLY_CACHED);
}

} // namespace peernet::server
