#pragma once
// The records of the control files as the server takes them, read from their bytes alone: the SERVER file's
// configuration, the signed headers of the RESOURCE and USER files, the shared resources the table keeps and
// the USER record of a name and password. The start-up and attach code reads the files through DOS record by
// record and hands each record's bytes here.
#include "peernet/server/server.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace peernet::server {

// The RESOURCE file's header.
#pragma pack(push, 1)
struct ResourceFileHeader {
    uint16_t signature;
};
#pragma pack(pop)

enum class SignedRecord { Short, WrongSignature, Good };

// The SERVER file's configuration or a file's header from the start of `bytes`, into `out` unless fewer bytes
// came than it holds.
template <class Record> SignedRecord read_signed_record(std::span<const uint8_t> bytes, Record& out) {
    if (bytes.size() < sizeof out) return SignedRecord::Short;
    std::memcpy(&out, bytes.data(), sizeof out);
    return out.signature == SIGNATURE ? SignedRecord::Good : SignedRecord::WrongSignature;
}

// The name in a 16-byte field, up to its NUL (and never past the field).
std::string field_name(const uint8_t* f);

// Whether a resource's local path is one the table may keep (see control_records.cpp).
bool usable_local_path(const SharedResource& r);

// The RESOURCE file's records in file order, as the table behind the built-in control directory takes them:
// an empty record (id low byte 0) is skipped; a directory past the directory limit (resources allowed + 1 -
// printers allowed, the control directory included) or a printer past the printers allowed is left out and
// counts as too many; a record that finds the table full ends the loading and counts as too many; a record
// whose local path is not usable is left out.
class ResourceFilter {
public:
    explicit ResourceFilter(const ServerConfig& cfg);
    // The record in `bytes` as the table stores it (lock flag cleared, name and local path terminated inside
    // their fields, access list at most 10 entries), or nothing when it is left out or fewer bytes came.
    std::optional<SharedResource> take(std::span<const uint8_t> bytes);
    // A record found the table full: nothing more is read.
    bool full() const { return full_; }
    bool too_many() const { return too_many_; }
    // Table entries and directories taken, the control directory included.
    unsigned loaded() const { return loaded_; }
    unsigned directories() const { return directories_; }

private:
    unsigned table_, directory_limit_, printer_limit_;
    unsigned loaded_ = 1, directories_ = 1, printers_ = 0;
    bool full_ = false, too_many_ = false;
};

// The search of the USER file's records for one user name (a 16-byte field) and password value, record by
// record in file order: empty records (user number 0) are not counted; the search ends at the first record
// of the name, whatever its password value, or once the header's count of records has been seen.
class UserSearch {
public:
    UserSearch(const UserFileHeader& head, const uint8_t* name, const uint8_t* password);
    // The next record; fewer bytes than a record are ignored.
    void take(std::span<const uint8_t> bytes);
    bool done() const { return done_; }
    // The record of the name when its password value matched.
    const std::optional<UserRecord>& found() const { return found_; }

private:
    unsigned records_, seen_ = 0;
    const uint8_t* name_;
    const uint8_t* password_;
    bool done_;
    std::optional<UserRecord> found_;
};

} // namespace peernet::server
