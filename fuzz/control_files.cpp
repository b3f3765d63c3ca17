// The server's control files as the input gives them: a length word and the SERVER file's bytes, a length
// word and the RESOURCE file's bytes, and the USER file in the rest. The server starts on them; when it
// stays up, a peer attaches with the name and password of the USER file's first record (and with a name no
// record holds), which makes the server read the USER records, and asks for a directory share's listing.
#include "fuzz/input_parts.h"
#include "tests/peernet/hostile/wire.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace hostile;

struct Caller {
    std::shared_ptr<x86::Clock> clock;
    LocalAttacker& peer;
    ipx::Address server;
    uint16_t connection = NO_CONNECTION;
    uint8_t sequence = 0;

    std::optional<std::vector<uint8_t>> call(uint16_t code, const std::vector<uint8_t>& body) {
        PacketHead h{};
        h.ipx.packet_type = PACKET_TYPE_REQUEST;
        h.ipx.destination = server;
        h.request = {sequence, connection, 0x0777, code, 0};
        std::vector<uint8_t> packet = bytes_of(h);
        packet.insert(packet.end(), body.begin(), body.end());
        peer.put(packet, std::nullopt);
        for (unsigned i = 0; i < 400; ++i) {
            clock->advance_us(100);
            if (std::optional<std::vector<uint8_t>> p = peer.take()) {
                ++sequence;
                return p;
            }
        }
        return std::nullopt;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> server_file = take_part(data, size), resource_file = take_part(data, size);
    std::vector<uint8_t> user_file(data, data + size);
    auto clock = std::make_shared<x86::Clock>();
    HostDrive drive;
    fs::create_directories(drive.root / "SHARE");
    drive.write("TRELNT/TRLCTL/SERVER", server_file);
    drive.write("TRELNT/TRLCTL/RESOURCE", resource_file);
    drive.write("TRELNT/TRLCTL/USER", user_file);
    ipx::Network net(clock);
    pc::DosPc pc(clock);
    pc.dos.map_drive('C', drive.root.string());
    ipx::Ipx ipx(pc.machine);
    net.attach(ipx, 0, ipx::node_of(1));
    Server server(pc.dos, ipx);
    pc.dos.run("SERVER.EXE", "", [&](dos::Process& p) { return server.main(p); });
    LocalAttacker peer(clock, net, 2);
    Caller c{clock, peer, server_address(ipx, server)};
    UserRecord first{};
    if (user_file.size() >= sizeof(UserFileHeader) + sizeof first)
        std::memcpy(&first, user_file.data() + sizeof(UserFileHeader), sizeof first);
    PasswordValue pw;
    std::memcpy(pw.data(), first.password, 4);
    std::string name(reinterpret_cast<const char*>(first.name), strnlen(reinterpret_cast<const char*>(first.name), 16));
    c.call(REQ_ATTACH, attach_body(ATTACH_TYPE_ATTACH, "NOBODY", pw, 0, 0, 1000));
    std::optional<std::vector<uint8_t>> r = c.call(REQ_ATTACH, attach_body(ATTACH_TYPE_ATTACH, name, pw, 0, 0, 1000));
    if (r && r->size() >= sizeof(PacketHead)) {
        PacketHead h;
        std::memcpy(&h, r->data(), sizeof h);
        if (h.request.result == RESULT_OK) {
            c.connection = h.request.connection_id;
            c.call(REQ_FIND_FIRST, word_then(0x10, path_body(0x0101, "\\*.*")));
        }
    }
    return 0;
}
