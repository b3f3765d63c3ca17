// The error log (a queue of two texts, written out by the scheduler) and the audit log.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace peernet::server {

namespace {

const char* const ERROR_FILE = "C:\\TRELNT\\TRLCTL\\ERROR";
const char* const AUDIT_FILE = "C:\\TRELNT\\TRLCTL\\AUDIT";
// Queued texts are cut to 149 characters, which leaves room for the terminating NUL in this limit.
constexpr size_t ERROR_TEXT_MAX = 150;  // with its NUL

// One message of the error log. The number must stay below 100 because it is printed as exactly
// two digits, and lines needs at least one element because the first is read unconditionally.
struct ErrorText {
    int number;
    std::vector<const char*> lines;
};

const ErrorText ERROR_TEXTS[] = {
    {19, {"The print area control file for a defined printer was not", "found. SERVER.EXE created one with default values."}},
    {25, {"More network directories and printers have been defined", "than allowed by the configuration of SERVER.EXE."}},
    {26, {"The file that defines network directories and printers", "is corrupt or missing."}},
    {28, {"SERVER.EXE could not update printer control information.",
          "The printer may need to be restarted for printer attributes to", "take effect."}},
    {29, {"The user database file is corrupt or missing."}},
    {31, {"Print jobs were found in printer area.", "All jobs were placed on HOLD."}},
    {35, {"SERVER.EXE cannot initialize network printer because the number", "of configured printers is too small."}},
};

#pragma pack(push, 1)
// Written to the audit file byte for byte, so member order and packing are the file format: event
// at offset 0, server_name at 2, zero at 18 and the six date and time bytes from 20.
struct AuditRecord {
    uint16_t event;
    uint8_t server_name[16];
    uint16_t zero;
    uint8_t year, month, day, hour, minute, second;
};
#pragma pack(pop)
static_assert(sizeof(AuditRecord) == 26);

} // namespace

// Only stores the text in memory; flush_error_log does the file work later. An unknown number is
// ignored, and when no slot is free the message is dropped.
void Server::queue_error_log_text(int number) {
    const ErrorText* t = std::find_if(std::begin(ERROR_TEXTS), std::end(ERROR_TEXTS), [&](const ErrorText& e) { return e.number == number; });
    if (t == std::end(ERROR_TEXTS)) return;
    // Number 26 starts as "26", a tab and the first line; further lines begin with a tab too, so
    // they line up under it.
    std::string text = std::string(1, char('0' + number / 10)) + char('0' + number % 10) + "\t" + t->lines[0];
    for (size_t i = 1; i < t->lines.size(); ++i) text += std::string("\r\n\t") + t->lines[i];
    text.resize(std::min(text.size(), ERROR_TEXT_MAX - 1));
    // The slot search and the count change must not be interrupted halfway. Interrupts are turned
    // on again only if they were on at entry, so a caller that runs with them off keeps them off.
    bool was = m_.interrupts_enabled();
    m_.cli();
    for (ErrorLogSlot& s : error_log_)
        if (!s.used) {
            s = {true, text};
            ++error_log_count_;
            break;
        }
    if (was) m_.sti();
}

// The date and time text of the error log and the banner page: "Date: 12/21/2026  Time: 6:05 pm".
std::string Server::date_time_text() {
    Regs d;
    d.set_ah(0x2A);
    direct_dos(d);
    Regs t;
    t.set_ah(0x2C);
    direct_dos(t);
    unsigned hour = t.ch(), minute = t.cl();
    // Hours 0 and 12 both show as 12, while 18 becomes 6; am or pm comes from the 24-hour value.
    unsigned twelve = hour % 12 == 0 ? 12 : hour % 12;
    return "Date: " + std::to_string(d.dh()) + "/" + std::to_string(d.dl()) + "/" + std::to_string(d.cx()) +
           "  Time: " + std::to_string(twelve) + ":" + char('0' + minute / 10) + char('0' + minute % 10) +
           (hour < 12 ? " am" : " pm");
}

// Opens a log file of the control directory for reading and writing, or creates it, and seeks to its end.
bool Server::open_log(const char* name, uint16_t& handle) {
    bool ok = false;
    handle = dos_open(name, 0x02, ok);
    if (!ok) {
        handle = dos_create(name, ok);
        if (!ok) return false;
    }
    Regs s;
    // DOS function 42h with AL = 2 seeks relative to the end of the file, so the zero offset in
    // CX:DX makes later writes append.
    s.set_ax(0x4202);
    s.set_bx(handle);
    s.set_cx(0);
    s.set_dx(0);
    direct_dos(s);
    if (s.carry()) {
        // On failure no handle stays open, so callers close it only after a true result.
        dos_close(handle);
        return false;
    }
    return true;
}

// Copies the bytes to the scratch area in the server's data segment, since DOS reads from DS:DX.
// Each call overwrites that area.
bool Server::dos_write(uint16_t handle, const std::vector<uint8_t>& bytes) {
    mem().write_bytes(at(fixed::SCRATCH), bytes);
    Regs w;
    w.set_ah(0x40);
    w.set_bx(handle);
    w.set_cx(uint16_t(bytes.size()));
    w.ds = ds_;
    w.set_dx(fixed::SCRATCH);
    direct_dos(w);
    // DOS reports a full disk as a short count without carry, so both are checked.
    return !w.carry() && w.ax() == bytes.size();
}

// Empties every used slot into the error file. The date and time are those of the flush, not of
// the moment the message was queued.
void Server::flush_error_log() {
    uint16_t saved = current_psp();
    // DOS file handles belong to the current PSP, so the server's must be active from open to
    // close; the previous one is restored at the end.
    use_server_psp();
    uint16_t h = 0;
    bool open = open_log(ERROR_FILE, h);
    // The name ends at its first zero byte, or takes all 16 bytes if there is none.
    std::string name(reinterpret_cast<const char*>(cfg_.name), std::find(cfg_.name, cfg_.name + 16, 0) - cfg_.name);
    for (ErrorLogSlot& s : error_log_) {
        if (!s.used) continue;
        if (open) {
            std::string entry = "\r\n" + name + "    " + date_time_text() + "\r\n" + s.text + "\r\n";
            dos_write(h, std::vector<uint8_t>(entry.begin(), entry.end()));
        }
        // The slot is released even if the file could not be opened, which makes room for new
        // messages.
        s = {};
        --error_log_count_;
    }
    if (open) dos_close(h);
    set_current_psp(saved);
}

// Appends one 26-byte record straight away, without a queue, and does nothing when auditing is
// off.
void Server::write_audit_record(uint16_t event) {
    if (!audit_) return;
    uint16_t saved = current_psp();
    use_server_psp();
    uint16_t h = 0;
    if (open_log(AUDIT_FILE, h)) {
        Regs d;
        d.set_ah(0x2A);
        direct_dos(d);
        Regs t;
        t.set_ah(0x2C);
        direct_dos(t);
        AuditRecord a{};
        a.event = event;
        std::memcpy(a.server_name, cfg_.name, 16);
        // DOS gives the full year in CX; the byte holds years since 1900, so 2026 is stored as
        // 126.
        a.year = uint8_t(d.cx() - 1900);
        a.month = d.dh();
        a.day = d.dl();
        a.hour = t.ch();
        a.minute = t.cl();
        a.second = t.dh();
        const auto* p = reinterpret_cast<const uint8_t*>(&a);
        dos_write(h, std::vector<uint8_t>(p, p + sizeof a));
        dos_close(h);
    }
    set_current_psp(saved);
}

} // namespace peernet::server
