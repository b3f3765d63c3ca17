/*
 * Maps DOS paths and wildcard searches onto a host directory that stands for a drive. A path is
 * upper-cased, split into 8.3 components and walked from the drive's root, looking names up
 * without regard to case; failures come back as DOS error codes. A search lists one host directory
 * and keeps the entries that DOS could name and that match an upper-case pattern. Nothing is
 * cached between calls, so results follow the host's current state.
 */
#include "platform/dos/files.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace dos {

namespace fs = std::filesystem;

namespace {

bool valid_char(char c, bool allow_wildcards) {
    // The cast keeps bytes from 0x80 up out of this test; as signed chars they would be negative
    // and be refused as control characters.
    if (uint8_t(c) < 0x20) return false;
    if (c == '?' || c == '*') return allow_wildcards;
    static const std::string bad = "\"+,/:;<=>[]|\\";
    return bad.find(c) == std::string::npos;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

// An 8.3 component: up to 8 characters, optionally a dot and up to 3.
bool valid_component(const std::string& c, bool allow_wildcards) {
    if (c.empty()) return false;
    size_t dot = c.find('.');
    std::string base = c.substr(0, dot), ext = dot == std::string::npos ? "" : c.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
    return std::all_of(c.begin(), c.end(), [&](char ch) { return ch == '.' || valid_char(ch, allow_wildcards); });
}

// The host name of `component` in `dir`: an existing entry whose name matches without regard to case.
std::string host_name(const std::string& dir, const std::string& component) {
    // `component` must already be in upper case. Without a match, or when `dir` can't be read, it
    // comes back unchanged, so a new file gets an upper-case host name.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (upper(e.path().filename().string()) == component) return e.path().filename().string();
    return component;
}

bool matches(const std::string& pattern, const std::string& name) {
    // Both in FCB form: '?' matches any character, '*' fills the rest of its field.
    std::string p = fcb_name(pattern), n = fcb_name(name);
    for (size_t i = 0; i < 11; ++i) {
        if (p[i] == '*') {
            // Jumps to the last position of the field, and ++i then enters the next one. "*.C"
            // against "MAIN.C" goes from 0 to 7, then compares the extension from 8. "A*" has a
            // blank extension and so doesn't match "AB.TXT".
            i = i < 8 ? 7 : 10;
            continue;
        }
        if (p[i] != '?' && p[i] != n[i]) return false;
    }
    return true;
}

} // namespace

// Pads to 8 + 3 positions without the dot: "A.TXT" becomes A, seven blanks, TXT. Longer fields are
// cut, and '*' stays a literal character for matches() to interpret.
std::string fcb_name(const std::string& name) {
    std::string out(11, ' ');
    if (name == "." || name == "..") {
        std::copy(name.begin(), name.end(), out.begin());
        return out;
    }
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
    return out;
}

// Returns 0 or a DOS error code. Use `out` only after 0, since out.dos is already being built when
// a later component fails.
uint16_t resolve_on_drive(const HostDrive& drive, unsigned drive_number, const std::string& dos_path,
                          const std::string& current_dir, bool allow_wildcards, ResolvedPath& out) {
    std::string path = dos_path;
    if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
    std::replace(path.begin(), path.end(), '/', '\\');
    std::vector<std::string> parts;
    auto push_all = [&](const std::string& text) -> bool {
        size_t at = 0;
        while (at <= text.size()) {
            size_t next = text.find('\\', at);
            std::string c = upper(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next == std::string::npos ? text.size() + 1 : next + 1;
            if (c.empty() || c == ".") continue;
            if (c == "..") {
                if (parts.empty()) return false;  // never above the drive's root
                parts.pop_back();
                continue;
            }
            // DOS drops a name's trailing dots and blanks: "USER." and "USER " are USER (patterns keep theirs).
            while (c.find_first_of("?*") == std::string::npos && !c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
            // A name made up only of dots and blanks, such as "...", has nothing left here and is
            // refused.
            if (c.empty()) return false;
            parts.push_back(c);
        }
        return true;
    };
    bool absolute = !path.empty() && path[0] == '\\';
    // The current directory goes in first so that ".." can climb out of it: "..\B" from "A\C"
    // gives A, B.
    if (!absolute && !push_all(current_dir)) return ERROR_PATH_NOT_FOUND;
    if (!push_all(path)) return ERROR_PATH_NOT_FOUND;
    // Wildcards are accepted only in the last component. A bad last name reports file not found, a
    // bad earlier one path not found.
    for (size_t i = 0; i < parts.size(); ++i)
        if (!valid_component(parts[i], allow_wildcards && i + 1 == parts.size()))
            return i + 1 == parts.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    std::string host = drive.root;
    out.dos = std::string(1, char('A' + drive_number)) + ":";
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::string name = last && allow_wildcards && parts[i].find_first_of("?*") != std::string::npos
                               ? parts[i]
                               : host_name(host, parts[i]);
        if (!last) {
            std::error_code ec;
            // is_directory follows links, so a link to a directory needs its own test.
            if (!fs::is_directory(host + "/" + name, ec) || fs::is_symlink(host + "/" + name, ec))
                return ERROR_PATH_NOT_FOUND;
        }
        host += "/" + name;
        out.dos += "\\" + parts[i];
    }
    if (parts.empty()) out.dos += "\\";
    // A last component that doesn't exist passes this test and still resolves, so the result can
    // name a file yet to be created.
    std::error_code ec;
    if (fs::is_symlink(host, ec)) return ERROR_ACCESS_DENIED;  // a link could lead out of the directory
    out.drive = drive_number;
    out.host = host;
    out.last = parts.empty() ? "" : parts.back();
    return 0;
}

void host_file_time(const std::string& host, uint16_t& time, uint16_t& date) {
    std::error_code ec;
    auto ft = fs::last_write_time(host, ec);
    // The file clock's epoch differs from the system clock's; convert through the present moment.
    auto now_file = fs::file_time_type::clock::now();
    auto sys = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(ft - now_file);
    std::time_t t = ec ? 0 : std::chrono::system_clock::to_time_t(sys);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // DOS dates start at 1980. A failed read leaves t at 0, which is 1970, and so also ends up as
    // 1 January 1980.
    if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    // Seconds are stored in steps of two: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, in UTC.
    time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    date = uint16_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

std::vector<HostEntry> list_matching(const std::string& host_dir, const std::string& pattern, uint8_t attributes) {
    std::vector<HostEntry> out;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(host_dir, ec)) entries.push_back(e);
    // Directory iteration has no specified order; sorting makes repeated searches of an unchanged
    // directory agree.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        std::string name = upper(e.path().filename().string());
        if (e.is_symlink(ec) || !valid_component(name, false)) continue;  // only names DOS can show
        bool dir = e.is_directory(ec);
        // Only the directory bit filters; plain files are listed whatever `attributes` holds.
        if (dir && !(attributes & 0x10)) continue;
        if (!matches(pattern, name)) continue;
        HostEntry h{name, uint8_t(dir ? 0x10 : 0x20), dir ? 0u : uint32_t(e.file_size(ec)), 0, 0, e.path().string()};
        host_file_time(h.host, h.time, h.date);
        out.push_back(h);
    }
    return out;
}

} // namespace dos
