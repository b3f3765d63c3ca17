#include "tools/cardsim/stop_signal.h"

#include <csignal>

namespace cardsim {
namespace {

volatile std::sig_atomic_t stop = 0;

void request_stop(int) { stop = 1; }

} // namespace

void stop_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait in poll() returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return stop != 0; }

} // namespace cardsim
