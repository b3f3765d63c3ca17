#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace x86 {

// Virtual time in nanoseconds, shared by every machine of a scenario. Nothing waits on the wall clock: a wait
// advances this clock, and events that fall due on the way run in time order.
class Clock {
public:
    using Event = std::function<void()>;
    static constexpr uint64_t US = 1000, MS = 1000 * US, SECOND = 1000 * MS;

    uint64_t now() const { return now_; }
    uint64_t now_ms() const { return now_ / MS; }

    void advance(uint64_t ns);
    void advance_ms(uint64_t ms) { advance(ms * MS); }
    void advance_us(uint64_t us) { advance(us * US); }
    // Advances to the next pending event (or not at all when none is pending); returns whether one ran.
    bool run_next();

    // Returns an id for cancel. Events at the same time run in the order they were scheduled.
    uint64_t schedule_at(uint64_t when, Event e);
    uint64_t schedule_in(uint64_t delay, Event e) { return schedule_at(now_ + delay, std::move(e)); }
    void cancel(uint64_t id);
    bool pending() const { return !events_.empty(); }
    // Nanoseconds from now until the next pending event falls due (0 when it is due), or none.
    std::optional<uint64_t> until_next_event() const;

private:
    using Key = std::pair<uint64_t, uint64_t>;  // time, id
    uint64_t now_ = 0;
    uint64_t next_id_ = 1;
    std::map<Key, Event> events_;
};

} // namespace x86
