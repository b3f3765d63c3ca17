// The calls a file server needs from DOS: the server call (5D00h) that runs a call on behalf of another
// machine and process, file sharing and range locks keyed by them, FCB delete and rename, create-unique, the
// date and time, the extended error and the removable-media query.
#include "platform/dos/dos.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>

namespace dos {

namespace fs = std::filesystem;

namespace {

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in(unsigned y, unsigned m) {
    static const uint8_t d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// An FCB name field (8 + 3, blank padded) as a name with a dot.
std::string from_fcb(const uint8_t* f) {
    std::string base(reinterpret_cast<const char*>(f), 8), ext(reinterpret_cast<const char*>(f + 8), 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

bool fcb_match(const std::string& pattern_fcb, const std::string& name) {
    std::string n = fcb_name(name);
    for (size_t i = 0; i < 11; ++i)
        if (pattern_fcb[i] != '?' && pattern_fcb[i] != n[i]) return false;
    return true;
}

} // namespace

void set_host_file_time(const std::string& host, uint16_t time, uint16_t date) {
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    std::time_t t = timegm(&tm);
    auto sys = std::chrono::system_clock::from_time_t(t);
    auto file = fs::file_time_type::clock::now() +
                std::chrono::duration_cast<fs::file_time_type::duration>(sys - std::chrono::system_clock::now());
    std::error_code ec;
    fs::last_write_time(host, file, ec);
}

void Dos::set_date_time(const DateTime& dt) {
    date_time_ = dt;
    date_time_set_at_ = m_.clock().now();
}

Dos::DateTime Dos::date_time() const {
    DateTime dt = date_time_;
    uint64_t seconds = (m_.clock().now() - date_time_set_at_) / 1000000000ull;
    uint64_t total = dt.hour * 3600ull + dt.minute * 60ull + dt.second + seconds;
    uint64_t days = total / 86400;
    total %= 86400;
    dt.hour = uint8_t(total / 3600);
    dt.minute = uint8_t(total / 60 % 60);
    dt.second = uint8_t(total % 60);
    for (; days; --days) {
        if (++dt.day > days_in(dt.year, dt.month)) {
            dt.day = 1;
            if (++dt.month > 12) {
                dt.month = 1;
                ++dt.year;
            }
        }
    }
    return dt;
}

bool Dos::dispatch_more(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    switch (r.ah()) {
    case 0x13: fcb_delete(r); return true;
    case 0x17: fcb_rename(r); return true;
    case 0x2A: {
        DateTime dt = date_time();
        r.set_cx(dt.year);
        r.set_dh(dt.month);
        r.set_dl(dt.day);
        // Day of the week: 1 Jan 1980 was a Tuesday.
        unsigned days = 0;
        for (unsigned y = 1980; y < dt.year; ++y) days += leap(y) ? 366 : 365;
        for (unsigned m = 1; m < dt.month; ++m) days += days_in(dt.year, m);
        days += dt.day - 1u;
        r.set_al(uint8_t((days + 2) % 7));
        return true;
    }
    case 0x2B: {
        DateTime dt = date_time();
        if (r.cx() < 1980 || r.cx() > 2099 || r.dh() < 1 || r.dh() > 12 || r.dl() < 1 || r.dl() > days_in(r.cx(), r.dh())) {
            r.set_al(0xFF);
            return true;
        }
        dt.year = r.cx();
        dt.month = r.dh();
        dt.day = r.dl();
        set_date_time(dt);
        r.set_al(0);
        return true;
    }
    case 0x2C: {
        DateTime dt = date_time();
        r.set_ch(dt.hour);
        r.set_cl(dt.minute);
        r.set_dh(dt.second);
        r.set_dl(0);
        return true;
    }
    case 0x2D: {
        DateTime dt = date_time();
        if (r.ch() > 23 || r.cl() > 59 || r.dh() > 59 || r.dl() > 99) {
            r.set_al(0xFF);
            return true;
        }
        dt.hour = r.ch();
        dt.minute = r.cl();
        dt.second = r.dh();
        set_date_time(dt);
        r.set_al(0);
        return true;
    }
    case 0x44:
        if (r.al() != 0x08) return false;
        {
            unsigned d = r.bl() ? r.bl() - 1u : mem.read8_phys((sda() + SDA_CURRENT_DRIVE).real_linear());
            if (!drives_.contains(d)) {
                set_error(r, ERROR_INVALID_DRIVE);
                return true;
            }
            r.set_ax(1);  // fixed disks only
        }
        return true;
    case 0x59:
        r.set_ax(mem.read16_phys((sda() + SDA_EXTENDED_ERROR).real_linear()));
        r.set_bh(mem.read8_phys((sda() + SDA_CLASS).real_linear()));
        r.set_bl(mem.read8_phys((sda() + SDA_ACTION).real_linear()));
        r.set_ch(mem.read8_phys((sda() + SDA_LOCUS).real_linear()));
        return true;
    case 0x5A: create_unique(r); return true;
    case 0x5C: lock_range(r); return true;
    default:
        return false;
    }
}

// 5D00h: DS:DX points at the registers of the call to make (AX, BX, CX, DX, SI, DI, DS, ES, reserved,
// computer id, process id). The call runs with the computer id and process id as the owner of what it opens
// and locks; its registers come back in the caller's, except DX, which keeps the caller's.
void Dos::server_call(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    x86::FarPtr list{r.ds, r.dx()};
    x86::Regs inner = r;
    inner.set_ax(mem.read16(list + 0));
    inner.set_bx(mem.read16(list + 2));
    inner.set_cx(mem.read16(list + 4));
    inner.set_dx(mem.read16(list + 6));
    inner.set_si(mem.read16(list + 8));
    inner.set_di(mem.read16(list + 10));
    inner.ds = mem.read16(list + 12);
    inner.es = mem.read16(list + 14);
    if (inner.ah() == 0x5D && inner.al() == 0x00) return set_error(r, ERROR_INVALID_FUNCTION);
    uint16_t saved_machine = caller_machine_, saved_process = caller_process_;
    caller_machine_ = mem.read16(list + 18);
    caller_process_ = mem.read16(list + 20);
    struct Restore {
        Dos& d;
        uint16_t m, p;
        ~Restore() {
            d.caller_machine_ = m;
            d.caller_process_ = p;
        }
    } restore{*this, saved_machine, saved_process};
    dispatch21(inner);
    uint16_t dx = r.dx(), ds = r.ds, es = r.es;
    r = inner;
    r.ds = ds;
    r.es = es;
    if (mem.read16(list + 0) >> 8 != 0x42) r.set_dx(dx);
}

// Sharing: an open is refused when an open of the same file by another owner denies the new access, or the
// new sharing mode denies an access already granted. Compatibility mode (0) shares like deny-none.
bool Dos::sharing_allows(const std::string& host, uint8_t access, uint8_t sharing) const {
    auto denies = [](uint8_t mode, uint8_t acc) {
        bool reads = acc == 0 || acc == 2, writes = acc == 1 || acc == 2;
        switch (mode) {
        case 0x10: return true;
        case 0x20: return writes;
        case 0x30: return reads;
        default: return false;
        }
    };
    for (const auto& [index, f] : open_) {
        if (f.host_path != host) continue;
        if (f.machine == owner_machine() && f.process == owner_process() && f.sharing == 0 && sharing == 0) continue;
        if (denies(f.sharing, access) || denies(sharing, f.access)) return false;
    }
    return true;
}

bool Dos::range_locked(int sft, uint32_t offset, uint32_t length) const {
    auto it = open_.find(sft);
    if (it == open_.end() || length == 0) return false;
    for (const Lock& l : locks_) {
        if (l.host_path != it->second.host_path || l.sft == sft) continue;
        if (offset < l.offset + l.length && l.offset < offset + length) return true;
    }
    return false;
}

void Dos::drop_locks(int sft) {
    std::erase_if(locks_, [sft](const Lock& l) { return l.sft == sft; });
}

// 5C00h lock, 5C01h unlock: BX handle, CX:DX offset, SI:DI length.
void Dos::lock_range(x86::Regs& r) {
    int index = jft_lookup(r.bx());
    if (index < 0 || !open_.contains(index)) return set_error(r, ERROR_INVALID_HANDLE);
    uint32_t offset = uint32_t(r.cx()) << 16 | r.dx(), length = uint32_t(r.si()) << 16 | r.di();
    const std::string& host = open_[index].host_path;
    if (r.al() == 0x00) {
        for (const Lock& l : locks_)
            if (l.host_path == host && offset < l.offset + l.length && l.offset < offset + length)
                return set_error(r, ERROR_LOCK_VIOLATION);
        locks_.push_back({host, offset, length, index});
    } else if (r.al() == 0x01) {
        auto it = std::find_if(locks_.begin(), locks_.end(), [&](const Lock& l) {
            return l.sft == index && l.offset == offset && l.length == length;
        });
        if (it == locks_.end()) return set_error(r, ERROR_LOCK_VIOLATION);
        locks_.erase(it);
    } else {
        set_error(r, ERROR_INVALID_FUNCTION);
    }
}

// 13h: FCB delete at DS:DX (an extended FCB starts with FFh); wildcards delete every match. AL=0 when at
// least one file went, FFh otherwise.
void Dos::fcb_delete(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    x86::FarPtr fcb{r.ds, r.dx()};
    uint8_t attributes = 0;
    if (mem.read8(fcb) == 0xFF) {
        attributes = mem.read8(fcb + 6);
        fcb = fcb + 7;
    }
    uint8_t drive_byte = mem.read8(fcb);
    unsigned drive = drive_byte ? drive_byte - 1u : mem.read8_phys((sda() + SDA_CURRENT_DRIVE).real_linear());
    if (!drives_.contains(drive)) {
        set_error(r, ERROR_INVALID_DRIVE);
        r.set_al(0xFF);
        return;
    }
    auto name = mem.read_bytes(fcb + 1, 11);
    std::string pattern(name.begin(), name.end());
    ResolvedPath dir;
    if (resolve_on_drive(drives_[drive], drive, "", current_directory(drive), false, dir)) {
        set_error(r, ERROR_PATH_NOT_FOUND);
        r.set_al(0xFF);
        return;
    }
    unsigned deleted = 0;
    std::error_code ec;
    for (const HostEntry& e : list_matching(dir.host, "*.*", attributes)) {
        if ((e.attributes & 0x10) || !fcb_match(pattern, e.name)) continue;
        bool open = std::any_of(open_.begin(), open_.end(), [&](const auto& kv) { return kv.second.host_path == e.host; });
        if (open) continue;
        if (fs::remove(e.host, ec)) ++deleted;
    }
    r.set_carry(false);
    if (deleted) {
        r.set_al(0);
    } else {
        r.set_al(0xFF);
        mem.write16_phys((sda() + SDA_EXTENDED_ERROR).real_linear(), ERROR_FILE_NOT_FOUND);
    }
}

// 17h: FCB rename; the old name at +1, the new one 16 bytes further (+17); "?" in the new name keeps the
// old name's character.
void Dos::fcb_rename(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    x86::FarPtr fcb{r.ds, r.dx()};
    if (mem.read8(fcb) == 0xFF) fcb = fcb + 7;
    uint8_t drive_byte = mem.read8(fcb);
    unsigned drive = drive_byte ? drive_byte - 1u : mem.read8_phys((sda() + SDA_CURRENT_DRIVE).real_linear());
    r.set_carry(false);
    auto fail_fcb = [&](uint16_t error) {
        r.set_al(0xFF);
        mem.write16_phys((sda() + SDA_EXTENDED_ERROR).real_linear(), error);
    };
    if (!drives_.contains(drive)) return fail_fcb(ERROR_INVALID_DRIVE);
    auto old_bytes = mem.read_bytes(fcb + 1, 11), new_bytes = mem.read_bytes(fcb + 17, 11);
    std::string pattern(old_bytes.begin(), old_bytes.end());
    ResolvedPath dir;
    if (resolve_on_drive(drives_[drive], drive, "", current_directory(drive), false, dir)) return fail_fcb(ERROR_PATH_NOT_FOUND);
    unsigned renamed = 0;
    std::error_code ec;
    for (const HostEntry& e : list_matching(dir.host, "*.*", 0x06)) {
        if (!fcb_match(pattern, e.name)) continue;
        std::string old_fcb = fcb_name(e.name);
        uint8_t target[11];
        for (size_t i = 0; i < 11; ++i) target[i] = new_bytes[i] == '?' ? uint8_t(old_fcb[i]) : new_bytes[i];
        std::string to = from_fcb(target);
        ResolvedPath dest;
        if (to.empty() || resolve_on_drive(drives_[drive], drive, to, dir.dos.substr(2), false, dest)) continue;
        if (fs::exists(dest.host, ec)) continue;
        fs::rename(e.host, dest.host, ec);
        if (!ec) ++renamed;
    }
    if (renamed) r.set_al(0);
    else fail_fcb(ERROR_FILE_NOT_FOUND);
}

// 5Ah: DS:DX a directory path ending in "\"; a new file of a made-up name is created there and the name
// appended to the path.
void Dos::create_unique(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    std::string dir = mem.read_cstring({r.ds, r.dx()}, 120);
    for (unsigned n = 0; n < 0x10000; ++n) {
        char name[9];
        std::snprintf(name, sizeof name, "%08X", (unsigned(m_.clock().now() / 1000) + n) & 0xFFFFFFFF);
        std::string full = dir + name;
        ResolvedPath p;
        x86::Regs probe = r;
        mem.write_bytes({r.ds, r.dx()}, std::span(reinterpret_cast<const uint8_t*>(full.c_str()), full.size() + 1));
        std::optional<ResolvedPath> resolved = resolve(probe, {r.ds, r.dx()});
        if (!resolved) {
            mem.write_bytes({r.ds, r.dx()}, std::span(reinterpret_cast<const uint8_t*>(dir.c_str()), dir.size() + 1));
            return set_error(r, ERROR_PATH_NOT_FOUND);
        }
        std::error_code ec;
        if (fs::exists(resolved->host, ec)) continue;
        open_file(r, true, true);
        return;
    }
    set_error(r, ERROR_FILE_EXISTS);
}

} // namespace dos
