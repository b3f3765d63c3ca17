#include "platform/ipx/udp.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/net_pcs.h"

#include <ostream>

namespace {

using namespace cardsim::net;

// "NODE:SOCKET" in hex, as net-server prints it.
bool parse_address(const std::string& text, ipx::Address& a) {
    if (text.size() != 17 || text[12] != ':') return false;
    auto hex = [](const std::string& s, size_t at, size_t n, unsigned long& v) {
        std::string part = s.substr(at, n);
        if (part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        v = std::stoul(part, nullptr, 16);
        return true;
    };
    a = {};
    for (size_t i = 0; i < 6; ++i) {
        unsigned long b;
        if (!hex(text, i * 2, 2, b)) return false;
        a.node[i] = uint8_t(b);
    }
    unsigned long socket;
    if (!hex(text, 13, 4, socket)) return false;
    a.set_socket(uint16_t(socket));
    return true;
}

// The client PC in a process of its own, on the IPX hub: attaches to the server at --server, maps a drive
// to its shared directory and runs the commands (separated by ","), with drive C over --local DIR.
int run_client(const cardsim::Args& args, std::ostream& out) {
    int port = std::stoi(cardsim::option(args, "--port", std::to_string(ipx::DEFAULT_HUB_PORT)));
    fs::path local = cardsim::option(args, "--local", ".");
    ipx::Address server{};
    if (!parse_address(cardsim::option(args, "--server", ""), server) || port < 1 || port > 65535 || !fs::is_directory(local)) {
        out << "cardsim net-client: needs --server NODE:SOCKET (as net-server prints it), --local DIR and a hub --port\n";
        return 2;
    }
    std::vector<std::vector<std::string>> commands(1);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port" || args[i] == "--local" || args[i] == "--server") {
            ++i;
            continue;
        }
        if (args[i] == ",") commands.emplace_back();
        else commands.back().push_back(args[i]);
    }
    std::erase_if(commands, [](const auto& c) { return c.empty(); });
    if (commands.empty()) {
        out << "cardsim net-client: no commands\n";
        return 2;
    }
    auto clock = std::make_shared<x86::Clock>();
    std::unique_ptr<ipx::UdpLink> link;
    try {
        ClientPc client(clock, local, [&](ipx::Ipx& i) { link = std::make_unique<ipx::UdpLink>(i, uint16_t(port)); });
        if (!client.start(server, out)) return 1;
        bool ok = true;
        client.run([&](Program& p) {
            for (const auto& c : commands) ok = ok && client_command(p, c, out);
        });
        // Detach at the end, so that repeated runs do not use up the server's connections.
        x86::Regs detach;
        detach.set_bx(peernet::client::CLIENT_API_DETACH_ALL);
        client.pc.machine.call(client.client->api_entry(), detach);
        peernet::client::Statistics st = client.client->statistics();
        if (!ok)
            out << st.requests_sent << " requests sent, " << st.timeouts << " timeouts, " << st.send_failures
                << " send failures, " << st.receive_errors << " receive errors\n";
        return ok ? 0 : 1;
    } catch (const std::runtime_error& e) {
        out << "cardsim net-client: " << e.what() << "\n";
        return 1;
    }
}

const cardsim::Command command{"net-client",
                               "--server NODE:SOCKET --local DIR [--port N] COMMAND [, COMMAND...]  the client PC on the IPX hub "
                               "(put, get, dir, del, md, rd, print LOCAL [LPTn])",
                               run_client};

} // namespace
