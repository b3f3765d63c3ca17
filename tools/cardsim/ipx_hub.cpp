#include "platform/ipx/udp.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/stop_signal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

namespace {

struct HubOptions {
    int port = ipx::DEFAULT_HUB_PORT;
    long seconds = 0;
};

// Runs the IPX-over-UDP hub on the loopback interface until SIGINT or SIGTERM, or for --seconds.
int run_hub(const HubOptions& o, std::ostream& out) {
    const long seconds = o.seconds;
    cardsim::stop_on_signals();
    ipx::Hub hub{uint16_t(o.port)};
    out << "IPX hub on 127.0.0.1 UDP port " << hub.port() << std::endl;
    // --seconds is wall-clock time: serve() sleeps on the socket until datagrams arrive, the time is up or a
    // signal comes (looked at once a second, should one come just before the wait).
    using wall = std::chrono::steady_clock;
    auto until = wall::now() + std::chrono::seconds(seconds);
    for (auto now = wall::now(); (seconds == 0 || now < until) && !cardsim::stop_requested(); now = wall::now()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        hub.serve(int(seconds == 0 ? 1000 : std::min<long long>(left, 1000)));
    }
    out << "relayed " << hub.relayed() << " packets for " << hub.machines() << " machines" << std::endl;
    return 0;
}

cardsim::Run define(CLI::App& app) {
    auto o = std::make_shared<HubOptions>();
    app.add_option("--port", o->port, "the UDP port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
    app.add_option("--seconds", o->seconds, "how long to run (0: until SIGINT or SIGTERM)")
        ->check(CLI::Range(0L, 86400L));
    return [o](std::ostream& out) { return run_hub(*o, out); };
}

const cardsim::Command command{"ipx-hub", "relay IPX over UDP on loopback", define};

} // namespace
