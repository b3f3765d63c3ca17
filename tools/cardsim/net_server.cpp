#include "platform/ipx/udp.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/net_pcs.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/stop_signal.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <memory>
#include <ostream>

namespace {

using namespace cardsim::net;

struct ServerOptions {
    std::string share;
    int port = ipx::DEFAULT_HUB_PORT;
    long seconds = 60;
    std::string printer_out;
    unsigned connections = 4;
};

// The server PC in a process of its own, on the IPX hub: shares --share DIR and its printer for --seconds (wall
// clock) or until SIGINT or SIGTERM; what the printer receives goes to --printer-out FILE.
int run_server(const ServerOptions& o, std::ostream& out) {
    const fs::path share = o.share, printer_out = o.printer_out;
    const int port = o.port;
    const long seconds = o.seconds;
    cardsim::stop_on_signals();
    auto clock = std::make_shared<x86::Clock>();
    std::unique_ptr<ipx::UdpLink> link;
    try {
        ServerPc server(clock, share, [&](ipx::Ipx& i) { link = std::make_unique<ipx::UdpLink>(i, uint16_t(port)); },
                        uint16_t(o.connections));
        if (!server.start(out)) return 1;
        ipx::Address a = server.address();
        out << "server " << SERVER_NAME << " at " << std::hex << std::setfill('0');
        for (uint8_t b : a.node) out << std::setw(2) << unsigned(b);
        out << ":" << std::setw(4) << a.socket() << std::dec << std::setfill(' ') << " shares " << share.string() << std::endl;
        std::ofstream printer;
        if (!printer_out.empty()) {
            printer.open(printer_out, std::ios::binary | std::ios::trunc);
            if (!printer) {
                out << "cardsim net-server: cannot write " << printer_out.string() << "\n";
                return 1;
            }
        }
        size_t printed = 0;
        using wall = std::chrono::steady_clock;
        const auto started = wall::now(), until = started + std::chrono::seconds(seconds);
        // The PC sits at the DOS prompt: DOS's idle call between looks at the network. While requests come
        // in, IPX is given a millisecond between them; once none has come for a while, the process sleeps on
        // its socket until a datagram comes or the PC's next timer event falls due, and the PC's clock then
        // moves on by the time that passed. What its printer receives goes to --printer-out as it comes.
        constexpr auto BUSY = std::chrono::milliseconds(100);
        auto busy_until = wall::now() + BUSY;
        uint64_t received = 0;
        for (auto now = wall::now(); now < until && !cardsim::stop_requested(); now = wall::now()) {
            if (now < busy_until) {
                server.ipx->relinquish();
            } else {
                uint64_t left = uint64_t(std::chrono::nanoseconds(until - now).count());
                uint64_t quiet = std::min(left, clock->until_next_event().value_or(left));
                // Never zero: a zero wait only looks at the socket, and the loop would spin until the event.
                link->wait(std::max<uint64_t>(1, quiet));
                clock->advance(uint64_t(std::chrono::nanoseconds(wall::now() - now).count()));
            }
            x86::Regs idle;
            server.pc.machine.interrupt(0x28, idle);
            if (server.server->statistics().packets_received != received) {
                received = server.server->statistics().packets_received;
                busy_until = wall::now() + BUSY;
            }
            if (printer && server.printed().size() > printed) {
                printer.write(server.printed().data() + printed, std::streamsize(server.printed().size() - printed));
                printer.flush();
                printed = server.printed().size();
            }
        }
        const peernet::server::Statistics& st = server.server->statistics();
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(wall::now() - started).count();
        out << "server stopped after " << ran << " seconds: " << st.packets_received << " packets received, "
            << st.duplicates << " sent again by clients, " << st.busy_replies << " busy answers, " << st.dropped
            << " dropped, " << server.printed().size() << " bytes printed" << std::endl;
    } catch (const std::runtime_error& e) {
        out << "cardsim net-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

cardsim::Run define(CLI::App& app) {
    auto o = std::make_shared<ServerOptions>();
    app.add_option("--share", o->share, "the directory the server shares")->required()->check(CLI::ExistingDirectory);
    cardsim::add_hub_port(app, o->port);
    app.add_option("--seconds", o->seconds, "how long to serve (wall clock)")->check(CLI::Range(1L, 86400L));
    cardsim::add_output(app, o->printer_out, "where what the server's printer receives goes", "--printer-out");
    app.add_option("--connections", o->connections, "the size of the server's connection table")
        ->check(CLI::Range(1u, 65535u));
    return [o](std::ostream& out) { return run_server(*o, out); };
}

const cardsim::Command command{"net-server", "the server PC on the IPX hub", define};

} // namespace
