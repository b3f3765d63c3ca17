/*
 * Builds a complete file and print server on a temporary drive C and lets tests exchange hand-made
 * packets with it. A Rig must exist first, because a Session takes its wire and the server's
 * address from it. A request goes from call through packet and send_raw to the wire, and wait then
 * alternates between pumping the server and polling for a reply. The session's connection and
 * sequence carry over from one request to the next, so the order of calls matters.
 */
#pragma once
// A server on the in-process network or behind the UDP hub, and hostile sessions that speak to it with
// packets they build themselves.
#include "wire.h"

namespace hostile {

enum class Wire { InProcess, Udp };

const PasswordValue ADMIN_PW = {1, 2, 3, 4}, BOB_PW = {5, 6, 7, 8}, CAROL_PW = {9, 9, 9, 9};
constexpr uint16_t CONTROL = 0x0000, SHARE = 0x0101, PUBLIC = 0x0102, ROOT = 0x0103, TRELNT = 0x0104,
                   EMPTY_PATH = 0x0105, RELATIVE_PATH = 0x0106, LASER = 0x0301;

struct Rig {
    Wire wire;
    // Shared by the server's machine, the in-process network and the local peers, so one advance
    // in pump moves them all.
    std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>();
    HostDrive drive;
    fs::path outside;  // the host folder that holds drive C
    ControlFiles files;
    std::unique_ptr<ipx::Network> net;
    std::unique_ptr<ipx::Hub> hub;
    std::thread hub_thread;
    std::atomic<bool> stop{false};
    std::unique_ptr<pc::DosPc> pc;
    std::unique_ptr<ipx::Ipx> ipx;
    std::unique_ptr<ipx::UdpLink> link;
    std::unique_ptr<Server> server;

    explicit Rig(Wire w) : wire(w) {
        // Drive C is a folder inside the test's own folder, beside a file that no share may show.
        outside = drive.root;
        // From here on, writes through drive land inside C, while outside keeps the original
        // folder for SECRET.TXT and for the final removal.
        drive.root = outside / "C";
        fs::create_directories(drive.root / "TRELNT" / "TRLCTL" / "SLPT1");
        fs::create_directories(drive.root / "SHARE");
        fs::create_directories(drive.root / "PUBLIC");
        drive.write_text("ROOT.TXT", "root");
        std::ofstream(outside / "SECRET.TXT") << "outside";
        files.config.resources = 8;
        files.config.printers = 1;
        files.config.printer_buffer_size = 1024;
        files.add_directory(ROOT, "ROOT", "C:\\", 1);
        files.add_directory(TRELNT, "TRELNT", "C:\\TRELNT", 0);
        files.add_directory(EMPTY_PATH, "EMPTY", "", 0);
        files.add_directory(RELATIVE_PATH, "RELATIVE", "C:", 0);
        SharedResource p{};
        p.id = LASER;
        p.type = RESOURCE_PRINTER;
        put_name(p.name, 16, "LASER");
        put_name(p.local_path, 48, "LPT1");
        files.resources.push_back(p);
        // Comes after the last share and the printer are added, and before the server starts.
        files.write(drive);
        if (wire == Wire::Udp) {
            // Port 0 leaves the choice of port open; the link and the tunnel peers read the real
            // one back through hub->port().
            hub = std::make_unique<ipx::Hub>(0);
            hub_thread = std::thread([this] {
                while (!stop) hub->serve(5);
            });
        } else {
            net = std::make_unique<ipx::Network>(clock);
        }
        pc = std::make_unique<pc::DosPc>(clock);
        pc->dos.map_drive('C', drive.root.string());
        ipx = std::make_unique<ipx::Ipx>(pc->machine);
        // The server takes node 1 here, so in-process sessions need other node numbers.
        if (net) net->attach(*ipx, 0, ipx::node_of(1));
        else link = std::make_unique<ipx::UdpLink>(*ipx, hub->port());
        server = std::make_unique<Server>(pc->dos, *ipx);
        pc->dos.run("SERVER.EXE", "", [&](dos::Process& p) { return server->main(p); });
    }
    ~Rig() {
        // The server goes before the link and IPX it was built on. The hub thread keeps serving
        // until the link is gone, and must be joined before its std::thread is destroyed, or the
        // program terminates. In-process there is no thread to join.
        server.reset();
        link.reset();
        ipx.reset();
        stop = true;
        if (hub_thread.joinable()) hub_thread.join();
        fs::remove_all(outside);
    }
    std::unique_ptr<Attacker> attacker(uint8_t node) {
        // The node number counts only in-process; through the tunnel the hub's registration answer
        // assigns it.
        if (net) return std::make_unique<LocalAttacker>(clock, *net, node);
        return std::make_unique<TunnelAttacker>(hub->port());
    }
    ipx::Address address() const { return server_address(*ipx, *server); }
    // Lets the server work: virtual time on the in-process network, the datagrams that arrived in the tunnel.
    void pump() {
        if (link) ipx->relinquish();
        else clock->advance_us(100);
    }
};

// One hostile conversation: a node (and its socket) and the connection it holds.
struct Session {
    Rig& rig;
    std::unique_ptr<Attacker> wire;
    uint16_t connection = NO_CONNECTION;
    uint8_t sequence = 0;
    uint16_t psp = 0x0777;
    // The bytes as built, before the wire fills in source and length, so a test can send the same
    // request again with send_raw.
    std::vector<uint8_t> last_packet;

    Session(Rig& r, uint8_t node) : rig(r), wire(r.attacker(node)) {}
    // A session attached as one of the users of the control files (ADMIN, BOB or CAROL).
    Session(Rig& r, uint8_t node, const std::string& user) : Session(r, node) {
        // A name other than ADMIN or BOB gets CAROL's password.
        const PasswordValue& pw = user == "ADMIN" ? ADMIN_PW : user == "BOB" ? BOB_PW : CAROL_PW;
        if (attach(ATTACH_TYPE_ATTACH, user, pw) != RESULT_OK) ADD_FAILURE() << user << " cannot attach";
    }

    std::vector<uint8_t> packet(uint16_t code, const std::vector<uint8_t>& body, uint8_t seq, uint16_t conn) const {
        // Sequence and connection are parameters, so a test can build a packet that disagrees with
        // the session's own state.
        PacketHead h{};
        h.ipx.packet_type = PACKET_TYPE_REQUEST;
        h.ipx.destination = rig.address();
        h.request = {seq, conn, psp, code, 0};
        std::vector<uint8_t> out = bytes_of(h);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    void send_raw(const std::vector<uint8_t>& p, std::optional<uint16_t> forged_length = std::nullopt) {
        last_packet = p;
        wire->put(p, forged_length);
    }
    void send(uint16_t code, const std::vector<uint8_t>& body, std::optional<uint16_t> forged_length = std::nullopt) {
        send_raw(packet(code, body, sequence, connection), forged_length);
    }
    std::optional<Reply> wait(unsigned steps = 2000) {
        // In-process, 2000 steps of 100 microseconds give the server 200 ms of virtual time. A
        // packet too short for the headers is dropped but still uses up a step. The first one long
        // enough is returned without comparing its sequence to the request.
        for (unsigned i = 0; i < steps; ++i) {
            rig.pump();
            if (std::optional<std::vector<uint8_t>> p = wire->take()) {
                if (p->size() < sizeof(PacketHead)) continue;
                Reply r;
                ipx::Header h;
                std::memcpy(&h, p->data(), sizeof h);
                r.packet_type = h.packet_type;
                r.source = h.source;
                // The IPX header fills bytes 0 to 29, the reply header starts at 30 and the body
                // at 39, so a 41-byte packet yields a 2-byte body.
                std::memcpy(&r.header, p->data() + 30, sizeof r.header);
                r.body.assign(p->begin() + 39, p->end());
                return r;
            }
        }
        return std::nullopt;
    }
    // One request under the sequence rule.
    std::optional<Reply> call(uint16_t code, const std::vector<uint8_t>& body) {
        send(code, body);
        std::optional<Reply> r = wait();
        // With no reply, a busy server or an unknown connection the number stays, so the next call
        // repeats it. Other error results still advance it, and after 255 it wraps to 0.
        if (r && r->header.result != RESULT_SERVER_BUSY && r->header.result != RESULT_UNKNOWN_CONNECTION) ++sequence;
        return r;
    }
    uint16_t result(uint16_t code, const std::vector<uint8_t>& body) {
        std::optional<Reply> r = call(code, body);
        // 0xEEEE stands for no reply within the wait.
        return r ? r->header.result : 0xEEEE;
    }
    std::optional<Reply> attach_reply(uint8_t type, const std::string& user, PasswordValue pw, uint16_t number = 0,
                                      uint16_t proof = 0, uint16_t offer = 1000) {
        auto body = attach_body(type, user, pw, number, proof, offer);
        uint16_t saved = connection;
        // call sends whatever the field holds, so it is cleared for the attach and then restored.
        // A session on connection 5 keeps 5 if refused, and moves to 7 if the server grants 7. The
        // sequence is not reset.
        connection = NO_CONNECTION;
        std::optional<Reply> r = call(REQ_ATTACH, body);
        connection = saved;
        if (r && r->header.result == RESULT_OK) connection = r->header.connection_id;
        return r;
    }
    uint16_t attach(uint8_t type, const std::string& user, PasswordValue pw, uint16_t number = 0, uint16_t proof = 0,
                    uint16_t offer = 1000) {
        std::optional<Reply> r = attach_reply(type, user, pw, number, proof, offer);
        return r ? r->header.result : 0xEEEE;
    }
    // A file created (read and write) on a share: its handle, or 0xFFFF.
    uint16_t create(uint16_t id, const std::string& tail) {
        std::optional<Reply> r = call(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(id, tail)));
        // A refusal and a missing reply both give 0xFFFF; otherwise the handle is the first word
        // of the body.
        return r && r->header.result == RESULT_OK ? word_at(r->body, 0) : 0xFFFF;
    }
    // The same for a file the attack needs: not getting it is a failure of the test.
    uint16_t new_file(uint16_t id, const std::string& tail) {
        uint16_t h = create(id, tail);
        // Records the failure but does not stop the test, so the caller still receives 0xFFFF.
        if (h == 0xFFFF) ADD_FAILURE() << "cannot create " << tail;
        return h;
    }
};

} // namespace hostile
