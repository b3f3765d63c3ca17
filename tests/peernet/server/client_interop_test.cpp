// The resident client's API against the server: attach, login and raw requests across the network.
#include "fixture.h"
#include "peernet/client/client.h"

namespace servertest {
namespace {

// Puts a second simulated PC on the server's clock and network, so that both machines advance
// together. Members are destroyed in reverse order of declaration: the client goes first, then the
// IPX driver, then the PC they were built on.
struct WithClient : ::testing::Test {
    ServerRig rig;
    HostDrive client_drive;
    std::unique_ptr<pc::DosPc> cpc;
    std::unique_ptr<ipx::Ipx> cipx;
    std::unique_ptr<peernet::client::Client> client;
    static constexpr uint16_t APP = 0x8000;

    void SetUp() override {
        rig.start();
        cpc = std::make_unique<pc::DosPc>(rig.clock);
        cpc->dos.map_drive('C', client_drive.root.string());
        cipx = std::make_unique<ipx::Ipx>(cpc->machine);
        rig.net.attach(*cipx, 0, ipx::node_of(2));
        client = std::make_unique<peernet::client::Client>(cpc->dos);
        cpc->dos.run("CLIENT.EXE", "", [this](dos::Process& p) { return client->main(p); });
        ASSERT_TRUE(cpc->dos.last_stayed_resident());
    }
    // Works on its own copy of the registers, so the caller's set stays as it was. The answer is
    // in the returned set: carry marks a failure, with the error word in AX. Whatever the caller
    // had in BX is replaced by the function number.
    x86::Regs api(uint16_t function, x86::Regs r = {}) {
        r.set_bx(function);
        cpc->machine.call(client->api_entry(), r);
        return r;
    }
    FarPtr block(const std::string& user, PasswordValue pw) {
        x86::Memory& mem = cpc->machine.memory();
        // The 30h bytes hold the server name at 0, the server's address at 10h, the user name at
        // 1Ch and the password at 2Ch. Names are copied without a terminator, so the zero fill
        // provides their padding. A user name of more than 16 bytes would run into the password
        // field.
        FarPtr b{APP, 0};
        auto zero = mem.span(b, 0x30);
        std::fill(zero.begin(), zero.end(), 0);
        mem.write_bytes(b, std::span(reinterpret_cast<const uint8_t*>("TESTSRV"), 7));
        mem.write(b + 0x10, rig.address());
        mem.write_bytes(b + 0x1C, std::span(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
        mem.write(b + 0x2C, pw);
        return b;
    }
    // One raw request with one request and one reply fragment; returns the registers and the reply bytes.
    std::pair<x86::Regs, std::vector<uint8_t>> raw(uint8_t conn, uint16_t code, const std::vector<uint8_t>& body, uint16_t reply_len) {
        x86::Memory& mem = cpc->machine.memory();
        // The request body starts at 200h and the reply buffer at 1000h, so a body has to stay
        // within E00h bytes. The two descriptor lists lie below both, at 100h and 120h.
        mem.write_bytes({APP, 0x200}, body);
        peernet::client::FragmentDescriptor req[3] = {{FarPtr{APP, 0x200}.to_dword(), uint16_t(body.size())}};
        peernet::client::FragmentDescriptor rep[3] = {{FarPtr{APP, 0x1000}.to_dword(), reply_len}};
        mem.write(FarPtr{APP, 0x100}, req);
        mem.write(FarPtr{APP, 0x120}, rep);
        x86::Regs r;
        r.set_bp(conn);
        r.set_ax(code);
        r.es = APP;
        r.set_di(0x100);
        // A request without a body passes a fragment count of 0, so its descriptor is not offered
        // as an empty fragment.
        r.set_cx(body.empty() ? 0 : 1);
        r.ds = APP;
        r.set_si(0x120);
        r.set_dx(1);
        r = api(peernet::client::CLIENT_API_RAW_REQUEST, r);
        // The buffer is not cleared before the call, and reply_len bytes come back even if fewer
        // arrived or the request failed. Callers have to go by the carry flag and the count word
        // in the reply.
        return {r, mem.read_bytes({APP, 0x1000}, reply_len)};
    }
};

TEST_F(WithClient, AttachLoginAndFileRequestsThroughTheClientsApi) {
    FarPtr b = block("bob", {5, 6, 7, 8});
    x86::Regs r;
    r.es = b.seg;
    r.set_di(b.off);
    r = api(peernet::client::CLIENT_API_ATTACH, r);
    ASSERT_FALSE(r.carry()) << std::hex << r.ax();
    uint8_t conn = r.bl();
    EXPECT_EQ(client->user_number(), 2);
    // The seed is made from the user number 2, the client's node, its socket and the password.
    // Taking the socket from the server's connection record also shows that both ends hold the
    // same one.
    EXPECT_EQ(client->attach_seed(), attach_seed(2, ipx::node_of(2), rig.server->connection_at(rig.server->layout().connections).client.socket(),
                                                 {5, 6, 7, 8}));
    // After a detach, the client's login proof passes the server's check.
    x86::Regs d;
    d.set_dl(conn);
    ASSERT_FALSE(api(peernet::client::CLIENT_API_DETACH, d).carry());
    EXPECT_EQ(rig.server->statistics().active_connections, 0);
    x86::Regs l;
    l.es = b.seg;
    l.set_di(b.off);
    l = api(peernet::client::CLIENT_API_LOGIN, l);
    ASSERT_FALSE(l.carry()) << std::hex << l.ax();
    conn = l.bl();
    // Create, write, read back and close through raw requests.
    auto [c, created] = raw(conn, REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(0x0101, "\\VIA.TXT")), 11);
    ASSERT_FALSE(c.carry()) << std::hex << c.ax();
    uint16_t h = word_at(created, 0);
    std::vector<uint8_t> text = {'t', 'w', 'o', ' ', 'p', 'c', 's'};
    auto [w, written] = raw(conn, REQ_WRITE, io_body(h, 0, uint16_t(text.size()), uint16_t(text.size()), text), 2);
    ASSERT_FALSE(w.carry());
    EXPECT_EQ(word_at(written, 0), text.size());
    EXPECT_EQ(rig.drive.read("SHARE/VIA.TXT"), text);
    // 102 is the 2-byte count plus room for 100 bytes of data. The file holds 7 bytes, so the
    // count word decides how much of the buffer is compared.
    auto [rd, back] = raw(conn, REQ_READ, io_body(h, 0, 100, 100), 102);
    ASSERT_FALSE(rd.carry());
    EXPECT_EQ(word_at(back, 0), text.size());
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 2, back.begin() + 2 + long(text.size())), text);
    // The last word of the body is 0200h in the date's place, which tells the server to leave the
    // file's time stamp alone.
    auto [cl, none] = raw(conn, REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2}, 0);
    EXPECT_FALSE(cl.carry());
    // A refusal comes back as the API's error word.
    auto [bad, nothing] = raw(conn, REQ_OPEN, word_then(0, path_body(0x0101, "\\..\\X")), 11);
    EXPECT_TRUE(bad.carry());
    EXPECT_EQ(bad.ax(), RESULT_ACCESS_DENIED);
}

} // namespace
} // namespace servertest
