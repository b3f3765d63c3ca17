/*
 * Plays the part of a display driver against the emulated host, then checks replies, status and
 * what the host recorded. A packet travels either as words through port 30Ah or as bytes laid in a
 * memory window; in both cases a command byte written to port 308h makes the host act on it. The
 * same port gives the status, which is 40h when idle, 41h when a reply waits and 42h after a
 * refusal. Switches in the host's faults make it misbehave.
 */
#include "host/display/arm_support.h"

#include <gtest/gtest.h>

using host::ArmSupport;

namespace {

// Drives the host as raw port and memory traffic, the way a driver would.
class Host : public ::testing::Test {
protected:
    x86::Machine m;
    // Members are built in the order written, so the machine must stand before the host that
    // attaches to it.
    ArmSupport host{m};
    x86::PortBus& ports = m.ports();

    uint8_t status() { return ports.in8(0x308); }
    // 80h opens the packet and the command byte, written after the words, carries it out. Only
    // when a reply is expected is the status checked and 81h written to read it back.
    std::vector<uint16_t> port_packet(uint8_t command, std::vector<uint16_t> words, size_t reply_words) {
        ports.out8(0x308, 0x80);
        for (uint16_t w : words) ports.out16(0x30A, w);
        ports.out8(0x308, command);
        std::vector<uint16_t> reply;
        if (reply_words == 0) return reply;
        EXPECT_EQ(status(), 0x41);
        ports.out8(0x308, 0x81);
        for (size_t i = 0; i < reply_words; ++i) reply.push_back(ports.in16(0x30A));
        return reply;
    }
    // Requires a host that has a window base, since the optional is dereferenced unchecked.
    std::span<uint8_t> window() { return m.memory().phys(*host.window_base(), 0x4000); }
};

TEST_F(Host, InformationThroughThePort) {
    host.info.flags = 2;
    host.info.window_offset = 0x8000;
    host.info.window_segment = 0x0E;
    EXPECT_EQ(status(), 0x40);
    EXPECT_EQ(port_packet(0x00, {}, 10),
              (std::vector<uint16_t>{0x6957, 0x644E, 0x020E, 2, 1024, 768, 8, 0, 0x8000, 0x000E}));
    // Segment 0Eh counts in steps of 64 KB: E0000h plus the offset 8000h gives E8000h.
    EXPECT_EQ(host.window_base(), 0xE8000u);
    ASSERT_EQ(host.packets().size(), 1u);
    EXPECT_FALSE(host.packets()[0].through_window);
    // One read is the direct check above, the other is made inside port_packet.
    EXPECT_EQ(host.status_reads(), 2u);
}

TEST_F(Host, WindowPacketsRingTheDoorbellAndRepliesComeBackInTheWindow) {
    auto w = window();
    // SET_PALETTE start 2, count 2: header at 0, entries at 4.
    const uint8_t request[] = {2, 0, 2, 0, 1, 2, 3, 0x80, 4, 5, 6, 0};
    std::copy(std::begin(request), std::end(request), w.begin());
    // The doorbell byte near the end of the window is set before the command is written; the host
    // clears it when it takes the packet.
    w[0x3FFC] = 1;
    ports.out8(0x308, 0x15);
    EXPECT_EQ(status(), 0x40);
    EXPECT_EQ(w[0x3FFC], 0);
    const auto& p = host.packets().back();
    EXPECT_TRUE(p.through_window);
    EXPECT_TRUE(p.doorbell);
    EXPECT_EQ(p.header, (std::vector<uint8_t>{2, 0, 2, 0}));
    EXPECT_EQ(host.palette()[2], (ArmSupport::PaletteEntry{1, 2, 3, 0x80}));
    EXPECT_EQ(host.palette()[3], (ArmSupport::PaletteEntry{4, 5, 6, 0}));

    // Sent without setting the doorbell, and the host still answers. The reply word 1 replaces the
    // first bytes of the old request, with no 81h needed.
    ports.out8(0x308, 0x01);  // START
    EXPECT_EQ(status(), 0x41);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 0);
    EXPECT_TRUE(host.windows_mode());
    EXPECT_FALSE(host.packets().back().doorbell);
    ports.out8(0x308, 0x02);
    EXPECT_FALSE(host.windows_mode());
}

TEST_F(Host, ModeRequestsAreAcceptedOrRefusedAsTold) {
    port_packet(0x1A, {0, 800, 600, 16, 0}, 0);
    EXPECT_EQ(host.info.width, 1024);  // a request at load changes nothing here
    // A first word of 1 asks for a change now, and the host answers 1 for accepted or 0 for
    // refused.
    EXPECT_EQ(port_packet(0x1A, {1, 800, 600, 8, 1}, 1), (std::vector<uint16_t>{1}));
    EXPECT_EQ(host.info.width, 800);
    EXPECT_EQ(host.info.bpp, 8);
    EXPECT_EQ(host.info.flags, 2);
    host.faults.refuse_mode = true;
    EXPECT_EQ(port_packet(0x1A, {1, 640, 480, 4, 0}, 1), (std::vector<uint16_t>{0}));
    EXPECT_EQ(host.info.width, 800);
    // Headers are kept as bytes, low byte first: 800 is 0320h and 600 is 0258h.
    EXPECT_EQ(host.packets()[1].header, (std::vector<uint8_t>{1, 0, 0x20, 3, 0x58, 2, 8, 0, 1, 0}));
}

// A change to a mode the host cannot show is refused and leaves the mode as it was; the screen of the next
// START is the old one.
TEST_F(Host, ModesOutsideWhatTheHostShowsAreRefused) {
    struct Case {
        const char* what;
        uint16_t width, height, bpp;
    };
    const Case cases[] = {
        {"depth 0 in its low byte", 800, 600, 0x0100},
        {"depth 24", 800, 600, 24},
        {"wider than the largest mode", 1601, 600, 8},
        {"taller than the largest mode", 800, 1201, 8},
        {"the largest size a word holds", 0xFFFF, 0xFFFF, 32},
    };
    for (const Case& c : cases) {
        // The depth 0100h shows that the full word is judged, not just its low byte. No case
        // alters the mode, so each one starts from 1024 x 768 x 8.
        EXPECT_EQ(port_packet(0x1A, {1, c.width, c.height, c.bpp, 0}, 1), (std::vector<uint16_t>{0})) << c.what;
        EXPECT_EQ(host.info.width, 1024) << c.what;
        EXPECT_EQ(host.info.height, 768) << c.what;
        EXPECT_EQ(host.info.bpp, 8) << c.what;
    }
    EXPECT_EQ(port_packet(0x1A, {1, 1600, 1200, 32, 0}, 1), (std::vector<uint16_t>{1})) << "the largest mode";
    EXPECT_EQ(port_packet(0x01, {}, 1), (std::vector<uint16_t>{1}));
    EXPECT_EQ(host.screen().width(), 1600);
    EXPECT_EQ(host.screen().bpp(), 32);
}

TEST_F(Host, Misbehaviour) {
    host.faults.refuse = 0x00;
    ports.out8(0x308, 0x00);
    EXPECT_EQ(status(), 0x42);
    host.faults.refuse.reset();
    host.faults.no_reply = true;
    ports.out8(0x308, 0x00);
    EXPECT_EQ(status(), 0x40);
    host.faults.no_reply = false;
    host.faults.refuse_start = true;
    EXPECT_EQ(port_packet(0x01, {}, 1), (std::vector<uint16_t>{0}));
    EXPECT_FALSE(host.windows_mode());
    host.faults.never_ready = true;
    EXPECT_EQ(status(), 0x00);
    // Scripted values are used up one per read and take precedence over the never-ready fault,
    // which returns once they are gone.
    host.script_status({0x7F, 0x42});
    EXPECT_EQ(status(), 0x7F);
    EXPECT_EQ(status(), 0x42);
    EXPECT_EQ(status(), 0x00);
}

TEST_F(Host, DiagnosticWritesAreRecorded) {
    ports.out16(0x300, 0x1234);
    ports.out8(0x301, 0xEE);
    EXPECT_EQ(host.diagnostics(),
              (std::vector<ArmSupport::Diagnostic>{{0x300, 16, 0x1234}, {0x301, 8, 0xEE}}));
}

TEST_F(Host, UpdateColorsKeepsTheRectangleAndTable) {
    std::vector<uint16_t> words = {5, 6, 7, 8};
    // Each word packs two table bytes, the even index low, so entry n holds n. The last word,
    // FFFEh, puts 255 at index 255.
    for (unsigned i = 0; i < 128; ++i) words.push_back(uint16_t((2 * i + 1) << 8 | (2 * i)));
    port_packet(0x11, words, 0);
    ASSERT_TRUE(host.colour_update());
    EXPECT_EQ(host.colour_update()->x, 5);
    EXPECT_EQ(host.colour_update()->height, 8);
    EXPECT_EQ(host.colour_update()->table[255], 255);
}

} // namespace
