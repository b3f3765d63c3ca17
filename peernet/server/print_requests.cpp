// The print requests: opening a job (a spool file in the printer's area and a queue entry), closing it,
// the printer's status record and cancelling a job.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>

namespace peernet::server {

namespace {
// Where the open handler keeps its records inside the request body.
constexpr uint16_t BODY_RECORD = 2, BODY_QUEUE = 0x12C;
}

// The order matters: look up, lock, check rights, create the file, take a place in the queue,
// write the record. The two guards run on every return below them in reverse order, so the area is
// left before the resource is unlocked. A locked resource gets no answer; the request goes back to
// the queue and starts over.
void Server::handle_open_print_job(uint16_t b, uint16_t c) {
    uint16_t id = mem().read16(body(b));
    int i = find_printer_entry(id);
    int ri = find_resource_by_id(id);
    if (i < 0 || ri < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_CACHED);
    if (!lock_resource(unsigned(ri), SERVER_OWNER)) return requeue_request(b);
    struct Unlock {
        Server& s;
        unsigned r;
        ~Unlock() { s.unlock_resource(r, SERVER_OWNER); }
    } unlock{*this, unsigned(ri)};
    SharedResource r = res(unsigned(ri));
    if (r.type != RESOURCE_PRINTER) return answer(b, RESULT_WRONG_RESOURCE_TYPE, 0, REPLY_CACHED);
    // Printing needs a logged-in user with the access the client's own check asks for: all rights, or rights 2.
    ServerConnection owner = conn(c);
    uint16_t rights = user_rights(r, owner.user_number);
    if (!validate_connection(c) || (owner.flags & CONN_CONTROL_ONLY) || (rights != 0 && rights != 2))
        return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_CACHED);
    // Makes the client's process slot current, so that the open below books the handle to that
    // process and the file is closed when the slot is freed.
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    if (!enter_area(r)) return answer(b, RESULT_DOS_ERROR | dos::ERROR_PATH_NOT_FOUND, 0, REPLY_CACHED);
    struct Leave {
        Server& s;
        ~Leave() { s.leave_area(); }
    } leave{*this};
    // A unique file in the area, reopened for the client's process with read and write, deny none.
    std::string dir = area_path(r) + "\\";
    // DOS function 5A takes a directory that ends in a backslash and appends the name it chose, so
    // the full path can be read back from the same place.
    write_work_path(b, dir);
    Regs u;
    u.set_ah(0x5A);
    u.set_cx(0);
    u.ds = ds_;
    u.set_dx(body(b, WORK_PATH).off);
    direct_dos(u);
    if (u.carry()) return answer(b, dos_error(u), 0, REPLY_CACHED);
    // The handle of the create call is not booked to the client, so it is closed and the file is
    // opened again through open_for_process.
    dos_close(u.ax());
    auto full = mem().read_bytes(body(b, WORK_PATH), WORK_SIZE);
    std::string path(full.begin(), std::find(full.begin(), full.end(), 0));
    std::string name = path.substr(path.rfind('\\') + 1);
    auto remove_file = [&] {
        write_work_path(b, path);
        Regs d;
        d.set_ah(0x41);
        d.ds = ds_;
        d.set_dx(body(b, WORK_PATH).off);
        direct_dos(d);
    };
    Regs o;
    o.set_ax(0x3D42);
    o.ds = ds_;
    o.set_dx(body(b, WORK_PATH).off);
    // The file exists by now. A failed open has to delete it, or it would stay in the area without
    // a queue entry.
    if (!open_for_process(o, c)) {
        uint16_t e = dos_error(o);
        remove_file();
        return answer(b, e, 0, REPLY_CACHED);
    }
    uint16_t h = o.ax();
    auto fail = [&](uint16_t e) {
        close_handle(h);
        remove_file();
        answer(b, e, 0, REPLY_CACHED);
    };
    // Find-first puts its result at the disk transfer address, here a stretch of the request body.
    // The reply takes attribute, time, date and size from it.
    set_dta(body(b, BODY_QUEUE));
    Regs f;
    f.set_ah(0x4E);
    f.set_cx(0x06);
    f.ds = ds_;
    f.set_dx(body(b, WORK_PATH).off);
    direct_dos(f);
    if (f.carry()) return fail(dos_error(f));
    FindData found = mem().read<FindData>(body(b, BODY_QUEUE));
    if (printer_idle(unsigned(i))) load_printer_record(unsigned(i));
    enter_area(r);
    // The lowest free job number, and a queue entry behind the others.
    QueueHeader q{};
    if (!read_queue(q)) return fail(RESULT_FAILED);
    int job = -1;
    // A zero marks a free number. With 0 and 1 taken and 2 given back, the new job becomes 2,
    // although its entry goes to the end of the queue.
    for (unsigned n = 0; n < JOB_NUMBERS && job < 0; ++n)
        if (!q.numbers[n]) job = int(n);
    if (job < 0 || q.count >= QUEUE_ENTRIES) return fail(RESULT_NO_JOB_NUMBER);
    JobSettings settings = mem().read<JobSettings>(body(b, BODY_RECORD));
    // The first match wins: flags 0x28 hold both JF_WHILE_WRITTEN and JF_HOLD_UNTIL and give 0x80
    // | 0x04 | 0x40 = 0xC4. A plain job gets 0x84, a held one just its hold bit.
    uint8_t status = settings.flags & JF_WHILE_WRITTEN ? JOB_OPEN | JOB_READY | JOB_PRINT_WHILE_OPEN
                     : settings.flags & JF_HOLD_UNTIL  ? JOB_HELD_UNTIL
                     : settings.flags & JF_HOLD        ? JOB_ON_HOLD
                                                       : JOB_OPEN | JOB_READY;
    q.numbers[job] = 0xFF;
    q.entries[q.count++] = {status, uint8_t(job)};
    JobEntry e{};
    e.status = status;
    e.date = settings.date;
    e.time = settings.time;
    // Drive and bare file name is the form handle_cancel_print_job expects before it deletes a
    // file. The entry starts zeroed and takes at most 14 characters, so the name ends in NUL.
    std::string spool = "C:" + name;
    std::memcpy(e.name, spool.c_str(), std::min<size_t>(spool.size(), sizeof e.name - 1));
    if (!write_queue(q) || !write_job_entry(uint8_t(job), e)) return fail(RESULT_FAILED);
    // The job's record at the start of the spool file.
    PrintJobRecord rec{};
    rec.settings = settings;
    std::memcpy(rec.owner, owner.name, 10);
    rec.job = uint8_t(job);
    rec.owner_connection = c;
    rec.resource_id = id;
    // The path field takes two strings, the area's path with its NUL and then the file name: a
    // path of 5 characters fills bytes 0 to 5, and the name starts at 6.
    std::string where = area_path(r);
    std::memcpy(rec.path, where.c_str(), where.size() + 1);
    std::memcpy(rec.path + where.size() + 1, name.c_str(), std::min(name.size() + 1, sizeof rec.path - where.size() - 1));
    std::memcpy(rec.marker, SPOOL_MARKER, sizeof rec.marker);
    mem().write(body(b, BODY_RECORD), rec);
    Regs w;
    w.set_ah(0x40);
    w.set_bx(h);
    w.set_cx(sizeof rec);
    w.ds = ds_;
    w.set_dx(body(b, BODY_RECORD).off);
    client_dos(w);
    // A short write comes back without carry, so the count in AX is compared too, and a fixed
    // error code stands in for the one DOS did not give. The job is already queued and must come
    // out again before its file is deleted.
    if (w.carry() || w.ax() != sizeof rec) {
        remove_job(uint8_t(job));
        return fail(w.carry() ? dos_error(w) : uint16_t(RESULT_DOS_ERROR | 0x1D));
    }
    // The handle finds the job when it is closed. Resource id and job number find its user for a
    // cancel, which can come after the close.
    open_jobs_[h] = {unsigned(i), uint8_t(job), c};
    job_users_[{id, uint8_t(job)}] = owner.user_number;
    // A job printed while it is written need not wait for its file to be complete. For the others
    // this start comes in handle_close_print_job.
    if ((settings.flags & JF_WHILE_WRITTEN) && printer_idle(unsigned(i))) start_next_job(unsigned(i));
    DirectoryData d{h, found.attribute, found.time, found.date, found.size};
    // The reply lies over the record in the body, so it can be built only after the record has
    // been written to the file.
    mem().write(body(b), d);
    mem().write8(body(b, sizeof d), uint8_t(job));
    answer(b, RESULT_OK, sizeof d + 1, REPLY_CACHED);
}

// Marks the job as complete in three places: the record in the spool file, the queue with the
// job's entry, and the printer's control record if it is on this job. The handle is closed even if
// an update fails, and the client gets the first error.
void Server::handle_close_print_job(uint16_t b, uint16_t c) {
    uint16_t h = mem().read16(body(b));
    auto it = open_jobs_.find(h);
    // Only an open print job of this connection is closed as one.
    if (it == open_jobs_.end() || it->second.conn != c || !handle_owned_by(h, c)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    OpenJob job = it->second;
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    PrinterControl p = printer(job.printer);
    int ri = find_resource_by_id(p.resource_id);
    if (ri < 0) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    // Nothing has been changed yet, so the request can run again from the start. No guard object
    // unlocks here: a return added below this line has to unlock by itself.
    if (!lock_resource(unsigned(ri), SERVER_OWNER)) return requeue_request(b);
    uint16_t result = RESULT_OK;
    // The record at the start of the spool file, read and written back with bit 3 of its job flags clear.
    FarPtr rec = body(b, 8);
    // Seeks to the start, then reads (3F) or writes (40) the whole record; fewer than 156 bytes
    // count as a failure. Without the seek, the write would land behind the record just read.
    auto record = [&](uint8_t function) {
        Regs s;
        s.set_ax(0x4200);
        s.set_bx(h);
        s.set_cx(0);
        s.set_dx(0);
        client_dos(s);
        if (s.carry()) return false;
        Regs t;
        t.set_ah(function);
        t.set_bx(h);
        t.set_cx(sizeof(PrintJobRecord));
        t.ds = ds_;
        t.set_dx(rec.off);
        client_dos(t);
        return !t.carry() && t.ax() == sizeof(PrintJobRecord);
    };
    bool queue = record(0x3F);
    if (queue) {
        // The job flags are the first byte of the record, so its address is theirs too.
        m_.memory().write8(rec, uint8_t(mem().read8(rec) & ~JF_WHILE_WRITTEN));
        queue = record(0x40);
    }
    if (!queue) result = RESULT_FAILED;
    if (queue) {
        if (printer_idle(job.printer)) load_printer_record(job.printer);
        QueueHeader q{};
        JobEntry e{};
        bool ok = enter_area(res(unsigned(ri)));
        if (ok) {
            ok = read_queue(q) && read_job_entry(job.job, e);
            // Status 0xC4 becomes 0x04, JOB_READY alone, while hold bits stay. The bound keeps a
            // count read from the queue file from running past the table.
            for (unsigned n = 0; ok && n < std::min<unsigned>(q.count, QUEUE_ENTRIES); ++n)
                if (q.entries[n].job == job.job) q.entries[n].status &= uint8_t(~(JOB_OPEN | JOB_PRINT_WHILE_OPEN));
            e.status &= uint8_t(~(JOB_OPEN | JOB_PRINT_WHILE_OPEN));
            ok = ok && write_queue(q) && write_job_entry(job.job, e);
            leave_area();
        }
        // Read again, because the record may have been loaded above. A printer already on this job
        // has its own copy of the job flags, which needs the same bit cleared.
        p = printer(job.printer);
        if ((p.flags & (PRN_PRINTING | PRN_BUFFER_EMPTY)) && p.job == job.job) {
            p.job_flags &= uint8_t(~JF_WHILE_WRITTEN);
            put_printer(job.printer, p);
        }
        if (!ok) result = RESULT_FAILED;
    }
    // Buffers are released while the handle still names the file. The job leaves open_jobs_ even
    // if the close then fails, so a repeated close is answered with RESULT_FAILED.
    release_handle_io_buffers(c, h);
    open_jobs_.erase(h);
    if (!close_handle(h) && result == RESULT_OK) result = uint16_t(RESULT_DOS_ERROR | (extended_error() & 0xFF));
    if (result == RESULT_OK && printer_idle(job.printer)) {
        // The client's slot has been current since select_request_process; the next job is started
        // for the server, not for that client.
        use_server_psp();
        start_next_job(job.printer);
    }
    unlock_resource(unsigned(ri), SERVER_OWNER);
    answer(b, result, 0, REPLY_CACHED);
}

// The reply overwrites the name it was asked with. Its 142 bytes are more than the 30 a connection
// can cache, so a repeated request is run again instead.
void Server::handle_printer_status(uint16_t b, uint16_t) {
    auto name = mem().read_bytes(body(b), 16);
    int ri = find_resource_by_name(name.data());
    int i = ri < 0 ? -1 : find_printer_entry(res(unsigned(ri)).id);
    if (i < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_UNCACHED);
    mem().write(body(b), printer(unsigned(i)));
    answer(b, RESULT_OK, sizeof(PrinterControl), REPLY_UNCACHED);
}

void Server::handle_cancel_print_job(uint16_t b, uint16_t c) {
    uint8_t job = mem().read8(body(b));
    auto name = mem().read_bytes(body(b, 1), 16);
    int ri = find_resource_by_name(name.data());
    int i = ri < 0 ? -1 : find_printer_entry(res(unsigned(ri)).id);
    if (i < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_CACHED);
    // The number indexes the 51 bytes of numbers below, so 51 and above must stop here.
    if (job >= JOB_NUMBERS) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    // Only the user who opened the job, or the administrator, cancels it; a connection id may have changed hands.
    SharedResource r = res(unsigned(ri));
    auto opener = job_users_.find({r.id, job});
    ServerConnection rec = conn(c);
    bool owner = opener != job_users_.end() && validate_connection(c) && !(rec.flags & CONN_CONTROL_ONLY) &&
                 opener->second == rec.user_number;
    if (!owner && !authenticated_admin(c)) return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_CACHED);
    PrinterControl p = printer(unsigned(i));
    // A job being printed is not taken out of the queue here. The abort bit in spool_handle marks
    // it, and the client has its answer at once.
    if ((p.flags & (PRN_PRINTING | PRN_BUFFER_EMPTY)) && p.job == job) {
        p.spool_handle |= SPOOL_ABORT;
        put_printer(unsigned(i), p);
        return answer(b, RESULT_OK, 0, REPLY_CACHED);
    }
    if (!enter_area(r)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    JobEntry e{};
    QueueHeader q{};
    // An entry alone does not prove that a job exists; its number must be marked as taken too.
    bool ok = read_job_entry(job, e) && read_queue(q) && q.numbers[job];
    uint16_t result = ok ? uint16_t(RESULT_OK) : uint16_t(RESULT_FAILED);
    if (ok) {
        if (e.name[0] == 'C' && e.name[1] == ':' && !std::strpbrk(e.name + 2, "\\/:")) {
            m_.memory().write_bytes(at(fixed::FILE_NAME), std::span(reinterpret_cast<const uint8_t*>(e.name), std::strlen(e.name) + 1));
            Regs d;
            d.set_ah(0x41);
            d.ds = ds_;
            d.set_dx(fixed::FILE_NAME);
            direct_dos(d);
            // The job leaves the queue even if its file could not be deleted, and the client is
            // then told of the failure.
            remove_job(job);
            if (d.carry()) result = RESULT_FAILED;
        }
    }
    leave_area();
    answer(b, result, 0, REPLY_CACHED);
}

} // namespace peernet::server
