// The RESOURCE record filter on record bytes alone: the access list a record may keep.
#include "peernet/server/control_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace peernet::server {
namespace {

// Builds the record as the raw bytes a control file would hold. Only the count varies; the access
// entries stay zero, so what the filter does to the count depends on the count alone.
std::vector<uint8_t> directory_record(uint8_t access_count) {
    SharedResource r{};
    r.id = 0x0101;
    r.type = RESOURCE_DIRECTORY;
    std::memcpy(r.name, "DATA", 4);
    std::memcpy(r.local_path, "C:\\SHARE", 8);
    r.access_count = access_count;
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

TEST(ResourceFilter, AnAccessListLongerThanTenEntriesIsCutToTen) {
    ServerConfig cfg{};
    cfg.resources = 4;
    const struct {
        // 10 is the last count kept as it is; 11 and 255, the largest a byte can hold, both come
        // back as 10. The record itself is still accepted.
        uint8_t in, kept;
    } cases[] = {{0, 0}, {1, 1}, {10, 10}, {11, 10}, {255, 10}};
    for (const auto& c : cases) {
        ResourceFilter filter(cfg);
        std::optional<SharedResource> rec = filter.take(directory_record(c.in));
        ASSERT_TRUE(rec.has_value()) << unsigned(c.in);
        EXPECT_EQ(rec->access_count, c.kept) << unsigned(c.in);
    }
}

} // namespace
} // namespace peernet::server
