// The DOS utilities on a simulated PC, showing what a person at that PC would see.
#include "dosutil/clksync/clksync.h"
#include "dosutil/lptchk/lptchk.h"
#include "dosutil/spktest/spktest.h"
#include "platform/hw/parallel.h"
#include "platform/pc/dos_pc.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace cardsim {
namespace {

// The console as a terminal shows it: CR LF as one line break.
void show_console(const std::string& console, std::ostream& out) {
    // Each CR is dropped, even one without an LF after it, so "AB\rCD" comes out as "ABCD".
    for (char c : console)
        if (c != '\r') out << c;
}

// The kind "none" matches neither branch and leaves the PC without a port added here. The
// program's exit code is only printed: the scenario itself returns 0, so a failed check does not
// stop the demo.
int run_lptchk(const std::string& kind, std::ostream& out) {
    pc::DosPc pc;
    // Declared after the PC, so the port is destroyed before the machine it was built on.
    std::optional<hw::ParallelPort> lpt;
    if (kind == "loopback") lpt.emplace(pc.machine, hw::ParallelPort::Mode::Loopback);
    else if (kind == "stuck") lpt.emplace(pc.machine, hw::ParallelPort::Mode::Fixed);
    int code = pc.dos.run("LPTCHK", lptchk::main);
    show_console(pc.dos.console(), out);
    out << "exit code " << code << "\n";
    return 0;
}

int run_spktest(double key_at, std::ostream& out) {
    pc::DosPc pc;
    // The key has to be scheduled before the program starts, since run returns only when it has
    // ended. Multiplying as a double keeps fractions: 2.5 gives two and a half times SECOND.
    pc.keyboard.press_at(uint64_t(key_at * double(x86::Clock::SECOND)), 0x39);
    int code = pc.dos.run("spktest", spktest::play_tune);
    show_console(pc.dos.console(), out);
    for (const hw::Timer::Segment& s : pc.timer.log()) {
        // Whole milliseconds only; the remainder is dropped. A segment with frequency 0 is
        // silence.
        uint64_t ms = s.length_ns / x86::Clock::MS;
        if (s.frequency) out << "tone " << s.frequency << " Hz " << ms << " ms\n";
        else out << "silence " << ms << " ms\n";
    }
    out << "exit code " << code << "\n";
    return 0;
}

// Checks "HH:MM:SS" as the real-time clock holds it: empty when it is a time of day, else what is wrong.
std::string time_of_day(const std::string& time) {
    unsigned h, m, s;
    char tail;
    // The extra %c catches anything after the seconds: "12:30:15x" yields 4 items and "12:30" only
    // 2, and both are refused. The ranges are looked at only once all three numbers have been
    // read. Single digits pass, as in "1:2:3".
    if (std::sscanf(time.c_str(), "%u:%u:%u%c", &h, &m, &s, &tail) != 3 || h > 23 || m > 59 || s > 59)
        return "must be HH:MM:SS";
    return "";
}

int run_clksync(const std::string& time, std::ostream& out) {
    unsigned h, m, s;
    // The result needs no check here, because time_of_day has already accepted any text given on
    // the command line and the default has the same form.
    std::sscanf(time.c_str(), "%u:%u:%u", &h, &m, &s);
    pc::DosPc pc;
    // The clock is set before the program runs, as the tick count printed below is what the
    // program derived from it.
    pc.rtc.set_time(h, m, s);
    int code = pc.dos.run("clksync", clksync::sync_tick_count);
    out << "tick count: " << pc.bios.tick_count() << "\n";
    if (code != 0) out << "exit code " << code << "\n";
    return 0;
}

Run define_lptchk(CLI::App& app) {
    auto kind = std::make_shared<std::string>("loopback");
    // Limiting the names here lets run_lptchk treat anything but the first two as no port.
    app.add_option("--lpt", *kind, "the parallel port: a loopback plug, stuck registers or none")
        ->check(CLI::IsMember({"loopback", "stuck", "none"}));
    return [kind](std::ostream& out) { return run_lptchk(*kind, out); };
}

Run define_spktest(CLI::App& app) {
    auto key_at = std::make_shared<double>(3);
    app.add_option("--key-at", *key_at, "when a key is pressed, in seconds")
        ->check(CLI::Validator(
            [](const std::string& text) {
                char* end = nullptr;
                double v = std::strtod(text.c_str(), &end);
                // Refuses text with no number, text with something after the number such as "3s",
                // and NaN, which fails both comparisons. The upper bound also keeps the later
                // conversion to clock units small.
                return end != text.c_str() && *end == 0 && v >= 0 && v < 86400 ? std::string()
                                                                                 : "must be 0 to 86399 seconds";
            },
            "SECONDS"));
    return [key_at](std::ostream& out) { return run_spktest(*key_at, out); };
}

Run define_clksync(CLI::App& app) {
    auto time = std::make_shared<std::string>("12:30:15");
    app.add_option("--rtc", *time, "the real-time clock's time of day")
        ->type_name("HH:MM:SS")
        ->check(CLI::Validator(time_of_day, ""));
    return [time](std::ostream& out) { return run_clksync(*time, out); };
}

// The last numbers are places in the demo: 10, 11 and 12 run these three in this order.
const Command lptchk_command{"lptchk", "LPTCHK on a parallel port", define_lptchk, 10};
const Command spktest_command{"spktest", "spktest's tune, tone by tone, until a key is pressed", define_spktest, 11};
const Command clksync_command{"clksync", "the BIOS tick count clksync sets from the real-time clock", define_clksync,
                              12};

} // namespace
} // namespace cardsim
