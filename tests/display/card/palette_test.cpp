/*
 * Checks the built-in palettes, the colour translation table, and the driver's palette entry
 * points down to the packets the host gets. In the palettised mode the driver keeps a shadow
 * palette and sends changes to the host; in the other modes the setters leave the shadow alone and
 * send nothing. A driver test picks a host mode with start_in, which also discards the packets of
 * the start, then calls an entry and compares packets, shadow and host palette. Translation is
 * separate state and outlives a restart of the mode.
 */
#include "tests/display/card/fixture.h"

using namespace cardtest;
using card::ModeClass;
using card::PaletteEntry;

namespace {

// An index is a sum of parts. Bits 0 and 1 both set add 30h to all components; bits 2 and 4 add
// 40h and 80h to red, bits 5 and 6 to green, bits 3 and 7 to blue. Index 31 thus has red 30h + 40h
// + 80h = F0h, stored as FFh, green 30h and blue 70h.
TEST(BuiltInPalettes, FixedPaletteFollowsItsRule) {
    struct Case {
        unsigned index;
        PaletteEntry entry;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0}},          {3, {0x30, 0x30, 0x30, 0}},    {4, {0x40, 0, 0, 0}},
        {8, {0, 0, 0x40, 0}},       {31, {0xFF, 0x30, 0x70, 0x80}}, {208, {0x80, 0x80, 0x80, 0x80}},
        {252, {0xC0, 0xC0, 0xC0, 0x80}}, {255, {0xFF, 0xFF, 0xFF, 0x80}}, {0x20, {0, 0x40, 0, 0}},
        {0xA3, {0x30, 0x70, 0xB0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(card::palette_fixed_256()[c.index], c.entry) << c.index;
    // No component is ever F0h: full intensity is FFh.
    for (const auto& e : card::palette_fixed_256())
        for (unsigned k = 0; k < 3; ++k) EXPECT_NE(e[k], 0xF0);
}

// static_colours lists palette indexes 246 to 255 first and 0 to 9 after them, so element 3 is
// index 249 and element 19 is index 9.
TEST(BuiltInPalettes, SixteenAndStaticColoursCarryTheirLightFlags) {
    EXPECT_EQ(card::palette_16()[7], (PaletteEntry{0x80, 0x80, 0x80, 0}));
    EXPECT_EQ(card::palette_16()[8], (PaletteEntry{0xC0, 0xC0, 0xC0, 0x80}));
    EXPECT_EQ(card::static_colours()[0], (PaletteEntry{0xFF, 0xFB, 0xF0, 0x80}));
    EXPECT_EQ(card::static_colours()[3], (PaletteEntry{0xFF, 0, 0, 0}));  // index 249 is dark
    EXPECT_EQ(card::static_colours()[6], (PaletteEntry{0, 0, 0xFF, 0}));  // index 252 is dark
    EXPECT_EQ(card::static_colours()[10], (PaletteEntry{0, 0, 0, 0}));
    EXPECT_EQ(card::static_colours()[19], (PaletteEntry{0xA4, 0xC8, 0xF0, 0x80}));
}

TEST(Translation, InstallIdentityAndTranslate) {
    card::PaletteTranslation t;
    std::array<uint16_t, 256> words;
    // Only the low byte of a word counts. All 256 entries map to 7, and the inverse keeps the last
    // of them, 255; values that nothing maps to get 0.
    words.fill(0x4407);
    t.install(words);
    EXPECT_EQ(t.on, 1);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ(t.forward[i], 7);
        EXPECT_EQ(t.inverse[i], i == 7 ? 255 : 0);
    }
    for (unsigned i = 0; i < 256; ++i) words[i] = uint16_t(255 - i);
    words[0x2A] = 0x11;
    t.install(words);
    // The low byte is looked up and repeated in all four bytes; the upper bytes of the input are
    // ignored.
    EXPECT_EQ(t.translate_colour(0x0000002A), 0x11111111u);
    EXPECT_EQ(t.translate_colour(0xFFFFFF00), 0xFFFFFFFFu);
    std::array<uint8_t, 3> px{0x2A, 0x00, 0x01};
    t.translate_pixels(px);
    EXPECT_EQ(px, (std::array<uint8_t, 3>{0x11, 0xFF, 0xFE}));
    t.untranslate_pixels(px);
    EXPECT_EQ(px, (std::array<uint8_t, 3>{0xEE, 0x00, 0x01}));  // 11h: logical EEh wins over 2Ah
    t.on = 0;
    EXPECT_EQ(t.translate_colour(0x2A2A2A2A), 0x2A2A2A2Au);
    t.translate_pixels(px);
    EXPECT_EQ(px, (std::array<uint8_t, 3>{0xEE, 0x00, 0x01}));
}

// The palette entries through the driver's exports, in a given host mode.
class Palette : public CardPc {
protected:
    // Flag value 2 makes 8 bpp palettised; without it the same depth uses the fixed palette.
    void start_in(uint16_t bpp, bool palettised) {
        host.info.bpp = bpp;
        host.info.flags = palettised ? 2 : 0;
        ASSERT_EQ(start(), 1);
        host.clear_packets();
    }
    x86::FarPtr entries(uint16_t count, uint8_t seed) {
        x86::FarPtr p = block(4u * count + 4);
        for (uint16_t i = 0; i < 4 * count; ++i) mem().write8(p + i, uint8_t(seed + i));
        return p;
    }
    // The pairs are written last and override the default, which is identity. A fill of 0 also
    // means identity, so an all-zero table needs its entries set one by one.
    x86::FarPtr words(std::initializer_list<std::pair<unsigned, uint16_t>> set, uint16_t fill = 0) {
        x86::FarPtr p = block(512);
        for (unsigned i = 0; i < 256; ++i) mem().write16(p + uint16_t(2 * i), fill ? fill : uint16_t(i));
        for (auto [i, v] : set) mem().write16(p + uint16_t(2 * i), v);
        return p;
    }
    std::vector<uint8_t> shadow(unsigned first, unsigned n) {
        return mem().read_bytes(driver->shadow_palette() + uint16_t(4 * first), 4 * n);
    }
};

TEST_F(Palette, DefaultPalettePerModeClass) {
    struct Case {
        uint16_t bpp;
        bool palettised;
        std::optional<uint16_t> count;
    };
    const Case cases[] = {{4, false, 16}, {8, false, 256}, {8, true, 256}, {16, false, {}}, {32, false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpp);
        SCOPED_TRACE(c.palettised);
        host.info.bpp = c.bpp;
        host.info.flags = c.palettised ? 2 : 0;
        host.clear_packets();
        ASSERT_EQ(start(), 1);
        const auto& p = host.packets();
        // If a start sends a palette it is the last packet, so its command tells the two outcomes
        // apart.
        bool sent = p.back().command == 0x15;
        ASSERT_EQ(sent, c.count.has_value());
        if (!sent) continue;
        EXPECT_EQ(p.back().header, le_words({0, *c.count}));
        ASSERT_EQ(p.back().data.size(), 4u * *c.count);
        std::vector<uint8_t> expected;
        for (unsigned i = 0; i < *c.count; ++i) {
            // The 20 static colours sit at both ends, and indexes 10 to 245 start black.
            PaletteEntry e = c.bpp == 4 ? card::palette_16()[i]
                             : !c.palettised ? card::palette_fixed_256()[i]
                             : i < 10        ? card::static_colours()[10 + i]
                             : i >= 246      ? card::static_colours()[i - 246]
                                             : PaletteEntry{0, 0, 0, 0};
            expected.insert(expected.end(), e.begin(), e.end());
        }
        EXPECT_EQ(p.back().data, expected);
        if (c.palettised) {
            EXPECT_EQ(shadow(0, 256), expected);
        }
    }
}

TEST_F(Palette, SetPaletteUpdatesShadowAndHostInThePalettisedModeOnly) {
    start_in(8, true);
    x86::FarPtr five = entries(5, 0x40);
    driver->SETPALETTE(10, 5, five);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{0x15}));
    EXPECT_EQ(last_packet().header, le_words({10, 5}));
    EXPECT_EQ(last_packet().data, mem().read_bytes(five, 20));
    EXPECT_EQ(shadow(10, 5), mem().read_bytes(five, 20));
    EXPECT_EQ(host.palette()[10], (PaletteEntry{0x40, 0x41, 0x42, 0x43}));
    EXPECT_EQ(driver->link().link_busy, 0);

    // Four bytes beyond the five entries show that the copy stops in time.
    x86::FarPtr out = block(24);
    mem().write_bytes(out, std::vector<uint8_t>(24, 0xCC));
    driver->GETPALETTE(10, 5, out);
    std::vector<uint8_t> want = mem().read_bytes(five, 20);
    want.resize(24, 0xCC);
    EXPECT_EQ(mem().read_bytes(out, 24), want);
}

TEST_F(Palette, SetPaletteRejectsWhatItWouldHaveToCut) {
    start_in(8, true);
    std::vector<uint8_t> before = shadow(0, 256);
    struct Case {
        uint16_t start, count;
        bool null;
    };
    // 250 + 10 passes 256; 10 + 65530 and FFFFh + 2 would wrap to 4 and 1 in 16 bits and must not
    // pass as small ends. A start of 256 fails even with a count of 0, and a null pointer is known
    // by its selector, whatever its offset.
    const Case cases[] = {{250, 10, false}, {256, 0, false}, {10, 65530, false}, {0xFFFF, 2, false}, {0, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        driver->SETPALETTE(c.start, c.count, c.null ? x86::FarPtr{0, 0x100} : entries(8, 0x90));
        EXPECT_TRUE(host.packets().empty());
        EXPECT_EQ(shadow(0, 256), before);
    }
    // 246 + 10 = 256 is the largest end that fits.
    driver->SETPALETTE(246, 10, entries(10, 0x90));
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x15}));
}

TEST_F(Palette, SetPaletteDoesNothingOutsideThePalettisedModeOrWhileInactive) {
    for (uint16_t bpp : {4, 8, 16, 32}) {
        SCOPED_TRACE(bpp);
        start_in(bpp, false);
        driver->SETPALETTE(0, 2, entries(2, 1));
        EXPECT_TRUE(host.packets().empty());
        // The start sent a default palette for 4 and 8 bpp, yet the shadow is still zero: it is
        // filled in the palettised mode.
        EXPECT_EQ(shadow(0, 2), std::vector<uint8_t>(8, 0));
    }
    start_in(8, true);
    std::vector<uint8_t> before = shadow(0, 256);
    // This broadcast makes the driver inactive; packets are cleared afterwards so that the check
    // sees SETPALETTE alone.
    vmm.broadcast(0x4001);
    host.clear_packets();
    driver->SETPALETTE(0, 2, entries(2, 1));
    EXPECT_TRUE(host.packets().empty());
    EXPECT_EQ(shadow(0, 256), before);
}

TEST_F(Palette, GetPaletteTrimsToThePaletteInEveryClass) {
    struct Case {
        uint16_t start, count;
        uint32_t copied;
    };
    // Reading trims where setting refuses: 250 with 10 gives the last 6 entries, and a start of
    // 256 gives none. The end must not wrap either, so 10 with 65530 gives 246.
    const Case cases[] = {{250, 10, 6}, {10, 65530, 246}, {0, 256, 256}, {255, 1, 1}, {256, 1, 0}, {0, 0, 0}};
    for (uint16_t bpp : {4, 8}) {
        start_in(bpp, bpp == 8);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.start);
            x86::FarPtr out = block(1028);
            mem().write_bytes(out, std::vector<uint8_t>(1028, 0xCC));
            driver->GETPALETTE(c.start, c.count, out);
            std::vector<uint8_t> want =
                c.copied ? shadow(c.start, c.copied) : std::vector<uint8_t>{};
            want.resize(1028, 0xCC);
            EXPECT_EQ(mem().read_bytes(out, 1028), want);
        }
        driver->GETPALETTE(0, 4, {0, 0x10});  // a null buffer: nothing happens
    }
}

TEST_F(Palette, SetPalTransInstallsOrResetsOnlyInThePalettisedMode) {
    start_in(8, true);
    driver->SETPALTRANS(words({}, 0x0007));
    EXPECT_EQ(driver->translation().on, 1);
    EXPECT_EQ(driver->translate_colour(0x0000002A), 0x07070707u);
    EXPECT_EQ(driver->translation().inverse[7], 255);
    EXPECT_EQ(driver->translation().inverse[0], 0);

    driver->SETPALTRANS({0, 0});
    EXPECT_EQ(driver->translation().on, 0);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ(driver->translation().forward[i], i);
        EXPECT_EQ(driver->translation().inverse[i], i);
    }
    EXPECT_EQ(driver->translate_colour(0x2A2A2A2A), 0x2A2A2A2Au);

    driver->SETPALTRANS(words({{0x2A, 0x0011}}));
    EXPECT_EQ(driver->translate_colour(0x0000002A), 0x11111111u);

    // Outside the palettised mode translation goes off and the tables stay.
    host.info.flags = 0;
    host.info.bpp = 16;
    // REENABLE changes the mode of the same driver, so the tables set above are still there to
    // check; a new driver would bring zeroed ones.
    ASSERT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 1);
    ASSERT_EQ(driver->mode_class(), ModeClass::BPP16);
    driver->SETPALTRANS(words({}, 0x0003));
    EXPECT_EQ(driver->translation().on, 0);
    EXPECT_EQ(driver->translation().forward[0x2A], 0x11);
}

TEST_F(Palette, GetPalTransWritesTheForwardTableAsWordsInAnyClass) {
    start_in(8, true);
    driver->SETPALTRANS(words({{0, 0xAB05}, {1, 0x1209}}));
    driver->SETPALTRANS({0, 0});  // identity, off
    // The upper bytes ABh and 12h are lost on the way in, so reading back gives 0005h and 0009h.
    driver->SETPALTRANS(words({{0, 0xAB05}, {1, 0x1209}}));
    x86::FarPtr out = block(512);
    driver->GETPALTRANS(out);
    EXPECT_EQ(mem().read16(out), 0x0005);
    EXPECT_EQ(mem().read16(out + 2), 0x0009);
    EXPECT_EQ(mem().read16(out + 510), 0x00FF);
    driver->GETPALTRANS({0, 0});

    start_in(4, false);
    x86::FarPtr out4 = block(512);
    driver->GETPALTRANS(out4);
    EXPECT_EQ(mem().read16(out4 + 2 * 200), 0x0000);  // a new driver's tables are zero
}

TEST_F(Palette, UpdateColorsSendsTheRectangleAndLowBytes) {
    start_in(8, true);
    x86::FarPtr table = words({{0, 0x1234}, {255, 0xFF01}});
    driver->UPDATECOLORS(3, 4, 100, 50, table);
    ASSERT_EQ(commands(), (std::vector<uint8_t>{0x11}));
    // The header is 264 bytes: four words for the rectangle, then the low byte of each of the 256
    // table words. The table goes in the header, not in the packet's data.
    std::vector<uint8_t> want = le_words({3, 4, 100, 50});
    for (unsigned i = 0; i < 256; ++i) want.push_back(uint8_t(i));
    want[8] = 0x34;
    want[8 + 255] = 0x01;
    EXPECT_EQ(last_packet().header, want);
    EXPECT_TRUE(last_packet().data.empty());
    ASSERT_TRUE(host.colour_update());
    EXPECT_EQ(host.colour_update()->width, 100);

    host.clear_packets();
    driver->UPDATECOLORS(0, 0, 1, 1, {0, 0});
    vmm.broadcast(0x4001);
    host.clear_packets();
    driver->UPDATECOLORS(0, 0, 1, 1, table);
    EXPECT_TRUE(host.packets().empty());

    start_in(8, false);
    driver->UPDATECOLORS(0, 0, 1, 1, table);
    EXPECT_TRUE(host.packets().empty());
}

TEST_F(Palette, AModeStartReloadsTheStaticPaletteButKeepsTheTranslation) {
    start_in(8, true);
    // Entry 20 is outside the static colours, so reloading them turns it black on both sides.
    driver->SETPALETTE(20, 1, entries(1, 0x77));
    driver->SETPALTRANS(words({{5, 0x0099}}));
    vmm.broadcast(0x4001);
    vmm.broadcast(0x4002);
    EXPECT_EQ(shadow(20, 1), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(host.palette()[20], (PaletteEntry{0, 0, 0, 0}));
    EXPECT_EQ(driver->translation().on, 1);
    EXPECT_EQ(driver->translation().forward[5], 0x99);
}

} // namespace
