/*
 * Extends the DIB fixture with a task stack the driver can measure, builders that place pens, draw
 * modes, points and rectangles in emulated memory, and helpers that fill or read whole areas of
 * the screen and of bitmaps. The fill helpers bypass the driver, so a test can prepare a picture,
 * call a drawing entry and compare areas as plain lists of colour indexes. SetUp must run first,
 * since it starts the driver and hands it the stack.
 */
#pragma once
#include "display/planar/phys_objects.h"
#include "tests/display/planar/dib_fixture.h"

#include <vector>

namespace planartest {

// The enabled screen with GDI's task stack, and builders for the records the line and span entries read.
class DrawPc : public DibPc {
protected:
    // Selector of the task stack; short_stack rewrites the limit in this same block.
    uint16_t stack_sel = 0;

    void SetUp() override {
        DibPc::SetUp();
        stack_sel = kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x2000);
        // The limit of 0100h under a pointer of 1FF0h leaves 1EF0h bytes, ample room until a test
        // calls short_stack.
        mem().write16({stack_sel, planar::TaskStack::STACK_LIMIT}, 0x0100);
        mem().write16({stack_sel, planar::TaskStack::LOWEST_USED}, 0x1FF0);
        driver->set_stack({stack_sel, 0x1FF0});
    }
    // A stack with only `room` bytes left above its limit.
    void short_stack(uint16_t room) { mem().write16({stack_sel, planar::TaskStack::STACK_LIMIT}, uint16_t(0x1FF0 - room)); }

    // The index byte goes in the top byte of the colour, which in memory is the fourth byte, the
    // same place pen puts it.
    static uint32_t physical(uint8_t index) { return uint32_t(planar::index_byte(index)) << 24; }
    x86::FarPtr pen(uint8_t index, uint16_t style = 0) {
        x86::FarPtr p = gdi.allocate(sizeof(planar::VgaPhysPen));
        mem().write(p, planar::VgaPhysPen{{0, 0, 0, planar::index_byte(index)}, style});
        return p;
    }
    // The background is given as a colour index and converted by physical. The default mode 1 is
    // TRANSPARENT.
    x86::FarPtr drawmode(int16_t rop2, uint8_t background = 0, int16_t bk_mode = 1) {
        return gdi.create_drawmode(rop2, 0, physical(background), bk_mode);
    }
    x86::FarPtr points(const std::vector<win16::POINT>& pts) {
        // The 4 spare bytes keep the allocation above zero when the list is empty.
        x86::FarPtr p = gdi.allocate(uint32_t(4 * pts.size() + 4));
        for (size_t i = 0; i < pts.size(); ++i) mem().write(p + uint16_t(4 * i), pts[i]);
        return p;
    }
    x86::FarPtr rect(int16_t l, int16_t t, int16_t r, int16_t b) {
        x86::FarPtr p = gdi.allocate(8);
        mem().write(p, planar::VgaRect{l, t, r, b});
        return p;
    }
    // Pixel indexes of a w x h corner of the screen or of a bitmap, row by row.
    std::vector<uint8_t> screen_area(int w, int h) {
        // Pixel (x, y) ends up at position y * w + x.
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.push_back(screen_pixel(x, y));
        return out;
    }
    std::vector<uint8_t> bitmap_area(x86::FarPtr bm, int w, int h) {
        const win16::BITMAP b = gdi.bitmap(bm);
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y) {
            std::vector<std::vector<uint8_t>> rows;
            // Each plane's row is read once and reused for all its pixels, where calling pixel
            // would read it again for each one.
            for (uint8_t p = 0; p < b.bmPlanes; ++p) rows.push_back(gdi.read_plane_row(bm, uint16_t(y), p));
            for (int x = 0; x < w; ++x) {
                uint8_t index = 0;
                // Plane p supplies bit p of the index, so a one-plane bitmap yields only 0 or 1.
                for (uint8_t p = 0; p < b.bmPlanes; ++p)
                    if (rows[p][size_t(x / 8)] & (0x80 >> x % 8)) index |= uint8_t(1 << p);
                out.push_back(index);
            }
        }
        return out;
    }
    // The callback is a plain function pointer, so a lambda passed here cannot capture.
    void fill_screen(int w, int h, uint8_t (*index)(int x, int y)) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) put_screen(x, y, index(x, y));
    }
    void put_screen(int x, int y, uint8_t index) {
        const size_t at = size_t(y) * driver->build_traits().bytes_per_line + size_t(x / 8);
        const uint8_t bit = uint8_t(0x80 >> x % 8);
        // Writes the plane memory without touching VGA registers, and keeps the other seven pixels
        // of the byte. For x = 10 that is byte 1 of the line, mask 20h.
        for (unsigned p = 0; p < 4; ++p)
            vga.plane(p)[at] = (index >> p & 1) ? uint8_t(vga.plane(p)[at] | bit) : uint8_t(vga.plane(p)[at] & ~bit);
    }
    void fill_bitmap(x86::FarPtr bm, int w, int h, uint8_t (*index)(int x, int y)) {
        const win16::BITMAP b = gdi.bitmap(bm);
        for (int y = 0; y < h; ++y)
            for (uint8_t p = 0; p < b.bmPlanes; ++p) {
                // The row is read before it is changed, so pixels right of w survive. Index bits
                // above the bitmap's plane count are dropped.
                std::vector<uint8_t> row = gdi.read_plane_row(bm, uint16_t(y), p);
                for (int x = 0; x < w; ++x) {
                    const uint8_t bit = uint8_t(0x80 >> x % 8);
                    if (index(x, y) >> p & 1) row[size_t(x / 8)] |= bit;
                    else row[size_t(x / 8)] &= uint8_t(~bit);
                }
                gdi.write_plane_row(bm, uint16_t(y), p, row);
            }
    }
    // The resting VGA state every drawing entry leaves.
    void expect_resting() {
        EXPECT_EQ(vga.gc(planar::GC_ENABLE_SET_RESET), 0);
        EXPECT_EQ(vga.gc(planar::GC_DATA_ROTATE), 0);
        EXPECT_EQ(vga.gc(planar::GC_BIT_MASK), 0xFF);
        EXPECT_EQ(vga.seq(planar::SEQ_MAP_MASK), 0x0F);
        EXPECT_EQ(vga.gc_index(), planar::GC_BIT_MASK);
        EXPECT_EQ(vga.gc(planar::GC_MODE), 0);
        EXPECT_FALSE(driver->cursor_state().flags & planar::CURSOR_EXCLUDED) << "the exclusion undone";
    }
};

} // namespace planartest
