#include "tests/display/planar/fixture.h"

namespace {

using planartest::PlanarPc;

class Switching : public PlanarPc {
protected:
    void SetUp() override { ASSERT_EQ(start(), 1); }
    x86::Regs notify(uint16_t ax) { return vmm.broadcast(ax); }
    void gc(uint8_t index, uint8_t value) { machine.ports().out16(0x3CE, uint16_t(value << 8 | index)); }
};

TEST_F(Switching, BackgroundAndForegroundSwitchesDisableAndReenableTheScreen) {
    x86::Regs r = notify(0x4001);
    EXPECT_FALSE(r.carry());
    EXPECT_FALSE(driver->vga_screen_enabled());
    EXPECT_EQ(vmm_saw(0x4001), 0u);  // the driver's own: not passed on
    // A DOS application scribbles over the registers and the reserved bytes.
    vga.set_attribute(3, 0x3F);
    vga.set_seq(2, 0x01);
    machine.ports().out8(0x3C4, 4);
    for (unsigned p = 0; p < 4; ++p) vga.plane(p)[driver->build_traits().reserved_base + planar::RSV_PLANE_NUMBER] = 9;
    r = notify(0x4002);
    EXPECT_FALSE(r.carry());
    EXPECT_TRUE(driver->vga_screen_enabled());
    EXPECT_EQ(vmm_saw(0x4002), 0u);
    // The repaint is asked for first, while the screen is still disabled.
    EXPECT_EQ(repaints, std::vector<bool>{false});
    EXPECT_EQ(vga.attribute(3), 0x0E);
    EXPECT_EQ(vga.seq_index(), 2);
    EXPECT_EQ(vga.seq(2), 0x0F);
    EXPECT_EQ(reserved(planar::RSV_PLANE_NUMBER), (std::array<uint8_t, 4>{0, 1, 2, 3}));
}

TEST_F(Switching, RepaintWaitsWhileUserHasItDisabledAndComesOnce) {
    driver->USERREPAINTDISABLE(1);
    notify(0x4001);
    notify(0x4002);
    EXPECT_TRUE(repaints.empty());
    driver->USERREPAINTDISABLE(0);
    EXPECT_EQ(repaints.size(), 1u);
    driver->USERREPAINTDISABLE(0);
    EXPECT_EQ(repaints.size(), 1u);
}

class WithoutUser : public PlanarPc {
protected:
    WithoutUser() { user_loaded = false; }
};

TEST_F(WithoutUser, RepaintRequestsDoNothingWithoutUsersEntry) {
    ASSERT_EQ(start(), 1);
    vmm.broadcast(0x4001);
    vmm.broadcast(0x4002);
    EXPECT_TRUE(repaints.empty());
    EXPECT_TRUE(driver->vga_screen_enabled());
}

TEST_F(Switching, OtherMultiplexCallsGoOnToThePreviousHandlerUnchanged) {
    for (uint16_t ax : {0x4003, 0x4004, 0x4000, 0x1683}) {
        notify(ax);
        EXPECT_EQ(vmm_saw(ax), ax == 0x4000 ? 2u : 1u) << std::hex << ax;
    }
    x86::Regs r = notify(0x1683);
    EXPECT_EQ(r.ebx, 0x1234u);
    EXPECT_TRUE(driver->vga_screen_enabled());
}

// Registers and latches that the driver had when the virtual display device saved them come back after a DOS
// application changed them all; the saved screen area counts as lost.
TEST_F(Switching, RegisterSaveAndRestoreKeepTheDriversStateAcrossADosApplication) {
    x86::Memory& m = mem();
    uint16_t a000 = kernel.A000H();
    // The driver's state at the save: latches loaded from a byte, map mask 3, read map 2, set/reset enabled
    // on plane 1, XOR function, bit mask 3Ch, write mode 2 (with its shadow).
    for (unsigned p = 0; p < 4; ++p) vga.plane(p)[0x1234] = uint8_t(0x11 * (p + 1));
    (void)m.read8({a000, 0x1234});
    driver->vga().set_mode(2);
    driver->vga().set_map_mask(0x03);
    gc(4, 2);
    gc(1, 0x02);
    gc(3, 0x18);
    gc(8, 0x3C);
    machine.ports().start_recording();
    EXPECT_FALSE(notify(0x4005).carry());
    auto save_ports = machine.ports().stop_recording();
    EXPECT_EQ(vmm_saw(0x4005), 0u);
    EXPECT_EQ(vga.gc(1), 0);
    EXPECT_EQ(vga.gc(3), 0);
    EXPECT_EQ(vga.gc(8), 0xFF);
    EXPECT_EQ(vga.gc(5), 0);
    EXPECT_EQ(save_ports.front(), x86::port_out(0x3CE, 0x0105, 16));
    EXPECT_EQ(save_ports[1], x86::port_in(0x3C5, 0x03));
    EXPECT_EQ(reserved(planar::RSV_SAVED_LATCHES), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));

    // The DOS application. The restore counts on finding write mode 0 without set/reset, as the virtual
    // display device leaves it.
    driver->vga().set_map_mask(0x0F);
    gc(4, 0);
    gc(3, 0x08);
    gc(8, 0x01);
    vga.set_attribute(1, 0x3F);
    for (unsigned p = 0; p < 4; ++p) vga.plane(p)[0] = 0x77;
    (void)m.read8({a000, 0});

    EXPECT_FALSE(notify(0x4006).carry());
    EXPECT_EQ(vmm_saw(0x4006), 0u);
    EXPECT_EQ(vga.seq(2), 0x03);
    EXPECT_EQ(vga.gc(4), 2);
    EXPECT_EQ(vga.gc(1), 0x02);
    EXPECT_EQ(vga.gc(3), 0x18);
    EXPECT_EQ(vga.gc(8), 0x3C);
    EXPECT_EQ(vga.gc(5), 2);
    EXPECT_EQ(vga.latches(), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(vga.attribute(1), 0x0C);
    EXPECT_EQ(reserved(planar::RSV_ONES), (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(reserved(planar::RSV_HIGH_PLANES), (std::array<uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF}));
    // The flags byte says in every plane that the save is available and lost.
    EXPECT_EQ(reserved(planar::RSV_FLAGS), (std::array<uint8_t, 4>{0x05, 0x05, 0x05, 0x05}));
}

TEST_F(Switching, BltResetPutsEveryRegisterBackToRest) {
    driver->vga().set_map_mask(0x04);
    gc(8, 0x0F);
    gc(3, 0x10);
    gc(1, 0x0F);
    driver->vga().set_mode(8);
    driver->vga().vga_blt_reset_registers();
    EXPECT_EQ(vga.seq(2), 0x0F);
    EXPECT_EQ(vga.gc(8), 0xFF);
    EXPECT_EQ(vga.gc(3), 0);
    EXPECT_EQ(vga.gc(1), 0);
    EXPECT_EQ(vga.gc(5), 0);
    EXPECT_EQ(reserved(planar::RSV_MODE_SHADOW), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(Switching, NotificationsAfterDisableNoLongerReachTheDriver) {
    driver->DISABLE({pdevice, 0});
    notify(0x4002);
    EXPECT_EQ(vmm_saw(0x4002), 1u);
    EXPECT_FALSE(driver->vga_screen_enabled());
    EXPECT_TRUE(repaints.empty());
}

} // namespace
