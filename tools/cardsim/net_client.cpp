/*
 * Checks a server address and a list of file commands from the command line, then runs the
 * commands on a simulated client PC that reaches the server through a UDP link to the hub. The
 * option's validator and run_client share one address parser, so a malformed address is refused
 * before any PC is built. run_client splits the words into commands, starts the client, runs them
 * all inside one DOS program and then detaches. The result is 0 only when every command succeeded.
 */
#include "platform/ipx/udp.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/net_pcs.h"
#include "tools/cardsim/options.h"

#include <memory>
#include <ostream>

namespace {

using namespace cardsim::net;

// "NODE:SOCKET" in hex, as net-server prints it.
bool parse_address(const std::string& text, ipx::Address& a) {
    // Twelve node digits, the colon and four socket digits make 17: "000000000002:0451" gives a
    // last node byte of 2 and socket 0x0451.
    if (text.size() != 17 || text[12] != ':') return false;
    auto hex = [](const std::string& s, size_t at, size_t n, unsigned long& v) {
        std::string part = s.substr(at, n);
        // std::stoul alone would accept a leading blank, a sign or "0x", so the characters are
        // checked first.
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

struct ClientOptions {
    std::string server;
    std::string local = ".";
    int port = ipx::DEFAULT_HUB_PORT;
    std::vector<std::string> words;
};

// The client PC in a process of its own, on the IPX hub: attaches to the server at --server, maps a drive
// to its shared directory and runs the commands (separated by ","), with drive C over --local DIR.
int run_client(const ClientOptions& o, std::ostream& out) {
    const int port = o.port;
    const fs::path local = o.local;
    ipx::Address server{};
    parse_address(o.server, server);
    std::vector<std::vector<std::string>> commands(1);
    for (const std::string& word : o.words) {
        if (word == ",") commands.emplace_back();
        else commands.back().push_back(word);
    }
    // "put A B , , dir" leaves an empty list between the commas; client_command reads words[0], so
    // empty lists must go.
    std::erase_if(commands, [](const auto& c) { return c.empty(); });
    if (commands.empty()) throw cardsim::UsageError("COMMAND: no commands between the commas");
    auto clock = std::make_shared<x86::Clock>();
    std::unique_ptr<ipx::UdpLink> link;
    try {
        // The callback runs inside the constructor, before the resident client is created, so link
        // has to exist by then.
        ClientPc client(clock, local, [&](ipx::Ipx& i) { link = std::make_unique<ipx::UdpLink>(i, uint16_t(port)); });
        if (!client.start(server, out)) return 1;
        bool ok = true;
        client.run([&](Program& p) {
            // After the first failure the && skips the remaining commands, but the detach below
            // still runs.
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

cardsim::Run define(CLI::App& app) {
    // Shared, because the parser fills the fields after this function has returned and the
    // returned lambda reads them later still.
    auto o = std::make_shared<ClientOptions>();
    app.add_option("--server", o->server, "the server's address, as net-server prints it")
        ->required()
        ->type_name("NODE:SOCKET")
        ->check(CLI::Validator(
            [](const std::string& text) {
                ipx::Address a;
                return parse_address(text, a) ? std::string() : "must be NODE:SOCKET in hex, as net-server prints it";
            },
            ""));
    app.add_option("--local", o->local, "the directory the client's drive C holds")->check(CLI::ExistingDirectory);
    cardsim::add_hub_port(app, o->port);
    app.add_option("COMMAND", o->words,
                   "commands separated by \",\": put, get, dir, del, md, rd, print LOCAL [LPTn]")
        ->required();
    return [o](std::ostream& out) { return run_client(*o, out); };
}

const cardsim::Command command{"net-client", "the client PC on the IPX hub: runs file commands on the server's share",
                               define};

} // namespace
