/*
 * Checks which blits the driver hands to the host and exactly what it writes to the port link for
 * them. The tests fill in a blit record, pass it straight to the driver's offload routine, and
 * compare the logged tokens with a hand-built list: a pattern where one is needed, a parameter
 * block, an opcode, then image data for memory sources. The routine's result says whether the host
 * took the blit; a refused one must leave the log empty. The last test puts an emulated host at
 * the other end and reads back the pixels it drew.
 */
#include "display/planar/host_offload.h"
#include "display/planar/phys_objects.h"
#include "host/display/planar_host.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "tests/display/planar/fixture.h"
#include "tests/display/planar/link_log.h"

#include <cstring>

namespace {

using namespace planartest;
using planar::VgaHostBlt;
namespace p = planar;

class HostOffload : public PlanarPc {
protected:
    void SetUp() override { ASSERT_EQ(start(), 1); }
    win16::GdiObjects gdi{kernel};
    x86::FarPtr screen() { return {pdevice, 0}; }
    x86::FarPtr solid_brush(uint32_t colour) {
        x86::FarPtr out = gdi.allocate(sizeof(p::VgaPhysBrush));
        EXPECT_EQ(driver->REALIZEOBJECT(screen(), win16::OBJ_BRUSH, gdi.create_brush(win16::BS_SOLID, colour), out, {}),
                  sizeof(p::VgaPhysBrush));
        return out;
    }
    // The first 32 bytes of the realized brush, 8 rows for each of 4 planes, go out as 16 words
    // with the lower address in the low byte: bytes 12h, 34h become 3412h.
    std::vector<std::string> pattern_of(x86::FarPtr brush) {
        auto bytes = mem().read_bytes(brush, 32);
        std::vector<std::string> t{op(p::PORTLINK_PATTERN)};
        for (unsigned i = 0; i < 16; ++i) t.push_back(w(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8)));
        return t;
    }
    // The destination is fixed at (100, 50), which is why those numbers recur in the expected
    // parameter blocks. The final 0x0C09 is expected unchanged in the blocks of memory-source
    // blits.
    VgaHostBlt blt(uint32_t rop, x86::FarPtr source = {}, int16_t sx = 0, int16_t sy = 0, int16_t width = 8,
                   int16_t height = 1) {
        return VgaHostBlt{screen(), 100, 50, source, sx, sy, width, height, rop, {}, 0x0C09};
    }
};

// The blocks of each offloaded kind, and the operations left to the driver.
TEST_F(HostOffload, EachOffloadedOperationSendsItsBlocks) {
    x86::FarPtr brush = solid_brush(0x0000FF);
    // The first parameter is the way of combining: 0 replaces, 1 ORs, 2 ANDs, 3 XORs, 4 is XNOR.
    // DSTINVERT therefore needs no code of its own, being an XOR with a pattern of all ones.
    // Screen sources add their position, here 3, 4. An empty list means the blit must be refused.
    // The EE entry has an unusual low word and is still taken, while CD, one off SRCCOPY's CC, is
    // not.
    struct Case {
        uint32_t rop;
        std::vector<std::string> want;
    } cases[] = {
        {0x00000042, cat({constant_pattern(0),
                          marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00FF0062, cat({constant_pattern(0xFFFF),
                          marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00550009, cat({constant_pattern(0xFFFF),
                          marker_block(p::PORTLINK_PARAMS, {3, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00F00021, cat({pattern_of(brush), marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00FA0089, cat({pattern_of(brush), marker_block(p::PORTLINK_PARAMS, {1, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00A000C9, cat({pattern_of(brush), marker_block(p::PORTLINK_PARAMS, {2, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x005A0049, cat({pattern_of(brush), marker_block(p::PORTLINK_PARAMS, {3, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00A50065, cat({pattern_of(brush), marker_block(p::PORTLINK_PARAMS, {4, 100, 50, 8, 1}), {op(p::PORTLINK_PATTERN_BLT)}})},
        {0x00CC0020, cat({marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 8, 1, 3, 4}), {op(p::PORTLINK_SCREEN_BLT)}})},
        {0x00EEFFFF, cat({marker_block(p::PORTLINK_PARAMS, {1, 100, 50, 8, 1, 3, 4}), {op(p::PORTLINK_SCREEN_BLT)}})},
        {0x008800C6, cat({marker_block(p::PORTLINK_PARAMS, {2, 100, 50, 8, 1, 3, 4}), {op(p::PORTLINK_SCREEN_BLT)}})},
        {0x00660046, cat({marker_block(p::PORTLINK_PARAMS, {3, 100, 50, 8, 1, 3, 4}), {op(p::PORTLINK_SCREEN_BLT)}})},
        {0x00990066, cat({marker_block(p::PORTLINK_PARAMS, {4, 100, 50, 8, 1, 3, 4}), {op(p::PORTLINK_SCREEN_BLT)}})},
        {0x00C000CA, {}},  // MERGECOPY: drawn by the driver
        {0x00BB0226, {}},  // MERGEPAINT
        {0x00CD0000, {}},  // near SRCCOPY
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rop);
        LinkLog log(machine.ports());
        VgaHostBlt b = blt(c.rop, screen(), 3, 4);
        // Every case gets both a source and a brush, so an operation that needs only one of them,
        // or neither, must ignore the rest.
        b.brush = brush;
        EXPECT_EQ(driver->vga_host_blt(b), !c.want.empty());
        EXPECT_EQ(log.take(), c.want);
    }
    // To a memory bitmap nothing goes to the host.
    LinkLog log(machine.ports());
    // The same SRCCOPY from the screen was accepted above; only the destination differs.
    VgaHostBlt to_memory = blt(0x00CC0020, screen(), 3, 4);
    to_memory.dest = gdi.create_bitmap(16, 4, 1);
    EXPECT_FALSE(driver->vga_host_blt(to_memory));
    EXPECT_TRUE(log.take().empty());
}

// Memory sources: the bit offset, the bytes a line, and how each run of a line goes out.
TEST_F(HostOffload, MemorySourceLinesGoOutInRuns) {
    x86::FarPtr mono = gdi.create_bitmap(40, 3, 1);  // 6 bytes a line
    // Each byte names its place: the high digit is the column plus one, the low digit the row. The
    // colour bitmap below uses plane and column instead.
    for (uint16_t y = 0; y < 3; ++y)
        gdi.write_scan(mono, y, std::vector<uint8_t>{uint8_t(0x10 + y), uint8_t(0x20 + y), uint8_t(0x30 + y),
                                                   uint8_t(0x40 + y), uint8_t(0x50 + y), uint8_t(0x60 + y)});
    x86::FarPtr colour = gdi.create_plane_bitmap(40, 2);
    for (uint16_t y = 0; y < 2; ++y)
        for (uint8_t pl = 0; pl < 4; ++pl)
            gdi.write_plane_row(colour, y, pl, std::vector<uint8_t>{uint8_t(pl << 4 | 0), uint8_t(pl << 4 | 1),
                                                                   uint8_t(pl << 4 | 2), uint8_t(pl << 4 | 3)});
    // A line takes (x % 8 + width + 7) / 8 bytes starting at byte x / 8. For x 13 and width 10 the
    // bit offset is 5, giving 2 bytes from byte 1: 21h and 31h in row 1, sent as the word 3121h.
    // An odd count sends its single byte first. In colour each plane is a run of its own, with one
    // line-done after all four.
    struct Case {
        const char* name;
        x86::FarPtr source;
        int16_t sx, sy, width, height;
        std::vector<std::string> want;
    } cases[] = {
        {"mono, x 13, width 10: two bytes as a word", mono, 13, 1, 10, 2,
         cat({marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 10, 2, 5, 0x0C09, 2}), {op(p::PORTLINK_MONO_IMAGE)},
              {w(0x3121), op(p::PORTLINK_LINE_DONE), w(0x3222), op(p::PORTLINK_LINE_DONE)}})},
        {"mono, x 8, width 1: one byte", mono, 8, 0, 1, 1,
         cat({marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 1, 1, 0, 0x0C09, 1}), {op(p::PORTLINK_MONO_IMAGE)},
              {b(0x20), op(p::PORTLINK_LINE_DONE)}})},
        {"mono, three bytes: a byte then a word", mono, 7, 2, 10, 1,
         cat({marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 10, 1, 7, 0x0C09, 3}), {op(p::PORTLINK_MONO_IMAGE)},
              {b(0x12), w(0x3222), op(p::PORTLINK_LINE_DONE)}})},
        {"colour, three bytes: four runs of a byte and a word", colour, 8, 1, 24, 1,
         cat({marker_block(p::PORTLINK_PARAMS, {0, 100, 50, 24, 1, 0, 0x0C09, 3}), {op(p::PORTLINK_COLOUR_IMAGE)},
              {b(0x01), w(0x0302), b(0x11), w(0x1312), b(0x21), w(0x2322), b(0x31), w(0x3332),
               op(p::PORTLINK_LINE_DONE)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkLog log(machine.ports());
        EXPECT_TRUE(driver->vga_host_blt(blt(0x00CC0020, c.source, c.sx, c.sy, c.width, c.height)));
        EXPECT_EQ(log.take(), c.want);
    }
}

// A huge source whose lines cross a 64 KB boundary inside the blit: every line from its own segment.
TEST_F(HostOffload, HugeSourceLinesComeFromTheRightSegment) {
    for (bool four_planes : {false, true}) {
        SCOPED_TRACE(four_planes ? "4 planes" : "mono");
        // A scan is 400 bytes in the colour bitmap and 1000 in the mono one. Neither divides 64 KB
        // evenly, so unused bytes end the segment, and stepping on by the scan size alone would
        // miss the next line.
        x86::FarPtr bm = four_planes ? gdi.create_plane_bitmap(800, 300) : gdi.create_bitmap(8000, 100, 1);
        const auto rec = gdi.bitmap(bm);
        ASSERT_NE(rec.bmSegmentIndex, 0);
        ASSERT_NE(rec.bmFillBytes, 0);
        // Four lines starting two before the boundary put two in each segment.
        const uint16_t first = uint16_t(rec.bmScanSegment - 2);
        for (uint16_t y = first; y < first + 4; ++y) {
            std::vector<uint8_t> row(rec.bmWidthBytes, 0);
            // The blit starts at x 16 and is 16 wide, so it sends just bytes 2 and 3 of each row:
            // the line number and the plane.
            row[2] = uint8_t(y);
            for (uint8_t pl = 0; pl < rec.bmPlanes; ++pl) {
                row[3] = pl;
                gdi.write_plane_row(bm, y, pl, row);
            }
        }
        auto at = p::vga_host_bitmap_line_address(mem(), bm, uint16_t(first + 2));
        EXPECT_EQ(at.at, gdi.scan(bm, uint16_t(first + 2)));
        // The count is of lines the segment can hold from here on, not of lines left in the
        // bitmap, which ends before this second segment is full.
        EXPECT_EQ(at.lines_left, rec.bmScanSegment);
        EXPECT_EQ(p::vga_host_bitmap_line_address(mem(), bm, first).lines_left, 2);

        LinkLog log(machine.ports());
        EXPECT_TRUE(driver->vga_host_blt(blt(0x00CC0020, bm, 16, int16_t(first), 16, 4)));
        // Skips the parameter opcode, its 8 values and the image opcode, leaving only line data.
        std::vector<std::string> lines(log.tokens.begin() + 10, log.tokens.end());
        std::vector<std::string> want;
        for (uint16_t y = first; y < first + 4; ++y) {
            for (uint8_t pl = 0; pl < rec.bmPlanes; ++pl) want.push_back(w(uint16_t(pl << 8 | uint8_t(y))));
            want.push_back(op(p::PORTLINK_LINE_DONE));
        }
        EXPECT_EQ(lines, want);
    }
}

// What the host draws from an offloaded blit is what the bitmap holds.
TEST_F(HostOffload, HostDrawsTheBlitIntoTheScreen) {
    host::PlanarHost arm(machine, vga);
    x86::FarPtr colour = gdi.create_plane_bitmap(16, 1);
    // Plane 0 lights pixels 0-3 and 12-15, plane 3 lights 2-5. From pixel 3 on that gives 9 (both
    // planes), 8, 8, six zeros, then 1 at pixel 12. Source bit 3 lands on destination bit 4, so
    // the host has to shift the data.
    gdi.write_plane_row(colour, 0, 0, std::vector<uint8_t>{0xF0, 0x0F});
    gdi.write_plane_row(colour, 0, 3, std::vector<uint8_t>{0x3C, 0x00});
    EXPECT_TRUE(driver->vga_host_blt(blt(0x00CC0020, colour, 3, 0, 10, 1)));
    std::string got;
    for (int x = 100; x < 110; ++x) got += "0123456789ABCDEF"[arm.pixel(x, 50)];
    EXPECT_EQ(got, "9880000001");  // source pixels 3 to 12
    EXPECT_TRUE(arm.errors().empty());
}

} // namespace
