#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dos {

// DOS error codes the stand-in reports.
constexpr uint16_t ERROR_INVALID_FUNCTION = 0x01, ERROR_FILE_NOT_FOUND = 0x02, ERROR_PATH_NOT_FOUND = 0x03,
                   ERROR_TOO_MANY_OPEN_FILES = 0x04, ERROR_ACCESS_DENIED = 0x05, ERROR_INVALID_HANDLE = 0x06,
                   ERROR_NOT_ENOUGH_MEMORY = 0x08, ERROR_INVALID_BLOCK = 0x09, ERROR_INVALID_ACCESS = 0x0C,
                   ERROR_INVALID_DRIVE = 0x0F, ERROR_CURRENT_DIRECTORY = 0x10, ERROR_NO_MORE_FILES = 0x12,
                   ERROR_SHARING_VIOLATION = 0x20, ERROR_LOCK_VIOLATION = 0x21, ERROR_FAIL_ON_INT24 = 0x53,
                   ERROR_FILE_EXISTS = 0x50;

// A drive whose files live in a host directory.
struct HostDrive {
    std::string root;  // canonical host directory
};

// A DOS name resolved on a host drive: the fully qualified DOS form ("C:\DIR\NAME.EXT") and the host file
// behind it. Components that exist on the host are matched without regard to case; a new last component is
// created in upper case.
struct ResolvedPath {
    unsigned drive;
    std::string dos;
    std::string host;
    std::string last;  // the last component as DOS gave it (upper case), possibly with wildcards
};

// One directory entry as a find returns it.
struct HostEntry {
    std::string name;  // 8.3, upper case
    uint8_t attributes;
    uint32_t size;
    uint16_t time, date;
    std::string host;
};

// Splits and checks `dos_path` ("X:" optional, "\" or "/" separators) relative to `current_dir` (a path
// from the drive's root without the drive, "" for the root). Returns the error code on failure (0 on success).
uint16_t resolve_on_drive(const HostDrive& drive, unsigned drive_number, const std::string& dos_path,
                          const std::string& current_dir, bool allow_wildcards, ResolvedPath& out);

// The entries of a host directory that match an 8.3 pattern (with ? and *) and the search attributes.
std::vector<HostEntry> list_matching(const std::string& host_dir, const std::string& pattern, uint8_t attributes);

// Time and date of a host file in DOS's packed form.
void host_file_time(const std::string& host, uint16_t& time, uint16_t& date);
// Sets a host file's modification time from DOS's packed time and date.
void set_host_file_time(const std::string& host, uint16_t time, uint16_t date);

// The 11-byte FCB form of an 8.3 name ("NAME    EXT").
std::string fcb_name(const std::string& name);

} // namespace dos
