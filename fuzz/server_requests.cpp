// Request packets from a raw peer to a server that shares C:\SHARE and C:\PUBLIC. The peer attaches as BOB,
// then sends each record of the input as one request under the sequence rule: a code word, a length word
// (cut to what is left) and that many body bytes. Every reply must be a well-formed reply to the request it
// answers (the reply code, or the request's own in an error reply) and no larger than the attach agreed, and nothing outside the shared folders may appear, change or
// go: the drive's other folders and files, the control files the server only reads, and a sibling folder
// beside the drive, and every reply goes back to the peer. One server runs across inputs; it is rebuilt every
// REBUILD_EVERY inputs and whenever the peer cannot attach, so what an input leaves behind (connections, open
// files) cannot pile up. No network carries the packets: a request goes into the server's IPX as a wire
// would deliver it, which puts it in a listening receive buffer and runs the server's receive routine, and
// what the server's IPX transmits is taken from its medium.
#include "tests/peernet/hostile/wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

namespace {

using namespace hostile;

constexpr unsigned REBUILD_EVERY = 64;
constexpr uint16_t OFFER = 1000;
const PasswordValue BOB_PW = {5, 6, 7, 8};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "server_requests: %s\n", what);
    std::abort();
}

bool inside_shares(const fs::path& rel) {
    std::string first = rel.begin()->string(), second = std::next(rel.begin()) != rel.end() ? std::next(rel.begin())->string() : "";
    if (first != "C") return false;
    if (second == "SHARE" || second == "PUBLIC") return std::next(rel.begin(), 2) != rel.end();
    // The control folder holds the logs, the spool areas and the user file the server writes itself; only
    // the two files it reads and never writes are watched there.
    if (second == "TRELNT" && rel.string().starts_with("C/TRELNT/TRLCTL/"))
        return rel.filename() != "SERVER" && rel.filename() != "RESOURCE";
    return false;
}

// Every watched path under the test folder with its content ("/" for a folder).
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        fs::path rel = entry.path().lexically_relative(top);
        if (inside_shares(rel)) continue;
        if (entry.is_directory()) {
            seen[rel.string()] = "/";
        } else {
            std::ifstream f(entry.path(), std::ios::binary);
            seen[rel.string()] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    }
    return seen;
}

// The server's side of the wire: what its IPX transmits to the peer, in order.
struct Wire : ipx::Medium {
    ipx::Address peer;
    std::deque<std::vector<uint8_t>> to_peer;

    void transmit(std::vector<uint8_t> packet, const ipx::Node& immediate) override {
        ipx::Header h;
        std::memcpy(&h, packet.data(), sizeof h);
        if (h.destination.node != peer.node || h.destination.socket() != peer.socket()) return;
        if (immediate != peer.node) fail("a packet to the peer sent through another node");
        to_peer.push_back(std::move(packet));
    }
    bool local_target(const ipx::Address& to, ipx::Node& immediate) override {
        immediate = to.node;
        return true;
    }
};

const ipx::NetworkNumber NETWORK = {0, 0, 0, 1};

struct World {
    std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>();
    HostDrive drive;
    fs::path top;
    Wire wire;
    std::unique_ptr<pc::DosPc> pc;
    std::unique_ptr<ipx::Ipx> ipx;
    std::unique_ptr<Server> server;
    std::map<std::string, std::string> before;

    World() {
        top = drive.root;
        drive.root = top / "C";
        fs::create_directories(drive.root / "TRELNT" / "TRLCTL");
        fs::create_directories(drive.root / "SHARE" / "SUB");
        fs::create_directories(drive.root / "PUBLIC");
        fs::create_directories(drive.root / "OTHER");
        fs::create_directories(top / "SIBLING");
        drive.write_text("ROOT.TXT", "root");
        drive.write_text("OTHER/KEEP.TXT", "keep");
        drive.write_text("SHARE/FILE.TXT", "shared file");
        drive.write_text("SHARE/SUB/INNER.TXT", "inner");
        drive.write_text("PUBLIC/README.TXT", "public");
        std::ofstream(top / "SIBLING" / "CANARY.TXT") << "canary";
        std::ofstream(top / "SECRET.TXT") << "outside";
        ControlFiles files;
        files.write(drive);
        pc = std::make_unique<pc::DosPc>(clock);
        pc->dos.map_drive('C', drive.root.string());
        ipx = std::make_unique<ipx::Ipx>(pc->machine);
        ipx->attach(wire, NETWORK, ipx::node_of(1));
        wire.peer.network = NETWORK;
        wire.peer.node = ipx::node_of(2);
        wire.peer.set_socket(0x4000);
        server = std::make_unique<Server>(pc->dos, *ipx);
        pc->dos.run("SERVER.EXE", "", [&](dos::Process& p) { return server->main(p); });
        before = snapshot(top);
    }
    ~World() {
        server.reset();
        ipx.reset();
        fs::remove_all(top);
    }
};

struct Conversation {
    World* w;
    uint16_t connection = NO_CONNECTION;
    uint8_t sequence = 0;
    uint16_t max_reply = 0;
    static constexpr uint16_t PSP = 0x0777;

    // Sends one request and takes its reply, if one comes; every reply is checked.
    std::optional<Reply> call(uint16_t code, const std::vector<uint8_t>& body) {
        PacketHead h{};
        h.ipx.checksum_be[0] = h.ipx.checksum_be[1] = 0xFF;
        h.ipx.set_length(uint16_t(sizeof h + body.size()));
        h.ipx.packet_type = PACKET_TYPE_REQUEST;
        h.ipx.destination = server_address(*w->ipx, *w->server);
        h.ipx.source = w->wire.peer;
        h.request = {sequence, connection, PSP, code, 0};
        std::vector<uint8_t> packet = bytes_of(h);
        packet.insert(packet.end(), body.begin(), body.end());
        w->ipx->receive(packet, w->wire.peer.node);
        // Time passes as on a wire before the reply is taken, so that the server's send of it completes.
        for (unsigned i = 0; i < 400; ++i) {
            w->clock->advance_us(100);
            if (w->wire.to_peer.empty()) continue;
            std::vector<uint8_t> p = std::move(w->wire.to_peer.front());
            w->wire.to_peer.pop_front();
            Reply r = checked(p, code);
            if (r.header.result != RESULT_SERVER_BUSY && r.header.result != RESULT_UNKNOWN_CONNECTION) ++sequence;
            return r;
        }
        return std::nullopt;
    }
    Reply checked(const std::vector<uint8_t>& p, uint16_t code) const {
        if (p.size() < sizeof(PacketHead)) fail("reply shorter than its headers");
        PacketHead h;
        std::memcpy(&h, p.data(), sizeof h);
        if (h.ipx.length() != p.size()) fail("reply length differs from what came");
        if (h.ipx.packet_type != PACKET_TYPE_REPLY) fail("reply of the wrong packet type");
        ipx::Address from = server_address(*w->ipx, *w->server);
        if (std::memcmp(&h.ipx.source, &from, sizeof from) != 0) fail("reply from elsewhere");
        // An error reply (unknown connection, busy) carries the request's own code.
        if (h.request.code != REPLY_CODE && h.request.code != code) fail("reply with neither the reply code nor the request's");
        if (h.request.sequence != sequence || h.request.psp != PSP) fail("reply to another request");
        if (max_reply && p.size() - sizeof h > max_reply) fail("reply longer than the attach agreed");
        Reply r;
        r.packet_type = h.ipx.packet_type;
        r.source = h.ipx.source;
        r.header = h.request;
        r.body.assign(p.begin() + sizeof h, p.end());
        return r;
    }
    bool attach() {
        std::optional<Reply> r = call(REQ_ATTACH, attach_body(ATTACH_TYPE_ATTACH, "BOB", BOB_PW, 0, 0, OFFER));
        if (!r || r->header.result != RESULT_OK || r->body.size() < sizeof(AttachReply)) return false;
        AttachReply a;
        std::memcpy(&a, r->body.data(), sizeof a);
        connection = r->header.connection_id;
        max_reply = a.max_reply;
        return true;
    }
};

std::unique_ptr<World> world;
unsigned runs = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!world || ++runs % REBUILD_EVERY == 0) {
        world.reset();
        world = std::make_unique<World>();
    }
    Conversation c{world.get()};
    if (!c.attach()) {
        world.reset();
        world = std::make_unique<World>();
        c = Conversation{world.get()};
        if (!c.attach()) fail("the peer cannot attach to a fresh server");
    }
    for (size_t at = 0; at + 4 <= size;) {
        uint16_t code = uint16_t(data[at] | data[at + 1] << 8);
        size_t length = std::min<size_t>(uint16_t(data[at + 2] | data[at + 3] << 8), size - at - 4);
        std::vector<uint8_t> body(data + at + 4, data + at + 4 + length);
        at += 4 + length;
        c.call(code, body);
        if (snapshot(world->top) != world->before) fail("a file outside the shared folders was created, changed or removed");
    }
    c.call(REQ_DETACH, {});
    return 0;
}
