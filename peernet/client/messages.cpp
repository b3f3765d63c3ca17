// The message socket: node and watchdog queries answered from the event service routine, and pop-up texts
// shown on the bottom line of a text screen when the machine is idle enough.
#include "peernet/client/client.h"

#include <array>
#include <cstring>

namespace peernet::client {

namespace {

constexpr uint8_t MSG_NODE_QUERY = 0x91, MSG_POPUP_TEXT = 0x92, MSG_WATCHDOG_QUERY = 0x93, MSG_WATCHDOG_CONNECTED = 0x94,
                  MSG_WATCHDOG_NOT_CONNECTED = 0x95;
constexpr uint16_t MESSAGE_BYTES = 90, NODE_ANSWER_BYTES = 48, WATCHDOG_ANSWER_BYTES = 33;
constexpr unsigned POPUP_TEXT_BYTES = 59, COLUMNS = 80;
constexpr uint8_t POPUP_ATTRIBUTE = 0x70, CTRL_ENTER = 0x0A;
constexpr uint16_t NO_TIMEOUT = 0xFFFF;
constexpr char ADVICE[] = "(CTRL-ENTER to clear)";
constexpr uint8_t DEFAULT_MACHINE_NAME[16] = {'T', 'R', 'E', 'L', 'N', 'T', '_', 'C', 'L', 'I', 'E', 'N', 'T', 0, 0, 0};
constexpr uint32_t BDA_ROWS_MINUS_ONE = 0x484, BDA_KBD_HEAD = 0x41A, BDA_KBD_TAIL = 0x41C, PRINT_SCREEN_STATUS = 0x500;

} // namespace

Name Client::machine_name() const {
    if (!attached_once_) return std::to_array(DEFAULT_MACHINE_NAME);
    return mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST}).user_name;
}

// At load: the pop-up line's advice, the pop-up event's ECB and the message socket's listen.
void Client::start_messages() {
    mem_.write_bytes({ds_, uint16_t(D_POPUP_TEXT + POPUP_TEXT_BYTES)},
                     std::span(reinterpret_cast<const uint8_t*>(ADVICE), COLUMNS - POPUP_TEXT_BYTES));
    ipx::Ecb popup{};
    popup.esr = x86::FarPtr{cs_, H_POPUP_EVENT}.to_dword();
    set_ecb(D_POPUP_ECB, popup);
    m_.bind({cs_, H_MESSAGE_ESR}, [this](x86::Regs& x) { message_esr(x); });
    m_.bind({cs_, H_MESSAGE_SENT}, [this](x86::Regs& x) { message_sent(x); });
    m_.bind({cs_, H_POPUP_EVENT}, [this](x86::Regs& x) { popup_event(x); });
    post_message_listen();
}

// --- the listen and its event service routine --------------------------------------------------------------

void Client::post_message_listen() {
    ipx::Ecb e = ecb(D_MESSAGE_ECB);
    e.esr = x86::FarPtr{cs_, H_MESSAGE_ESR}.to_dword();
    set_ecb(D_MESSAGE_ECB, e);
    setup_ecb(D_MESSAGE_ECB, SOCKET_CLIENT_MESSAGE, {{x86::FarPtr{ds_, D_MESSAGE_BUFFER}.to_dword(), MESSAGE_BYTES}}, {});
    ipx_ecb(ipx::FN_LISTEN, D_MESSAGE_ECB);
}

bool Client::from_attached_server(const ipx::Node& node) const {
    for (const ConnectionSlot& s : slots_)
        if (s.state == SLOT_ATTACHED && s.server.node == node) return true;
    return false;
}

void Client::message_esr(x86::Regs&) {
    ipx::Ecb e = ecb(D_MESSAGE_ECB);
    if (e.completion != ipx::COMPLETE_OK && e.completion != ipx::COMPLETE_OVERFLOW) return post_message_listen();
    x86::FarPtr packet{ds_, D_MESSAGE_BUFFER};
    x86::FarPtr payload = packet + ipx::HEADER_SIZE;
    ipx::Header h = mem_.read<ipx::Header>(packet);
    switch (mem_.read8(payload)) {
    case MSG_NODE_QUERY: {
        // A packet too short to hold the domain byte asks for domain 0.
        uint8_t domain = h.length() < ipx::HEADER_SIZE + 7 ? 0 : mem_.read8(payload + 6);
        if (domain != config_.domain) return post_message_listen();
        Name name = machine_name();
        mem_.write_bytes(payload, name);
        mem_.write16(payload + NAME_BYTES, user_number_);
        return answer_message(NODE_ANSWER_BYTES);
    }
    case MSG_WATCHDOG_QUERY: {
        uint16_t id = mem_.read16(payload + 1);
        bool held = false;
        for (const ConnectionSlot& s : slots_)
            if (s.state == SLOT_ATTACHED && s.connection_id == id && s.server.node == h.source.node) held = true;
        mem_.write8(payload, held ? MSG_WATCHDOG_CONNECTED : MSG_WATCHDOG_NOT_CONNECTED);
        return answer_message(WATCHDOG_ANSWER_BYTES);
    }
    case MSG_POPUP_TEXT:
        // Only one text at a time, and only from a server this client is attached to.
        if (popup_enabled_ && !popup_pending_ && !popup_on_screen_ && from_attached_server(h.source.node)) {
            mem_.write_bytes({ds_, D_POPUP_TEXT}, mem_.read_bytes(payload + 1, POPUP_TEXT_BYTES));
            popup_pending_ = true;
            schedule_popup();
        }
        return post_message_listen();
    default:
        return post_message_listen();
    }
}

// Sends the received packet back to where it came from, `length` bytes of it, through the listen's own ECB.
void Client::answer_message(uint16_t length) {
    x86::FarPtr packet{ds_, D_MESSAGE_BUFFER};
    ipx::Header h = mem_.read<ipx::Header>(packet);
    h.destination = h.source;
    mem_.write(packet, h);
    ipx::Ecb e = ecb(D_MESSAGE_ECB);
    e.esr = x86::FarPtr{cs_, H_MESSAGE_SENT}.to_dword();
    set_ecb(D_MESSAGE_ECB, e);
    mem_.write16({ds_, uint16_t(D_MESSAGE_ECB + sizeof(ipx::Ecb) + 4)}, length);
    ipx_ecb(ipx::FN_SEND, D_MESSAGE_ECB);
}

void Client::message_sent(x86::Regs&) { post_message_listen(); }

// --- the pop-up --------------------------------------------------------------------------------------------

void Client::schedule_popup() {
    x86::Regs r;
    r.set_ax(1);
    r.es = ds_;
    r.set_si(D_POPUP_ECB);
    ipx(ipx::FN_SCHEDULE_SPECIAL_EVENT, r);
}

x86::Regs Client::video(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
    x86::Regs r;
    r.set_ax(ax);
    r.set_bx(bx);
    r.set_cx(cx);
    r.set_dx(dx);
    m_.interrupt(0x10, r);
    return r;
}

// Whether DOS, the BIOS or another network program is in a section the pop-up must not interrupt.
bool Client::popup_busy() {
    return int10_depth_ || int13_depth_ || critical_sections_ || redirector_off_ ||
           mem_.read8_phys(PRINT_SCREEN_STATUS) == 1;
}

void Client::popup_event(x86::Regs&) {
    if (!popup_pending_) return;
    if (popup_on_screen_ || popup_busy()) return schedule_popup();
    if (!popup_callback_.is_null()) {
        x86::Regs c;
        c.es = ds_;
        c.set_di(D_POPUP_TEXT);
        c.set_al(0);
        popup_on_screen_ = true;
        m_.call(popup_callback_, c);
        popup_on_screen_ = false;
        if (c.al() == 0x80) return schedule_popup();
        if (c.al() != 0) {
            popup_pending_ = false;
            return;
        }
    }
    x86::Regs mode = video(0x0F00);
    if (mode.al() != 2 && mode.al() != 3 && mode.al() != 7) return schedule_popup();
    show_popup(mode.bh());
}

void Client::show_popup(uint8_t page) {
    popup_on_screen_ = true;
    bool was_enabled = m_.interrupts_enabled();
    m_.sti();
    uint8_t rows = mem_.read8_phys(BDA_ROWS_MINUS_ONE);
    uint8_t row = rows == 42 || rows == 49 ? rows : 24;
    uint16_t bx = uint16_t(page << 8);
    x86::Regs cursor = video(0x0300, bx);
    uint16_t position = cursor.dx(), shape = cursor.cx();
    video(0x0100, 0, 0x2000);
    for (unsigned col = 0; col < COLUMNS; ++col) {
        video(0x0200, bx, 0, uint16_t(row << 8 | col));
        saved_row_[col] = video(0x0800, bx).ax();
        uint8_t c = mem_.read8({ds_, uint16_t(D_POPUP_TEXT + col)});
        video(uint16_t(0x0900 | c), uint16_t(bx | POPUP_ATTRIBUTE), 1);
    }
    popup_pending_ = false;
    video(0x0E07, bx);
    wait_for_user();
    for (unsigned col = 0; col < COLUMNS; ++col) {
        video(0x0200, bx, 0, uint16_t(row << 8 | col));
        video(uint16_t(0x0900 | (saved_row_[col] & 0xFF)), uint16_t(bx | saved_row_[col] >> 8), 1);
    }
    video(0x0100, 0, shape);
    video(0x0200, bx, 0, position);
    popup_on_screen_ = false;
    if (!was_enabled) m_.cli();
}

// Ctrl-Enter or the time-out ends the pop-up. Meanwhile the keyboard vectors are the ones from the client's
// load, so that no resident program behind them sees or swallows these keys.
void Client::wait_for_user() {
    m_.cli();
    mem_.write16_phys(BDA_KBD_HEAD, mem_.read16_phys(BDA_KBD_TAIL));
    Globals g = globals();
    x86::FarPtr int09 = m_.vector(0x09), int16 = m_.vector(0x16);
    m_.set_vector(0x09, x86::FarPtr::from_dword(g.saved_int09));
    m_.set_vector(0x16, x86::FarPtr::from_dword(g.saved_int16));
    m_.sti();
    uint16_t deadline = uint16_t(ticks() + popup_timeout_);
    for (;;) {
        x86::Regs idle;
        idle.set_ah(0x84);
        m_.interrupt(0x2A, idle);
        if (popup_timeout_ != NO_TIMEOUT && int16_t(ticks() - deadline) >= 0) break;
        x86::Regs key;
        key.set_ah(0x01);
        m_.interrupt(0x16, key);
        if (!key.zero()) {
            key = {};
            m_.interrupt(0x16, key);
            if (key.al() == CTRL_ENTER) break;
            continue;
        }
        relinquish();  // the idle machine: time passes until a key or the deadline comes
    }
    // The pause of 5 x 65536 loop steps that follows takes no virtual time here.
    m_.cli();
    m_.set_vector(0x09, int09);
    m_.set_vector(0x16, int16);
    m_.sti();
}

} // namespace peernet::client
