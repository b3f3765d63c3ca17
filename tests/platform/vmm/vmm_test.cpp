/*
 * Checks how the enhanced-mode manager and its virtual display answer guest calls made by
 * interrupt or far call. A recording INT 2Fh handler is installed before the manager is created,
 * so it sees just those calls the manager passes down. The display is built on the manager and,
 * being declared last, is destroyed before it.
 */
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"

#include <gtest/gtest.h>

namespace {

class EnhancedMode : public ::testing::Test {
protected:
    x86::Machine m;
    x86::CodeSegment dos{m, 0x0100};
    std::vector<uint16_t> reached_dos;
    std::unique_ptr<vmm::EnhancedMode> vmm;
    std::unique_ptr<vmm::VirtualDisplay> vdd;

    void SetUp() override {
        m.set_vector(0x2F, dos.add([this](x86::Regs& r) { reached_dos.push_back(r.ax()); }));
        vmm = std::make_unique<vmm::EnhancedMode>(m, 0x4242);
        vdd = std::make_unique<vmm::VirtualDisplay>(m, *vmm);
    }
    x86::Regs int2f(uint16_t ax, uint16_t bx = 0) {
        x86::Regs r;
        r.set_ax(ax);
        r.set_bx(bx);
        m.interrupt(0x2F, r);
        return r;
    }
    // Calls the display's entry point as a driver would: function in EAX, machine handle in EBX,
    // buffer at ES:DI and its size in CX.
    x86::Regs vdd_call(uint32_t fn, uint16_t es = 0, uint16_t di = 0, uint16_t cx = 0) {
        x86::Regs r;
        r.eax = fn;
        r.ebx = 0x4242;
        r.es = es;
        r.edi = di;
        r.ecx = cx;
        m.call(vdd->entry(), r);
        return r;
    }
};

TEST_F(EnhancedMode, AnswersItsOwnCallsAndPassesTheRestOn) {
    EXPECT_EQ(int2f(0x1683).ebx, 0x4242u);
    x86::Regs r = int2f(0x1684, 0x000A);
    EXPECT_EQ((x86::FarPtr{r.es, r.di()}), vdd->entry());
    r = int2f(0x1684, 0x0001);
    EXPECT_FALSE((x86::FarPtr{r.es, r.di()}).is_null());
    r = int2f(0x1684, 0x0445);
    EXPECT_TRUE((x86::FarPtr{r.es, r.di()}).is_null());
    vmm->broadcast(0x4001);
    // Only the broadcast got through. AX=1684h stops at the manager even for a device id it does
    // not know, where the answer is a null pointer.
    EXPECT_EQ(reached_dos, (std::vector<uint16_t>{0x4001}));
    EXPECT_EQ(vmm->calls(), (std::vector<uint16_t>{0x1683, 0x1684, 0x1684, 0x1684, 0x4001}));
}

TEST_F(EnhancedMode, DisplayConfigurationRecord) {
    uint16_t sel = m.memory().alloc_selector(0x20000, 0xFF);
    // The CCh fill exposes stray writes: a 50-byte record at offset 4 covers bytes 4 to 53, so
    // bytes 3 and 54 must keep it.
    m.memory().write_bytes({sel, 0}, std::vector<uint8_t>(60, 0xCC));
    vdd->set_display_config(vmm::VirtualDisplay::DisplayConfig{1280, 1024, 16});
    x86::Regs r = vdd_call(0x85, sel, 4, 50);
    EXPECT_EQ(r.eax, 0u);
    auto rec = m.memory().read_bytes({sel, 0}, 60);
    EXPECT_EQ(rec[3], 0xCC);
    // Words are stored low byte first: 1280 is 0500h, giving 00h at record offset 24 and 05h at
    // 25.
    EXPECT_EQ(rec[4 + 24] | rec[4 + 25] << 8, 1280);
    EXPECT_EQ(rec[4 + 26] | rec[4 + 27] << 8, 1024);
    EXPECT_EQ(rec[4 + 31], 16);
    EXPECT_EQ(rec[4], 0);
    EXPECT_EQ(rec[54], 0xCC);

    vdd->set_display_config(std::nullopt);
    // In the default unsupported mode EAX comes back still holding the function number.
    EXPECT_EQ(vdd_call(0x85, sel, 4, 50).eax, 0x85u);
    vdd->set_display_config(std::nullopt, vmm::VirtualDisplay::Unsupported::AllOnes);
    EXPECT_EQ(vdd_call(0x85, sel, 4, 50).eax, 0xFFFFFFFFu);
}

TEST_F(EnhancedMode, ResetCallbackFiresOnceRegistered) {
    EXPECT_EQ(vdd->fire_reset(), std::nullopt);
    x86::CodeSegment driver(m, 0x2000);
    unsigned fired = 0;
    x86::FarPtr cb = driver.add([&](x86::Regs& r) {
        ++fired;
        // This ESI value is supplied by fire_reset; the callback clears it to show that its
        // changes travel back.
        EXPECT_EQ(r.esi, 0x51515151u);
        r.esi = 0;
    });
    // Function 80h registers ES:DI as the callback; until then fire_reset has nothing to call and
    // returns no registers.
    vdd_call(0x80, cb.seg, cb.off);
    auto r = vdd->fire_reset();
    ASSERT_TRUE(r);
    EXPECT_EQ(fired, 1u);
    EXPECT_EQ(r->esi, 0u);  // the registers come back as the callback left them
    vdd_call(0x82);
    EXPECT_EQ(vdd->resets_done(), 1u);
    // The two logged calls are 80h and 82h; firing the reset is not a call into the entry point
    // and adds none.
    EXPECT_EQ(vdd->calls().size(), 2u);
}

} // namespace
