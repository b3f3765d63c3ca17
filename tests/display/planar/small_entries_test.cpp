/*
 * Calls the driver's small entry points directly and checks what they return and what they write
 * to emulated memory. The tests share one fixture that starts the driver before each of them.
 * Inputs and outputs pass through blocks in that memory, filled with marker bytes where an
 * untouched byte has to show. Enumeration hands its records to callbacks, whose answers decide
 * whether it goes on, and the stack test builds its own stack segment with a header.
 */
#include "platform/win16/gdi_records.h"
#include "tests/display/planar/fixture.h"

namespace {

using planartest::PlanarPc;

class Entries : public PlanarPc {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no entry is called on a driver
    // that did not start.
    void SetUp() override { ASSERT_EQ(start(), 1); }
};

TEST_F(Entries, ControlAnswersTheColourTableAndTwoEscapes) {
    struct Case {
        uint16_t function, word;
        int16_t result;
        std::vector<uint8_t> out;  // empty: output untouched
    };
    // 0xEE occurs in none of the expected colours, so a byte that CONTROL leaves alone can be told
    // from one it writes.
    const std::vector<uint8_t> untouched = {0xEE, 0xEE, 0xEE, 0xEE};
    const Case cases[] = {
        {5, 15, 1, {0xFF, 0xFF, 0xFF, 0x00}}, {5, 1, 1, {0x80, 0x00, 0x00, 0x00}}, {5, 8, 1, {0xC0, 0xC0, 0xC0, 0x00}},
        {5, 16, 0, untouched},                {4, 12, 1, {0x00, 0x00, 0xFF, 0x00}},  // SETCOLORTABLE only answers
        {8, 5, 1, untouched},                 {8, 8, 1, untouched},                    {8, 4, 0, untouched},
        {8, 3, 0, untouched},                 {1, 0, 0, untouched},
    };
    x86::FarPtr in = block(2), out = block(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.function << " word " << c.word);
        mem().write16(in, c.word);
        // Refilled for every case, since an earlier answer would otherwise pass for output of a
        // case that writes nothing.
        mem().write_bytes(out, untouched);
        EXPECT_EQ(driver->CONTROL({pdevice, 0}, c.function, in, out), c.result);
        EXPECT_EQ(mem().read_bytes(out, 4), c.out);
    }
    mem().write16(in, 2);
    // A null output pointer is accepted and the call still returns 1.
    EXPECT_EQ(driver->CONTROL({pdevice, 0}, 5, in, {}), 1);
}

TEST_F(Entries, EnumObjOffersPensThenBrushesInTheirOrder) {
    std::vector<std::vector<uint8_t>> seen;
    auto record = [&](uint32_t size) {
        // size is captured by value because record's parameter is gone by the time the driver runs
        // the callback.
        return [&, size](x86::FarPtr obj, uint32_t data) -> int16_t {
            EXPECT_EQ(data, 0xCAFEF00Du);
            seen.push_back(mem().read_bytes(obj, size));
            return int16_t(seen.size());
        };
    };
    // Five styles of 16 colours make 80. The callback returns its running count, so the last
    // answer is 80 as well.
    EXPECT_EQ(driver->ENUMOBJ({pdevice, 0}, win16::OBJ_PEN, record(10), 0xCAFEF00Du), 80);
    ASSERT_EQ(seen.size(), 80u);
    auto pen = [](uint16_t style, uint32_t colour) {
        win16::LOGPEN p{style, {0, 0}, colour};
        const auto* b = reinterpret_cast<const uint8_t*>(&p);
        return std::vector<uint8_t>(b, b + sizeof p);
    };
    EXPECT_EQ(seen[0], pen(0, 0xFFFFFF));
    EXPECT_EQ(seen[15], pen(0, 0x000000));
    // Colours run down from index 15 within a style, so position 6 of the second group is index 15
    // - 6 = 9.
    EXPECT_EQ(seen[16 + 6], pen(1, 0x0000FF));  // index 9 is bright red
    EXPECT_EQ(seen[79], pen(4, 0x000000));

    seen.clear();
    // 125 solid brushes, five levels for each of three components, come before 96 hatched ones,
    // six hatches in 16 colours.
    EXPECT_EQ(driver->ENUMOBJ({pdevice, 0}, win16::OBJ_BRUSH, record(8), 0xCAFEF00Du), 221);
    ASSERT_EQ(seen.size(), 221u);
    auto brush = [](uint16_t style, uint32_t colour, uint16_t hatch) {
        win16::LOGBRUSH p{style, colour, hatch};
        const auto* b = reinterpret_cast<const uint8_t*>(&p);
        return std::vector<uint8_t>(b, b + sizeof p);
    };
    EXPECT_EQ(seen[0], brush(0, 0xFFFFFF, 0));
    EXPECT_EQ(seen[1], brush(0, 0xC0FFFF, 0));   // blue innermost
    EXPECT_EQ(seen[5], brush(0, 0xFFC0FF, 0));
    EXPECT_EQ(seen[25], brush(0, 0xFFFFC0, 0));  // red outermost
    EXPECT_EQ(seen[124], brush(0, 0x000000, 0));
    EXPECT_EQ(seen[125], brush(2, 0xFFFFFF, 5));
    EXPECT_EQ(seen[220], brush(2, 0x000000, 0));

    seen.clear();
    // An object type that is neither pen nor brush returns 1 without reaching the callback.
    EXPECT_EQ(driver->ENUMOBJ({pdevice, 0}, 3, record(8), 0), 1);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Entries, EnumObjStopsAtTheFirstCallbackThatAnswersZero) {
    unsigned calls = 0;
    auto stop_at_third = [&](x86::FarPtr, uint32_t) -> int16_t { return ++calls == 3 ? 0 : 7; };
    EXPECT_EQ(driver->ENUMOBJ({pdevice, 0}, win16::OBJ_PEN, stop_at_third, 0), 0);
    EXPECT_EQ(calls, 3u);
    // Without the reset the count would go on from 4 and the callback would never answer 0.
    calls = 0;
    EXPECT_EQ(driver->ENUMOBJ({pdevice, 0}, win16::OBJ_BRUSH, stop_at_third, 0), 0);
    EXPECT_EQ(calls, 3u);
}

TEST_F(Entries, FixedAnswers) {
    x86::FarPtr info = block(6);
    // A guard word just past the four bytes INQUIRE reports; it must read back as EF BE, low byte
    // first.
    mem().write16(info + 4, 0xBEEF);
    EXPECT_EQ(driver->INQUIRE(info), 4);
    EXPECT_EQ(mem().read_bytes(info, 6), (std::vector<uint8_t>{1, 0, 2, 0, 0xEF, 0xBE}));
    EXPECT_EQ(driver->ENUMDFONTS(), 1);
    EXPECT_EQ(driver->DEVICEBITMAP(), 0);
    EXPECT_EQ(driver->SETATTRIBUTE(), 0);
    EXPECT_EQ(driver->DEVICEMODE(), 0xFFFF);
}

// The stack-room check against the task stack's header: limit at 0Ah, lowest used at 0Ch.
TEST_F(Entries, StackRoomIsTakenBelowSpAndRefusedPastTheLimit) {
    struct Case {
        const char* what;
        uint16_t sp, limit, lowest, bytes;
        bool ok;
        uint16_t sp_after, lowest_after;
    };
    // In the first case SP drops to 0x1000 - 0x60 = 0x0FA0, still above the recorded low of
    // 0x0F00, which therefore stays. A refusal keeps SP but lowers the recorded low to the limit.
    // The last case is refused although 0x60 - 0x60 would land exactly on its limit of 0.
    const Case cases[] = {
        {"room", 0x1000, 0x0200, 0x0F00, 0x60, true, 0x0FA0, 0x0F00},
        {"deeper than before", 0x1000, 0x0200, 0x0FC0, 0x60, true, 0x0FA0, 0x0FA0},
        {"down to the limit exactly", 0x0300, 0x0200, 0x0300, 0x100, true, 0x0200, 0x0200},
        {"one byte past the limit", 0x0300, 0x0200, 0x0300, 0x101, false, 0x0300, 0x0200},
        {"as many bytes as SP", 0x0060, 0x0000, 0x0060, 0x60, false, 0x0060, 0x0000},
    };
    uint16_t ss = kernel.GlobalAlloc(win16::GMEM_ZEROINIT, 0x2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mem().write16({ss, 0x0A}, c.limit);
        mem().write16({ss, 0x0C}, c.lowest);
        driver->set_stack({ss, c.sp});
        {
            // The inner block ends the frame's lifetime before SP is compared again: room taken
            // inside it must be given back when it closes.
            planar::StackFrame frame(driver->stack());
            planar::StackRoom room = driver->vga_check_stack_room(c.bytes);
            EXPECT_EQ(room.ok, c.ok);
            EXPECT_EQ(room.dx_ax, c.ok ? 0u : 0x80000000u);
            EXPECT_EQ(driver->stack().sp, c.sp_after);
            EXPECT_EQ(word(ss, 0x0C), c.lowest_after);
        }
        EXPECT_EQ(driver->stack().sp, c.sp);
    }
}

} // namespace
