/*
 * Calls the driver's exported entries the way 16-bit code would: an entry is looked up in the
 * module by ordinal, its arguments go onto an emulated stack, and the outcome is checked in the
 * returned value, in memory or in the driver's state. Where the driver calls out in its turn, to
 * its own line entries or to a caller's callback, C++ handlers sit at the far addresses and record
 * what reached them.
 */
#include "platform/win16/gdi_records.h"
#include "platform/win16/pascal.h"
#include "tests/display/planar/fixture.h"

namespace {

using namespace planartest;
using win16::PascalArg;
namespace p = planar;

class Exports : public PlanarPc {
protected:
    // The driver is only constructed here; a test that needs it loaded or enabled does that
    // itself.
    void SetUp() override {
        make_driver();
        stack = kernel.GlobalAlloc(0, 0x1000);
    }
    // Arguments are listed in Pascal order, the first pushed first. The result is 32 bits wide, so
    // a test that cares about AX alone narrows it.
    uint32_t call(uint16_t ordinal, std::initializer_list<PascalArg> args) {
        x86::FarPtr entry = kernel.GetProcAddress(driver->module(), ordinal);
        EXPECT_FALSE(entry.is_null()) << ordinal;
        return win16::pascal_call(machine, entry, stack, 0x0F00, args);
    }
    uint16_t stack = 0;
};

TEST_F(Exports, EveryEntryByNameAndOrdinal) {
    const std::pair<const char*, uint16_t> entries[] = {
        {"BITBLT", 1},      {"SAVESCREENBITMAP", 92},
        {"COLORINFO", 2},   {"CONTROL", 3},        {"DISABLE", 4},     {"ENABLE", 5},      {"ENUMDFONTS", 6},
        {"ENUMOBJ", 7},     {"OUTPUT", 8},         {"REALIZEOBJECT", 10}, {"DEVICEMODE", 13}, {"DEVICEBITMAP", 16},
        {"FASTBORDER", 17}, {"SETATTRIBUTE", 18},  {"CREATEBITMAP", 20}, {"INQUIRE", 101},  {"SETCURSOR", 102},
        {"MOVECURSOR", 103}, {"CHECKCURSOR", 104}, {"USERREPAINTDISABLE", 500}};
    for (auto [name, ordinal] : entries) {
        x86::FarPtr by_ordinal = kernel.GetProcAddress(driver->module(), ordinal);
        EXPECT_FALSE(by_ordinal.is_null()) << name;
        EXPECT_EQ(kernel.GetProcAddress(driver->module(), name), by_ordinal) << name;
    }
}

// The arguments arrive in GDI's order and the results go back in AX or DX:AX.
TEST_F(Exports, CallsTakeTheirArgumentsFromTheStack) {
    driver->vga_driver_load();
    EXPECT_EQ(call(5, {PascalArg::p({gdiinfo, 0}), PascalArg::w(1), PascalArg::p({}), PascalArg::p({}),
                       PascalArg::p({})}),
              p::GDIINFO_SIZE);
    EXPECT_EQ(word(gdiinfo, 0x08), 800) << "dpHorzRes";
    EXPECT_EQ(call(5, {PascalArg::p({pdevice, 0}), PascalArg::w(0), PascalArg::p({}), PascalArg::p({}),
                       PascalArg::p({})}),
              1u);
    x86::FarPtr in = block(2), out = block(4);
    mem().write16(in, 9);
    EXPECT_EQ(call(3, {PascalArg::p({pdevice, 0}), PascalArg::w(5), PascalArg::p(in), PascalArg::p(out)}), 1u);
    EXPECT_EQ(bytes(out.seg, 0, 4), (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x00}));
    x86::FarPtr phys = block(4);
    // The direct call writes to a block of its own, so the byte checked next can only come from
    // the call made through the stack.
    EXPECT_EQ(call(2, {PascalArg::p({pdevice, 0}), PascalArg::d(0x0000C8), PascalArg::p(phys)}),
              driver->COLORINFO({pdevice, 0}, 0x0000C8, block(4)));
    EXPECT_EQ(mem().read8(phys + 3) & 0x0F, 9) << "the physical colour written through the far pointer";
    // -7 travels as the word FFF9h and must be taken as signed again; read as unsigned it would be
    // 65529.
    call(103, {PascalArg::w(uint16_t(-7)), PascalArg::w(33)});
    EXPECT_EQ(driver->cursor_state().x, -7);
    EXPECT_EQ(driver->cursor_state().y, 33);
    EXPECT_EQ(call(20, {}), 0u);
    EXPECT_EQ(call(4, {PascalArg::p({pdevice, 0})}), 0xFFFFu);
}

// OUTPUT goes on to the line and scan-line entries with the caller's frame as it came.
TEST_F(Exports, OutputPassesPolylinesAndScanlinesOn) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> seen;
    // Handlers exported at the two ordinals show the forwarding without any drawing. SP points at
    // the arguments themselves: 4 + 2 + 2 bytes and five far pointers make 28.
    for (uint16_t ordinal : {p::PlanarDriver::ORD_DO_POLYLINES, p::PlanarDriver::ORD_DO_SCANLINES})
        kernel.add_export(driver->module(), ordinal, user_code.add([&, ordinal](x86::Regs& r) {
            seen.emplace_back(ordinal, mem().read_bytes({r.ss, r.sp()}, 28));
            r.set_ax(uint16_t(0x100 + ordinal));
        }));
    // Ordinal 0 marks a style that must not be forwarded. 14h shares bits with both 12h and 4, so
    // a match on part of the style would fail here.
    for (auto [style, ordinal] : {std::pair<int16_t, uint16_t>{0x12, 90}, {4, 91}, {1, 0}, {0x14, 0}}) {
        seen.clear();
        uint32_t got = call(8, {PascalArg::p({pdevice, 0}), PascalArg::w(uint16_t(style)), PascalArg::w(3),
                                PascalArg::p({0x1111, 0x2222}), PascalArg::p({0x3333, 0x4444}), PascalArg::p({}),
                                PascalArg::p({0x5555, 0x6666}), PascalArg::p({0x7777, 0x8888})});
        if (ordinal == 0) {
            EXPECT_EQ(uint16_t(got), 0) << style;
            EXPECT_TRUE(seen.empty());
            continue;
        }
        EXPECT_EQ(uint16_t(got), 0x100 + ordinal);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, ordinal);
        EXPECT_EQ(seen[0].second, mem().read_bytes({stack, 0x0F00 - 28}, 28)) << "the frame untouched";
        // The last argument lies lowest: five far pointers (20 bytes) and the count (2) put the
        // style at offset 22.
        EXPECT_EQ(seen[0].second[22], uint8_t(style));
    }
    // From C++ with the task stack.
    driver->set_stack({stack, 0x0E00});
    seen.clear();
    // Called from C++ there is no caller's frame to hand on, hence the stack set just before.
    EXPECT_EQ(driver->OUTPUT({pdevice, 0}, 4, 2, {}, {}, {}, {}, {}), 0x100 + 91);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(driver->OUTPUT({pdevice, 0}, 2, 2, {}, {}, {}, {}, {}), 0);
}

TEST_F(Exports, EnumObjCallsBackThroughAFarPointer) {
    unsigned calls = 0;
    std::vector<uint32_t> data;
    x86::FarPtr callback = user_code.add([&](x86::Regs& r) {
        // The frame is read from the last pushed argument back: the data first, then the pen.
        win16::PascalFrame f(mem(), r);
        data.push_back(f.dword());
        x86::FarPtr pen = f.far_ptr();
        EXPECT_EQ(mem().read16(pen), 0) << "a solid pen first";
        // Zero on the third call must end the enumeration and also become ENUMOBJ's own result.
        r.set_ax(++calls == 3 ? 0 : 1);
    });
    EXPECT_EQ(call(7, {PascalArg::p({pdevice, 0}), PascalArg::w(1), PascalArg::p(callback), PascalArg::d(0xABCD1234)}),
              0u);
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(data, std::vector<uint32_t>(3, 0xABCD1234));
}

} // namespace
