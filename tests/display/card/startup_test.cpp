/*
 * Drives the card display driver through library entry, ENABLE, DISABLE, REENABLE and the int 2Fh
 * screen switches, and checks what reaches a simulated host, BIOS, memory manager and virtual
 * display device. The fixture owns those simulated parts and they outlive a driver, so tests that
 * loop over cases recreate the driver and reset or count whatever earlier cases left behind.
 * SYSTEM.INI must be written before the step that reads it, and a fault is set just before the
 * step it is meant to break. Tests on Startup choose their own moment to load, while those on
 * Switches begin with a display that is already running.
 */
#include "tests/display/card/fixture.h"

using namespace cardtest;
using card::Build;
using card::CardDriver;

namespace {

using Info = host::ArmSupport::Info;
using Diagnostic = host::ArmSupport::Diagnostic;

// Adds nothing to the fixture, so a test can still prepare the ini file, host and devices before
// it creates the driver.
class Startup : public CardPc {};

TEST_F(Startup, LoadSendsInfoModeRequestAndLoadExchangeAndReportsTheEntryPoints) {
    dir.system_ini("[display]\nx_resolution=800\ny_resolution=600\nbpp=16\nIgnoreRegistry=1\n");
    host.info.width = 1024;
    host.info.height = 768;
    host.info.flags = 0x0002;
    make_driver();
    ASSERT_EQ(driver->library_entry(), 1);

    // Order matters: the information reply must come first because it tells the driver where the
    // window is, and the 0x1B exchange sends part of that reply back.
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x00, 0x1A, 0x1B}));
    const auto& p = host.packets();
    EXPECT_FALSE(p[0].through_window);  // the window is not known before the information reply
    EXPECT_TRUE(p[1].through_window);
    EXPECT_TRUE(p[1].doorbell);
    // Five little-endian words: 0, width, height, bpp and palettised. They come from SYSTEM.INI,
    // not from the 1024x768 that the host reports.
    EXPECT_EQ(p[1].header, le_words({0, 800, 600, 16, 0}));
    // Word 0 zero, then the mode request's four words, the information reply's bytes 10-19, zeros.
    std::vector<uint8_t> exchange = le_words({0, 800, 600, 16, 0, 768, 8, 0, 0, 0x0D});
    // The ten words above make 20 bytes, and the resize pads them with zeros to 36. The host's
    // height of 768 is the first echoed word; its width lies before byte 10 of the reply and is
    // not sent.
    exchange.resize(36, 0);
    EXPECT_EQ(p[2].header, exchange);

    x86::FarPtr vmm_entry = {0, 0};
    {
        x86::Regs r;
        // Int 2Fh AX=1684h returns a device's entry point in ES:DI. Asking for device 1 here gives
        // the address that the driver's own lookup should have found.
        r.set_ax(0x1684);
        r.set_bx(0x0001);
        machine.interrupt(0x2F, r);
        vmm_entry = {r.es, r.di()};
    }
    // Two entry points go out as four 16-bit values, segment before offset, the display device's
    // ahead of the one for device 1.
    EXPECT_EQ(host.diagnostics(), (std::vector<Diagnostic>{{0x300, 16, vdd.entry().seg},
                                                           {0x300, 16, vdd.entry().off},
                                                           {0x300, 16, vmm_entry.seg},
                                                           {0x300, 16, vmm_entry.off}}));
    ASSERT_EQ(vdd.calls().size(), 1u);  // IgnoreRegistry: no configuration call
    const auto& reg = vdd.calls()[0];
    // Function 80h registers the driver's reset callback, so ES:DI must hold a real address.
    EXPECT_EQ(reg.eax, 0x80u);
    EXPECT_EQ(reg.ebx, 0x1234u);
    EXPECT_EQ(reg.ecx, 0x000C0000u);
    EXPECT_EQ(reg.edx, 0xFFFFFFFFu);
    EXPECT_FALSE(reg.es_di.is_null());
    EXPECT_EQ(kernel.page_lock_count(driver->drawing_code_handle()), 1);
}

// One ini body plus the display device's answer, with the mode request they should produce. When
// config is empty, unsupported chooses how the device declines the query.
struct SettingsCase {
    const char* name;
    std::string ini;
    std::optional<vmm::VirtualDisplay::DisplayConfig> config;
    vmm::VirtualDisplay::Unsupported unsupported;
    std::vector<uint16_t> request;  // width, height, bpp, palettised
};

TEST_F(Startup, SettingsFromSystemIniAndTheDisplayDevice) {
    using U = vmm::VirtualDisplay::Unsupported;
    // The last word is 1 only at 8 bpp, and there palettized=0 clears it. A device answer replaces
    // the ini values even when it is zero: {0, 0, 0} discards 800x600, and bpp 0 then falls back
    // to 8. If the device declines, by leaving registers unchanged or by answering all ones, the
    // ini values stay.
    const SettingsCase cases[] = {
        {"defaults, device unsupported", "", std::nullopt, U::Unchanged, {0, 0, 8, 1}},
        {"bpp 15 becomes 8", "bpp=15\npalettized=0\nIgnoreRegistry=1", std::nullopt, U::Unchanged, {0, 0, 8, 0}},
        {"bpp 16 is never palettised", "bpp=16\npalettized=1\nIgnoreRegistry=1", std::nullopt, U::Unchanged,
         {0, 0, 16, 0}},
        {"24 is asked for as it stands", "bpp=24\nIgnoreRegistry=1", std::nullopt, U::Unchanged, {0, 0, 24, 0}},
        {"ignored registry", "x_resolution=800\ny_resolution=600\nbpp=8\nIgnoreRegistry=1",
         vmm::VirtualDisplay::DisplayConfig{1280, 1024, 32}, U::Unchanged, {800, 600, 8, 1}},
        {"the device's values win", "x_resolution=800\ny_resolution=600\nbpp=4",
         vmm::VirtualDisplay::DisplayConfig{1280, 1024, 32}, U::Unchanged, {1280, 1024, 32, 0}},
        {"even when they are 0", "x_resolution=800\ny_resolution=600",
         vmm::VirtualDisplay::DisplayConfig{0, 0, 0}, U::Unchanged, {0, 0, 8, 1}},
        {"device answers FFFFFFFFh", "x_resolution=640\ny_resolution=480\nbpp=4", std::nullopt, U::AllOnes,
         {640, 480, 4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.system_ini("[display]\n" + c.ini + "\n");
        vdd.set_display_config(c.config, c.unsupported);
        // The host is shared by the cases, so without this packets()[1] would still be the first
        // case's request.
        host.clear_packets();
        make_driver();
        ASSERT_EQ(driver->library_entry(), 1);
        // Must be fatal: the next line indexes the second packet.
        ASSERT_GE(host.packets().size(), 2u);
        EXPECT_EQ(host.packets()[1].header, le_words({0, c.request[0], c.request[1], c.request[2], c.request[3]}));
    }
}

TEST_F(Startup, WithoutADisplayDeviceNoneOfItsCallsIsMadeAndSystemIniHolds) {
    dir.system_ini("[display]\nx_resolution=800\ny_resolution=600\nbpp=16\n");
    // Has to precede make_driver, since the driver looks the device up while loading.
    vmm.remove_device(vmm::VirtualDisplay::DEVICE_ID);
    make_driver();
    ASSERT_EQ(driver->library_entry(), 1);
    EXPECT_TRUE(vdd.calls().empty());
    // IgnoreRegistry is absent here, yet the ini values hold because there is no device to
    // override them.
    EXPECT_EQ(host.packets()[1].header, le_words({0, 800, 600, 16, 0}));
    // A device that is not found leaves a null entry point, and its segment and offset are still
    // reported, both as 0.
    EXPECT_EQ(host.diagnostics()[0], (Diagnostic{0x300, 16, 0}));
    EXPECT_EQ(host.diagnostics()[1], (Diagnostic{0x300, 16, 0}));
    // Nothing was registered, so there is no callback to fire.
    EXPECT_EQ(vdd.fire_reset(), std::nullopt);
}

// At load a missing host makes the library entry return 0 without touching the BIOS. The same
// fault at ENABLE prints a message, as the failure cases below show.
TEST_F(Startup, LoadFailsSilentlyWhenTheHostDoesNotAnswer) {
    host.faults.never_ready = true;
    make_driver();
    EXPECT_EQ(driver->library_entry(), 0);
    EXPECT_TRUE(host.packets().empty());
    EXPECT_TRUE(bios.teletype().empty());
    EXPECT_TRUE(bios.video_calls().empty());
}

TEST_F(Startup, AHostWithoutAWindowGetsEveryPacketThroughThePort) {
    host.info.window_segment = 0x0B;
    ASSERT_EQ(start(), 1);
    // The first three commands belong to the library entry and the other four to the two ENABLE
    // calls. The sequence is the same as with a window; only the route differs.
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x00, 0x1A, 0x1B, 0x00, 0x00, 0x01, 0x15}));
    for (const auto& p : host.packets()) EXPECT_FALSE(p.through_window);
    EXPECT_EQ(host.packets()[1].header.size(), 10u);
    // The last packet is 0x15, the palette load, with 1024 bytes of data.
    EXPECT_EQ(host.packets().back().data.size(), 1024u);
}

// spoil is a plain function pointer, so the lambdas in the table cannot capture anything and
// receive the host as an argument.
struct FailureCase {
    const char* name;
    void (*spoil)(host::ArmSupport&);
    const char* message;
};

TEST_F(Startup, EnableFailuresShowTheirMessageInTextModeAndReturn0) {
    // The two version cases sit one either side of the accepted 0x020E, so the match must be
    // exact. In the packet case a row of 4081 pixels at 4 bytes each is 16324 bytes, which the
    // driver must refuse although 32 bpp itself is supported.
    const FailureCase cases[] = {
        {"no answer", [](host::ArmSupport& h) { h.faults.never_ready = true; },
         "QELDRV Display driver unable to find ARM support"},
        {"refused", [](host::ArmSupport& h) { h.faults.refuse = 0x00; },
         "QELDRV Display driver unable to find ARM support"},
        {"signature", [](host::ArmSupport& h) { h.info.signature = {'W', 'i', 'N', 'e'}; },
         "ARM support is the wrong version; this driver is version 2.17 21/Apr/98"},
        {"older version", [](host::ArmSupport& h) { h.info.version = 0x020D; },
         "ARM support is the wrong version; this driver is version 2.17 21/Apr/98"},
        {"newer version", [](host::ArmSupport& h) { h.info.version = 0x020F; },
         "ARM support is the wrong version; this driver is version 2.17 21/Apr/98"},
        {"width 0", [](host::ArmSupport& h) { h.info.width = 0; }, "No Windows driver mode is available"},
        {"height 0", [](host::ArmSupport& h) { h.info.height = 0; }, "No Windows driver mode is available"},
        {"24 bpp", [](host::ArmSupport& h) { h.info.bpp = 24; }, "This driver doesn't support the chosen screen mode"},
        {"1 bpp", [](host::ArmSupport& h) { h.info.bpp = 1; }, "This driver doesn't support the chosen screen mode"},
        {"rows wider than a packet", [](host::ArmSupport& h) { h.info.bpp = 32, h.info.width = 4081; },
         "This driver doesn't support the chosen screen mode"},
        {"start refused", [](host::ArmSupport& h) { h.faults.refuse_start = true; },
         "The ARM was unable to initialise the chosen screen mode"},
        {"start not answered", [](host::ArmSupport& h) { h.faults.refuse = 0x01; },
         "The ARM was unable to initialise the chosen screen mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's spoil; the host is not recreated between cases.
        host.info = {};
        host.faults = {};
        make_driver();
        ASSERT_EQ(driver->library_entry(), 1);
        // Applied after the library entry has succeeded, so the fault hits ENABLE and not the
        // load.
        c.spoil(host);
        bios.clear_teletype();
        size_t calls_before = bios.video_calls().size();
        uint16_t gdi = driver->ENABLE({gdiinfo, 0}, 1);
        uint16_t dev = driver->ENABLE({pdevice, 0}, 0);
        // The case name steers the expectations: names beginning with "start" mark faults that
        // appear only when the host is started. Renaming a case can therefore change what it
        // checks.
        bool start_fault = std::string(c.name).starts_with("start");
        // Filling GDIINFO does not start the host, so the first call still succeeds for a start
        // fault and just the device call fails.
        EXPECT_EQ(gdi, start_fault ? card::GDIINFO_SIZE : 0);
        EXPECT_EQ(dev, 0);
        std::string expected = std::string(c.message) + "\r\n";
        // The other faults break both ENABLE calls, and the message is then printed twice.
        EXPECT_EQ(bios.teletype(), start_fault ? expected : expected + expected);
        const auto& calls = bios.video_calls();
        ASSERT_GT(calls.size(), calls_before);
        // The device call queries the mode and rows before it starts the host; a message begins with mode 3.
        size_t first = start_fault ? calls_before + 2 : calls_before;
        EXPECT_EQ(calls[first].ax, 0x0003);
        // Text goes out through BIOS teletype, AH=0Eh with the character in AL and BX=0007h. A
        // message starting with 'Q' (0x51) gives AX=0x0E51.
        EXPECT_EQ(calls[first + 1], (bios::Bios::VideoCall{uint16_t(0x0E00 | uint8_t(c.message[0])), 0x0007, 0, 0}));
        // A failed ENABLE must still release the link, or later senders would find it busy.
        EXPECT_EQ(driver->link().link_busy, 0);
        EXPECT_EQ(driver->link().display_active, 0);
    }
}

TEST_F(Startup, AnUnansweredInfoCostsTheFullCountOfStatusReads) {
    make_driver();
    ASSERT_EQ(driver->library_entry(), 1);
    host.faults.never_ready = true;
    // Discards the reads made by the successful load, leaving those of the one ENABLE call to be
    // counted.
    host.reset_status_reads();
    EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), 0);
    EXPECT_EQ(host.status_reads(), 65535u);
}

// Host modes and the records ENABLE fills from them.
struct ModeCase {
    uint16_t width, height, bpp, flags;
    card::ModeClass mode_class;
    uint16_t horz_size, vert_size;
};

TEST_F(Startup, GdiInfoAndDeviceRecordFollowTheHostMode) {
    // Flag value 2 selects PALETTISED at 8 bpp; the 16 bpp row sets it too and still expects
    // BPP16.
    const ModeCase cases[] = {
        {640, 480, 4, 0, card::ModeClass::BPP4, 208, 156},
        {800, 600, 8, 0, card::ModeClass::BPP8, 260, 195},
        {1024, 768, 8, 2, card::ModeClass::PALETTISED, 332, 249},
        {1280, 1024, 16, 2, card::ModeClass::BPP16, 416, 332},
        {1600, 1200, 32, 0, card::ModeClass::BPP32, 520, 390},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        host.info.width = c.width;
        host.info.height = c.height;
        host.info.bpp = c.bpp;
        host.info.flags = c.flags;
        // A known pattern in the record beforehand shows which bytes ENABLE writes. Bytes it must
        // leave alone have to read back as 0xCC.
        std::vector<uint8_t> guard(card::PDEVICE_SIZE, 0xCC);
        mem().write_bytes({pdevice, 0}, guard);
        ASSERT_EQ(start(), 1);
        EXPECT_EQ(driver->mode_class(), c.mode_class);

        bool pal = c.mode_class == card::ModeClass::PALETTISED;
        // The record is compared whole, word by word. Negative values are cast to their 16-bit
        // two's complement form, so -500 is stored as 0xFE0C. A palettised mode differs in two
        // places: raster bit 0x0100 is added (0x06D9 becomes 0x07D9) and the palette size is 256
        // instead of 0.
        std::vector<uint8_t> expected = le_words({
            0x0300, 1, c.horz_size, c.vert_size, c.width, c.height, c.bpp, 1, 0xFFFF, 80, 0, 0, 256, 34, 0, 0x0022,
            0x0008, 0x2204, 1, uint16_t(pal ? 0x07D9 : 0x06D9), 36, 36, 51, 102,
            3250, 1625, 1000, uint16_t(-500), 32500, 16250, 10000, uint16_t(-5000),
            325, 325, 254, uint16_t(-254), 1625, 1625, 127, uint16_t(-127), 2340, 2340, 127, uint16_t(-127),
            96, 96, 4, 0x0080, 0, 0, 0, 0, uint16_t(pal ? 256 : 0), 20, 8});
        EXPECT_EQ(bytes(gdiinfo, 0, card::GDIINFO_SIZE), expected);

        std::vector<uint8_t> dev = bytes(pdevice, 0, card::PDEVICE_SIZE);
        std::vector<uint8_t> want = guard;
        // Writes a word low byte first, matching the layout in the driver's memory.
        auto w16 = [&](size_t at, uint16_t v) { want[at] = uint8_t(v), want[at + 1] = uint8_t(v >> 8); };
        w16(0, 1);
        w16(2, c.width);
        w16(4, c.height);
        want[8] = 1;
        want[9] = uint8_t(c.bpp);
        // Bytes 32 and 33 record the text mode, 3, and its 25 rows, which DISABLE needs later to
        // put the screen back.
        want[32] = 3;
        want[33] = 25;
        EXPECT_EQ(dev, want);
    }
}

TEST_F(Startup, DeviceEnableStartsTheHostHooksInt2fAndAnnouncesIt) {
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x00, 0x1A, 0x1B, 0x00, 0x00, 0x01, 0x15}));
    EXPECT_TRUE(host.windows_mode());
    EXPECT_EQ(driver->link().display_active, 1);
    EXPECT_TRUE(driver->int2f_hooked());
    // The vector no longer points into the enhanced-mode segment, which shows that the driver's
    // handler has been put in front.
    EXPECT_NE(machine.vector(0x2F).seg, vmm::EnhancedMode::SEGMENT);
    EXPECT_EQ(std::count(vmm.calls().begin(), vmm.calls().end(), 0x4000), 1);
    // Mode and rows are asked for once: AH=0Fh, then AX=1130h BH=0.
    ASSERT_EQ(bios.video_calls().size(), 2u);
    EXPECT_EQ(bios.video_calls()[0].ax, 0x0F00);
    EXPECT_EQ(bios.video_calls()[1], (bios::Bios::VideoCall{0x1130, 0x0000, 0, 0}));
}

// A starting number of text rows and the exact BIOS calls DISABLE should make to return to it, as
// AX, BX and two further registers.
struct DisableCase {
    unsigned rows;
    std::vector<bios::Bios::VideoCall> calls;
};

TEST_F(Startup, DisableRestoresTheTextModeWithItsRows) {
    // Row counts follow from scan lines and the 8-line font loaded by AX=1112h: 350 / 8 gives 43
    // and 400 / 8 gives 50. The 43-row case must select 350 lines again first; the 50-row case
    // needs no such call.
    const DisableCase cases[] = {
        {25, {{0x0003, 0, 0, 0}}},
        {43, {{0x1201, 0x0030, 0, 0}, {0x0003, 0, 0, 0}, {0x1112, 0x0000, 0, 0}}},
        {50, {{0x0003, 0, 0, 0}, {0x1112, 0x0000, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        // Put the BIOS into the text mode the user had before Windows.
        x86::Regs r;
        // The scan-line choice takes effect at the next mode set, so it has to come before
        // AX=0003h.
        if (c.rows == 43) {
            r.set_ax(0x1201);
            r.set_bx(0x0030);
            machine.interrupt(0x10, r);
        }
        if (c.rows == 50) {
            r.set_ax(0x1202);
            r.set_bx(0x0030);
            machine.interrupt(0x10, r);
        }
        r.set_ax(0x0003);
        machine.interrupt(0x10, r);
        // The small font goes in after the mode set, which would otherwise load the standard font
        // over it.
        if (c.rows != 25) {
            r.set_ax(0x1112);
            r.set_bx(0);
            machine.interrupt(0x10, r);
        }
        ASSERT_EQ(bios.text_rows(), c.rows);
        // Taken before the driver hooks int 2Fh, to prove that DISABLE puts back exactly this
        // vector.
        x86::FarPtr before = machine.vector(0x2F);
        ASSERT_EQ(start(), 1);
        EXPECT_EQ(mem().read8({pdevice, card::PDEVICE_TEXT_ROWS}), c.rows);
        // Marks where DISABLE's BIOS calls begin, so the setup calls and those of ENABLE are left
        // out of the comparison.
        size_t n = bios.video_calls().size();
        host.clear_packets();
        EXPECT_EQ(driver->DISABLE({pdevice, 0}), 0xFFFF);
        std::vector<bios::Bios::VideoCall> made(bios.video_calls().begin() + long(n), bios.video_calls().end());
        EXPECT_EQ(made, c.calls);
        EXPECT_EQ(bios.text_rows(), c.rows);
        EXPECT_EQ(commands(), (std::vector<uint8_t>{0x02}));
        EXPECT_FALSE(host.windows_mode());
        EXPECT_EQ(driver->link().display_active, 0);
        EXPECT_FALSE(driver->int2f_hooked());
        EXPECT_EQ(machine.vector(0x2F), before);
        // AX=4007h is the counterpart of the 4000h announcement made at ENABLE, and it must be the
        // last call the memory manager sees.
        EXPECT_EQ(vmm.calls().back(), 0x4007);
    }
}

// The stop packet cannot get through here, but DISABLE still reports success and must not leave
// the display marked active.
TEST_F(Startup, DisableClearsTheActiveFlagEvenWhenStopFails) {
    ASSERT_EQ(start(), 1);
    host.faults.never_ready = true;
    EXPECT_EQ(driver->DISABLE({pdevice, 0}), 0xFFFF);
    EXPECT_EQ(driver->link().display_active, 0);
}

// Starts the driver before each test and then drops the startup packets, so the command lists
// below hold only what the test itself caused. If the start fails, the fatal assertion in SetUp
// keeps the test body from running.
class Switches : public CardPc {
protected:
    void SetUp() override { ASSERT_EQ(start(), 1); host.clear_packets(); }
    // Sends one int 2Fh call through the hooked chain and returns the resulting registers, so a
    // test can look at the carry flag.
    x86::Regs notify(uint16_t ax) {
        x86::Regs r = vmm.broadcast(ax);
        return r;
    }
};

TEST_F(Switches, BackgroundAndForegroundStopAndRestartTheHost) {
    size_t seen = vmm.calls().size();
    x86::Regs r = notify(0x4001);
    EXPECT_FALSE(r.carry());
    // A second background notice sends the stop again, even though the display is already
    // inactive.
    notify(0x4001);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x02, 0x02}));
    EXPECT_EQ(driver->link().display_active, 0);
    EXPECT_EQ(repaints, 0u);

    host.clear_packets();
    notify(0x4002);
    // Coming back to the foreground needs the palette load (0x15) as well as the start, followed
    // by one repaint.
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x01, 0x15}));
    EXPECT_EQ(driver->link().display_active, 1);
    EXPECT_EQ(repaints, 1u);
    EXPECT_EQ(vmm.calls().size(), seen);  // none of them was passed on
}

// The memory manager's call list shows which notices the driver passes down the chain. 4003h,
// 4004h and 1600h appear there; 4005h and 4006h are answered by the driver and do not.
TEST_F(Switches, OtherCallsArePassedOnAndSaveRestoreEndHere) {
    size_t seen = vmm.calls().size();
    for (uint16_t ax : {0x4003, 0x4004, 0x1600}) notify(ax);
    EXPECT_EQ(std::vector<uint16_t>(vmm.calls().begin() + long(seen), vmm.calls().end()),
              (std::vector<uint16_t>{0x4003, 0x4004, 0x1600}));
    for (uint16_t ax : {0x4005, 0x4006}) {
        x86::Regs r;
        r.set_ax(ax);
        // Set beforehand so that a clear carry afterwards can only come from the handler. The
        // interrupt is raised directly because notify takes nothing but AX.
        r.set_carry(true);
        machine.interrupt(0x2F, r);
        EXPECT_FALSE(r.carry());
    }
    EXPECT_EQ(vmm.calls().size(), seen + 3);
    EXPECT_TRUE(host.packets().empty());
}

// When the start is refused the palette is not sent, so 0x01 is the last command.
TEST_F(Switches, AFailedRestartLeavesTheDisplayInactive) {
    notify(0x4001);
    host.faults.refuse_start = true;
    notify(0x4002);
    EXPECT_EQ(driver->link().display_active, 0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x02, 0x01}));
}

// A repaint requested while USER has it disabled is held back and done once when it is enabled
// again. The second enable finds nothing pending, so the count stays at 1.
TEST_F(Switches, RepaintWaitsWhileUserDisablesIt) {
    driver->USERREPAINTDISABLE(1);
    notify(0x4001);
    notify(0x4002);
    EXPECT_EQ(repaints, 0u);
    driver->USERREPAINTDISABLE(0);
    EXPECT_EQ(repaints, 1u);
    driver->USERREPAINTDISABLE(0);
    EXPECT_EQ(repaints, 1u);
}

// Built on Startup because user_loaded must be cleared before the driver starts, and Switches
// would already have started it.
TEST_F(Startup, WithoutUserTheForegroundSwitchStillRestartsTheHost) {
    // Without USER the pending repaint is dropped, not called at 0:0.
    user_loaded = false;
    ASSERT_EQ(start(), 1);
    vmm.broadcast(0x4001);
    vmm.broadcast(0x4002);
    EXPECT_EQ(driver->link().display_active, 1);
}

// The display device's reset callback restarts the host like a foreground switch, but asks for no
// repaint. It must hand back ESI and EDI with the values checked here.
TEST_F(Switches, ResetCallbackRestartsTheHostAndAcknowledges) {
    notify(0x4001);
    host.clear_packets();
    size_t calls = vdd.calls().size();
    std::optional<x86::Regs> r = vdd.fire_reset();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->esi, 0x51515151u);
    EXPECT_EQ(r->edi, 0xD1D1D1D1u);
    EXPECT_EQ(host.diagnostics().back(), (Diagnostic{0x301, 8, 0xEE}));
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x01, 0x15}));
    EXPECT_EQ(driver->link().display_active, 1);
    ASSERT_EQ(vdd.calls().size(), calls + 1);
    // Function 82h is the acknowledgement, made with the same EBX as the registration at load.
    EXPECT_EQ(vdd.calls().back().eax, 0x82u);
    EXPECT_EQ(vdd.calls().back().ebx, 0x1234u);
    EXPECT_EQ(repaints, 0u);

    notify(0x4001);
    // A refused restart leaves the display inactive, yet the device still gets its
    // acknowledgement.
    host.faults.refuse_start = true;
    vdd.fire_reset();
    EXPECT_EQ(driver->link().display_active, 0);
    EXPECT_EQ(vdd.calls().back().eax, 0x82u);
}

// The export has no return value other than the carry: clear for success, set for failure. Carry
// is set before the first call so that success has to clear it actively.
TEST_F(Switches, Export702ReportsTheRestartInTheCarry) {
    x86::FarPtr entry = kernel.GetProcAddress(driver->module(), CardDriver::ORD_RESTART_HOST_MODE);
    ASSERT_FALSE(entry.is_null());
    x86::Regs r;
    r.set_carry(true);
    machine.call(entry, r);
    EXPECT_FALSE(r.carry());
    host.faults.refuse_start = true;
    machine.call(entry, r);
    EXPECT_TRUE(r.carry());
}

TEST_F(Switches, Export701RereadsTheSettings) {
    dir.system_ini("[display]\nx_resolution=1152\ny_resolution=864\nbpp=32\nIgnoreRegistry=1\n");
    x86::FarPtr entry = kernel.GetProcAddress(driver->module(), CardDriver::ORD_LOAD_DISPLAY_SETTINGS);
    ASSERT_FALSE(entry.is_null());
    x86::Regs r;
    machine.call(entry, r);
    EXPECT_EQ(driver->settings().width, 1152);
    EXPECT_EQ(driver->settings().bpp, 32);
    // Rereading changes the driver's settings and nothing else; the host is not told.
    EXPECT_TRUE(host.packets().empty());
}

// REENABLE rereads SYSTEM.INI, requests the mode, reads the host's information again and restarts
// it. The mode is already described by the new reply when GDIINFO and the device record are
// refilled, hence 800 and 16 in both.
TEST_F(Switches, ReenableAcceptedAsksTheHostAgainWithoutReloadingThePalette) {
    dir.system_ini("[display]\nx_resolution=800\ny_resolution=600\nbpp=16\nIgnoreRegistry=1\n");
    size_t video = bios.video_calls().size();
    size_t announced = std::count(vmm.calls().begin(), vmm.calls().end(), 0x4000);
    EXPECT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 1);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x1A, 0x00, 0x01, 0x00}));
    // Word 0 is 1 here, where the request sent at load has 0.
    EXPECT_EQ(host.packets()[0].header, le_words({1, 800, 600, 16, 0}));
    EXPECT_EQ(word(gdiinfo, card::GDIINFO_HORZ_RES), 800);
    EXPECT_EQ(word(gdiinfo, card::GDIINFO_BITS_PIXEL), 16);
    EXPECT_EQ(word(pdevice, card::PDEVICE_WIDTH), 800);
    EXPECT_EQ(driver->mode_class(), card::ModeClass::BPP16);
    // The text mode was recorded at the first ENABLE and must not be queried again, nor the 4000h
    // announcement repeated.
    EXPECT_EQ(bios.video_calls().size(), video);
    EXPECT_EQ(std::count(vmm.calls().begin(), vmm.calls().end(), 0x4000), long(announced));
    EXPECT_EQ(driver->link().display_active, 1);
}

// Two kinds of refusal are covered, of the mode and of the command 0x1A itself. Either way
// REENABLE returns 0, and after the first one GDIINFO still shows the old width of 1024.
TEST_F(Switches, ReenableRefusedKeepsTheMode) {
    dir.system_ini("[display]\nx_resolution=800\ny_resolution=600\nbpp=16\nIgnoreRegistry=1\n");
    host.faults.refuse_mode = true;
    EXPECT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x1A}));
    EXPECT_EQ(word(gdiinfo, card::GDIINFO_HORZ_RES), 1024);
    host.faults.refuse_mode = false;
    host.faults.refuse = 0x1A;
    EXPECT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 0);
}

// The host refuses a depth it does not draw, and the mode stays (a host that reports such a depth is refused
// by the driver as at ENABLE).
TEST_F(Switches, ReenableReturns0WhenTheNewModeCannotBeEnabled) {
    dir.system_ini("[display]\nx_resolution=800\ny_resolution=600\nbpp=24\nIgnoreRegistry=1\n");
    EXPECT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 0);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x1A}));
    EXPECT_EQ(word(gdiinfo, card::GDIINFO_HORZ_RES), 1024);
}

// The builds before 2.17 as GDI and the host see them.
struct BuildCase {
    Build build;
    uint16_t host_version;
    std::vector<uint8_t> load;    // packets of the library entry
    std::vector<uint8_t> enable;  // packets of the two ENABLE calls
    bool doorbell;
    // num_colors and caps1 are expected in both palette modes; only the three pal_ fields have
    // separate palettised values below.
    uint16_t num_colors, caps1, pal_colors, pal_reserved, pal_resolution;      // fixed palette
    uint16_t pal_colors_p, pal_reserved_p, pal_resolution_p;                   // palettised
    const char* version_text;
};

TEST_F(Startup, BuildVariants) {
    // The Windows 3.1 style builds send nothing at load, so their information request moves into
    // ENABLE and appears there as a third 0x00. The mode request 0x1A belongs to the two newest
    // rows, and the 0x1B exchange to 2.17 alone.
    const BuildCase cases[] = {
        {Build::V2_17, 0x020E, {0x00, 0x1A, 0x1B}, {0x00, 0x00, 0x01, 0x15}, true, 256, 0x80, 0, 20, 8, 256, 20, 8,
         "2.17 21/Apr/98"},
        {Build::V2_16_WIN95, 0x020E, {0x00, 0x1A}, {0x00, 0x00, 0x01, 0x15}, true, 256, 0x80, 256, 0, 18, 256, 20,
         18, "2.16 12/Nov/97"},
        {Build::V2_16_WIN31, 0x020E, {}, {0x00, 0x00, 0x00, 0x01, 0x15}, true, 20, 0, 0, 0, 24, 256, 20, 24,
         "2.16 12/Nov/97"},
        {Build::V2_01, 0x020D, {}, {0x00, 0x00, 0x00, 0x01, 0x15}, false, 20, 0, 0, 0, 24, 256, 20, 24,
         "2.01 20/May/96"},
        {Build::V2_00, 0x020D, {}, {0x00, 0x00, 0x00, 0x01, 0x15}, false, 48, 0, 0, 0, 24, 256, 20, 24,
         "2.00 08/May/96"},
    };
    for (const auto& c : cases) {
        for (bool palettised : {false, true}) {
            SCOPED_TRACE(c.version_text);
            SCOPED_TRACE(palettised);
            host.info = {};
            host.info.version = c.host_version;
            host.info.flags = palettised ? 2 : 0;
            host.clear_packets();
            make_driver(c.build);
            ASSERT_EQ(driver->library_entry(), 1);
            EXPECT_EQ(commands(), c.load);
            host.clear_packets();
            EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), card::GDIINFO_SIZE);
            EXPECT_EQ(driver->ENABLE({pdevice, 0}, 0), 1);
            EXPECT_EQ(commands(), c.enable);
            for (const auto& p : host.packets())
                if (p.through_window) {
                    EXPECT_EQ(p.doorbell, c.doorbell);
                }
            EXPECT_EQ(word(gdiinfo, card::GDIINFO_NUM_COLORS), c.num_colors);
            EXPECT_EQ(word(gdiinfo, card::GDIINFO_CAPS1), c.caps1);
            EXPECT_EQ(word(gdiinfo, card::GDIINFO_PAL_COLORS), palettised ? c.pal_colors_p : c.pal_colors);
            EXPECT_EQ(word(gdiinfo, card::GDIINFO_PAL_RESERVED), palettised ? c.pal_reserved_p : c.pal_reserved);
            EXPECT_EQ(word(gdiinfo, card::GDIINFO_PAL_RESOLUTION),
                      palettised ? c.pal_resolution_p : c.pal_resolution);
            EXPECT_EQ(word(gdiinfo, card::GDIINFO_RASTER), palettised ? 0x07D9 : 0x06D9);
            // Stops the host and unhooks int 2Fh before the version check and the next driver.
            driver->DISABLE({pdevice, 0});

            // A host one version off is refused with the build's own text.
            host.info.version = uint16_t(c.host_version + 1);
            bios.clear_teletype();
            EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), 0);
            EXPECT_EQ(bios.teletype(),
                      std::string("ARM support is the wrong version; this driver is version ") + c.version_text +
                          "\r\n");
        }
    }
}

// Build 2.16 sends four words: 0, a resolution index, bpp and palettised. The index is neither
// ordered by size nor the nearest smaller mode: 1152x864 is 5 while 1280x1024 is 4, and 1000x700
// gives 1 although 800x600 has 2. 320x200 gives 0.
TEST_F(Startup, Build216AsksForAResolutionIndexAndRegistersNoCallback) {
    struct Case {
        const char* ini;
        std::vector<uint8_t> request;
    };
    const Case cases[] = {
        {"x_resolution=320\ny_resolution=200\nbpp=8\n", le_words({0, 0, 8, 1})},
        {"x_resolution=1024\ny_resolution=768\nbpp=16\n", le_words({0, 3, 16, 0})},
        {"x_resolution=1152\ny_resolution=864\nbpp=4\n", le_words({0, 5, 4, 0})},
        {"x_resolution=1600\ny_resolution=1200\nbpp=32\n", le_words({0, 6, 32, 0})},
        {"x_resolution=1000\ny_resolution=700\nbpp=8\npalettized=0\n", le_words({0, 1, 8, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        dir.system_ini(std::string("[display]\nIgnoreRegistry=1\n") + c.ini);
        host.clear_packets();
        // The host and display device keep their logs across cases, so counts are compared with
        // these starting values.
        size_t diags = host.diagnostics().size();
        size_t vcalls = vdd.calls().size();
        make_driver(Build::V2_16_WIN95);
        ASSERT_EQ(driver->library_entry(), 1);
        ASSERT_EQ(host.packets().size(), 2u);
        std::vector<uint8_t> sent = host.packets()[1].header;
        sent.resize(8);  // the host reads the 10-byte form; the driver's request is 8 bytes
        EXPECT_EQ(sent, c.request);
        // Two values instead of the four that 2.17 reports.
        EXPECT_EQ(host.diagnostics().size(), diags + 2);
        EXPECT_EQ(vdd.calls().size(), vcalls);
        EXPECT_TRUE(kernel.GetProcAddress(driver->module(), CardDriver::ORD_RESTART_HOST_MODE).is_null());
    }
}

TEST_F(Startup, Build216SendsItsEightByteRequestThroughThePort) {
    host.info.window_segment = 0;
    dir.system_ini("[display]\nIgnoreRegistry=1\nx_resolution=800\ny_resolution=600\nbpp=16\n");
    make_driver(Build::V2_16_WIN95);
    ASSERT_EQ(driver->library_entry(), 1);
    // Through the port the host receives the eight bytes as sent, so no trimming is needed here.
    EXPECT_EQ(host.packets()[1].header, le_words({0, 2, 16, 0}));
}

TEST_F(Startup, Windows31BuildsHookInt2fAndQueryTheBiosOnEveryDeviceEnable) {
    make_driver(Build::V2_16_WIN31);
    // This build has no working REENABLE: it returns 0 and sends the host nothing.
    EXPECT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 0);
    EXPECT_TRUE(host.packets().empty());
    EXPECT_EQ(driver->ENABLE({pdevice, 0}, 0), 1);
    EXPECT_TRUE(driver->int2f_hooked());
    EXPECT_TRUE(kernel.GetProcAddress(driver->module(), CardDriver::ORD_LOAD_DISPLAY_SETTINGS).is_null());
}

} // namespace

namespace {

TEST_F(Startup, SendersHoldTheLinkForTheirWholeSequence) {
    make_driver();
    ASSERT_EQ(driver->library_entry(), 1);
    std::vector<std::pair<uint8_t, uint8_t>> seen;  // command byte, link_busy when it went out
    // Watches command bytes as they are written to port 0x308 and notes link_busy at that instant;
    // values of 0x80 and above are skipped. The callback refers to the local vector, so the tap is
    // removed before the test ends.
    int tap = machine.ports().add_tap([&](const x86::PortAccess& a) {
        if (a.dir == x86::PortAccess::Dir::Out && a.port == 0x308 && a.value < 0x80)
            seen.emplace_back(uint8_t(a.value), driver->link().link_busy.load());
    });
    ASSERT_EQ(driver->ENABLE({gdiinfo, 0}, 1), card::GDIINFO_SIZE);
    ASSERT_EQ(driver->ENABLE({pdevice, 0}, 0), 1);
    driver->DISABLE({pdevice, 0});
    machine.ports().remove_tap(tap);
    // The count is exactly 1 at each command, so senders neither leave the link open nor claim it
    // twice, and it returns to 0 at the end.
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{{0x00, 1}, {0x00, 1}, {0x01, 1}, {0x15, 1}, {0x02, 1}}));
    EXPECT_EQ(driver->link().link_busy, 0);
}

TEST_F(Startup, Windows31BuildsGiveMessage1WhenTheWindowCannotBeFound) {
    host.faults.never_ready = true;
    make_driver(Build::V2_01);
    // Load succeeds without an answer because this build does not contact the host until ENABLE.
    EXPECT_EQ(driver->library_entry(), 1);
    EXPECT_EQ(driver->ENABLE({gdiinfo, 0}, 1), 0);
    EXPECT_EQ(bios.teletype(), "QELDRV Display driver unable to find ARM support\r\n");
    EXPECT_EQ(host.status_reads(), 65535u);  // the information packet is not tried a second time
}

TEST_F(Startup, Build216ReenablesWithItsIndexedRequest) {
    dir.system_ini("[display]\nIgnoreRegistry=1\nx_resolution=1280\ny_resolution=1024\nbpp=16\n");
    // Must be set before start, because the library entry already sends a mode request in the
    // 8-byte form.
    host.mode_request_size = 8;
    ASSERT_EQ(start(Build::V2_16_WIN95), 1);
    host.clear_packets();
    EXPECT_EQ(driver->REENABLE({pdevice, 0}, {gdiinfo, 0}), 1);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{0x1A, 0x00, 0x01, 0x00}));
    // Word 0 is 1 as in 2.17's REENABLE request, followed by index 4 for 1280x1024.
    EXPECT_EQ(host.packets()[0].header, le_words({1, 4, 16, 0}));
}

} // namespace
