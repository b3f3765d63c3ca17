#include "display/planar/soft_cursor.h"
#include "display/planar/vga_state.h"
#include "platform/win16/gdi_objects.h"
#include "tests/display/planar/fixture.h"

#include <random>

namespace {

using namespace planartest;
namespace p = planar;

constexpr unsigned BPL = 80, LINES = 480;

class SoftCursor : public PlanarPc {
protected:
    void SetUp() override {
        ASSERT_EQ(start(p::Build::VGA_V01), 1);
        std::mt19937 rng(7);
        for (unsigned pl = 0; pl < 4; ++pl)
            for (unsigned i = 0; i < BPL * LINES; ++i) vga.plane(pl)[i] = uint8_t(rng());
        original = visible();
    }
    using Screen = std::array<std::vector<uint8_t>, 4>;
    Screen visible() const {
        Screen s;
        for (unsigned pl = 0; pl < 4; ++pl) s[pl].assign(vga.plane(pl).begin(), vga.plane(pl).begin() + BPL * LINES);
        return s;
    }
    uint8_t index_in(const Screen& s, int x, int y) const {
        uint8_t v = 0;
        for (unsigned pl = 0; pl < 4; ++pl)
            if (s[pl][size_t(y) * BPL + size_t(x) / 8] & (0x80 >> (x & 7))) v |= uint8_t(1 << pl);
        return v;
    }
    // A shape of 20 rows: AND clears the left 12 pixels, XOR sets a checkerboard in pixels 4 to 19.
    bool and_bit(int cx, int cy) const { return !(cy < 20 && cx < 12); }
    bool xor_bit(int cx, int cy) const { return cy < 20 && cx >= 4 && cx < 20 && (cx + cy) % 2 == 0; }
    x86::FarPtr shape(uint16_t hot_x, uint16_t hot_y) {
        std::vector<uint8_t> a(4 * 20), x(4 * 20);
        for (int cy = 0; cy < 20; ++cy)
            for (int cx = 0; cx < 32; ++cx) {
                if (and_bit(cx, cy)) a[size_t(cy * 4 + cx / 8)] |= uint8_t(0x80 >> (cx % 8));
                if (xor_bit(cx, cy)) x[size_t(cy * 4 + cx / 8)] |= uint8_t(0x80 >> (cx % 8));
            }
        return gdi.create_cursor_shape(hot_x, hot_y, 32, 20, a, x);
    }
    // The screen must be `under` everywhere except the cursor box at (x, y), which shows the shape over it.
    void expect_cursor_at(const Screen& under, int x, int y) {
        Screen now = visible();
        unsigned wrong = 0;
        for (int py = 0; py < int(LINES); ++py)
            for (int px = 0; px < int(BPL * 8); ++px) {
                const int cx = px - x, cy = py - y;
                uint8_t want = index_in(under, px, py);
                if (cx >= 0 && cx < 32 && cy >= 0 && cy < 32) {
                    if (!and_bit(cx, cy)) want = 0;
                    if (xor_bit(cx, cy)) want ^= 0x0F;
                }
                wrong += index_in(now, px, py) != want;
            }
        EXPECT_EQ(wrong, 0u) << "cursor at " << x << "," << y;
    }
    const p::VgaSoftCursor& soft() { return *driver->soft_cursor(); }

    win16::GdiObjects gdi{kernel};
    Screen original;
};

// Drawn, moved near (shared work area) and far, to the edges, excluded and erased: the screen comes back
// exactly as it was.
TEST_F(SoftCursor, DrawnMovedExcludedAndErasedLeavesTheScreenAsItWas) {
    driver->SETCURSOR(shape(3, 2));
    EXPECT_EQ(soft().status(), p::SOFT_WAITING);
    EXPECT_EQ(visible(), original) << "drawn only at the next move";
    struct Move {
        int16_t x, y;  // pointer position
    } moves[] = {{100, 100}, {113, 105}, {105, 80}, {140, 120}, {400, 300}, {635, 470}, {630, 200},
                 {1, 1},     {0, 0},     {7, 460},  {320, 479}, {320, 240}};
    for (const Move& m : moves) {
        driver->MOVECURSOR(m.x, m.y);
        expect_cursor_at(original, m.x - 3, m.y - 2);
    }
    // An exclusion over the cursor erases it at once; the undo leaves it off until the next check.
    driver->vga_cursor_exclude(330, 250, 331, 251);
    EXPECT_EQ(visible(), original);
    EXPECT_FALSE(soft().drawn());
    driver->MOVECURSOR(322, 242);
    EXPECT_EQ(visible(), original) << "still over the excluded rectangle";
    driver->vga_cursor_unexclude();
    EXPECT_EQ(visible(), original);
    driver->CHECKCURSOR();
    expect_cursor_at(original, 319, 240);
    // An exclusion elsewhere leaves it drawn.
    driver->vga_cursor_exclude(0, 0, 10, 10);
    expect_cursor_at(original, 319, 240);
    driver->vga_cursor_unexclude();
    driver->SETCURSOR({});
    EXPECT_EQ(visible(), original);
    EXPECT_EQ(soft().status() & p::SOFT_NO_SHAPE, p::SOFT_NO_SHAPE);
    driver->MOVECURSOR(50, 50);
    EXPECT_EQ(visible(), original);
}

// Drawing at interrupt time leaves every VGA register, the indices and the latches as the interrupted code
// had them.
TEST_F(SoftCursor, DrawingKeepsTheInterruptedRegisterState) {
    driver->SETCURSOR(shape(0, 0));
    auto& ports = machine.ports();
    ports.out16(0x3CE, 0x0205);  // write mode 2
    ports.out16(0x3CE, 0x1803);  // XOR
    ports.out16(0x3CE, 0x0F01);
    ports.out16(0x3CE, 0x0A00);
    ports.out16(0x3CE, 0x0304);
    ports.out16(0x3CE, 0x3C08);  // bit mask, index left at 8
    ports.out8(0x3C4, 2);
    ports.out8(0x3C5, 0x05);
    (void)mem().read8({kernel.A000H(), 1234});  // latches loaded
    const auto latches = vga.latches();
    std::array<uint8_t, 9> gc;
    for (uint8_t i = 0; i < 9; ++i) gc[i] = vga.gc(i);
    driver->MOVECURSOR(200, 200);
    driver->MOVECURSOR(210, 190);
    driver->vga_cursor_exclude(200, 200, 220, 220);
    EXPECT_FALSE(soft().drawn());
    for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(vga.gc(i), gc[i]) << "register " << int(i);
    EXPECT_EQ(vga.gc_index(), 8);
    EXPECT_EQ(vga.seq_index(), 2);
    EXPECT_EQ(vga.seq(2), 0x05);
    EXPECT_EQ(vga.latches(), latches);
}

// A drawing entry that works through the latches and the registers while MOVECURSOR interrupts it at every
// video memory access draws exactly what it draws undisturbed.
TEST_F(SoftCursor, MovesInterruptingDrawingLeaveItUnharmed) {
    auto draw = [&] {
        driver->vga_cursor_exclude(8, 300, 200, 340);
        auto& ports = machine.ports();
        for (uint16_t y = 300; y <= 340; ++y)
            for (uint16_t col = 1; col < 25; ++col) {
                ports.out16(0x3CE, 0x0205);
                ports.out16(0x3CE, 0x1803);
                ports.out16(0x3CE, uint16_t((0x5A ^ y) << 8 | 0x08));
                const uint16_t at = uint16_t(y * BPL + col);
                (void)mem().read8({kernel.A000H(), at});
                mem().write8({kernel.A000H(), at}, uint8_t(y + col));
            }
        driver->vga().vga_blt_reset_registers();
        driver->vga_cursor_unexclude();
    };
    driver->SETCURSOR(shape(0, 0));
    driver->MOVECURSOR(300, 100);
    unsigned moves = 0;
    bool armed = true;
    machine.hook(0x74, user_code.add([&](x86::Regs&) {
        ++moves;
        driver->MOVECURSOR(int16_t(300 + (moves % 50) * 5), int16_t(100 + (moves % 30) * 3));
    }));
    int tap = vga.add_memory_tap([&](uint32_t, bool) {
        if (armed && machine.hardware_interrupt_depth() == 0) machine.raise_irq(12);
    });
    draw();
    armed = false;
    vga.remove_memory_tap(tap);
    EXPECT_GT(moves, 1000u);
    EXPECT_TRUE(soft().drawn());
    driver->SETCURSOR({});
    const Screen interrupted = visible();

    for (unsigned pl = 0; pl < 4; ++pl) std::copy(original[pl].begin(), original[pl].end(), vga.plane(pl).begin());
    draw();
    EXPECT_EQ(interrupted, visible());
    EXPECT_NE(interrupted, original);
}

// Each drawing runs in the screen-switch critical section: a switch asked for meanwhile is refused with the
// carry flag and changes nothing. In real mode the section depends on the DOS version.
TEST_F(SoftCursor, DrawingRunsInTheScreenSwitchCriticalSection) {
    driver->SETCURSOR(shape(0, 0));
    unsigned refused = 0;
    int tap = vga.add_memory_tap([&](uint32_t, bool) {
        if (!(driver->switch_state() & p::PlanarDriver::SWITCH_CRITICAL)) return;
        x86::Regs r;
        r.set_ax(0x4001);
        machine.interrupt(0x2F, r);
        refused += r.carry() && driver->vga_screen_enabled();
    });
    const unsigned begins = vmm_saw(0x4003), ends = vmm_saw(0x4004);
    driver->MOVECURSOR(100, 100);
    vga.remove_memory_tap(tap);
    EXPECT_GT(refused, 100u);
    EXPECT_EQ(vmm_saw(0x4003), begins + 1);
    EXPECT_EQ(vmm_saw(0x4004), ends + 1);
    EXPECT_FALSE(driver->switch_state() & p::PlanarDriver::SWITCH_CRITICAL);
}

TEST(SoftCursorRealMode, VersionThresholdsOfTheCriticalSection) {
    struct Case {
        uint8_t major, minor;
        bool bit;
        std::vector<uint16_t> keyboard;
    } cases[] = {{3, 0, false, {}}, {3, 10, true, {}}, {15, 99, true, {}}, {16, 0, true, {0x0000, 0xFFFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
        WindowsDir dir;
        win16::WindowsPc pc{dir.path, false};
        pc.kernel.set_winflags(win16::Kernel::WF_CPU386);
        pc.dos.set_version(c.major, c.minor);
        hw::Vga vga{pc.machine};
        hw::VgaBios vga_bios{pc.machine, vga};
        x86::CodeSegment code{pc.machine, 0x0300};
        std::vector<uint16_t> keyboard;
        std::vector<bool> critical;
        std::unique_ptr<p::PlanarDriver> driver;
        uint16_t kbd = pc.kernel.register_module("KEYBOARD");
        pc.kernel.add_export(kbd, 100, code.add([&](x86::Regs& r) {
            keyboard.push_back(pc.machine.memory().read16({r.ss, r.sp()}));
        }), "ScreenSwitchEnable");
        driver = std::make_unique<p::PlanarDriver>(pc.kernel, p::Build::VGA_V01);
        uint16_t stack = pc.kernel.GlobalAlloc(0, 0x1000);
        driver->set_stack({stack, 0x0F00});
        driver->vga_driver_load();
        uint16_t pdev = pc.kernel.GlobalAlloc(0, p::PDEVICE_SIZE);
        ASSERT_EQ(driver->ENABLE({pdev, 0}, 0), 1);
        EXPECT_EQ((driver->switch_state() & p::PlanarDriver::SWITCH_DOS_310) != 0, c.bit);
        int tap = vga.add_memory_tap([&](uint32_t, bool) {
            critical.push_back(driver->switch_state() & p::PlanarDriver::SWITCH_CRITICAL);
        });
        win16::GdiObjects gdi{pc.kernel};
        driver->SETCURSOR(gdi.create_cursor_shape(0, 0, 32, 1, std::vector<uint8_t>(4, 0), std::vector<uint8_t>(4, 0)));
        driver->MOVECURSOR(10, 10);
        vga.remove_memory_tap(tap);
        ASSERT_FALSE(critical.empty());
        EXPECT_EQ(critical.front(), c.bit);
        EXPECT_EQ(keyboard, c.keyboard);
    }
}

// The background switch holds the semaphore: moves draw nothing while a DOS application has the screen, a new
// shape is still taken, and the foreground switch gives drawing back.
TEST_F(SoftCursor, BackgroundSwitchHoldsTheCursor) {
    driver->SETCURSOR(shape(0, 0));
    driver->MOVECURSOR(100, 100);
    const Screen with_cursor = visible();
    x86::Regs r;
    r.set_ax(0x4001);
    machine.interrupt(0x2F, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(soft().semaphore(), 0);
    driver->MOVECURSOR(300, 300);
    driver->CHECKCURSOR();
    EXPECT_EQ(visible(), with_cursor);
    driver->SETCURSOR(shape(0, 0));
    EXPECT_EQ(soft().status(), p::SOFT_WAITING);
    EXPECT_EQ(visible(), with_cursor) << "the image is forgotten, not erased";
    r.set_ax(0x4002);
    machine.interrupt(0x2F, r);
    EXPECT_EQ(soft().semaphore(), 1);
    driver->CHECKCURSOR();
    EXPECT_TRUE(soft().drawn());
    EXPECT_EQ(soft().drawn_x(), 300);
}

} // namespace
