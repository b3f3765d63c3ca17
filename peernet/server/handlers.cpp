// The request table and the handlers of the connection, resource, file and directory requests.
#include "peernet/server/control_records.h"
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace peernet::server {

namespace {

// What a request asks of resolve_request_path. Rights run the other way from what one might
// expect: 0 is full access, 1 is reading, larger values refuse both. NEED_READ therefore accepts 0
// and 1, NEED_FULL only 0.
constexpr uint8_t NEED_READ = 1, NEED_FULL = 2;
const char* const CONTROL_NAME = "TRLCTL";
const char* const CONTROL_PATH = "C:\\TRELNT\\TRLCTL";
const char* const USER_FILE_PATH = "C:\\TRELNT\\TRLCTL\\USER";

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}


// "NAME.EXT" (wildcards allowed) in the 11-byte FCB form; "*" fills the rest of its field with "?".
std::string fcb_field(const std::string& name) {
    std::string out(11, ' ');
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto fill = [&](const std::string& part, size_t at, size_t width) {
        for (size_t i = 0; i < part.size() && i < width; ++i) {
            if (part[i] == '*') {
                for (size_t j = i; j < width; ++j) out[at + j] = '?';
                return;
            }
            out[at + i] = char(std::toupper(uint8_t(part[i])));
        }
    };
    fill(base, 0, 8);
    fill(ext, 8, 3);
    return out;
}

// Whether `path` is `dir` or lies below it (both resolved).
bool inside(const std::string& path, const std::string& dir) {
    // The test for "\" right after the prefix keeps a neighbour such as "C:\TRELNT\TRLCTL2" from
    // counting as part of "C:\TRELNT\TRLCTL". Both arguments must be resolved, because the
    // comparison is byte for byte.
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '\\');
}

} // namespace

// A full name as DOS resolves it: upper case, "/" taken as "\", empty and "." components dropped, ".." taking
// away the one before, a component's trailing dots and blanks dropped and its name and extension cut to 8 and
// 3 characters. Guards compare resolved names, so that every spelling of a file meets the same decision.
std::string dos_resolved(const std::string& full) {
    // Works on text alone and asks DOS nothing, so the file need not exist.
    // "c:/data/./sub/../longfilename.text" gives the parts DATA, SUB (taken away again by "..")
    // and LONGFILE.TEX, hence "C:\DATA\LONGFILE.TEX".
    bool drive = full.size() >= 2 && full[1] == ':';
    std::string out = drive ? upper(full.substr(0, 2)) : "";
    std::vector<std::string> parts;
    size_t at = drive ? 2 : 0;
    // The bound includes full.size() so that a name ending in a separator yields one last, empty
    // component, which is dropped below. After the last component `at` is set to size + 1, which
    // ends the loop.
    while (at <= full.size()) {
        size_t next = full.find_first_of("\\/", at);
        std::string c = upper(full.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? full.size() + 1 : next + 1;
        // This has to come before the trailing dots are stripped, which would turn ".." into an
        // empty component and lose its meaning. With no component left to take away it is ignored,
        // so a name cannot climb above the root.
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
        if (c.empty()) continue;
        size_t dot = c.find('.');
        std::string base = c.substr(0, dot).substr(0, 8);
        std::string ext = dot == std::string::npos ? "" : c.substr(dot + 1).substr(0, 3);
        parts.push_back(ext.empty() ? base : base + "." + ext);
    }
    for (const std::string& p : parts) out += "\\" + p;
    // With no components left the result is the root, "C:\", instead of a bare "C:".
    return parts.empty() ? out + "\\" : out;
}

// Number of body bytes the request claims to carry. The length comes from the received IPX header,
// so a value no larger than the head gives 0 instead of wrapping around, and the upper limit keeps
// a reader within what a receive buffer can hold.
uint16_t Server::body_length(uint16_t b) const {
    uint16_t len = head(b).ipx.length();
    uint16_t n = len > sizeof(PacketHead) ? uint16_t(len - sizeof(PacketHead)) : 0;
    return std::min<uint16_t>(n, uint16_t(cfg_.receive_size + 12));
}

// The common end of the handlers. The head is read again from the buffer, so a field a handler
// stored there before, such as the connection_id of an attach, survives. `length` counts body
// bytes, which the handler must have written already.
void Server::answer(uint16_t b, uint16_t result, uint16_t length, ReplyMode mode) {
    RequestBufferHead h = head(b);
    h.request.result = result;
    h.reply_length = length;
    put_head(b, h);
    send_reply(b, mode);
}

// The connection is noted before the dispatch. Each handler gets the buffer and the connection and
// either answers the request itself or puts it back in the queue. Codes that share a handler are
// told apart by an argument (DOS function 0x39 or 0x3A, lock or unlock) or, in handle_create, by
// reading the code again.
void Server::run_handler(uint16_t b, uint16_t c) {
    current_conn_ = c;
    uint16_t code = head(b).request.code;
    switch (code) {
    case REQ_ATTACH: return handle_attach(b, c);
    case REQ_DETACH: return handle_detach(b, c);
    case REQ_CLOSE_PROCESS_FILES: return handle_close_process_files(b, c);
    case REQ_SERVER_STATS: return handle_server_stats(b, c);
    case REQ_UPDATE_SETTINGS: return handle_update_settings(b, c);
    case REQ_FIND_RESOURCE: return handle_find_resource(b, c);
    case REQ_CHDIR: return handle_chdir(b, c);
    case REQ_FIND_FIRST: return handle_find_first(b, c);
    case REQ_FIND_NEXT: return handle_find_next(b, c);
    case REQ_MKDIR: return handle_mkdir_rmdir(b, c, 0x39);
    case REQ_RMDIR: return handle_mkdir_rmdir(b, c, 0x3A);
    case REQ_DELETE: return handle_delete(b, c);
    case REQ_CREATE_OR_TRUNCATE:
    case REQ_CREATE_NEW: return handle_create(b, c);
    case REQ_DISK_SPACE: return handle_disk_space(b, c);
    case REQ_RENAME: return handle_rename(b, c);
    case REQ_FILE_ATTRIBUTES: return handle_set_attributes(b, c);
    case REQ_OPEN: return handle_open(b, c);
    case REQ_READ: return handle_read(b, c);
    case REQ_WRITE: return handle_write(b, c);
    case REQ_CLOSE: return handle_close(b, c);
    case REQ_FLUSH_ALL: return answer(b, RESULT_OK, 0, REPLY_CACHED);
    case REQ_COMMIT: return handle_commit(b, c);
    case REQ_SEEK_FROM_END: return handle_seek_from_end(b, c);
    case REQ_LOCK_RANGE: return handle_lock_range(b, c, true);
    case REQ_UNLOCK_RANGE: return handle_lock_range(b, c, false);
    case REQ_DATE_TIME: return handle_date_time(b, c);
    case REQ_LOCK_RESOURCE: return handle_lock_resource(b, c, true);
    case REQ_UNLOCK_RESOURCE: return handle_lock_resource(b, c, false);
    case REQ_OPEN_PRINT_JOB: return handle_open_print_job(b, c);
    case REQ_CLOSE_PRINT_JOB: return handle_close_print_job(b, c);
    case REQ_PRINTER_STATUS: return handle_printer_status(b, c);
    case REQ_CANCEL_PRINT_JOB: return handle_cancel_print_job(b, c);
    default: return handle_unsupported(b, c);
    }
}

// The unused codes, and those whose handlers this server does not have (the print-job requests belong to the
// spooler), are answered RESULT_FAILED.
void Server::handle_unsupported(uint16_t b, uint16_t) {
    ++stats_.unsupported;
    answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
}

// ---- resources and rights ---------------------------------------------------------------------------------

int Server::find_resource_by_id(uint16_t id) const {
    // Returns the index that res() and put_res() take, not the id, or -1. Only loaded records are
    // searched, and the first match wins.
    for (unsigned i = 0; i < resources_loaded_; ++i)
        if (res(i).id == id) return int(i);
    return -1;
}

// Both names go through field_name, so the fixed-width field of the request and that of the record
// are compared in the same form.
int Server::find_resource_by_name(const uint8_t* name) const {
    std::string wanted = field_name(name);
    for (unsigned i = 0; i < resources_loaded_; ++i) {
        SharedResource r = res(i);
        if (field_name(r.name) == wanted) return int(i);
    }
    return -1;
}

// The control directory gives all rights to user 1 and reading to everybody else; other resources follow
// their access list and default rights.
uint16_t Server::user_rights(const SharedResource& r, uint16_t user) const {
    // Returns the scale used throughout: 0 for all rights, 1 for reading, more for less. Since a
    // larger number is always the stricter one, callers can combine two answers with std::max.
    if (user == 1) return 0;
    if (r.id == 0 && field_name(r.name) == CONTROL_NAME) return 1;
    if (user == 0) return r.rights;
    // The count comes from the stored record, so it is limited to the 10 entries the loop may look
    // at. A user's own entry decides even where it grants less than the resource's default rights.
    for (unsigned i = 0; i < std::min<unsigned>(r.access_count, 10); ++i)
        if (r.access[i].user_number == user) return r.access[i].rights;
    return r.rights;
}

// What the control directory's files leave a connection, by whichever share and spelling they are reached:
// user 1 keeps all rights; anybody else gets what the control directory grants and no access at all to the
// user database or to a printer's area. 0 (no limit) outside the control directory.
uint16_t Server::control_file_rights(const std::string& resolved, uint16_t c) const {
    // `resolved` must come from dos_resolved, otherwise another spelling of the same file would
    // miss these comparisons. The result is a limit to be combined with the share's own rights,
    // which is why 0 stands for "no limit".
    if (!inside(resolved, CONTROL_PATH) || authenticated_admin(c)) return 0;
    if (resolved == USER_FILE_PATH) return NO_RIGHTS;
    for (unsigned i = 0; i < resources_loaded_; ++i) {
        SharedResource r = res(i);
        // The printer's area path is resolved as well, so that both sides of the comparison have
        // the same form.
        if (r.type == RESOURCE_PRINTER && inside(resolved, dos_resolved(area_path(r)))) return NO_RIGHTS;
    }
    return user_rights(res(0), conn(c).user_number);
}

// User number 1 alone is not enough: a control attach proves no user, so a connection flagged
// CONN_CONTROL_ONLY never counts as the administrator.
bool Server::authenticated_admin(uint16_t c) const {
    if (!validate_connection(c)) return false;
    ServerConnection rec = conn(c);
    return rec.user_number == 1 && !(rec.flags & CONN_CONTROL_ONLY);
}

// Checks the part of a path that the client supplies. An empty tail means the resource's own
// directory. "\A\.\B" passes, while "\A\..\B" is refused because a component of two or more dots
// could lead out of the resource. A colon is refused because it could name another drive or a
// device. Wildcards pass, since deletes, renames and finds use them.
uint16_t Server::check_path_tail(const std::string& tail) const {
    if (tail.empty()) return 0;
    if (tail[0] != '\\') return RESULT_ACCESS_DENIED;
    size_t at = 0;
    while (at <= tail.size()) {
        size_t next = tail.find_first_of("\\/", at);
        std::string part = tail.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (part.find(':') != std::string::npos) return RESULT_ACCESS_DENIED;
        if (part.size() >= 2 && part.find_first_not_of('.') == std::string::npos) return RESULT_ACCESS_DENIED;
        // No further separator means this was the last component; without the break `next + 1`
        // would wrap to 0 and the loop would start over.
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return 0;
}

// The size + 1 copies the terminating NUL too, which DOS needs to find the end of the name. No
// length is checked here; resolve_request_path compares the path with WORK_SIZE before it calls
// this.
void Server::write_work_path(uint16_t b, const std::string& path, uint16_t where) {
    m_.memory().write_bytes(body(b, where), std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1));
}

// Expects the resource id as a word at `path_offset` and the NUL-terminated tail right after it;
// requests that begin with another word, such as attributes or an open mode, pass 2. On 0 the
// local path is both in `full` and in the buffer's work area, ready for DS:DX. On any other result
// the work area has not been written and the caller just answers with that code.
uint16_t Server::resolve_request_path(uint16_t b, uint16_t path_offset, uint16_t c, uint8_t need, std::string& full,
                                      int& index) {
    uint16_t id = mem().read16(body(b, path_offset));
    index = find_resource_by_id(id);
    if (index < 0) return RESULT_NO_RESOURCE;
    ServerConnection rec = conn(c);
    // A control-only connection reaches the resource with id 0 and nothing else.
    if ((rec.flags & CONN_CONTROL_ONLY) && id != 0) return RESULT_ACCESS_DENIED;
    std::string tail = mem().read_cstring(body(b, uint16_t(path_offset + 2)), PATH_BYTES);
    if (uint16_t e = check_path_tail(tail)) return e;
    SharedResource r = res(unsigned(index));
    if (r.type != RESOURCE_DIRECTORY) return RESULT_WRONG_RESOURCE_TYPE;
    full = resource_path(r, tail);
    if (full.size() + 1 > WORK_SIZE) return RESULT_ACCESS_DENIED;
    // The stricter of the two answers counts. If a share of the whole drive gives a user 0 (full)
    // but the path lies in the control directory, where the same user has 1, the maximum is 1:
    // reading passes and changes are refused.
    uint16_t rights = std::max(user_rights(r, rec.user_number), control_file_rights(dos_resolved(full), c));
    if (need == NEED_READ && rights > 1) return RESULT_ACCESS_DENIED;
    if (need == NEED_FULL && rights != 0) return RESULT_ACCESS_DENIED;
    write_work_path(b, full);
    return 0;
}

// The resource's local path followed by a tail, with one "\" between them.
std::string Server::resource_path(const SharedResource& r, const std::string& tail) const {
    // The field may be filled without a NUL, so the length is limited to 47. Trailing backslashes
    // are cut, except that of a root: "C:\DATA\" becomes "C:\DATA", while "C:\" stays.
    std::string local(reinterpret_cast<const char*>(r.local_path), strnlen(reinterpret_cast<const char*>(r.local_path), 47));
    while (local.size() > 3 && local.back() == '\\') local.pop_back();
    // Only a root still ends in a backslash here: "C:\" and "\DIR" must give "C:\DIR", not
    // "C:\\DIR".
    if (!tail.empty() && !local.empty() && local.back() == '\\' && tail[0] == '\\') return local + tail.substr(1);
    return local + tail;
}

// Keeps the current directory of the drive named in `full` in the buffer's WORK_CWD area, for
// restore_cwd. A handler that gets false must not go on to change the directory, as there would be
// nothing to return to.
bool Server::save_cwd(uint16_t b, const std::string& full) {
    char drive = full.size() >= 2 && full[1] == ':' ? char(std::toupper(uint8_t(full[0]))) : 'C';
    std::string root = std::string(1, drive) + ":\\";
    write_work_path(b, root, WORK_CWD);
    Regs r;
    r.set_ah(0x47);
    r.set_dl(uint8_t(drive - 'A' + 1));
    r.ds = ds_;
    // DOS function 0x47 returns the directory without drive and leading backslash, so it is placed
    // behind the three characters "C:\" written above. At the root it returns an empty string, and
    // the area then reads "C:\", still a valid path. The drive number in DL counts from A = 1.
    r.set_si(uint16_t(body(b, WORK_CWD).off + 3));
    direct_dos(r);
    return !r.carry();
}

// The counterpart of save_cwd. It reads WORK_CWD in the same buffer, so that area must not be
// reused between the two calls. The path carries its drive, so the directory of the right drive is
// set.
void Server::restore_cwd(uint16_t b) {
    Regs r;
    r.set_ah(0x3B);
    r.ds = ds_;
    r.set_dx(body(b, WORK_CWD).off);
    direct_dos(r);
}

// DOS reports here on the last call that failed, so it has to be asked before any further DOS
// call. For that reason handle_delete and handle_rename call it ahead of restore_cwd.
uint16_t Server::extended_error() {
    Regs r;
    r.set_ah(0x59);
    r.set_bx(0);
    direct_dos(r);
    return r.ax();
}

// Test and set run with interrupts off, so that two contexts cannot both find the flag clear. The
// earlier interrupt state is put back instead of simply enabling them, because the caller may have
// had them off. A resource already locked is refused even to its present owner.
bool Server::lock_resource(unsigned index, uint16_t owner) {
    bool was = m_.interrupts_enabled();
    m_.cli();
    SharedResource r = res(index);
    bool ok = !r.lock_flag;
    if (ok) {
        r.lock_flag = 1;
        r.lock_owner = owner;
        ++stats_.locks_held;
        // Only locks of connections need a time, because expire_resource_locks passes over those
        // of SERVER_OWNER.
        if (owner != SERVER_OWNER) r.lock_time = ipx_.interval_marker();
        put_res(index, r);
    }
    if (was) m_.sti();
    return ok;
}

// Only the owner that took the lock can release it; a wrong owner or an unlocked resource gives
// false and changes nothing.
bool Server::unlock_resource(unsigned index, uint16_t owner) {
    SharedResource r = res(index);
    if (!r.lock_flag || r.lock_owner != owner) return false;
    r.lock_flag = 0;
    put_res(index, r);
    if (stats_.locks_held) --stats_.locks_held;
    return true;
}

// A lock of a connection lasts at least 540 ticks; the server's own locks are held only inside a request.
void Server::expire_resource_locks() {
    if (!stats_.locks_held) return;
    uint16_t now = ipx_.interval_marker();
    for (unsigned i = 0; i < resources_loaded_; ++i) {
        SharedResource r = res(i);
        // The difference is cut to 16 bits, so it stays right when the counter wraps: with a lock
        // time of 65000 and now 100 it is 636, which is past 540. The recorded owner is passed on
        // because unlock_resource insists on a match.
        if (r.lock_flag && r.lock_owner != SERVER_OWNER && uint16_t(now - r.lock_time) >= 540) unlock_resource(i, r.lock_owner);
    }
}

// Called when a connection is reset, since its id may soon belong to another client that must not
// inherit the locks.
void Server::release_connection_locks(uint16_t c) {
    for (unsigned i = 0; i < resources_loaded_; ++i)
        if (res(i).lock_flag && res(i).lock_owner == c) unlock_resource(i, c);
}

// ---- connections ------------------------------------------------------------------------------------------

void Server::reset_connection(uint16_t id) {
    // Write-behind data goes to disk before the handles it belongs to are closed.
    release_handle_io_buffers(id, 0xFFFF);
    free_connection_processes(id);
    release_connection_locks(id);
    forget_searches(id);
    // Forgets the stored attach answer together with the connection it described. handle_attach
    // therefore stores its new answer only after this reset.
    attaches_.erase(id);
    ServerConnection c = conn(id);
    c.magic = CONNECTION_MAGIC;
    // With CONN_IN_USE gone the record is free. The client address stays in it, so code that
    // compares addresses must look at the flag first, as handle_attach does.
    c.flags = 0;
    c.user_number = 0;
    c.idle = c.watchdog = 0;
    c.next_sequence = 0;
    c.pending = 0;
    c.cache_state = REPLY_UNCACHED;
    c.cached_length = 0;
    c.deferred_status = NO_DEFERRED_STATUS;
    put_conn(id, c);
}

// The user of `name` with the password value `password`: 0 with the record in `out`, RESULT_BAD_PASSWORD when
// the file holds no such user, or RESULT_DOS_ERROR with DOS's error when the file cannot be read.
uint16_t Server::find_user_record(const uint8_t* name, const uint8_t* password, UserRecord& out) {
    bool ok = false;
    // The reserve handle is given up before the open and taken back on both ways out; after a
    // successful open that happens only once the file is closed.
    release_reserve_handle();
    uint16_t h = dos_open("C:\\TRELNT\\TRLCTL\\USER", 0x02, ok);
    if (!ok) {
        take_reserve_handle();
        // The low byte carries DOS's own error code inside the result: a missing file, DOS error
        // 2, becomes RESULT_DOS_ERROR | 2.
        return uint16_t(RESULT_DOS_ERROR | (h & 0xFF));
    }
    FarPtr area{ds_, uint16_t(fixed::SCRATCH)};
    uint16_t result = RESULT_BAD_PASSWORD;
    uint16_t n = dos_read(h, area, sizeof(UserFileHeader), ok);
    UserFileHeader head;
    if (!ok || read_signed_record(scratch(n), head) == SignedRecord::Short) {
        result = uint16_t(RESULT_DOS_ERROR | dos::ERROR_ACCESS_DENIED);
    } else {
        // The password value is never kept beyond this search.
        UserSearch search(head, name, password);
        while (!search.done()) {
            n = dos_read(h, area, sizeof(UserRecord), ok);
            // Each record is read into the same scratch area, so the search has to take it before
            // the next read. A short read ends the loop, and the user then counts as not found.
            if (!ok || n < sizeof(UserRecord)) break;
            search.take(scratch(n));
        }
        if (search.found()) {
            out = *search.found();
            result = 0;
        }
    }
    // The scratch area still holds the last user record read, so its bytes are cleared whether or
    // not the user was found.
    auto wipe = m_.memory().span(area, sizeof(UserRecord));
    std::fill(wipe.begin(), wipe.end(), 0);
    dos_close(h);
    take_reserve_handle();
    return result;
}

// Creates, takes over or gives back a connection. It holds the server's lock on resource 0, the
// control directory, while it reads the user file; if somebody else holds that lock the request
// goes back to the queue unanswered. The order is: repeated request, user check, choice of a
// record, reset, fill in, answer.
void Server::handle_attach(uint16_t b, uint16_t) {
    if (!lock_resource(0, SERVER_OWNER)) {
        requeue_request(b);
        return;
    }
    struct Unlock {
        Server& s;
        // The destructor releases the lock on each of the many returns below.
        ~Unlock() { s.unlock_resource(0, SERVER_OWNER); }
    } unlock{*this};
    RequestBufferHead h = head(b);
    AttachRequest req{};
    // A request shorter than the structure leaves the remaining fields zero, and a longer one is
    // cut. `bytes` keeps exactly what arrived, for the comparison with earlier attaches.
    uint16_t length = std::min<uint16_t>(body_length(b), sizeof(AttachRequest));
    auto bytes = mem().read_bytes(body(b), length);
    if (length) std::memcpy(&req, bytes.data(), length);
    // The same attach again (the network delivered it twice, perhaps after later requests) gets the same
    // answer and never runs again: it would reset the connection it made.
    for (const auto& [id, made] : attaches_) {
        ServerConnection c = conn(id);
        if (!(c.flags & CONN_IN_USE) || std::memcmp(&c.client, &h.ipx.source, sizeof c.client) != 0) continue;
        // Beyond the same client address, both the sequence number and the whole body must match.
        // A new attach from the same client differs in at least one of them and takes the normal
        // way.
        if (made.sequence != h.request.sequence || made.request != bytes) continue;
        m_.memory().write_bytes(body(b), made.reply);
        h = head(b);
        h.request.connection_id = id;
        put_head(b, h);
        return answer(b, RESULT_OK, uint16_t(made.reply.size()), REPLY_RESEND);
    }
    // Nothing has been changed in the connection table at the points where this is used, so a
    // refused attach leaves the client's existing connection as it was.
    auto fail = [&](uint16_t result) { answer(b, result, 0, REPLY_UNCACHED); };
    if (req.type < ATTACH_TYPE_ATTACH || req.type > ATTACH_TYPE_CONTROL) return fail(RESULT_NOT_SUPPORTED);
    // Verify the user before any record is touched.
    UserRecord user{};
    uint16_t seed = 0;
    if (req.type != ATTACH_TYPE_CONTROL) {
        if (uint16_t e = find_user_record(req.user_name.data(), req.password.data(), user)) return fail(e);
        // The seed depends on the user, the client's node and socket, and the password value. It
        // is recomputed on each attach instead of being stored, so a later login proof can be
        // checked without a record of the first exchange.
        seed = attach_seed(user.user_number, h.ipx.source.node, h.ipx.source.socket(), req.password);
        // Every type but the plain attach and the control attach must also bring the user number
        // and a proof made from the seed. The client receives both number and seed in the reply to
        // a plain attach, so that one comes first.
        if (req.type != ATTACH_TYPE_ATTACH) {
            Name server_name{};
            std::memcpy(server_name.data(), cfg_.name, 16);
            Name record_name{};
            std::memcpy(record_name.data(), user.name, 16);
            if (req.user_number != user.user_number || req.proof != login_proof(seed, record_name, server_name))
                return fail(RESULT_BAD_PASSWORD);
        }
    }
    // One pass looks for two things: a record this node already holds and the first free one. The
    // existing record is preferred later, so a client that restarts does not use up a second slot.
    int old = -1, first_free = -1;
    for (unsigned i = 0; i < cfg_.connections; ++i) {
        ServerConnection c = conn(connection_offset(i));
        if (!(c.flags & CONN_IN_USE)) {
            if (first_free < 0) first_free = int(i);
            continue;
        }
        if (old >= 0 || c.client.node != h.ipx.source.node) continue;
        // A control attach proves no user: it takes over only a control record of the same node and socket.
        bool same_socket = std::memcmp(c.client.socket_be, h.ipx.source.socket_be, 2) == 0;
        if (req.type != ATTACH_TYPE_CONTROL || ((c.flags & CONN_CONTROL_ONLY) && same_socket)) old = int(i);
    }
    // A reconnect gets the node's record back only for the user who holds it, and only on the socket that
    // holds it (its requests from another socket would never be taken); another user's record is reset and
    // reused as for any other attach from that node.
    bool reclaim = false;
    if (old >= 0 && req.type == ATTACH_TYPE_RECONNECT) {
        ServerConnection c = conn(connection_offset(unsigned(old)));
        reclaim = !(c.flags & CONN_CONTROL_ONLY) && c.user_number == user.user_number;
        if (reclaim && std::memcmp(c.client.socket_be, h.ipx.source.socket_be, 2) != 0) return fail(RESULT_FAILED);
    }
    if (reclaim) {
        uint16_t id = connection_offset(unsigned(old));
        ServerConnection c = conn(id);
        // The record is handed back without a reset, so its open files and locks stay. The flag 0
        // tells the client so; a reconnect that gets a fresh record receives 1 instead.
        AttachReply rep{0, c.max_request, c.max_reply, 0, 0};
        m_.memory().write_bytes(body(b), std::span(reinterpret_cast<const uint8_t*>(&rep), ATTACH_REPLY_SHORT));
        h = head(b);
        h.request.connection_id = id;
        put_head(b, h);
        attaches_[id] = {h.request.sequence, bytes, mem().read_bytes(body(b), ATTACH_REPLY_SHORT)};
        return answer(b, RESULT_OK, ATTACH_REPLY_SHORT, REPLY_UNCACHED);
    }
    int slot = old >= 0 ? old : first_free;
    if (slot < 0) return fail(RESULT_NO_CONNECTION_SLOT);
    uint16_t id = connection_offset(unsigned(slot));
    // The old connection was already counted. Taking it off here balances the increment at the
    // end, so replacing a connection leaves the number of active ones unchanged.
    if (old >= 0 && stats_.active_connections) --stats_.active_connections;
    reset_connection(id);
    // The record is read after the reset, so that writing it back does not bring the old values in
    // again.
    ServerConnection c = conn(id);
    c.flags = CONN_IN_USE;
    std::memcpy(c.name, req.user_name.data(), 16);
    // A control connection keeps the user number 0 from the reset, as no user was verified for it.
    if (req.type == ATTACH_TYPE_CONTROL) c.flags |= CONN_CONTROL_ONLY;
    else c.user_number = user.user_number;
    c.client = h.ipx.source;
    uint32_t client_net = h.ipx.source.network_number();
    // The network number is stored high byte first: the bytes 00 00 01 05 give 0x105.
    uint32_t own_net = uint32_t(own_network_[0]) << 24 | uint32_t(own_network_[1]) << 16 | uint32_t(own_network_[2]) << 8 | own_network_[3];
    c.max_request = c.max_reply = negotiated_data_size(cfg_.receive_size, req.max_data, client_net, own_net);
    if (h.ipx.source.node == own_node_) c.flags |= CONN_SAME_NODE;
    put_conn(id, c);
    AttachReply rep{};
    rep.flag = req.type == ATTACH_TYPE_RECONNECT ? 1 : req.type;
    rep.max_request = c.max_request;
    rep.max_reply = c.max_reply;
    rep.seed = seed;
    rep.user_number = user.user_number;
    uint16_t len = req.type == ATTACH_TYPE_ATTACH ? sizeof(AttachReply) : ATTACH_REPLY_SHORT;
    // The reply goes over the request body. That is why the request was copied into `req` and
    // `bytes` at the start.
    m_.memory().write_bytes(body(b), std::span(reinterpret_cast<const uint8_t*>(&rep), len));
    h = head(b);
    h.request.connection_id = id;
    put_head(b, h);
    stats_.connections_peak = std::max<uint16_t>(stats_.connections_peak, ++stats_.active_connections);
    // Kept so that a second delivery of this attach can be answered with the same bytes and does
    // not reset the connection just made.
    attaches_[id] = {h.request.sequence, bytes, mem().read_bytes(body(b), len)};
    answer(b, RESULT_OK, len, REPLY_UNCACHED);
}

void Server::handle_detach(uint16_t b, uint16_t c) {
    // The reply is sent while the connection record is still intact. A detach for a connection
    // that is not valid is also answered with RESULT_OK but leaves the count alone.
    answer(b, RESULT_OK, 0, REPLY_UNCACHED);
    if (!validate_connection(c)) return;
    reset_connection(c);
    if (stats_.active_connections) --stats_.active_connections;
}

void Server::handle_close_process_files(uint16_t b, uint16_t c) {
    RequestBufferHead h = head(b);
    // A process is identified by its connection and the client's PSP together, so equal PSP values
    // on two clients do not collide.
    int s = h.request.connection_id == NO_CONNECTION ? -1 : find_process_slot(c, h.request.psp);
    if (s < 0) return answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
    select_process(c, h.request.psp);
    free_process_slot(unsigned(s));
    answer(b, RESULT_OK, 0, REPLY_UNCACHED);
}

void Server::handle_server_stats(uint16_t b, uint16_t) {
    // The reply is built byte by byte, so its layout does not depend on structure padding. The
    // order of the calls below is the wire format: adding or moving one shifts everything behind
    // it for the client.
    std::vector<uint8_t> o;
    auto u8 = [&](unsigned v) { o.push_back(uint8_t(v)); };
    auto u16 = [&](unsigned v) {
        u8(v);
        u8(v >> 8);
    };
    auto u32 = [&](uint32_t v) {
        u16(v);
        u16(v >> 16);
    };
    u16(SIGNATURE);
    u8(1), u8(1), u8(0), u8(domain_);
    // Two bytes packed into a word go out low byte first: 14:05 is 0x0E05 and is sent as 05 0E,
    // the minute before the hour. Month and day below follow the same pattern.
    u16(unsigned(start_.hour) << 8 | start_.minute), u8(start_.second);
    u16(start_.year), u16(unsigned(start_.month) << 8 | start_.day);
    u8(dos_.major_version()), u8(dos_.minor_version());
    u16(cfg_.resources + 1u), u16(resources_loaded_), u16(lay_.resources);
    for (unsigned i = 0; i < 16; ++i) u8(cfg_.name[i]);
    for (uint8_t v : own_network_) u8(v);
    for (uint8_t v : own_node_) u8(v);
    u16(request_socket_), u16(psp_), u8(share_found_), u8(audit_), u8(cfg_.config_14h), u8(cfg_.config_15h), u8(0), u8(0);
    u16(lookup_word_);
    u16(cfg_.receive_buffers), u16(cfg_.receive_size + 0x33u), u16(lay_.request_buffers), u16(cfg_.io_size), u16(cfg_.receive_size);
    u16(lay_.handle_count), u16(lay_.handle_table);
    u16(cfg_.process_slots), u16(lay_.slot_owners), u16(lay_.slot_psps), u16(lay_.slots);
    u16(cfg_.io_buffers), u16(lay_.io_headers);
    u8(stats_.idle_listens);
    u16(cfg_.connections), u16(lay_.connections), u16(lay_.spare);
    u16(cfg_.printers), u8(printers_loaded_), u16(cfg_.printer_buffer_size), u16(lay_.printers);
    u16(critical_count()), u16(local_request_ ? 1 : 0);
    u32(dos_sda_.to_dword()), u16(sda_saved_length_), u16(lay_.sda_save), u16(lay_.sda_copy), u16(sda_in_dos_size_), u16(sda_always_size_);
    u8(cfg_.wait_multiplier), u16(resident_paragraphs_);
    u32(stats_.packets_received);
    for (unsigned v : {unsigned(stats_.dropped), unsigned(stats_.resource_busy), unsigned(stats_.duplicates),
                       unsigned(stats_.connections_peak), unsigned(stats_.handles_peak), unsigned(stats_.slots_peak),
                       unsigned(stats_.watchdog_probes), unsigned(stats_.watchdog_drops), unsigned(stats_.listens_idle),
                       unsigned(stats_.reply_ecb_busy), unsigned(stats_.lookup_queries), unsigned(stats_.busy_replies),
                       unsigned(stats_.busy_for_buffers), unsigned(stats_.unsupported), unsigned(stats_.plain_writes)})
        u16(v);
    u32(stats_.io_hits), u32(stats_.io_misses);
    u16(stats_.reads_capped), u16(stats_.critical_errors);
    u32(stats_.swaps_busy), u32(stats_.swaps_idle);
    u16(stats_.forced_runs), u16(stats_.early_writes);
    u16(stats_.active_connections), u16(stats_.open_handles), u16(stats_.slots_in_use), u16(stats_.free_buffers), u16(stats_.locks_held);
    m_.memory().write_bytes(body(b), o);
    answer(b, RESULT_OK, uint16_t(o.size()), REPLY_UNCACHED);
}

void Server::handle_update_settings(uint16_t b, uint16_t c) {
    auto v = mem().read_bytes(body(b), 8);
    // The body pairs flags with values: v[0] with the word in v[1] and v[2], v[3] with v[4], v[6]
    // with v[7], while v[5] alone asks for the resources to be loaded again. A request with all
    // flags zero changes nothing, so it needs no administrator.
    bool changes = v[0] || v[3] || v[5] || v[6];
    if (changes && !authenticated_admin(c)) return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_CACHED);
    if (v[0]) lookup_word_ = uint16_t(v[1] | v[2] << 8);
    if (v[3]) audit_ = v[4];
    if (v[6]) cfg_.config_15h = v[7];
    uint16_t result = RESULT_OK;
    if (v[5]) {
        LoadResult loaded = load_resources();
        // Only a failed load is reported to the client. Too many resources is logged on the server
        // and the request still succeeds. The printers are reconfigured in either case.
        if (loaded == LoadResult::Failed) result = RESULT_NO_RESOURCE;
        else if (loaded == LoadResult::TooMany) queue_error_log_text(25);
        reconfigure_printers();
    }
    answer(b, result, 0, REPLY_CACHED);
}

void Server::handle_find_resource(uint16_t b, uint16_t c) {
    auto v = mem().read_bytes(body(b), 17);
    // The body is a type byte followed by a 16-byte name; the type asked for must be the one the
    // resource has.
    int index = find_resource_by_name(v.data() + 1);
    if (index < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_UNCACHED);
    SharedResource r = res(unsigned(index));
    if ((v[0] != RESOURCE_PRINTER && v[0] != RESOURCE_DIRECTORY) || v[0] != r.type)
        return answer(b, RESULT_WRONG_RESOURCE_TYPE, 0, REPLY_UNCACHED);
    ServerConnection rec = conn(c);
    if ((rec.flags & CONN_CONTROL_ONLY) && field_name(r.name) != CONTROL_NAME) return answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
    if (r.type == RESOURCE_DIRECTORY) {
        std::string local = reinterpret_cast<const char*>(r.local_path);
        char drive = local.empty() ? 'C' : char(std::toupper(uint8_t(local[0])));
        Regs q;
        q.set_ax(0x4408);
        q.set_bl(uint8_t(drive - 'A' + 1));
        direct_dos(q);
        // DOS function 0x4408 returns 0 in AX for removable media. Such a drive may have no disk
        // in it, so the directory is not tried there. If the query itself fails, the drive is
        // treated as fixed.
        bool removable = !q.carry() && q.ax() == 0;
        if (!removable) {
            if (!save_cwd(b, local)) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_UNCACHED);
            write_work_path(b, local);
            Regs cd;
            cd.set_ah(0x3B);
            cd.ds = ds_;
            cd.set_dx(body(b, WORK_PATH).off);
            // Changing into the directory proves that it exists. The result stays in `cd`,
            // separate from the registers restore_cwd uses, so it can be examined after the old
            // directory is back.
            direct_dos(cd);
            restore_cwd(b);
            if (cd.carry()) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_UNCACHED);
        }
    }
    m_.memory().write16(body(b), r.id);
    // The reply is three bytes: the id that later requests use to name the resource, then the
    // user's rights, with 0 meaning full access.
    m_.memory().write8(body(b, 2), uint8_t(user_rights(r, rec.user_number)));
    answer(b, RESULT_OK, 3, REPLY_UNCACHED);
}

// The server keeps no current directory for the client. It changes there and straight back, so the
// answer says only whether the directory can be entered.
void Server::handle_chdir(uint16_t b, uint16_t c) {
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 0, c, NEED_READ, full, index)) return answer(b, e, 0, REPLY_UNCACHED);
    // "D:" alone would mean the drive's current directory, so a backslash is added to name the
    // root.
    if (full.size() <= 2) write_work_path(b, full + "\\");
    if (!save_cwd(b, full)) return answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
    Regs r;
    r.set_ah(0x3B);
    r.ds = ds_;
    r.set_dx(body(b, WORK_PATH).off);
    direct_dos(r);
    restore_cwd(b);
    answer(b, r.carry() ? dos_error(r) : uint16_t(RESULT_OK), 0, REPLY_UNCACHED);
}

// `function` is DOS's 0x39 to create or 0x3A to remove a directory; everything else is the same
// for both.
void Server::handle_mkdir_rmdir(uint16_t b, uint16_t c, uint8_t function) {
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 0, c, NEED_FULL, full, index)) return answer(b, e, 0, REPLY_CACHED);
    if (!save_cwd(b, full)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    Regs r;
    r.set_ah(function);
    r.ds = ds_;
    r.set_dx(body(b, WORK_PATH).off);
    direct_dos(r);
    restore_cwd(b);
    answer(b, r.carry() ? dos_error(r) : uint16_t(RESULT_OK), 0, REPLY_CACHED);
}

void Server::handle_delete(uint16_t b, uint16_t c) {
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 0, c, NEED_FULL, full, index)) return answer(b, e, 0, REPLY_CACHED);
    size_t slash = full.find_last_of("\\/");
    std::string dir = slash == std::string::npos ? full : full.substr(0, slash);
    std::string name = slash == std::string::npos ? "" : full.substr(slash + 1);
    if (dir.size() <= 2) dir += "\\";
    if (!save_cwd(b, full)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    // This overwrites the full path in the work area; from here on only the string `full` still
    // holds it.
    write_work_path(b, dir);
    Regs cd;
    cd.set_ah(0x3B);
    cd.ds = ds_;
    cd.set_dx(body(b, WORK_PATH).off);
    direct_dos(cd);
    if (cd.carry()) {
        restore_cwd(b);
        return answer(b, dos_error(cd), 0, REPLY_CACHED);
    }
    std::vector<uint8_t> fcb(44, 0);
    // An extended FCB: 0xFF marks it, byte 6 is the attribute mask (hidden and system files match
    // too), byte 7 the drive with A = 1, and the name starts at byte 8.
    fcb[0] = 0xFF;
    fcb[6] = 0x06;
    fcb[7] = uint8_t(std::toupper(uint8_t(full[0])) - 0x40);
    std::string f = fcb_field(name);
    std::memcpy(fcb.data() + 8, f.data(), 11);
    m_.memory().write_bytes(body(b, WORK_FCB), fcb);
    Regs r;
    r.set_ah(0x13);
    r.ds = ds_;
    r.set_dx(body(b, WORK_FCB).off);
    direct_dos(r);
    uint16_t result = RESULT_OK;
    // The FCB call reports a failure only as 0xFF in AL. The reason is fetched before restore_cwd,
    // whose own DOS call could replace it.
    if (r.al() == 0xFF) result = uint16_t(RESULT_DOS_ERROR | (extended_error() & 0xFF));
    restore_cwd(b);
    answer(b, result, 0, REPLY_CACHED);
}

void Server::handle_create(uint16_t b, uint16_t c) {
    uint16_t code = head(b).request.code;
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 2, c, NEED_FULL, full, index)) return answer(b, e, 0, REPLY_CACHED);
    // A process slot is taken only by a request that passed its checks.
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    // The mask 0x27 keeps read-only, hidden, system and archive, and drops the volume label and
    // directory bits, which must not be set on a file.
    uint16_t attributes = uint16_t(mem().read16(body(b)) & 0x27);
    Regs r;
    // 0x3C empties an existing file, while 0x5B fails if the name is already there.
    r.set_ah(code == REQ_CREATE_OR_TRUNCATE ? 0x3C : 0x5B);
    r.set_cx(attributes);
    r.ds = ds_;
    r.set_dx(body(b, WORK_PATH).off);
    if (!open_for_process(r, c)) return answer(b, dos_error(r), 0, REPLY_CACHED);
    uint16_t handle = r.ax();
    // A writable file is closed and opened again with mode 0x12: reading and writing, with sharing
    // denied to all others. A read-only file could not be opened for writing again, so it keeps
    // the handle from its creation.
    if (!(attributes & 0x01)) {
        close_handle(handle);
        Regs o;
        o.set_ax(0x3D12);
        o.ds = ds_;
        o.set_dx(body(b, WORK_PATH).off);
        if (!open_for_process(o, c)) return answer(b, dos_error(o), 0, REPLY_CACHED);
        handle = o.ax();
    }
    // The find below needs a transfer area of its own. DOS's present one is noted first and put
    // back right after the call, before any error is looked at, so that no return leaves DOS
    // pointing into this buffer.
    FarPtr saved_dta = FarPtr::from_dword(mem().read32(dos_sda_ + dos::SDA_DTA));
    set_dta(body(b, WORK_FCB));
    Regs f;
    f.set_ah(0x4E);
    f.set_cx(0x06);
    f.ds = ds_;
    f.set_dx(body(b, WORK_PATH).off);
    direct_dos(f);
    set_dta(saved_dta);
    if (f.carry()) {
        // The client never learns this handle when the request fails, so it has to be closed here.
        close_handle(handle);
        return answer(b, dos_error(f), 0, REPLY_CACHED);
    }
    // Bytes 21 to 29 of DOS's find record are the attribute (1), time (2), date (2) and size (4),
    // 9 bytes in all. They follow the handle in the reply.
    auto found = mem().read_bytes(body(b, uint16_t(WORK_FCB + 21)), 9);
    m_.memory().write16(body(b), handle);
    m_.memory().write_bytes(body(b, 2), found);
    answer(b, RESULT_OK, sizeof(DirectoryData), REPLY_CACHED);
}

void Server::handle_disk_space(uint16_t b, uint16_t c) {
    int index = find_resource_by_id(mem().read16(body(b)));
    if (index < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_UNCACHED);
    SharedResource r = res(unsigned(index));
    ServerConnection rec = conn(c);
    if (r.type != RESOURCE_DIRECTORY) return answer(b, RESULT_WRONG_RESOURCE_TYPE, 0, REPLY_UNCACHED);
    // Rights up to 1 are enough, as the request only reads.
    if (((rec.flags & CONN_CONTROL_ONLY) && r.id != 0) || user_rights(r, rec.user_number) > 1)
        return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_UNCACHED);
    Regs q;
    q.set_ah(0x36);
    q.set_dl(uint8_t(std::toupper(r.local_path[0]) - 'A' + 1));
    direct_dos(q);
    if (q.ax() == 0xFFFF) return answer(b, RESULT_FAILED, 0, REPLY_UNCACHED);
    // The order in the reply is free clusters, total clusters, bytes per sector and sectors per
    // cluster, as function 0x36 returns them in BX, DX, CX and AX.
    for (uint16_t i = 0; uint16_t v : {q.bx(), q.dx(), q.cx(), q.ax()}) m_.memory().write16(body(b, uint16_t(2 * i++)), v);
    answer(b, RESULT_OK, 8, REPLY_UNCACHED);
}

void Server::handle_rename(uint16_t b, uint16_t c) {
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 0, c, NEED_FULL, full, index)) return answer(b, e, 0, REPLY_CACHED);
    std::string new_tail = mem().read_cstring(body(b, 2 + PATH_BYTES), PATH_BYTES);
    if (uint16_t e = check_path_tail(new_tail)) return answer(b, e, 0, REPLY_CACHED);
    // Two ways to rename: plain names go through function 0x56, which takes two full paths and can
    // move a file to another directory. If either name has a wildcard, the FCB rename is used,
    // which works within one directory.
    bool wild = full.find_first_of("?*") != std::string::npos || new_tail.find_first_of("?*") != std::string::npos;
    if (!wild) {
        std::string target = resource_path(res(unsigned(index)), new_tail);
        // resolve_request_path has judged only the old name. The new one lies in the same
        // resource, so the share's rights hold, but it could still point into the control
        // directory and is checked for that separately.
        if (target.size() + 1 > WORK_SIZE || control_file_rights(dos_resolved(target), c) != 0)
            return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_CACHED);
        // The FCB area serves as room for the second path, because DOS needs both names in memory
        // at once.
        write_work_path(b, target, WORK_FCB);
        Regs r2;
        r2.set_ah(0x56);
        r2.ds = ds_;
        r2.set_dx(body(b, WORK_PATH).off);
        r2.es = ds_;
        r2.set_di(body(b, WORK_FCB).off);
        direct_dos(r2);
        return answer(b, r2.carry() ? dos_error(r2) : uint16_t(RESULT_OK), 0, REPLY_CACHED);
    }
    size_t slash = full.find_last_of("\\/");
    std::string dir = full.substr(0, slash), name = full.substr(slash + 1);
    if (dir.size() <= 2) dir += "\\";
    size_t new_slash = new_tail.find_last_of("\\/");
    // Only the last component of the new name is used here. Renaming "\OLD\*.TXT" to "\NEW\*.BAK"
    // therefore leaves the files in OLD.
    std::string new_name = new_slash == std::string::npos ? new_tail : new_tail.substr(new_slash + 1);
    if (!save_cwd(b, full)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    write_work_path(b, dir);
    Regs cd;
    cd.set_ah(0x3B);
    cd.ds = ds_;
    cd.set_dx(body(b, WORK_PATH).off);
    direct_dos(cd);
    if (cd.carry()) {
        restore_cwd(b);
        return answer(b, dos_error(cd), 0, REPLY_CACHED);
    }
    std::vector<uint8_t> fcb(37, 0);
    // A plain FCB this time, unlike the extended one in handle_delete: drive at byte 0, old name
    // at byte 1, new name at byte 17. In the new name a "?" keeps the character of the old one.
    fcb[0] = uint8_t(std::toupper(uint8_t(full[0])) - 0x40);
    std::string o = fcb_field(name), n = fcb_field(new_name);
    std::memcpy(fcb.data() + 1, o.data(), 11);
    std::memcpy(fcb.data() + 17, n.data(), 11);
    m_.memory().write_bytes(body(b, WORK_FCB), fcb);
    Regs r;
    r.set_ah(0x17);
    r.ds = ds_;
    r.set_dx(body(b, WORK_FCB).off);
    direct_dos(r);
    uint16_t result = r.al() == 0xFF ? uint16_t(RESULT_DOS_ERROR | (extended_error() & 0xFF)) : uint16_t(RESULT_OK);
    restore_cwd(b);
    answer(b, result, 0, REPLY_CACHED);
}

void Server::handle_set_attributes(uint16_t b, uint16_t c) {
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 2, c, NEED_FULL, full, index)) return answer(b, e, 0, REPLY_CACHED);
    if (!save_cwd(b, full)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    Regs r;
    r.set_ax(0x4301);
    // The same mask as in handle_create: 0x31, for example, becomes 0x21, losing the directory
    // bit.
    r.set_cx(uint16_t(mem().read16(body(b)) & 0x27));
    r.ds = ds_;
    r.set_dx(body(b, WORK_PATH).off);
    client_dos(r);
    restore_cwd(b);
    answer(b, r.carry() ? dos_error(r) : uint16_t(RESULT_OK), 0, REPLY_CACHED);
}

void Server::handle_open(uint16_t b, uint16_t c) {
    uint16_t mode = mem().read16(body(b));
    std::string full;
    int index;
    // The low three bits of the mode are the access wanted. Only 0, reading, gets by with read
    // rights; any other value needs full rights.
    if (uint16_t e = resolve_request_path(b, 2, c, (mode & 7) == 0 ? NEED_READ : NEED_FULL, full, index))
        return answer(b, e, 0, REPLY_CACHED);
    // As in handle_create, the process slot is taken only once the path and the rights have been
    // accepted.
    if (uint16_t e = select_request_process(b)) return answer(b, e, 0, REPLY_CACHED);
    FarPtr saved_dta = FarPtr::from_dword(mem().read32(dos_sda_ + dos::SDA_DTA));
    set_dta(body(b, WORK_FCB));
    Regs f;
    f.set_ah(0x4E);
    // The mask lets hidden and system files and directories be found as well. If nothing matches,
    // the client gets DOS error 2, file not found, without an attempt to open.
    f.set_cx(0x16);
    f.ds = ds_;
    f.set_dx(body(b, WORK_PATH).off);
    direct_dos(f);
    set_dta(saved_dta);
    if (f.carry()) return answer(b, RESULT_DOS_ERROR | 0x02, 0, REPLY_CACHED);
    auto found = mem().read_bytes(body(b, uint16_t(WORK_FCB + 21)), 9);
    Regs o;
    o.set_ah(0x3D);
    o.set_al(uint8_t(mode));
    o.ds = ds_;
    o.set_dx(body(b, WORK_PATH).off);
    if (!open_for_process(o, c)) {
        // The open's own code is saved before the extended error is asked for. When DOS failed the
        // call through its critical-error handler, the client gets the open's code under
        // RESULT_DOS_CRITICAL; otherwise it gets the extended error.
        uint16_t own = o.ax(), ext = extended_error();
        if ((ext & 0xFF) == dos::ERROR_FAIL_ON_INT24) return answer(b, uint16_t(RESULT_DOS_CRITICAL | (own & 0xFF)), 0, REPLY_CACHED);
        return answer(b, uint16_t(RESULT_DOS_ERROR | (ext & 0xFF)), 0, REPLY_CACHED);
    }
    m_.memory().write16(body(b), o.ax());
    m_.memory().write_bytes(body(b, 2), found);
    answer(b, RESULT_OK, sizeof(DirectoryData), REPLY_CACHED);
}

// ---- finds ----------------------------------------------------------------------------------------------

void Server::remember_search(uint16_t c, const uint8_t* state) {
    std::array<uint8_t, 20> s;
    // The drive byte in front of the state is left out, because handle_find_next replaces it with
    // the server's own value anyway.
    std::memcpy(s.data(), state + 1, 20);
    auto& list = searches_[c];
    if (std::find(list.begin(), list.end(), s) != list.end()) return;
    // At most 8 states are kept for each connection; the ninth pushes out the oldest, and
    // continuing that search then ends with "no more files".
    if (list.size() >= 8) list.erase(list.begin());
    list.push_back(s);
}

// The client carries the search state between requests. DOS trusts its contents, so only states
// this server gave to this same connection are accepted back.
bool Server::issued_search(uint16_t c, const uint8_t* state) const {
    auto it = searches_.find(c);
    if (it == searches_.end()) return false;
    std::array<uint8_t, 20> s;
    std::memcpy(s.data(), state + 1, 20);
    return std::find(it->second.begin(), it->second.end(), s) != it->second.end();
}

void Server::forget_searches(uint16_t c) { searches_.erase(c); }

void Server::handle_find_first(uint16_t b, uint16_t c) {
    std::string full;
    int index;
    if (uint16_t e = resolve_request_path(b, 2, c, NEED_READ, full, index)) return answer(b, e, 0, REPLY_UNCACHED);
    std::string tail = mem().read_cstring(body(b, 4), PATH_BYTES);
    // True when the tail has no second separator, so that the search runs in the resource's top
    // directory: "\*.*" is there, "\SUB\*.*" is not. The tail must be read now, because the find
    // record is about to overwrite it.
    bool at_root = tail.size() <= 1 || tail.find_first_of("\\/", 1) == std::string::npos;
    FarPtr saved_dta = FarPtr::from_dword(mem().read32(dos_sda_ + dos::SDA_DTA));
    Regs d;
    d.set_ah(0x1A);
    d.ds = ds_;
    // DOS writes its find record straight into the reply, behind the first word of the body. That
    // word still holds the search attributes when they are read below.
    d.set_dx(body(b, 2).off);
    direct_dos(d);
    Regs f;
    f.set_ah(0x4E);
    f.set_cx(mem().read16(body(b)));
    f.ds = ds_;
    f.set_dx(body(b, WORK_PATH).off);
    direct_dos(f);
    uint16_t result = f.carry() ? dos_error(f) : uint16_t(RESULT_OK);
    if (!f.carry()) {
        SharedResource r = res(unsigned(index));
        // The drive byte is kept on the server, and handle_find_next takes it from there.
        r.find_drive = mem().read8(body(b, 2));
        put_res(unsigned(index), r);
        // Offset 30 is the name in the find record. In the resource's top directory "." and ".."
        // are skipped, since they would show the client a parent outside the share. Running out of
        // entries here ends the search with DOS's error.
        while (at_root && mem().read8(body(b, 2 + 30)) == '.') {
            Regs n;
            n.set_ah(0x4F);
            direct_dos(n);
            if (n.carry()) {
                result = dos_error(n);
                break;
            }
        }
        // Recorded after the skipping, since each further find changes the state and the client
        // will send back this last one.
        if (result == RESULT_OK) remember_search(c, mem().read_bytes(body(b, 2), 21).data());
    }
    // The local program's own address comes back with DOS's data area when the loop ends.
    set_dta(saved_dta);
    answer(b, result, result == RESULT_OK ? 2 + sizeof(FindData) : 0, REPLY_UNCACHED);
}

void Server::handle_find_next(uint16_t b, uint16_t c) {
    int index = find_resource_by_id(mem().read16(body(b)));
    if (index < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_UNCACHED);
    SharedResource r = res(unsigned(index));
    ServerConnection rec = conn(c);
    if (r.type != RESOURCE_DIRECTORY) return answer(b, RESULT_WRONG_RESOURCE_TYPE, 0, REPLY_UNCACHED);
    if (((rec.flags & CONN_CONTROL_ONLY) && r.id != 0) || user_rights(r, rec.user_number) > 1)
        return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_UNCACHED);
    auto state = mem().read_bytes(body(b, 2), 21);
    // An unknown or forgotten state looks to the client like the normal end of a search, and DOS
    // never sees it.
    if (!issued_search(c, state.data())) return answer(b, RESULT_DOS_ERROR | dos::ERROR_NO_MORE_FILES, 0, REPLY_UNCACHED);
    // Whatever drive byte the client sent is overwritten with the one recorded by
    // handle_find_first.
    m_.memory().write8(body(b, 2), r.find_drive);
    FarPtr saved_dta = FarPtr::from_dword(mem().read32(dos_sda_ + dos::SDA_DTA));
    Regs d;
    d.set_ah(0x1A);
    d.ds = ds_;
    d.set_dx(body(b, 2).off);
    direct_dos(d);
    Regs n;
    n.set_ah(0x4F);
    direct_dos(n);
    set_dta(saved_dta);
    if (n.carry()) return answer(b, dos_error(n), 0, REPLY_UNCACHED);
    // DOS has moved the state on, so the new one must be recorded, or the client's next request
    // would be refused.
    remember_search(c, mem().read_bytes(body(b, 2), 21).data());
    answer(b, RESULT_OK, 2 + sizeof(FindData), REPLY_UNCACHED);
}

// ---- date, time and resource locks ---------------------------------------------------------------------------

void Server::handle_date_time(uint16_t b, uint16_t c) {
    auto v = mem().read_bytes(body(b), 8);
    // The first byte selects the direction: 0 reads the clock, which is open to everybody,
    // anything else sets it from the following seven bytes.
    if (v[0] == 0) {
        Regs d, t;
        d.set_ah(0x2A);
        direct_dos(d);
        t.set_ah(0x2C);
        direct_dos(t);
        // Year with its low byte first, month, day, hour, minute, second: the same order the
        // setting request uses from v[1] on.
        const uint8_t out[7] = {uint8_t(d.cx()), uint8_t(d.cx() >> 8), d.dh(), d.dl(), t.ch(), t.cl(), t.dh()};
        m_.memory().write_bytes(body(b), out);
        return answer(b, RESULT_OK, 7, REPLY_CACHED);
    }
    if (!authenticated_admin(c)) return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_CACHED);
    Regs d;
    d.set_ah(0x2B);
    // The year arrives low byte first: CA 07 gives 0x07CA, which is 1994.
    d.set_cx(uint16_t(v[1] | v[2] << 8));
    d.set_dh(v[3]);
    d.set_dl(v[4]);
    direct_dos(d);
    // The date is set first, so a date DOS refuses leaves the time untouched.
    if (d.al() == 0xFF) return answer(b, RESULT_DOS_ERROR | 0xFF, 0, REPLY_CACHED);
    Regs t;
    t.set_ah(0x2D);
    t.set_ch(v[5]);
    t.set_cl(v[6]);
    t.set_dh(v[7]);
    t.set_dl(0);
    direct_dos(t);
    answer(b, t.al() == 0xFF ? uint16_t(RESULT_DOS_ERROR | 0xFF) : uint16_t(RESULT_OK), 0, REPLY_CACHED);
}

void Server::handle_lock_resource(uint16_t b, uint16_t c, bool lock) {
    if (!authenticated_admin(c)) return answer(b, RESULT_ACCESS_DENIED, 0, REPLY_CACHED);
    auto name = mem().read_bytes(body(b), NAME_BYTES);
    int index = find_resource_by_name(name.data());
    if (index < 0) return answer(b, RESULT_NO_RESOURCE, 0, REPLY_CACHED);
    if (lock) {
        // A resource that is already locked does not make the request fail: it goes back to the
        // queue and is tried again, so the client waits until the lock is released or expires.
        if (!lock_resource(unsigned(index), c)) return requeue_request(b);
        return answer(b, RESULT_OK, 0, REPLY_CACHED);
    }
    // Fails when the connection does not hold the lock, for instance because it expired in the
    // meantime.
    if (!unlock_resource(unsigned(index), c)) return answer(b, RESULT_FAILED, 0, REPLY_CACHED);
    // The administrator may have changed a printer's settings while it was locked: they are read again.
    int printer = res(unsigned(index)).type == RESOURCE_PRINTER ? find_printer_entry(res(unsigned(index)).id) : -1;
    // The server takes the lock itself while it reads the settings. If another owner got it first,
    // or the printer is busy, the reading is left out and the unlock still succeeds.
    if (printer >= 0 && lock_resource(unsigned(index), SERVER_OWNER)) {
        if (printer_idle(unsigned(printer))) load_printer_record(unsigned(printer));
        unlock_resource(unsigned(index), SERVER_OWNER);
    }
    answer(b, RESULT_OK, 0, REPLY_CACHED);
}

} // namespace peernet::server
