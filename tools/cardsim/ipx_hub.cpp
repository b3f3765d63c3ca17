#include "platform/ipx/udp.h"
#include "tools/cardsim/command.h"

#include <chrono>
#include <ostream>
#include <string>

namespace {

// Runs the IPX-over-UDP hub on the loopback interface until the process is stopped, or for --seconds.
int run_hub(const cardsim::Args& args, std::ostream& out) {
    int port = std::stoi(cardsim::option(args, "--port", std::to_string(ipx::DEFAULT_HUB_PORT)));
    if (port < 0 || port > 65535) {
        out << "cardsim ipx-hub: --port must be 0..65535\n";
        return 2;
    }
    long seconds = std::stol(cardsim::option(args, "--seconds", "0"));
    ipx::Hub hub{uint16_t(port)};
    out << "IPX hub on 127.0.0.1 UDP port " << hub.port() << std::endl;
    // --seconds is wall-clock time: serve() returns early whenever datagrams arrive.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seconds == 0 || std::chrono::steady_clock::now() < until) hub.serve(100);
    out << "relayed " << hub.relayed() << " packets for " << hub.machines() << " machines" << std::endl;
    return 0;
}

const cardsim::Command command{"ipx-hub", "[--port N] [--seconds S]  relay IPX over UDP on loopback", run_hub};

} // namespace
