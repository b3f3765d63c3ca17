/*
 * Puts the client's PC and a scripted server on one in-process IPX network, so that tests can
 * drive the client and look at each packet it sends. The client side goes through load() first,
 * then attach() and the other API calls. On the server side a packet completes a listen, whose
 * handler records it, listens again and sends what the script or the standard answer says. Both
 * machines share one clock, so delays and time stamps can be compared. A test changes the server
 * through its public fields, which are read when a packet arrives.
 */
#pragma once
#include "peernet/client/client.h"
#include "peernet/protocol.h"
#include "platform/ipx/ipx.h"
#include "platform/ipx/network.h"
#include "platform/pc/dos_pc.h"

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace rig {

using x86::FarPtr;
using namespace peernet;

// IPX calls take socket numbers high byte first: 4123h becomes 2341h. The cast drops the bits that
// the shift moves above 16.
inline uint16_t be_swap(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// A request as the scripted server saw it.
struct Seen {
    RequestHeader header;
    std::vector<uint8_t> body;
    ipx::Address source;
    // Time on the shared clock when the request was handled, for measuring the gaps between
    // retries.
    uint64_t at_ns;
};

// What the server does with one request.
struct Answer {
    // Drop records the request but sends nothing, as if the reply had been lost.
    enum Kind { Reply, Drop } kind = Reply;
    uint16_t result = 0;
    std::vector<uint8_t> body;
    uint64_t delay_ns = 0;
    // Deviations for stale or foreign replies.
    std::optional<uint8_t> sequence;
    // An empty value keeps what the request carried, so a plain answer matches its request without
    // further settings.
    std::optional<uint16_t> connection_id;
    std::optional<uint16_t> from_socket;
    bool error_reply = false;  // busy and unknown connection: the request's code comes back

    static Answer dropped() {
        Answer a;
        a.kind = Drop;
        return a;
    }
};

// A small server written for the tests: it listens on its request socket and on the lookup socket, records
// every request and answers as its script says. Without a script it attaches with connection id 0100h and
// answers everything else with success and no body.
class ScriptedServer {
public:
    static constexpr uint16_t REQUEST_SOCKET = 0x4123;
    static constexpr uint16_t CONNECTION_ID = 0x0100;
    static constexpr uint16_t USER_NUMBER = 0x0507;

    // The network is used only while the constructor runs: the lambda attaches the server's IPX
    // and is not kept.
    ScriptedServer(std::shared_ptr<x86::Clock> clock, ipx::Network& net, unsigned segment, ipx::Node node,
                   std::string name)
        : ScriptedServer(clock, std::move(name), [&](ipx::Ipx& i) { net.attach(i, segment, node); }) {}

    // A server whose IPX the caller connects (to the UDP tunnel, say).
    ScriptedServer(std::shared_ptr<x86::Clock> clock, std::string name, const std::function<void(ipx::Ipx&)>& attach)
        : m(clock), ipx(m, 0xE800), name_(std::move(name)) {
        // IPX must be connected before the sockets are opened. Each handler is bound before the
        // first listen that names it, so that no packet can complete without one.
        attach(ipx);
        open(REQUEST_SOCKET);
        open(SOCKET_SERVER_LOOKUP);
        m.bind(ESR_REQUEST, [this](x86::Regs& r) { on_request(FarPtr{r.es, r.si()}); });
        m.bind(ESR_LOOKUP, [this](x86::Regs& r) { on_lookup(FarPtr{r.es, r.si()}); });
        // Two listens are posted for requests, so a second packet finds a buffer while the first
        // is being handled. They lie at ECB 0000h and 0040h, with buffers at 1000h and 1300h.
        for (unsigned i = 0; i < 2; ++i) listen(REQUEST_ECB + uint16_t(i * 0x40), REQUEST_BUF + uint16_t(i * 0x300),
                                                REQUEST_SOCKET, ESR_REQUEST);
        listen(LOOKUP_ECB, LOOKUP_BUF, SOCKET_SERVER_LOOKUP, ESR_LOOKUP);
        open(MESSAGE_SOCKET);
        m.bind(ESR_MESSAGE, [this](x86::Regs& r) { on_message(FarPtr{r.es, r.si()}); });
        listen(MESSAGE_ECB, MESSAGE_BUF, MESSAGE_SOCKET, ESR_MESSAGE);
    }

    // Sends `payload` behind an IPX header to the client's message socket (or `to_socket`) at `node` from the
    // rig's message socket (the answers are kept in `messages`) or, with `from_request_socket`, from the
    // request socket as the server's notices and replies come; `length` cuts the packet short.
    static constexpr uint16_t MESSAGE_SOCKET = 0x4124;
    std::vector<std::vector<uint8_t>> messages;  // whole packets, header included
    // With `length` 0 the whole packet goes out. Other values count from the start of the IPX
    // header, so 30 leaves the header alone.
    void message(const ipx::Node& node, std::vector<uint8_t> payload, bool from_request_socket = false,
                 size_t length = 0, uint16_t to_socket = SOCKET_CLIENT_MESSAGE) {
        ipx::Header h{};
        h.packet_type = 4;
        // The network number that Rig gives its network.
        h.destination.set_network_number(0x10);
        h.destination.node = node;
        h.destination.set_socket(to_socket);
        std::vector<uint8_t> packet(30);
        std::memcpy(packet.data(), &h, 30);
        packet.insert(packet.end(), payload.begin(), payload.end());
        if (length) packet.resize(length);
        send(packet, node, from_request_socket ? REQUEST_SOCKET : MESSAGE_SOCKET);
    }

    x86::Machine m;
    ipx::Ipx ipx;
    std::vector<Seen> seen;
    std::function<Answer(const Seen&)> script;
    bool answer_lookups = true;
    std::vector<std::vector<uint8_t>> lookups;  // payloads of the queries
    // The lookup answer's payload may be changed before it goes out (to test what the client ignores).
    std::function<void(std::vector<uint8_t>&)> lookup_tamper;
    uint16_t max_request = 1024, max_reply = 1024;
    uint8_t reconnect_flag = 0;
    PasswordValue password{1, 2, 3, 4};  // the one the rig's attach blocks carry

    // Returns copies in order of arrival, so the result stays valid while further requests are
    // recorded. Called from a script, it already includes the request being answered.
    std::vector<Seen> of_code(uint16_t code) const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.header.code == code) out.push_back(s);
        return out;
    }

    // The default answer for a request.
    Answer standard(const Seen& s) const {
        Answer a;
        // A body too short for an attach request is refused before its type byte is read.
        if (s.header.code == REQ_ATTACH && s.body.size() < ATTACH_REQUEST_SHORT) {
            a.result = RESULT_FAILED;
        } else if (s.header.code == REQ_ATTACH) {
            AttachReply reply{};
            // The reply repeats the type that was asked for, except on a reconnect, where the test
            // chooses the flag.
            reply.flag = s.body[0] == ATTACH_TYPE_RECONNECT ? reconnect_flag : s.body[0];
            reply.max_request = max_request;
            reply.max_reply = max_reply;
            bool full = s.body[0] == ATTACH_TYPE_ATTACH;
            if (full) {
                // The seed depends on the user number, the client's address and the password, so
                // it fits only a client that attached with the same password.
                reply.seed = attach_seed(USER_NUMBER, s.source.node, s.source.socket(), password);
                reply.user_number = USER_NUMBER;
            }
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&reply);
            // Only the full attach carries seed and user number; the other types end after
            // ATTACH_REPLY_SHORT bytes.
            a.body.assign(bytes, bytes + (full ? sizeof reply : ATTACH_REPLY_SHORT));
            // The request came without a valid connection id, so the reply has to bring the new
            // one instead of repeating the old.
            a.connection_id = CONNECTION_ID;
        }
        return a;
    }

private:
    // Nothing is stored at these addresses: they only have to differ, so that the machine can tell
    // which bound handler to call.
    static constexpr FarPtr ESR_REQUEST{0x3000, 0x0000}, ESR_LOOKUP{0x3000, 0x0010}, ESR_MESSAGE{0x3000, 0x0020};
    // The areas must not overlap. Eight send ECBs of 40h bytes fill 0100h to 02FFh, and eight send
    // buffers of 300h bytes fill 3000h to 47FFh, below the message buffer.
    static constexpr uint16_t SEG = 0x2000, REQUEST_ECB = 0x0000, LOOKUP_ECB = 0x0080, MESSAGE_ECB = 0x00C0,
                              SEND_ECB = 0x0100, REQUEST_BUF = 0x1000, LOOKUP_BUF = 0x2000, SEND_BUF = 0x3000,
                              MESSAGE_BUF = 0x5000;

    // IPX takes its function number in BX, so a value that the caller put there is replaced.
    x86::Regs call(uint8_t fn, x86::Regs r = {}) {
        r.set_bx(fn);
        m.call(ipx.entry(), r);
        return r;
    }
    void open(uint16_t socket) {
        x86::Regs r;
        r.set_dx(be_swap(socket));
        call(ipx::FN_OPEN_SOCKET, r);
    }
    // The fragment list follows the 24h bytes of the fixed ECB part. Its one fragment takes 2F0h
    // bytes, which leaves 10h free before the next buffer.
    void listen(uint16_t ecb, uint16_t buffer, uint16_t socket, FarPtr esr) {
        ipx::Ecb e{};
        e.esr = esr.to_dword();
        e.set_socket(socket);
        e.fragment_count = 1;
        m.memory().write(FarPtr{SEG, ecb}, e);
        m.memory().write(FarPtr{SEG, uint16_t(ecb + 0x24)}, ipx::Fragment{FarPtr{SEG, buffer}.to_dword(), 0x2F0});
        x86::Regs r;
        r.es = SEG;
        r.set_si(ecb);
        call(ipx::FN_LISTEN, r);
    }
    // `immediate` is the node the packet is handed to on the local network; `socket` becomes its
    // source socket.
    void send(const std::vector<uint8_t>& packet, const ipx::Node& immediate, uint16_t socket) {
        // One ECB per packet in flight, taken round-robin.
        uint16_t ecb = uint16_t(SEND_ECB + (next_send_ % 8) * 0x40);
        // The ninth packet uses the first buffer again, so no more than eight may be in flight at
        // once.
        uint16_t buf = uint16_t(SEND_BUF + (next_send_ % 8) * 0x300);
        ++next_send_;
        m.memory().write_bytes({SEG, buf}, packet);
        ipx::Ecb e{};
        e.set_socket(socket);
        e.immediate = immediate;
        e.fragment_count = 1;
        m.memory().write(FarPtr{SEG, ecb}, e);
        m.memory().write(FarPtr{SEG, uint16_t(ecb + 0x24)}, ipx::Fragment{FarPtr{SEG, buf}.to_dword(), uint16_t(packet.size())});
        x86::Regs r;
        r.es = SEG;
        r.set_si(ecb);
        call(ipx::FN_SEND, r);
    }

    // Copies all it needs out of the ECB and the buffer before it listens again, because the next
    // packet may then overwrite both. The listen also comes before the answer, so the server can
    // receive again even when the script drops the request.
    void on_request(FarPtr ecb) {
        x86::Memory& mem = m.memory();
        ipx::Ecb e = mem.read<ipx::Ecb>(ecb);
        FarPtr buf = mem.read<ipx::Fragment>(ecb + 0x24).ptr();
        ipx::Header h = mem.read<ipx::Header>(buf);
        Seen s{};
        s.header = mem.read<RequestHeader>(buf + 30);
        // 30 bytes of IPX header and 9 of request header come before the body: a length of 139
        // leaves 100 bytes. The packet must have at least 39, or the difference would wrap.
        s.body = mem.read_bytes(buf + 39, uint16_t(h.length() - 39));
        s.source = h.source;
        s.at_ns = m.clock().now();
        // Recorded before the script runs, which lets a script count the requests of a kind, the
        // present one included.
        seen.push_back(s);
        ipx::Node immediate = e.immediate;
        x86::Regs r;
        r.es = ecb.seg;
        r.set_si(ecb.off);
        call(ipx::FN_LISTEN, r);
        Answer a = script ? script(s) : standard(s);
        if (a.kind == Answer::Drop) return;
        ipx::Header out{};
        out.packet_type = PACKET_TYPE_REPLY;
        out.destination = s.source;
        // Starting from the request's own header brings sequence, connection id and PSP back
        // unchanged unless the answer replaces them.
        RequestHeader rh = s.header;
        rh.code = a.error_reply ? uint16_t(s.header.code) : uint16_t(REPLY_CODE);
        rh.result = a.result;
        if (a.sequence) rh.sequence = *a.sequence;
        if (a.connection_id) rh.connection_id = *a.connection_id;
        std::vector<uint8_t> packet(39);
        std::memcpy(packet.data(), &out, 30);
        std::memcpy(packet.data() + 30, &rh, 9);
        packet.insert(packet.end(), a.body.begin(), a.body.end());
        uint16_t from = a.from_socket.value_or(REQUEST_SOCKET);
        // A foreign source socket is opened on first use and stays open for later answers.
        if (from != REQUEST_SOCKET && !ipx.socket_open(from)) open(from);
        // The delayed send holds its own copies of packet and addresses, since the locals are gone
        // when the clock reaches it.
        if (a.delay_ns)
            m.clock().schedule_in(a.delay_ns, [this, packet, immediate, from] { send(packet, immediate, from); });
        else
            send(packet, immediate, from);
    }

    void on_message(FarPtr ecb) {
        x86::Memory& mem = m.memory();
        FarPtr buf = mem.read<ipx::Fragment>(ecb + 0x24).ptr();
        // The packet is copied out before the listen below gives the buffer back.
        messages.push_back(mem.read_bytes(buf, mem.read<ipx::Header>(buf).length()));
        x86::Regs r;
        r.es = ecb.seg;
        r.set_si(ecb.off);
        call(ipx::FN_LISTEN, r);
    }

    void on_lookup(FarPtr ecb) {
        x86::Memory& mem = m.memory();
        ipx::Ecb e = mem.read<ipx::Ecb>(ecb);
        FarPtr buf = mem.read<ipx::Fragment>(ecb + 0x24).ptr();
        ipx::Header h = mem.read<ipx::Header>(buf);
        std::vector<uint8_t> query = mem.read_bytes(buf + 30, uint16_t(h.length() - 30));
        lookups.push_back(query);
        x86::Regs r;
        r.es = ecb.seg;
        r.set_si(ecb.off);
        call(ipx::FN_LISTEN, r);
        // The name takes bytes 8 to 23 of the query, so fewer than 24 cannot hold it. Such a query
        // is still kept in `lookups`.
        if (!answer_lookups || query.size() < 24) return;
        Name asked{};
        std::memcpy(asked.data(), query.data() + 8, 16);
        // Padded with zeros to 16 bytes and cut there, so the comparison needs the same padding in
        // the query.
        Name mine{};
        std::memcpy(mine.data(), name_.data(), std::min<size_t>(16, name_.size()));
        if (asked != mine) return;
        // The reply is built over the query: two resources allowed, one shared.
        std::vector<uint8_t> payload(lookup_reply_length(2), 0);
        // Whatever the reply does not set keeps the query's bytes, and the part beyond a shorter
        // query stays zero.
        std::memcpy(payload.data(), query.data(), std::min(query.size(), payload.size()));
        LookupReply reply{};
        std::memcpy(&reply, payload.data(), sizeof reply);
        std::memcpy(reply.signature, LOOKUP_REPLY_SIGNATURE, 3);
        reply.server_name = mine;
        // The socket goes high byte first: 41h, then 23h.
        reply.request_socket_be[0] = uint8_t(REQUEST_SOCKET >> 8);
        reply.request_socket_be[1] = uint8_t(REQUEST_SOCKET);
        reply.free_connections = 5;
        reply.resource_count = 1;
        std::memcpy(payload.data(), &reply, sizeof reply);
        // Runs after all fields are filled in, so that a test can spoil any of them.
        if (lookup_tamper) lookup_tamper(payload);
        ipx::Header out{};
        out.packet_type = h.packet_type;
        out.destination = h.source;
        std::vector<uint8_t> packet(30);
        std::memcpy(packet.data(), &out, 30);
        packet.insert(packet.end(), payload.begin(), payload.end());
        send(packet, e.immediate, SOCKET_SERVER_LOOKUP);
    }

    std::string name_;
    unsigned next_send_ = 0;
};

// A scratch host directory for the client's drive C.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        // A random number in the name keeps test programs that run at the same time out of each
        // other's directories.
        path = std::filesystem::temp_directory_path() / ("client_test_" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    void write(const std::string& rel, const std::string& text) {
        // `rel` may name subdirectories, which are created as needed. Binary mode keeps line ends
        // as given.
        std::filesystem::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << text;
    }
};

// The client's PC and one server on the in-process network.
struct Rig {
    // The order of the members matters: the clock comes first because all others run on it, the
    // network comes before the server that attaches to it, and the PC before the client that uses
    // its DOS.
    std::shared_ptr<x86::Clock> clock = std::make_shared<x86::Clock>();
    ipx::Network net{clock, 0x00000010};
    TempDir drive_c;
    pc::DosPc pc{clock};
    // Filled in by the constructor body, since it needs the configuration passed there.
    std::optional<ipx::Ipx> client_ipx;
    peernet::client::Client client{pc.dos};
    ScriptedServer server{clock, net, 0, ipx::node_of(2), "FILESRV"};

    // Program memory of the test's own "utility" that calls the API.
    static constexpr uint16_t APP = 0x8000;

    explicit Rig(ipx::Ipx::Config config = {}) {
        pc.dos.map_drive('C', drive_c.path.string());
        // The same segment as the server's IPX, which does no harm as each machine has its own
        // memory.
        client_ipx.emplace(pc.machine, 0xE800, config);
        net.attach(*client_ipx, 0, ipx::node_of(1));
    }

    // Runs the client's main as a DOS process and returns its exit code, with `tail` as the
    // command line. The API has an entry to call only after this.
    int load(const std::string& tail = "") {
        return pc.dos.run("CLIENT.EXE", tail, [this](dos::Process& p) { return client.main(p); });
    }
    const std::string& console() { return pc.bios.teletype(); }

    // The API through its far entry.
    x86::Regs api(uint16_t function, x86::Regs r = {}) {
        // The function number goes in BX and replaces the caller's value; the other registers pass
        // through both ways.
        r.set_bx(function);
        pc.machine.call(client.api_entry(), r);
        return r;
    }
    // An attach block at APP:0 for the scripted server.
    FarPtr block(const std::string& server = "FILESRV", const std::string& user = "alice",
                 PasswordValue pw = {1, 2, 3, 4}, uint16_t at = 0) {
        x86::Memory& mem = pc.machine.memory();
        FarPtr b{APP, at};
        // The block is 30h bytes long: server name at 0, address at 10h, user name at 1Ch and
        // password at 2Ch. Clearing it pads the names, which may have 16 characters each, and
        // removes what an earlier block left.
        auto zero = mem.span(b, 0x30);
        std::fill(zero.begin(), zero.end(), 0);
        mem.write_bytes(b, std::span(reinterpret_cast<const uint8_t*>(server.data()), server.size()));
        ipx::Address a;
        a.set_network_number(0x10);
        a.node = ipx::node_of(2);
        a.set_socket(ScriptedServer::REQUEST_SOCKET);
        mem.write(b + 0x10, a);
        mem.write_bytes(b + 0x1C, std::span(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
        mem.write(b + 0x2C, pw);
        return b;
    }
    x86::Regs attach(FarPtr b) {
        x86::Regs r;
        r.es = b.seg;
        r.set_di(b.off);
        return api(peernet::client::CLIENT_API_ATTACH, r);
    }
    // A raw request through API function 1 on connection `conn`, with one request and one reply fragment.
    x86::Regs raw(uint8_t conn, uint16_t code, std::vector<uint8_t> body = {}, uint16_t reply_len = 16) {
        x86::Memory& mem = pc.machine.memory();
        // Request data lies at 200h and the reply buffer at 400h, so a body of up to 200h bytes
        // stays clear of the reply.
        mem.write_bytes({APP, 0x200}, body);
        // Three descriptors are written, but only the first is used; the others are zero.
        peernet::client::FragmentDescriptor req[3] = {{FarPtr{APP, 0x200}.to_dword(), uint16_t(body.size())}};
        peernet::client::FragmentDescriptor rep[3] = {{FarPtr{APP, 0x400}.to_dword(), reply_len}};
        mem.write(FarPtr{APP, 0x100}, req);
        mem.write(FarPtr{APP, 0x120}, rep);
        x86::Regs r;
        r.set_bp(conn);
        r.set_ax(code);
        r.es = APP;
        r.set_di(0x100);
        // An empty body is passed as no request fragment at all, not as one of length 0.
        r.set_cx(body.empty() ? 0 : 1);
        r.ds = APP;
        r.set_si(0x120);
        r.set_dx(1);
        return api(peernet::client::CLIENT_API_RAW_REQUEST, r);
    }
    uint16_t ticks() const { return client_ipx->interval_marker(); }
};

// Whole nanoseconds: the division drops the fraction.
constexpr uint64_t TICK_NS = ipx::Ipx::TICK_NUM / ipx::Ipx::TICK_DEN;

} // namespace rig
