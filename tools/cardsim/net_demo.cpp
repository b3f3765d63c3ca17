#include "platform/ipx/network.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/net_pcs.h"

#include <ostream>

namespace {

using namespace cardsim::net;

// Two PCs on one simulated network: the server shares --share DIR (a temporary folder when none is given),
// the client maps a drive to it, copies a file in and out, lists the directory and tells what it did.
int run_demo(const cardsim::Args& args, std::ostream& out) {
    std::unique_ptr<TempDir> temporary;
    fs::path share = shared_directory(cardsim::option(args, "--share", ""), temporary, "net-demo", out);
    if (share.empty()) return 2;
    auto clock = std::make_shared<x86::Clock>();
    ipx::Network network(clock);
    ServerPc server(clock, share, [&](ipx::Ipx& i) { network.attach(i, 0, ipx::node_of(1)); });
    if (!server.start(out)) return 1;
    out << "server " << SERVER_NAME << " shares " << share.string() << " as " << RESOURCE_NAME << "\n";
    TempDir local("client");
    std::vector<uint8_t> text;
    for (unsigned i = 0; i < 5000; ++i) text.push_back(uint8_t("0123456789abcdef\r\n"[i % 18]));
    write_file(local.path / "LOCAL.TXT", text.data(), text.size());
    ClientPc client(clock, local.path, [&](ipx::Ipx& i) { network.attach(i, 0, ipx::node_of(2)); });
    if (!client.start(server.address(), out)) return 1;
    bool ok = true;
    client.run([&](Program& p) {
        const std::vector<std::vector<std::string>> steps = {
            {"put", "LOCAL.TXT", "NETDEMO.TXT"}, {"get", "NETDEMO.TXT", "BACK.TXT"}, {"dir"}, {"del", "NETDEMO.TXT"}};
        for (const auto& s : steps) ok = client_command(p, s, out) && ok;
    });
    std::ifstream back(local.path / "BACK.TXT", std::ios::binary);
    std::vector<uint8_t> returned{std::istreambuf_iterator<char>(back), {}};
    bool same = returned == text;
    out << (same ? "the copy that came back is the same, byte for byte\n" : "the copy that came back differs\n");
    return ok && same ? 0 : 1;
}

const cardsim::Command command{"net-demo", "[--share DIR]  two PCs: a DOS program copies files through a shared directory",
                               run_demo, 50};

} // namespace
