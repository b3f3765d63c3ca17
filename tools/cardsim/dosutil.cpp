// The DOS utilities on a simulated PC, showing what a person at that PC would see.
#include "dosutil/clksync/clksync.h"
#include "dosutil/lptchk/lptchk.h"
#include "dosutil/spktest/spktest.h"
#include "platform/hw/parallel.h"
#include "platform/pc/dos_pc.h"
#include "tools/cardsim/command.h"

#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace cardsim {
namespace {

// The console as a terminal shows it: CR LF as one line break.
void show_console(const std::string& console, std::ostream& out) {
    for (char c : console)
        if (c != '\r') out << c;
}

int run_lptchk(const Args& args, std::ostream& out) {
    std::string kind = option(args, "--lpt", "loopback");
    pc::DosPc pc;
    std::optional<hw::ParallelPort> lpt;
    if (kind == "loopback") lpt.emplace(pc.machine, hw::ParallelPort::Mode::Loopback);
    else if (kind == "stuck") lpt.emplace(pc.machine, hw::ParallelPort::Mode::Fixed);
    else if (kind != "none") throw std::invalid_argument("--lpt must be loopback, stuck or none");
    int code = pc.dos.run("LPTCHK", lptchk::main);
    show_console(pc.dos.console(), out);
    out << "exit code " << code << "\n";
    return 0;
}

int run_spktest(const Args& args, std::ostream& out) {
    double key_at = std::stod(option(args, "--key-at", "3"));
    if (!(key_at >= 0 && key_at < 86400)) throw std::invalid_argument("--key-at must be 0 to 86399 seconds");
    pc::DosPc pc;
    pc.keyboard.press_at(uint64_t(key_at * double(x86::Clock::SECOND)), 0x39);
    int code = pc.dos.run("spktest", spktest::play_tune);
    show_console(pc.dos.console(), out);
    for (const hw::Timer::Segment& s : pc.timer.log()) {
        uint64_t ms = s.length_ns / x86::Clock::MS;
        if (s.frequency) out << "tone " << s.frequency << " Hz " << ms << " ms\n";
        else out << "silence " << ms << " ms\n";
    }
    out << "exit code " << code << "\n";
    return 0;
}

int run_clksync(const Args& args, std::ostream& out) {
    std::string time = option(args, "--rtc", "12:30:15");
    unsigned h, m, s;
    char tail;
    if (std::sscanf(time.c_str(), "%u:%u:%u%c", &h, &m, &s, &tail) != 3 || h > 23 || m > 59 || s > 59)
        throw std::invalid_argument("--rtc must be HH:MM:SS");
    pc::DosPc pc;
    pc.rtc.set_time(h, m, s);
    int code = pc.dos.run("clksync", clksync::sync_tick_count);
    out << "tick count: " << pc.bios.tick_count() << "\n";
    if (code != 0) out << "exit code " << code << "\n";
    return 0;
}

const Command lptchk_command{"lptchk", "[--lpt loopback|stuck|none]", run_lptchk, 10};
const Command spktest_command{"spktest", "--key-at SECONDS", run_spktest, 11};
const Command clksync_command{"clksync", "--rtc HH:MM:SS", run_clksync, 12};

} // namespace
} // namespace cardsim
