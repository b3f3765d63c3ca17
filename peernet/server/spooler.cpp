// The print spooler: printer areas and their control files, the printer table, starting and ending jobs,
// the buffer refill in the scheduler and the burst sender on the timer tick.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>

namespace peernet::server {

namespace {
// area_path appends the resource's local path straight after the S, so a local path of LPT1 gives
// an area directory whose last component is SLPT1.
const char* const AREA_PREFIX = "C:\\TRELNT\\TRLCTL\\S";
// START_OVER_TICKS and MIN_TIMEOUT are compared with IPX interval markers, which count timer ticks
// of about 18.2 a second: 810 is roughly 45 seconds and 180 roughly 10.
constexpr unsigned PAPER_TABLE = 5, POLLS = 1000, UART_POLLS = 16000, FAILURES = 30, START_OVER_TICKS = 810, MIN_TIMEOUT = 180,
                   MAX_TAB = 32;
// A printer buffer must hold the banner page and a setup string at once.
constexpr uint16_t MIN_PRINTER_BUFFER = 512;
}

// Hands out a copy. A change counts once put_printer has stored it, and a copy taken before a call
// that stores the entry itself, such as send_byte, is stale afterwards and must be read again.
PrinterControl Server::printer(unsigned index) const { return mem().read<PrinterControl>(at(printer_offset(index))); }
void Server::put_printer(unsigned index, const PrinterControl& p) { m_.memory().write(at(printer_offset(index)), p); }

// Returns -1 when no entry has the id. The flag test is needed because reconfigure_printers frees
// an entry by its flags alone and leaves the old resource id in it.
int Server::find_printer_entry(uint16_t id) const {
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        if (p.flags != PRN_FREE && p.resource_id == id) return int(i);
    }
    return -1;
}

// A running job has one of these two flags set: bytes are waiting to go out, or the buffer is
// waiting for a refill.
bool Server::printer_idle(unsigned i) const { return (printer(i).flags & (PRN_PRINTING | PRN_BUFFER_EMPTY)) == 0; }

// The marker is 16 bits wide and wraps. Callers subtract in uint16_t, which keeps ages right
// across the wrap: marker 5 against a stored 65530 gives 11.
uint16_t Server::interval_marker() {
    Regs r;
    r.set_bx(0x8000 | ipx::FN_INTERVAL_MARKER);
    m_.call(ipx_.entry(), r);
    return r.ax();
}

// local_path is a fixed field of 48 bytes that may be full and then has no terminator, hence
// strnlen.
std::string area_path(const SharedResource& r) {
    return AREA_PREFIX + std::string(reinterpret_cast<const char*>(r.local_path), strnlen(reinterpret_cast<const char*>(r.local_path), 48));
}

// Saves drive C's current directory and makes the printer's area current.
bool Server::enter_area(const SharedResource& r) {
    // DOS function 47h returns the directory without drive or leading backslash. Putting both in
    // front and letting DOS write at offset 3 yields an absolute path that leave_area can pass
    // back unchanged.
    m_.memory().write_bytes(at(fixed::SAVED_CWD), std::vector<uint8_t>{'C', ':', '\\'});
    Regs g;
    g.set_ah(0x47);
    g.set_dl(3);
    g.ds = ds_;
    g.set_si(fixed::SAVED_CWD + 3);
    direct_dos(g);
    if (g.carry()) return false;
    std::string path = area_path(r);
    // The extra byte is the terminating zero that DOS expects after a path.
    m_.memory().write_bytes(at(fixed::FILE_NAME), std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1));
    Regs c;
    c.set_ah(0x3B);
    c.ds = ds_;
    c.set_dx(fixed::FILE_NAME);
    direct_dos(c);
    // On failure the old directory is still current, so callers return without leave_area. After
    // true, each way out has to go through leave_area.
    return !c.carry();
}

// There is one saved directory, so enter_area and leave_area must not be nested: a second
// enter_area would overwrite the path to return to.
void Server::leave_area() {
    Regs c;
    c.set_ah(0x3B);
    c.ds = ds_;
    c.set_dx(fixed::SAVED_CWD);
    direct_dos(c);
}

// The name has a drive but no backslash, so DOS looks in the current directory of C. This opens
// the right printer's file only between enter_area and leave_area. The handle has meaning only
// when true is returned.
bool Server::open_spooler(uint16_t& h) {
    bool ok = false;
    h = dos_open("C:SPOOLER", 0x02, ok);
    return ok;
}

// Reads or writes `count` bytes at `offset` of a file the server holds.
bool Server::file_at(uint16_t h, uint32_t offset, FarPtr data, uint16_t count, bool write) {
    // Function 42h with AL 0 seeks from the start of the file and takes the offset split over CX
    // (high) and DX (low).
    Regs s;
    s.set_ax(0x4200);
    s.set_bx(h);
    s.set_cx(uint16_t(offset >> 16));
    s.set_dx(uint16_t(offset));
    direct_dos(s);
    if (s.carry()) return false;
    Regs t;
    t.set_ah(write ? 0x40 : 0x3F);
    t.set_bx(h);
    t.set_cx(count);
    t.ds = data.seg;
    t.set_dx(data.off);
    direct_dos(t);
    // DOS reports a full disk or the end of the file by a smaller count with carry clear, so a
    // short transfer has to be treated as a failure too.
    return !t.carry() && t.ax() == count;
}

// The queue header and job entries of the current area's SPOOLER file, staged in the scratch area.
bool Server::read_queue(QueueHeader& q) {
    // The file is opened and closed within the call, and q is changed only when the whole header
    // was read. SCRATCH is shared by all these helpers, so its contents do not outlast the next
    // one.
    uint16_t h = 0;
    if (!open_spooler(h)) return false;
    bool ok = file_at(h, SPOOLER_QUEUE, at(fixed::SCRATCH), sizeof q, false);
    dos_close(h);
    if (ok) q = mem().read<QueueHeader>(at(fixed::SCRATCH));
    return ok;
}

bool Server::write_queue(const QueueHeader& q) {
    uint16_t h = 0;
    if (!open_spooler(h)) return false;
    mem().write(at(fixed::SCRATCH), q);
    bool ok = file_at(h, SPOOLER_QUEUE, at(fixed::SCRATCH), sizeof q, true);
    dos_close(h);
    return ok;
}

// Entries lie 20 bytes apart, so job 3 starts 60 bytes after SPOOLER_JOBS. The longest name is C:
// plus 12 characters, 14 in all, and index 14 is forced to zero so that the name can go to DOS or
// strlen whatever the file held.
bool Server::read_job_entry(uint8_t job, JobEntry& e) {
    uint16_t h = 0;
    if (!open_spooler(h)) return false;
    bool ok = file_at(h, SPOOLER_JOBS + 20u * job, at(fixed::SCRATCH), sizeof e, false);
    dos_close(h);
    if (ok) e = mem().read<JobEntry>(at(fixed::SCRATCH));
    e.name[14] = 0;
    return ok;
}

bool Server::write_job_entry(uint8_t job, const JobEntry& e) {
    uint16_t h = 0;
    if (!open_spooler(h)) return false;
    mem().write(at(fixed::SCRATCH), e);
    bool ok = file_at(h, SPOOLER_JOBS + 20u * job, at(fixed::SCRATCH), sizeof e, true);
    dos_close(h);
    return ok;
}

// A resource without a table entry counts as having paper 1. That covers serial printers, which
// set_up_printer does not add, and parallel ones beyond the table's limit.
uint8_t Server::table_paper(uint16_t id) const {
    for (const auto& [res_id, paper] : paper_table_)
        if (res_id == id) return paper;
    return 1;
}

// ---- start-up and the control record -------------------------------------------------------------------

void Server::set_up_printers() {
    tab_blanks_.assign(cfg_.printers, 0);
    // Each printer takes a control record of 142 bytes followed directly by its buffer, and the
    // areas lie one after another.
    auto area = m_.memory().span(at(lay_.printers), uint32_t(cfg_.printers) * (142u + cfg_.printer_buffer_size));
    std::fill(area.begin(), area.end(), 0x11);
    // The flags byte follows the two-byte signature. It must be marked free after the fill,
    // because set_up_printer looks for PRN_FREE to find a place.
    for (unsigned i = 0; i < cfg_.printers; ++i) m_.memory().write8(at(uint16_t(printer_offset(i) + 2)), PRN_FREE);
    // A printer that cannot be set up is reported and the loop goes on, so one bad area does not
    // keep the others out.
    for (unsigned r = 1; r < resources_loaded_; ++r)
        if (res(r).type == RESOURCE_PRINTER && !set_up_printer(r)) status_report(24);
}

bool Server::set_up_printer(unsigned r) {
    // The length test leaves 48 - 14 = 34 characters for the area path. The prefix uses 18 of
    // them, so a printer's local path may have at most 16.
    SharedResource s = res(r);
    // The spool file's record holds the area path and the file name in 48 bytes.
    if (cfg_.printer_buffer_size < MIN_PRINTER_BUFFER || area_path(s).size() + 1 + 13 > sizeof PrintJobRecord::path) return false;
    // The entry is looked up before enter_area, so a full table is refused without changing the
    // current directory.
    int free_entry = -1;
    for (unsigned i = 0; i < cfg_.printers && free_entry < 0; ++i)
        if (printer(i).flags == PRN_FREE) free_entry = int(i);
    if (free_entry < 0 || !enter_area(s)) return false;
    uint16_t h = 0;
    bool ok = open_spooler(h);
    if (!ok) {
        // An area without a SPOOLER file gets one with default settings. A divider of 2 means a
        // burst on every third tick, so 227 bytes a burst comes to about 1,370 bytes a second at
        // most.
        PrinterControl d{};
        d.signature = SIGNATURE;
        d.tick_divider = 2;
        d.burst = 227;
        d.paper = 1;
        std::string a = area_path(s);
        // Type and port are read off the end of the path. LPT1 has L as fourth character from the
        // end and gives a parallel printer on port 0; COM2 has C there and gives a serial one on
        // port 1.
        d.port_type = a.size() >= 4 && std::toupper(uint8_t(a[a.size() - 4])) == 'L' ? PORT_PARALLEL : PORT_SERIAL;
        d.port = uint16_t(a.empty() ? 0 : (a.back() - '0') - 1);
        // 0x03 sets a UART to 8 data bits, no parity and one stop bit, and the divisor 12 gives
        // 115200 / 12 = 9600 baud.
        d.line_control = 0x03;
        d.divisor = 0x0C;
        d.xon = 1;
        // Everything behind the control record is zero, which makes a queue with a count of 0 and
        // no job numbers in use.
        std::vector<uint8_t> file(SPOOLER_JOBS + 20u * JOB_NUMBERS + 20u, 0);
        std::memcpy(file.data(), &d, sizeof d);
        bool created = false;
        h = dos_create("C:SPOOLER", created);
        if (!created) {
            leave_area();
            return false;
        }
        // The file goes out in pieces of 128 bytes through SCRATCH, because DOS needs its data at
        // a segment address in the server's memory.
        for (size_t o = 0; o < file.size(); o += 0x80) {
            size_t n = std::min<size_t>(0x80, file.size() - o);
            mem().write_bytes(at(fixed::SCRATCH), std::span<const uint8_t>(file.data() + o, n));
            if (!file_at(h, uint32_t(o), at(fixed::SCRATCH), uint16_t(n), true)) break;
        }
        if (initialising_) status_report(11);
        queue_error_log_text(19);
    }
    // The signature is checked for an old file as well as for one just created; a file without it
    // is not used as a printer's control file.
    bool good = file_at(h, 0, at(fixed::SCRATCH), 2, false) && mem().read16(at(fixed::SCRATCH)) == SIGNATURE;
    dos_close(h);
    // The queue is rebuilt only at start-up. A printer added later by reconfigure_printers keeps
    // the queue its file already holds. The handle is closed first because rebuild_queue opens the
    // file itself.
    if (good && initialising_) good = rebuild_queue(s);
    leave_area();
    if (!good) return false;
    unsigned i = unsigned(free_entry);
    // load_printer_record takes the resource id from the entry and loads only an idle printer, so
    // a minimal ready entry has to be stored before it is called. The same copy serves to free the
    // entry if loading fails.
    PrinterControl p{};
    p.flags = PRN_READY;
    p.resource_id = s.id;
    put_printer(i, p);
    if (!load_printer_record(i)) {
        p.flags = PRN_FREE;
        put_printer(i, p);
        return false;
    }
    p = printer(i);
    if (p.port_type == PORT_PARALLEL) {
        // Bits 14 and 15 of the BIOS equipment word count the parallel ports. The server's port is
        // taken off the count, for example 0x8021 (two ports) becomes 0x4021. A count of zero is
        // left alone, since it would wrap to three.
        uint16_t equipment = m_.memory().read16_phys(0x410);
        unsigned lpts = equipment >> 14;
        if (lpts) m_.memory().write16_phys(0x410, uint16_t((equipment & 0x3FFF) | (lpts - 1) << 14));
        if (paper_table_.size() < PAPER_TABLE) paper_table_.push_back({s.id, p.paper});
    }
    ++printers_loaded_;
    return true;
}

// Every spool file left in the (current) area becomes a job on hold, numbered in the order DOS finds them;
// the queue and job entries are written anew. The record of each file is rewritten with where it was found.
bool Server::rebuild_queue(const SharedResource& r) {
    QueueHeader q{};
    std::vector<JobEntry> jobs(QUEUE_ENTRIES);
    // DOS keeps the state of the search in this transfer area, and find-next continues from it. It
    // must therefore stay clear of SCRATCH, which the loop overwrites for every spool file.
    const FarPtr dta = at(fixed::MESSAGE + 0x80);
    set_dta(dta);
    m_.memory().write_bytes(at(fixed::FILE_NAME), std::vector<uint8_t>{'C', ':', '*', '.', '*', 0});
    Regs f;
    f.set_ah(0x4E);
    // With attribute 0 the search returns ordinary files, and leaves out directories, hidden files
    // and system files.
    f.set_cx(0);
    f.ds = ds_;
    f.set_dx(fixed::FILE_NAME);
    direct_dos(f);
    // The search stops when the job numbers run out. Further spool files stay on the disk but get
    // no queue entry.
    for (bool found = !f.carry(); found && q.count < JOB_NUMBERS;) {
        std::string name = mem().read<FindData>(dta).name;
        if (name != "SPOOLER" && name != "SETUP") {
            bool opened = false;
            uint16_t h = dos_open("C:" + name, 0x02, opened);
            if (opened) {
                // rec is replaced only after a complete read. A file too short for a record leaves
                // it zeroed, so the marker test does not see data from the file before.
                PrintJobRecord rec{};
                if (file_at(h, 0, at(fixed::SCRATCH), sizeof rec, false)) rec = mem().read<PrintJobRecord>(at(fixed::SCRATCH));
                if (std::memcmp(rec.marker, SPOOL_MARKER, sizeof rec.marker) == 0) {
                    uint8_t job = uint8_t(q.count);
                    // The job waits on hold after the restart. With the notify flag cleared,
                    // end_job will not send a message to the connection number recorded before
                    // this start.
                    rec.settings.flags = uint8_t((rec.settings.flags | JF_HOLD) & ~JF_NOTIFY);
                    rec.job = job;
                    rec.resource_id = r.id;
                    std::string where = area_path(r);
                    std::memset(rec.path, 0, sizeof rec.path);
                    std::memcpy(rec.path, where.c_str(), where.size());
                    // The name follows the path after one zero byte, and the last byte of the
                    // field stays zero. A path of 20 characters puts the name at offset 21 with
                    // room for 26.
                    std::memcpy(rec.path + where.size() + 1, name.c_str(), std::min(name.size(), sizeof rec.path - where.size() - 2));
                    mem().write(at(fixed::SCRATCH), rec);
                    file_at(h, 0, at(fixed::SCRATCH), sizeof rec, true);
                    // Queue position and job number are the same here, as both count from zero.
                    // 0xFF marks the number as taken until remove_job sets it back to 0.
                    q.entries[q.count++] = {JOB_ON_HOLD, job};
                    q.numbers[job] = 0xFF;
                    JobEntry& e = jobs[job];
                    e.status = JOB_ON_HOLD;
                    e.date = rec.settings.date;
                    e.time = rec.settings.time;
                    std::string spool = "C:" + name;
                    std::memcpy(e.name, spool.c_str(), std::min(spool.size(), sizeof e.name - 1));
                }
                dos_close(h);
            }
        }
        // Find-next runs for skipped and unreadable files as well; otherwise the loop would see
        // the same name again.
        Regs n;
        n.set_ah(0x4F);
        direct_dos(n);
        found = !n.carry();
    }
    uint16_t h = 0;
    if (!open_spooler(h)) return false;
    // The job entries are placed straight behind the queue header and written with it, which
    // replaces entries left from the last run. A failed piece stops the loop, and the false result
    // makes set_up_printer refuse the printer.
    std::vector<uint8_t> area(sizeof q + QUEUE_ENTRIES * sizeof(JobEntry));
    std::memcpy(area.data(), &q, sizeof q);
    std::memcpy(area.data() + sizeof q, jobs.data(), QUEUE_ENTRIES * sizeof(JobEntry));
    bool ok = true;
    for (size_t o = 0; o < area.size() && ok; o += 0x80) {
        size_t n = std::min<size_t>(0x80, area.size() - o);
        mem().write_bytes(at(fixed::SCRATCH), std::span<const uint8_t>(area.data() + o, n));
        ok = file_at(h, uint32_t(SPOOLER_QUEUE + o), at(fixed::SCRATCH), uint16_t(n), true);
    }
    dos_close(h);
    if (ok && q.count) {
        queue_error_log_text(31);
        status_report(17);
    }
    return ok;
}

// Loads the area's control record into an idle printer's entry and sets its run-time fields.
bool Server::load_printer_record(unsigned i) {
    // The old entry is kept because the read below overwrites all 142 bytes with the file's
    // contents, and the resource id has to be put back from here.
    PrinterControl old = printer(i);
    int r = find_resource_by_id(old.resource_id);
    if (r < 0 || !enter_area(res(unsigned(r)))) {
        queue_error_log_text(28);
        return false;
    }
    uint16_t h = 0;
    bool ok = open_spooler(h);
    // ok changes with the later reads, so a separate flag remembers whether there is a handle to
    // close.
    const bool opened = ok;
    // A printer in the middle of a job is left untouched, and the call still returns true.
    if (ok && printer_idle(i)) {
        ok = file_at(h, 0, at(printer_offset(i)), 142, false);
        QueueHeader q{};
        if (ok) ok = file_at(h, SPOOLER_QUEUE, at(fixed::SCRATCH), sizeof q, false);
        if (ok) q = mem().read<QueueHeader>(at(fixed::SCRATCH));
        PrinterControl p = printer(i);
        if (ok) {
            // The flags now come from the file: a halted state stored there is kept, and any other
            // value becomes ready.
            p.flags = p.flags == PRN_HALTED ? PRN_HALTED : PRN_READY;
            p.resource_id = old.resource_id;
            p.end_sent = p.end_seen = p.final_ff = 0;
            p.notice = 0;
            p.failures = 0;
            p.divider_count = 0;
            p.job = 0;
            p.in_buffer = p.next_byte = 0;
            p.spool_handle = 0;
            if (p.offline_timeout < MIN_TIMEOUT) p.offline_timeout = MIN_TIMEOUT;
            p.paper = table_paper(p.resource_id);
            // 0 means no flow control, 1 may send, 2 stopped by XOFF. A stored 2 is turned into 1,
            // so a printer does not start out waiting for an XON.
            if (p.xon) p.xon = 1;
            if (p.setup_length > sizeof p.setup) p.setup_length = sizeof p.setup;
            // A port the BIOS cannot have is a configuration error, never an address to write to.
            bool port_ok = (p.port_type == PORT_PARALLEL && p.port < 3) || (p.port_type == PORT_SERIAL && serial_base(p.port));
            if (!port_ok) p.flags = PRN_HALTED;
            // Finds the earliest job held until a given time, comparing the date first and then
            // the time. A held_date of 0 means there is none; an entry that cannot be read is
            // passed over.
            p.held_date = p.held_time = 0;
            p.held_job = 0;
            for (unsigned k = 0; k < std::min<unsigned>(q.count, QUEUE_ENTRIES); ++k) {
                if (q.entries[k].status != JOB_HELD_UNTIL) continue;
                JobEntry e{};
                if (!file_at(h, SPOOLER_JOBS + 20u * q.entries[k].job, at(fixed::SCRATCH), sizeof e, false)) continue;
                e = mem().read<JobEntry>(at(fixed::SCRATCH));
                if (!p.held_date || e.date < p.held_date || (e.date == p.held_date && e.time < p.held_time)) {
                    p.held_date = e.date;
                    p.held_time = e.time;
                    p.held_job = q.entries[k].job;
                }
            }
            put_printer(i, p);
        }
    }
    if (opened) dos_close(h);
    leave_area();
    if (!ok) queue_error_log_text(28);
    return ok;
}

// ---- jobs -----------------------------------------------------------------------------------------------

void Server::start_next_job(unsigned i) {
    // May be called at any moment: a busy printer, a missing resource or a queue without a ready
    // job makes it return with nothing started.
    if (!printer_idle(i)) return;
    PrinterControl p = printer(i);
    int r = find_resource_by_id(p.resource_id);
    if (r < 0 || !enter_area(res(unsigned(r)))) return;
    QueueHeader q{};
    // The first match in queue order wins: a ready job, or one that may be printed while its file
    // is still being written.
    int k = -1;
    if (read_queue(q))
        for (unsigned n = 0; n < std::min<unsigned>(q.count, QUEUE_ENTRIES) && k < 0; ++n)
            if (q.entries[n].status == JOB_READY || (q.entries[n].status & JOB_PRINT_WHILE_OPEN)) k = int(n);
    if (k < 0) return leave_area();
    // The port is set up, and the printer setup string goes straight to it.
    if (p.port_type == PORT_SERIAL) set_up_serial_port(p);
    // These bytes bypass the buffer and send_byte, so the paper and failure checks do not apply to
    // them.
    for (unsigned n = 0; n < p.setup_length; ++n) {
        if (p.port_type == PORT_SERIAL) {
            serial_out(serial_base(p.port), p.setup[n]);
            continue;
        }
        Regs o;
        o.set_ah(0x00);
        o.set_al(p.setup[n]);
        o.set_dx(p.port);
        // The saved INT 17h handler is called directly, because on_int17 turns away calls for a
        // port that one of the server's printers uses.
        m_.call(int17_chain_, o);
    }
    uint8_t job = q.entries[k].job;
    // The print-while-open bit is carried along. The status is kept both in the queue and in the
    // job entry, so both are written; if either write fails, the job is not started.
    q.entries[k].status = uint8_t(JOB_PRINTING | (q.entries[k].status & JOB_PRINT_WHILE_OPEN));
    JobEntry e{};
    bool ok = write_queue(q) && read_job_entry(job, e);
    e.status = q.entries[k].status;
    ok = ok && write_job_entry(job, e);
    bool opened = false;
    // Mode 0x42 is read and write with sharing set to deny none, so a spool file that is still
    // open elsewhere for writing can be printed. The name is relative to the area, which must
    // still be current.
    uint16_t h = ok ? dos_open(e.name, 0x42, opened) : 0;
    FarPtr buffer = at(uint16_t(printer_offset(i) + 142));
    // The record is read into the printer's own buffer, which is unused at this point. It is
    // copied out before the banner and setup string overwrite it.
    if (!opened || !file_at(h, 0, buffer, sizeof(PrintJobRecord), false)) {
        if (opened) dos_close(h);
        return leave_area();
    }
    PrintJobRecord rec = mem().read<PrintJobRecord>(buffer);
    p = printer(i);
    p.job_flags = rec.settings.flags;
    // Counts the copies still to come after the first: 3 is stored as 2, and both 1 and 0 mean a
    // single copy.
    p.copies = rec.settings.copies ? uint8_t(rec.settings.copies - 1) : 0;
    p.job_paper = rec.settings.paper;
    p.tab_width = uint8_t(std::min<unsigned>(rec.settings.tab_width, MAX_TAB));
    p.job = job;
    p.owner = rec.owner_connection;
    p.end_sent = p.end_seen = p.final_ff = 0;
    p.spool_handle = h;
    uint16_t length = 0;
    if (p.job_flags & JF_BANNER) put_banner(i, rec, length);
    // The length comes from a file, so it is limited to the size of the array before it is used.
    unsigned setup = std::min<unsigned>(rec.settings.setup_length, sizeof rec.settings.setup);
    m_.memory().write_bytes(buffer + length, std::span<const uint8_t>(rec.settings.setup, setup));
    length = uint16_t(length + setup);
    Regs s;
    // Reading the record moved the file position, so it is set to the start of the print data,
    // where refill_printer goes on reading.
    s.set_ax(0x4200);
    s.set_bx(h);
    s.set_cx(0);
    s.set_dx(SPOOL_DATA);
    direct_dos(s);
    p.in_buffer = length;
    p.next_byte = 0;
    // With a banner or setup string in the buffer the timer starts sending at once. Otherwise the
    // empty flag asks printer_work for the first piece of the file.
    p.flags = uint8_t((p.flags & ~(PRN_PRINTING | PRN_BUFFER_EMPTY)) | (length ? PRN_PRINTING : PRN_BUFFER_EMPTY));
    if (length) p.progress = interval_marker();
    // The entry is stored after the buffer has been filled, so the sender does not find the
    // printing flag set over unfinished contents.
    put_printer(i, p);
    tab_blanks_[i] = 0;
    leave_area();
}

// The caller must have made sure that the resource exists, as the lookup result is used unchecked.
// The closing form feed puts the job itself on a new page.
void Server::put_banner(unsigned i, const PrintJobRecord& job, uint16_t& length) {
    PrinterControl p = printer(i);
    SharedResource r = res(unsigned(find_resource_by_id(p.resource_id)));
    // The fixed-width fields may be filled to the last byte, so each is cut at its first zero or
    // at its width.
    auto field = [](const char* s, size_t n) { return std::string(s, strnlen(s, n)); };
    std::string rule(60, '=');
    std::string b = "\r\n" + rule + "\r\n\n" + "Trellnet Print Server - Version 1.1" + "\r\n" +
                    field(reinterpret_cast<const char*>(cfg_.name), 16) + "/" + field(reinterpret_cast<const char*>(r.name), 16) +
                    "    Device: " + field(reinterpret_cast<const char*>(r.local_path), 48) + "\r\n\n" + date_time_text() +
                    "\r\n" + "Client printer port or file name:  " + field(job.settings.capture_name, 13) + "\r\n\n" +
                    "Print job owner:  " + field(job.owner, 10) + "\r\n\n" + rule + "\r\n\x0C";
    m_.memory().write_bytes(at(uint16_t(printer_offset(i) + 142)), std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    // The length is set, not added to, so the banner has to be the first thing in the buffer;
    // start_next_job appends the job's setup string behind it.
    length = uint16_t(b.size());
}

// Clears the job's number, removes its queue entry and writes the header back (in the current area).
void Server::remove_job(uint8_t job) {
    QueueHeader q{};
    if (!read_queue(q)) return;
    if (job < JOB_NUMBERS) q.numbers[job] = 0;
    unsigned n = std::min<unsigned>(q.count, QUEUE_ENTRIES);
    for (unsigned k = 0; k < n; ++k)
        if (q.entries[k].job == job) {
            // Later entries move down one place, which keeps the print order. With four entries
            // and a match at index 1, entries 2 and 3 move to 1 and 2, and index 3 is cleared.
            std::memmove(&q.entries[k], &q.entries[k + 1], (n - k - 1) * sizeof(QueueEntry));
            q.entries[n - 1] = {};
            --q.count;
            break;
        }
    // Written even when no entry matched, since the job number was released above.
    write_queue(q);
}

// The job is done or cancelled: the spool file goes (by the name the server gave it in the job entry), and
// the next job starts.
void Server::end_job(unsigned i, bool notify) {
    PrinterControl p = printer(i);
    if (notify && (p.job_flags & JF_NOTIFY)) notify_job_printed(p.owner);
    // The abort mark is a bit inside the stored handle and must be masked off before DOS sees it.
    // Closing comes before the delete further down, as the file should not be open then.
    dos_close(uint16_t(p.spool_handle & ~SPOOL_ABORT));
    p.flags = uint8_t(p.flags & ~(PRN_PRINTING | PRN_BUFFER_EMPTY));
    p.spool_handle = 0;
    p.in_buffer = p.next_byte = 0;
    // The idle state has to be stored before the calls at the end, because load_printer_record and
    // start_next_job both leave a busy printer alone.
    put_printer(i, p);
    int r = find_resource_by_id(p.resource_id);
    if (r >= 0 && enter_area(res(unsigned(r)))) {
        JobEntry e{};
        // Only a plain name behind C: is deleted. A backslash, slash or second colon could lead
        // out of the area, so such an entry loses its queue place but no file is removed.
        if (read_job_entry(p.job, e) && e.name[0] == 'C' && e.name[1] == ':' && !std::strpbrk(e.name + 2, "\\/:")) {
            m_.memory().write_bytes(at(fixed::FILE_NAME), std::span(reinterpret_cast<const uint8_t*>(e.name), std::strlen(e.name) + 1));
            Regs d;
            d.set_ah(0x41);
            d.ds = ds_;
            d.set_dx(fixed::FILE_NAME);
            direct_dos(d);
        }
        remove_job(p.job);
        leave_area();
    }
    // Reloading picks up changed settings and searches again for the earliest held job before the
    // next one is chosen.
    load_printer_record(i);
    start_next_job(i);
}

// ---- the scheduler's refill ------------------------------------------------------------------------------

void Server::printer_work() {
    // printer_tick uses the same flag. While a refill runs, a timer tick returns at once, so the
    // two do not change an entry at the same time.
    if (printer_busy_) return;
    printer_busy_ = true;
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        if (p.flags == PRN_FREE || !(p.flags & PRN_BUFFER_EMPTY)) continue;
        int r = find_resource_by_id(p.resource_id);
        // A resource locked by someone else is skipped; the empty flag stays set, so the next
        // round tries again.
        if (r < 0 || !lock_resource(unsigned(r), SERVER_OWNER)) continue;
        // The refill makes DOS calls. File handles belong to the current PSP, so the server's must
        // be active or the spool handle would refer to another program's file.
        hook_error_vectors();
        swap_in_server_sda();
        use_server_psp();
        refill_printer(i);
        unhook_error_vectors();
        unlock_resource(unsigned(r), SERVER_OWNER);
    }
    printer_busy_ = false;
}

// Example with a 512-byte buffer, 700 bytes of data and two copies: the reads return 512, 188 and
// 0. The 0 uses up the copy and rewinds, and 512, 188 and 0 follow again. Then the printer's setup
// string goes out, and the call after that ends the job.
void Server::refill_printer(unsigned i) {
    PrinterControl p = printer(i);
    if (p.spool_handle & SPOOL_ABORT) return end_job(i, false);
    if (p.end_sent) return end_job(i, true);
    FarPtr buffer = at(uint16_t(printer_offset(i) + 142));
    uint16_t h = p.spool_handle;
    // Gives -1 for a DOS error and otherwise the count, so that zero bytes at the end of the file
    // can be told from a failure.
    auto read = [&] {
        Regs t;
        t.set_ah(0x3F);
        t.set_bx(h);
        t.set_cx(cfg_.printer_buffer_size);
        t.ds = buffer.seg;
        t.set_dx(buffer.off);
        direct_dos(t);
        return t.carry() ? -1 : int(t.ax());
    };
    // Hands the buffer to the timer's sender. It stores p as a whole, so changes such as end_seen
    // or copies made before the call are saved with it.
    auto print = [&](uint16_t n) {
        p.in_buffer = n;
        p.next_byte = 0;
        p.progress = interval_marker();
        p.flags = uint8_t((p.flags & ~PRN_BUFFER_EMPTY) | PRN_PRINTING);
        put_printer(i, p);
        tab_blanks_[i] = 0;
    };
    // The second pass reads the first piece of the next copy after a rewind. The limit also ends
    // the job when reads keep failing, however many copies remain.
    for (int pass = 0; pass < 2; ++pass) {
        int n = read();
        if (n == cfg_.printer_buffer_size) return print(uint16_t(n));
        // While the file is still being written, a short read is not its end. With nothing to
        // send, the entry is left as it is and the next round reads again.
        if (n >= 0 && (p.job_flags & JF_WHILE_WRITTEN)) {
            if (n) print(uint16_t(n));
            return;
        }
        if (n >= 0 && !p.end_seen) {
            p.end_seen = 1;
            if ((p.job_flags & JF_FINAL_FF) && !p.final_ff) {
                p.final_ff = 1;
                // The read was short, so there is room for one more byte. final_ff keeps the form
                // feed to one per copy.
                m_.memory().write8(buffer + uint16_t(n), 0x0C);
                return print(uint16_t(n + 1));
            }
            if (n) return print(uint16_t(n));
            // Nothing was read and no form feed is due: the end is noted, the buffer stays marked
            // empty, and the next call goes on with the copies or the end of the job.
            put_printer(i, p);
            return;
        }
        // The end of the data, or a read error.
        if (p.copies) {
            --p.copies;
            p.end_seen = p.final_ff = 0;
            Regs s;
            s.set_ax(0x4200);
            s.set_bx(h);
            s.set_cx(0);
            s.set_dx(SPOOL_DATA);
            direct_dos(s);
            continue;
        }
        break;
    }
    // The printer's setup string is sent once more after the job. end_sent makes the next refill
    // call end_job when it has gone out; without a string the job ends here.
    p.end_sent = 1;
    m_.memory().write_bytes(buffer, std::span<const uint8_t>(p.setup, std::min<unsigned>(p.setup_length, sizeof p.setup)));
    if (p.setup_length) return print(p.setup_length);
    put_printer(i, p);
    end_job(i, true);
}

// ---- held jobs and reconfiguration ---------------------------------------------------------------------

// Releases, for each idle printer, its earliest held job once the DOS date and time have reached it.
void Server::periodic_printer_work() {
    Regs d;
    d.set_ah(0x2A);
    direct_dos(d);
    Regs t;
    t.set_ah(0x2C);
    direct_dos(t);
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        // held_date is 0 when load_printer_record found no held job.
        if (p.flags != PRN_READY || !p.held_date) continue;
        // DOS returns month and day in DX and hours and minutes in CX, high byte first, so plain
        // comparison works: 5 December is 0x0C05 and 14:30 is 0x0E1E.
        if (d.dx() < p.held_date || (d.dx() == p.held_date && t.cx() < p.held_time)) continue;
        int r = find_resource_by_id(p.resource_id);
        int work = -1;
        // The work is done with one receive buffer borrowed. If none is free, held_date stays set
        // and the job is tried again in a later round.
        for (unsigned b = 0; b < cfg_.receive_buffers && work < 0; ++b)
            if (mem().read8(at(buffer_at(b))) == BUFFER_FREE) work = int(b);
        if (r < 0 || work < 0) continue;
        set_state(buffer_at(unsigned(work)), BUFFER_BORROWED);
        use_server_psp();
        if (enter_area(res(unsigned(r)))) {
            QueueHeader q{};
            JobEntry e{};
            if (read_queue(q) && read_job_entry(p.held_job, e)) {
                for (unsigned k = 0; k < std::min<unsigned>(q.count, QUEUE_ENTRIES); ++k)
                    if (q.entries[k].job == p.held_job && q.entries[k].status == JOB_HELD_UNTIL) q.entries[k].status = JOB_READY;
                e.status = JOB_READY;
                write_queue(q);
                write_job_entry(p.held_job, e);
            }
            leave_area();
        }
        // Cleared so that the same job is not released again. A later held job is found when
        // load_printer_record next reads the queue, as it does at the end of a job.
        p.held_date = p.held_time = 0;
        put_printer(i, p);
        set_state(buffer_at(unsigned(work)), BUFFER_FREE);
        start_next_job(i);
    }
}

// After the RESOURCE file was read again: printers that are gone give their entry (and their port) back,
// printers that are new are set up.
void Server::reconfigure_printers() {
    // Entries of vanished printers are freed first, which makes room for the new ones set up in
    // the second loop.
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        if (p.flags == PRN_FREE) continue;
        int r = find_resource_by_id(p.resource_id);
        // The type is tested as well, since the id may now belong to a resource that is not a
        // printer.
        if (r >= 0 && res(unsigned(r)).type == RESOURCE_PRINTER) continue;
        if (p.spool_handle) dos_close(uint16_t(p.spool_handle & ~SPOOL_ABORT));
        std::erase_if(paper_table_, [&](const auto& e) { return e.first == p.resource_id; });
        if (p.port_type == PORT_PARALLEL) {
            uint16_t equipment = m_.memory().read16_phys(0x410);
            unsigned lpts = equipment >> 14;
            // Reverses what set_up_printer did to the equipment word, for example 0x4021 back to
            // 0x8021. The field has two bits, so a count of three is not raised.
            if (lpts < 3) m_.memory().write16_phys(0x410, uint16_t((equipment & 0x3FFF) | (lpts + 1) << 14));
        }
        p.flags = PRN_FREE;
        put_printer(i, p);
        if (printers_loaded_) --printers_loaded_;
    }
    for (unsigned r = 1; r < resources_loaded_; ++r) {
        SharedResource s = res(r);
        if (s.type != RESOURCE_PRINTER || find_printer_entry(s.id) >= 0) continue;
        // Unlike at start-up, the first failure ends the loop, and new printers after it are not
        // set up in this call.
        if (!set_up_printer(r)) {
            queue_error_log_text(35);
            return;
        }
    }
}

// ---- the timer's sender -----------------------------------------------------------------------------------

void Server::printer_tick() {
    if (printer_busy_) return;
    printer_busy_ = true;
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        if (p.flags == PRN_FREE || !(p.flags & PRN_PRINTING)) continue;
        // A divider of 2 gives a burst on every third tick, and 0 one on every tick. The entry is
        // stored before send_burst, which reads its own copy.
        if (++p.divider_count >= p.tick_divider + 1u) {
            p.divider_count = 0;
            put_printer(i, p);
            send_burst(i);
        } else {
            put_printer(i, p);
        }
    }
    printer_busy_ = false;
}

void Server::send_burst(unsigned i) {
    PrinterControl p = printer(i);
    FarPtr buffer = at(uint16_t(printer_offset(i) + 142));
    unsigned sent = 0;
    while (sent < p.burst && p.next_byte < p.in_buffer) {
        // The rest of the buffer is dropped, so the empty flag gets set below and refill_printer
        // then sees the abort mark and ends the job.
        if (p.spool_handle & SPOOL_ABORT) {
            p.next_byte = p.in_buffer;
            break;
        }
        uint8_t c = mem().read8(buffer + p.next_byte);
        if (c == 0x09 && (p.job_flags & JF_EXPAND_TABS) && p.tab_width) {
            // A tab is tab-width blanks; a refused blank is sent again, not the whole tab.
            bool refused = false;
            // tab_blanks_ outlives the burst. With a width of 8 and room for 3 more bytes, 3
            // blanks go now and 5 in the next burst.
            while (tab_blanks_[i] < p.tab_width && sent < p.burst) {
                if (!send_byte(i, ' ')) {
                    refused = true;
                    break;
                }
                ++tab_blanks_[i];
                ++sent;
            }
            // send_byte stores flags, failures and progress in the entry itself. Going on with the
            // older copy would undo those changes at the next put_printer.
            p = printer(i);
            if (refused || tab_blanks_[i] < p.tab_width) break;
            tab_blanks_[i] = 0;
            // The tab counts as sent only when its last blank has gone.
            ++p.next_byte;
            put_printer(i, p);
            continue;
        }
        // A refused byte stays at next_byte, and the next burst starts with it.
        if (!send_byte(i, c)) {
            p = printer(i);
            break;
        }
        p = printer(i);
        ++p.next_byte;
        ++sent;
        put_printer(i, p);
    }
    // The switch from printing to empty passes the entry from the timer's side to printer_work.
    if (p.next_byte >= p.in_buffer) p.flags = uint8_t((p.flags & ~PRN_PRINTING) | PRN_BUFFER_EMPTY);
    put_printer(i, p);
}

bool Server::send_byte(unsigned i, uint8_t byte) {
    PrinterControl p = printer(i);
    // The entry is stored on every refusal. Only refusals marked as failures count towards
    // FAILURES; waiting for paper does not.
    auto refuse = [&](bool failure) {
        if (failure) ++p.failures;
        put_printer(i, p);
        return false;
    };
    // Nothing is sent while the job wants another paper than the one loaded, and no time limit
    // applies. A notice already shown is not raised again.
    if (p.paper != p.job_paper) {
        p.flags |= PRN_NEW_FORM;
        if (p.notice != NOTICE_SHOWN) p.notice = NOTICE_RAISED;
        return refuse(false);
    }
    // After 30 failures the port is left alone and only the time since the last progress is
    // checked. Past 810 ticks the count starts over and the port is tried again; until then each
    // byte is refused at once.
    if (p.failures >= FAILURES) {
        uint16_t age = uint16_t(interval_marker() - p.progress);
        if (age > p.offline_timeout) p.flags |= PRN_OFF_LINE;
        if (age > START_OVER_TICKS) {
            p.progress = interval_marker();
            p.failures = 0;
        } else {
            if (p.notice != NOTICE_SHOWN) p.notice = NOTICE_RAISED;
            return refuse(false);
        }
    }
    if (p.port_type == PORT_SERIAL) {
        uint16_t base = serial_base(p.port);
        if (!base) return refuse(true);
        auto& io = m_.ports();
        // Bit 0 of the line status register says that a byte has arrived. 0x11 (XON) lets sending
        // go on and 0x13 (XOFF) stops it; other bytes are read and dropped.
        if (p.xon && (io.in8(uint16_t(base + 5)) & 0x01)) {
            uint8_t c = io.in8(base);
            if (c == 0x11) p.xon = 1;
            else if (c == 0x13) p.xon = 2;
        }
        // Bit 0x20 of the modem status register is data set ready. The order matters: serial_out
        // comes last, so no byte is written while the printer is paused or not ready.
        if (p.xon == 2 || !(io.in8(uint16_t(base + 6)) & 0x20) || !serial_out(base, byte)) return refuse(true);
        p.flags = uint8_t(p.flags & ~(PRN_OFF_LINE | PRN_NO_PAPER));
        p.notice = 0;
        p.failures = 0;
        p.progress = interval_marker();
        put_printer(i, p);
        return true;
    }
    if (p.port >= 3) return refuse(true);
    bool ready = false;
    for (unsigned n = 0; n < POLLS && !ready; ++n) {
        Regs s;
        s.set_ah(0x02);
        s.set_dx(p.port);
        m_.call(int17_chain_, s);
        // In the BIOS printer status, 0x20 means out of paper and 0x80 not busy. Lack of paper is
        // flagged but not counted as a failure, so the port is still asked on the next burst.
        if (s.ah() & 0x20) {
            p.flags |= PRN_NO_PAPER;
            return refuse(false);
        }
        ready = s.ah() & 0x80;
    }
    if (!ready) return refuse(true);
    Regs o;
    o.set_ah(0x00);
    o.set_al(byte);
    o.set_dx(p.port);
    // Goes to the saved handler, as on_int17 would refuse this port. Success then clears the error
    // flags, the notice and the failure count.
    m_.call(int17_chain_, o);
    p.flags = uint8_t(p.flags & ~(PRN_OFF_LINE | PRN_NO_PAPER));
    p.notice = 0;
    p.failures = 0;
    p.progress = interval_marker();
    put_printer(i, p);
    return true;
}

// ---- the ports the network printers use -------------------------------------------------------------------

// The UART of COM1 to COM4 as the BIOS data area lists it; 0 when there is none.
uint16_t Server::serial_base(uint16_t port) const { return port < 4 ? m_.memory().read16_phys(0x400u + 2u * port) : 0; }

// Writes a byte once the transmit register is empty.
bool Server::serial_out(uint16_t base, uint8_t byte) {
    // Bit 0x20 of the line status register means that the transmit register is empty. The limited
    // number of polls keeps a dead port from hanging the caller; false means the byte was not
    // written.
    auto& io = m_.ports();
    for (unsigned n = 0; n < UART_POLLS; ++n)
        if (io.in8(uint16_t(base + 5)) & 0x20) {
            io.out8(base, byte);
            return true;
        }
    return false;
}

void Server::set_up_serial_port(const PrinterControl& p) {
    uint16_t base = serial_base(p.port);
    if (!base) return;
    auto& io = m_.ports();
    // Bit 7 of the line control register turns the first two ports into the divisor latch. The
    // divisor must be written now, and line_control afterwards switches them back to data and
    // interrupt enable.
    io.out8(uint16_t(base + 3), 0x80);
    io.out8(base, p.divisor);
    io.out8(uint16_t(base + 1), 0);
    io.out8(uint16_t(base + 3), p.line_control);
    // Raises data terminal ready and request to send.
    io.out8(uint16_t(base + 4), 0x03);
    // The same port took the divisor's high byte above; now it is interrupt enable, and 0 turns
    // the UART's interrupts off, since send_byte works by polling.
    io.out8(uint16_t(base + 1), 0);
}

// A program's call for a serial port used by a network printer is answered here without reaching
// the port. During start-up and after the server is down, calls pass through.
void Server::on_int14(Regs& r) {
    if (!initialising_ && !down_ && printer_port_taken(PORT_SERIAL, r.dx())) {
        r.set_ah(0x08);
        return;
    }
    m_.call(prev(0x14), r);
}

// Freed entries keep their old port number, so the flag test is what gives a port back to
// programs.
bool Server::printer_port_taken(uint8_t type, uint16_t port) const {
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        if (p.flags != PRN_FREE && p.port_type == type && p.port == port) return true;
    }
    return false;
}

// The parallel counterpart of on_int14. The server's own output does not come through here,
// because it calls int17_chain_ directly.
void Server::on_int17(Regs& r) {
    if (!initialising_ && !down_ && printer_port_taken(PORT_PARALLEL, r.dx())) {
        r.set_ah(0x08);
        return;
    }
    m_.call(int17_chain_, r);
}

// ---- the owner's notice ---------------------------------------------------------------------------------

void Server::notify_job_printed(uint16_t id) { send_popup_text(id, ">> Your print job has printed."); }

void Server::send_popup_text(uint16_t id, const std::string& text) {
    // The owner may have logged off since the job was queued; then nothing is sent.
    if (!validate_connection(id)) return;
    ServerConnection c = conn(id);
    ipx::Header h{};
    h.packet_type = PACKET_TYPE_REPLY;
    h.destination.network = c.client.network;
    h.destination.node = c.client.node;
    h.destination.set_socket(SOCKET_CLIENT_MESSAGE);
    // The message has a fixed length of 60 bytes: one lead byte, then the text padded with blanks.
    // Text beyond 59 characters is cut off.
    std::vector<uint8_t> msg(60, ' ');
    msg[0] = 0x92;
    std::memcpy(msg.data() + 1, text.data(), std::min<size_t>(text.size(), 59));
    mem().write(at(fixed::POPUP_PACKET), h);
    mem().write_bytes(at(uint16_t(fixed::POPUP_PACKET + ipx::HEADER_SIZE)), msg);
    FarPtr e = at(fixed::POPUP_ECB);
    ipx::Ecb ev{};
    ev.set_socket(request_socket_);
    ev.fragment_count = 1;
    // Without a route to the client the message is dropped before anything is handed to IPX.
    if (!local_target(h.destination, ev.immediate)) return;
    mem().write(e, ev);
    // The length is the 30-byte IPX header plus the 60 bytes of message.
    mem().write(e + 0x24, ipx::Fragment{at(fixed::POPUP_PACKET).to_dword(), 90});
    ipx_call(ipx::FN_SEND, e);
    // Packet and control block are single fixed areas, so the call waits for the send to finish
    // before they can be reused. Giving IPX control lets it make progress, and the limit ends the
    // wait if it does not.
    for (unsigned n = 0; n < 1000 && ecb_in_use(e); ++n) {
        Regs y;
        y.set_bx(0x8000 | ipx::FN_RELINQUISH);
        m_.call(ipx_.entry(), y);
    }
}

} // namespace peernet::server
