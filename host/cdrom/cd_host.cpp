/*
 * Plays the host's side of a CD-ROM service that an emulated PC drives through I/O ports. Bytes
 * written to the transaction port step a state machine from sending through executing and
 * receiving to idle, and a step that arrives out of order is ignored. The command comes in through
 * a data port or a shared window, execute() hands it to the probe or to the service, and the reply
 * leaves by the same route. The service parses the command, lets an armed fault answer first, and
 * otherwise works on the disc, tray and play state. Play has no timer: its position is worked out
 * from the machine clock whenever someone asks.
 */
#include "host/cdrom/cd_host.h"

#include <algorithm>

namespace hostcd {

namespace {

constexpr uint8_t TXN_SEND = 0x00, TXN_RECEIVE = 0x10, TXN_SEND_WINDOW = 0x20, TXN_RECEIVE_WINDOW = 0x30,
                  TXN_EXECUTE = 0x40, TXN_END = 0x60;
// As the track of a TOC_ENTRY this asks just for the first and last track numbers; the address and
// control fields of the reply stay zero.
constexpr uint16_t NO_TRACK = 0xFFFF;

// Low byte first: 34h 12h gives 1234h. There is no bounds check here, so callers must know the
// length before they read.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { put16(b, at, uint16_t(v)), put16(b, at + 2, uint16_t(v >> 16)); }

// Command and reply lengths of each operation, in bytes.
size_t command_length(uint16_t op) {
    // Service, operation and drive take two bytes each, hence the default of 6; INIT stops before
    // the drive. Unknown operations also get 6, so they reach serve() and are refused there.
    switch (op) {
    case OP_INIT: return 4;
    case OP_READ: return 14;
    case OP_PLAY: return 16;
    case OP_TOC_ENTRY:
    case OP_MEDIUM: return 8;
    default: return 6;
    }
}
size_t reply_length(uint16_t op) {
    // Never below 4, because service() writes the result and error words into every reply. READ's
    // blocks are not counted; serve() appends them.
    switch (op) {
    case OP_INIT: return 6;
    case OP_STATUS: return 8;
    case OP_TOC_ENTRY: return 11;
    case OP_SUBCHANNEL: return 14;
    default: return 4;
    }
}

void put_msf(std::vector<uint8_t>& b, size_t at, uint32_t frames) {
    // Plain binary, not BCD: 10000 frames become 2, 13, 25, since 10000 / 4500 = 2, 10000 / 75 =
    // 133, 133 % 60 = 13 and 10000 % 75 = 25.
    b[at] = uint8_t(frames / (60 * FRAMES_PER_SECOND));
    b[at + 1] = uint8_t(frames / FRAMES_PER_SECOND % 60);
    b[at + 2] = uint8_t(frames % FRAMES_PER_SECOND);
}

} // namespace

CdHost::CdHost(x86::Machine& m, HostOptions options, uint16_t base) : m_(m), options_(options), base_(base) {
    m_.ports().claim(base_, 7, *this);
    if (options_.windows) {
        m_.memory().map_region(options_.window0, WINDOW_SIZE);
        m_.memory().map_region(options_.window1, WINDOW_SIZE);
    }
}

// Must give back exactly the range the constructor claimed.
CdHost::~CdHost() { m_.ports().release(base_, 7); }

// Swapping the disc also closes the tray and rewinds the play position, but leaves the lock as it
// was.
void CdHost::insert(Disc disc) {
    disc_ = std::move(disc);
    loaded_ = true;
    playing_ = false;
    play_at_ = 0;
}

void CdHost::remove_disc() {
    disc_.reset();
    playing_ = false;
}

uint8_t CdHost::in8(uint16_t port) {
    // receive_port_ is wider than a port number, so its idle value NO_PORT matches no port.
    // Reading past the end of the reply gives 0.
    if (port == receive_port_) return reply_.empty() ? 0 : reply_.take();
    // A port below base_ wraps to a huge offset and so matches none of the cases.
    unsigned offset = port - base_;
    if (offset == 0) {
        if (options_.status_zero) return 0;
        if (options_.never_ready) return STATUS_PRESENT;
        // Each status read uses up one busy poll: with busy_polls = 2 the PC sees 01h, 01h, then
        // 21h. The two fault options above return earlier and leave the count alone.
        if (busy_left_ > 0) {
            --busy_left_;
            return STATUS_PRESENT;
        }
        return STATUS_PRESENT | STATUS_READY;
    }
    return 0;
}

void CdHost::out8(uint16_t port, uint8_t value) {
    unsigned offset = port - base_;
    if (offset == 0) return transaction_byte(value);
    // Data counts only on the port of the channel that opened the send: offset 4 for channel 0, 6
    // for channel 1. In a window transfer data bytes are dropped.
    if ((offset == 4 || offset == 6) && phase_ == Phase::Sending && !window_transfer_ && offset == 4 + 2 * channel_)
        incoming_.push_back(value);
}

void CdHost::transaction_byte(uint8_t b) {
    // The low nibble is the channel and the high nibble the step, so 21h opens a window send on
    // channel 1.
    unsigned ch = b & 0x0F;
    if (ch > 1) return;  // not ours: another user of these ports, ignored
    switch (b & 0xF0) {
    case TXN_SEND:
    case TXN_SEND_WINDOW:
        phase_ = Phase::Sending;
        // Has to come before outgoing_ is cleared, because reply_ points into that buffer. A send
        // is accepted in any phase and drops an unfinished transaction without counting it.
        stop_receiving();
        channel_ = ch;
        window_transfer_ = (b & 0xF0) == TXN_SEND_WINDOW;
        incoming_.clear();
        outgoing_.clear();
        break;
    case TXN_EXECUTE:
        // Leaving the Sending phase makes a second execute a no-op, so one send runs its command
        // once.
        if (phase_ != Phase::Sending || ch != channel_) return;
        execute(ch);
        phase_ = Phase::Executed;
        busy_left_ = options_.busy_polls;
        break;
    case TXN_RECEIVE:
    case TXN_RECEIVE_WINDOW:
        if (phase_ != Phase::Executed || ch != channel_) return;
        phase_ = Phase::Receiving;
        // After a window send the reply already lies in the window. The send's mode decides this,
        // not which of the two receive codes arrived.
        if (!window_transfer_) start_receiving();
        break;
    case TXN_END:
        if (phase_ == Phase::Idle) return;
        phase_ = Phase::Idle;
        stop_receiving();
        ++transactions_;
        busy_left_ = options_.busy_polls;
        break;
    default:
        break;
    }
}

void CdHost::start_receiving() {
    receive_port_ = uint16_t(base_ + 4 + 2 * channel_);
    // The queue holds pointers into outgoing_, which must not change or be reallocated until
    // stop_receiving() has run.
    reply_ = {outgoing_.data(), outgoing_.data() + outgoing_.size()};
    m_.ports().serve_reads(uint16_t(receive_port_), reply_);
}

void CdHost::stop_receiving() {
    receive_port_ = NO_PORT;
    reply_ = {};
}

void CdHost::execute(unsigned channel) {
    uint32_t window = channel == 0 ? options_.window0 : options_.window1;
    std::vector<uint8_t> command;
    if (window_transfer_) {
        if (!options_.windows) return;  // nothing to read the command from
        auto w = m_.memory().phys(window, WINDOW_SIZE);
        // The command's length is not known yet, so the whole window is copied and service() trims
        // it. The copy also keeps the command intact when the reply overwrites the same memory.
        command.assign(w.begin(), w.end());
    } else {
        command = incoming_;
    }
    if (channel == 0) {
        ++probes_;
        outgoing_ = probe_reply();
    } else {
        outgoing_ = service(command);
    }
    if (window_transfer_) {
        size_t n = std::min<size_t>(outgoing_.size(), WINDOW_SIZE);
        std::copy_n(outgoing_.begin(), n, m_.memory().phys(window, WINDOW_SIZE).begin());
    }
}

std::vector<uint8_t> CdHost::probe_reply() const {
    std::vector<uint8_t> r(16, 0);
    r[0] = 'T', r[1] = 'O', r[2] = 'R', r[3] = 0xEE;
    if (options_.wrong_signature) r[3] = 0xEF;
    put32(r, 4, 0x00010000);  // service version
    put32(r, 8, options_.windows ? options_.window0 : NO_WINDOW);
    put32(r, 12, options_.windows ? options_.window1 : NO_WINDOW);
    return r;
}

std::optional<Fault> CdHost::take_fault(uint16_t op) {
    // With skip = 1 and count = 2 the first matching call passes, the second and third fail and
    // the fourth passes. The first fault in the list that fires ends the search, so later ones for
    // the same operation do not see that call.
    for (ArmedFault& a : faults_) {
        if (a.fault.op != op) continue;
        if (a.seen++ < a.fault.skip) continue;
        if (a.fault.count != 0 && a.fired >= a.fault.count) continue;
        ++a.fired;
        return a.fault;
    }
    return std::nullopt;
}

std::vector<uint8_t> CdHost::service(std::span<const uint8_t> command) {
    // The length test must come first, since le16() does not check. Such a command is answered but
    // not added to calls_.
    if (command.size() < 4 || le16(command, 0) != SERVICE_CD) {
        std::vector<uint8_t> r(4, 0);
        put16(r, 0, RESULT_ILLEGAL);
        return r;
    }
    ServiceCall call;
    call.op = le16(command, 2);
    size_t length = command_length(call.op);
    uint16_t result = RESULT_OK, error = 0;
    std::vector<uint8_t> reply;
    if (command.size() < length) {
        result = RESULT_ILLEGAL;
        // Too short for its operation: parse() is skipped, as it would read past the end, but the
        // call is still recorded.
        call.command.assign(command.begin(), command.end());
        reply.assign(reply_length(call.op), 0);
    } else {
        call.command.assign(command.begin(), command.begin() + length);
        parse(call);
        // An injected failure answers in place of the operation, which then has no effect.
        if (std::optional<Fault> f = take_fault(call.op)) {
            result = f->result, error = f->error;
            reply.assign(reply_length(call.op), 0);
        } else {
            reply = serve(call, result);
        }
    }
    put16(reply, 0, result);
    put16(reply, 2, error);
    calls_.push_back(std::move(call));
    return reply;
}

void CdHost::parse(ServiceCall& call) {
    std::span<const uint8_t> c = call.command;
    if (c.size() >= 6) call.drive = le16(c, 4);
    switch (call.op) {
    // READ has a 16-bit count in front of the address, PLAY a 32-bit count behind it.
    case OP_READ: call.count = le16(c, 6), call.lba = le32(c, 8), call.last_word = le16(c, 12); break;
    case OP_PLAY: call.last_word = le16(c, 6), call.lba = le32(c, 8), call.count = le32(c, 12); break;
    case OP_TOC_ENTRY: call.track = le16(c, 6); break;
    case OP_MEDIUM: call.action = le16(c, 6); break;
    default: break;
    }
}

std::vector<uint8_t> CdHost::serve(ServiceCall& call, uint16_t& result) {
    std::vector<uint8_t> r(reply_length(call.op), 0);
    switch (call.op) {
    case OP_INIT: put16(r, 4, options_.drives); return r;
    case OP_READ:
    case OP_PLAY:
    case OP_TOC_ENTRY:
    case OP_MEDIUM:
    case OP_STATUS:
    case OP_SUBCHANNEL: break;
    default: result = RESULT_ILLEGAL; return r;
    }
    if (call.drive >= options_.drives) {
        result = RESULT_ILLEGAL;
        return r;
    }
    // Handled before the disc check: after an eject has_disc() is false, and a LOAD refused for
    // that reason could never close the tray.
    if (call.op == OP_MEDIUM) {
        switch (call.action) {
        case MEDIUM_ALLOW: locked_ = false; break;
        case MEDIUM_PREVENT: locked_ = true; break;
        case MEDIUM_EJECT:
            if (locked_) result = RESULT_ILLEGAL;
            else loaded_ = false, playing_ = false;
            break;
        case MEDIUM_LOAD: loaded_ = true; break;
        default: result = RESULT_ILLEGAL; break;
        }
        return r;
    }
    if (call.drive != 0 || !has_disc()) {
        result = RESULT_NOT_READY;
        return r;
    }
    const Disc& d = *disc_;
    switch (call.op) {
    case OP_STATUS: put32(r, 4, d.size()); break;
    case OP_READ: {
        // Seven blocks fit (4 + 7 * 2048 = 14340 bytes); eight need 16388, more than the window's
        // 16384.
        if (window_transfer_ && r.size() + size_t(call.count) * BLOCK_SIZE > WINDOW_SIZE) {
            result = RESULT_ILLEGAL;  // the data would not fit the window
            break;
        }
        r.resize(r.size() + size_t(call.count) * BLOCK_SIZE, 0);
        Disc::Read got = d.read_blocks(call.lba, call.count, std::span(r).subspan(4));
        if (got != Disc::Read::Ok) {
            result = got == Disc::Read::OutOfRange ? RESULT_ILLEGAL : RESULT_MEDIUM;
            // A failed read sends no data, not even the blocks that were read before the failure.
            r.resize(4);
        }
        break;
    }
    case OP_PLAY: {
        const Track* t = d.track_at(call.lba);
        // The sum is taken in 64 bits so that a large count cannot wrap past the check. Refusing a
        // zero count keeps play_end_ - 1 in update_play() from falling before the start.
        if (!t || t->control != CONTROL_AUDIO || call.count == 0 || uint64_t(call.lba) + call.count > d.size()) {
            result = RESULT_ILLEGAL;
            break;
        }
        update_play();
        playing_ = true;
        play_from_ = play_at_ = call.lba;
        play_end_ = call.lba + call.count;
        play_started_ns_ = m_.clock().now();
        break;
    }
    case OP_TOC_ENTRY: {
        const auto& tracks = d.tracks();
        r[8] = options_.track_range ? options_.track_range->first : tracks.front().number;
        r[9] = options_.track_range ? options_.track_range->second : tracks.back().number;
        if (call.track == NO_TRACK) break;
        // The track after the last one is the lead-out.
        const Track* t = call.track <= 0xFF ? d.track(uint8_t(call.track)) : nullptr;
        // On a disc with tracks 1 to 3, any number from 4 to 99 gets the lead-out address, with
        // the last track's control bits.
        if (!t && call.track > tracks.back().number && call.track <= 99) {
            put32(r, 4, d.size());
            r[10] = uint8_t(tracks.back().control << 4 | 1);
            break;
        }
        if (!t) {
            result = RESULT_ILLEGAL;
            break;
        }
        put32(r, 4, t->start);
        r[10] = uint8_t(t->control << 4 | 1);
        break;
    }
    case OP_SUBCHANNEL: {
        Position p = position();
        const Track* t = d.track_at(p.lba);
        r[4] = uint8_t(0x10 | (t ? t->control : 0));
        r[5] = p.track;
        r[6] = p.index;
        // First the time within the track, then the time on the disc with the lead-in added: LBA 0
        // gives 0:02:00 in the second field.
        put_msf(r, 7, t ? p.lba - t->start : 0);
        put_msf(r, 10, p.lba + LEAD_IN_FRAMES);
        break;
    }
    }
    return r;
}

void CdHost::update_play() const {
    if (!playing_) return;
    uint64_t elapsed = m_.clock().now() - play_started_ns_;
    // Rounds down to whole frames: 2 seconds make 150. A play of 150 frames from LBA 1000 thus
    // ends at that moment and rests on 1149, its last frame.
    uint64_t frames = elapsed * FRAMES_PER_SECOND / x86::Clock::SECOND;
    if (play_from_ + frames >= play_end_) {
        playing_ = false;
        play_at_ = play_end_ - 1;
    } else {
        play_at_ = uint32_t(play_from_ + frames);
    }
}

bool CdHost::playing() const {
    update_play();
    return playing_;
}

Position CdHost::position() const {
    update_play();
    Position p;
    p.lba = play_at_;
    if (disc_) {
        // Without a disc, or outside its tracks, track and index stay 0 and only the LBA is filled
        // in.
        if (const Track* t = disc_->track_at(p.lba)) p.track = t->number, p.index = 1;
    }
    return p;
}

} // namespace hostcd
