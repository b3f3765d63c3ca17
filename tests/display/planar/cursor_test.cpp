#include "display/planar/cursor.h"
#include "display/planar/host_link.h"
#include "platform/win16/gdi_objects.h"
#include "tests/display/planar/fixture.h"
#include "tests/display/planar/link_log.h"

namespace {

using namespace planartest;
using planar::PORTLINK_CURSOR_SHAPE;
using planar::PORTLINK_PARAMS;

class Cursor : public PlanarPc {
protected:
    win16::GdiObjects gdi{kernel};
    // An arrow-free test shape: row r of the AND mask holds r in every byte, the XOR mask 0x80 + r.
    x86::FarPtr shape(uint16_t hot_x, uint16_t hot_y, uint16_t rows = 32) {
        std::vector<uint8_t> and_mask(4u * rows), xor_mask(4u * rows);
        for (unsigned i = 0; i < and_mask.size(); ++i) {
            and_mask[i] = uint8_t(i / 4);
            xor_mask[i] = uint8_t(0x80 + i / 4);
        }
        return gdi.create_cursor_shape(hot_x, hot_y, 32, rows, and_mask, xor_mask);
    }
    std::vector<std::string> shape_block(unsigned rows) {
        std::vector<std::string> t{op(PORTLINK_PARAMS), w(uint16_t(rows))};
        for (unsigned i = 0; i < 4 * rows; ++i) t.push_back(w(uint16_t((0x80 + i / 4) << 8 | i / 4)));
        t.push_back(op(PORTLINK_CURSOR_SHAPE));
        return t;
    }
};

TEST_F(Cursor, StartsInTheMiddleOfTheScreenWithoutShape) {
    for (auto [build, x, y] : {std::tuple{planar::Build::SVGA_800x600, 400, 300},
                               std::tuple{planar::Build::VGA_640x480, 320, 240}}) {
        make_driver(build);
        EXPECT_EQ(driver->cursor_state().x, x);
        EXPECT_EQ(driver->cursor_state().y, y);
        EXPECT_EQ(driver->cursor_state().flags, 0);
    }
}

// SETCURSOR always hides first, sends the shape, then shows it at the position less the hot spot.
TEST_F(Cursor, SetCursorSendsHideShapeAndPosition) {
    start();
    LinkLog log(machine.ports());
    driver->MOVECURSOR(100, 100);
    EXPECT_TRUE(log.take().empty()) << "no shape yet: nothing to show";
    driver->SETCURSOR(shape(5, 7));
    EXPECT_EQ(log.take(), cat({cursor_hide(), shape_block(32), cursor_move(95, 93)}));
    EXPECT_EQ(driver->cursor_state().flags, planar::CURSOR_SHOWN | planar::CURSOR_SHAPE_DEFINED);

    // A new shape with another hot spot keeps the pointer where it was.
    driver->SETCURSOR(shape(1, 2, 4));
    EXPECT_EQ(log.take(), cat({cursor_hide(), shape_block(4), cursor_move(99, 98)}));
    driver->MOVECURSOR(10, 10);
    EXPECT_EQ(log.take(), cursor_move(9, 8));
    driver->MOVECURSOR(0, 0);
    EXPECT_EQ(log.take(), cursor_move(-1, -2)) << "a position left of the screen goes as a signed word";
}

TEST_F(Cursor, NullShapeOnlyHidesAndLaterMovesSendNothing) {
    start();
    driver->SETCURSOR(shape(5, 7));
    LinkLog log(machine.ports());
    driver->SETCURSOR({});
    EXPECT_EQ(log.take(), cursor_hide());
    driver->MOVECURSOR(50, 60);
    driver->vga_cursor_exclude(0, 0, 10, 10);
    driver->vga_cursor_unexclude();
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(driver->cursor_state().x, 50) << "the hot spot went with the shape";
    driver->SETCURSOR({});
    EXPECT_EQ(log.take(), cursor_hide()) << "the hide byte goes out even when nothing is shown";
}

TEST_F(Cursor, TallShapesAreCutTo32Rows) {
    start();
    LinkLog log(machine.ports());
    driver->SETCURSOR(shape(0, 0, 40));
    EXPECT_EQ(log.take(), cat({cursor_hide(), shape_block(32), cursor_move(400, 300)}));
}

TEST_F(Cursor, ExclusionIsWidenedToSixteenPixelBoundaries) {
    start();
    struct Case {
        int16_t l, t, r, b, want_l, want_r;
    } cases[] = {{17, 3, 20, 9, 16, 31}, {0, 0, 15, 0, 0, 15}, {16, 0, 16, 0, 16, 31}, {-5, 0, -1, 0, -16, -1}};
    for (const Case& c : cases) {
        driver->vga_cursor_exclude(c.l, c.t, c.r, c.b);
        const auto& s = driver->cursor_state();
        EXPECT_EQ(s.exclude_left, c.want_l) << c.l;
        EXPECT_EQ(s.exclude_right, c.want_r) << c.r;
        EXPECT_EQ(s.exclude_top, c.t);
        EXPECT_EQ(s.exclude_bottom, c.b);
        EXPECT_TRUE(s.flags & planar::CURSOR_EXCLUDED);
        driver->vga_cursor_unexclude();
        EXPECT_FALSE(driver->cursor_state().flags & planar::CURSOR_EXCLUDED);
    }
}

// The cursor box is 33 pixels wide (x to x + 32) and 32 lines high; an exclusion that it overlaps hides it
// and the undo shows it again at the same place.
TEST_F(Cursor, ExclusionHidesOnlyAnOverlappingCursor) {
    start();
    driver->SETCURSOR(shape(0, 0));
    struct Case {
        int16_t x, y;
        bool hidden;
    } cases[] = {
        {48 + 32 + 1, 100, false},  // 33 pixels right of the right edge (exclusion 64..79 after widening)
        {80, 100, false},           // just right of the right edge
        {79, 100, true},            // on the right edge
        {32, 100, true},            // x + 32 equals the left edge
        {31, 100, false},
        {70, 100 - 31, true},       // bottom line on the top edge
        {70, 100 - 32, false},
        {70, 120, true},            // top line on the bottom edge
        {70, 121, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor at " << c.x << "," << c.y);
        driver->MOVECURSOR(c.x, c.y);
        LinkLog log(machine.ports());
        driver->vga_cursor_exclude(70, 100, 75, 120);  // stored as 64..79
        EXPECT_EQ(log.take(), c.hidden ? cursor_hide() : std::vector<std::string>{});
        driver->vga_cursor_unexclude();
        EXPECT_EQ(log.take(), c.hidden ? cursor_move(c.x, c.y) : std::vector<std::string>{});
    }
}

TEST_F(Cursor, MoveDuringExclusionWaitsForTheUndo) {
    start();
    driver->SETCURSOR(shape(0, 0));
    LinkLog log(machine.ports());
    driver->vga_cursor_exclude(700, 500, 710, 510);  // far from the cursor: it stays
    driver->MOVECURSOR(10, 20);
    driver->MOVECURSOR(30, 40);
    EXPECT_TRUE(log.take().empty());
    driver->vga_cursor_exclude(0, 0, 100, 100);  // a second exclusion replaces the first and hides the cursor
    EXPECT_EQ(log.take(), cursor_hide());
    driver->vga_cursor_unexclude();
    EXPECT_EQ(log.take(), cursor_move(30, 40));
    driver->vga_cursor_unexclude();
    EXPECT_TRUE(log.take().empty()) << "exclusions do not nest";
}

TEST_F(Cursor, MoveAfterAnExclusionThatKeptTheCursorIsSentAtTheUndo) {
    start();
    driver->SETCURSOR(shape(0, 0));
    LinkLog log(machine.ports());
    driver->vga_cursor_exclude(700, 500, 710, 510);
    driver->MOVECURSOR(600, 400);  // into the excluded rectangle: it is the undo that sends the move
    EXPECT_TRUE(log.take().empty());
    driver->vga_cursor_unexclude();
    EXPECT_EQ(log.take(), cursor_move(600, 400));
}

} // namespace

namespace {

using namespace planartest;

// MOVECURSOR at every port write: no cursor sequence lands inside another command, and the move that arrives
// during an exclusion (one that hides the cursor, one that does not) comes out once, at the undo, with the
// latest position.
TEST_F(Cursor, InterruptingMovesNeverSplitACommandAndAreNeverLost) {
    start();
    LinkLog log(machine.ports());
    MoveInjector<planar::PlanarDriver> inject(machine, user_code, *driver);
    driver->SETCURSOR(shape(3, 4));
    for (auto [l, t, r, b] : {std::array<int16_t, 4>{0, 0, 799, 599}, std::array<int16_t, 4>{700, 500, 710, 510}}) {
        driver->vga_cursor_exclude(l, t, r, b);
        machine.raise_irq(12);  // the mouse moves while the screen is drawn
        inject.armed = false;
        driver->vga_cursor_unexclude();
        auto tokens = log.take();
        EXPECT_EQ(first_malformed_command(tokens), std::vector<std::string>{});
        auto last_move = cursor_move(int16_t(inject.last.first - 3), int16_t(inject.last.second - 4));
        ASSERT_GE(tokens.size(), last_move.size());
        EXPECT_EQ(std::vector<std::string>(tokens.end() - long(last_move.size()), tokens.end()), last_move);
        EXPECT_EQ(occurrences(tokens, last_move), 1u);
        inject.armed = true;
    }
    EXPECT_GT(inject.moves, 10u);
}

} // namespace

namespace {

// The screen switches leave the host's cursor alone: its commands go on while a DOS application has the
// screen, since the host draws the cursor apart from the VGA memory.
TEST_F(Cursor, CursorCommandsGoOnInTheBackground) {
    start();
    x86::Regs r;
    r.set_ax(0x4001);
    machine.interrupt(0x2F, r);
    ASSERT_FALSE(driver->vga_screen_enabled());
    LinkLog log(machine.ports());
    driver->SETCURSOR(shape(0, 0, 1));
    driver->MOVECURSOR(5, 6);
    EXPECT_EQ(log.take(), cat({cursor_hide(), shape_block(1), cursor_move(400, 300), cursor_move(5, 6)}));
}

} // namespace
