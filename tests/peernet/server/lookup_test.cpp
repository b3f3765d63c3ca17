/*
 * Raw lookup packets are sent to the server's lookup socket from a station that has no connection,
 * and the replies are taken apart field by field. query() builds a packet that is valid unless a
 * case spoils one field, and ask() sends it and runs the simulated clock until a reply or a time
 * limit. Silence is the server's only refusal, so the tests for it also show that a good query is
 * answered. The last test covers a resource list too long for one packet.
 */
#include "station.h"

namespace servertest {
namespace {

const PasswordValue BOB_PW = {5, 6, 7, 8};

std::vector<uint8_t> query(uint8_t kind, uint8_t domain, const std::string& name = "", uint16_t user = 2,
                           uint8_t signature = 0x01, uint8_t marker = 0xFF) {
    LookupQuery q{};
    q.signature = signature;
    q.kind = kind;
    q.marker = marker;
    q.user_number = user;
    q.domain = domain;
    // Two different bytes, so that the reply check notices if they are lost or swapped on the way
    // back.
    q.unchanged[0] = 0xA5;
    q.unchanged[1] = 0x5A;
    q.server_name = name16(name);
    auto b = bytes_of(q);
    // The structure is brought to the fixed payload length; bytes added by the resize are zero.
    b.resize(LOOKUP_QUERY_PAYLOAD);
    return b;
}

struct Lookup : ::testing::Test {
    ServerRig rig;
    std::unique_ptr<Station> asker;
    void SetUp() override {
        rig.start();
        asker = std::make_unique<Station>(rig.clock, rig.net, 5);
    }
    // The server's own address with just the socket replaced, as lookups do not go to the request
    // socket.
    ipx::Address lookup_socket() {
        ipx::Address a = rig.address();
        a.set_socket(SOCKET_SERVER_LOOKUP);
        return a;
    }
    // Returns the first reply, or nullopt after 200 steps of 100 us, which is 20 ms of simulated
    // time. The inbox is cleared first so that a late reply to an earlier query cannot count for
    // this one.
    std::optional<Station::Packet> ask(const std::vector<uint8_t>& q) {
        asker->inbox.clear();
        asker->send(lookup_socket(), q);
        for (unsigned i = 0; i < 200 && asker->inbox.empty(); ++i) rig.clock->advance_us(100);
        if (asker->inbox.empty()) return std::nullopt;
        return asker->inbox.front();
    }
};

TEST_F(Lookup, OnlyWellFormedQueriesOfTheDomainAndNameAreAnswered) {
    struct Case {
        const char* what;
        std::vector<uint8_t> q;
        bool answered;
    };
    // Each refused row differs from an accepted one in a single respect. TESTSRV2 matches the
    // server's name in its first seven characters, so it would be answered if the comparison
    // stopped at the length of TESTSRV.
    const Case cases[] = {
        {"any server of the domain", query(LOOKUP_QUERY_ANY, 0), true},
        {"this server by name", query(LOOKUP_QUERY_BY_NAME, 0, "TESTSRV"), true},
        {"another server by name", query(LOOKUP_QUERY_BY_NAME, 0, "OTHER"), false},
        {"a longer name that starts alike", query(LOOKUP_QUERY_BY_NAME, 0, "TESTSRV2"), false},
        {"a name in lower case", query(LOOKUP_QUERY_BY_NAME, 0, "testsrv"), false},
        {"another domain", query(LOOKUP_QUERY_ANY, 7), false},
        {"marker 01h", query(LOOKUP_QUERY_ANY, 0, "", 2, 0x01, 0x01), true},
        {"marker 00h", query(LOOKUP_QUERY_ANY, 0, "", 2, 0x01, 0x00), false},
        {"first byte not 01h", query(LOOKUP_QUERY_ANY, 0, "", 2, 0x02), false},
        {"unknown kind", query(2, 0, "TESTSRV"), false},
    };
    unsigned answered = 0;
    for (const Case& c : cases) {
        auto r = ask(c.q);
        EXPECT_EQ(r.has_value(), c.answered) << c.what;
        answered += c.answered;
        // The listen is posted again after every packet, answered or not.
        EXPECT_TRUE(ask(query(LOOKUP_QUERY_ANY, 0))) << "after " << c.what;
        ++answered;
    }
    // Refused queries are counted as well: ten cases with one follow-up query each make 20.
    EXPECT_EQ(rig.server->statistics().lookup_queries, 2 * std::size(cases));
}

TEST_F(Lookup, TheReplyCarriesTheSocketTheSettingsAndEveryResourceWithTheAskersRights) {
    auto bob = rig.peer(2);
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    struct Case {
        uint16_t user;
        uint8_t share_rights, public_rights;
    };
    // PUBLIC is read only by default and grants user 3 all rights through its access list.
    for (const Case& c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{3, 0, 0}, Case{0, 0, 1}}) {
        // The asker never attached; the rights in the reply follow the user number written in the
        // query. 0 stands for all rights and 1 for read only, so user 3 gets 0 for PUBLIC and user
        // 2 gets 1.
        auto r = ask(query(LOOKUP_QUERY_BY_NAME, 0, "TESTSRV", c.user));
        ASSERT_TRUE(r) << c.user;
        EXPECT_EQ(r->header.packet_type, PACKET_TYPE_REQUEST);
        // The reply leaves from the lookup socket; the socket for real requests is a field inside
        // it.
        EXPECT_EQ(r->header.source.socket(), SOCKET_SERVER_LOOKUP);
        EXPECT_EQ(r->header.destination.socket(), asker->socket);
        ASSERT_EQ(r->payload.size(), lookup_reply_length(4)) << "the listen buffer's length";
        LookupReply h;
        std::memcpy(&h, r->payload.data(), sizeof h);
        EXPECT_EQ(std::vector<uint8_t>(h.signature, h.signature + 3), (std::vector<uint8_t>{1, 2, 1}));
        EXPECT_EQ(uint16_t(h.user_number), c.user);
        EXPECT_EQ(h.domain, 0);
        EXPECT_EQ(h.unchanged[0], 0xA5);
        EXPECT_EQ(h.unchanged[1], 0x5A);
        EXPECT_EQ(h.server_name, name16("TESTSRV"));
        EXPECT_EQ(h.request_socket(), rig.server->request_socket());
        EXPECT_EQ(uint16_t(h.lookup_word), 0x4321);
        EXPECT_EQ(h.config_15h, 0x15);
        EXPECT_EQ(h.config_14h, 0x14);
        EXPECT_EQ(uint16_t(h.free_connections), 3);
        // The packet has room for four entries, and this count tells how many of them are filled.
        ASSERT_EQ(uint16_t(h.resource_count), 2);
        LookupResource e[2];
        // The entries follow the header without a gap.
        std::memcpy(e, r->payload.data() + sizeof h, sizeof e);
        EXPECT_EQ(e[0].name, name16("SHARE"));
        EXPECT_EQ(e[0].type, RESOURCE_DIRECTORY);
        EXPECT_EQ(e[0].rights, c.share_rights) << c.user;
        EXPECT_EQ(e[1].name, name16("PUBLIC"));
        EXPECT_EQ(e[1].rights, c.public_rights) << c.user;
    }
}

TEST_F(Lookup, TheDomainFromNetCfgDecides) {
    ServerRig other;
    other.drive.write_text("NET.CFG", "DOMAIN = 9\r\n");
    other.start();
    Station s(other.clock, other.net, 5);
    ipx::Address to = other.address();
    to.set_socket(SOCKET_SERVER_LOOKUP);
    // 9 comes last on purpose: the inbox is cleared in each pass, and the check after the loop
    // reads the reply to 9.
    for (uint8_t domain : {0, 9}) {
        s.inbox.clear();
        s.send(to, query(LOOKUP_QUERY_ANY, domain));
        other.clock->advance_ms(20);
        ASSERT_EQ(s.inbox.size(), domain == 9 ? 1u : 0u) << int(domain);
    }
    EXPECT_EQ(s.inbox[0].payload[5], 9);
}

TEST_F(Lookup, ADownServerAnswersNoLookup) {
    // Shows that lookups work here, so that the silence below can only come from the shutdown.
    ASSERT_TRUE(ask(query(LOOKUP_QUERY_ANY, 0)));
    x86::Regs r;
    r.set_ax(MUX_SERVER);
    // The multiplex call returns the address of the server's entry point in ES:SI; calling it with
    // BX = 0 takes the server down.
    rig.pc->machine.interrupt(0x2F, r);
    x86::Regs api;
    api.set_bx(0);
    rig.pc->machine.call(FarPtr{r.es, r.si()}, api);
    ASSERT_TRUE(rig.server->down());
    EXPECT_FALSE(ask(query(LOOKUP_QUERY_ANY, 0)));
    EXPECT_FALSE(ask(query(LOOKUP_QUERY_BY_NAME, 0, "TESTSRV")));
}

TEST(LookupSize, AListLongerThanOnePacketIsCutToTheLargestPacket) {
    // 40 resources allowed: the listen buffer (34 + 18 x 41 bytes) is larger than IPX carries.
    ServerRig rig;
    rig.files.config.resources = 40;
    rig.files.config.receive_size = 400;
    for (unsigned i = 0; i < 35; ++i) rig.files.add_directory(uint16_t(0x0201 + i), "D" + std::to_string(i), "C:\\SHARE", 0);
    rig.start();
    // All the resources are in the table, so the shorter list below is due to the packet size and
    // not to the load.
    ASSERT_EQ(rig.server->resources_loaded(), 38u);
    Station s(rig.clock, rig.net, 5);
    ipx::Address to = rig.address();
    to.set_socket(SOCKET_SERVER_LOOKUP);
    s.send(to, query(LOOKUP_QUERY_ANY, 0));
    rig.clock->advance_ms(20);
    ASSERT_EQ(s.inbox.size(), 1u);
    EXPECT_EQ(s.inbox[0].header.length(), ipx::MAX_PACKET);
    // With IPX's 576-byte packet this is 512 / 18 = 28 entries. They end at byte 568, yet the
    // packet is sent at its full length.
    unsigned fits = (ipx::MAX_PACKET - 30 - 34) / 18;
    EXPECT_EQ(word_at(s.inbox[0].payload, 32), fits);
    LookupResource last;
    std::memcpy(&last, s.inbox[0].payload.data() + 34 + 18 * (fits - 1), sizeof last);
    // SHARE and PUBLIC come before the added directories, so the 28th entry is D25, which is 28 -
    // 3.
    EXPECT_EQ(last.name, name16("D" + std::to_string(fits - 3)));
}

} // namespace
} // namespace servertest
