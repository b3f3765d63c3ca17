// The message socket: the answers to node and watchdog queries, which pop-up texts are taken, and the pop-up
// on the screen: when it waits, the row it draws and restores, the keys and the time-out.
#include "rig.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using peernet::client::CLIENT_API_POPUP_CONTROL;
using peernet::client::CLIENT_API_SET_POPUP_CALLBACK;

// The first payload byte, at offset 30 of the packet behind the IPX header, selects one of these.
constexpr uint8_t NODE_QUERY = 0x91, POPUP_TEXT = 0x92, WATCHDOG_QUERY = 0x93;
// Keys as the BIOS keeps them: the scan code in the high byte and the character in the low one, so
// 0x1E61 is the A key giving 'a' (0x61).
constexpr uint16_t CTRL_ENTER = 0x1C0A, KEY_A = 0x1E61;

// One type byte and 59 characters padded with blanks. `text` may have at most 59 characters, since
// the copy does not check the length.
std::vector<uint8_t> popup_payload(const std::string& text) {
    std::vector<uint8_t> p(60, ' ');
    p[0] = POPUP_TEXT;
    std::copy(text.begin(), text.end(), p.begin() + 1);
    return p;
}

struct Messages : ::testing::Test {
    // Must stay ahead of `stranger`, which is built from this rig's clock and network; members are
    // constructed in the order of declaration.
    Rig r;
    // A second machine on the network that the client is not attached to.
    ScriptedServer stranger{r.clock, r.net, 0, ipx::node_of(3), "OTHER"};

    // The file has to be written before the load, which is when the client reads it.
    void start(const std::string& net_cfg = "") {
        if (!net_cfg.empty()) r.drive_c.write("TRELNT/NET.CFG", net_cfg);
        ASSERT_EQ(r.load(), 0);
    }
    void attach() { ASSERT_FALSE(r.attach(r.block()).carry()); }
    // Goes 1000 ns past the last tick, so that work due exactly on that tick is run too.
    void ticks(unsigned n) { r.clock->advance(n * TICK_NS + 1000); }
    x86::Memory& mem() { return r.pc.machine.memory(); }
    std::string row(unsigned y) {
        std::string s;
        for (unsigned x = 0; x < 80; ++x) s.push_back(char(r.pc.bios.char_at(y, x)));
        return s;
    }
    uint8_t attribute(unsigned y, unsigned x) { return r.pc.bios.attribute_at(y, x); }
    // A text screen with every row's cells numbered, and the cursor somewhere.
    void fill_screen(unsigned rows = 25) {
        // Characters and attributes vary by row, so a row restored wrongly shows up. Row 24 starts
        // with 'y' ('a' + 24) and has attribute 0x10 + 24 % 7 = 0x13.
        for (unsigned y = 0; y < rows; ++y)
            for (unsigned x = 0; x < 80; ++x)
                mem().write16_phys(0xB8000 + (y * 80 + x) * 2, uint16_t((0x10 + y % 7) << 8 | ('a' + (x + y) % 26)));
        x86::Regs c;
        c.set_ah(0x02);
        // Row 5, column 7. The position and the shape 0x0D0E set below are what the pop-up has to
        // put back.
        c.set_dx(0x0507);
        r.pc.machine.interrupt(0x10, c);
        c = {};
        c.set_ah(0x01);
        c.set_cx(0x0D0E);
        r.pc.machine.interrupt(0x10, c);
    }
    void set_timeout(uint16_t t) {
        x86::Regs q;
        q.set_ah(2);
        q.set_dx(t);
        r.api(CLIENT_API_POPUP_CONTROL, q);
    }
    void popup_from_server(const std::string& text) { r.server.message(ipx::node_of(1), popup_payload(text), true); }
    // At `after_ticks` from now: `what` runs (inside the pop-up's wait when it is on screen).
    void at(unsigned after_ticks, std::function<void()> what) {
        // The callbacks capture locals of the test by reference, so the test must advance the
        // clock past this time before those locals go out of scope.
        r.clock->schedule_in(after_ticks * TICK_NS, std::move(what));
    }
};

TEST_F(Messages, NodeQueriesAreAnsweredWithTheMachineNameInTheirDomainOnly) {
    start("DOMAIN=5\r\n");
    auto query = [&](uint8_t domain, size_t length = 0) {
        r.server.messages.clear();
        std::vector<uint8_t> p(16, 0);
        p[0] = NODE_QUERY;
        // Payload byte 6 is byte 30 + 6 = 36 of the packet, which is why a packet of 36 bytes just
        // misses it.
        p[6] = domain;
        r.server.message(ipx::node_of(1), p, false, length);
        ticks(1);
        return r.server.messages;
    };
    auto answer = query(5);
    ASSERT_EQ(answer.size(), 1u);
    // 30 bytes of header, a 16-byte name field at 30 to 45, and the user number at 46 and 47, low
    // byte first.
    ASSERT_EQ(answer[0].size(), 48u);
    ipx::Header h;
    std::memcpy(&h, answer[0].data(), 30);
    EXPECT_EQ(h.source.socket(), SOCKET_CLIENT_MESSAGE);
    EXPECT_EQ(h.destination.node, ipx::node_of(2));
    EXPECT_EQ(h.destination.socket(), ScriptedServer::MESSAGE_SOCKET);
    EXPECT_EQ(h.packet_type, 4);  // as the query came
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer[0].data() + 30)), "TRELNT_CLIENT");
    EXPECT_EQ(answer[0][46] | answer[0][47] << 8, 0);
    EXPECT_TRUE(query(4).empty());
    // Packets too short to hold the domain byte ask for domain 0, whatever the buffer still holds.
    EXPECT_TRUE(query(5, 32).empty());
    EXPECT_TRUE(query(5, 36).empty());

    // Attaching changes both fields: the answer then carries the user's name and number in place
    // of the client's own name and 0.
    attach();
    answer = query(5);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer[0].data() + 30)), "ALICE");
    EXPECT_EQ(answer[0][46] | answer[0][47] << 8, ScriptedServer::USER_NUMBER);
}

TEST_F(Messages, AShortNodeQueryCountsAsDomainZero) {
    // Without a configuration file the client is in domain 0. The query for domain 7 stays
    // unanswered, and a client that went on reading that old byte would ignore the short queries
    // below as well.
    start();
    std::vector<uint8_t> p(16, 0);
    p[0] = NODE_QUERY;
    p[6] = 7;
    r.server.message(ipx::node_of(1), p);  // leaves 7 in the listen buffer's domain byte
    ticks(1);
    EXPECT_TRUE(r.server.messages.empty());
    for (size_t length : {32u, 33u, 36u}) {
        r.server.messages.clear();
        r.server.message(ipx::node_of(1), p, false, length);
        ticks(1);
        EXPECT_EQ(r.server.messages.size(), 1u) << length;
    }
}

TEST_F(Messages, WatchdogQueriesNeedTheConnectionAndItsServersNode) {
    start();
    attach();
    struct Case {
        ScriptedServer* from;
        uint16_t id;
        uint8_t type;
    } cases[] = {
        {&r.server, ScriptedServer::CONNECTION_ID, 0x94},
        {&r.server, ScriptedServer::CONNECTION_ID + 1, 0x95},
        {&stranger, ScriptedServer::CONNECTION_ID, 0x95},
    };
    for (const Case& c : cases) {
        c.from->messages.clear();
        c.from->message(ipx::node_of(1), {WATCHDOG_QUERY, uint8_t(c.id), uint8_t(c.id >> 8)});
        ticks(1);
        ASSERT_EQ(c.from->messages.size(), 1u);
        const auto& a = c.from->messages[0];
        // The header, the answer type and the id echoed low byte first: 30 + 1 + 2 bytes.
        ASSERT_EQ(a.size(), 33u);
        EXPECT_EQ(a[30], c.type) << std::hex << c.id;
        EXPECT_EQ(a[31] | a[32] << 8, c.id);
    }
    // Another type gets no answer; the listen is back after each message.
    r.server.messages.clear();
    r.server.message(ipx::node_of(1), {0x99, 0x00, 0x01});
    ticks(1);
    EXPECT_TRUE(r.server.messages.empty());
    r.server.message(ipx::node_of(1), {WATCHDOG_QUERY, 0x00, 0x01});
    ticks(1);
    EXPECT_EQ(r.server.messages.size(), 1u);
}

TEST_F(Messages, OnlyOneTextFromAnAttachedServerIsTakenAtATime) {
    start();
    attach();
    set_timeout(0);
    stranger.message(ipx::node_of(1), popup_payload("from a stranger"));
    // A quarter of a tick is enough for a packet to arrive, as the check after "first" shows.
    r.clock->advance(TICK_NS / 4);
    EXPECT_FALSE(r.client.popup_pending());
    // A text while another waits is dropped.
    x86::Regs busy;
    // Opens a DOS critical section, which keeps "first" waiting while "second" arrives. Function
    // 81h below closes it, and only then may the text be shown.
    busy.set_ah(0x80);
    r.pc.machine.interrupt(0x2A, busy);
    popup_from_server("first");
    r.clock->advance(TICK_NS / 4);
    EXPECT_TRUE(r.client.popup_pending());
    popup_from_server("second");
    ticks(3);
    busy.set_ah(0x81);
    r.pc.machine.interrupt(0x2A, busy);
    // The pop-up times out at its first test: look at the row through the BIOS calls it makes.
    ticks(2);
    EXPECT_FALSE(r.client.popup_pending());
    bool found = false;
    // Function 09h writes a character with the attribute in BL. 'f' occurs in "first" but not in
    // "second" or in the key hint, and 'd' only in "second", so single letters tell which text was
    // drawn.
    for (const auto& call : r.pc.bios.video_calls())
        if ((call.ax >> 8) == 0x09 && (call.ax & 0xFF) == 'f' && (call.bx & 0xFF) == 0x70) found = true;
    EXPECT_TRUE(found);
    for (const auto& call : r.pc.bios.video_calls()) EXPECT_FALSE((call.ax >> 8) == 0x09 && (call.ax & 0xFF) == 'd');  // of "second"
    // With pop-ups disabled nothing is taken.
    x86::Regs off;
    off.set_ah(1);
    off.set_al(0);
    r.api(CLIENT_API_POPUP_CONTROL, off);
    popup_from_server("third");
    r.clock->advance(TICK_NS / 4);
    EXPECT_FALSE(r.client.popup_pending());
}

TEST_F(Messages, ThePopUpDrawsTheBottomRowBeepsWaitsForCtrlEnterAndRestoresEverything) {
    start();
    attach();
    fill_screen();
    std::string before = row(24);
    std::vector<uint16_t> attributes;
    for (unsigned x = 0; x < 80; ++x) attributes.push_back(attribute(24, x));
    // A resident program behind the client that would see the keys.
    int spied = 0;
    // Taken after the client is loaded, so the new handler stands in front of the client's in the
    // int 16h chain and would see each key request made through the vector.
    x86::FarPtr previous16 = r.pc.machine.vector(0x16);
    r.pc.machine.bind({0x7000, 0}, [&](x86::Regs& x) {
        ++spied;
        r.pc.machine.call(previous16, x);
    });
    r.pc.machine.set_vector(0x16, {0x7000, 0});
    r.pc.bios.type_key(KEY_A);  // typed before: the pop-up empties the buffer
    popup_from_server(">> Your print job has printed.");
    std::string during;
    uint16_t shape_during = 0;
    bool sounding = false;
    // Both callbacks must be scheduled before `ticks(8)`, because the pop-up's wait runs inside
    // that call. The test sets no time-out, so the default has to outlast the five ticks until
    // CTRL-ENTER.
    at(3, [&] {
        during = row(24);
        shape_during = r.pc.bios.cursor_shape();
        sounding = r.pc.timer.sounding();
        r.pc.bios.type_key(KEY_A);
    });
    at(5, [&] {
        EXPECT_TRUE(r.client.popup_on_screen());  // 'a' does not end it
        r.pc.bios.type_key(CTRL_ENTER);
    });
    ticks(8);
    std::string text = ">> Your print job has printed.";
    // 59 columns of text and the 21 characters of the hint fill the 80 columns exactly.
    EXPECT_EQ(during, text + std::string(59 - text.size(), ' ') + "(CTRL-ENTER to clear)");
    // Bit 5 of the start line hides the cursor.
    EXPECT_EQ(shape_during, 0x2000);
    EXPECT_TRUE(sounding);
    EXPECT_FALSE(r.client.popup_on_screen());
    EXPECT_EQ(row(24), before);
    for (unsigned x = 0; x < 80; ++x) EXPECT_EQ(attribute(24, x), attributes[x]) << x;
    EXPECT_EQ(r.pc.bios.cursor(), std::make_pair(5u, 7u));
    EXPECT_EQ(r.pc.bios.cursor_shape(), 0x0D0E);
    // Has to be checked before the int 16h call below, which itself passes through the spying
    // handler and raises the count.
    EXPECT_EQ(spied, 0);
    EXPECT_EQ(r.pc.machine.vector(0x16), (x86::FarPtr{0x7000, 0}));
    // Neither key reaches the program.
    x86::Regs k;
    k.set_ah(0x01);
    r.pc.machine.interrupt(0x16, k);
    // Function 01h sets the zero flag when no key is waiting.
    EXPECT_TRUE(k.zero());
}

TEST_F(Messages, TheRowFollowsTheBiosRowCount) {
    struct Case {
        uint8_t scan_lines;  // int 10h AX=1200h+n, BL=30h: 0 200, 1 350, 2 400
        bool small_font;
        unsigned expected_row;
    } cases[] = {{1, true, 42}, {2, true, 49}, {2, false, 24}};
    start();
    attach();
    set_timeout(2);
    for (const Case& c : cases) {
        x86::Regs v;
        v.set_ax(uint16_t(0x1200 | c.scan_lines));
        v.set_bl(0x30);
        r.pc.machine.interrupt(0x10, v);
        v = {};
        // The choice of scan lines takes effect at the next mode set. The 8-line font has to
        // follow the mode set, which loads the mode's default font again.
        v.set_ax(0x0003);
        r.pc.machine.interrupt(0x10, v);
        if (c.small_font) {
            v = {};
            v.set_ax(0x1112);
            r.pc.machine.interrupt(0x10, v);
        }
        // Stays empty if the text is on no row, which then matches none of the expected numbers.
        std::string seen;
        popup_from_server("row test");
        at(1, [&] {
            for (unsigned y = 0; y < 50; ++y)
                if (row(y).rfind("row test", 0) == 0) seen = std::to_string(y);
        });
        // Covers the look at tick 1 and the time-out of 2, so the pop-up is gone before the next
        // case changes the mode.
        ticks(6);
        EXPECT_EQ(seen, std::to_string(c.expected_row));
    }
}

TEST_F(Messages, AWaitingTextIsShownOnceNothingIsBusy) {
    struct Case {
        const char* what;
        std::function<void(Messages&)> enter, leave;
    };
    auto int2a = [](uint16_t ax) {
        // `ax` is captured by value because the returned function runs long after the outer call
        // has ended; `mode` and `screen_byte` do the same.
        return [ax](Messages& t) {
            x86::Regs x;
            x.set_ax(ax);
            t.r.pc.machine.interrupt(0x2A, x);
        };
    };
    auto mode = [](uint8_t m) {
        return [m](Messages& t) {
            x86::Regs x;
            x.set_ax(m);
            t.r.pc.machine.interrupt(0x10, x);
        };
    };
    // Physical address 0x500 holds the BIOS print-screen status, which is 1 while a screen is
    // being printed.
    auto screen_byte = [](uint8_t v) { return [v](Messages& t) { t.mem().write8_phys(0x500, v); }; };
    const Case cases[] = {
        {"critical section", int2a(0x8001), int2a(0x8101)},
        {"redirector off", int2a(0xD850), int2a(0xD851)},
        {"print screen", screen_byte(1), screen_byte(0)},
        {"graphics mode", mode(0x13), mode(0x03)},
    };
    start();
    attach();
    set_timeout(1);
    for (const Case& c : cases) {
        c.enter(*this);
        popup_from_server(c.what);
        // With a time-out of 1, five ticks would be enough to show and clear the text, so finding
        // it still pending proves that it was held back.
        ticks(5);
        EXPECT_TRUE(r.client.popup_pending()) << c.what;
        c.leave(*this);
        ticks(2);
        EXPECT_FALSE(r.client.popup_pending()) << c.what;
        // Lets the pop-up that has now appeared time out, so the next case starts with nothing on
        // screen or waiting.
        ticks(3);
        EXPECT_FALSE(r.client.popup_on_screen()) << c.what;
    }
}

TEST_F(Messages, NoPopUpWhileTheBiosVideoOrDiskServiceRuns) {
    // A BIOS call that lasts: the service below the client lets five ticks pass before it returns.
    for (uint8_t vector : {0x10, 0x13}) {
        Rig& rr = r;
        x86::FarPtr bios = r.pc.machine.vector(vector);
        r.pc.machine.bind({0x7100, vector}, [&rr, bios](x86::Regs& x) {
            // Function 55h stands for the slow call. The five ticks fire while the interrupt is
            // still in progress, which is when the client must refrain from drawing. Other
            // functions go to the real service, which the pop-up itself needs.
            if (x.ah() == 0x55) rr.clock->advance(5 * TICK_NS);
            else rr.pc.machine.call(bios, x);
        });
        r.pc.machine.set_vector(vector, {0x7100, vector});
    }
    start();
    attach();
    set_timeout(1);
    for (uint8_t vector : {0x10, 0x13}) {
        popup_from_server("slow bios");
        r.clock->advance(TICK_NS / 4);
        x86::Regs x;
        x.set_ah(0x55);
        r.pc.machine.interrupt(vector, x);
        // Checked right after the call returns, before another tick can show the text.
        EXPECT_TRUE(r.client.popup_pending()) << int(vector);
        ticks(2);
        EXPECT_FALSE(r.client.popup_pending()) << int(vector);
        ticks(3);
    }
}

TEST_F(Messages, TheCallbackShowsDefersOrTakesTheText) {
    start();
    attach();
    set_timeout(0);
    uint8_t answer = 0;
    std::string given;
    r.pc.machine.bind({0x7200, 0x10}, [&](x86::Regs& x) {
        // The callback gets the text at ES:DI. Twelve characters are the 11 of "callback me" and
        // the first blank of the padding.
        given = mem().read_cstring({x.es, x.di()}, 12);
        EXPECT_EQ(x.al(), 0);
        x.set_al(answer);
    });
    x86::Regs set;
    set.ds = 0x7200;
    set.set_dx(0x10);
    // Setting a callback returns the previous one in ES:DI, 0:0 when there was none.
    x86::Regs old = r.api(CLIENT_API_SET_POPUP_CALLBACK, set);
    EXPECT_EQ(old.es, 0);
    EXPECT_EQ(old.di(), 0);
    struct Case {
        uint8_t answer;
        bool pending_after, drawn;
    } cases[] = {{0x80, true, false}, {0x01, false, false}, {0x00, false, true}};
    for (const Case& c : cases) {
        answer = c.answer;
        // The call log keeps growing, so only entries from this index on belong to the present
        // case. The value 0x0963 looked for below is function 09h writing 'c', the first letter of
        // the text.
        size_t calls = r.pc.bios.video_calls().size();
        popup_from_server("callback me");
        ticks(3);
        EXPECT_EQ(given, "callback me ");
        EXPECT_EQ(r.client.popup_pending(), c.pending_after) << int(c.answer);
        bool drawn = false;
        for (size_t i = calls; i < r.pc.bios.video_calls().size(); ++i)
            if (r.pc.bios.video_calls()[i].ax == 0x0963) drawn = true;
        EXPECT_EQ(drawn, c.drawn) << int(c.answer);
        if (c.pending_after) {
            // A deferred text is offered to the callback again. It has to be taken here, since a
            // text still waiting would cause the next case's text to be dropped.
            answer = 1;  // taken at the next tick
            ticks(2);
        }
    }
}

TEST_F(Messages, ATimeOutOfZeroClearsThePopUpAtOnce) {
    start();
    attach();
    fill_screen();
    std::string before = row(24);
    set_timeout(0);
    popup_from_server("gone at once");
    // No key is typed: two ticks cover the drawing, the first time-out test, which already ends
    // the wait, and the restoring of the row.
    ticks(2);
    EXPECT_FALSE(r.client.popup_pending());
    EXPECT_FALSE(r.client.popup_on_screen());
    EXPECT_EQ(row(24), before);
}

} // namespace
