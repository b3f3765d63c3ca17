/*
 * Checks the driver's two DIB calls pixel by pixel: DEVICEBITMAPBITS between a DIB and a memory
 * bitmap, and SETDIBITSTODEVICE from a DIB to the host's screen. A test calls start() before it
 * builds a DIB, because dib_for, device_bits and the expected values depend on the mode enabled
 * there. It then makes the call and compares bitmap rows through memory_difference, or the whole
 * screen through expect_screen. DIB scans run bottom up: scan s belongs on row biHeight - 1 - s,
 * so scan 2 of a six-high DIB is row 3. Refusals show as a zero result, and some also as a
 * diagnostic word.
 */
#include "dib_fixture.h"

namespace cardtest {
namespace {

using card::ModeClass;

// Names one case for a failure trace. The mode is held by pointer, so it must outlive the Target,
// as the elements of DRAWING_MODES do.
struct Target {
    const Mode* mode;
    bool mono;
};
std::string name_of(const Target& t, uint16_t bits) {
    return std::string(t.mode->name) + (t.mono ? " mono bitmap" : " colour bitmap") + ", " + std::to_string(bits) +
           "-bit DIB";
}

class DibTransferTest : public DibTest {
protected:
    // Hides the fixture's own start(), yet start_mode still reaches that one, because its
    // unqualified call is looked up in its own class. Several tests rely on the default 160 by 100
    // in their clips and in the size of a blank screen.
    void start(const Mode& m, uint16_t width = 160, uint16_t height = 100) {
        start_mode(m, width, height);
        // Tests loop over modes in one fixture, so the old palette is dropped first, or the list
        // would grow by 256 entries a mode. rng has a fixed seed and the braces fix the order of
        // the three draws, so a failure repeats.
        gdi_module.palette.clear();
        for (int i = 0; i < 256; ++i) gdi_module.palette.push_back({uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    }
    // Asks the driver, so it holds only after start() and can change with the next one.
    ModeClass mode_class() const { return driver->mode_class(); }
    unsigned device_bits(bool mono) const { return mono ? 1 : bpp; }
    Dib dib_for(uint16_t bits, int32_t w, int32_t h, uint32_t clr_used = 0) {
        Dib d = random_dib(bits, w, h, clr_used);
        // Only formats with a colour table go through use_palette_indices; a 24-bit DIB carries
        // its colours in the pixels. A DIB built before a change of mode may not suit the new one.
        if (mode_class() == ModeClass::PALETTISED && bits <= 8) use_palette_indices(d);
        return d;
    }
    std::vector<uint16_t> diag_words() const {
        std::vector<uint16_t> v;
        // Keeps only the 16-bit writes to port 300h. The list runs on through a test, so callers
        // note its length before a call and look at what was added.
        for (const auto& d : host.diagnostics())
            if (d.port == 0x300 && d.width == 16) v.push_back(d.value);
        return v;
    }
    // Every pixel of bitmap rows [top, top + rows) against the DIB's scans from `start` upwards.
    std::string memory_difference(x86::FarPtr bm, const Dib& d, bool mono, uint16_t first_row, uint16_t scans,
                                  uint16_t start, uint32_t width) {
        // Climbs the bitmap and the DIB together: with first_row 3, scans 4 and start 2, DIB scan
        // 2 is held against row 3 and scan 5 against row 0. scans may be at most first_row + 1, or
        // the row number wraps to 65535.
        for (uint16_t s = 0; s < scans; ++s) {
            std::vector<uint8_t> scan = gdi.read_scan(bm, uint16_t(first_row - s));
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t want = expected_set(d, d.pixel(x, start + s), mono, mode_class());
                uint32_t got = card::test::get_pixel(scan, x, device_bits(mono));
                if (want != got)
                    return "pixel " + std::to_string(x) + " of scan " + std::to_string(start + s) + " is " +
                           std::to_string(got) + ", wanted " + std::to_string(want);
            }
        }
        // An empty string means agreement, so comparing the result with "" prints the first wrong
        // pixel on failure.
        return "";
    }
};

// Sets four scans of a 37 by 6 DIB into a 40 by 8 bitmap. With start 2, scans 2 to 5 belong on
// rows 3 to 0, and the four rows below must keep their zeros.
TEST_F(DibTransferTest, SetIntoMemoryBitmapsGivesEachPixelItsDeviceColour) {
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        for (bool mono : {true, false})
            for (uint16_t bits : {1, 4, 8, 24}) {
                SCOPED_TRACE(name_of({&m, mono}, bits));
                // An odd width, a table shorter than the format's, and a start scan above the bottom.
                Dib d = dib_for(bits, 37, 6, bits == 4 ? 11 : 0);
                x86::FarPtr bm = gdi.create_bitmap(40, 8, uint8_t(device_bits(mono)));
                // The bits pointer must address the start scan, not scan 0, so the first two rows
                // are cut from the buffer.
                x86::FarPtr bits_at = bits_of(std::vector<uint8_t>(d.data.begin() + 2 * d.row_bytes(), d.data.end()));
                EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 2, 4, bits_at, info_of(d), {}, {}), 4);
                EXPECT_EQ(memory_difference(bm, d, mono, 3, 4, 2, 37), "");
                for (uint16_t y : {4, 5, 6, 7}) EXPECT_EQ(gdi.read_scan(bm, y), std::vector<uint8_t>(gdi.bitmap(bm).bmWidthBytes, 0));
            }
    }
}

TEST_F(DibTransferTest, GetFromMemoryBitmapsGivesEachPixelItsDibValueAndTheDeviceColourTable) {
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        std::vector<uint8_t> translate(1024);
        // Random bytes make a wrong lookup show; expected_get is given the same bytes that the
        // driver can read.
        for (uint8_t& b : translate) b = uint8_t(rng());
        x86::FarPtr lp_translate = block(1024);
        mem().write_bytes(lp_translate, translate);
        for (bool mono : {true, false})
            for (uint16_t bits : {1, 4, 8, 24}) {
                SCOPED_TRACE(name_of({&m, mono}, bits));
                x86::FarPtr bm = random_bitmap(37, 6, device_bits(mono));
                Dib d = random_dib(bits, 37, 6);
                // The table is emptied and biClrUsed set to 77h, a count that the expectations for
                // a written field never contain, so a field left alone can be told from one that
                // was written.
                d.colours.clear();
                d.clr_used = 0x77;
                x86::FarPtr info = info_of(d), out = bits_of(std::vector<uint8_t>(d.data.size(), 0xCC));
                EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 6, out, info, {}, lp_translate), 6);
                // The driver's output replaces d's random pixels, so d.pixel now decodes what the
                // get wrote. Bitmap row 5 - s is the source of scan s.
                d.data = read_huge(out, uint32_t(d.data.size()));
                for (uint16_t s = 0; s < 6; ++s)
                    for (uint32_t x = 0; x < 37; ++x)
                        ASSERT_EQ(d.pixel(x, s), expected_get(pixel_of(bm, x, uint16_t(5 - s), device_bits(mono)), mono,
                                                              mode_class(), bits, translate))
                            << "pixel " << x << " of scan " << s;
                // The colour table and biClrUsed the get leaves.
                uint32_t clr_used = dword_at(info + 0x20);
                // In these cases the get must leave biClrUsed as it was, and the colour table is
                // not checked.
                if (mode_class() == ModeClass::PALETTISED || (mono && bits == 24)) {
                    EXPECT_EQ(clr_used, 0x77u);
                    continue;
                }
                const bool four = mode_class() == ModeClass::BPP4;
                // For formats with a table, 0 stands for a full one. A 4 bpp bitmap leaves 0 in a
                // 4-bit DIB but 16 in an 8-bit one, where only 16 of the 256 entries are used; an
                // 8 bpp bitmap leaves 16 and 0. Mono leaves 2 in both.
                uint32_t want_used = bits == 1 || bits == 24 ? 0 : mono ? 2 : bits == 4 ? (four ? 0 : 16) : (four ? 16 : 0);
                EXPECT_EQ(clr_used, want_used);
                if (bits == 24) continue;
                std::vector<uint8_t> table = mem().read_bytes(info + 40, 1024);
                // Two entries are black and white, since i * 255 gives 0 and 255.
                unsigned entries = mono || bits == 1 ? 2 : (bits == 4 || four) ? 16 : 256;
                for (unsigned i = 0; i < entries; ++i) {
                    card::PaletteEntry e = entries == 2 ? card::PaletteEntry{uint8_t(i * 255), uint8_t(i * 255), uint8_t(i * 255), 0}
                                          : entries == 16 ? card::palette_16()[i] : card::palette_fixed_256()[i];
                    // DIB table entries are stored blue, green, red, zero, the reverse of the
                    // palette's red-first order.
                    ASSERT_EQ(std::vector<uint8_t>(table.begin() + 4 * i, table.begin() + 4 * i + 4),
                              (std::vector<uint8_t>{e[2], e[1], e[0], 0}))
                        << "entry " << i;
                }
            }
    }
}

TEST_F(DibTransferTest, SizeQueryFillsBiSizeImageAndTheGetColourTable) {
    start(DRAWING_MODES[1]);
    Dib d = random_dib(4, 37, 6);
    x86::FarPtr info = info_of(d);
    x86::FarPtr bm = gdi.create_bitmap(37, 6, 8);
    // The null bits pointer makes this a query: no pixels are delivered, but the header and colour
    // table are filled and the scan count is still returned.
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 1, 3, {}, info, {}, {}), 3);
    // 37 pixels of 4 bits take 19 bytes, padded to 20 for a whole dword. The size covers all six
    // scans of biHeight, although the call asks for three.
    EXPECT_EQ(dword_at(info + 0x14), 20u * 6u);
    EXPECT_EQ(dword_at(info + 0x20), 16u);
    EXPECT_EQ(mem().read_bytes(info + 40 + 4 * 9, 4), (std::vector<uint8_t>{0, 0, 0xFF, 0}));  // bright red
}

TEST_F(DibTransferTest, ScansAskedBeyondTheDibAreCutAndReported) {
    start(DRAWING_MODES[1]);
    Dib d = dib_for(8, 8, 6);
    x86::FarPtr bm = gdi.create_bitmap(8, 6, 8);
    // From start scan 2 a six-high DIB has four scans left, so 100 is cut to 4. The buffer is
    // passed from its first row, which therefore counts as scan 2 and lands on row 3; that is why
    // the comparison below begins at DIB scan 0.
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 2, 100, bits_of(d.data), info_of(d), {}, {}), 4);
    EXPECT_EQ(memory_difference(bm, d, false, 3, 4, 0, 8), "");
    EXPECT_EQ(gdi.read_scan(bm, 4), std::vector<uint8_t>(8, 0));
}

TEST_F(DibTransferTest, RefusalsReturnZeroAndSignalTheHost) {
    start(DRAWING_MODES[1]);
    // The defaults describe a set into the memory bitmap from scan 0. edit changes the DIB before
    // info_of writes its header, and diagnostic tells whether the refusal must also write a word
    // to port 300h.
    struct Case {
        const char* name;
        std::function<void(Dib&)> edit;
        uint16_t fget = 0, start = 0;
        bool to_screen = false, null_bits = false, diagnostic = true;
    };
    const Case cases[] = {
        {"16-bit DIB", [](Dib& d) { d.bits = 16; }},
        {"biWidth 8000h", [](Dib& d) { d.width = 0x8000; }},
        {"start scan at biHeight", [](Dib&) {}, 0, 6},
        {"biHeight 0", [](Dib& d) { d.height = 0; }},
        {"top-down DIB", [](Dib& d) { d.height = -6; }},
        {"get from the screen", [](Dib&) {}, 1, 0, true},
        {"fGet 2", [](Dib&) {}, 2, 0, false, false, false},
        {"set without bits", [](Dib&) {}, 0, 0, false, true, false},
        {"set onto the screen", [](Dib&) {}, 0, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dib d = dib_for(8, 8, 6);
        c.edit(d);
        x86::FarPtr bm = gdi.create_bitmap(8, 6, 8);
        size_t before = diag_words().size();
        host.clear_packets();
        // The buffer is sized for the unedited 8 by 6 format, so an edited header cannot change
        // what is allocated.
        x86::FarPtr bits = c.null_bits ? x86::FarPtr{} : bits_of(std::vector<uint8_t>(8 * 6, 0x11));
        EXPECT_EQ(driver->DEVICEBITMAPBITS(c.to_screen ? screen() : bm, c.fget, c.start, 6, bits, info_of(d), {}, {}), 0);
        // Row 5 is where scan 0 of a six-high DIB would land, so it is the row to show a set that
        // went through after all.
        EXPECT_EQ(gdi.read_scan(bm, 5), std::vector<uint8_t>(8, 0));
        EXPECT_TRUE(host.packets().empty());
        auto diag = diag_words();
        // Exactly one new word is wanted; those of earlier cases are skipped by means of before.
        if (c.diagnostic)
            EXPECT_EQ(std::vector<uint16_t>(diag.begin() + ptrdiff_t(before), diag.end()), std::vector<uint16_t>{0xE0EE});
        else
            EXPECT_EQ(diag.size(), before);
    }
}

// A 64 by 12 DIB meets a 40 by 8 bitmap. Scan 0 belongs on row 11, so scans 0 to 3 fall below the
// bitmap and scan 4 is the first to land, on row 7. The result is still 12, since it counts DIB
// scans and not bitmap rows.
TEST_F(DibTransferTest, DibLargerThanTheBitmapTouchesOnlyTheBitmap) {
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        for (bool get : {false, true}) {
            SCOPED_TRACE(std::string(m.name) + (get ? " get" : " set"));
            Dib d = dib_for(8, 64, 12);
            x86::FarPtr bm = gdi.create_bitmap(40, 8, uint8_t(bpp));
            // The bitmap's bits end at the end of their block: any write beyond faults.
            EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, get, 0, 12, bits_of(d.data), info_of(d), {}, {}), 12);
            if (!get) {
                EXPECT_EQ(memory_difference(bm, d, false, 7, 8, 4, 40), "");
            }
        }
    }
}

TEST_F(DibTransferTest, RowsAcrossA64KBoundaryConvertLikeAnyOther) {
    for (const Mode& m : {DRAWING_MODES[1], DRAWING_MODES[3]}) {
        start(m);
        for (uint16_t bits : {1, 4, 8, 24}) {
            SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(bits) + "-bit DIB");
            // Rows of 1000 pixels from an offset that puts a row across the boundary.
            Dib d = dib_for(bits, 1000, 12);
            // Five whole rows and seven bytes fit below 64K, so the sixth row is split after its
            // seventh byte. At 8 bits a row is 1000 bytes and the buffer starts at 60529; at 24
            // bits the split cuts through pixel 2, which occupies bytes 6 to 8.
            const uint32_t offset = 0x10000 - 5 * d.row_bytes() - 7;
            x86::FarPtr bm = gdi.create_bitmap(1000, 12, uint8_t(bpp));
            x86::FarPtr at = bits_of(d.data, offset);
            EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 12, at, info_of(d), {}, {}), 12);
            EXPECT_EQ(memory_difference(bm, d, false, 11, 12, 0, 1000), "");
            // And back, across the same boundary.
            x86::FarPtr out = bits_of(std::vector<uint8_t>(d.data.size()), offset);
            // Supplies a header of the same shape and the means to decode the result; its random
            // pixels are replaced below.
            Dib back = random_dib(bits, 1000, 12);
            EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 12, out, info_of(back), {}, {}), 12);
            back.data = read_huge(out, uint32_t(d.data.size()));
            for (uint32_t s = 0; s < 12; ++s)
                for (uint32_t x = 0; x < 1000; ++x)
                    ASSERT_EQ(back.pixel(x, s), expected_get(pixel_of(bm, x, uint16_t(11 - s), bpp), false,
                                                             mode_class(), bits, {}))
                        << x << "," << s;
        }
    }
}

// A 24-bit pixel is judged by the sum of its components, a table colour by whether any component
// reaches C0h. So BFBFBFh, with a sum of 573, is white as a pixel but black as a table entry, and
// a lone C0h is the other way round.
TEST_F(DibTransferTest, TwentyFourBitsToMonoWhiteFrom382AndTableColoursFromAnyComponentC0) {
    start(DRAWING_MODES[1]);
    Dib d = dib_for(24, 4, 1);
    for (auto [x, c] : {std::pair{0u, 0x7F7F80u}, {1u, 0x7F7F7Fu}, {2u, 0x0000C0u}, {3u, 0xBFBFBFu}}) d.set(x, 0, c);
    x86::FarPtr bm = gdi.create_bitmap(4, 1, 1);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, bits_of(d.data), info_of(d), {}, {}), 1);
    EXPECT_EQ(gdi.read_scan(bm, 0)[0] >> 4, 0b1001);  // a sum of 382 white, 381 black, C0h alone black
    Dib t = dib_for(1, 2, 1);
    t.colours = {{0xC0, 0, 0}, {0xBF, 0xBF, 0xBF}};
    t.set(0, 0, 0);
    t.set(1, 0, 1);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, bits_of(t.data), info_of(t), {}, {}), 1);
    // Only the top two bits are compared, because this DIB is two pixels wide and the bitmap's
    // other two pixels belong to the earlier set.
    EXPECT_EQ(gdi.read_scan(bm, 0)[0] >> 6, 0b10);
}

TEST_F(DibTransferTest, PalettisedGetCopiesIndicesAndTwentyFourBitSetAsksGdiForEachPixel) {
    start(DRAWING_MODES[4]);
    x86::FarPtr bm = random_bitmap(5, 1, 8);
    Dib d = random_dib(8, 5, 1);
    x86::FarPtr out = bits_of(std::vector<uint8_t>(8));
    x86::FarPtr translate = block(1024);
    // Every translation byte is 5Ah, so a get that went through this table would not return the
    // bitmap's random indices.
    mem().write_bytes(translate, std::vector<uint8_t>(1024, 0x5A));
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 1, out, info_of(d), {}, translate), 1);
    auto row = gdi.read_scan(bm, 0);
    EXPECT_EQ(mem().read_bytes(out, 5), std::vector<uint8_t>(row.begin(), row.begin() + 5));

    Dib c = dib_for(24, 2, 1);
    c.set(0, 0, 0x112233);  // red 33h, green 22h, blue 11h
    c.set(1, 0, 0xA0B0C0);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, bits_of(c.data), info_of(c), {}, translate), 1);
    const auto& calls = gdi_module.colour_match_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].colour, 0x22332211u);  // blue, green, red, green from the lowest byte
    EXPECT_EQ(calls[1].colour, 0xB0C0B0A0u);
    EXPECT_EQ(calls[0].translate, translate);
    EXPECT_EQ(memory_difference(bm, c, false, 0, 1, 0, 2), "");
}

TEST_F(DibTransferTest, PalettisedTwentyFourBitSetIsRefusedWithoutGdisColourMatch) {
    start(DRAWING_MODES[4]);
    // GDI is removed after start(), so the driver is enabled as usual and lacks the colour match
    // only at the transfer. The zero row checked below shows that no pixel was written before the
    // refusal.
    kernel.unregister_module(kernel.GetModuleHandle("GDI"));
    x86::FarPtr bm = gdi.create_bitmap(2, 1, 8);
    Dib c = dib_for(24, 2, 1);
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 0, 0, 1, bits_of(c.data), info_of(c), {}, {}), 0);
    EXPECT_EQ(diag_words().back(), 0xE0EE);
    EXPECT_EQ(gdi.read_scan(bm, 0), std::vector<uint8_t>(2, 0));
}

TEST_F(DibTransferTest, FourBitGetFromMonoPacksIndicesLeftPixelHigh) {
    start(DRAWING_MODES[1]);
    x86::FarPtr bm = gdi.create_bitmap(4, 1, 1);
    // Pixels 0, 1, 1, 0 become nibbles in pairs, giving 01h and 10h. They fill two bytes, but the
    // buffer has four because a DIB row is padded to a dword.
    gdi.write_scan(bm, 0, std::vector<uint8_t>{0b01100000, 0});
    Dib d = random_dib(4, 4, 1);
    x86::FarPtr out = bits_of(std::vector<uint8_t>(4));
    EXPECT_EQ(driver->DEVICEBITMAPBITS(bm, 1, 0, 1, out, info_of(d), {}, {}), 1);
    EXPECT_EQ(mem().read_bytes(out, 2), (std::vector<uint8_t>{0x01, 0x10}));
}

// SETDIBITSTODEVICE: what the host's screen shows.
class DibScreenTest : public DibTransferTest {
protected:
    // The screen after drawing d's scans [start, start + scans) at (x, y) through `clip`, pixel by pixel.
    void expect_screen(const Dib& d, int x, int y, uint16_t start, uint16_t scans, card::DibRect clip,
                       const std::vector<uint32_t>& before) {
        // y places the top of the whole DIB, not of the band drawn. For y 0, height 9, start 1 and
        // 7 scans, bottom is 8: scan 1 shows on row 7 and scan 7 on row 1, while row 0 stays as it
        // was.
        const int bottom = y + d.height - start;
        for (int sy = 0; sy < host.screen().height(); ++sy)
            for (int sx = 0; sx < host.screen().width(); ++sx) {
                // A pixel must lie in the DIB's columns, in the band's rows and in the clip. All
                // others are held to the snapshot, so stray drawing fails too.
                bool inside = sx >= x && sx < x + d.width && sy < bottom && sy >= bottom - scans && sx >= clip.left &&
                              sx < clip.right && sy >= clip.top && sy < clip.bottom;
                uint32_t want = inside ? expected_set(d, d.pixel(uint32_t(sx - x), uint32_t(start + bottom - 1 - sy)),
                                                      false, mode_class())
                                       : before[size_t(sy) * host.screen().width() + size_t(sx)];
                ASSERT_EQ(host.screen().pixel(sx, sy), want) << "screen pixel " << sx << "," << sy;
            }
    }
    // The order is row by row from the top, as expect_screen indexes it.
    std::vector<uint32_t> screen_pixels() {
        std::vector<uint32_t> v;
        for (int sy = 0; sy < host.screen().height(); ++sy)
            for (int sx = 0; sx < host.screen().width(); ++sx) v.push_back(host.screen().pixel(sx, sy));
        return v;
    }
};

TEST_F(DibScreenTest, ShowsEachPixelInItsDeviceColourAtAnyPositionAndClip) {
    struct Place {
        int16_t x, y;
        card::DibRect clip;
    };
    // The places cover negative positions, a DIB cut by the right and bottom edges, and clips that
    // begin inside the DIB. The clip {6, 5, 7, 6} leaves a single pixel: for the DIB at 5,4 that
    // is pixel 1 of scan 7.
    const Place places[] = {
        {0, 0, {0, 0, 160, 100}},   {1, 3, {0, 0, 160, 100}},   {13, 7, {17, 9, 60, 20}},
        {-9, -2, {0, 0, 160, 100}}, {150, 95, {0, 0, 160, 100}}, {5, 4, {6, 5, 7, 6}},
        {3, 2, {4, 0, 160, 100}},   {7, 2, {12, 0, 33, 100}},
    };
    for (const Mode& m : DRAWING_MODES) {
        start(m);
        for (uint16_t bits : {1, 4, 8, 24})
            for (const Place& p : places) {
                SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(bits) + "-bit DIB at " + std::to_string(p.x) +
                             "," + std::to_string(p.y) + " clip left " + std::to_string(p.clip.left));
                Dib d = dib_for(bits, 45, 9);
                // The screen is not wiped between places, so the snapshot holds what earlier draws
                // left.
                auto before = screen_pixels();
                host.clear_packets();
                x86::FarPtr bits_at = bits_of(std::vector<uint8_t>(d.data.begin() + d.row_bytes(), d.data.end()));
                // The result is 7 at every place, however few of the scans the clip or the
                // screen's edges let through.
                EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), p.x, p.y, 1, 7, rect(p.clip.left, p.clip.top, p.clip.right,
                                                                                   p.clip.bottom),
                                                    {}, bits_at, info_of(d), {}),
                          7);
                expect_screen(d, p.x, p.y, 1, 7, p.clip, before);
                ASSERT_GE(host.packets().size(), 2u);
                EXPECT_EQ(host.packets()[0].command, card::HOSTCMD_BLT_SOURCE);
                EXPECT_EQ(driver->link().link_busy.load(), 0);
            }
    }
}

TEST_F(DibScreenTest, HeaderAndPacketsAsTheHostReadsThem) {
    start(DRAWING_MODES[2]);  // 16 bpp: two pixels a dword
    Dib d = dib_for(8, 20, 4);
    // X 3, clip left 9: the source starts at 3 + 4 = 7 (a whole DIB dword), the host's row at pixel 8.
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 3, 10, 0, 4, rect(9, 0, 160, 100), {}, bits_of(d.data), info_of(d), {}), 4);
    ASSERT_EQ(host.packets().size(), 2u);
    const auto& h = host.packets()[0].header;
    // The DIB covers columns 3 to 22, so 14 of them remain from clip left 9; the last four words
    // are x, y, width and height.
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 12), le_words({0x0004, 0x0004, 9, 10, 14, 4}));
    const auto& rows = host.packets()[1];
    EXPECT_EQ(rows.command, card::HOSTCMD_ROWS_COLOUR);
    // Rows from pixel 7 to 22 (16 pixels, 32 bytes); the data starts one pixel further, at pixel 8.
    EXPECT_EQ(rows.header, le_words({4, 32}));
    uint16_t first = uint16_t(rows.data[0] | rows.data[1] << 8);
    // Screen pixel 8 is DIB pixel 8 - 3 = 5. It is wanted from scan 0, so the packet begins with
    // the bottom row.
    EXPECT_EQ(first, expected_set(d, d.pixel(5, 0), false, mode_class()));
}

TEST_F(DibScreenTest, WithoutAWindowThePacketEndsWithTheLastRowsBytes) {
    host.info.window_segment = 0;  // packets go as words through the data port
    start(DRAWING_MODES[2]);
    Dib d = dib_for(8, 20, 4);
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 3, 10, 0, 4, rect(9, 0, 160, 100), {}, bits_of(d.data), info_of(d), {}), 4);
    const auto& rows = host.packets().back();
    EXPECT_FALSE(rows.through_window);
    // Rows lie 32 bytes apart and the data begins one 2-byte pixel into the first, so the fourth
    // row ends after 128 - 2 = 126 bytes.
    EXPECT_EQ(rows.data.size(), 4u * 32u - 2u);
    expect_screen(d, 3, 10, 0, 4, {9, 0, 160, 100}, std::vector<uint32_t>(160 * 100, 0));
}

TEST_F(DibScreenTest, PacketsStayWithinTheirLimitAndTheStagingBuffer) {
    Mode m{"32 bpp", 32, false};
    start(m, 1024, 40);
    Dib d = dib_for(1, 1024, 40);
    // The shadow palette is compared before and after, so that rows built past their buffer and
    // into it would show.
    auto palette_before = mem().read_bytes(driver->shadow_palette(), 1024);
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 40, rect(20, 0, 1024, 40), {}, bits_of(d.data), info_of(d), {}), 40);
    EXPECT_EQ(mem().read_bytes(driver->shadow_palette(), 1024), palette_before);
    unsigned rows = 0;
    for (const auto* p : packets_of(card::HOSTCMD_ROWS_COLOUR)) {
        EXPECT_LE(p->data.size(), 16320u);
        // The first header word is the packet's row count. A visible row is 1004 pixels of four
        // bytes, so 40 rows come to 160640 bytes and need several packets; the counts must still
        // add up to 40.
        rows += uint16_t(p->header[0] | p->header[1] << 8);
    }
    EXPECT_EQ(rows, 40u);
    expect_screen(d, 0, 0, 0, 40, {20, 0, 1024, 40}, std::vector<uint32_t>(1024 * 40, 0));
}

TEST_F(DibScreenTest, RefusedFormatsFailAndNothingVisibleStillSucceeds) {
    start(DRAWING_MODES[1]);
    Dib d = dib_for(8, 8, 4);
    x86::FarPtr bits = bits_of(d.data);
    size_t before = diag_words().size();
    // The DIB covers columns 0 to 7 and the clip begins at 100, so nothing is visible. That still
    // counts as success and returns all four scans, though a diagnostic is written.
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 4, rect(100, 0, 160, 100), {}, bits, info_of(d), {}), 4);
    EXPECT_EQ(diag_words().size(), before + 1);
    EXPECT_EQ(diag_words().back(), 0xE0EE);
    Dib wide = d;
    wide.bits = 16;
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 4, {}, {}, bits, info_of(wide), {}), 0);
    wide = d;
    wide.height = -4;
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 4, {}, {}, bits, info_of(wide), {}), 0);
    EXPECT_TRUE(host.packets().empty());
    // Neither a refusal nor an empty clip may leave the link marked busy.
    EXPECT_EQ(driver->link().link_busy.load(), 0);
}

TEST_F(DibScreenTest, InactiveDisplaySendsNothing) {
    start(DRAWING_MODES[1]);
    // Cleared after start(), so the driver is enabled but its display is inactive. The result is
    // then 0, unlike the scan count returned when the clip hides everything.
    driver->link().display_active = 0;
    Dib d = dib_for(8, 8, 4);
    EXPECT_EQ(driver->SETDIBITSTODEVICE(screen(), 0, 0, 0, 4, {}, {}, bits_of(d.data), info_of(d), {}), 0);
    EXPECT_TRUE(host.packets().empty());
}

} // namespace
} // namespace cardtest
