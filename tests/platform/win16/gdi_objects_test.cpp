#include "platform/win16/gdi_objects.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class GdiObjectsTest : public ::testing::Test {
protected:
    x86::Machine m;
    win16::Kernel k{m, std::filesystem::temp_directory_path()};
    win16::GdiObjects gdi{k};
};

// The BITMAP record of a 4-plane bitmap, small and huge: scans of four plane rows never straddle a segment,
// and the rest of each segment is fill.
TEST_F(GdiObjectsTest, PlaneBitmapRecordsSmallAndHuge) {
    struct Case {
        uint16_t width, height;
        uint16_t width_bytes, segment_index, scan_segment, fill;
    } cases[] = {
        {10, 3, 2, 0, 0, 0},
        {640, 204, 80, 0, 0, 0},                 // 65280 bytes: one segment
        {256, 512, 32, 0, 0, 0},                 // exactly 65536 bytes still fits one segment
        {800, 300, 100, win16::Kernel::AHINCR, 163, 0x10000 - 163 * 400},
        {1000, 200, 126, win16::Kernel::AHINCR, 130, 0x10000 - 130 * 504},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        x86::FarPtr rec = gdi.create_plane_bitmap(c.width, c.height);
        win16::BITMAP bm = gdi.bitmap(rec);
        EXPECT_EQ(bm.bmType, 0);
        EXPECT_EQ(bm.bmPlanes, 4);
        EXPECT_EQ(bm.bmBitsPixel, 1);
        EXPECT_EQ(bm.bmWidthBytes, c.width_bytes);
        EXPECT_EQ(bm.bmSegmentIndex, c.segment_index);
        EXPECT_EQ(bm.bmScanSegment, c.scan_segment);
        EXPECT_EQ(bm.bmFillBytes, c.fill);
        EXPECT_EQ(gdi.scan_stride(rec), 4u * c.width_bytes);
    }
}

// Scan and plane-row addresses, across a segment boundary of a huge bitmap; every row is writable in full,
// and the last scan of the last segment ends inside the block.
TEST_F(GdiObjectsTest, PlaneRowsAddressTheRightSegmentAndOffset) {
    x86::FarPtr rec = gdi.create_plane_bitmap(800, 300);
    win16::BITMAP bm = gdi.bitmap(rec);
    x86::FarPtr bits = x86::FarPtr::from_dword(bm.bmBits);
    struct Case {
        uint16_t y;
        uint8_t plane;
        uint16_t seg_step, off;
    } cases[] = {
        {0, 0, 0, 0}, {0, 3, 0, 300}, {1, 1, 0, 500}, {162, 3, 0, 162 * 400 + 300},
        {163, 0, 1, 0}, {163, 2, 1, 200}, {299, 3, 1, 136 * 400 + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.y << " plane " << int(c.plane));
        x86::FarPtr row = gdi.plane_row(rec, c.y, c.plane);
        EXPECT_EQ(row.seg, bits.seg + c.seg_step * bm.bmSegmentIndex);
        EXPECT_EQ(row.off, bits.off + c.off);
        std::vector<uint8_t> bytes(100, uint8_t(c.y + c.plane));
        gdi.write_plane_row(rec, c.y, c.plane, bytes);
        EXPECT_EQ(gdi.read_plane_row(rec, c.y, c.plane), bytes);
    }
    // A whole scan holds the four plane rows in order.
    std::vector<uint8_t> scan = gdi.read_scan(rec, 163);
    ASSERT_EQ(scan.size(), 400u);
    EXPECT_EQ(scan[0], 163);
    EXPECT_EQ(scan[200], 165);
    EXPECT_EQ(scan[399], 0);
    EXPECT_THROW(gdi.plane_row(rec, 0, 4), std::invalid_argument);
    EXPECT_THROW(gdi.write_plane_row(rec, 0, 0, std::vector<uint8_t>(101)), std::invalid_argument);
}

// Planes 1 to 3 do not alias in a mono bitmap, and its scans are one plane row apart as before.
TEST_F(GdiObjectsTest, MonoBitmapHasOnePlane) {
    x86::FarPtr rec = gdi.create_bitmap(20, 4, 1);
    EXPECT_EQ(gdi.scan_stride(rec), 4u);
    EXPECT_EQ(gdi.scan(rec, 3).off, gdi.scan(rec, 0).off + 12);
    EXPECT_EQ(gdi.plane_row(rec, 2, 0).off, gdi.scan(rec, 2).off);
    EXPECT_THROW(gdi.plane_row(rec, 2, 1), std::invalid_argument);
}

} // namespace
