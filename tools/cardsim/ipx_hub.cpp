#include "platform/ipx/udp.h"
#include "tools/cardsim/command.h"

#include <algorithm>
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
    // --seconds is wall-clock time: serve() sleeps on the socket until datagrams arrive or the time is up.
    using wall = std::chrono::steady_clock;
    auto until = wall::now() + std::chrono::seconds(seconds);
    for (auto now = wall::now(); seconds == 0 || now < until; now = wall::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        hub.serve(seconds == 0 ? -1 : int(std::min<long long>(left, 1000 * 1000)));
    }
    out << "relayed " << hub.relayed() << " packets for " << hub.machines() << " machines" << std::endl;
    return 0;
}

const cardsim::Command command{"ipx-hub", "[--port N] [--seconds S]  relay IPX over UDP on loopback", run_hub};

} // namespace
