/*
 * Runs virtual time: events wait in a map ordered by time and then id, and advance takes them out
 * one by one up to its target.
 */
#include "platform/x86/clock.h"

#include <algorithm>

namespace x86 {

void Clock::advance(uint64_t ns) {
    uint64_t target = now_ + ns;
    while (!events_.empty() && events_.begin()->first.first <= target) {
        // The event leaves the map before it runs, so its callback may schedule or cancel events,
        // or advance the clock itself; the max below then keeps time from going back.
        auto node = events_.extract(events_.begin());
        now_ = std::max(now_, node.key().first);
        node.mapped()();
    }
    now_ = std::max(now_, target);
}

bool Clock::run_next() {
    if (events_.empty()) return false;
    advance(events_.begin()->first.first - std::min(now_, events_.begin()->first.first));
    return true;
}

uint64_t Clock::schedule_at(uint64_t when, Event e) {
    uint64_t id = next_id_++;
    events_.emplace(Key{std::max(when, now_), id}, std::move(e));
    return id;
}

std::optional<uint64_t> Clock::until_next_event() const {
    if (events_.empty()) return std::nullopt;
    uint64_t when = events_.begin()->first.first;
    return when > now_ ? when - now_ : 0;
}

void Clock::cancel(uint64_t id) {
    std::erase_if(events_, [id](const auto& kv) { return kv.first.second == id; });
}

} // namespace x86
