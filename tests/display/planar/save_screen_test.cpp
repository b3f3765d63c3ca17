#include "host/display/planar_host.h"
#include "platform/win16/font_records.h"
#include "platform/win16/gdi_objects.h"
#include "tests/display/planar/fixture.h"
#include "tests/display/planar/link_log.h"

#include <random>

namespace {

using namespace planartest;
namespace p = planar;

constexpr uint16_t SAVE = 0, RESTORE = 1, DISCARD = 2, DONE = 0xFFFF;

class SaveScreen : public PlanarPc {
protected:
    void SetUp() override {
        ASSERT_EQ(start(), 1);
        stack_sel = give_task_stack();
    }
    uint16_t stack_sel = 0;
    host::PlanarHost arm{machine, vga};
    win16::GdiObjects gdi{kernel};
    x86::FarPtr rect_at = gdi.allocate(sizeof(win16::RECT));

    uint16_t call(int16_t l, int16_t t, int16_t r, int16_t b, uint16_t command) {
        mem().write(rect_at, win16::RECT{l, t, r, b});
        return driver->SAVESCREENBITMAP(rect_at, command);
    }
    uint8_t flags() { return reserved(p::RSV_FLAGS)[0]; }
    // The screen-to-screen copies as the host gets them.
    static std::vector<std::string> copy(uint16_t dx, uint16_t dy, uint16_t w, uint16_t h, uint16_t sx, uint16_t sy) {
        return cat({marker_block(p::PORTLINK_PARAMS, {0, dx, dy, w, h, sx, sy}), {op(p::PORTLINK_SCREEN_BLT)}});
    }
};

// Saves and restores of one band and of side-by-side bands, as the copies reach the host.
TEST_F(SaveScreen, CopiesGoToAndFromTheStrip) {
    LinkLog log(machine.ports());
    EXPECT_EQ(call(13, 100, 20, 140, SAVE), DONE);
    EXPECT_EQ(log.take(), copy(8, 600, 16, 40, 8, 100));
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE | p::SAVE_AREA_SAVED);
    EXPECT_EQ(call(13, 100, 20, 140, RESTORE), DONE);
    EXPECT_EQ(log.take(), copy(13, 100, 7, 40, 13, 600));
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE);

    EXPECT_EQ(call(4, 10, 304, 70, SAVE), DONE);
    EXPECT_EQ(log.take(), cat({copy(0, 600, 304, 55, 0, 10), copy(304, 600, 304, 5, 0, 65)}));
    EXPECT_EQ(call(4, 10, 304, 70, RESTORE), DONE);
    EXPECT_EQ(log.take(), cat({copy(4, 10, 300, 55, 4, 600), copy(4, 65, 300, 5, 308, 600)}));
}

// The 640x480 build keeps its strip at lines 615 to 818, bands of 204 lines.
TEST_F(SaveScreen, TheStripOfThe640x480Build) {
    ASSERT_EQ(start(p::Build::VGA_640x480), 1);
    give_task_stack();
    LinkLog log(machine.ports());
    EXPECT_EQ(call(13, 100, 20, 140, SAVE), DONE);
    EXPECT_EQ(log.take(), copy(8, 615, 16, 40, 8, 100));
    EXPECT_EQ(call(13, 100, 20, 140, DISCARD), DONE);
    EXPECT_EQ(call(8, 0, 108, 205, SAVE), DONE);
    EXPECT_EQ(log.take(), cat({copy(0, 615, 104, 204, 8, 0), copy(104, 615, 104, 1, 8, 204)}));
    EXPECT_EQ(call(8, 0, 108, 205, RESTORE), DONE);
    EXPECT_EQ(log.take(), cat({copy(8, 0, 100, 204, 0, 615), copy(8, 204, 100, 1, 104, 615)}));
}

// What the screen shows after a save, a menu drawn over the area and the restore: the pixels from before.
TEST_F(SaveScreen, RestoreBringsBackThePixels) {
    std::mt19937 rng(7);
    for (unsigned n = 0; n < 4; ++n)
        for (uint8_t& b : vga.plane(n).first(600 * 100)) b = uint8_t(rng());
    auto area = [&] {
        std::vector<uint8_t> v;
        for (int y = 90; y < 250; ++y)
            for (int x = 0; x < 420; ++x) v.push_back(vga.pixel(unsigned(x), unsigned(y), 100));
        return v;
    };
    const std::vector<uint8_t> before = area();
    EXPECT_EQ(call(29, 100, 229, 240, SAVE), DONE);  // three bands
    for (unsigned n = 0; n < 4; ++n)
        for (int y = 100; y < 240; ++y) std::fill_n(vga.plane(n).begin() + y * 100, 100, 0xFF);
    EXPECT_EQ(call(29, 100, 229, 240, RESTORE), DONE);
    const std::vector<uint8_t> after = area();
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i] && ((i % 420) >= 29 && (i % 420) < 229)) {
            ADD_FAILURE() << "pixel " << i % 420 << "," << 90 + i / 420;
            break;
        }
    EXPECT_TRUE(arm.errors().empty());
}

// The refusals change nothing; any command from 2 on forgets the saved area.
TEST_F(SaveScreen, RefusalsAndDiscards) {
    LinkLog log(machine.ports());
    EXPECT_EQ(call(0, 0, 272, 110, SAVE), 0);  // three bands of 272 would pass the screen's width
    EXPECT_EQ(call(0, 0, 10, 10, RESTORE), 0);  // nothing saved
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE);
    EXPECT_EQ(call(0, 0, 10, 10, SAVE), DONE);
    EXPECT_EQ(call(0, 0, 10, 10, SAVE), 0);  // already saved
    for (uint16_t command : {DISCARD, uint16_t(7)}) {
        EXPECT_EQ(call(0, 0, 10, 10, command), DONE);
        EXPECT_EQ(flags(), p::SAVE_AVAILABLE);
        EXPECT_EQ(call(0, 0, 10, 10, RESTORE), 0);
        EXPECT_EQ(call(0, 0, 10, 10, SAVE), DONE);
    }
    // Without room on the stack.
    driver->set_stack({stack_sel, 0x100 + 0x10});
    EXPECT_EQ(call(0, 0, 10, 10, DISCARD), 0);
    // Not available: the flags byte without bit 0.
    driver->set_stack({stack_sel, 0x0F00});
    driver->vga().write_reserved(p::RSV_FLAGS, 0);
    EXPECT_EQ(call(0, 0, 10, 10, DISCARD), 0);
}

// A DOS application's register restore marks the saved area lost: it cannot come back, only be discarded;
// the next save clears the mark.
TEST_F(SaveScreen, AnAreaLostToADosApplication) {
    EXPECT_EQ(call(0, 0, 10, 10, SAVE), DONE);
    vmm.broadcast(0x4005);  // the registers saved for the application
    vmm.broadcast(0x4006);  // and restored after it
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE | p::SAVE_AREA_SAVED | p::SAVE_AREA_LOST);
    EXPECT_EQ(call(0, 0, 10, 10, RESTORE), 0);
    EXPECT_EQ(call(0, 0, 10, 10, DISCARD), DONE);
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE);
    driver->vga().write_reserved(p::RSV_FLAGS, p::SAVE_AVAILABLE | p::SAVE_AREA_LOST);
    EXPECT_EQ(call(0, 0, 10, 10, SAVE), DONE);
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE | p::SAVE_AREA_SAVED);
}

// A copy that fails fails the command: a save stays unsaved, a restore says so.
TEST_F(SaveScreen, AFailedCopyIsReported) {
    driver->set_stack({stack_sel, 0x100 + 0x12 + 0x40});  // room for the command, not for the blit
    EXPECT_EQ(call(0, 0, 10, 10, SAVE), 0);
    EXPECT_EQ(flags(), p::SAVE_AVAILABLE);
    driver->set_stack({stack_sel, 0x0F00});
    EXPECT_EQ(call(0, 0, 10, 10, SAVE), DONE);
    driver->set_stack({stack_sel, 0x100 + 0x12 + 0x40});
    EXPECT_EQ(call(0, 0, 10, 10, RESTORE), 0);
    // A tall area copied in bands: the second band's failure fails the save too.
    driver->set_stack({stack_sel, 0x0F00});
    EXPECT_EQ(call(0, 0, 10, 10, DISCARD), DONE);
    driver->DISABLE({pdevice, 0});
    EXPECT_EQ(call(0, 0, 100, 100, SAVE), 0);
    EXPECT_EQ(flags() & p::SAVE_AREA_SAVED, 0);
}

} // namespace
