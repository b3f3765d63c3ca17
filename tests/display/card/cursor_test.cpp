#include "display/card/host_commands.h"

#include "drawing_fixture.h"

namespace {

using namespace card;
using cardtest::DRAWING_MODES;
using Position = std::pair<int16_t, int16_t>;

class CursorTest : public cardtest::DrawingTest {
protected:
    // GDI's shape record: hot spot, width, height, width in bytes, planes, bits, then the AND rows and the
    // XOR rows. Byte i of AND row r is r + i, of XOR row r is 0x80 + r + i.
    x86::FarPtr shape(int16_t hot_x, int16_t hot_y, uint16_t width, uint16_t height, uint16_t width_bytes) {
        x86::FarPtr s = gdi.allocate(12u + 2u * height * width_bytes + 16);
        for (auto [at, v] : {std::pair<int, uint16_t>{0, uint16_t(hot_x)}, {2, uint16_t(hot_y)}, {4, width},
                             {6, height}, {8, width_bytes}, {10, 0x0101}})
            mem().write16(s + uint16_t(at), v);
        for (uint16_t r = 0; r < height; ++r)
            for (uint16_t i = 0; i < width_bytes; ++i) {
                mem().write8(s + uint16_t(12 + r * width_bytes + i), uint8_t(r + i));
                mem().write8(s + uint16_t(12 + (height + r) * width_bytes + i), uint8_t(0x80 + r + i));
            }
        // What lies behind the masks, which a narrow shape must not pick up.
        for (uint16_t i = 0; i < 16; ++i) mem().write8(s + uint16_t(12 + 2 * height * width_bytes + i), 0x5A);
        return s;
    }
    std::vector<Position> moves() const {
        std::vector<Position> v;
        for (const auto* p : packets_of(HOSTCMD_CURSOR_MOVE))
            v.push_back({int16_t(p->header[0] | p->header[1] << 8), int16_t(p->header[2] | p->header[3] << 8)});
        return v;
    }
    // The CURSOR_SHAPE header expected for rows AND/XOR dwords as shape() fills them (bytes beyond
    // width_bytes padded with FFh and 00h).
    static std::vector<uint8_t> shape_header(uint16_t rows, uint16_t width_bytes) {
        std::vector<uint8_t> h = cardtest::le_words({32, rows});
        for (uint16_t r = 0; r < rows; ++r) {
            for (uint16_t i = 0; i < 4; ++i) h.push_back(i < width_bytes ? uint8_t(r + i) : 0xFF);
            for (uint16_t i = 0; i < 4; ++i) h.push_back(i < width_bytes ? uint8_t(0x80 + r + i) : 0x00);
        }
        return h;
    }
    void go_to_background() {
        x86::Regs r;
        r.set_ax(0x4001);
        machine.interrupt(0x2F, r);
    }
    void come_back() {
        x86::Regs r;
        r.set_ax(0x4002);
        machine.interrupt(0x2F, r);
    }
};

TEST_F(CursorTest, Inquire) {
    start_mode(DRAWING_MODES[1], 640, 480);
    x86::FarPtr info = gdi.allocate(4);
    EXPECT_EQ(driver->INQUIRE(info), 4);
    EXPECT_EQ(mem().read16(info), 1);
    EXPECT_EQ(mem().read16(info + 2), 2);
    EXPECT_TRUE(host.packets().empty());
}

TEST_F(CursorTest, Shapes) {
    struct Case {
        const char* name;
        uint16_t width, height, width_bytes;
        uint16_t rows;
    };
    const Case cases[] = {
        {"32 x 32", 32, 32, 4, 32},
        {"32 x 48: 32 rows, the XOR rows still 48 rows on", 32, 48, 4, 32},
        {"40 rows", 32, 40, 4, 32},
        {"64 wide: the first 32 pixels of each row", 64, 16, 8, 16},
        {"16 wide: the missing bytes are transparent", 16, 16, 2, 16},
        {"height 0", 32, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_mode(DRAWING_MODES[1], 640, 480);
        driver->SETCURSOR(shape(3, 4, c.width, c.height, c.width_bytes));
        auto shapes = packets_of(HOSTCMD_CURSOR_SHAPE);
        ASSERT_EQ(shapes.size(), 1u);
        EXPECT_EQ(shapes[0]->header, shape_header(c.rows, c.width_bytes));
        EXPECT_EQ(driver->link().link_busy, 0);
        // The shape counts as defined, also with no rows: moves go out.
        driver->MOVECURSOR(10, 10);
        EXPECT_EQ(moves().back(), Position(7, 6));
        ASSERT_TRUE(host.cursor().has_value());
        EXPECT_EQ(host.cursor()->rows, c.rows);
        EXPECT_EQ(host.cursor()->position, Position(7, 6));
    }
}

TEST_F(CursorTest, MovesAndTheShape) {
    start_mode(DRAWING_MODES[1], 640, 480);
    // Before any shape nothing is sent; the position goes out with the first shape.
    driver->MOVECURSOR(100, 50);
    driver->CHECKCURSOR();
    EXPECT_TRUE(host.packets().empty());
    driver->SETCURSOR(shape(10, 60, 32, 32, 4));
    EXPECT_EQ(commands(), (std::vector<uint8_t>{HOSTCMD_CURSOR_SHAPE, HOSTCMD_CURSOR_MOVE}));
    EXPECT_EQ(moves(), std::vector<Position>{Position(90, -10)});  // signed: above the screen's top
    // Each move goes out at once while the link is free; CHECKCURSOR has nothing left to send.
    host.clear_packets();
    driver->MOVECURSOR(5, 70);
    driver->CHECKCURSOR();
    EXPECT_EQ(moves(), std::vector<Position>{Position(-5, 10)});
    // A null shape: no rows and no position; later moves send nothing.
    host.clear_packets();
    driver->SETCURSOR({});
    EXPECT_EQ(commands(), std::vector<uint8_t>{HOSTCMD_CURSOR_SHAPE});
    EXPECT_EQ(last_packet().header, cardtest::le_words({32, 0}));
    driver->MOVECURSOR(7, 7);
    driver->CHECKCURSOR();
    EXPECT_EQ(commands(), std::vector<uint8_t>{HOSTCMD_CURSOR_SHAPE});
    // The pending move goes out with the next shape.
    driver->SETCURSOR(shape(1, 1, 32, 2, 4));
    EXPECT_EQ(moves(), std::vector<Position>{Position(6, 6)});
    EXPECT_EQ(driver->link().link_busy, 0);
}

// While a full-screen DOS program owns the display nothing is sent: a shape is neither sent nor stored, a
// move waits; the host's restart resends nothing of its own, and the next CHECKCURSOR sends the move.
TEST_F(CursorTest, WhileTheDisplayIsInactive) {
    start_mode(DRAWING_MODES[1], 640, 480);
    driver->SETCURSOR(shape(2, 2, 32, 8, 4));
    go_to_background();
    host.clear_packets();
    driver->SETCURSOR({});
    driver->MOVECURSOR(30, 40);
    driver->CHECKCURSOR();
    EXPECT_TRUE(host.packets().empty());
    come_back();
    EXPECT_TRUE(packets_of(HOSTCMD_CURSOR_SHAPE).empty());
    EXPECT_TRUE(moves().empty());
    driver->CHECKCURSOR();
    // The shape of before the switch still counts: the null shape was never taken.
    EXPECT_EQ(moves(), std::vector<Position>{Position(28, 38)});
    EXPECT_EQ(driver->link().link_busy, 0);
}

// Moves that arrive at interrupt time while a blt owns the link are only recorded: none comes between the
// blt's packets, and the first CHECKCURSOR afterwards sends the newest position alone.
TEST_F(CursorTest, MovesDuringABlt) {
    start_mode(DRAWING_MODES[2], 320, 200);
    driver->SETCURSOR(shape(0, 0, 32, 32, 4));
    host.clear_packets();
    x86::FarPtr tall = random_bitmap(300, 200, 16);
    unsigned writes = 0;
    int tap = machine.ports().add_tap([&](const x86::PortAccess& a) {
        if (a.port != 0x308 || a.dir != x86::PortAccess::Dir::Out) return;
        ++writes;
        if (writes == 2) driver->MOVECURSOR(11, 12);
        if (writes == 3) driver->MOVECURSOR(21, 22);
    });
    EXPECT_EQ(driver->BITBLT(screen(), 0, 0, tall, 0, 0, 300, 200, 0xCC0020, {}, {}), 1);
    machine.ports().remove_tap(tap);
    ASSERT_GT(writes, 3u);
    EXPECT_TRUE(moves().empty());
    driver->CHECKCURSOR();
    EXPECT_EQ(moves(), std::vector<Position>{Position(21, 22)});
    EXPECT_EQ(last_packet().command, HOSTCMD_CURSOR_MOVE);
    driver->CHECKCURSOR();
    EXPECT_EQ(moves().size(), 1u);
}

} // namespace
