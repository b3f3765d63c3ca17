// The control files' records read from their bytes: the shared-resource filter and the user search.
#include "peernet/server/control_records.h"

#include <cctype>

namespace peernet::server {

std::string field_name(const uint8_t* f) {
    size_t n = 0;
    while (n < NAME_BYTES && f[n]) ++n;
    return std::string(reinterpret_cast<const char*>(f), n);
}

// A directory's local path names a folder from a drive's root ("C:\SHARE"), a printer's a folder of its own
// in the control directory; either must be what DOS makes of it, so that an empty or relative path never
// stands for the server's current drive and no "." or ".." leads elsewhere. The path field is terminated.
bool usable_local_path(const SharedResource& r) {
    std::string field(reinterpret_cast<const char*>(r.local_path));
    std::string path = r.type == RESOURCE_DIRECTORY ? field : area_path(r);
    if (r.type == RESOURCE_DIRECTORY && (field.size() < 3 || !std::isalpha(uint8_t(field[0])) || field.substr(1, 2) != ":\\"))
        return false;
    if (r.type != RESOURCE_DIRECTORY && (field.empty() || field.find_first_of("\\/:") != std::string::npos)) return false;
    std::string plain = path;
    for (char& ch : plain) ch = char(std::toupper(uint8_t(ch)));
    while (plain.size() > 3 && plain.back() == '\\') plain.pop_back();
    return dos_resolved(path) == plain;
}

ResourceFilter::ResourceFilter(const ServerConfig& cfg)
    : table_(cfg.resources + 1u), directory_limit_(table_ > cfg.printers ? table_ - cfg.printers : 0),
      printer_limit_(cfg.printers) {}

std::optional<SharedResource> ResourceFilter::take(std::span<const uint8_t> bytes) {
    SharedResource rec;
    if (bytes.size() < sizeof rec) return std::nullopt;
    std::memcpy(&rec, bytes.data(), sizeof rec);
    if ((rec.id & 0xFF) == 0) return std::nullopt;
    if (loaded_ >= table_) {
        too_many_ = full_ = true;
        return std::nullopt;
    }
    bool directory = rec.type == RESOURCE_DIRECTORY;
    if ((directory && directories_ >= directory_limit_) || (!directory && printers_ >= printer_limit_)) {
        too_many_ = true;
        return std::nullopt;
    }
    rec.lock_flag = 0;
    rec.name[15] = 0;
    rec.local_path[47] = 0;
    if (!usable_local_path(rec)) return std::nullopt;
    if (rec.access_count > 10) rec.access_count = 10;
    ++loaded_;
    if (directory) ++directories_;
    else ++printers_;
    return rec;
}

UserSearch::UserSearch(const UserFileHeader& head, const uint8_t* name, const uint8_t* password)
    : records_(head.records), name_(name), password_(password), done_(head.records == 0) {}

void UserSearch::take(std::span<const uint8_t> bytes) {
    UserRecord rec;
    if (done_ || bytes.size() < sizeof rec) return;
    std::memcpy(&rec, bytes.data(), sizeof rec);
    if (rec.user_number == 0) return;
    done_ = ++seen_ >= records_;
    if (field_name(rec.name) != field_name(name_)) return;
    done_ = true;
    // The password value is compared without an early exit.
    uint8_t diff = 0;
    for (unsigned i = 0; i < 4; ++i) diff = uint8_t(diff | (rec.password[i] ^ password_[i]));
    if (diff == 0) found_ = rec;
}

} // namespace peernet::server
