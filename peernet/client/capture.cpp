// Print capture: what programs send to a redirected printer, through DOS or through int 17h, gathered in a
// 64-byte buffer per device and sent to the server as print jobs by a worker that runs when DOS is idle,
// every three ticks and whenever a buffer fills.
#include "peernet/client/client.h"
#include "peernet/client/dos_fields.h"

#include <algorithm>
#include <cstring>

namespace peernet::client {

namespace {

constexpr uint16_t CAPTURE_EVENT_TICKS = 3;
constexpr uint16_t MAX_TIMEOUT = 0xFD20, JOB_DATA_OFFSET = 256, CLOSE_DATE = 0x0200;
constexpr uint8_t FLUSH_AT = 60;
constexpr uint8_t JOB_FLAGS_AT_REDIRECT = 0x10;  // form feed at the end
// The BIOS data of printer ports: a port word marks a redirected printer that has no port of its own.
constexpr uint32_t BDA_PRINTER_PORTS = 0x408, BDA_EQUIPMENT = 0x410;
constexpr uint16_t NETWORK_PRINTER_PORT = 0x6E6C;
// int 17h answers.
constexpr uint8_t PRINTER_READY = 0x90, PRINTER_TIMED_OUT = 0x01, PRINTER_INITIALISED = 0x10, PRINTER_BUSY = 0x00;

// The capture slot an SFT names (by its buffer's offset among the `buffers`), or -1.
int slot_of_sft(x86::Memory& mem, x86::FarPtr sft, uint16_t buffers) {
    uint16_t at = mem.read16(sft + SFT_CAPTURE_SLOT);
    if (at < buffers || (at - buffers) % CAPTURE_BUFFER_BYTES || (at - buffers) / CAPTURE_BUFFER_BYTES >= 4) return -1;
    return (at - buffers) / CAPTURE_BUFFER_BYTES;
}

} // namespace

// --- slots, devices and SFTs -------------------------------------------------------------------------------

int Client::device_of_name(const std::string& name) const {
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    for (unsigned i = 0; i < 4; ++i)
        if (upper == DEVICE_NAMES[i]) return int(i);
    return -1;
}

// PRN is LPT1 while LPT1 is captured; otherwise PRN's own redirection takes its output.
size_t Client::slot_of_device(unsigned device) const { return device == 0 && captures_[1].captured ? 1 : device; }

// Every SFT entry: the FCB block first, then the chain of the list of lists.
std::vector<x86::FarPtr> Client::sft_entries() {
    uint16_t size = dos_major_ == 3 ? 0x35 : 0x3B;
    x86::FarPtr lol{dos_data_, 0x0026};
    std::vector<x86::FarPtr> blocks = {x86::FarPtr::from_dword(mem_.read32(lol + 0x1A))};
    for (x86::FarPtr b = x86::FarPtr::from_dword(mem_.read32(lol + 0x04)); b.off != 0xFFFF && blocks.size() < 64;
         b = x86::FarPtr::from_dword(mem_.read32(b)))
        blocks.push_back(b);
    std::vector<x86::FarPtr> entries;
    for (x86::FarPtr b : blocks) {
        if (b.off == 0xFFFF) continue;
        uint16_t count = mem_.read16(b + 4);
        for (uint16_t i = 0; i < count && i < 255; ++i) entries.push_back(b + uint16_t(6 + i * size));
    }
    return entries;
}

// The open SFTs of a character device of that name go to the capture, or back to the device.
void Client::switch_device_sfts(unsigned device, bool to_capture) {
    char padded[8];
    std::memset(padded, ' ', 8);
    std::memcpy(padded, DEVICE_NAMES[device], std::strlen(DEVICE_NAMES[device]));
    size_t slot = slot_of_device(device);
    for (x86::FarPtr e : sft_entries()) {
        uint16_t info = mem_.read16(e + SFT_DEVICE_INFO);
        if (mem_.read16(e + SFT_HANDLES) == 0 || !(info & DEVINFO_CHARACTER)) continue;
        if (std::memcmp(mem_.read_bytes(e + SFT_NAME, 8).data(), padded, 8) != 0) continue;
        if (!to_capture) {
            mem_.write16(e + SFT_DEVICE_INFO, uint16_t(info & ~(DEVINFO_REMOTE | DEVINFO_CAPTURED)));
            continue;
        }
        mem_.write16(e + SFT_DEVICE_INFO, uint16_t(info | DEVINFO_REMOTE | DEVINFO_CAPTURED));
        mem_.write16(e + SFT_HANDLE, CAPTURE_MARKER);
        mem_.write16(e + SFT_CAPTURE_SLOT, capture_buffer(unsigned(slot)).off);
        mem_.write8(e + SFT_CONNECTION, drive_entries_[captures_[slot].redirection].connection);
    }
}

// --- redirect and cancel -----------------------------------------------------------------------------------

uint16_t Client::redirect_printer(x86::Regs& r) {
    int device = device_of_name(mem_.read_cstring({caller_ds_, r.si()}, 5));
    if (device < 0) return E_BAD_DEVICE;
    if (captures_[size_t(device)].captured) return E_ALREADY_REDIRECTED;
    if (table_full()) return E_TABLE_FULL;
    std::string net, resource;
    uint8_t connection = 0;
    CaptureSlot& s = captures_[size_t(device)];
    if (uint16_t e = network_target(r, s.network_name.size(), net, resource, connection)) return e;
    size_t index = 0;
    if (uint16_t e = add_entry(RESOURCE_PRINTER, uint8_t(device), connection, resource, index)) return e;
    drive_entries_[index].target = capture_buffer(unsigned(device)).off;
    s.captured = true;
    s.redirection = uint8_t(index);
    s.network_name.fill(0);
    std::memcpy(s.network_name.data(), net.data(), net.size());
    s.job_handle = NO_JOB;
    s.count = 0;
    s.timeout = 180;
    s.settings.flags = JOB_FLAGS_AT_REDIRECT;
    s.settings.paper = 1;
    s.settings.copies = 1;
    s.settings.tab_width = 0;
    s.settings.setup_length = 0;
    if (device > 0) {
        uint32_t port = BDA_PRINTER_PORTS + 2 * uint32_t(device - 1);
        if (mem_.read16_phys(port) == 0) mem_.write16_phys(port, NETWORK_PRINTER_PORT);
        if (unsigned(device) > printers_) {
            uint16_t eq = mem_.read16_phys(BDA_EQUIPMENT);
            mem_.write16_phys(BDA_EQUIPMENT, uint16_t(eq + 0x4000));
        }
    }
    switch_device_sfts(unsigned(device), true);
    return 0;
}

// The end of a capture, by cancel or by the detach of its connection: the BIOS data and the open SFTs as
// they were before the redirection.
void Client::end_capture(size_t device) {
    CaptureSlot& s = captures_[device];
    switch_device_sfts(unsigned(device), false);
    s.captured = false;
    s.job_handle = NO_JOB;
    s.count = 0;
    if (device > 0) {
        uint32_t port = BDA_PRINTER_PORTS + 2 * uint32_t(device - 1);
        if (mem_.read16_phys(port) == NETWORK_PRINTER_PORT) mem_.write16_phys(port, 0);
        if (device > printers_) {
            uint16_t eq = mem_.read16_phys(BDA_EQUIPMENT);
            mem_.write16_phys(BDA_EQUIPMENT, uint16_t(eq - 0x4000));
        }
    }
}

uint16_t Client::cancel_capture(unsigned device) {
    CaptureSlot& s = captures_[device];
    if (!s.captured) return E_REDIRECTION_NOT_FOUND;
    if (s.job_handle != NO_JOB || s.count) return E_JOB_OPEN;
    uint8_t index = s.redirection;
    end_capture(device);
    remove_entry(index);
    return 0;
}

// --- jobs --------------------------------------------------------------------------------------------------

// Print-job requests carry PSP 1.
Client::Outcome Client::capture_request(uint8_t connection, uint16_t code, std::initializer_list<FragmentDescriptor> out,
                                        std::initializer_list<FragmentDescriptor> in) {
    uint16_t saved = psp_field_;
    psp_field_ = 1;
    Outcome o = request(connection, code, out, in);
    psp_field_ = saved;
    return o;
}

Client::Outcome Client::open_job(size_t slot) {
    CaptureSlot& s = captures_[slot];
    const DriveEntry& e = drive_entries_[s.redirection];
    mem_.write16(scratch(), e.resource_id);
    mem_.write(scratch(2), s.settings);
    bool saved = suppress_prompt_;
    suppress_prompt_ = true;
    Outcome o = capture_request(e.connection, REQ_OPEN_PRINT_JOB, {fragment(scratch(), 2 + sizeof(JobSettings))},
                                {fragment(scratch(0xA0), sizeof(DirectoryData)), fragment(scratch(0xAB), 1)});
    suppress_prompt_ = saved;
    if (!o.ok) return o;
    s.job_handle = mem_.read16(scratch(0xA0));
    s.job_number = mem_.read8(scratch(0xAB));
    s.job_offset = JOB_DATA_OFFSET;
    return o;
}

Client::Outcome Client::flush_buffer(size_t slot) {
    CaptureSlot& s = captures_[slot];
    mem_.write16(scratch(), s.job_handle);
    mem_.write32(scratch(2), s.job_offset);
    mem_.write16(scratch(6), s.count);
    mem_.write16(scratch(8), s.count);
    Outcome o = capture_request(drive_entries_[s.redirection].connection, REQ_WRITE,
                                {fragment(scratch(), 10), fragment(capture_buffer(unsigned(slot)), s.count)},
                                {fragment(scratch(0xA0), 2)});
    if (!o.ok) return o;
    s.job_offset += s.count;
    s.count = 0;
    return o;
}

// Only an open job with nothing left in the buffer is closed; the handle is gone whatever the answer.
void Client::close_job(size_t slot) {
    CaptureSlot& s = captures_[slot];
    if (s.count || s.job_handle == NO_JOB) return;
    mem_.write16(scratch(), s.job_handle);
    mem_.write16(scratch(2), 0);
    mem_.write16(scratch(4), CLOSE_DATE);
    capture_request(drive_entries_[s.redirection].connection, REQ_CLOSE_PRINT_JOB, {fragment(scratch(), 6)}, {});
    s.job_handle = NO_JOB;
}

// --- the worker --------------------------------------------------------------------------------------------

// One slot's turn: open a job for waiting data, send the buffer, close the job after its inactivity
// time-out. A lost connection is re-made once per run of the worker.
void Client::serve_capture(size_t slot, std::vector<bool>& reconnect_tried) {
    CaptureSlot& s = captures_[slot];
    if (!s.captured || (s.count == 0 && s.job_handle == NO_JOB)) return;
    uint8_t connection = drive_entries_[s.redirection].connection;
    if (connection && connection <= slots_.size() && slots_[connection - 1].state == SLOT_LOST &&
        !reconnect_tried[connection]) {
        reconnect_tried[connection] = true;
        reconnect_server(connection);
    }
    if (s.job_handle == NO_JOB && !open_job(slot).ok) return;
    if (s.count && !flush_buffer(slot).ok) return;
    if (s.timeout >= 1 && s.timeout <= MAX_TIMEOUT && int16_t(uint16_t(ticks() - s.deadline)) >= 0) close_job(slot);
}

void Client::capture_worker() {
    // Never inside a redirector call, beside a request in flight or the critical-error prompt, or twice.
    if (nesting_ || in_request_ || prompting_) return;
    windows_section(true);
    ++nesting_;
    bool was_enabled = m_.interrupts_enabled();
    m_.sti();
    std::vector<bool> reconnect_tried(slots_.size() + 1, false);
    for (size_t i = 0; i < captures_.size(); ++i) serve_capture(i, reconnect_tried);
    if (!was_enabled) m_.cli();
    --nesting_;
    windows_section(false);
}

void Client::capture_event(x86::Regs&) {
    if (!redirector_off_ && !int13_depth_) capture_worker();
    x86::Regs r;
    r.set_ax(CAPTURE_EVENT_TICKS);
    r.es = ds_;
    r.set_si(D_CAPTURE_ECB);
    ipx(ipx::FN_SCHEDULE_SPECIAL_EVENT, r);
}

void Client::int28(x86::Regs& r) {
    chain(&Globals::saved_int28, r);
    capture_worker();
}

// Ports 0 to 2 (LPT1 to LPT3) while captured; every other call goes to the BIOS.
void Client::int17(x86::Regs& r) {
    if (r.dx() > 2 || !captures_[r.dx() + 1u].captured) return chain(&Globals::saved_int17, r);
    size_t slot = r.dx() + 1u;
    CaptureSlot& s = captures_[slot];
    switch (r.ah()) {
    case 0x00:
        // A full buffer drops the byte, and says so with the time-out bit.
        if (s.count >= CAPTURE_BUFFER_BYTES) {
            r.set_ah(PRINTER_TIMED_OUT);
            return;
        }
        mem_.write8(capture_buffer(unsigned(slot)) + s.count, r.al());
        ++s.count;
        s.deadline = uint16_t(ticks() + s.timeout);
        r.set_ah(PRINTER_READY);
        if (s.count >= FLUSH_AT) capture_worker();
        return;
    case 0x01:
        s.count = 0;
        r.set_ah(PRINTER_INITIALISED);
        return;
    case 0x02:
        r.set_ah(s.count < CAPTURE_BUFFER_BYTES ? PRINTER_READY : PRINTER_BUSY);
        return;
    default:
        return;
    }
}

// --- DOS on a captured device ------------------------------------------------------------------------------

// The SFT of a captured printer, for an open of its name (the qualify result is the device's index).
uint16_t Client::capture_open(x86::FarPtr sft, bool create) {
    size_t slot = slot_of_device(qualify_result_);
    const CaptureSlot& s = captures_[slot];
    if (!s.captured) return E_FILE_NOT_FOUND;
    const DriveEntry& e = drive_entries_[s.redirection];
    if (!rights_allow(e.rights, 1)) return create ? E_CREATE_DENIED : E_ACCESS_DENIED;
    mem_.write16(sft + SFT_MODE, 2);
    mem_.write16(sft + SFT_DEVICE_INFO, DEVINFO_REMOTE | DEVINFO_CAPTURED | DEVINFO_CHARACTER);
    mem_.write32(sft + SFT_DEVICE, x86::FarPtr{ds_, D_PRINTER_DEVICE}.to_dword());
    mem_.write32(sft + SFT_SIZE, 0);
    mem_.write16(sft + SFT_HANDLE, CAPTURE_MARKER);
    mem_.write16(sft + SFT_CAPTURE_SLOT, capture_buffer(unsigned(slot)).off);
    mem_.write8(sft + SFT_CONNECTION, e.connection);
    mem_.write16(sft + SFT_OWNER, current_psp_);
    mem_.write8(sft + SFT_RIGHTS, e.rights);
    return 0;
}

uint16_t Client::capture_dos_write(x86::Regs& r) {
    x86::FarPtr sft{r.es, r.di()};
    uint16_t length = r.cx();
    r.set_cx(0);
    int found = slot_of_sft(mem_, sft, D_CAPTURE_BUFFERS);
    if (found < 0 || !captures_[size_t(found)].captured) return E_NETWORK_ERROR;
    size_t slot = size_t(found);
    CaptureSlot& s = captures_[slot];
    if (s.job_handle == NO_JOB) {
        Outcome o = open_job(slot);
        if (!o.ok) return dos_error(o.result);
        mem_.write8(sft + SFT_ATTRIBUTE, 0);
        mem_.write32(sft + SFT_POSITION, JOB_DATA_OFFSET);
    } else {
        mem_.write32(sft + SFT_POSITION, s.job_offset);
        mem_.write32(sft + SFT_SIZE, s.job_offset);
    }
    uint16_t written = 0;
    if (length == 1) {
        // The buffer goes first when it is nearly full; if it cannot, this byte is not sent ahead of it.
        if (s.count >= FLUSH_AT)
            if (Outcome o = flush_buffer(slot); !o.ok) return dos_error(o.result);
        mem_.write8(capture_buffer(unsigned(slot)) + s.count, mem_.read8(dta_));
        ++s.count;
        written = 1;
    } else if (length > 1) {
        if (s.count)
            if (Outcome o = flush_buffer(slot); !o.ok) return dos_error(o.result);
        uint16_t saved = psp_field_;
        psp_field_ = 1;
        Outcome o = write_packets(drive_entries_[s.redirection].connection, s.job_handle, s.job_offset, dta_, length, written);
        psp_field_ = saved;
        s.job_offset += written;
        if (!o.ok) {
            r.set_cx(written);
            return dos_error(o.result);
        }
    }
    s.deadline = uint16_t(ticks() + s.timeout);
    r.set_cx(written);
    return 0;
}

// A job whose data are still buffered stays open: the worker sends them and closes it after the time-out.
uint16_t Client::capture_dos_close(x86::Regs& r) {
    x86::FarPtr sft{r.es, r.di()};
    int slot = slot_of_sft(mem_, sft, D_CAPTURE_BUFFERS);
    if (slot >= 0 && captures_[size_t(slot)].captured) close_job(size_t(slot));
    uint16_t handles = mem_.read16(sft + SFT_HANDLES);
    if (handles) mem_.write16(sft + SFT_HANDLES, uint16_t(handles - 1));
    return 0;
}

// int 21h AX=5E02h (set) and 5E03h (get) the setup string of redirection BX.
uint16_t Client::printer_setup(x86::Regs& r) {
    uint16_t error = 0;
    CaptureSlot* slot = nullptr;
    if (!printer_entry(caller_bx_, error, slot)) return error;
    JobSettings& js = slot->settings;
    if (stack_word_ == 0x5E02) {
        uint16_t n = std::min<uint16_t>(r.cx(), sizeof js.setup);
        auto bytes = mem_.read_bytes({r.ds, r.si()}, n);
        std::copy(bytes.begin(), bytes.end(), js.setup);
        js.setup_length = uint8_t(n);
        return 0;
    }
    if (stack_word_ == 0x5E03) {
        mem_.write_bytes({r.es, r.di()}, std::span(js.setup, js.setup_length));
        r.set_cx(js.setup_length);
        return 0;
    }
    return E_INVALID_FUNCTION;
}

// int 21h AX=5D07h to 5D09h: the redirected printer mode; 5D09h ends every open print job.
uint16_t Client::printer_mode(x86::Regs& r) {
    switch (stack_word_) {
    case 0x5D07:
        r.set_dl(1);
        return 0;
    case 0x5D08:
        return 0;
    case 0x5D09: {
        std::vector<bool> reconnect_tried(slots_.size() + 1, false);
        for (size_t i = 0; i < captures_.size(); ++i) {
            if (!captures_[i].captured) continue;
            serve_capture(i, reconnect_tried);
            close_job(i);
        }
        return 0;
    }
    default:
        return E_INVALID_FUNCTION;
    }
}

} // namespace peernet::client
