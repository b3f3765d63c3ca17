/*
 * Builds a small emulated network for server tests: a host folder holds the control files, a DOS
 * PC runs the server against that folder, and peers exchange raw IPX packets with it. ServerRig
 * owns the parts and ties them to one virtual clock, so replies arrive only while a peer advances
 * that clock. The usual order is to adjust the control file values, start the server, create a
 * peer, attach, and then make calls using the connection id that the attach returned. The free
 * functions at the end build request bodies and pick words out of replies.
 */
#pragma once
#include "peernet/protocol.h"
#include "peernet/server/server.h"
#include "platform/ipx/network.h"
#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

namespace fs = std::filesystem;
using namespace peernet;
using namespace peernet::server;
using x86::FarPtr;

// Copies the object's bytes exactly as they lie in memory, so a struct passed here must already
// have the layout wanted on disk or on the wire.
inline std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    return {b, b + n};
}
template <class T> std::vector<uint8_t> bytes_of(const T& v) { return bytes_of(&v, sizeof v); }

// Zero-fills the field before copying, so shorter names are padded. A name of n or more characters
// is cut to n and leaves no terminating zero.
inline void put_name(uint8_t* field, size_t n, const std::string& s) {
    std::memset(field, 0, n);
    std::memcpy(field, s.data(), std::min(n, s.size()));
}

inline Name name16(const std::string& s) {
    Name n{};
    put_name(n.data(), 16, s);
    return n;
}

// A host folder that stands for the server's drive C, removed afterwards.
struct HostDrive {
    fs::path root;
    HostDrive() {
        // The process id separates test programs running at once, and the counter separates
        // several drives within one process.
        static int counter = 0;
        root = fs::temp_directory_path() / ("peernet-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root);
        fs::create_directories(root / "TRELNT" / "TRLCTL");
    }
    ~HostDrive() { fs::remove_all(root); }
    void write(const fs::path& rel, const std::vector<uint8_t>& data) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream f(root / rel, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    void write_text(const fs::path& rel, const std::string& text) const { write(rel, std::vector<uint8_t>(text.begin(), text.end())); }
    // A missing file reads as an empty vector; use exists() to tell it from an empty one.
    std::vector<uint8_t> read(const fs::path& rel) const {
        std::ifstream f(root / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    bool exists(const fs::path& rel) const { return fs::exists(root / rel); }
};

// The control files as the configuration utility writes them.
struct ControlFiles {
    ServerConfig config{};
    std::vector<SharedResource> resources;
    std::vector<UserRecord> users;
    // Written ahead of the records by write(). They are separate from config.signature, so each of
    // the three files can carry a different signature.
    uint16_t resource_signature = SIGNATURE, user_signature = SIGNATURE;
    // Extra bytes placed after the last resource record; empty unless a test fills it.
    std::vector<uint8_t> resource_trailer;

    ControlFiles() {
        config.signature = SIGNATURE;
        put_name(config.name, 16, "TESTSRV");
        config.wait_multiplier = 1;
        config.config_14h = 0x14;
        config.config_15h = 0x15;
        config.connections = 4;
        config.process_slots = 6;
        config.resources = 4;
        config.printers = 0;
        config.receive_buffers = 4;
        config.io_buffers = 2;
        config.receive_size = 512;
        config.io_size = 1024;
        add_directory(0x0101, "SHARE", "C:\\SHARE", 0);
        add_directory(0x0102, "PUBLIC", "C:\\PUBLIC", 1);
        // back() is PUBLIC at this point, so these two lines must directly follow its
        // add_directory call.
        resources.back().access_count = 1;
        resources.back().access[0] = {3, 0};
        add_user(1, "ADMIN", {1, 2, 3, 4});
        add_user(2, "BOB", {5, 6, 7, 8});
        add_user(3, "CAROL", {9, 9, 9, 9});
    }
    void add_directory(uint16_t id, const std::string& name, const std::string& path, uint8_t rights) {
        SharedResource r{};
        r.id = id;
        r.type = RESOURCE_DIRECTORY;
        r.rights = rights;
        put_name(r.name, 16, name);
        put_name(r.local_path, 48, path);
        r.lock_flag = 1;  // run-time field; loading clears it
        resources.push_back(r);
    }
    void add_user(uint16_t number, const std::string& name, PasswordValue pw) {
        UserRecord u{};
        u.user_number = number;
        put_name(u.name, 16, name);
        std::memcpy(u.password, pw.data(), 4);
        users.push_back(u);
    }
    // Writes all three files from the current field values; changes made afterwards reach the disk
    // only through another call.
    void write(const HostDrive& d) const {
        d.write("TRELNT/TRLCTL/SERVER", bytes_of(config));
        std::vector<uint8_t> res = bytes_of(resource_signature);
        for (const auto& r : resources) {
            auto b = bytes_of(r);
            res.insert(res.end(), b.begin(), b.end());
        }
        res.insert(res.end(), resource_trailer.begin(), resource_trailer.end());
        d.write("TRELNT/TRLCTL/RESOURCE", res);
        // The user count is a single byte, so the list must stay at 255 records or fewer for the
        // header to match the records that follow.
        UserFileHeader h{0x4321, user_signature, 0, uint8_t(users.size()), 0};
        std::vector<uint8_t> u = bytes_of(h);
        for (const auto& r : users) {
            auto b = bytes_of(r);
            u.insert(u.end(), b.begin(), b.end());
        }
        d.write("TRELNT/TRLCTL/USER", u);
    }
};

// Where a server's requests go: its machine's network and node and its request socket.
inline ipx::Address server_address(const ipx::Ipx& ipx, const Server& server) {
    ipx::Address a;
    a.network = ipx.network();
    a.node = ipx.node();
    a.set_socket(server.request_socket());
    return a;
}

// The body of REQ_ATTACH (short for ATTACH_TYPE_ATTACH).
inline std::vector<uint8_t> attach_body(uint8_t type, const std::string& user, PasswordValue pw, uint16_t user_number,
                                        uint16_t proof, uint16_t offer) {
    AttachRequest a{type, offer, name16(user), pw, user_number, proof};
    auto body = bytes_of(a);
    // The full structure is filled first and its tail cut off, so the leading fields keep the same
    // offsets in both forms.
    if (type == ATTACH_TYPE_ATTACH) body.resize(ATTACH_REQUEST_SHORT);
    return body;
}

struct Reply {
    uint8_t packet_type = 0;
    ipx::Address source;
    RequestHeader header{};
    std::vector<uint8_t> body;
};

// A machine on the network that speaks the request protocol by hand.
struct Peer {
    // All packet buffers share this segment: the listen ECB at 0, its fragment at 0x24, and the
    // receive buffer from 0x100 to 0x4E7. For sending, the ECB is at 0x600, the packet at 0x700,
    // and the address lookup uses 0x800 and 0x820.
    static constexpr uint16_t SEG = 0x2000;
    // Declared before ipx and code because both are constructed from it.
    x86::Machine m;
    ipx::Ipx ipx;
    x86::CodeSegment code;
    uint16_t socket = 0;
    std::vector<Reply> inbox;
    ipx::Address server;
    uint16_t connection = NO_CONNECTION;
    uint8_t sequence = 0;
    uint16_t psp = 0x0777;

    Peer(std::shared_ptr<x86::Clock> clock, ipx::Network& net, uint8_t node, unsigned segment = 0)
        : m(clock), ipx(m), code(m, 0x3000) {
        net.attach(ipx, segment, ipx::node_of(node));
        x86::Regs r;
        // IPX takes a socket number of 0 as a request to assign a free one, and 0xFF in AL keeps
        // the socket open until it is closed explicitly.
        r.set_bx(ipx::FN_OPEN_SOCKET);
        r.set_al(0xFF);
        r.set_dx(0);
        m.call(ipx.entry(), r);
        // IPX hands back the socket high byte first, so the bytes are swapped: DX = 0x0340 becomes
        // 0x4003.
        socket = uint16_t(r.dx() << 8 | r.dx() >> 8);
        // The handler captures this, so a Peer must stay at one address for as long as packets can
        // arrive.
        FarPtr esr = code.add([this](x86::Regs& rr) { received(FarPtr{rr.es, rr.si()}); });
        ipx::Ecb e{};
        e.esr = esr.to_dword();
        e.set_socket(socket);
        e.fragment_count = 1;
        m.memory().write(FarPtr{SEG, 0}, e);
        m.memory().write(FarPtr{SEG, 0x24}, ipx::Fragment{FarPtr{SEG, 0x100}.to_dword(), 1000});
        listen();
    }
    // A listen ECB serves one packet, so this is called once at construction and again after each
    // reception.
    void listen() {
        x86::Regs r;
        r.set_bx(ipx::FN_LISTEN);
        r.es = SEG;
        r.set_si(0);
        m.call(ipx.entry(), r);
    }
    void received(FarPtr) {
        ipx::Header h = m.memory().read<ipx::Header>(FarPtr{SEG, 0x100});
        Reply rep;
        rep.packet_type = h.packet_type;
        rep.source = h.source;
        rep.header = m.memory().read<RequestHeader>(FarPtr{SEG, 0x100 + 30});
        // The body starts after 39 bytes, 30 of IPX header and 9 of request header. A packet
        // length of 45 gives 6 body bytes; 39 or less gives an empty body.
        unsigned len = h.length() > 39 ? h.length() - 39u : 0;
        rep.body = m.memory().read_bytes(FarPtr{SEG, 0x100 + 39}, len);
        inbox.push_back(rep);
        // Listening resumes only after the packet has been copied out, since the next one lands in
        // the same buffer.
        listen();
    }
    // Sends one request packet; returns nothing.
    void send(uint16_t code, const std::vector<uint8_t>& body, uint8_t seq, uint16_t conn, uint16_t from_psp,
              std::optional<ipx::Address> to = std::nullopt) {
        ipx::Ecb e{};
        e.set_socket(socket);
        e.fragment_count = 1;
        ipx::Address dest = to.value_or(server);
        m.memory().write(FarPtr{SEG, 0x800}, dest);
        x86::Regs t;
        // Asks IPX for the node to address on the local wire, which the ECB needs besides the
        // final destination. The answer is copied out before the packet is written, because a body
        // over 217 bytes runs from 0x727 into the area at 0x800.
        t.set_bx(ipx::FN_GET_LOCAL_TARGET);
        t.es = SEG;
        t.set_si(0x800);
        t.set_di(0x820);
        m.call(ipx.entry(), t);
        auto immediate = m.memory().read_bytes(FarPtr{SEG, 0x820}, 6);
        std::memcpy(e.immediate.data(), immediate.data(), 6);
        m.memory().write(FarPtr{SEG, 0x600}, e);
        m.memory().write(FarPtr{SEG, 0x624}, ipx::Fragment{FarPtr{SEG, 0x700}.to_dword(), uint16_t(39 + body.size())});
        PacketHead p{};
        p.ipx.packet_type = PACKET_TYPE_REQUEST;
        p.ipx.destination = dest;
        p.request = {seq, conn, from_psp, code, 0};
        m.memory().write(FarPtr{SEG, 0x700}, p);
        m.memory().write_bytes(FarPtr{SEG, 0x700 + 39}, body);
        x86::Regs r;
        r.set_bx(ipx::FN_SEND);
        r.es = SEG;
        r.set_si(0x600);
        m.call(ipx.entry(), r);
    }
    // Lets virtual time pass until a reply arrives (at most `ms`).
    std::optional<Reply> wait(unsigned ms = 200) {
        // Each step is 100 microseconds, so 200 ms allows 2000 steps. A reply already queued is
        // returned without advancing the clock, oldest first.
        for (unsigned i = 0; i < ms * 10 && inbox.empty(); ++i) m.clock().advance_us(100);
        if (inbox.empty()) return std::nullopt;
        Reply r = inbox.front();
        inbox.erase(inbox.begin());
        return r;
    }
    // One request under the sequence rule: the sequence advances after an accepted reply other than busy or
    // unknown connection.
    std::optional<Reply> call(uint16_t code, const std::vector<uint8_t>& body) {
        send(code, body, sequence, connection, psp);
        std::optional<Reply> r = wait();
        // With no reply the sequence also stays put, so the next call repeats the same number. It
        // is one byte and wraps from 255 to 0.
        if (r && r->header.result != RESULT_SERVER_BUSY && r->header.result != RESULT_UNKNOWN_CONNECTION) ++sequence;
        return r;
    }
    // Sends the same packet again while no reply comes, as the client's retries do.
    std::optional<Reply> resend_until_answered(uint16_t code, const std::vector<uint8_t>& body, uint8_t seq, uint16_t conn,
                                               unsigned tries = 5) {
        // Waits before sending, so the caller must have sent the first packet. Five tries mean up
        // to five resends and six waits of 50 ms, 300 ms in all. The sequence member is left
        // alone.
        for (unsigned i = 0; i < tries; ++i) {
            if (std::optional<Reply> r = wait(50)) return r;
            send(code, body, seq, conn, psp);
        }
        return wait(50);
    }
    uint16_t attach(uint8_t type, const std::string& user, PasswordValue pw, uint16_t user_number = 0,
                    uint16_t proof = 0, uint16_t offer = 1000) {
        auto body = attach_body(type, user, pw, user_number, proof, offer);
        uint16_t saved = connection;
        // The request goes out with no connection id. The former id is then restored, so a refused
        // or unanswered attach keeps the existing connection.
        connection = NO_CONNECTION;
        std::optional<Reply> r = call(REQ_ATTACH, body);
        connection = saved;
        // 0xEEEE marks a missing reply; last then still holds the reply of an earlier attach.
        if (!r) return 0xEEEE;
        if (r->header.result == RESULT_OK) connection = r->header.connection_id;
        last = *r;
        return r->header.result;
    }
    Reply last;
};

// The server's PC, its drive C over a host folder, and the network with one peer.
struct ServerRig {
    // Declared first because the network and the spare machine below are initialised from it.
    std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>();
    ipx::Network net{clock};
    HostDrive drive;
    ControlFiles files;
    std::unique_ptr<pc::DosPc> pc;
    std::unique_ptr<ipx::Ipx> ipx;
    std::unique_ptr<Server> server;

    // Builds the server PC (with IPX unless told otherwise) and writes the control files.
    void build(bool with_ipx = true, ipx::Ipx::Config cfg = {}) {
        // The server refers to the PC and its IPX, so both are torn down before the PC is
        // replaced. Only machines are built here: a test that calls build() directly must write
        // the control files itself.
        server.reset();
        ipx.reset();
        pc = std::make_unique<pc::DosPc>(clock);
        pc->dos.map_drive('C', drive.root.string());
        if (with_ipx) {
            ipx = std::make_unique<ipx::Ipx>(pc->machine, 0xE800, cfg);
            net.attach(*ipx, 0, ipx::node_of(1));
        }
        server = std::make_unique<Server>(pc->dos, *ipx_or_dummy());
    }
    ipx::Ipx* ipx_or_dummy() {
        // The server constructor needs an Ipx reference even for a PC without IPX. This one lives
        // on a separate machine, so the server's own PC has none installed.
        if (!ipx) dummy = std::make_unique<ipx::Ipx>(spare_machine);
        return ipx ? ipx.get() : dummy.get();
    }
    std::string start(const std::string& tail = "") {
        // Setup happens only when no PC exists. Later starts reuse the PC and the files on disk,
        // so changes to the files member need an explicit write.
        if (!pc) {
            files.write(drive);
            fs::create_directories(drive.root / "SHARE");
            fs::create_directories(drive.root / "PUBLIC");
            build();
        }
        // The console keeps earlier output, so its length is noted to return only the text of this
        // run.
        size_t before = pc->dos.console().size();
        pc->dos.run("SERVER.EXE", tail, [&](dos::Process& p) { return server->main(p); });
        return pc->dos.console().substr(before);
    }
    // Starts the server with one parallel printer "LASER" on LPT1 (resource `id`), on 1 January 1996, 12:05.
    std::string start_with_printer(uint16_t id) {
        files.config.printers = 1;
        files.config.printer_buffer_size = 1024;
        SharedResource p{};
        p.id = id;
        p.type = RESOURCE_PRINTER;
        put_name(p.name, 16, "LASER");
        put_name(p.local_path, 48, "LPT1");
        files.resources.push_back(p);
        files.write(drive);
        fs::create_directories(drive.root / "SHARE");
        fs::create_directories(drive.root / "PUBLIC");
        fs::create_directories(drive.root / "TRELNT" / "TRLCTL" / "SLPT1");
        build();
        // Must follow build(), which creates a new PC, and precede start(), which then finds the
        // PC present and skips its own setup.
        pc->dos.set_date_time({1996, 1, 1, 12, 5, 0});
        return start();
    }
    std::string run_again(const std::string& tail) {
        // A second server object on the same DOS and IPX, gone when this returns; the first one
        // stays in place. The rig must have been built with IPX.
        Server second(pc->dos, *ipx);
        size_t before = pc->dos.console().size();
        pc->dos.run("SERVER.EXE", tail, [&](dos::Process& p) { return second.main(p); });
        return pc->dos.console().substr(before);
    }
    ipx::Address address() const { return server_address(*ipx, *server); }
    // Needs a built rig with IPX, as the server's address is read once here. Node 1 belongs to the
    // server, so each peer needs another number.
    std::unique_ptr<Peer> peer(uint8_t node = 2) {
        auto p = std::make_unique<Peer>(clock, net, node);
        p->server = address();
        return p;
    }

private:
    x86::Machine spare_machine{clock};
    std::unique_ptr<ipx::Ipx> dummy;
};

// Status Report text as the server prints it.
inline std::string report(const std::vector<std::string>& lines, bool bell = true) {
    // Needs at least one line. {"A", "B"} gives the bell, CR LF, A, CR LF, two tabs and three
    // spaces, B, CR LF.
    std::string s = bell ? "\x07" : "";
    s += "\r\n" + lines[0];
    for (size_t i = 1; i < lines.size(); ++i) s += "\r\n\t\t   " + lines[i];
    return s + "\r\n";
}

// A path body: the resource id and 64 bytes of tail.
inline std::vector<uint8_t> path_body(uint16_t id, const std::string& tail) {
    // The id goes low byte first: 0x0102 becomes 02 01. A shorter tail is zero-padded, and a
    // longer one is cut without a terminator.
    std::vector<uint8_t> b = {uint8_t(id), uint8_t(id >> 8)};
    std::vector<uint8_t> t(PATH_BYTES, 0);
    std::memcpy(t.data(), tail.data(), std::min<size_t>(tail.size(), PATH_BYTES));
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Prepends a word, low byte first, to its own copy of the body: 0x1234 puts 34 12 in front.
inline std::vector<uint8_t> word_then(uint16_t w, std::vector<uint8_t> rest) {
    rest.insert(rest.begin(), {uint8_t(w), uint8_t(w >> 8)});
    return rest;
}

inline std::vector<uint8_t> io_body(uint16_t handle, uint32_t offset, uint16_t count, uint16_t remaining,
                                    const std::vector<uint8_t>& data = {}) {
    // The fixed part is 10 bytes: handle at 0, offset at 2, count at 6, remaining at 8. The count
    // is not taken from data, so the two can be set to disagree.
    std::vector<uint8_t> b(10);
    std::memcpy(b.data(), &handle, 2);
    std::memcpy(b.data() + 2, &offset, 4);
    std::memcpy(b.data() + 6, &count, 2);
    std::memcpy(b.data() + 8, &remaining, 2);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Reads a word low byte first: 34 12 gives 0x1234. A body too short for it yields 0xDEAD instead
// of reading past the end.
inline uint16_t word_at(const std::vector<uint8_t>& b, size_t at) { return b.size() >= at + 2 ? uint16_t(b[at] | b[at + 1] << 8) : 0xDEAD; }

} // namespace servertest
