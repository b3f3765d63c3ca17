// The control files' records read from bytes alone: a length word and the SERVER file's bytes, a length word
// and the RESOURCE file's bytes, and the USER file in the rest. The RESOURCE records go through the filter
// under the limits of the SERVER record as it came (all zero when it came short). Every record the table
// takes must be its file record with only the lock flag cleared, its name and path terminated and its access
// count at most 10; its local path must be one DOS leaves as it is (from a drive's root for a directory, a
// single name for a printer's area); and no more records may be taken than the table and its limits hold.
// The USER file is searched for the name and password value of its first record, which must be found, and
// for the same name with another password value, which must not, and for a name no record holds, which reads
// every record in use and no more.
#include "fuzz/input_parts.h"
#include "peernet/server/control_records.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using namespace peernet;
using namespace peernet::server;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "control_records: %s\n", what);
    std::abort();
}

// One path component as DOS keeps it: a name of at most 8 characters and an extension of at most 3, neither
// "." nor "..", no trailing dot or blank.
bool plain_component(const std::string& c) {
    if (c.empty() || c == "." || c == ".." || c.back() == '.' || c.back() == ' ') return false;
    size_t dot = c.find('.');
    return dot == std::string::npos ? c.size() <= 8 : dot <= 8 && c.size() - dot - 1 <= 3;
}

// "X:\" and components DOS keeps, apart from trailing backslashes.
bool plain_directory(const std::string& path) {
    if (path.size() < 3 || !std::isalpha(uint8_t(path[0])) || path.compare(1, 2, ":\\") != 0) return false;
    std::string rest = path.substr(3);
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    if (rest.find('/') != std::string::npos) return false;
    for (size_t at = 0; !rest.empty() && at <= rest.size();) {
        size_t next = std::min(rest.find('\\', at), rest.size());
        if (!plain_component(rest.substr(at, next - at))) return false;
        at = next + 1;
    }
    return true;
}

void check_taken(const SharedResource& taken, std::span<const uint8_t> source) {
    if ((taken.id & 0xFF) == 0) fail("an empty record taken");
    if (strnlen(reinterpret_cast<const char*>(taken.name), 16) > 15) fail("a resource name without its NUL");
    if (strnlen(reinterpret_cast<const char*>(taken.local_path), 48) > 47) fail("a local path without its NUL");
    if (taken.access_count > 10) fail("an access list longer than 10 entries");
    SharedResource expected;
    std::memcpy(&expected, source.data(), sizeof expected);
    expected.lock_flag = 0;
    expected.name[15] = 0;
    expected.local_path[47] = 0;
    expected.access_count = std::min<uint8_t>(expected.access_count, 10);
    if (std::memcmp(&expected, &taken, sizeof taken) != 0)
        fail("a resource taken with other bytes than its file record");
    std::string path(reinterpret_cast<const char*>(taken.local_path));
    if (taken.type == RESOURCE_DIRECTORY && !plain_directory(path)) fail("a directory whose path DOS would change");
    if (taken.type != RESOURCE_DIRECTORY && (path.find_first_of("\\/:") != std::string::npos || !plain_component(path)))
        fail("a printer area that is not one plain name");
}

void check_resources(const ServerConfig& cfg, std::span<const uint8_t> file) {
    ResourceFileHeader header;
    if (read_signed_record(file, header) != SignedRecord::Good) return;
    ResourceFilter filter(cfg);
    unsigned directories = 0, printers = 0;
    for (size_t at = sizeof header; at + RESOURCE_SIZE <= file.size() && !filter.full(); at += RESOURCE_SIZE) {
        std::span<const uint8_t> source = file.subspan(at, RESOURCE_SIZE);
        std::optional<SharedResource> taken = filter.take(source);
        if (!taken) continue;
        check_taken(*taken, source);
        ++(taken->type == RESOURCE_DIRECTORY ? directories : printers);
    }
    unsigned table = cfg.resources + 1u;
    if (filter.loaded() != 1 + directories + printers || filter.directories() != 1 + directories)
        fail("the filter's counts differ from the records it gave");
    if (filter.loaded() > table) fail("more resources than the table holds");
    if (printers > cfg.printers) fail("more printers than allowed");
    if (directories && 1 + directories + cfg.printers > table) fail("more directories than allowed");
}

void check_users(std::span<const uint8_t> file) {
    UserFileHeader head;
    if (read_signed_record(file, head) == SignedRecord::Short) return;
    std::span<const uint8_t> records = file.subspan(sizeof head);
    std::optional<UserRecord> first;
    for (size_t at = 0; at + sizeof(UserRecord) <= records.size() && !first; at += sizeof(UserRecord)) {
        UserRecord r;
        std::memcpy(&r, records.data() + at, sizeof r);
        if (r.user_number) first = r;
    }
    if (!first || head.records == 0) return;
    UserRecord other = *first;
    other.password[0] ^= 1;
    for (const UserRecord* probe : {&*first, &other}) {
        UserSearch search(head, probe->name, probe->password);
        for (size_t at = 0; at + sizeof(UserRecord) <= records.size() && !search.done(); at += sizeof(UserRecord))
            search.take(records.subspan(at, sizeof(UserRecord)));
        if (!search.done()) fail("the search went past the first user's record");
        bool right = probe == &*first;
        if (search.found().has_value() != right) fail(right ? "the first user's own password refused" : "a wrong password accepted");
        if (right && std::memcmp(&*search.found(), probe, sizeof *probe) != 0) fail("another record found");
    }
    // A name no record holds: the search reads the header's count of records in use, and no more.
    uint8_t nobody[16] = {'?'};
    for (size_t at = 0; at + sizeof(UserRecord) <= records.size(); at += sizeof(UserRecord))
        if ((records[at] | records[at + 1]) && records[at + 2] == nobody[0] && records[at + 3] == 0) return;
    UserSearch search(head, nobody, first->password);
    unsigned counted = 0;
    for (size_t at = 0; at + sizeof(UserRecord) <= records.size() && !search.done(); at += sizeof(UserRecord)) {
        search.take(records.subspan(at, sizeof(UserRecord)));
        counted += (records[at] | records[at + 1]) != 0;
    }
    if (search.found() || counted > head.records || (counted < head.records && search.done()))
        fail("the search for an unknown name read other than the records in use");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> server_file = take_part(data, size), resource_file = take_part(data, size);
    ServerConfig cfg{};
    read_signed_record(std::span<const uint8_t>(server_file), cfg);
    check_resources(cfg, resource_file);
    check_users(std::span<const uint8_t>(data, size));
    return 0;
}
