/*
 * Carries requests to servers over IPX and keeps the connection slots they run on. send_request is
 * the centre: it sends a header and the caller's fragments, waits for the matching reply, sends
 * again on a timeout and, when the server seems gone, goes through lookup, the DOS critical-error
 * prompt and a reconnect. connect and reconnect_server prepare a slot and then use send_request
 * themselves for the attach, so a reconnect nests one request inside another. All of them share
 * the ECBs, headers and attach records at fixed places in the data segment, which allows one
 * request at a time and means that a nested attach overwrites the outer request's set-up.
 * Connection numbers are slot indexes plus one, and zero is invalid.
 */
#include "peernet/client/client.h"
#include "peernet/client/dos_fields.h"
#include "peernet/client/reply_check.h"

#include <algorithm>
#include <cstring>

namespace peernet::client {

namespace {

uint16_t be_swap(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// Both are in clock ticks of about 55 ms, so waits start near 0.2 seconds and are capped near one
// second.
constexpr uint16_t INITIAL_TIMEOUT = 4, MAX_TIMEOUT = 18;
// Only these subfunctions may revive a lost slot or be sent again on a connection the server had
// to create anew; others end with an error.
constexpr uint8_t RESEND_TABLE[] = {0x01, 0x03, 0x05, 0x11, 0x13, 0x16, 0x17, 0x1B, 0x2E};
// Redirector subfunctions that work on an open file: the prompt names the file's drive.
constexpr uint8_t RETRY_AND_FAIL = 0x18;
constexpr uint8_t ANSWER_RETRY = 1;

// Converts all NAME_BYTES bytes without stopping at a NUL. Names are later compared as whole
// arrays, so bytes after the NUL count too.
Name upper_name(const uint8_t* bytes) {
    Name n{};
    for (unsigned i = 0; i < NAME_BYTES; ++i) n[i] = uint8_t(std::toupper(bytes[i]));
    return n;
}

} // namespace

// --- IPX ---------------------------------------------------------------------------------------------------

x86::Regs Client::ipx(uint8_t function, x86::Regs r) {
    // The registers are a copy, so the caller sees IPX's answers only in the returned value.
    r.set_bx(function);
    m_.call(ipx_entry_, r);
    return r;
}

x86::Regs Client::ipx_ecb(uint8_t function, uint16_t ecb_offset) {
    x86::Regs r;
    r.es = ds_;
    r.set_si(ecb_offset);
    return ipx(function, r);
}

uint16_t Client::ticks() { return ipx(ipx::FN_INTERVAL_MARKER).ax(); }
// The wait loops call this to give IPX time to work while they poll an ECB.
void Client::relinquish() { ipx(ipx::FN_RELINQUISH); }

// `opened` is written even when the call fails, so the return value decides whether it means
// anything. For a request of socket 0 it is the only way to learn the number.
bool Client::open_socket(uint16_t socket, uint16_t& opened) {
    x86::Regs r;
    r.set_al(0xFF);  // long-lived
    r.set_dx(be_swap(socket));
    r = ipx(ipx::FN_OPEN_SOCKET, r);
    opened = be_swap(r.dx());
    return r.al() == ipx::SOCKET_OPENED;
}

void Client::close_socket(uint16_t socket) {
    x86::Regs r;
    r.set_dx(be_swap(socket));
    ipx(ipx::FN_CLOSE_SOCKET, r);
}

// The 12-byte address goes in at D_TARGET and the node of the next hop comes back right behind it.
// A nonzero return is IPX's completion code, and `immediate` is then not to be used.
uint8_t Client::local_target(const ipx::Address& to, ipx::Node& immediate) {
    mem_.write(x86::FarPtr{ds_, D_TARGET}, to);
    x86::Regs r;
    r.es = ds_;
    r.set_si(D_TARGET);
    r.set_di(D_TARGET + 12);
    r = ipx(ipx::FN_GET_LOCAL_TARGET, r);
    immediate = mem_.read<ipx::Node>({ds_, D_TARGET + 12});
    return r.al();
}

ipx::Ecb Client::ecb(uint16_t offset) const { return mem_.read<ipx::Ecb>({ds_, offset}); }
void Client::set_ecb(uint16_t offset, const ipx::Ecb& e) { mem_.write(x86::FarPtr{ds_, offset}, e); }

// Fragment descriptors follow the ECB directly, the client's own first because the packet header
// must lead. One own and two caller fragments give a count of 3. Other ECB fields keep their
// values, and the space behind the ECB must be large enough for the list.
void Client::setup_ecb(uint16_t offset, uint16_t socket, std::initializer_list<FragmentDescriptor> own,
                       std::span<const FragmentDescriptor> caller) {
    ipx::Ecb e = ecb(offset);
    e.set_socket(socket);
    e.fragment_count = uint16_t(own.size() + caller.size());
    set_ecb(offset, e);
    uint16_t at = uint16_t(offset + sizeof(ipx::Ecb));
    for (const FragmentDescriptor& f : own) {
        mem_.write(x86::FarPtr{ds_, at}, f);
        at = uint16_t(at + sizeof f);
    }
    for (const FragmentDescriptor& f : caller) {
        mem_.write(x86::FarPtr{ds_, at}, f);
        at = uint16_t(at + sizeof f);
    }
}

void Client::post_receive() {
    // An ECB that is already listening belongs to IPX and must not be handed over twice; after a
    // timeout the earlier listen simply goes on.
    if (ecb(D_RECEIVE_ECB).in_use != ipx::IN_USE_LISTENING) ipx_ecb(ipx::FN_LISTEN, D_RECEIVE_ECB);
}

void Client::cancel_receive() {
    if (ecb(D_RECEIVE_ECB).in_use) ipx_ecb(ipx::FN_CANCEL, D_RECEIVE_ECB);
}

void Client::netint(uint16_t ax) {
    x86::Regs r;
    r.set_ax(ax);
    m_.interrupt(0x2A, r);
}

// Reads, changes and writes the whole record; a counter at 65535 wraps to 0.
void Client::bump(uint16_t Statistics::*counter) {
    Statistics s = statistics();
    s.*counter = uint16_t(s.*counter + 1);
    mem_.write(x86::FarPtr{ds_, D_STATISTICS}, s);
}

Statistics Client::statistics() const { return mem_.read<Statistics>({ds_, D_STATISTICS}); }

bool Client::in_resend_table() const {
    // Outside a DosCall no subfunction is set and the answer is false, so such requests are not
    // repeated on a new connection.
    return subfunction_ && std::find(std::begin(RESEND_TABLE), std::end(RESEND_TABLE), *subfunction_) != std::end(RESEND_TABLE);
}

// --- DOS calls and the critical-error prompt ---------------------------------------------------------------

Client::DosCall::DosCall(Client& c, uint8_t subfunction, uint8_t drive, x86::FarPtr stack)
    : c_(c), previous_subfunction_(c.subfunction_), previous_drive_(c.call_drive_), previous_stack_(c.dos_stack_),
      previous_suppress_(c.suppress_prompt_) {
    // The previous values are held in this object and put back by its destructor, so DOS calls can
    // nest. Each starts with prompting allowed.
    c_.subfunction_ = subfunction;
    c_.call_drive_ = drive;
    c_.dos_stack_ = stack;
    c_.suppress_prompt_ = false;
}

Client::DosCall::~DosCall() {
    c_.subfunction_ = previous_subfunction_;
    c_.call_drive_ = previous_drive_;
    c_.dos_stack_ = previous_stack_;
    c_.suppress_prompt_ = previous_suppress_;
}

void Client::set_lost_server_text(const ConnectionSlot& slot) {
    x86::FarPtr field{ds_, uint16_t(D_CRITICAL_TEXT + CRITICAL_NAME_AT)};
    for (unsigned i = 0; i < NAME_BYTES; ++i) {
        uint8_t c = slot.server_name[i];
        if (c == 0) {
            // The inner loop finishes the outer one's count: "FS1" is followed by 13 blanks, which
            // also wipe a longer name from an earlier prompt.
            for (; i < NAME_BYTES; ++i) mem_.write8(field + uint16_t(i), ' ');
            break;
        }
        mem_.write8(field + uint16_t(i), c);
    }
}

// Has DOS put the question to the user and returns the answer in AL. The network interval is
// closed before the prompt and opened again after it, so the caller's own begin and end stay
// paired.
uint8_t Client::raise_critical_error() {
    // DOS's error fields say "network" before its handler asks the user.
    bool dos3 = dos_major_ == 3;
    // The error fields lie at different offsets in DOS 3 and later versions, which is why load
    // keeps the major version.
    uint16_t locus = dos3 ? 0x02D1 : 0x0323, error = dos3 ? 0x02D2 : 0x0324, action = dos3 ? 0x02D4 : 0x0326;
    mem_.write8({dos_data_, locus}, 0x03);
    mem_.write16({dos_data_, error}, 0x0033);
    mem_.write8({dos_data_, action}, 0x02);
    mem_.write8({dos_data_, uint16_t(action + 1)}, 0x02);
    netint(NETINT_REQUEST_END);
    x86::Regs r;
    r.set_ax(0x1206);
    r.set_di(0x000C);
    r.set_bp(ds_);
    r.set_si(D_DEVICE_HEADER);
    // Outside a DOS call there is no caller's stack, and the resident one is used.
    x86::FarPtr stack = dos_stack_.is_null() ? x86::FarPtr{ds_, D_STACK_TOP} : dos_stack_;
    uint16_t sp = uint16_t(stack.off - 2);
    // The allowed answers go in the high byte and the drive in the low one: drive 5 makes 1805h.
    // The word lies at the new stack top, where DOS's handler finds it.
    mem_.write16({stack.seg, sp}, uint16_t(RETRY_AND_FAIL << 8 | call_drive_));
    r.ss = stack.seg;
    r.set_sp(sp);
    bool was = in_request_;
    in_request_ = false;  // the capture worker may not start meanwhile, and nothing else nests here
    prompting_ = true;
    m_.interrupt(0x2F, r);
    prompting_ = false;
    in_request_ = was;
    netint(NETINT_REQUEST_BEGIN);
    return r.al();
}

// --- send_request ------------------------------------------------------------------------------------------

Client::Outcome Client::send_request(uint8_t connection, uint16_t code, std::span<const FragmentDescriptor> request,
                                     std::span<const FragmentDescriptor> reply) {
    // The interval opened here is closed by `end`, so every return below has to go through it.
    netint(NETINT_REQUEST_BEGIN);
    auto end = [&](bool ok, uint16_t result) {
        netint(NETINT_REQUEST_END);
        return Outcome{ok, result};
    };
    // Numbers run from 1 to the slot count; this test also protects the index below.
    if (connection == 0 || connection > slots_.size()) return end(false, ERROR_BAD_CONNECTION);
    // One request at a time: only the transport's own reconnect may nest a request inside another.
    if (in_request_ && !reconnecting_) return end(false, RESULT_SERVER_BUSY);
    ConnectionSlot* slot = &slots_[connection - 1];
    if (slot->state == SLOT_LOST) {
        // in_request_ is not yet set by this call, so the attach that reconnect_server sends
        // passes the busy test above.
        if (!in_resend_table()) return end(false, ERROR_BAD_CONNECTION);
        if (!reconnect_server(connection).ok) return end(false, ERROR_CONNECTION_LOST);
        slot = &slots_[connection - 1];
    }
    if (slot->state != SLOT_ATTACHED) return end(false, ERROR_BAD_CONNECTION);

    // The transport serves one request at a time; a reconnect nests its attach inside.
    struct Busy {
        // The old value is restored, not false: when a nested attach returns, the outer request
        // must still count as running.
        bool& flag;
        bool was;
        ~Busy() { flag = was; }
    } busy{in_request_, in_request_};
    in_request_ = true;

    unsigned reconnects = 0;
    for (;;) {  // each pass builds the request afresh (after a reconnect with the slot's new sequence)
        slot = &slots_[connection - 1];
        // A nested attach uses the same two ECBs and the same send header, so fragments, address
        // and ids all have to be set again.
        setup_ecb(D_SEND_ECB, request_socket_, {{x86::FarPtr{ds_, D_SEND_HEAD}.to_dword(), sizeof(PacketHead)}}, request);
        setup_ecb(D_RECEIVE_ECB, request_socket_, {{x86::FarPtr{ds_, D_RECEIVE_HEAD}.to_dword(), sizeof(PacketHead)}}, reply);
        ipx::Ecb send = ecb(D_SEND_ECB);
        send.immediate = slot->immediate;
        set_ecb(D_SEND_ECB, send);
        PacketHead head = mem_.read<PacketHead>({ds_, D_SEND_HEAD});
        head.ipx.packet_type = PACKET_TYPE_REQUEST;
        head.ipx.destination = slot->server;
        head.request = {slot->sequence, slot->connection_id, psp_field_, code, 0};
        mem_.write(x86::FarPtr{ds_, D_SEND_HEAD}, head);
        Statistics st = statistics();
        // Counted once for each pass; retransmissions inside the pass do not add to it.
        ++st.requests_sent;
        mem_.write(x86::FarPtr{ds_, D_STATISTICS}, st);

        uint16_t timeout = slot->timeout;
        bool retransmitted = false;
        // A count of 3 means three sends: each timeout takes one off, and the server is lost when
        // none is left.
        unsigned retries = retry_count_ ? retry_count_ : 256;
        unsigned busy_answers = 0;
        bool lost = false, unknown = false;
        while (!lost && !unknown) {
            // Send and wait for the send to finish.
            post_receive();
            ipx_ecb(ipx::FN_SEND, D_SEND_ECB);
            while (ecb(D_SEND_ECB).in_use) relinquish();
            uint16_t sent_at = ticks();
            bool timed_out = false;
            // A failed send skips the wait but uses up a retry like a timeout.
            if (ecb(D_SEND_ECB).completion != 0) {
                bump(&Statistics::send_failures);
                relinquish();
                timed_out = true;
            }
            uint16_t deadline = uint16_t(sent_at + timeout);
            while (!timed_out) {
                if (ecb(D_RECEIVE_ECB).in_use) {
                    // The unsigned difference survives the tick counter's wrap. With a deadline of
                    // 2 and a count of FFFEh it is FFFCh, above 8000h, so waiting goes on; at a
                    // count of 2 it is 0 and the time is up.
                    if (uint16_t(ticks() - deadline) > 0x8000) {
                        relinquish();
                        continue;
                    }
                    // Only the first timeout of a pass doubles the wait, and the slot keeps it for
                    // later requests: 4 becomes 8, 12 is cut to 18.
                    if (!retransmitted) {
                        retransmitted = true;
                        timeout = std::min<uint16_t>(uint16_t(slot->timeout * 2), MAX_TIMEOUT);
                        slot->timeout = timeout;
                    }
                    bump(&Statistics::timeouts);
                    timed_out = true;
                    break;
                }
                // A packet arrived: it must be the answer to this request from this server.
                PacketHead in = mem_.read<PacketHead>({ds_, D_RECEIVE_HEAD});
                if (uint16_t Statistics::*mismatch = reply_mismatch(ecb(D_RECEIVE_ECB).completion, in, *slot)) {
                    // The deadline is left alone, so a stream of stray packets cannot prolong the
                    // wait.
                    bump(mismatch);
                    post_receive();
                    continue;
                }
                // The server answers but no longer knows the connection, so the slot goes straight
                // to the reconnect without being marked lost. For an attach this result is
                // returned like any other.
                if (in.request.result == RESULT_UNKNOWN_CONNECTION && code != REQ_ATTACH) {
                    unknown = true;
                    break;
                }
                if (in.request.result == RESULT_SERVER_BUSY) {
                    if (++busy_answers > BUSY_LIMIT) {
                        lost = true;  // a server that stays busy is treated as one that does not answer
                        break;
                    }
                    // A busy server is alive, so the retries start over and the wait is doubled
                    // before the request is sent again. BUSY_LIMIT alone bounds this.
                    retries = retry_count_ ? retry_count_ : 256;
                    deadline = uint16_t(ticks() + 2 * timeout);
                    post_receive();
                    continue;
                }
                // The number moves on only when an answer is accepted. Retransmissions repeat it,
                // and a late duplicate of this answer then fails the sequence test of the next
                // request.
                ++slot->sequence;
                if (!retransmitted) {
                    uint16_t elapsed = uint16_t(ticks() - sent_at);
                    // The new wait is three parts old and one part measured, plus one tick: 8 and
                    // an elapsed 2 give 30 / 4 = 7. The extra tick keeps it from reaching 0. After
                    // a retransmission no sample is taken, as the answer could belong to either
                    // send.
                    slot->timeout = std::min<uint16_t>(uint16_t((3 * slot->timeout + elapsed + 4) / 4), MAX_TIMEOUT);
                }
                uint16_t result = in.request.result;
                // A nonzero result is a refusal by a server that did answer, so the slot stays
                // attached.
                return end(result == 0, result);
            }
            if (timed_out && --retries == 0) lost = true;
        }

        if (lost) {
            slot->state = SLOT_LOST;
            bump(&Statistics::connections_lost);
            // A nested attach ends here when the server is silent, so it neither prompts nor
            // starts a reconnect of its own.
            if (suppress_prompt_) {
                cancel_receive();
                return end(false, ERROR_CONNECTION_LOST);
            }
            // A server that still answers the lookup is reconnected without asking the user. Only
            // silence brings up the prompt, and any answer but Retry ends the request.
            if (!locate_server(connection).ok) {
                slot = &slots_[connection - 1];
                set_lost_server_text(*slot);
                cancel_receive();
                if (raise_critical_error() != ANSWER_RETRY) return end(false, ERROR_CONNECTION_LOST);
            }
        }
        // Reconnect and send again, a bounded number of times: a server that takes every reconnect but never
        // answers the request does not keep the call for ever.
        if (++reconnects > RECONNECT_LIMIT) {
            slot->state = SLOT_LOST;
            cancel_receive();
            return end(false, ERROR_CONNECTION_LOST);
        }
        for (;;) {
            cancel_receive();
            bool fresh = false;
            // Lets the nested attach past the test that otherwise refuses a second request while
            // in_request_ is set.
            reconnecting_ = true;
            Outcome rc = reconnect_server(connection, &fresh);
            reconnecting_ = false;
            slot = &slots_[connection - 1];
            if (rc.ok) {
                // On a new connection the server has none of the old open files, so a request that
                // depends on them must not be repeated. If the old connection was resumed, any
                // request is sent again.
                if (fresh && !in_resend_table()) return end(false, ERROR_CONNECTION_LOST);
                break;
            }
            if (suppress_prompt_) {
                slot->state = SLOT_LOST;
                return end(false, ERROR_CONNECTION_LOST);
            }
            set_lost_server_text(*slot);
            // Retry goes round this inner loop without adding to `reconnects`, so here the user
            // decides how long to go on.
            if (raise_critical_error() != ANSWER_RETRY) return end(false, ERROR_CONNECTION_LOST);
        }
    }
}

// --- connections -------------------------------------------------------------------------------------------

// The server no longer knows the connection's files and print jobs: every remote SFT in use that names it
// becomes a lost file, and a capture's open job is given up (its data go to a new job).
void Client::mark_files_lost(uint8_t connection) {
    for (x86::FarPtr e : sft_entries()) {
        // A handle count of 0 marks a free table entry, and entries without the remote bit belong
        // to local files or devices.
        if (mem_.read16(e + SFT_HANDLES) == 0 || !(mem_.read16(e + SFT_DEVICE_INFO) & DEVINFO_REMOTE)) continue;
        if (mem_.read16(e + SFT_HANDLE) == CAPTURE_MARKER) continue;  // a captured printer, not a file
        // There are at most 16 slots, so FFh can match no connection number.
        if (mem_.read8(e + SFT_CONNECTION) == connection) mem_.write8(e + SFT_CONNECTION, 0xFF);
    }
    for (CaptureSlot& s : captures_)
        if (s.captured && drive_entries_[s.redirection].connection == connection) s.job_handle = NO_JOB;
}

// The connection id and the sizes of an accepted attach reply go into `slot`; false (and the slot unchanged)
// when the reply is too short for `type` or its sizes leave no room for data.
bool Client::take_attach_reply(ConnectionSlot& slot, uint8_t type, AttachReply& reply) {
    PacketHead head = mem_.read<PacketHead>({ds_, D_RECEIVE_HEAD});
    // The subtraction cannot go below zero, because reply_mismatch has already refused packets
    // shorter than the head. The upper bound keeps the span within the reply record.
    size_t arrived = std::min<size_t>(head.ipx.length() - sizeof head, sizeof reply);
    std::optional<AgreedSizes> sizes = agreed_sizes(type, mem_.span({ds_, D_ATTACH_REPLY}, uint32_t(arrived)), offer_);
    if (!sizes) return false;
    reply = mem_.read<AttachReply>({ds_, D_ATTACH_REPLY});
    // The id comes from the packet header, not from the attach body.
    slot.connection_id = head.request.connection_id;
    slot.max_request = sizes->max_request;
    slot.max_reply = sizes->max_reply;
    return true;
}

// `block` starts with the server name and has its address at 10h. `length` sets how much of the
// shared attach record is sent. Success leaves an attached slot and its number in `connection`; a
// name that is already attached is refused.
Client::Outcome Client::connect(x86::FarPtr block, uint8_t type, unsigned length, uint8_t& connection) {
    Name name = upper_name(mem_.span(block, NAME_BYTES).data());
    int lost_same = -1, free_slot = -1, last_lost = -1;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const ConnectionSlot& s = slots_[i];
        if (s.state == SLOT_ATTACHED && s.server_name == name) return {false, ERROR_ALREADY_ATTACHED};
        if (s.state == SLOT_LOST && s.server_name == name && lost_same < 0) lost_same = int(i);
        if (s.state == SLOT_FREE && free_slot < 0) free_slot = int(i);
        if (s.state == SLOT_LOST) last_lost = int(i);
    }
    // A lost slot of the same server is preferred, then the first free one, then the last lost
    // one. With slot 0 attached, 1 lost to another server and 2 free, slot 2 is taken.
    int chosen = lost_same >= 0 ? lost_same : free_slot >= 0 ? free_slot : last_lost;
    if (chosen < 0) return {false, ERROR_NO_FREE_SLOT};
    connection = uint8_t(chosen + 1);
    ConnectionSlot& s = slots_[size_t(chosen)];
    ipx::Address server = mem_.read<ipx::Address>(block + 0x10);
    ipx::Node immediate;
    // The route is looked up before the slot is touched, so a failure leaves a lost slot as it
    // was. IPX's code is merged into the error value.
    if (uint8_t cc = local_target(server, immediate)) return {false, uint16_t(ERROR_NO_ROUTE | cc)};
    // A slot taken for another connection: files still open on its old one can never reach this server.
    if (s.state == SLOT_LOST) mark_files_lost(connection);
    s.connection_id = NO_CONNECTION;
    s.timeout = INITIAL_TIMEOUT;
    s.server_name = name;
    s.server = server;
    s.immediate = immediate;
    // Set before the server has agreed, because send_request accepts no other state for an attach.
    // Both failure paths below set it back to free.
    s.state = SLOT_ATTACHED;
    AttachRequest req = mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST});
    req.type = type;
    req.max_data = offer_;
    mem_.write(x86::FarPtr{ds_, D_ATTACH_REQUEST}, req);
    const FragmentDescriptor out[] = {{x86::FarPtr{ds_, D_ATTACH_REQUEST}.to_dword(), uint16_t(length)}};
    const FragmentDescriptor in[] = {{x86::FarPtr{ds_, D_ATTACH_REPLY}.to_dword(), sizeof(AttachReply)}};
    Outcome o = send_request(connection, REQ_ATTACH, out, in);
    ConnectionSlot& after = slots_[size_t(chosen)];
    if (!o.ok) {
        after.state = SLOT_FREE;
        if (type == ATTACH_TYPE_ATTACH) user_number_ = 0;
        return o;
    }
    AttachReply reply;
    if (!take_attach_reply(after, type, reply)) {
        after.state = SLOT_FREE;
        if (type == ATTACH_TYPE_ATTACH) user_number_ = 0;
        return {false, ERROR_CONNECTION_LOST};
    }
    if (type == ATTACH_TYPE_ATTACH) {
        // The seed and user number of this attach are kept for the proofs that later logins and
        // reconnects compute.
        seed_ = reply.seed;
        user_number_ = reply.user_number;
    }
    return o;
}

void Client::set_machine_name() {
    AttachRequest req = mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST});
    uint8_t name[16];
    // DOS takes a machine name of 15 characters padded with blanks and a closing NUL. CH = 1 below
    // marks the name as defined.
    std::memset(name, ' ', 15);
    for (unsigned i = 0; i < 15 && req.user_name[i]; ++i) name[i] = req.user_name[i];
    name[15] = 0;
    mem_.write_bytes({ds_, D_MACHINE_NAME}, name);
    x86::Regs r;
    r.set_ax(0x5E01);
    r.set_ch(1);
    r.set_cl(uint8_t(user_number_ >> 8));
    r.ds = ds_;
    r.set_dx(D_MACHINE_NAME);
    m_.interrupt(0x21, r);
}

Client::Outcome Client::attach_server(x86::FarPtr block, uint8_t& connection) {
    AttachRequest req = mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST});
    // The name stays in the shared attach record, where set_machine_name, login_server and
    // reconnect_server read it later.
    req.user_name = upper_name(mem_.span(block + 0x1C, NAME_BYTES).data());
    std::memcpy(req.password.data(), mem_.span(block + 0x2C, 4).data(), 4);
    mem_.write(x86::FarPtr{ds_, D_ATTACH_REQUEST}, req);
    Outcome o = connect(block, ATTACH_TYPE_ATTACH, ATTACH_REQUEST_SHORT, connection);
    if (!o.ok) return o;
    attached_once_ = true;
    set_machine_name();
    return o;
}

Client::Outcome Client::login_server(x86::FarPtr block, uint8_t& connection) {
    AttachRequest req = mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST});
    Name server;
    std::memcpy(server.data(), mem_.span(block, NAME_BYTES).data(), NAME_BYTES);  // as the caller wrote it
    // The number and the seed come from an earlier attach_server, so a login depends on one having
    // succeeded.
    req.user_number = user_number_;
    req.proof = login_proof(seed_, req.user_name, server);
    mem_.write(x86::FarPtr{ds_, D_ATTACH_REQUEST}, req);
    return connect(block, ATTACH_TYPE_LOGIN, sizeof(AttachRequest), connection);
}

Client::Outcome Client::control_attach(x86::FarPtr block, uint8_t& connection) {
    return connect(block, ATTACH_TYPE_CONTROL, sizeof(AttachRequest), connection);
}

// Looks the server up first, since its address may have changed, and then attaches with the stored
// user data. `new_connection` is written only on success; when the lookup fails the slot's state
// is unchanged.
Client::Outcome Client::reconnect_server(uint8_t connection, bool* new_connection) {
    if (connection == 0 || connection > slots_.size()) return {false, ERROR_BAD_CONNECTION};
    Outcome found = locate_server(connection);
    if (!found.ok) return found;
    ConnectionSlot& s = slots_[connection - 1];
    AttachRequest req = mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST});
    req.type = ATTACH_TYPE_RECONNECT;
    req.max_data = offer_;
    req.user_number = user_number_;
    req.proof = login_proof(seed_, req.user_name, s.server_name);
    mem_.write(x86::FarPtr{ds_, D_ATTACH_REQUEST}, req);
    s.state = SLOT_ATTACHED;
    s.connection_id = NO_CONNECTION;
    s.timeout = INITIAL_TIMEOUT;
    uint8_t saved_retries = retry_count_;
    bool saved_suppress = suppress_prompt_;
    // Three tries and no prompt make the nested send_request fail quickly and return here; the
    // caller decides whether to ask the user. Both values are put back before the outcome is
    // examined.
    retry_count_ = 3;
    suppress_prompt_ = true;
    const FragmentDescriptor out[] = {{x86::FarPtr{ds_, D_ATTACH_REQUEST}.to_dword(), sizeof(AttachRequest)}};
    const FragmentDescriptor in[] = {{x86::FarPtr{ds_, D_ATTACH_REPLY}.to_dword(), sizeof(AttachReply)}};
    Outcome o = send_request(connection, REQ_ATTACH, out, in);
    retry_count_ = saved_retries;
    suppress_prompt_ = saved_suppress;
    ConnectionSlot& after = slots_[connection - 1];
    if (!o.ok) {
        after.state = SLOT_LOST;
        return o;
    }
    AttachReply reply;
    if (!take_attach_reply(after, ATTACH_TYPE_RECONNECT, reply)) {
        after.state = SLOT_LOST;
        return {false, ERROR_CONNECTION_LOST};
    }
    // A flag of 1 means the server made a new connection, so the files open on the old one are
    // gone; otherwise they remain usable.
    if (reply.flag == 1) mark_files_lost(connection);
    if (new_connection) *new_connection = reply.flag == 1;
    return o;
}

// Broadcasts the slot's server name and stores the answering address and its next hop in the slot,
// leaving the state alone. `connection` is not checked here, so callers must pass a valid number.
Client::Outcome Client::locate_server(uint8_t connection) {
    ConnectionSlot& s = slots_[connection - 1];
    cancel_receive();  // the answer comes to the request socket, into the lookup's own listen
    // The query: a broadcast to the lookup socket from the request socket.
    ipx::Header h{};
    h.packet_type = PACKET_TYPE_REQUEST;
    h.destination.node = ipx::BROADCAST_NODE;
    h.destination.set_socket(SOCKET_SERVER_LOOKUP);
    LookupQuery q{};
    q.signature = 0x01;
    q.kind = LOOKUP_QUERY_BY_NAME;
    q.marker = 0xFF;
    q.user_number = user_number_;
    q.domain = config_.domain;
    // Copies up to a NUL or a backslash; the rest stays zero, and the answer's name must match all
    // of it.
    for (unsigned i = 0; i < NAME_BYTES && s.server_name[i] && s.server_name[i] != '\\'; ++i) q.server_name[i] = s.server_name[i];
    x86::FarPtr packet{ds_, D_LOOKUP_QUERY};
    mem_.write(packet, h);
    mem_.write(packet + ipx::HEADER_SIZE, q);
    mem_.write16(packet + uint16_t(ipx::HEADER_SIZE + sizeof q), 0);
    constexpr uint16_t LOOKUP_PACKET = ipx::HEADER_SIZE + LOOKUP_QUERY_PAYLOAD;  // 56 bytes
    setup_ecb(D_LOOKUP_ECB, request_socket_, {{packet.to_dword(), LOOKUP_PACKET}}, {});
    // The listen takes no more than 56 bytes. A longer answer completes with an overflow, which
    // lookup_answer_address accepts.
    setup_ecb(D_LOOKUP_LISTEN_ECB, request_socket_, {{x86::FarPtr{ds_, D_LOOKUP_ANSWER}.to_dword(), LOOKUP_PACKET}}, {});
    ipx_ecb(ipx::FN_LISTEN, D_LOOKUP_LISTEN_ECB);
    // Zero stands for 256 broadcasts.
    unsigned tries = config_.broadcast_retries ? config_.broadcast_retries : 256;
    auto give_up = [&](uint16_t code) {
        // A listen left pending would still own the ECB and the answer buffer that the next lookup
        // sets up again.
        if (ecb(D_LOOKUP_LISTEN_ECB).in_use) ipx_ecb(ipx::FN_CANCEL, D_LOOKUP_LISTEN_ECB);
        return Outcome{false, code};
    };
    for (unsigned t = 0; t < tries; ++t) {
        ipx::Address broadcast{};
        broadcast.node = ipx::BROADCAST_NODE;
        broadcast.set_socket(SOCKET_SERVER_LOOKUP);
        ipx::Node immediate;
        if (local_target(broadcast, immediate)) return give_up(ERROR_NO_BROADCAST_ROUTE);
        ipx::Ecb e = ecb(D_LOOKUP_ECB);
        e.immediate = immediate;
        set_ecb(D_LOOKUP_ECB, e);
        ipx_ecb(ipx::FN_SEND, D_LOOKUP_ECB);
        while (ecb(D_LOOKUP_ECB).in_use) relinquish();
        if (ecb(D_LOOKUP_ECB).completion) return give_up(ERROR_BROADCAST_NOT_SENT);
        uint16_t start = ticks();
        // The difference is taken in 16 bits, so it holds across a wrap: from FFFFh to 2 is 3
        // ticks. The wait starts anew with each broadcast.
        while (uint16_t(ticks() - start) < config_.broadcast_timeout) {
            if (ecb(D_LOOKUP_LISTEN_ECB).in_use) {
                relinquish();
                continue;
            }
            // Only an answer with the reply signature and the name asked for counts; anything else is
            // ignored and the listen goes on.
            std::optional<ipx::Address> server = lookup_answer_address(
                ecb(D_LOOKUP_LISTEN_ECB).completion, mem_.span({ds_, D_LOOKUP_ANSWER}, LOOKUP_PACKET), q.server_name);
            if (!server) {
                ipx_ecb(ipx::FN_LISTEN, D_LOOKUP_LISTEN_ECB);
                continue;
            }
            s.server = *server;
            // No cancel is needed on this path or the next, as the listen has completed and was
            // not posted again.
            if (uint8_t cc = local_target(s.server, s.immediate)) return {false, uint16_t(ERROR_NO_ROUTE | cc)};
            return {true, 0};
        }
    }
    return give_up(ERROR_CONNECTION_LOST);
}

Client::Outcome Client::detach_server(uint8_t connection) {
    if (connection == 0 || connection > slots_.size()) return {false, ERROR_BAD_CONNECTION};
    ConnectionSlot& s = slots_[connection - 1];
    // The outcome is ignored: the local clean-up has to happen even when the server no longer
    // answers. A lost slot sends nothing.
    if (s.state == SLOT_ATTACHED) send_request(connection, REQ_DETACH, {}, {});
    ConnectionSlot& after = slots_[connection - 1];
    if (after.state != SLOT_FREE) mark_files_lost(connection);
    // Its drives go back to what they were, its printers' captures end as a cancel ends them.
    for (size_t i = drive_entries_.size(); i-- > 0;) {
        const DriveEntry& e = drive_entries_[i];
        if (e.connection != connection || e.type == 0) continue;
        if (e.type == RESOURCE_DIRECTORY) restore_cds(e);
        else end_capture(e.device);
        remove_entry(i);
    }
    after.state = SLOT_FREE;
    after.connection_id = NO_CONNECTION;
    return {true, 0};
}

void Client::detach_all() {
    // The user number is cleared only after the loop, since a reconnect during a detach still
    // needs it for its proof.
    for (size_t i = 1; i <= slots_.size(); ++i) detach_server(uint8_t(i));
    user_number_ = 0;
    x86::Regs r;
    r.set_ax(0x5E01);
    // CH = 0 tells DOS that the machine name is no longer defined.
    r.set_ch(0);
    m_.interrupt(0x21, r);
}

// Changes the caller's text: "srv1\vol" becomes "SRV1\vol" in memory, and "SRV1", padded with
// zeros, is what the slots are searched for. `connection` is written only on success.
Client::Outcome Client::find_connection(x86::FarPtr name_at, uint8_t& connection) {
    Name name{};
    for (unsigned i = 0; i < NAME_BYTES; ++i) {
        uint8_t c = mem_.read8(name_at + uint16_t(i));
        if (c == 0 || c == '\\') break;
        c = uint8_t(std::toupper(c));
        mem_.write8(name_at + uint16_t(i), c);
        name[i] = c;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        ConnectionSlot& s = slots_[i];
        if ((s.state != SLOT_ATTACHED && s.state != SLOT_LOST) || s.server_name != name) continue;
        if (s.state == SLOT_LOST) return {false, ERROR_NO_SUCH_SERVER};  // the next connect reuses this slot
        connection = uint8_t(i + 1);
        return {true, 0};
    }
    return {false, ERROR_NO_SUCH_SERVER};
}

} // namespace peernet::client
