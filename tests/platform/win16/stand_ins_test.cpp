/*
 * Checks the simulated Windows PC that other code can run against: local heaps, string and dialog
 * resources, DMA locking, the multimedia clock and the multiplex interrupt. Each test gets its own
 * PC, whose kernel, user and multimedia parts share one machine and its memory. Guest buffers
 * therefore come from GlobalAlloc and are inspected through that machine.
 */
#include "platform/win16/windows_pc.h"

#include <gtest/gtest.h>

using namespace win16;
using x86::FarPtr;

namespace {

struct PcFixture : ::testing::Test {
    WindowsPc pc{std::filesystem::temp_directory_path()};
    x86::Memory& mem() { return pc.machine.memory(); }
};

TEST_F(PcFixture, LocalHeapAllocatesInsideItsSegmentAndReusesFreedBlocks) {
    uint16_t ds = pc.kernel.GlobalAlloc(GMEM_FIXED, 0x300);
    EXPECT_EQ(pc.kernel.LocalAlloc(ds, 0, 8), 0);  // no heap yet
    // A start of 0 puts the heap at the end of the segment: 300h - 100h = 200h, the lowest offset
    // a block may have.
    ASSERT_NE(pc.kernel.LocalInit(ds, 0, 0x100), 0);
    uint16_t a = pc.kernel.LocalAlloc(ds, 0, 34);
    uint16_t b = pc.kernel.LocalAlloc(ds, LMEM_ZEROINIT, 34);
    EXPECT_GE(a, 0x200);
    EXPECT_GE(b, a + 34);
    EXPECT_EQ(pc.kernel.LocalAlloc(ds, 0, 0x100), 0);  // no room
    // Dirties the block so that the later read of 0 shows LMEM_ZEROINIT clearing reused memory.
    mem().write8({ds, a}, 0x55);
    EXPECT_EQ(pc.kernel.LocalFree(ds, a), 0);
    // A failed LocalFree returns the handle it was given; success returns 0.
    EXPECT_EQ(pc.kernel.LocalFree(ds, a), a);  // already free
    uint16_t c = pc.kernel.LocalAlloc(ds, LMEM_ZEROINIT, 20);
    EXPECT_EQ(c, a);
    EXPECT_EQ(mem().read8({ds, c}), 0);
    // Blocks b and c are live; the freed a no longer counts.
    EXPECT_EQ(pc.kernel.local_blocks(ds), 2u);
    EXPECT_EQ(pc.kernel.LocalInit(ds, 0, 0x400), 0);  // larger than the segment
}

TEST_F(PcFixture, StringsLoadTruncatedAndDialogsRunTheirScript) {
    uint16_t mod = pc.kernel.register_module("TEST");
    pc.kernel.set_module_instance(mod, 0x1234);
    pc.kernel.add_string_resource(mod, 7, "Hello there");
    uint16_t ds = pc.kernel.GlobalAlloc(GMEM_FIXED, 0x100);
    // The buffer size includes the terminating zero, so 6 gives five characters. Strings can be
    // looked up by instance handle, as here, or by module handle, as below.
    EXPECT_EQ(pc.user.LoadString(0x1234, 7, {ds, 0}, 6), 5);
    EXPECT_EQ(mem().read_cstring({ds, 0}, 20), "Hello");
    EXPECT_EQ(pc.user.LoadString(mod, 8, {ds, 0}, 6), 0);

    pc.kernel.add_dialog_resource(mod, 42, DialogTemplate{"Box", 8, "MS Sans Serif", 0, 0, 10, 10, 0, {}});
    std::vector<uint16_t> seen;
    auto proc = [&](uint16_t dlg, uint16_t msg, uint16_t wparam, uint32_t) -> int16_t {
        seen.push_back(msg);
        if (msg == WM_COMMAND && wparam == 5) pc.user.EndDialog(dlg, 9);
        return 1;
    };
    // The script is played after WM_INITDIALOG. The second command ends the dialog with result 9,
    // so the third is never delivered and three messages are seen in all.
    pc.user.script_dialog({{WM_COMMAND, 4, 0}, {WM_COMMAND, 5, 0}, {WM_COMMAND, 6, 0}});
    EXPECT_EQ(pc.user.DialogBox(0x1234, 42, 0, proc), 9);
    EXPECT_EQ(seen, (std::vector<uint16_t>{WM_INITDIALOG, WM_COMMAND, WM_COMMAND}));
    // No template 43 exists, which DialogBox reports as -1.
    EXPECT_EQ(pc.user.DialogBox(0x1234, 43, 0, proc), -1);
}

TEST_F(PcFixture, VirtualDmaLocksGiveThePhysicalAddressAndRefuseA64KCrossing) {
    uint16_t ds = pc.kernel.GlobalAlloc(GMEM_FIXED, 0x100);
    uint16_t buf = pc.kernel.GlobalAlloc(GMEM_FIXED, 0x20000);
    // Writes a descriptor at ds:0, asks for the lock through INT 4Bh with AX=8103h, and returns
    // the carry flag, set on failure, with the descriptor as the service left it.
    auto lock = [&](uint16_t off, uint32_t size) {
        mem().write(FarPtr{ds, 0}, DmaDescriptor{size, off, buf, 0, 0});
        x86::Regs r;
        r.set_ax(0x8103);
        r.set_dx(0x14);
        r.es = ds;
        r.set_di(0);
        pc.machine.interrupt(0x4B, r);
        return std::pair{r.carry(), mem().read<DmaDescriptor>(FarPtr{ds, 0})};
    };
    uint32_t base = pc.kernel.physical_address(buf);
    // Distance to the next physical 64K boundary: a base of 101000h gives F000h. For a base
    // already on a boundary the cast gives 0, and subtracting 10h below wraps to FFF0h, still 16
    // bytes short of the next one.
    uint16_t to_boundary = uint16_t(0x10000 - (base & 0xFFFF));
    auto [fail1, d1] = lock(0, 0x100);
    EXPECT_FALSE(fail1);
    EXPECT_EQ(uint32_t(d1.physical), base);
    // Starts 10h bytes before the boundary and asks for 20h, so just the first 10h bytes fit.
    auto [fail2, d2] = lock(uint16_t(to_boundary - 0x10), 0x20);
    EXPECT_TRUE(fail2);
    EXPECT_EQ(uint32_t(d2.size), 0x10u);  // what could be locked
    // A scripted result is used up by one lock: the next call fails, and the same request then
    // succeeds again.
    pc.vds.lock_results = {false};
    EXPECT_TRUE(lock(0, 0x100).first);
    EXPECT_FALSE(lock(0, 0x100).first);
    auto [fail3, d3] = lock(0xFFF0, 0x20);  // beyond the selector's limit
    EXPECT_TRUE(fail3);
}

TEST_F(PcFixture, MultimediaTimeAndStackBookkeeping) {
    uint32_t t0 = pc.mmsystem.timeGetTime();
    for (int i = 0; i < 100; ++i) pc.mmsystem.timeGetTime();
    // The clock advances 50 us per call, and 5050 us is reported as 5 whole milliseconds.
    EXPECT_EQ(pc.mmsystem.timeGetTime() - t0, 5u);  // 101 calls of 50 us each
    pc.mmsystem.StackEnter();
    pc.mmsystem.StackLeave();
    // Enter and leave must pair up; a leave without a matching enter throws.
    EXPECT_THROW(pc.mmsystem.StackLeave(), std::logic_error);
}

TEST_F(PcFixture, NobodyAnswersTheMultiplexInStandardMode) {
    x86::Regs r;
    r.set_ax(0x1684);
    r.set_bx(0x0445);
    pc.machine.interrupt(0x2F, r);
    // ES:DI stays null, which is how a caller learns that no such device is present.
    EXPECT_EQ(r.es, 0);
    EXPECT_EQ(r.di(), 0);
    EXPECT_EQ(pc.kernel.WINFLAGS() & Kernel::WF_ENHANCED, 0);
}

} // namespace
