/*
 * Takes the driver through load, ENABLE and DISABLE on an emulated PC and checks what each step
 * leaves in memory, VGA registers, BIOS calls, the int 2Fh vector and the notifications sent.
 * Tests first choose the processor flags and video memory, because the driver picks its
 * capabilities and text entries from them. ENABLE is called with 1 to fill the capabilities record
 * and with 0 to set up the screen. DISABLE has to hand back the text screen, the equipment byte
 * and the hook, and a failed ENABLE must leave no trace of itself.
 */
#include "platform/win16/gdi_records.h"
#include "tests/display/planar/fixture.h"

namespace {

using planartest::PlanarPc;
using win16::Kernel;

// Physical address of the low equipment byte in the BIOS data area. Bits 4 and 5 give the initial
// video mode: 21h means 80-column colour and 31h monochrome.
constexpr uint32_t BDA_EQUIPMENT = 0x410;

TEST_F(PlanarPc, DeviceCapabilitiesFollowTheBuildTheProcessorAndTheVideoMemory) {
    struct Case {
        const char* what;
        planar::Build build;
        uint16_t winflags;
        unsigned memory_kb;
        uint16_t horz_res, vert_res, horz_mm, mlo_win_x, mhi_vpt_y, text, raster;
    };
    const uint16_t pm386 = Kernel::WF_PMODE | Kernel::WF_CPU386 | Kernel::WF_ENHANCED;
    // The 386 values need both protected mode and the 386 flag: a 386 in real mode gets the same
    // words as a 286. Those lack 0200h in the text word and 0400h in the raster word. With 128 KB
    // the raster word loses 0040h. Negative extents are stored as 16-bit two's complement, so -600
    // is FDA8h.
    const Case cases[] = {
        {"800x600, 386", planar::Build::SVGA_800x600, pm386, 256, 800, 600, 260, 2600, uint16_t(-600), 0x2204, 0x06D9},
        {"640x480, 386", planar::Build::VGA_640x480, pm386, 256, 640, 480, 208, 2080, uint16_t(-480), 0x2204, 0x06D9},
        {"286", planar::Build::SVGA_800x600, Kernel::WF_PMODE | Kernel::WF_CPU286, 256, 800, 600, 260, 2600,
         uint16_t(-600), 0x2004, 0x02D9},
        {"real mode on a 386", planar::Build::SVGA_800x600, Kernel::WF_CPU386, 256, 800, 600, 260, 2600,
         uint16_t(-600), 0x2004, 0x02D9},
        {"128 KB", planar::Build::VGA_640x480, pm386, 128, 640, 480, 208, 2080, uint16_t(-480), 0x2204, 0x0699},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Flags and memory size are set before the driver is made and loaded, since the load entry
        // already asks the BIOS for the video memory.
        kernel.set_winflags(c.winflags);
        vga_bios.set_memory_kb(c.memory_kb);
        make_driver(c.build);
        ASSERT_EQ(driver->vga_driver_load(), 1);
        // The return value is the size of the record filled, 6Eh or 110 bytes.
        ASSERT_EQ(driver->ENABLE({gdiinfo, 0}, 1), 0x6E);
        EXPECT_EQ(word(gdiinfo, 0x00), 0x0300);
        EXPECT_EQ(word(gdiinfo, 0x04), c.horz_mm);
        EXPECT_EQ(word(gdiinfo, 0x08), c.horz_res);
        EXPECT_EQ(word(gdiinfo, 0x0A), c.vert_res);
        EXPECT_EQ(word(gdiinfo, 0x1A), 0x23);
        EXPECT_EQ(word(gdiinfo, 0x22), c.text);
        EXPECT_EQ(word(gdiinfo, 0x26), c.raster);
        EXPECT_EQ(word(gdiinfo, 0x30), c.mlo_win_x);
        EXPECT_EQ(word(gdiinfo, 0x34), c.horz_res);  // dpMLoVpt
        EXPECT_EQ(word(gdiinfo, 0x3E), c.mhi_vpt_y);
        EXPECT_EQ(word(gdiinfo, 0x44), 254);          // dpELoVpt x
        EXPECT_EQ(word(gdiinfo, 0x4E), uint16_t(-127));  // dpEHiVpt y
        EXPECT_EQ(word(gdiinfo, 0x50), 2340);         // dpTwpWin
        EXPECT_EQ(word(gdiinfo, 0x58), 96);
        EXPECT_EQ(word(gdiinfo, 0x5C), 4);
        EXPECT_EQ(word(gdiinfo, 0x68), 0);
    }
}

TEST_F(PlanarPc, EnableBuildsThePdeviceSetsTheModeAndThePalette) {
    kernel.set_winflags(Kernel::WF_PMODE | Kernel::WF_CPU386 | Kernel::WF_ENHANCED);
    ASSERT_EQ(start(), 1);
    uint16_t a000 = kernel.A000H();
    // Starts all zero and is compared whole, so a PDEVICE byte not set below must be zero.
    std::vector<uint8_t> expect(planar::PDEVICE_SIZE, 0);
    auto put = [&](size_t at, uint16_t v) {
        expect[at] = uint8_t(v);
        expect[at + 1] = uint8_t(v >> 8);
    };
    // The fields follow a BITMAP: selector, width, height, then 100 bytes a line, which is 800
    // pixels at 8 a byte. The selector appears again at 0Ch as the upper half of the bits pointer,
    // whose offset is zero.
    put(0x00, a000);
    put(0x02, 800);
    put(0x04, 600);
    put(0x06, 100);
    expect[0x08] = 4;
    expect[0x09] = 1;
    put(0x0C, a000);
    expect[0x20] = 3;
    EXPECT_EQ(bytes(pdevice, 0, planar::PDEVICE_SIZE), expect);

    using Call = bios::Bios::VideoCall;
    // The list is exact and in order. In the two 1010h calls DH is red, CH green and CL blue, so
    // register 7 gets 21h, 22h, 23h, as the DAC check below confirms.
    const std::vector<Call> calls = {
        {0x1200, 0x0010, 0, 0},  // load: video memory
        {0x1130, 0x0000, 0, 0},  {0x006A, 0, 0, 0}, {0x0F00, 0, 0, 0},
        {0x1002, 0, 0, planar::PlanarDriver::PALETTE_TABLE},
        {0x1010, 7, 0x2223, 0x2100}, {0x1010, 15, 0x3132, 0x3000},
    };
    EXPECT_EQ(video_calls(), calls);
    // The seventeenth byte is the table's border entry; the loop compares only the 16 palette
    // registers.
    const uint8_t palette[17] = {0x00, 0x0C, 0x0A, 0x0E, 0x31, 0x15, 0x23, 0x07, 0x0F,
                                 0x24, 0x12, 0x36, 0x09, 0x2D, 0x1B, 0x3F, 0x00};
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(vga.attribute(i), palette[i]) << int(i);
    EXPECT_EQ(vga.dac(7), (std::array<uint8_t, 3>{0x21, 0x22, 0x23}));
    EXPECT_EQ(vga.dac(15), (std::array<uint8_t, 3>{0x30, 0x31, 0x32}));
    EXPECT_EQ(vga.visible_width(), 800u);
    EXPECT_TRUE(driver->vga_screen_enabled());
    EXPECT_EQ(vmm_saw(0x4000), 1u);
    EXPECT_NE(driver->blt_alias(), 0);
    // Windows runs with bit 4 of the equipment byte clear.
    EXPECT_EQ(mem().read8_phys(BDA_EQUIPMENT), 0x21 & ~0x10);
}

TEST_F(PlanarPc, TheWholeMemoryScreenHeaderDescribesEveryAddressableLine) {
    for (planar::Build b : {planar::Build::SVGA_800x600, planar::Build::VGA_640x480}) {
        ASSERT_EQ(start(b), 1);
        auto h = mem().read<win16::BITMAP>(driver->screen_header());
        EXPECT_EQ(h.bmType, kernel.A000H());
        EXPECT_EQ(h.bmWidth, driver->build_traits().width);
        // The height covers the whole 64 KB window and not just the visible lines: 65536 / 100
        // gives 655 and 65536 / 80 gives 819, rounded down.
        EXPECT_EQ(h.bmHeight, b == planar::Build::SVGA_800x600 ? 655 : 819);
        EXPECT_EQ(h.bmWidthBytes, b == planar::Build::SVGA_800x600 ? 100 : 80);
        EXPECT_EQ(h.bmPlanes, 4);
        EXPECT_EQ(h.bmBitsPixel, 1);
        EXPECT_EQ(uint32_t(h.bmBits), uint32_t(kernel.A000H()) << 16);
        // ENABLE's mode set is followed by four more calls, 0F00h, 1002h and two 1010h, so it is
        // fifth from the end. This must be read before DISABLE adds calls of its own.
        EXPECT_EQ(video_calls()[video_calls().size() - 5].ax, b == planar::Build::SVGA_800x600 ? 0x006A : 0x0012);
        EXPECT_EQ(driver->DISABLE({pdevice, 0}), 0xFFFF);
    }
}

// After ENABLE the VGA rests: sequencer index 2, map mask 0Fh, graphics-controller index 8, and the reserved
// bytes hold the latch constants, the plane numbers, a zero mode shadow and the save-screen flag.
TEST_F(PlanarPc, EnableLeavesTheRestingStateAndTheReservedBytes) {
    struct Case {
        planar::Build build;
        unsigned memory_kb;
        uint8_t flags;
    };
    // The flag byte is 1 with 256 KB and 0 with 64 KB, so the third case shows that it follows the
    // memory size.
    for (Case c : {Case{planar::Build::SVGA_800x600, 256, 1}, Case{planar::Build::VGA_640x480, 256, 1},
                   Case{planar::Build::SVGA_800x600, 64, 0}}) {
        SCOPED_TRACE(driver ? "" : "first");
        vga_bios.set_memory_kb(c.memory_kb);
        make_driver(c.build);
        driver->vga_driver_load();
        driver->ENABLE({gdiinfo, 0}, 1);
        // Recording starts after the capabilities call, so the list holds only the accesses made
        // while the screen is being enabled.
        machine.ports().start_recording();
        ASSERT_EQ(driver->ENABLE({pdevice, 0}, 0), 1);
        auto rec = machine.ports().stop_recording();
        EXPECT_EQ(driver->build_traits().reserved_base, c.build == planar::Build::SVGA_800x600 ? 0xFFF0 : 0xBFF0);
        EXPECT_EQ(vga.seq_index(), 2);
        EXPECT_EQ(vga.seq(2), 0x0F);
        EXPECT_EQ(vga.gc_index(), 8);
        EXPECT_EQ(vga.gc(8), 0xFF);
        EXPECT_EQ(vga.gc(5), 0x00);
        EXPECT_EQ(reserved(planar::RSV_ONES), (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(reserved(planar::RSV_ZEROS), (std::array<uint8_t, 4>{0, 0, 0, 0}));
        // The same offset is read in each of the four planes: planes 0 and 1 hold zero, planes 2
        // and 3 hold FFh.
        EXPECT_EQ(reserved(planar::RSV_HIGH_PLANES), (std::array<uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF}));
        EXPECT_EQ(reserved(planar::RSV_PLANE_NUMBER), (std::array<uint8_t, 4>{0, 1, 2, 3}));
        EXPECT_EQ(reserved(planar::RSV_MODE_SHADOW), (std::array<uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(reserved(planar::RSV_FLAGS), (std::array<uint8_t, 4>{c.flags, c.flags, c.flags, c.flags}));
        // The driver's own register writes, in order.
        std::vector<x86::PortAccess> expect = {
            x86::port_out(0x3C4, 2),    x86::port_out(0x3C5, 0x03), x86::port_out(0x3C5, 0x0C),
            x86::port_out(0x3C5, 0x08), x86::port_out(0x3C5, 0x04), x86::port_out(0x3C5, 0x02),
            x86::port_out(0x3C5, 0x01), x86::port_out(0x3C5, 0x0F), x86::port_out(0x3CE, 0x08),
        };
        EXPECT_EQ(rec, expect);
        driver->DISABLE({pdevice, 0});
    }
}

TEST_F(PlanarPc, AModeThatCannotBeSetFailsEnableAndLeavesNothingBehind) {
    // Takes away the mode that the 800x600 build sets, so that ENABLE fails partway.
    vga_bios.remove_mode(0x6A);
    x86::FarPtr vector_before = machine.vector(0x2F);
    make_driver();
    driver->vga_driver_load();
    driver->ENABLE({gdiinfo, 0}, 1);
    // Allocating a selector and freeing it at once shows which one the kernel hands out next. If
    // the failed ENABLE kept a selector, the same probe afterwards would give another value.
    uint16_t free_probe = kernel.AllocSelector(0);
    kernel.FreeSelector(free_probe);
    EXPECT_EQ(driver->ENABLE({pdevice, 0}, 0), 0);
    EXPECT_FALSE(driver->vga_screen_enabled());
    EXPECT_FALSE(driver->int2f_hooked());
    EXPECT_EQ(machine.vector(0x2F), vector_before);
    EXPECT_EQ(mem().read8_phys(BDA_EQUIPMENT), 0x21);
    EXPECT_EQ(driver->blt_alias(), 0);
    EXPECT_EQ(kernel.AllocSelector(0), free_probe);  // the selector went back
    // No enable notification may go out for a screen that never came up.
    EXPECT_EQ(vmm_saw(0x4000), 0u);
}

// A second ENABLE must neither hook int 2Fh twice (which would chain the handler to itself) nor save the
// equipment byte and text rows of the graphics screen in place of those Windows started from.
TEST_F(PlanarPc, ASecondEnableKeepsOneHookAndTheFirstTextScreen) {
    x86::FarPtr vector_before = machine.vector(0x2F);
    ASSERT_EQ(start(), 1);
    x86::FarPtr hooked = machine.vector(0x2F);
    ASSERT_EQ(driver->ENABLE({pdevice, 0}, 0), 1);
    EXPECT_EQ(machine.vector(0x2F), hooked);
    // The broadcast passes through the hooked vector and must reach the multiplex handler exactly
    // once.
    vmm.broadcast(0x4003);
    EXPECT_EQ(vmm_saw(0x4003), 1u);
    // One DISABLE undoes both ENABLE calls: the vector and the equipment byte are those from
    // before the first.
    EXPECT_EQ(driver->DISABLE({pdevice, 0}), 0xFFFF);
    EXPECT_EQ(machine.vector(0x2F), vector_before);
    EXPECT_EQ(mem().read8_phys(BDA_EQUIPMENT), 0x21);
}

TEST_F(PlanarPc, DisableRestoresTheTextScreenWindowsStartedFrom) {
    using Call = bios::Bios::VideoCall;
    struct Case {
        const char* what;
        uint8_t equipment;
        std::vector<Call> before;  // what set up the text screen
        std::vector<Call> expect;  // DISABLE's calls
    };
    // The 8-line font set by 1112h gives 43 rows on 350 scan lines and 50 rows on 400. Only the
    // 43-row case has to select its scan lines again with 1201h. After loading the font, DISABLE
    // also sets the cursor shape with 0100h. A monochrome start goes back to mode 7 alone, even
    // though 50 rows were set.
    const Case cases[] = {
        {"25 rows", 0x21, {}, {{0x0003, 0, 0, 0}}},
        {"43 rows",
         0x21,
         {{0x1201, 0x0030, 0, 0}, {0x0003, 0, 0, 0}, {0x1112, 0, 0, 0}},
         {{0x1201, 0x0030, 0, 0}, {0x0003, 0, 0, 0}, {0x1112, 0, 0, 0}, {0x0100, 0, 0x0607, 0}}},
        {"50 rows",
         0x21,
         {{0x1202, 0x0030, 0, 0}, {0x0003, 0, 0, 0}, {0x1112, 0, 0, 0}},
         {{0x0003, 0, 0, 0}, {0x1112, 0, 0, 0}, {0x0100, 0, 0x0607, 0}}},
        {"monochrome start with 50 rows",
         0x31,
         {{0x1202, 0x0030, 0, 0}, {0x0003, 0, 0, 0}, {0x1112, 0, 0, 0}},
         {{0x0007, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mem().write8_phys(BDA_EQUIPMENT, c.equipment);
        // Replays the setup through int 10h before the driver starts, so that ENABLE finds that
        // text screen and can save it.
        for (const Call& b : c.before) {
            x86::Regs r;
            r.set_ax(b.ax);
            r.set_bx(b.bx);
            machine.interrupt(0x10, r);
        }
        ASSERT_EQ(start(), 1);
        EXPECT_EQ(mem().read8_phys(BDA_EQUIPMENT), c.equipment & ~0x10);
        // The call log keeps growing over setup, ENABLE and earlier cases; remembering its length
        // here isolates the calls DISABLE makes. The 4007h count is handled the same way.
        size_t from = video_calls().size();
        unsigned disables_before = vmm_saw(0x4007);
        EXPECT_EQ(driver->DISABLE({pdevice, 0}), 0xFFFF);
        std::vector<Call> got(video_calls().begin() + long(from), video_calls().end());
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(mem().read8_phys(BDA_EQUIPMENT), c.equipment);
        EXPECT_EQ(vmm_saw(0x4007), disables_before + 1);
        EXPECT_FALSE(driver->int2f_hooked());
        EXPECT_FALSE(driver->vga_screen_enabled());
        EXPECT_EQ(driver->blt_alias(), 0);
        // Return to a colour text screen in mode 3, so the next case does not inherit this one's.
        mem().write8_phys(BDA_EQUIPMENT, 0x21);
        x86::Regs r;
        r.set_ax(0x0003);
        machine.interrupt(0x10, r);
    }
}

TEST_F(PlanarPc, RealModeSendsNoDisplayNotifications) {
    // The 386 flag alone, without WF_PMODE, means real mode; neither the enable nor the disable
    // notification may be seen.
    kernel.set_winflags(Kernel::WF_CPU386);
    ASSERT_EQ(start(), 1);
    driver->DISABLE({pdevice, 0});
    EXPECT_EQ(vmm_saw(0x4000), 0u);
    EXPECT_EQ(vmm_saw(0x4007), 0u);
}

TEST_F(PlanarPc, TheLoadEntryBindsTheTextEntriesOfTheProcessorsPath) {
    struct Case {
        uint16_t winflags;
        uint16_t ext_text_out, str_blt;
    };
    // As with the capabilities, a 386 in real mode takes the same path as a 286.
    for (Case c : {Case{Kernel::WF_PMODE | Kernel::WF_CPU386, 400, 401}, Case{Kernel::WF_PMODE | Kernel::WF_CPU286, 402, 403},
                   Case{Kernel::WF_CPU386, 402, 403}}) {
        kernel.set_winflags(c.winflags);
        make_driver();
        for (uint16_t ord = 400; ord <= 403; ++ord) kernel.add_export(driver->module(), ord, {0x4444, ord});
        driver->vga_driver_load();
        EXPECT_EQ(driver->text_entry(0), (x86::FarPtr{0x4444, c.ext_text_out}));
        EXPECT_EQ(driver->text_entry(1), (x86::FarPtr{0x4444, c.str_blt}));
    }
}

} // namespace
