/*
 * Tests the simulated Windows kernel's profile reading, global memory, selectors and module
 * lookup. Each test builds its own kernel on a fresh machine, over a directory holding a small
 * system.ini. Memory results are cross-checked through the machine itself, by reading physical
 * bytes and descriptors, so a selector that merely looks right is not enough.
 */
#include "platform/win16/kernel.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so different tests never share or delete each
        // other's directory.
        dir = std::filesystem::temp_directory_path() /
              ("kernel_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        // Mixed case, a comment line, a blank line and spaces around the key and value are there
        // for the parser to get past.
        std::ofstream(dir / "system.ini") << "[boot]\nshell=progman.exe\n\n[SndBlst.Drv]\n"
                                             "; comment\n  Port = 220h \nint=7\ndma=x1\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    x86::Machine m;
};

TEST_F(KernelTest, ProfileIntegersReadLeadingDecimalDigits) {
    win16::Kernel k(m, dir);
    // The default is 220h, which is 544, so the result 220 can only come from the file.
    EXPECT_EQ(k.GetPrivateProfileInt("sndblst.drv", "port", 0x220, "SYSTEM.INI"), 220) << "stops at 'h'";
    EXPECT_EQ(k.GetPrivateProfileInt("SNDBLST.DRV", "INT", 5, "system.ini"), 7);
    // A key that is present but has no leading digit gives 0, not the default; the default is for
    // an absent key or file.
    EXPECT_EQ(k.GetPrivateProfileInt("sndblst.drv", "dma", 1, "system.ini"), 0) << "not a number";
    EXPECT_EQ(k.GetPrivateProfileInt("sndblst.drv", "hdma", 5, "system.ini"), 5) << "absent";
    EXPECT_EQ(k.GetPrivateProfileInt("sndblst.drv", "port", 3, "missing.ini"), 3);
    // The size counts the terminating zero, so 8 leaves room for the seven letters of "progman".
    EXPECT_EQ(k.GetPrivateProfileString("boot", "shell", "", 8, "system.ini"), "progman") << "size-1 characters";
    EXPECT_EQ(k.GetPrivateProfileString("boot", "none", "dflt", 80, "system.ini"), "dflt");
}

TEST_F(KernelTest, GlobalBlocksGetSelectorsAndHugeOnesConsecutiveSelectors) {
    win16::Kernel k(m, dir);
    uint16_t small = k.GlobalAlloc(win16::GMEM_FIXED, 100);
    uint16_t huge = k.GlobalAlloc(win16::GMEM_MOVEABLE, 0x18000);
    ASSERT_NE(small, 0);
    ASSERT_NE(huge, 0);
    // 100 bytes are rounded up to 112, a multiple of 16, and the selector's limit follows the
    // rounded size: offset 111 is the last one valid.
    EXPECT_EQ(k.GlobalSize(small), 112u);
    EXPECT_THROW(m.memory().read8({small, 112}), x86::ProtectionFault);
    // 18000h bytes need two selectors, AHINCR apart. The first covers 10000h bytes and the second
    // the remaining 8000h, so offset 7FFFh in the second is byte 17FFFh of the block.
    uint16_t second = uint16_t(huge + win16::Kernel::AHINCR);
    m.memory().write8({second, 0x7FFF}, 0x5A);
    EXPECT_EQ(m.memory().read8_phys(k.physical_address(huge) + 0x17FFF), 0x5A);
    EXPECT_THROW(m.memory().read8({second, 0x8000}), x86::ProtectionFault);
    EXPECT_GE(k.physical_address(small), 0x100000u);
    // Both calls return the page-lock count that results, so the block is unlocked again before it
    // is freed.
    EXPECT_EQ(k.GlobalPageLock(huge), 1);
    EXPECT_EQ(k.GlobalPageUnlock(huge), 0);
    // GlobalFree returns 0 on success and the handle on failure. Freeing the first selector also
    // invalidates the second.
    EXPECT_EQ(k.GlobalFree(huge), 0);
    EXPECT_THROW(m.memory().read8({second, 0}), x86::ProtectionFault);
    EXPECT_EQ(k.GlobalFree(huge), huge) << "second free fails";
    uint16_t again = k.GlobalAlloc(0, 0x10000);
    // The small block is still held and takes up 1000h bytes of physical memory, so the freed
    // space begins right after it.
    EXPECT_EQ(k.physical_address(again), k.physical_address(small) + 0x1000) << "freed space is reused";
    EXPECT_EQ(k.GlobalAlloc(0, 64u << 20), 0) << "more than there is";
}

TEST_F(KernelTest, SelectorAliasesAndUpperMemorySelectors) {
    win16::Kernel k(m, dir);
    uint16_t code = m.memory().alloc_selector(0x20000, 0x3FF, true);
    // The code segment is reached for writing through a data selector with the same base, so
    // offset 10h lands at 20010h.
    uint16_t data = k.AllocCStoDSAlias(code);
    m.memory().write8({data, 0x10}, 0x90);
    EXPECT_EQ(m.memory().read8_phys(0x20010), 0x90);
    EXPECT_FALSE(m.memory().descriptor(data).code);
    uint16_t spare = k.AllocSelector(0);
    // Copies the first selector's descriptor into the second with code and data swapped; here the
    // data alias yields a code selector at the same base.
    EXPECT_EQ(k.PrestoChangoSelector(data, spare), spare);
    EXPECT_TRUE(m.memory().descriptor(spare).code);
    EXPECT_EQ(m.memory().descriptor(spare).base, 0x20000u);
    EXPECT_EQ(k.FreeSelector(spare), 0);
    EXPECT_EQ(m.memory().descriptor(k.D000H()).base, 0xD0000u);
    EXPECT_EQ(m.memory().descriptor(k.A000H()).limit, 0xFFFFu);
}

TEST_F(KernelTest, ModulesAnswerByOrdinalAndName) {
    win16::Kernel k(m, dir);
    uint16_t user = k.register_module("USER");
    k.add_export(user, 275, {0x1234, 0x10}, "RepaintScreen");
    EXPECT_EQ(k.GetModuleHandle("user"), user);
    EXPECT_EQ(k.GetModuleHandle("GDI"), 0);
    EXPECT_EQ(k.GetProcAddress(user, 275), (x86::FarPtr{0x1234, 0x10}));
    // The name lookup ignores case and finds the same address as the ordinal.
    EXPECT_EQ(k.GetProcAddress(user, "repaintscreen"), (x86::FarPtr{0x1234, 0x10}));
    EXPECT_TRUE(k.GetProcAddress(user, 276).is_null());
}

} // namespace
