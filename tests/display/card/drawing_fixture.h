/*
 * Sets up a driver in a chosen mode and supplies the bitmaps, pens, points and comparisons that
 * drawing tests share. start_mode comes first, since it creates the driver and sets bpp,
 * pixel_mask and forward, which the pixel helpers read. A test can then fill a bitmap, copy it to
 * the host's screen, draw on both and ask screen_difference for the first disagreement. Both the
 * copy and the comparison go through to_screen, so a palette translation is applied the same way
 * each time.
 */
#pragma once
// The driver enabled on a host of a chosen mode, GDI's objects, and a memory bitmap that stands for the
// screen: one drawing call made on both must leave the same pixels on the host as in the bitmap.
#include "display/card/host_commands.h"
#include "fixture.h"
#include "platform/win16/gdi_objects.h"
#include "raster_reference.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace cardtest {

struct Mode {
    const char* name;
    uint16_t bpp;
    bool palettised;
};
// Tests also pick modes by position, such as [1] for 8 bpp and [4] for palettised, so the order
// must stay.
inline const Mode DRAWING_MODES[] = {{"4 bpp", 4, false}, {"8 bpp", 8, false}, {"16 bpp", 16, false},
                                     {"32 bpp", 32, false}, {"palettised", 8, true}};

class DrawingTest : public CardPc {
protected:
    win16::GdiObjects gdi{kernel};
    std::mt19937 rng{4321};
    unsigned bpp = 8;
    uint32_t pixel_mask = 0xFF;
    std::array<uint8_t, 256> forward{};

    // Host settings are written before start(), which runs the ENABLE calls. A failed ASSERT
    // leaves only this function, so the caller carries on with the old bpp and mask.
    void start_mode(const Mode& m, uint16_t width, uint16_t height) {
        host.info.width = width;
        host.info.height = height;
        host.info.bpp = m.bpp;
        host.info.flags = m.palettised ? 2 : 0;
        ASSERT_EQ(start(), 1);
        bpp = m.bpp;
        // 32 bpp is handled apart because shifting a 32-bit value by 32 is undefined; its mask
        // leaves out the top byte. At 4 bpp the mask is 15.
        pixel_mask = bpp == 32 ? 0xFFFFFF : (1u << bpp) - 1;
        std::iota(forward.begin(), forward.end(), 0);
        // Drops the packets sent while enabling, so tests count only their own.
        host.clear_packets();
    }
    // GDI's translation in the palettised mode: a shuffle of the 256 indices.
    void translate_palette() {
        // Call after start_mode, which puts forward back to identity. The driver gets the same
        // shuffle as 256 words, hence 512 bytes.
        std::shuffle(forward.begin(), forward.end(), rng);
        x86::FarPtr table = block(512);
        for (unsigned i = 0; i < 256; ++i) mem().write16(table + uint16_t(2 * i), forward[i]);
        driver->SETPALTRANS(table);
    }
    x86::FarPtr screen() { return {pdevice, 0}; }
    uint32_t random_pixel() { return uint32_t(rng()) & pixel_mask; }
    card::PhysColour random_colour() { return random_pixel() | ((rng() & 1) ? card::MONO_BIT : 0); }
    x86::FarPtr random_bitmap(uint16_t w, uint16_t h, unsigned bits) {
        x86::FarPtr bm = gdi.create_bitmap(w, h, uint8_t(bits));
        // Pixels other than mono ones take the current mode's mask, so bits should be 1 or bpp.
        uint32_t mask = bits == 1 ? 1 : pixel_mask;
        for (uint16_t y = 0; y < h; ++y) {
            std::vector<uint8_t> scan = gdi.read_scan(bm, y);
            for (unsigned x = 0; x < w; ++x) card::test::set_pixel(scan, x, bits, uint32_t(rng()) & mask);
            gdi.write_scan(bm, y, scan);
        }
        return bm;
    }
    uint32_t pixel_of(x86::FarPtr bm, unsigned x, uint16_t y, unsigned bits) {
        return card::test::get_pixel(gdi.read_scan(bm, y), x, bits);
    }
    // Both 8-bit modes go through forward, which changes nothing until translate_palette has
    // shuffled it.
    uint32_t to_screen(uint32_t pixel) const { return bpp == 8 ? forward[pixel & 0xFF] : pixel & pixel_mask; }
    // Puts a bitmap's pixels on the host's screen, through GDI's translation.
    void copy_to_screen(x86::FarPtr bm) {
        // The loops run over the screen's size, so the bitmap must be at least as large and of the
        // mode's depth.
        for (uint16_t y = 0; y < host.screen().height(); ++y) {
            std::vector<uint8_t> scan = gdi.read_scan(bm, y);
            for (unsigned x = 0; x < host.screen().width(); ++x)
                host.screen().set_pixel(int(x), y, to_screen(card::test::get_pixel(scan, x, bpp)));
        }
    }
    // The first mismatch between the screen and the bitmap, or "" when they agree.
    std::string screen_difference(x86::FarPtr bm) {
        for (uint16_t y = 0; y < host.screen().height(); ++y) {
            std::vector<uint8_t> scan = gdi.read_scan(bm, y);
            for (unsigned x = 0; x < host.screen().width(); ++x) {
                uint32_t want = to_screen(card::test::get_pixel(scan, x, bpp)), got = host.screen().pixel(int(x), y);
                if (want != got)
                    return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(got) +
                           ", the bitmap has " + std::to_string(want);
            }
        }
        return "";
    }
    x86::FarPtr draw_mode(int16_t rop2, card::PhysColour text, card::PhysColour background,
                          int16_t bk_mode = win16::OPAQUE) {
        return gdi.create_drawmode(rop2, text, background, bk_mode);
    }
    x86::FarPtr realize(int16_t kind, x86::FarPtr logical) {
        // With a null output pointer REALIZEOBJECT returns the size needed; the second call fills
        // a block of that size and must return 1.
        uint32_t size = driver->REALIZEOBJECT(screen(), kind, logical, {}, {});
        x86::FarPtr physical = gdi.allocate(size);
        EXPECT_EQ(driver->REALIZEOBJECT(screen(), kind, logical, physical, {3, 5}), 1u);
        return physical;
    }
    x86::FarPtr pen(uint16_t style, uint32_t rgb) { return realize(win16::OBJ_PEN, gdi.create_pen(style, 1, rgb)); }
    // A physical pen written directly, with any colour and style mask.
    x86::FarPtr phys_pen(card::PhysColour colour, uint16_t style_mask) {
        x86::FarPtr p = gdi.allocate(sizeof(card::PhysPen));
        mem().write(p, card::PhysPen{colour, style_mask});
        return p;
    }
    // Each point is two words, x then y. Negative values are stored in two's complement, so -1
    // becomes FFFFh.
    x86::FarPtr points(const std::vector<std::pair<int, int>>& list) {
        x86::FarPtr p = gdi.allocate(uint32_t(4 * list.size()));
        uint16_t at = 0;
        for (auto [x, y] : list) {
            mem().write16(p + at, uint16_t(x));
            mem().write16(p + uint16_t(at + 2), uint16_t(y));
            at = uint16_t(at + 4);
        }
        return p;
    }
    x86::FarPtr rect(int16_t left, int16_t top, int16_t right, int16_t bottom) {
        x86::FarPtr r = gdi.allocate(8);
        for (auto [at, v] : {std::pair{0, left}, {2, top}, {4, right}, {6, bottom}})
            mem().write16(r + uint16_t(at), uint16_t(v));
        return r;
    }
    // The pointers lead into the host's own packet list, so use them before further drawing or
    // clear_packets.
    std::vector<const host::ArmSupport::Packet*> packets_of(uint8_t command) const {
        std::vector<const host::ArmSupport::Packet*> v;
        for (const auto& p : host.packets())
            if (p.command == command) v.push_back(&p);
        return v;
    }
    // The pixels of a bitmap that differ from a snapshot, as (x, y) pairs in scan order.
    std::vector<std::pair<int, int>> changed(x86::FarPtr bm, const card::test::Scans& before, unsigned bits) {
        std::vector<std::pair<int, int>> out;
        auto b = gdi.bitmap(bm);
        // before must be a snapshot of the same bitmap, as it is indexed by this bitmap's rows and
        // widths.
        for (uint16_t y = 0; y < b.bmHeight; ++y) {
            std::vector<uint8_t> scan = gdi.read_scan(bm, y);
            for (unsigned x = 0; x < b.bmWidth; ++x)
                if (card::test::get_pixel(scan, x, bits) != card::test::get_pixel(before[y], x, bits))
                    out.push_back({int(x), int(y)});
        }
        return out;
    }
};

} // namespace cardtest
