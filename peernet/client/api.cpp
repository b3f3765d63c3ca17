/*
 * Answers the interrupts the client hooks and the calls to its far API. The hooks handle the
 * functions they know and pass others on through chain, some of them before adding their own part
 * to the answer. They also keep the Windows flag and the nesting counts; the timed capture event
 * holds its worker back while the redirector is off or a disk call is running. An API call enters
 * through api, which sets up the state for the call, lets api_call do the work and turns its
 * Outcome into AX and carry.
 */
#include "peernet/client/client.h"

#include <algorithm>
#include <cstring>

namespace peernet::client {

namespace {

constexpr uint16_t ERROR_NO_SUCH_ENTRY = 0x12, ERROR_NOT_A_PRINTER = 0x57;
constexpr uint16_t MAX_CAPTURE_TIMEOUT = 0xFD20;

} // namespace

// With no previous handler r stays as it was, so callers must load beforehand the values that
// should stand as the answer.
void Client::chain(uint32_t Globals::*saved, x86::Regs& r) {
    x86::FarPtr previous = x86::FarPtr::from_dword(globals().*saved);
    if (!previous.is_null()) m_.call(previous, r);
}

// Tells Windows not to switch tasks between begin and end. It does nothing until int2f has seen
// Windows start, and uses its own registers so the caller's are untouched.
void Client::windows_section(bool begin) {
    if (!windows_) return;
    x86::Regs r;
    r.set_ax(begin ? 0x1681 : 0x1682);
    m_.interrupt(0x2F, r);
}

// --- int 2Fh -----------------------------------------------------------------------------------------------

void Client::int2f(x86::Regs& r) {
    if (r.ah() == 0x11) {
        redirector(r);
        return;
    }
    if (r.ax() == MUX_CLIENT) {
        r.set_al(0xFF);
        r.set_dx(CLIENT_VERSION);
        r.set_bx(ds_);
        r.es = cs_;
        r.set_di(H_API);
        r.set_si(cs_);
        return;
    }
    if (r.ax() == 0xB800) {
        r.set_bx(0);
        // The earlier handlers answer first, then this client adds itself: AL=01h and BL=40h from
        // them become 02h and 48h. BX is cleared beforehand so that stray bits do not pass for an
        // answer.
        chain(&Globals::saved_int2f, r);
        r.set_bl(uint8_t(r.bl() | 0x08));
        r.set_al(uint8_t(r.al() + 1));
        return;
    }
    if (r.ax() == 0xB809) {
        r.set_ax(CLIENT_VERSION);
        return;
    }
    if (r.ah() == 0x05) {
        if (r.al() == 0x00) {
            r.set_al(0xFF);
            r.set_carry(false);
            return;
        }
        if (r.al() == 0x33) {
            r.es = ds_;
            r.set_di(D_CRITICAL_TEXT);
            r.set_carry(false);
            return;
        }
        // Another error's text belongs to another provider, when there is one.
        x86::Regs ask = r;
        // The installation check is asked on a copy, which keeps the real request in r intact.
        // Without a previous handler AL stays 0 and the caller gets carry, meaning no text.
        ask.set_al(0x00);
        chain(&Globals::saved_int2f, ask);
        if (ask.al() == 0xFF) {
            chain(&Globals::saved_int2f, r);
        } else {
            r.set_carry(true);
        }
        return;
    }
    // Windows announces its start (1605h) and end (1606h) here; bit 0 of DX is clear for enhanced
    // mode. The call is still chained below, as other handlers need the broadcast too.
    if (r.ah() == 0x16 && !(r.dx() & 1)) {
        if (r.al() == 0x05) windows_ = true;
        if (r.al() == 0x06) windows_ = false;
    }
    chain(&Globals::saved_int2f, r);
}

// --- int 2Ah and the hooks ---------------------------------------------------------------------------------

void Client::int2a(x86::Regs& r) {
    if (r.ah() == 0x00) {
        r.set_ah(0xFF);
        return;
    }
    // AX is kept because the previous handler may change it, and the tests below need the function
    // that was asked for.
    uint16_t ax = r.ax();
    chain(&Globals::saved_int2a, r);
    uint8_t ah = uint8_t(ax >> 8);
    if (redirector_off_ == 0 && ah != 0xD8) {
        if (ah == 0x80) ++critical_sections_;
        // An unmatched end is ignored, since the count would otherwise wrap below zero.
        if (ah == 0x81 && critical_sections_) --critical_sections_;
        if (ah == 0x82) critical_sections_ = 0;
    }
    if (ax == NETINT_REDIRECTOR_OFF) ++redirector_off_;
    if (ax == NETINT_REDIRECTOR_ON) redirector_off_ = 0;  // clears, does not count down
}

void Client::int10(x86::Regs& r) {
    // A count, not a flag: when a nested call returns, it goes from 2 to 1 and the outer call
    // still shows as running.
    ++int10_depth_;
    chain(&Globals::saved_int10, r);
    --int10_depth_;
}

void Client::int13(x86::Regs& r) {
    ++int13_depth_;
    chain(&Globals::saved_int13, r);  // the flags the disk service returns stay in r
    --int13_depth_;
}

// --- the far API -------------------------------------------------------------------------------------------

void Client::api(x86::Regs& r) {
    if (r.bx() >= CLIENT_API_COUNT) {
        r.set_ax(1);
        r.set_carry(true);
        return;
    }
    windows_section(true);
    // The old values are put back afterwards, so a call made while another is in progress does not
    // disturb its prompt setting or subfunction.
    bool saved_suppress = suppress_prompt_;
    std::optional<uint8_t> saved_subfunction = subfunction_;
    suppress_prompt_ = true;
    subfunction_.reset();
    caller_ds_ = r.ds;
    Outcome o = api_call(r);
    suppress_prompt_ = saved_suppress;
    subfunction_ = saved_subfunction;
    windows_section(false);
    // AX always carries the result, so functions hand back their data in other registers or in
    // memory. A missing printer entry, for example, gives AX=12h with carry set.
    r.set_ax(o.ok ? 0 : o.result);
    r.set_carry(!o.ok);
}

// Finds the capture slot behind a redirection index. On success slot points at the live slot, so
// writes through it change the capture itself; on failure only error is set.
bool Client::printer_entry(uint16_t index, uint16_t& error, CaptureSlot*& slot) {
    if (index >= drive_entries_.size() || drive_entries_[index].type == 0) {
        error = ERROR_NO_SUCH_ENTRY;
        return false;
    }
    if (drive_entries_[index].type != RESOURCE_PRINTER) {
        error = ERROR_NOT_A_PRINTER;
        return false;
    }
    slot = &captures_[drive_entries_[index].device & 3];
    return true;
}

Client::Outcome Client::api_call(x86::Regs& r) {
    x86::FarPtr es_di{r.es, r.di()};
    uint8_t connection = 0;
    switch (r.bx()) {
    case CLIENT_API_GET_VERSION:
        r.set_dx(CLIENT_VERSION);
        r.es = ds_;
        r.set_bx(D_STATISTICS);
        return {true, 0};
    case CLIENT_API_RAW_REQUEST: {
        // Counts above 3 would walk past the transport's fragment lists: refused like a bad function.
        if (r.cx() > 3 || r.dx() > 3) return {false, 1};
        // Three 6-byte descriptors are copied for each list whatever the counts, requests at 0 and
        // replies at 18; the third reply is thus at 30. CX and DX then limit how many are used.
        mem_.write_bytes({ds_, D_API_LISTS}, mem_.read_bytes(es_di, 18));
        mem_.write_bytes({ds_, D_API_LISTS + 18}, mem_.read_bytes({r.ds, r.si()}, 18));
        FragmentDescriptor req[3], rep[3];
        for (unsigned i = 0; i < 3; ++i) {
            req[i] = mem_.read<FragmentDescriptor>({ds_, uint16_t(D_API_LISTS + 6 * i)});
            rep[i] = mem_.read<FragmentDescriptor>({ds_, uint16_t(D_API_LISTS + 18 + 6 * i)});
        }
        return send_request(uint8_t(r.bp()), r.ax(), std::span(req, r.cx()), std::span(rep, r.dx()));
    }
    case CLIENT_API_ATTACH: {
        Outcome o = attach_server(es_di, connection);
        // BX changes only on success, because the connection has no meaning after a failure.
        if (o.ok) r.set_bx(connection);
        return o;
    }
    case CLIENT_API_DETACH_ALL:
        detach_all();
        return {true, 0};
    case CLIENT_API_LOGIN: {
        Outcome o = login_server(es_di, connection);
        if (o.ok) r.set_bx(connection);
        return o;
    }
    case CLIENT_API_DETACH:
        return detach_server(r.dl());
    case CLIENT_API_GET_MACHINE_NAME: {
        mem_.write(es_di, machine_name());
        r.set_cx(user_number_);
        return {true, 0};
    }
    case CLIENT_API_KEYED_CHECKSUM: {
        AttachRequest req = mem_.read<AttachRequest>({ds_, D_ATTACH_REQUEST});
        // The four bytes go in as CL, CH, DL, DH: CX=2211h and DX=4433h give 11 22 33 44. The seed
        // is computed from the same bytes, so it agrees with the stored request.
        req.password = {r.cl(), r.ch(), r.dl(), r.dh()};
        mem_.write(x86::FarPtr{ds_, D_ATTACH_REQUEST}, req);
        seed_ = peernet::attach_seed(user_number_, own_node_, request_socket_, req.password);
        return {true, 0};
    }
    case CLIENT_API_FIND_CONNECTION: {
        Outcome o = find_connection(es_di, connection);
        if (o.ok) r.set_bx(connection);
        return o;
    }
    case CLIENT_API_GET_SERVER_NAME:
        // Connections count from 1, so 0 must be refused before the subtraction indexes the slots.
        if (r.dl() == 0 || r.dl() > slots_.size() || slots_[r.dl() - 1].state != SLOT_ATTACHED)
            return {false, ERROR_NOT_ATTACHED};
        mem_.write(es_di, slots_[r.dl() - 1].server_name);
        return {true, 0};
    case CLIENT_API_POPUP_CONTROL: {
        // Both old values are read before any change, so a caller can restore them later. AH=0
        // only queries.
        uint16_t old_timeout = popup_timeout_;
        uint8_t old_enabled = popup_enabled_ ? 0xFF : 0x00;
        if (r.ah() == 1) popup_enabled_ = r.al() != 0;
        else if (r.ah() == 2) popup_timeout_ = r.dx();
        else if (r.ah() != 0) return {false, 1};
        r.set_dx(old_timeout);
        r.set_cl(old_enabled);
        return {true, 0};
    }
    case CLIENT_API_CAPTURE_SETTINGS: {
        uint16_t error = 0;
        CaptureSlot* slot = nullptr;
        if (!printer_entry(r.al(), error, slot)) return {false, error};
        JobSettings& js = slot->settings;
        if (r.ah() == 0) {
            r.set_dl(uint8_t(js.flags & ~0x24));
            r.set_dh(js.paper);
            r.set_cl(js.copies);
            r.set_ch(js.tab_width);
            r.set_di(slot->timeout);
        } else {
            // Bits 24h survive from the old flags, 20h being the hold flag with its own function,
            // and bit 02h follows the tab width. Old flags 30h with DL=FFh and CH=8 give FBh.
            js.flags = uint8_t((js.flags & 0x24) | (r.dl() & 0xD9) | (r.ch() ? 0x02 : 0));
            js.paper = r.dh();
            js.copies = r.cl() ? r.cl() : 1;
            js.tab_width = std::min<uint8_t>(r.ch(), 32);
            // Zero is let through, and the worker then never closes the job on time-out.
            slot->timeout = std::min<uint16_t>(r.di(), MAX_CAPTURE_TIMEOUT);
        }
        return {true, 0};
    }
    case CLIENT_API_CAPTURE_HOLD_UNTIL: {
        uint16_t error = 0;
        CaptureSlot* slot = nullptr;
        if (!printer_entry(r.al(), error, slot)) return {false, error};
        JobSettings& js = slot->settings;
        if (r.ah() == 0) {
            r.set_dx(js.hold_date);
            r.set_cx(js.hold_time);
            r.set_bl(js.flags & 0x20);
        } else if (r.ah() == 1) {
            js.flags |= 0x20;
            js.hold_date = r.dx();
            js.hold_time = r.cx();
        } else {
            // Only the flag is cleared; the stored date and time stay and can still be read.
            js.flags &= uint8_t(~0x20);
        }
        return {true, 0};
    }
    case CLIENT_API_SET_CAPTURE_NAME: {
        uint16_t error = 0;
        CaptureSlot* slot = nullptr;
        if (!printer_entry(r.al(), error, slot)) return {false, error};
        auto name = mem_.read_bytes(es_di, 12);
        std::memcpy(slot->settings.capture_name, name.data(), 12);
        slot->settings.capture_name[12] = 0;
        return {true, 0};
    }
    case CLIENT_API_GET_OLD_INT17: {
        x86::FarPtr v = x86::FarPtr::from_dword(globals().saved_int17);
        r.es = v.seg;
        r.set_bx(v.off);
        return {true, 0};
    }
    case CLIENT_API_CONTROL_ATTACH: {
        Outcome o = control_attach(es_di, connection);
        if (o.ok) r.set_bx(connection);
        return o;
    }
    case CLIENT_API_GET_CAPTURE_JOB: {
        uint16_t error = 0;
        CaptureSlot* slot = nullptr;
        if (!printer_entry(r.al(), error, slot)) return {false, error};
        // Set when a job is opened and not cleared when it closes, so this may be the number of a
        // finished job.
        r.set_dl(slot->job_number);
        return {true, 0};
    }
    case CLIENT_API_GET_DOMAIN:
        r.set_dl(config_.domain);
        return {true, 0};
    case CLIENT_API_GET_ROUTE: {
        if (r.al() >= config_.routes.size()) return {false, ERROR_NO_ROUTE_ENTRY};
        const Config::Route& route = config_.routes[r.al()];
        mem_.write(es_di, route.network);
        mem_.write(es_di + 4, route.node);
        return {true, 0};
    }
    case CLIENT_API_GET_BROADCAST_SETTINGS:
        r.set_dh(config_.broadcast_timeout);
        r.set_dl(config_.broadcast_retries);
        return {true, 0};
    case CLIENT_API_RECONNECT:
        // A lost slot is accepted here, unlike for the server name, since it can be reconnected.
        // Each failure gives the same code, whatever the reconnect itself reported.
        if (r.dl() == 0 || r.dl() > slots_.size() || slots_[r.dl() - 1].state == SLOT_FREE) return {false, RESULT_BAD_PASSWORD};
        if (!reconnect_server(r.dl()).ok) return {false, RESULT_BAD_PASSWORD};
        return {true, 0};
    case CLIENT_API_SET_POPUP_CALLBACK: {
        // Copied before the overwrite, so that ES:DI returns the old callback. The new one takes
        // its segment from the DS that api saved.
        x86::FarPtr previous = popup_callback_;
        popup_callback_ = {caller_ds_, r.dx()};
        r.es = previous.seg;
        r.set_di(previous.off);
        return {true, 0};
    }
    // Numbers below the API count that have no case end here, with the same result 1 as those api
    // refuses.
    default:
        return {false, 1};
    }
}

} // namespace peernet::client
