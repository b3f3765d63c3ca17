// Lost packets, a restarted server and a server that is gone, as a DOS program on the client PC sees them.
#include "two_pcs.h"

namespace e2e {
namespace {

struct Recovery : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<ClientPc> pc;
    std::unique_ptr<LookupAnswers> lookups;
    void SetUp() override {
        rig.start();
        lookups = std::make_unique<LookupAnswers>(rig);
        rig.drive.write("SHARE/DATA.BIN", pattern(2000, 4));
        pc = std::make_unique<ClientPc>(rig, 2);
        ASSERT_EQ(pc->attach(rig, "ADMIN", {1, 2, 3, 4}), 0);
        pc->run([](Program& p) { ASSERT_EQ(p.redirect('E', "\\\\TESTSRV\\SHARE"), 0); });
    }
    // The server is unloaded and loaded again on its PC: it knows no connection of this client.
    void restart_server() {
        std::string unloaded = rig.run_again("U");
        ASSERT_NE(unloaded.find("unloaded"), std::string::npos) << unloaded;
        lookups.reset();  // its listen went with the server's lookup socket
        rig.server = std::make_unique<Server>(rig.pc->dos, *rig.ipx);
        rig.start();
        ASSERT_TRUE(rig.server->resident());
        lookups = std::make_unique<LookupAnswers>(rig);
    }
    // Drops, once, the first request with `code` or the reply that follows it.
    void drop_once(uint16_t code, bool reply) {
        auto state = std::make_shared<int>(0);  // 0 armed, 1 request seen, 2 done
        rig.net.faults = [=](const ipx::Header& h, std::span<const uint8_t> packet) {
            ipx::Network::Fate f;
            if (packet.size() < sizeof(PacketHead) || *state == 2) return f;
            RequestHeader rh;
            std::memcpy(&rh, packet.data() + ipx::HEADER_SIZE, sizeof rh);
            bool is_reply = h.packet_type == PACKET_TYPE_REPLY;
            if (!is_reply && rh.code == code && *state == 0) {
                *state = reply ? 1 : 2;
                f.drop = !reply;
            } else if (is_reply && *state == 1) {
                *state = 2;
                f.drop = true;
            }
            return f;
        };
    }
};

TEST_F(Recovery, ALostRequestOrReplyIsSentAgainAndTheDataStayIntact) {
    struct Case {
        const char* what;
        uint16_t code;
        bool reply;
    } cases[] = {{"open", REQ_OPEN, false}, {"open's reply", REQ_OPEN, true}, {"read", REQ_READ, false},
                 {"read's reply", REQ_READ, true}, {"close's reply", REQ_CLOSE, true}};
    for (const Case& c : cases) {
        uint16_t timeouts = pc->client->statistics().timeouts;
        drop_once(c.code, c.reply);
        pc->run([&](Program& p) {
            int h = p.open("E:\\DATA.BIN", 0);
            ASSERT_GE(h, 0) << c.what;
            auto [n, data] = p.read(h, 2000);
            EXPECT_EQ(data, pattern(2000, 4)) << c.what;
            EXPECT_EQ(p.close(h), 0) << c.what;
        });
        rig.net.faults = nullptr;
        EXPECT_EQ(pc->client->statistics().timeouts, timeouts + 1) << c.what;
    }
    EXPECT_EQ(rig.server->statistics().open_handles, 0);  // a repeated open made no second handle
}

TEST_F(Recovery, ARestartedServerIsReconnectedAndFilesOpenBeforeAreLost) {
    // Either the old file's read meets the restarted server first (the reconnect happens inside it, and a
    // read may not be sent again), or a new open reconnects first and the old file names no connection.
    struct Case {
        bool read_first;
        int first_read_error;
    } cases[] = {{true, -0x33}, {false, -0x3B}};
    for (const Case& c : cases) {
        pc->run([&](Program& p) {
            int h = p.open("E:\\DATA.BIN", 0);
            ASSERT_GE(h, 0);
            EXPECT_EQ(p.read(h, 100).first, 100);
            uint32_t closes = 0;
            restart_server();
            auto fresh_open = [&] {
                int again = p.open("E:\\DATA.BIN", 0);  // an open may be sent again after a reconnect
                ASSERT_GE(again, 0);
                EXPECT_EQ(p.read(again, 2000).second, pattern(2000, 4));
                EXPECT_EQ(p.close(again), 0);
            };
            if (!c.read_first) fresh_open();
            EXPECT_EQ(p.read(h, 100).first, c.first_read_error);
            EXPECT_EQ(p.read(h, 100).first, -0x3B);
            closes = rig.server->statistics().packets_received;
            EXPECT_EQ(p.close(h), 0);  // released here; the server has nothing to close
            EXPECT_EQ(rig.server->statistics().packets_received, closes);
            if (c.read_first) fresh_open();
        });
        EXPECT_EQ(pc->client->slots()[0].state, peernet::client::SLOT_ATTACHED);
    }
    EXPECT_EQ(rig.server->statistics().active_connections, 1);
}

TEST_F(Recovery, AServerThatIsGoneRaisesTheCriticalErrorPromptAndRetryCanRecover) {
    struct Case {
        uint8_t answer;
        int expected;
    } cases[] = {{1, 0}, {3, -0x33}};  // retry with the network back, then fail
    for (const Case& c : cases) {
        rig.net.faults = [](const ipx::Header&, std::span<const uint8_t>) { return ipx::Network::Fate{true, 1, 0}; };
        pc->pc->dos.critical_errors.clear();
        int prompts = 0;
        pc->pc->dos.critical_error_handler = [&](const dos::CriticalError&) {
            if (c.answer == 1) rig.net.faults = nullptr;
            return ++prompts <= 5 ? c.answer : uint8_t(3);  // bounded, so that a fault cannot hang the test
        };
        pc->run([&](Program& p) {
            int h = p.open("E:\\DATA.BIN", 0);
            EXPECT_EQ(std::min(h, 0), c.expected);
            if (h >= 0) p.close(h);
        });
        ASSERT_FALSE(pc->pc->dos.critical_errors.empty());
        const dos::CriticalError& e = pc->pc->dos.critical_errors.front();
        EXPECT_EQ(e.drive, 4);  // E:
        EXPECT_EQ(e.error, 0x000C);
        EXPECT_EQ(e.allowed & 0x18, 0x18);  // retry and fail allowed
    }
}

} // namespace
} // namespace e2e
