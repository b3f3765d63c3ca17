/*
 * Drives the enhanced-mode manager of one simulated machine, partly by direct calls and partly
 * through INT 2Fh as a guest program would. The machine is declared before the manager because the
 * manager is built on it and must be destroyed first. Profile tests first write a SYSTEM.INI and
 * hand its directory over, while the other tests work purely in memory. Failure knobs on the
 * manager force the refusals that callers have to cope with.
 */
#include "platform/vmm/vmm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

struct Manager : ::testing::Test {
    x86::Machine m;
    vmm::EnhancedMode vmm{m, 0x4242};
    // The process id keeps test programs running at the same time out of each other's directory;
    // tests within one process reuse the path, which is why TearDown removes it.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vmm_test_" + std::to_string(::getpid()));

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The stream is a temporary, so the text is flushed and the file closed before the manager is
    // given the directory.
    void ini(const std::string& text) {
        std::ofstream(dir / "SYSTEM.INI") << text;
        vmm.set_windows_dir(dir);
    }
    // Asks through the multiplex interrupt, AX=1683h, and returns the whole of EBX, so a
    // comparison with a machine handle also covers the upper half.
    uint32_t current_by_int2f() {
        x86::Regs r;
        r.set_ax(0x1683);
        m.interrupt(0x2F, r);
        return r.ebx;
    }
};

TEST_F(Manager, VirtualMachinesAndTheCurrentOne) {
    uint32_t a = vmm.create_vm(), b = vmm.create_vm();
    EXPECT_EQ(std::set<uint32_t>({0x4242, a, b}).size(), 3u);
    EXPECT_EQ(vmm.vms().size(), 3u);
    EXPECT_EQ(current_by_int2f(), 0x4242u);
    // The calls nest like a stack: the current machine goes 4242h, a, b, back to a, and back to
    // 4242h once the outer call returns.
    vmm.run_in(a, [&] {
        EXPECT_EQ(current_by_int2f(), a);
        vmm.run_in(b, [&] { EXPECT_EQ(vmm.current_vm(), b); });
        EXPECT_EQ(vmm.current_vm(), a);
    });
    EXPECT_EQ(vmm.current_vm(), 0x4242u);
    EXPECT_THROW(vmm.set_current_vm(0x1234), std::invalid_argument);
}

TEST_F(Manager, ControlBlockAreasAreSeparatePerDeviceAndPerMachine) {
    uint32_t dos = vmm.create_vm();
    // An area is an offset valid in all control blocks, and 0 means failure. The second may start
    // later than first + 4, which leaves the allocator free to round sizes up.
    uint32_t first = vmm.allocate_device_cb_area(4), second = vmm.allocate_device_cb_area(6);
    EXPECT_NE(first, 0u);
    EXPECT_GE(second, first + 4);
    vmm.control_block(dos)[first] = 1;
    EXPECT_EQ(vmm.control_block(vmm.system_vm())[first], 0);
    EXPECT_EQ(vmm.control_block(vmm.create_vm())[first], 0);  // a new machine starts clear
    // Until the block is full.
    unsigned n = 0;
    while (vmm.allocate_device_cb_area(0x100) != 0) ++n;
    // The count must stay strictly below the block size divided by 100h, because the 4 and 6 byte
    // areas above already took some of the room.
    EXPECT_LT(n, vmm::EnhancedMode::CB_SIZE / 0x100);
    EXPECT_EQ(vmm.allocate_device_cb_area(0), 0u);
    // The first manager's block is full by now and would return 0 even without the knob, so a
    // second manager with room left is needed.
    vmm::EnhancedMode other(m);
    other.fail_cb_area = true;
    EXPECT_EQ(other.allocate_device_cb_area(4), 0u);
}

TEST_F(Manager, ProfileValues) {
    ini("[s]\nhex1=220\nhex2=220h\nhex3=0x220\nhex4=zz\nhex5=\nhex6=0XfF\n"
        "dec1=5\ndec2=10x\ndec3=-1\ndec4=x5\ndec5=+7\n"
        "b1=true\nb2=YES\nb3=on\nb4=1\nb5=false\nb6=No\nb7=off\nb8=0\nb9=maybe\n");
    struct HexCase {
        const char* key;
        uint32_t value;
    };
    // A trailing h or a leading 0x is optional, in either case, and the digits are hexadecimal
    // regardless: 220 reads as 220h. Text without a hex digit, an empty value and an absent key
    // give the default. Asking for "S" also shows that section names ignore case.
    for (HexCase c : {HexCase{"hex1", 0x220}, {"hex2", 0x220}, {"hex3", 0x220}, {"hex4", 0xFFFF}, {"hex5", 0xFFFF},
                      {"hex6", 0xFF}, {"absent", 0xFFFF}})
        EXPECT_EQ(vmm.get_profile_hex_int("S", c.key, 0xFFFF), c.value) << c.key;
    // Decimal reading takes a sign and the leading digits, so 10x gives 10 and 220h gives 220,
    // while -1 wraps to FFFFFFFFh. With no leading digit, as in x5, the default comes back.
    for (HexCase c : {HexCase{"dec1", 5}, {"dec2", 10}, {"dec3", 0xFFFFFFFFu}, {"dec4", 0xFF}, {"dec5", 7},
                      {"hex2", 220}, {"absent", 0xFF}})
        EXPECT_EQ(vmm.get_profile_decimal_int("s", c.key, 0xFF), c.value) << c.key;
    // The default passed is the opposite of the expected answer, so a value that was not
    // recognised cannot pass unnoticed.
    for (const char* k : {"b1", "b2", "b3", "b4"}) EXPECT_TRUE(vmm.get_profile_boolean("s", k, false)) << k;
    for (const char* k : {"b5", "b6", "b7", "b8"}) EXPECT_FALSE(vmm.get_profile_boolean("s", k, true)) << k;
    EXPECT_TRUE(vmm.get_profile_boolean("s", "b9", true));
    EXPECT_FALSE(vmm.get_profile_boolean("s", "b9", false));
    EXPECT_TRUE(vmm.get_profile_boolean("other", "b1", true));
}

TEST_F(Manager, PagesAreContiguousAlignedAndBelowTheLimit) {
    auto a = vmm.page_allocate(8, 8, 0xFFF);
    auto b = vmm.page_allocate(8, 8, 0xFFF);
    ASSERT_TRUE(a && b);
    for (const auto& p : {*a, *b}) {
        EXPECT_EQ(p.physical % 0x8000, 0u);
        EXPECT_EQ(p.linear, p.physical);
        // This is the number of the block's last page: a block at 100000h ends at 108000h, and
        // 108h - 1 = 107h.
        EXPECT_LE((p.physical + 0x8000) / 0x1000 - 1, 0xFFFu);
    }
    EXPECT_GE(b->physical, a->physical + 0x8000);  // no overlap
    EXPECT_NE(a->handle, b->handle);
    // The freed block is handed out again.
    m.memory().write8_phys(a->physical, 0x77);
    EXPECT_TRUE(vmm.page_free(a->handle));
    EXPECT_FALSE(vmm.page_free(a->handle));
    auto c = vmm.page_allocate(8, 8, 0xFFF);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->physical, a->physical);
    EXPECT_EQ(m.memory().read8_phys(c->physical), 0);  // fresh pages are zeroed
    // A limit below the pool, the pool exhausted, and the failure knob.
    EXPECT_FALSE(vmm.page_allocate(1, 1, 0x100));
    // 1000h pages with a highest page of FFFh would have to start at page 0.
    EXPECT_FALSE(vmm.page_allocate(0x1000, 1, 0xFFF));
    vmm.fail_page_allocate = true;
    EXPECT_FALSE(vmm.page_allocate(1, 1, 0xFFF));
}

TEST_F(Manager, DescriptorsAndGdtSelectors) {
    auto d = vmm::EnhancedMode::build_descriptor_dwords(0x00F18000, 0x7FFF, 0x92);
    // The low dword is the low half of the base, 8000h, above the limit 7FFFh. The high dword
    // holds base bits 16-23, F1h, with the access byte 92h above them.
    EXPECT_EQ(d.low, 0x80007FFFu);
    EXPECT_EQ(d.high, 0x000092F1u);
    uint16_t sel = vmm.allocate_gdt_selector(d);
    ASSERT_NE(sel, 0);
    x86::Descriptor desc = m.memory().descriptor(sel);
    EXPECT_EQ(desc.base, 0x00F18000u);
    EXPECT_EQ(desc.limit, 0x7FFFu);
    EXPECT_FALSE(desc.code);
    vmm.fail_gdt_selector = true;
    EXPECT_EQ(vmm.allocate_gdt_selector(d), 0);
}

TEST_F(Manager, ControlMessagesReachEveryDeviceEvenWhenOneRefuses) {
    struct Device : vmm::VirtualDevice {
        std::vector<uint32_t> seen;
        bool refuse = false;
        void control(x86::Regs& r) override {
            // Packs the message number and EDX into one value, so message 0Bh with reason 3 is
            // logged as 000B0003h.
            seen.push_back(r.eax << 16 | r.edx);
            // Carry set is how a device refuses a message.
            r.set_carry(refuse);
        }
        void service(unsigned, x86::Regs& r) override { r.set_carry(true); }
    } a, b;
    vmm.register_device(0x0500, a);
    vmm.register_device(0x0501, b);
    EXPECT_EQ(vmm.find_device(0x0501), &b);
    EXPECT_EQ(vmm.find_device(0x0502), nullptr);
    uint32_t dos = vmm.create_vm();
    vmm.vm_not_executeable(dos, 3);
    EXPECT_EQ(a.seen, (std::vector<uint32_t>{0x000B0003}));
    EXPECT_EQ(b.seen, (std::vector<uint32_t>{0x000B0003}));
    a.refuse = true;
    // Device a refuses, so the overall result is false, yet b still gets the message.
    EXPECT_FALSE(vmm.system_control(vmm::DEVICE_INIT, vmm.system_vm()));
    EXPECT_EQ(b.seen.back(), 0x00010000u);
    vmm.unregister_device(0x0500);
    EXPECT_TRUE(vmm.system_control(vmm::DEVICE_INIT, vmm.system_vm()));
    // Device a saw the 0Bh message and one init; b also saw the init sent after a was
    // unregistered.
    EXPECT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(b.seen.size(), 3u);
}

} // namespace
