/*
 * Puts a simulated client PC beside the server rig and helps it find the server again. Test bodies
 * run as DOS programs on the client PC, and requests to the resident client or to IPX pass through
 * blocks in simulated memory and registers, as real-mode callers make them. The lookup responder
 * keeps one listen posted on the server PC, and each query it receives is answered before the next
 * listen is posted.
 */
#pragma once
#include "peernet/client/client.h"
#include "tests/peernet/e2e/dos_program.h"
#include "tests/peernet/server/fixture.h"

#include <functional>

namespace e2e {

using namespace servertest;

// One client PC on the server rig's network, with the client resident.
struct ClientPc {
    // Each of these is built on the one above it, so reverse destruction removes the client first
    // and the machine last.
    std::unique_ptr<pc::DosPc> pc;
    std::unique_ptr<ipx::Ipx> ipx;
    std::unique_ptr<peernet::client::Client> client;
    static constexpr uint16_t APP = 0x8000;

    ClientPc(ServerRig& rig, uint8_t node) {
        pc = std::make_unique<pc::DosPc>(rig.clock);
        ipx = std::make_unique<ipx::Ipx>(pc->machine);
        rig.net.attach(*ipx, 0, ipx::node_of(node));
        client = std::make_unique<peernet::client::Client>(pc->dos);
        pc->dos.run("CLIENT.EXE", "", [this](dos::Process& p) { return client->main(p); });
    }
    // Attaches to the rig's server as `user`; the error word or 0.
    uint16_t attach(ServerRig& rig, const std::string& user, PasswordValue pw) {
        x86::Memory& mem = pc->machine.memory();
        FarPtr b{APP, 0};
        // The block holds the server name at 0, its address at 0x10, the user at 0x1C and the
        // password at 0x2C. Zeroing it pads both names, and a user name has 16 bytes before it
        // meets the password.
        auto zero = mem.span(b, 0x30);
        std::fill(zero.begin(), zero.end(), 0);
        mem.write_bytes(b, std::span(reinterpret_cast<const uint8_t*>("TESTSRV"), 7));
        mem.write(b + 0x10, rig.address());
        mem.write_bytes(b + 0x1C, std::span(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
        mem.write(b + 0x2C, pw);
        x86::Regs r;
        r.set_bx(peernet::client::CLIENT_API_ATTACH);
        r.es = b.seg;
        r.set_di(b.off);
        pc->machine.call(client->api_entry(), r);
        return r.carry() ? r.ax() : 0;
    }
    // Runs `body` as a DOS program on this PC.
    void run(const std::function<void(Program&)>& body) {
        pc->dos.run("APP.EXE", "", [&](dos::Process& p) {
            Program prog(p);
            body(prog);
            return 0;
        });
    }
};

// Answers the clients' lookup broadcasts for the rig's server, which does not answer them itself: from the
// server PC's IPX, with the server's node as the source and its request socket in the answer, so that a
// client that lost the server finds it again.
struct LookupAnswers {
    // Listen ECB at 0, received packet at 0x100, send ECB at 0x300, outgoing packet at 0x400,
    // address lookup at 0x500 and 0x520.
    static constexpr uint16_t SEG = 0x9000;
    ServerRig& rig;
    x86::CodeSegment code;
    explicit LookupAnswers(ServerRig& r) : rig(r), code(r.pc->machine, 0x8F00) { listen(); }
    x86::Regs ipx_call(uint8_t fn, x86::Regs regs) {
        regs.set_bx(fn);
        rig.pc->machine.call(rig.ipx->entry(), regs);
        return regs;
    }
    void listen() {
        x86::Memory& mem = rig.pc->machine.memory();
        ipx::Ecb e{};
        e.esr = code.add([this](x86::Regs&) { answer(); }).to_dword();
        e.set_socket(SOCKET_SERVER_LOOKUP);
        e.fragment_count = 1;
        mem.write(FarPtr{SEG, 0}, e);
        mem.write(FarPtr{SEG, 0x24}, ipx::Fragment{FarPtr{SEG, 0x100}.to_dword(), 200});
        x86::Regs r;
        r.es = SEG;
        r.set_si(0);
        ipx_call(ipx::FN_LISTEN, r);
    }
    void answer() {
        x86::Memory& mem = rig.pc->machine.memory();
        ipx::Header q = mem.read<ipx::Header>(FarPtr{SEG, 0x100});
        auto query = mem.read_bytes(FarPtr{SEG, 0x100 + 30}, 24);
        ipx::Header h{};
        h.packet_type = PACKET_TYPE_REPLY;
        h.destination = q.source;
        std::vector<uint8_t> payload(26, 0);
        payload[0] = 1, payload[1] = 2, payload[2] = 1;
        std::copy(query.begin() + 8, query.begin() + 24, payload.begin() + 8);
        uint16_t socket = rig.server->request_socket();
        // High byte first, as IPX carries sockets: 0x1234 becomes 0x12, 0x34.
        payload[24] = uint8_t(socket >> 8), payload[25] = uint8_t(socket);
        mem.write(FarPtr{SEG, 0x400}, h);
        mem.write_bytes(FarPtr{SEG, 0x400 + 30}, payload);
        mem.write(FarPtr{SEG, 0x500}, q.source);
        x86::Regs t;
        t.es = SEG;
        t.set_si(0x500);
        t.set_di(0x520);
        // IPX sends to the ECB's immediate node, so that node is looked up from the query's source
        // first.
        ipx_call(ipx::FN_GET_LOCAL_TARGET, t);
        ipx::Ecb e{};
        e.set_socket(SOCKET_SERVER_LOOKUP);
        e.fragment_count = 1;
        e.immediate = mem.read<ipx::Node>(FarPtr{SEG, 0x520});
        mem.write(FarPtr{SEG, 0x300}, e);
        // 56 is the 30-byte IPX header plus the 26-byte payload.
        mem.write(FarPtr{SEG, 0x324}, ipx::Fragment{FarPtr{SEG, 0x400}.to_dword(), 56});
        x86::Regs r;
        r.es = SEG;
        r.set_si(0x300);
        ipx_call(ipx::FN_SEND, r);
        listen();
    }
};

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    // The i / 251 term keeps 256-byte blocks from being equal: with seed 3, byte 0 is 39 and byte
    // 256 is 40, so misplaced blocks show up.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 7 + seed * 13 + i / 251) & 0xFF);
    return v;
}

} // namespace e2e
